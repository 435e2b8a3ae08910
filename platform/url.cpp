/*
 * Takes http and https URLs apart into host, port and request target, and resolves a redirect's
 * reference against the URL that gave it. parseHttpUrl and resolveReference both refuse blanks and
 * control characters, then cut their text with split. A redirect target has to pass through
 * escapeLocation first, because a blank left in it would make resolveReference refuse it. The
 * resolved string is a full URL again, ready for parseHttpUrl and as the next base.
 */
#include "platform/url.h"

#include "platform/http_head.h"

namespace kel::platform {

namespace {

// The parts of a URI reference (RFC 3986, appendix B); absent parts are none.
struct Parts {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
};

// The parts are views into text, so the caller's string must outlive them.
Parts split(std::string_view text) {
  Parts parts;
  const std::size_t schemeEnd = text.find_first_of(":/?#");
  // The colon must come before any slash, question mark or hash: "/a:b" has no scheme, its colon
  // belongs to the path.
  if (schemeEnd != std::string_view::npos && schemeEnd > 0 && text[schemeEnd] == ':') {
    parts.scheme = text.substr(0, schemeEnd);
    text.remove_prefix(schemeEnd + 1);
  }
  // The fragment goes before the query is looked for, so that in "a#b?c" the question mark does
  // not start one.
  text = text.substr(0, text.find('#'));
  if (text.substr(0, 2) == "//") {
    const std::size_t end = text.find_first_of("/?", 2);
    parts.authority = text.substr(2, end == std::string_view::npos ? end : end - 2);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
  const std::size_t question = text.find('?');
  parts.path = text.substr(0, question);
  // "a?" has an empty query, which is not the same as none: the question mark is kept when the URL
  // is put together again.
  if (question != std::string_view::npos) parts.query = text.substr(question + 1);
  return parts;
}

// RFC 3986, section 5.2.4.
std::string removeDotSegments(std::string_view input) {
  std::string output;
  const auto dropLastSegment = [&] {
    const std::size_t slash = output.rfind('/');
    output.erase(slash == std::string::npos ? 0 : slash);
  };
  // Every branch shortens input, so the loop ends. "/a/b/../c" builds "/a", then "/a/b", falls
  // back to "/a" at the "/../" and ends as "/a/c".
  while (!input.empty()) {
    if (input.substr(0, 3) == "../") {
      input.remove_prefix(3);
    } else if (input.substr(0, 2) == "./") {
      input.remove_prefix(2);
    } else if (input.substr(0, 3) == "/./") {
      // The second slash stays, as the start of the next segment.
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.substr(0, 4) == "/../") {
      input.remove_prefix(3);
      dropLastSegment();
    } else if (input == "/..") {
      input = "/";
      dropLastSegment();
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // The search starts at 1 to pass over the segment's own leading slash; from 0 it would find
      // that slash and take nothing, forever.
      const std::size_t next = input.find('/', 1);
      output.append(input.substr(0, next));
      input.remove_prefix(next == std::string_view::npos ? input.size() : next);
    }
  }
  return output;
}

bool hasJunk(std::string_view text) {
  for (const char c : text) {
    // Without the cast, bytes from 0x80 up could compare as negative and be refused as control
    // characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && startsWithNoCase(a, b);
}

}  // namespace

std::optional<HttpUrl> parseHttpUrl(std::string_view url) {
  if (hasJunk(url)) return std::nullopt;
  const Parts parts = split(url);
  if (!parts.scheme || !parts.authority) return std::nullopt;
  HttpUrl out;
  if (equalsNoCase(*parts.scheme, "https")) {
    out.https = true;
  } else if (!equalsNoCase(*parts.scheme, "http")) {
    return std::nullopt;
  }
  std::string_view authority = *parts.authority;
  // What stands before the last at sign is user information; it reaches neither host nor target.
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::size_t hostEnd = 0;
  if (!authority.empty() && authority.front() == '[') {
    // The colons inside brackets are not a port's. "[::1]:8080" gives the host "[::1]", brackets
    // kept, and the port 8080.
    hostEnd = authority.find(']');
    if (hostEnd == std::string_view::npos) return std::nullopt;
    ++hostEnd;
  } else {
    hostEnd = std::min(authority.find(':'), authority.size());
  }
  out.host = std::string(authority.substr(0, hostEnd));
  if (out.host.empty() || out.host == "[]") return std::nullopt;
  std::string_view port = authority.substr(hostEnd);
  out.port = out.https ? 443 : 80;
  if (!port.empty()) {
    if (port.front() != ':') return std::nullopt;
    port.remove_prefix(1);
    // A colon with nothing after it keeps the scheme's default port.
    if (!port.empty()) {
      std::uint32_t number = 0;
      for (const char c : port) {
        // Testing number before each step keeps it at 655359 or less, so it cannot wrap however
        // many digits follow; the test after the loop catches a last step that went past 65535.
        if (c < '0' || c > '9' || number > 65535) return std::nullopt;
        number = number * 10 + static_cast<std::uint32_t>(c - '0');
      }
      if (number > 65535) return std::nullopt;
      out.port = static_cast<std::uint16_t>(number);
    }
  }
  const std::string path = removeDotSegments(parts.path);
  out.target = escapeOutsideAscii(path.empty() ? std::string_view("/") : path);
  if (parts.query) out.target.append("?").append(*parts.query);
  return out;
}

std::optional<std::string> resolveReference(std::string_view base, std::string_view reference) {
  if (hasJunk(base) || hasJunk(reference)) return std::nullopt;
  const Parts from = split(base);
  const Parts to = split(reference);
  if (!from.scheme) return std::nullopt;
  // Its views point into base and reference; the merged path is new text and is kept apart in
  // path.
  Parts target;
  std::string path;
  if (to.scheme) {
    target = to;
    path = removeDotSegments(to.path);
  } else {
    target.scheme = from.scheme;
    if (to.authority) {
      target.authority = to.authority;
      path = removeDotSegments(to.path);
      target.query = to.query;
    } else {
      target.authority = from.authority;
      if (to.path.empty()) {
        path = std::string(from.path);
        target.query = to.query ? to.query : from.query;
      } else {
        if (to.path.front() == '/') {
          path = removeDotSegments(to.path);
        } else if (from.authority && from.path.empty()) {
          path = removeDotSegments("/" + std::string(to.path));
        } else {
          // The base's last segment is replaced: "../c" against "/a/b" becomes "/a/../c", then
          // "/c".
          const std::size_t slash = from.path.rfind('/');
          const std::string_view directory =
              slash == std::string_view::npos ? std::string_view() : from.path.substr(0, slash + 1);
          path = removeDotSegments(std::string(directory) + std::string(to.path));
        }
        target.query = to.query;
      }
    }
  }
  std::string out = std::string(*target.scheme) + ":";
  if (target.authority) out.append("//").append(*target.authority);
  out += path;
  if (target.query) out.append("?").append(*target.query);
  return out;
}

std::string escapeLocation(std::string_view location) {
  std::size_t from = 0;
  const std::size_t schemeEnd = location.find("://");
  if (schemeEnd != std::string_view::npos && schemeEnd == location.find_first_of(":/?#")) {
    from = std::min(location.find('/', schemeEnd + 3), location.size());
  }
  std::string out(location.substr(0, from));
  bool query = false;
  for (const char c : location.substr(from)) {
    // The form of a blank changes at the first question mark: "/a b?c d" becomes "/a%20b?c+d".
    query = query || c == '?';
    if (c == ' ') {
      out += query ? "+" : "%20";
    } else {
      out += escapeOutsideAscii(std::string_view(&c, 1));
    }
  }
  return out;
}

// A percent sign is ASCII and passes unchanged, so escaping text twice does no harm.
std::string escapeOutsideAscii(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      out += {'%', kHex[byte >> 4], kHex[byte & 15]};
    }
  }
  return out;
}

std::optional<std::string> utf8Of(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t code = text[i];
    // A low surrogate is valid only after a high one, where the step below consumes it; met here
    // it stands alone.
    if (code >= 0xdc00 && code < 0xe000) return std::nullopt;
    if (code >= 0xd800 && code < 0xdc00) {
      if (i + 1 == text.size() || text[i + 1] < 0xdc00 || text[i + 1] >= 0xe000) {
        return std::nullopt;
      }
      // Each half carries ten bits: 0xd83d 0xde00 gives 0x10000 + 0xf400 + 0x200 = 0x1f600.
      code = 0x10000 + ((code - 0xd800) << 10) + (text[++i] - 0xdc00u);
    }
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      // The lead byte holds the high bits, each later byte six more: 0xe9 becomes 0xc3 0xa9.
      out += {static_cast<char>(0xc0 | code >> 6), static_cast<char>(0x80 | (code & 0x3f))};
    } else if (code < 0x10000) {
      out += {static_cast<char>(0xe0 | code >> 12), static_cast<char>(0x80 | (code >> 6 & 0x3f)),
              static_cast<char>(0x80 | (code & 0x3f))};
    } else {
      out +=
          {static_cast<char>(0xf0 | code >> 18), static_cast<char>(0x80 | (code >> 12 & 0x3f)),
           static_cast<char>(0x80 | (code >> 6 & 0x3f)), static_cast<char>(0x80 | (code & 0x3f))};
    }
  }
  return out;
}

}  // namespace kel::platform
