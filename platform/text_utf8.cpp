// UTF-16 to UTF-8: the narrow text of POSIX systems.
#include <cstdint>

#include "platform/text.h"

namespace kel::platform {

std::size_t wideLength(const KelChar* text) {
  std::size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

bool toNarrow(const KelChar* text, std::size_t length, char* out, std::size_t capacity,
              std::size_t& narrowLength) {
  std::size_t used = 0;
  auto put = [&](std::uint32_t byte) {
    if (used + 1 >= capacity) return false;  // keep room for the terminator
    out[used++] = static_cast<char>(byte);
    return true;
  };
  for (std::size_t i = 0; i < length; ++i) {
    std::uint32_t unit = static_cast<std::uint16_t>(text[i]);
    std::uint32_t codePoint = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= length) return false;
      std::uint32_t low = static_cast<std::uint16_t>(text[i + 1]);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      codePoint = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return false;
    }
    bool fits = true;
    if (codePoint < 0x80) {
      fits = put(codePoint);
    } else if (codePoint < 0x800) {
      fits = put(0xC0 | (codePoint >> 6)) && put(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
      fits = put(0xE0 | (codePoint >> 12)) && put(0x80 | ((codePoint >> 6) & 0x3F)) &&
             put(0x80 | (codePoint & 0x3F));
    } else {
      fits = put(0xF0 | (codePoint >> 18)) && put(0x80 | ((codePoint >> 12) & 0x3F)) &&
             put(0x80 | ((codePoint >> 6) & 0x3F)) && put(0x80 | (codePoint & 0x3F));
    }
    if (!fits) return false;
  }
  if (capacity == 0) return false;
  out[used] = 0;
  narrowLength = used;
  return true;
}

std::optional<std::string> toNarrow(const KelChar* text) {
  if (text == nullptr) return std::nullopt;
  std::size_t length = wideLength(text);
  std::string narrow(length * 3 + 1, '\0');  // a UTF-16 unit never needs more than 3 bytes
  std::size_t narrowLength = 0;
  if (!toNarrow(text, length, narrow.data(), narrow.size(), narrowLength)) return std::nullopt;
  narrow.resize(narrowLength);
  return narrow;
}

}  // namespace kel::platform
