// Phrase lists: the phrases a deployment expects, one a line, turned into a JSGF grammar that
// accepts those phrases, one or more in a row.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kel::service {

struct PhraseList {
  std::vector<std::vector<std::string>> phrases;  // each phrase as lower-case words
  std::string problem;                            // why the list was refused, empty when fine
};

// Parses a phrase list: one phrase a line; blank lines and lines starting with '#' are skipped;
// letters are lowered and the punctuation . , ! ? ; : is dropped. A word may hold letters, digits
// and apostrophes only.
PhraseList parsePhrases(std::string_view text);

// A JSGF grammar whose one public rule is one or more of the phrases in a row, so that a
// recording of several phrases, pauses between them, is heard as all of them.
std::string phraseGrammar(const PhraseList& list);

}  // namespace kel::service
