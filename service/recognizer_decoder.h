// What a Recognizer holds of the decoder, for the parts of the service that drive it beyond
// recognize(): live decoding (live_decoder.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>

#include "service/recognizer.h"
#include "service/search_cache.h"

namespace kel::service {

// What the compiled searches of request phrases one decoder keeps may take, and what a search
// takes a word of its phrases (its share of the state machine and of the tree of phone models
// the decoder builds from it), as measured on the en-us model.
constexpr std::size_t kSearchBudget = 32u << 20;
constexpr std::size_t kSearchBytesPerWord = 4096;

// The live cepstral mean's whole state: its value, and the sum and count it is updated from.
struct MeanState {
  std::vector<mfcc_t> mean;
  std::vector<mfcc_t> sum;
  int32 frames = 0;

  void save(const cmn_t& from) {
    const auto length = static_cast<std::size_t>(from.veclen);
    mean.assign(from.cmn_mean, from.cmn_mean + length);
    sum.assign(from.sum, from.sum + length);
    frames = from.nframe;
  }
  void restore(cmn_t& to) const {
    std::copy(mean.begin(), mean.end(), to.cmn_mean);
    std::copy(sum.begin(), sum.end(), to.sum);
    to.nframe = frames;
  }
};

struct Recognizer::Decoder {
  cmd_ln_t* config = nullptr;
  ps_decoder_t* decoder = nullptr;
  MeanState initialMean;      // the cepstral mean before any audio
  std::string defaultSearch;  // the model's own: its grammar or its language model
  // Request phrases compiled, by their grammar.
  SearchCache searches{kSearchBudget,
                       [this](const std::string& name) { ps_unset_search(decoder, name.c_str()); }};
  unsigned searchesMade = 0;
  ~Decoder() {
    if (decoder != nullptr) ps_free(decoder);
    if (config != nullptr) cmd_ln_free_r(config);
  }
};

}  // namespace kel::service
