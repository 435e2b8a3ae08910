// URLs as both HTTP backends read them: an absolute http or https URL taken apart into what goes
// on the wire, and a redirect's Location resolved against the URL it answered (RFC 3986, section
// 5.2). The rules are libcurl's, so that a client that parses URLs itself sends what the libcurl
// backend sends: spaces and control characters make a URL malformed; dot segments are removed;
// bytes outside ASCII are %-escaped (lower-case hex) in the path and sent as they are in the
// query; the fragment never leaves the client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kel::platform {

struct HttpUrl {
  bool https = false;
  std::string host;        // as written in the URL: an IPv6 literal keeps its brackets
  std::uint16_t port = 0;  // the scheme's default when the URL names none
  std::string target;      // path and query as on the request line, never empty
};

// url (UTF-8) taken apart; none when it is malformed or of another scheme.
std::optional<HttpUrl> parseHttpUrl(std::string_view url);

// reference resolved against the absolute URL base, without a fragment; none when base has no
// scheme or either holds a space or a control character.
std::optional<std::string> resolveReference(std::string_view base, std::string_view reference);

// A Location as the libcurl backend follows it: after its scheme and host, a space becomes %20
// before the query and + within it, and every byte outside ASCII is %-escaped.
std::string escapeLocation(std::string_view location);

// text with every byte outside ASCII %-escaped (lower-case hex), as the libcurl backend escapes
// a path.
std::string escapeOutsideAscii(std::string_view text);

// The UTF-8 form of UTF-16 text; none when it holds an unpaired surrogate.
std::optional<std::string> utf8Of(std::u16string_view text);

}  // namespace kel::platform
