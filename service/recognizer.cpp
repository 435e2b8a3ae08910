#include "service/recognizer.h"

#include <array>
#include <cstdio>

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>

#include "service/resampler.h"
#include "service/wave_file.h"

namespace kel::service {
namespace {

constexpr const char* kGrammarSearch = "phrases";
constexpr double kFramesPerSecond = 100;  // the decoder's default frame rate
constexpr std::size_t kBlockSamples = 4096;

// Markers of silence, sentence bounds and noise, which are not words of the transcript.
bool isFiller(const std::string& word) {
  return word.empty() || word.front() == '<' || word.front() == '[';
}

// The dictionary names alternative pronunciations "word(2)".
std::string baseWord(std::string word) {
  const auto paren = word.find('(');
  if (paren != std::string::npos && paren > 0 && word.back() == ')') word.resize(paren);
  return word;
}

}  // namespace

struct Recognizer::Decoder {
  cmd_ln_t* config = nullptr;
  ps_decoder_t* decoder = nullptr;
  std::vector<mfcc_t> initialMean;  // the cepstral mean before any audio
  ~Decoder() {
    if (decoder != nullptr) ps_free(decoder);
    if (config != nullptr) cmd_ln_free_r(config);
  }
};

void quietRecognizerLog() {
  err_set_logfp(nullptr);
}

Recognizer::Recognizer(const RecognizerModel& model) : decoder_(std::make_unique<Decoder>()) {
  const std::string hmm = model.acousticModel.string();
  const std::string dict = model.dictionary.string();
  const std::string lm = model.languageModel.string();
  if (model.grammar.empty()) {
    decoder_->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-dict",
                                   dict.c_str(), "-lm", lm.c_str(), nullptr);
  } else {
    decoder_->config =
        cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-dict", dict.c_str(), nullptr);
  }
  if (decoder_->config == nullptr) {
    problem_ = "the recogniser's settings were refused";
    return;
  }
  decoder_->decoder = ps_init(decoder_->config);
  if (decoder_->decoder == nullptr) {
    problem_ = "the acoustic model or the dictionary could not be loaded";
    return;
  }
  // The live cepstral mean adapts to the audio it hears; each job starts from the model's value,
  // so a result does not depend on what the worker decoded before.
  cmn_t* mean = ps_get_feat(decoder_->decoder)->cmn_struct;
  decoder_->initialMean.resize(static_cast<std::size_t>(mean->veclen));
  cmn_live_get(mean, decoder_->initialMean.data());
  if (!model.grammar.empty()) {
    if (ps_set_jsgf_string(decoder_->decoder, kGrammarSearch, model.grammar.c_str()) != 0 ||
        ps_set_search(decoder_->decoder, kGrammarSearch) != 0) {
      problem_ = "the grammar could not be compiled (a word missing from the dictionary?)";
    }
  }
}

Recognizer::~Recognizer() = default;

bool Recognizer::knowsWord(const std::string& word) const {
  if (!ready()) return false;
  char* pronunciation = ps_lookup_word(decoder_->decoder, word.c_str());
  const bool known = pronunciation != nullptr;
  ckd_free(pronunciation);
  return known;
}

std::optional<Transcript> Recognizer::recognize(const std::filesystem::path& path,
                                                const std::atomic<bool>& cancel,
                                                std::string& error) {
  const WaveCheck check = inspectWave(path);
  if (!check.format) {
    error = check.problem;
    return std::nullopt;
  }
  WaveReader reader(path, *check.format);
  Resampler resampler(check.format->sampleRate, kSampleRate);
  if (!reader.isOpen() || !resampler.problem().empty()) {
    error = reader.isOpen() ? "cannot resample: " + resampler.problem() : "cannot read the audio";
    return std::nullopt;
  }

  ps_decoder_t* ps = decoder_->decoder;
  // Each job is a stream of its own: cepstral mean, noise level and frame count start afresh.
  cmn_live_set(ps_get_feat(ps)->cmn_struct, decoder_->initialMean.data());
  if (ps_start_stream(ps) != 0 || ps_start_utt(ps) != 0) {
    error = "the decoder would not start";
    return std::nullopt;
  }
  bool fed = true;
  const Resampler::Sink feed = [&](std::span<const std::int16_t> samples) {
    if (ps_process_raw(ps, samples.data(), samples.size(), FALSE, FALSE) < 0) fed = false;
  };
  std::array<std::int16_t, kBlockSamples> block{};
  bool resampled = true;
  for (std::size_t count; fed && resampled && (count = reader.read(block)) > 0;) {
    if (cancel.load()) {
      ps_end_utt(ps);
      return std::nullopt;
    }
    resampled = resampler.process(std::span<const std::int16_t>(block.data(), count), feed);
  }
  if (resampled) resampled = resampler.finish(feed);
  ps_end_utt(ps);
  if (!fed || !resampled) {
    error = fed ? "resampling failed" : "the decoder refused the audio";
    return std::nullopt;
  }

  Transcript transcript;
  std::int32_t score = 0;
  if (const char* hypothesis = ps_get_hyp(ps, &score); hypothesis != nullptr) {
    transcript.text = hypothesis;
  }
  for (ps_seg_t* segment = ps_seg_iter(ps); segment != nullptr; segment = ps_seg_next(segment)) {
    const std::string word = ps_seg_word(segment);
    if (isFiller(word)) continue;
    int startFrame = 0;
    int endFrame = 0;
    ps_seg_frames(segment, &startFrame, &endFrame);
    transcript.words.push_back(
        Word{baseWord(word), startFrame / kFramesPerSecond, (endFrame + 1) / kFramesPerSecond});
  }
  return transcript;
}

}  // namespace kel::service
