// The library's UTF-16 strings as the wide strings of the Win32 API: both are 16-bit UTF-16
// units, char16_t in the library and wchar_t in the system's headers.
#pragma once

#include "kel.h"

namespace kel::platform {

static_assert(sizeof(KelChar) == sizeof(wchar_t), "UTF-16 units on both sides");

inline const wchar_t* asWide(const KelChar* text) {
  return reinterpret_cast<const wchar_t*>(text);
}

}  // namespace kel::platform
