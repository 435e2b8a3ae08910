/*
 * Checks three text helpers of the kel tool: building the service address, hiding the key in a
 * URL, and turning a Retry-After value into seconds.
 */
#include "tools/kel/fetch.h"

#include <gtest/gtest.h>

namespace kel::tool {
namespace {

// Only the port that belongs to the scheme is left out: 80 for http, 443 for https, while 8443
// stays. A host already in brackets gets no second pair.
TEST(KelToolUrls, TheServiceAddressBracketsAnIpv6HostAndLeavesOutTheSchemesOwnPort) {
  struct Case {
    const char* scheme;
    const char* host;
    unsigned port;
    const char* url;
  } cases[] = {
      {"http", "::1", 8931, "http://[::1]:8931"},
      {"http", "[::1]", 8931, "http://[::1]:8931"},
      {"https", "fe80::1%25eth0", 443, "https://[fe80::1%25eth0]"},
      {"http", "127.0.0.1", 80, "http://127.0.0.1"},
      {"https", "speech.example.org", 8443, "https://speech.example.org:8443"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serviceUrl(c.scheme, c.host, c.port), c.url) << c.host;
  }
}

TEST(KelToolUrls, TheKeyIsHiddenWhereverItIsInTheQuery) {
  EXPECT_EQ(withoutKey("http://h/1/job/status/j?apikey=secret"),
            "http://h/1/job/status/j?apikey=...");
  EXPECT_EQ(withoutKey("http://h/x?a=1&apikey=secret&b=2"), "http://h/x?a=1&apikey=...&b=2");
  // The parameter name must match whole, so notapikey keeps its value.
  EXPECT_EQ(withoutKey("http://h/x?notapikey=1"), "http://h/x?notapikey=1");
}

TEST(KelToolRetryAfter, SecondsOrAnHttpDate) {
  const std::int64_t now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(parseRetryAfter("5", now), 5.0);
  EXPECT_EQ(parseRetryAfter("Sun, 06 Nov 1994 08:49:47 GMT", now), 10.0);
  // This date lies 37 seconds before now, and the wait is 0, not negative.
  EXPECT_EQ(parseRetryAfter("Sun, 06 Nov 1994 08:49:00 GMT", now), 0.0);
  EXPECT_FALSE(parseRetryAfter("soon", now));
  EXPECT_FALSE(parseRetryAfter("", now));
}

}  // namespace
}  // namespace kel::tool
