// URLs taken apart for the wire and Locations resolved, as the libcurl backend does it.
#include "platform/url.h"

#include <gtest/gtest.h>

namespace kel::platform {
namespace {

// The examples of RFC 3986, section 5.4, normal and abnormal, against its base.
TEST(Url, ReferencesResolveAsRfc3986Says) {
  // The base ends in a segment with a parameter and a query, so the cases show what a reference
  // replaces: `g` drops all of `d;p?q`, `?y` keeps `d;p` and swaps the query, and an empty
  // reference keeps both.
  const char* const base = "http://a/b/c/d;p?q";
  // Expected results carry no fragment. It is cut before dot segments are removed, so `g#s/../x`
  // gives `/b/c/g`, while dots inside a query stay as they are.
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q"},
      {"g?y#s", "http://a/b/c/g?y"},
      {";x", "http://a/b/c/;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g#s/../x", "http://a/b/c/g"},
      {"http:g", "http:g"},
      // An IPv6 literal keeps its brackets.
      {"http://[::1]:8080/t/v6", "http://[::1]:8080/t/v6"},
  };
  for (const auto& [reference, resolved] : cases) {
    SCOPED_TRACE(reference);
    EXPECT_EQ(resolveReference(base, reference), resolved);
  }
  // A base without a path still needs a slash between the authority and the merged reference.
  EXPECT_EQ(resolveReference("http://h:1", "x"), "http://h:1/x");
  // A raw space is refused here, not escaped; escapeLocation is what turns it into `%20` or `+`.
  EXPECT_EQ(resolveReference("http://h/c/x", "a b"), std::nullopt);
  EXPECT_EQ(resolveReference("/no/scheme", "x"), std::nullopt);
}

TEST(Url, UrlsComeApartAsTheLibcurlBackendSendsThem) {
  struct Case {
    const char* url;
    bool https;
    const char* host;
    std::uint16_t port;
    // Path and query as they go on the request line, without user info or fragment; at least "/"
    // even when the URL has no path.
    const char* target;
  };
  // An absent or empty port becomes 80, or 443 for https. Dot segments go from the path alone:
  // `/c/./a/../x/..` shrinks to `/c/`, but `q=../a` survives.
  const Case cases[] = {
      {"http://127.0.0.1:8080/c/x?a=1#frag", false, "127.0.0.1", 8080, "/c/x?a=1"},
      {"HTTPS://Example.org/", true, "Example.org", 443, "/"},
      {"http://h", false, "h", 80, "/"},
      {"http://h?x", false, "h", 80, "/?x"},
      {"http://h:/p", false, "h", 80, "/p"},
      {"http://user:pw@h:81/p", false, "h", 81, "/p"},
      {"http://[::1]:9/t/v6", false, "[::1]", 9, "/t/v6"},
      {"http://h/c/./a/../x/..?q=../a", false, "h", 80, "/c/?q=../a"},
      // Outside ASCII: %-escaped in the path, as sent in the query.
      {"http://h/c/d\xc3\xa9/\xe6\x97\xa5?q=\xc3\xbc", false, "h", 80,
       "/c/d%c3%a9/%e6%97%a5?q=\xc3\xbc"},
      {"http://h/%7e%41?%zz", false, "h", 80, "/%7e%41?%zz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::optional<HttpUrl> url = parseHttpUrl(c.url);
    // Stops the test at the first URL that fails to parse, since the lines below dereference the
    // optional.
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->https, c.https);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
  }
  // Refused are spaces and control characters, other schemes, an empty host, an unclosed bracket
  // or text after it, and a port that is not a number or exceeds 65535.
  for (const char* malformed :
       {"http://h/a b", "http://h/a\tb", "http://h/\x7f", "ftp://h/x", "file:///etc/hostname",
        "not a url", "http:/h/x", "http://:80/x", "http://[::1/x", "http://h:99999/x",
        "http://h:8a/x", "http://[::1]x/"}) {
    SCOPED_TRACE(malformed);
    EXPECT_FALSE(parseHttpUrl(malformed).has_value());
  }
}

TEST(Url, ALocationIsEscapedAsTheLibcurlBackendFollowsIt) {
  // A space becomes `%20` before the first `?` and `+` from there on, fragment included. Bytes
  // outside ASCII are escaped too, except in the host, which passes unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"/a b?q=a b#f g", "/a%20b?q=a+b#f+g"},
      {"d\xc3\xa9?q=\xc3\xbc", "d%c3%a9?q=%c3%bc"},
      {"http://h\xc3\xa9:1/a b", "http://h\xc3\xa9:1/a%20b"},
      {"http://h", "http://h"},
      {"?x=1", "?x=1"},
  };
  for (const auto& [location, escaped] : cases) {
    SCOPED_TRACE(location);
    EXPECT_EQ(escapeLocation(location), escaped);
  }
}

TEST(Url, Utf16BecomesUtf8) {
  EXPECT_EQ(utf8Of(u"d\u00e9/\u65e5\U0001F600"), "d\xc3\xa9/\xe6\x97\xa5\xf0\x9f\x98\x80");
  // Half a surrogate pair has no UTF-8 form, so either half alone yields no string, not a
  // replacement character.
  EXPECT_EQ(utf8Of(std::u16string(1, char16_t{0xd800})), std::nullopt);
  EXPECT_EQ(utf8Of(std::u16string(1, char16_t{0xdc00})), std::nullopt);
}

}  // namespace
}  // namespace kel::platform
