// The key file: the API keys a service accepts, and the key a client presents, in one format.
//
// One key a line. Lines may end in LF or CRLF; a UTF-8 byte-order mark at the start of the file is
// not part of the first line; white space around a key is not part of it; blank lines and lines
// whose first character (after white space) is '#' are skipped. kel-speech-service accepts every
// key of its file; kel presents the first key of its own.
//
// A key file is small text: a file that is not a regular file, is larger than kMaxKeyFileBytes,
// holds a NUL or another control character in a key, or a key longer than kMaxKeyBytes is
// refused whole, with the reason, rather than read as keys.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel::keyfile {

inline constexpr std::size_t kMaxKeyFileBytes = 1 << 20;
inline constexpr std::size_t kMaxKeyBytes = 1024;

// The keys of a key file's text, in file order.
std::vector<std::string> parseKeys(std::string_view text);

// Why text cannot be a key file, or nothing when it can.
std::optional<std::string> keyFileProblem(std::string_view text);

// The text of the regular file at path, when it can be read and is at most maxBytes; otherwise
// nothing, and why (the path not included) in *problem.
std::optional<std::string> readTextFile(const std::filesystem::path& path, std::size_t maxBytes,
                                        std::string* problem = nullptr);

// The keys of the file at path, or nothing when it cannot be read or is not a key file (why in
// *problem, the path not included).
std::optional<std::vector<std::string>> readKeys(const std::filesystem::path& path,
                                                 std::string* problem = nullptr);

}  // namespace kel::keyfile
