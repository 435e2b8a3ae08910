/*
 * Turns the text of a phrase list into a checked grammar and keeps recent results, so that a
 * repeated list skips parsing. A call looks in the cache under the lock, parses and checks without
 * it, then locks again to store what it built. recent_ owns each entry's text and cache_ finds the
 * entry by a view of that text, so the two must change together under mutex_.
 */
#include "service/request_phrases.h"

#include <algorithm>

#include "service/grammar.h"

namespace kel::service {

namespace {

// What a list kept takes, near enough: its text (twice: the key and the list's own copy of its
// words), its grammar, and each word a string of its own.
std::size_t footprint(std::string_view text, const PhraseGrammar& grammar) {
  std::size_t bytes = sizeof(PhraseGrammar) + 2 * text.size() + grammar.jsgf.size() +
                      grammar.words.size() * sizeof(std::string);
  for (const auto& phrase : grammar.phrases) {
    bytes += sizeof(phrase) + phrase.size() * sizeof(std::string);
  }
  return bytes;
}

}  // namespace

PhraseCompiler::PhraseCompiler(PhraseLimits limits, std::size_t budget)
    : limits_(limits), budget_(budget) {}

std::shared_ptr<const PhraseGrammar> PhraseCompiler::compile(std::string_view text,
                                                             std::string& problem) {
  if (text.size() > limits_.maxBytes) {
    problem = "the phrase list is longer than " + std::to_string(limits_.maxBytes) + " bytes";
    return nullptr;
  }
  {
    std::lock_guard lock(mutex_);
    if (const auto found = cache_.find(text); found != cache_.end()) {
      // Splicing relinks the node without copying it, so the stored iterator and the key's view of
      // its text stay valid.
      recent_.splice(recent_.begin(), recent_, found->second.second);
      return found->second.first;
    }
  }

  const PhraseList list = parsePhrases(text);
  if (!list.problem.empty()) {
    problem = "the phrase list: " + list.problem;
    return nullptr;
  }
  if (list.phrases.size() > limits_.maxPhrases) {
    problem = "the phrase list holds more than " + std::to_string(limits_.maxPhrases) + " phrases";
    return nullptr;
  }
  auto grammar = std::make_shared<PhraseGrammar>();
  for (const auto& phrase : list.phrases) {
    if (phrase.size() > limits_.maxWordsPerPhrase) {
      problem = "a phrase holds more than " + std::to_string(limits_.maxWordsPerPhrase) + " words";
      return nullptr;
    }
    grammar->words.insert(grammar->words.end(), phrase.begin(), phrase.end());
  }
  std::sort(grammar->words.begin(), grammar->words.end());
  grammar->words.erase(std::unique(grammar->words.begin(), grammar->words.end()),
                       grammar->words.end());
  grammar->jsgf = phraseGrammar(list);
  grammar->phrases = list.phrases;

  std::lock_guard lock(mutex_);
  // Another thread may have stored the same text while this one parsed; its entry is served and
  // the grammar built here is dropped.
  if (const auto found = cache_.find(text); found != cache_.end()) return found->second.first;
  recent_.push_front(Kept{std::string(text), footprint(text, *grammar)});
  // The key must view the node's text, since the caller's may not outlast the call.
  cache_.emplace(recent_.front().text, std::make_pair(grammar, recent_.begin()));
  bytes_ += recent_.front().bytes;
  // With a budget of 100, a new entry of 60 beside an old one of 50 makes 110, so the old one goes
  // and 60 remain.
  while (bytes_ > budget_ && recent_.size() > 1) {
    bytes_ -= recent_.back().bytes;
    // The map entry goes first, because its key views the text that pop_back frees.
    cache_.erase(recent_.back().text);
    recent_.pop_back();
  }
  return grammar;
}

}  // namespace kel::service
