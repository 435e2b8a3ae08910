// The key-file format that kel and kel-speech-service share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/keyfile/key_file.h"

namespace kel::keyfile {
namespace {

TEST(KeyFileTest, KeysAreTheLinesThatAreNeitherBlankNorComments) {
  // The byte-order mark is a literal of its own where a key follows, because a hex escape takes in
  // every hex digit after it and would swallow the abc.
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> keys;
  } cases[] = {
      {"one line without an end", "abc", {"abc"}},
      {"LF endings", "abc\ndef\n", {"abc", "def"}},
      {"CRLF endings", "abc\r\ndef\r\n", {"abc", "def"}},
      {"a comment first", "# the device keys\nabc\n", {"abc"}},
      {"an indented comment", "   # note\nabc\n", {"abc"}},
      {"blank and white lines", "\n \t\r\n\nabc\n\n", {"abc"}},
      {"spaces around a key", "  abc \t\r\n", {"abc"}},
      {"a byte-order mark",
       "\xEF\xBB\xBF"
       "abc\r\n",
       {"abc"}},
      {"a byte-order mark before a comment", "\xEF\xBB\xBF# keys\nabc\n", {"abc"}},
      {"inner spaces and a hash stay", "a b#c\n", {"a b#c"}},
      {"nothing but comments", "# none\n#\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseKeys(c.text), c.keys) << c.name;
}

TEST(KeyFileTest, AFileThatCannotBeReadIsNotAnEmptyOne) {
  // A missing file gives no value at all, while the empty text above gives an empty list, so a
  // caller can tell the two apart.
  EXPECT_FALSE(readKeys("/nonexistent/keys"));
}

TEST(KeyFileTest, AFolderBinaryOrAbsurdTextIsRefusedWithItsReasonNotReadAsKeys) {
  std::string problem;
  EXPECT_FALSE(readKeys("/", &problem));
  EXPECT_EQ(problem, "it is a folder");
  const struct {
    const char* name;
    std::string text;
    const char* problem;
  } cases[] = {
      {"NUL bytes", std::string("key\0key\n", 8), "it holds NUL bytes"},
      {"binary bytes", "\x89PNG\r\n\x1a\n", "line 2 holds a control character"},
      {"one line of 2 MiB", std::string(2u << 20, 'k'), "it is larger than 1024 KiB"},
      {"a key of 1025 bytes", "ok\n" + std::string(1025, 'k'), "line 2 is longer than 1024 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(keyFileProblem(c.text), c.problem) << c.name;
  // Carriage returns before a line feed, tabs and a leading byte-order mark are no reason to
  // refuse, and neither is an empty text.
  for (const char* fine : {"abc\r\n# note\n",
                           "\xEF\xBB\xBF"
                           "a key\twith tab\n",
                           ""}) {
    EXPECT_EQ(keyFileProblem(fine), std::nullopt) << fine;
  }
}

}  // namespace
}  // namespace kel::keyfile
