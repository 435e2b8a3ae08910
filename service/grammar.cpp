/*
 * Turns a phrase list into lower-case words, and those words into JSGF text. The parser stops at
 * the first character it cannot take and sets problem, which must be empty before the list goes to
 * phraseGrammar: that writes words unescaped and relies on the parser's narrow character set.
 */
#include "service/grammar.h"

#include <cctype>
#include <sstream>

namespace kel::service {
namespace {

// These vanish without ending the word they stand in: "e.g." is read as "eg".
bool isDropped(char c) {
  return c == '.' || c == ',' || c == '!' || c == '?' || c == ';' || c == ':';
}
bool isWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '\'';
}

// A character for a message: itself in quotes when printable, its byte value otherwise.
std::string shown(char c) {
  if (std::isprint(static_cast<unsigned char>(c)) != 0) return std::string("'") + c + "'";
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto byte = static_cast<unsigned char>(c);
  return std::string("0x") + kDigits[byte >> 4] + kDigits[byte & 0xF];
}

}  // namespace

PhraseList parsePhrases(std::string_view text) {
  PhraseList list;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++lineNumber;

    std::vector<std::string> words;
    std::string word;
    bool comment = false;
    // One step past the end reads as a space, so the line's last word is stored like the others.
    for (std::size_t i = 0; i <= line.size(); ++i) {
      const char c = i < line.size() ? line[i] : ' ';
      // Only before the line's first word; a later '#' is refused.
      if (word.empty() && words.empty() && c == '#') {
        comment = true;
        break;
      }
      if (std::isspace(static_cast<unsigned char>(c)) != 0) {
        if (!word.empty()) words.push_back(std::move(word));
        // A moved-from string has no specified value, so it is emptied explicitly.
        word.clear();
      } else if (isWordChar(c)) {
        word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      } else if (!isDropped(c)) {
        list.problem = "line " + std::to_string(lineNumber) + ": the character " + shown(c) +
                       " cannot stand in a phrase";
        return list;
      }
    }
    if (!comment && !words.empty()) list.phrases.push_back(std::move(words));
  }
  if (list.phrases.empty()) list.problem = "the phrase list holds no phrase";
  return list;
}

std::string phraseGrammar(const PhraseList& list) {
  std::ostringstream grammar;
  grammar << "#JSGF V1.0;\ngrammar phrases;\npublic <phrases> = <phrase>+;\n<phrase> =";
  const char* separator = " ";
  // Phrases "go left" and "stop" become the alternatives (go left) | (stop).
  for (const auto& phrase : list.phrases) {
    grammar << separator << '(';
    for (std::size_t i = 0; i < phrase.size(); ++i) grammar << (i ? " " : "") << phrase[i];
    grammar << ')';
    separator = "\n  | ";
  }
  grammar << ";\n";
  return grammar.str();
}

}  // namespace kel::service
