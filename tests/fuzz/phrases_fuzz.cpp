// Phrase lists as requests bring them: a list taken is within its limits, its words are plain
// words, and its grammar holds nothing but those words between the grammar's own marks, one
// alternative a phrase, so no list can write grammar of its own. The same text compiled again
// is the same grammar.
#include <cstdlib>

#include "fuzz_support.h"
#include "service/grammar.h"
#include "service/request_phrases.h"

namespace {

bool plainWord(const std::string& word) {
  if (word.empty()) return false;
  for (const char c : word) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\'')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kel::service;
  static PhraseCompiler compiler(PhraseLimits{}, 8);
  const std::string_view text = kel::fuzz::asText(data, size);
  std::string problem;
  const auto grammar = compiler.compile(text, problem);
  if (!grammar) {
    if (problem.empty()) std::abort();
    return 0;
  }
  const PhraseLimits& limits = compiler.limits();
  if (grammar->phrases.empty() || grammar->phrases.size() > limits.maxPhrases) std::abort();
  for (const auto& phrase : grammar->phrases) {
    if (phrase.empty() || phrase.size() > limits.maxWordsPerPhrase) std::abort();
    for (const auto& word : phrase) {
      if (!plainWord(word)) std::abort();
    }
  }
  for (const auto& word : grammar->words) {
    if (!plainWord(word)) std::abort();
  }

  constexpr std::string_view kHead = "#JSGF V1.0;\ngrammar phrases;\npublic <phrase> =";
  const std::string_view jsgf = grammar->jsgf;
  if (!jsgf.starts_with(kHead) || !jsgf.ends_with(";\n")) std::abort();
  std::size_t alternatives = 0;
  for (const char c : jsgf.substr(kHead.size(), jsgf.size() - kHead.size() - 2)) {
    if (c == '(') ++alternatives;
    if (!(c == ' ' || c == '\n' || c == '(' || c == ')' || c == '|' || plainWord({c}))) {
      std::abort();
    }
  }
  if (alternatives != grammar->phrases.size()) std::abort();
  if (phraseGrammar(parsePhrases(text)) != grammar->jsgf) std::abort();
  std::string again;
  if (compiler.compile(text, again) != grammar) std::abort();
  return 0;
}
