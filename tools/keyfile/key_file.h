// The key file: the API keys a service accepts, and the key a client presents, in one format.
//
// One key a line. Lines may end in LF or CRLF; a UTF-8 byte-order mark at the start of the file is
// not part of the first line; white space around a key is not part of it; blank lines and lines
// whose first character (after white space) is '#' are skipped. kel-speech-service accepts every
// key of its file; kel presents the first key of its own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel::keyfile {

// The keys of a key file's text, in file order.
std::vector<std::string> parseKeys(std::string_view text);

// The keys of the file at path, or nothing when it cannot be read.
std::optional<std::vector<std::string>> readKeys(const std::filesystem::path& path);

}  // namespace kel::keyfile
