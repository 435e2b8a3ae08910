// Phrase lists and the grammar made of them.
#include <gtest/gtest.h>

#include "service/grammar.h"

namespace kel::service {
namespace {

TEST(GrammarTest, PhrasesAreLoweredStrippedOfPunctuationAndJoinedAsAlternativesInARow) {
  // Of the four lines, the # line and the blank one give no phrase; the last loses its extra
  // spaces, question mark and CR but keeps the apostrophe inside its word.
  const PhraseList list =
      parsePhrases("# lights\nTurn on the Kitchen light.\n\n  what's   up?  \r\n");
  ASSERT_EQ(list.problem, "");
  ASSERT_EQ(list.phrases.size(), 2u);
  EXPECT_EQ(list.phrases[0], (std::vector<std::string>{"turn", "on", "the", "kitchen", "light"}));
  EXPECT_EQ(list.phrases[1], (std::vector<std::string>{"what's", "up"}));
  EXPECT_EQ(phraseGrammar(list),
            "#JSGF V1.0;\ngrammar phrases;\npublic <phrases> = <phrase>+;\n"
            "<phrase> = (turn on the kitchen light)\n"
            "  | (what's up);\n");
}

TEST(GrammarTest, TextThatCouldChangeTheGrammarIsRefused) {
  // Each text holds characters that JSGF gives a meaning, such as | between alternatives, so they
  // are refused rather than stripped as a full stop is.
  for (const char* text : {"hello | <rule>\n", "open (the) door\n", "say \"hi\"\n", "a;b = c*\n"}) {
    SCOPED_TRACE(text);
    EXPECT_NE(parsePhrases(text).problem.find("cannot stand in a phrase"), std::string::npos);
  }
  EXPECT_EQ(parsePhrases("# only a comment\n\n").problem, "the phrase list holds no phrase");
}

}  // namespace
}  // namespace kel::service
