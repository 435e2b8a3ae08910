// Phrases given with one request: a phrase list (one phrase a line, as grammar.h reads it) that
// the request's audio is decoded against, instead of the service's own model. Lists are capped
// in size, checked when the request arrives, and compiled once: a repeated list is served from
// a cache here (its grammar text) and in each decoder (its compiled search, recognizer.cpp).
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
  explicit PhraseCompiler(PhraseLimits limits = {}, std::size_t capacity = 64);

  // The grammar of the list, or null with problem saying why it is refused. From any thread.
  std::shared_ptr<const PhraseGrammar> compile(std::string_view text, std::string& problem);

  const PhraseLimits& limits() const { return limits_; }

 private:
  PhraseLimits limits_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::list<std::string> recent_;  // list texts, most recently used first
  std::unordered_map<std::string_view, std::pair<std::shared_ptr<const PhraseGrammar>,
                                                 std::list<std::string>::iterator>>
      cache_;  // keys point into recent_
};

}  // namespace kel::service
