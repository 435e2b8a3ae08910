// Text: wide (UTF-16) strings and their conversion to the narrow text of the system's default
// code page, which is UTF-8 on POSIX systems.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "kel.h"

namespace kel::platform {

// Number of code units before the terminating NUL.
std::size_t wideLength(const KelChar* text);

// Converts length code units of text to narrow text in out (capacity bytes, terminator
// included). Sets narrowLength to the bytes written before the terminator. False, with out
// unchanged or partly written, when the text is not valid UTF-16 (an unpaired surrogate) or does
// not fit.
bool toNarrow(const KelChar* text, std::size_t length, char* out, std::size_t capacity,
              std::size_t& narrowLength);

// The narrow form of a NUL-terminated wide string, e.g. a path; nullopt when text is null or not
// valid UTF-16.
std::optional<std::string> toNarrow(const KelChar* text);

}  // namespace kel::platform
