// The documents the service answers with, as the library stores them: byte for byte, so a reply
// that a proxy compressed is still gzip- or deflate-coded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kel::tool {

// The body decoded by what its first bytes show: gzip (every member), zlib-wrapped deflate, or raw
// deflate; text that is none of these is returned as it is. Nothing when a coded body is broken or
// would decode to more than maxBytes.
std::optional<std::string> decodedBody(std::string_view body,
                                       std::size_t maxBytes = 64 * 1024 * 1024);

}  // namespace kel::tool
