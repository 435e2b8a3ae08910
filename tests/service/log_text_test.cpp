// What a log line's text becomes, whatever bytes a client put in it, and how client text is
// judged and quoted as UTF-8.
#include <gtest/gtest.h>

#include "service/log.h"
#include "service/utf8.h"

namespace kel::test {
namespace {

// Expected texts stand in raw strings, so each backslash there is one the log really writes. A
// backslash in the input is doubled for that reason: the client's own two characters `\n` come out
// as `\\n` and can't be taken for an escaped line break.
TEST(LogTextTest, WhatCouldEndOrForgeALineIsEscapedAndTextIsKept) {
  const struct {
    // Rows that hold a NUL need an explicit length, as the 7 of the control character row; a plain
    // literal would end at the NUL.
    const char* name;
    std::string given;
    std::string written;
  } cases[] = {
      {"a line break and a journal priority", "p\n<0>FORGED", R"(p\n<0>FORGED)"},
      {"a carriage return and a tab", "a\rb\tc", R"(a\rb\tc)"},
      {"other control characters", std::string("\x1b[2J\x7f\0z", 7), R"(\x1b[2J\x7f\x00z)"},
      {"C1 controls", "\xc2\x85-\xc2\x9b", R"(\u0085-\u009b)"},
      {"the line and paragraph separators", "\xe2\x80\xa8|\xe2\x80\xa9", R"(\u2028|\u2029)"},
      {"bytes that are not UTF-8", "\xff\xfe", R"(\xff\xfe)"},
      {"an overlong form", "\xc0\xaf", R"(\xc0\xaf)"},
      {"a surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)"},
      {"a sequence cut short", "ok\xe2\x82", R"(ok\xe2\x82)"},
      {"the backslash itself", R"(C:\n)", R"(C:\\n)"},
      {"text of any script", "café ☕ 日本 \xf0\x9f\x8e\xa4", "café ☕ 日本 \xf0\x9f\x8e\xa4"},
  };
  for (const auto& one : cases) {
    EXPECT_EQ(service::escapeForLog(one.given), one.written) << one.name;
  }
}

TEST(LogTextTest, EveryLineOfEveryFormIsOneLine) {
  for (const auto format : {service::LogFormat::Text, service::LogFormat::Journal}) {
    std::vector<std::string> lines;
    service::Log log(
        service::LogLevel::Debug, [&](const std::string& line) { lines.push_back(line); }, format);
    log.warning("x\n<0>FORGED\xe2\x80\xa8y");
    // Fatal, because the checks below index the first line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find('\n'), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(R"(x\n<0>FORGED\u2028y)")) << lines[0];
    // The journal form puts the priority straight before the text, so the client's own `<0>` stays
    // in mid-line, where it is no prefix.
    EXPECT_TRUE(lines[0].starts_with(format == service::LogFormat::Journal ? "<4>x" : "20"))
        << lines[0];
  }
}

TEST(LogTextTest, Utf8IsJudgedWholeAndQuotedWithoutCuttingACharacter) {
  EXPECT_TRUE(service::isUtf8("café \xf0\x9f\x8e\xa4"));
  // In order: a byte that starts nothing, an overlong slash, the surrogate U+D800, U+110000 just
  // past the last code point, and a two-byte character without its second byte.
  for (const std::string bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\xc3"}) {
    EXPECT_FALSE(service::isUtf8(bad)) << service::escapeForLog(bad);
  }
  EXPECT_EQ(service::utf8Prefix("abcdef", 4), "abcd");
  EXPECT_EQ(service::utf8Prefix("abcé", 4), "abc") << "é takes two bytes";
  EXPECT_EQ(service::utf8Prefix("abcé", 5), "abcé");
  // The limit of 10 exceeds the five bytes given, so only the bad byte can stop the quote. The
  // literal is split because `c` and `d` are hex digits and would join the escape.
  EXPECT_EQ(service::utf8Prefix("ab\xff"
                                "cd",
                                10),
            "ab")
      << "a quote stops before bytes that are not text";
}

}  // namespace
}  // namespace kel::test
