/*
 * Byte-level tests on the field values of an answer's head. Each function works on views and
 * allocates nothing, and a value that breaks the expected form yields none or false instead of a
 * best guess.
 */
#include "platform/http_head.h"

#include <cctype>

namespace kel::platform {

std::optional<std::uint64_t> parseContentLength(std::string_view value) {
  constexpr std::uint64_t kLargest = (std::uint64_t{1} << 63) - 1;
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::optional<std::uint64_t> length;
  for (;;) {
    const std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && isSpace(item.front())) item.remove_prefix(1);
    while (!item.empty() && isSpace(item.back())) item.remove_suffix(1);
    // An empty item refuses the whole value, so an empty field, "5," and ",5" all give none.
    if (item.empty()) return std::nullopt;
    std::uint64_t number = 0;
    for (const char c : item) {
      if (c < '0' || c > '9') return std::nullopt;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tested before multiplying, so number cannot wrap: after 922337203685477580 a 7 gives
      // exactly kLargest, while an 8 is refused.
      if (number > (kLargest - digit) / 10) return std::nullopt;
      number = number * 10 + digit;
    }
    if (length && *length != number) return std::nullopt;
    length = number;
    if (comma == std::string_view::npos) return length;
    value.remove_prefix(comma + 1);
  }
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

bool isChunkedAlone(std::string_view value) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && isSpace(value.front())) value.remove_prefix(1);
  while (!value.empty() && isSpace(value.back())) value.remove_suffix(1);
  // Seven characters plus the prefix make this equality, so "gzip, chunked" is refused.
  return value.size() == 7 && startsWithNoCase(value, "chunked");
}

}  // namespace kel::platform
