// The composed request: boundary token, body framing, header block and body length.
#include <gtest/gtest.h>

#include <string>

#include "platform/text.h"
#include "support/wide.h"
#include "upload/message.h"

namespace kel::upload {
namespace {

using kel::test::wide;

// Year, month, day of week, day, hour, minute, second and milliseconds. The weekday, 0 for Sunday,
// fills two digits of the token: 2015 08 00 30 16 40 22 123, 19 digits in all.
constexpr platform::LocalTime kSundayAfternoon{2015, 8, 0, 30, 16, 40, 22, 123};
constexpr std::string_view kToken = "2015080030164022123";

std::string narrow(std::u16string_view text) {
  // The copy supplies the terminating NUL that a view need not have. Text that fails to convert
  // becomes a marker, so the comparison that follows fails and shows it.
  auto converted = platform::toNarrow(std::u16string(text).c_str());
  return converted.value_or("(invalid)");
}

UploadMessage composed(const std::u16string& key) {
  UploadMessage message;
  // The token comes first, because composeBody frames the parts with the one held in message.
  formatBoundary(kSundayAfternoon, message.token);
  EXPECT_TRUE(composeBody(key.c_str(), message));
  return message;
}

TEST(BoundaryToken, CarriesTheDayOfWeekBetweenMonthAndDay) {
  struct Case {
    platform::LocalTime time;
    std::string_view token;
  };
  const Case cases[] = {
      {kSundayAfternoon, kToken},
      {{1999, 12, 5, 31, 23, 59, 59, 999}, "1999120531235959999"},
      {{2026, 1, 4, 1, 0, 0, 0, 7}, "2026010401000000007"},
  };
  for (const auto& c : cases) {
    BoundaryToken token;
    formatBoundary(c.time, token);
    EXPECT_EQ(narrow(token.view()), c.token);
  }
}

TEST(UploadBody, PrefixAndSuffixFrameTheFileAndTheKey) {
  const UploadMessage message = composed(u"secret-key");
  const std::string prefix(message.narrowPrefix, message.narrowPrefixLength);
  const std::string suffix(message.narrowSuffix, message.narrowSuffixLength);
  // A delimiter is two dashes before the boundary value, which itself starts with four; the last
  // one ends in two more dashes.
  EXPECT_EQ(prefix,
            "------2015080030164022123\r\n"
            "Content-Disposition: form-data; name=\"file\"; filename=\"wav.wav\"\r\n"
            "Content-Type: audio/wav\r\n\r\n");
  EXPECT_EQ(prefix.size(), 119u);
  EXPECT_EQ(suffix,
            "\r\n------2015080030164022123\r\n"
            "Content-Disposition: form-data; name=\"apikey\"\r\n\r\n"
            "secret-key\r\n"
            "------2015080030164022123--\r\n");
  // 109 bytes of framing and the 10 of secret-key; the length checks in the other tests build on
  // 119 and 109.
  EXPECT_EQ(suffix.size(), 109u + 10u);
}

TEST(UploadBody, KeyLimitIsTheSuffixBuffer) {
  struct Case {
    std::u16string key;
    bool sendable;
  };
  const Case cases[] = {
      {std::u16string(890, u'k'), true},  // the suffix is then exactly 999 bytes
      {std::u16string(891, u'k'), false},
      {std::u16string(445, u'\u00e9'), true},   // 890 bytes as UTF-8
      {std::u16string(446, u'\u00e9'), false},  // 892 bytes
      {u"ab\xD800"
       u"cd",
       false},                  // an unpaired surrogate
      {u"\xD83D\xDE00", true},  // a paired one: 4 bytes
  };
  for (const auto& c : cases) {
    UploadMessage message;
    formatBoundary(kSundayAfternoon, message.token);
    EXPECT_EQ(composeBody(c.key.c_str(), message), c.sendable) << c.key.size();
    // size() counts UTF-16 units, so this picks the ASCII key alone.
    if (c.sendable && c.key.size() == 890) {
      EXPECT_EQ(message.narrowSuffixLength, 999u);
    }
  }
  UploadMessage message;
  EXPECT_FALSE(composeBody(nullptr, message));
}

TEST(UploadHeaders, TenLinesInOrderWithTheBodyLength) {
  UploadMessage message = composed(u"key");
  const std::u16string host = u"api.speech.test";
  const std::u16string site = u"www.speech.test";
  ASSERT_TRUE(
      composeHeaders({host.c_str(), 80, platform::HttpScheme::Http, site.c_str()}, 2048, message));
  // Prefix, file, and suffix with the 3-byte key: 109 + 3 = 112. The sum 2279 must reappear in
  // Content-Length.
  EXPECT_EQ(message.bodyLength, 119u + 2048u + 112u);
  EXPECT_EQ(narrow(message.headers.view()),
            "Host: api.speech.test\r\n"
            "Connection: keep-alive\r\n"
            "Content-Length: 2279\r\n"
            "Accept: application/json, text/javascript, */*; q=0.01\r\n"
            "Origin: https://www.speech.test\r\n"
            "User-Agent: Mozilla/5.0 (Windows NT 5.1) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/43.0.2357.124 Safari/537.36\r\n"
            "Content-Type: multipart/form-data; boundary=----2015080030164022123\r\n"
            "Referer: https://www.speech.test/developer/apis/recognizespeech\r\n"
            "Accept-Encoding: gzip, deflate\r\n"
            "Accept-Language: en-US,en;q=0.8\r\n");
}

TEST(UploadHeaders, LengthAndHostEdgeCases) {
  struct Case {
    std::uint64_t waveSize;
    std::uint16_t port;
    platform::HttpScheme scheme;
    std::string hostLine;
    std::string lengthLine;
  };
  // With the 3-byte key the framing is 119 + 112 = 231 bytes, so 5 GiB gives 5368709120 + 231. The
  // port is left out only when it is the scheme's own: 80 under Https is written.
  const Case cases[] = {
      {0, 80, platform::HttpScheme::Http, "Host: h\r\n", "Content-Length: 231\r\n"},
      // 5 GiB: no 32-bit wrap, no sign
      {5ull << 30, 8080, platform::HttpScheme::Http, "Host: h:8080\r\n",
       "Content-Length: 5368709351\r\n"},
      {1, 443, platform::HttpScheme::Https, "Host: h\r\n", "Content-Length: 232\r\n"},
      {1, 80, platform::HttpScheme::Https, "Host: h:80\r\n", "Content-Length: 232\r\n"},
  };
  for (const auto& c : cases) {
    UploadMessage message = composed(u"key");
    ASSERT_TRUE(composeHeaders({u"h", c.port, c.scheme, u"w"}, c.waveSize, message));
    const std::string headers = narrow(message.headers.view());
    // rfind with position 0 matches only at the start, so Host must be the first line; the line
    // end in the pattern rules out a port where none is expected.
    EXPECT_EQ(headers.rfind(c.hostLine, 0), 0u) << headers;
    EXPECT_NE(headers.find(c.lengthLine), std::string::npos) << headers;
  }
}

TEST(UploadHeaders, HostNamesTooLongForTheBlockAreRefused) {
  UploadMessage message = composed(u"key");
  const std::u16string host(1700, u'h');
  // A name that does not fit makes the call fail instead of being cut short.
  EXPECT_FALSE(composeHeaders({host.c_str(), 80, platform::HttpScheme::Http, u"w"}, 0, message));
}

}  // namespace
}  // namespace kel::upload
