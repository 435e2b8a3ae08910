// UTF-8 as the service judges a client's text: well-formed sequences of valid code points only
// (no overlong forms, no surrogates, nothing past U+10FFFF).
#pragma once

#include <optional>
#include <string_view>

#include <boost/locale/utf.hpp>

namespace kel::service {

// The code point that begins at text[at], advancing at past it; nothing (at unchanged) when
// the bytes there are not UTF-8.
inline std::optional<char32_t> nextCodePoint(std::string_view text, std::size_t& at) {
  using Traits = boost::locale::utf::utf_traits<char>;
  const char* begin = text.data() + at;
  const char* p = begin;
  const auto code = Traits::decode(p, text.data() + text.size());
  if (code == boost::locale::utf::illegal || code == boost::locale::utf::incomplete) {
    return std::nullopt;
  }
  at += static_cast<std::size_t>(p - begin);
  return static_cast<char32_t>(code);
}

inline bool isUtf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (!nextCodePoint(text, at)) return false;
  }
  return true;
}

// The longest start of text, UTF-8 itself, of at most maxBytes bytes: a quote of a client's
// text cut short without cutting a character in two.
inline std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes) {
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (!nextCodePoint(text, at) || at > maxBytes) break;
    end = at;
  }
  return text.substr(0, end);
}

}  // namespace kel::service
