/*
 * Converts UTF-8 to the library's UTF-16 and escapes bytes for URLs. Both functions work from
 * their argument alone; toKel gives up at the first malformed sequence rather than replacing it.
 */
#include "tools/kel/text.h"

#include <cstdint>

namespace kel::tool {

std::optional<KelString> toKel(std::string_view text) {
  KelString out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    if (length == 0 || i + length > text.size()) return std::nullopt;
    // Drops the length marker: for three bytes the mask is 0x7F >> 3 = 0x0F.
    std::uint32_t point = length == 1 ? lead : lead & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      point = point << 6 | (next & 0x3Fu);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, surrogates and values past U+10FFFF. C0 80 decodes to 0, below the
    // 0x80 that two bytes need.
    if (point < kSmallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return std::nullopt;
    }
    if (point >= 0x10000) {
      // U+1F600 leaves 0xF600, which splits into D83D and DE00.
      point -= 0x10000;
      out.push_back(static_cast<KelChar>(0xD800 + (point >> 10)));
      out.push_back(static_cast<KelChar>(0xDC00 + (point & 0x3FF)));
    } else {
      out.push_back(static_cast<KelChar>(point));
    }
    i += length;
  }
  return out;
}

// Escapes byte by byte: "é" becomes %C3%A9 and a space %20, not "+".
std::string percentEncoded(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~') {
      out += c;
    } else {
      out += '%';
      out += kDigits[byte >> 4];
      out += kDigits[byte & 0xF];
    }
  }
  return out;
}

}  // namespace kel::tool
