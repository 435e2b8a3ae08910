// Wide to narrow text in the system's default (ANSI) code page. A character the code page cannot
// represent becomes the code page's default character, and the lengths count the bytes that
// conversion produced, which are the bytes that go on the wire.
#include <windows.h>

#include <climits>
#include <cwchar>

#include "platform/text.h"
#include "platform/win32_text.h"

namespace kel::platform {

std::size_t wideLength(const KelChar* text) {
  return std::wcslen(asWide(text));
}

bool toNarrow(const KelChar* text, std::size_t length, char* out, std::size_t capacity,
              std::size_t& narrowLength) {
  if (capacity == 0 || length > INT_MAX) return false;
  int written = 0;
  if (length > 0) {
    const int room = static_cast<int>(capacity - 1 > INT_MAX ? INT_MAX : capacity - 1);
    if (room == 0) return false;
    written = ::WideCharToMultiByte(CP_ACP, 0, asWide(text), static_cast<int>(length), out, room,
                                    nullptr, nullptr);
    if (written <= 0) return false;  // does not fit, or the system refuses
  }
  out[written] = 0;
  narrowLength = static_cast<std::size_t>(written);
  return true;
}

std::optional<std::string> toNarrow(const KelChar* text) {
  if (text == nullptr) return std::nullopt;
  const std::size_t length = wideLength(text);
  if (length == 0) return std::string();
  if (length > INT_MAX) return std::nullopt;
  const int needed = ::WideCharToMultiByte(CP_ACP, 0, asWide(text), static_cast<int>(length),
                                           nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return std::nullopt;
  std::string narrow(static_cast<std::size_t>(needed), '\0');
  if (::WideCharToMultiByte(CP_ACP, 0, asWide(text), static_cast<int>(length), narrow.data(),
                            needed, nullptr, nullptr) != needed) {
    return std::nullopt;
  }
  return narrow;
}

}  // namespace kel::platform
