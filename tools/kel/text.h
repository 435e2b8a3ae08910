// Text at the edge of the library: its strings are UTF-16, the terminal's are UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kel.h"

namespace kel::tool {

using KelString = std::basic_string<KelChar>;

// UTF-8 to UTF-16; nothing when text is not valid UTF-8.
std::optional<KelString> toKel(std::string_view text);

// Percent-encodes text for a URL's query (unreserved characters stay as they are).
std::string percentEncoded(std::string_view text);

}  // namespace kel::tool
