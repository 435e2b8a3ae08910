// Phrases given with one request: a phrase list (one phrase a line, as grammar.h reads it) that
// the request's audio is decoded against, instead of the service's own model. Lists are capped
// in size, checked when the request arrives, and compiled once: a repeated list is served from
// a cache here (its grammar text) and in each decoder (its compiled search, recognizer.cpp),
// each bounded in bytes, whatever the number of distinct lists.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kel::service {

struct PhraseLimits {
  std::size_t maxBytes = 16 * 1024;  // the list's text
  std::size_t maxPhrases = 500;
  std::size_t maxWordsPerPhrase = 32;
};

// A checked list, ready for a decoder.
struct PhraseGrammar {
  std::vector<std::vector<std::string>> phrases;  // each phrase as lower-case words
  std::string jsgf;                // the same as a grammar; also the list's identity in caches
  std::vector<std::string> words;  // each word once, for the dictionary check
};

class PhraseCompiler {
 public:
  // budget: the bytes the lists kept may take (the list just checked is always kept).
  explicit PhraseCompiler(PhraseLimits limits = {}, std::size_t budget = 8u << 20);

  // The grammar of the list, or null with problem saying why it is refused. From any thread.
  std::shared_ptr<const PhraseGrammar> compile(std::string_view text, std::string& problem);

  const PhraseLimits& limits() const { return limits_; }
  // What the lists kept take now, as the budget counts it.
  std::size_t bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  struct Kept {
    std::string text;
    std::size_t bytes;
  };
  PhraseLimits limits_;
  std::size_t budget_;
  std::mutex mutex_;
  std::list<Kept> recent_;  // most recently used first
  std::size_t bytes_ = 0;   // what recent_ and cache_ hold
  std::unordered_map<std::string_view,
                     std::pair<std::shared_ptr<const PhraseGrammar>, std::list<Kept>::iterator>>
      cache_;  // keys point into recent_
};

}  // namespace kel::service
