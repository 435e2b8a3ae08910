#include "tools/keyfile/key_file.h"

#include <fstream>
#include <iterator>

namespace kel::keyfile {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kSpace = " \t\r\f\v";

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::vector<std::string> parseKeys(std::string_view text) {
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
  }
  std::vector<std::string> keys;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view key = trimmed(text.substr(0, end));
    if (!key.empty() && key.front() != '#') keys.emplace_back(key);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return keys;
}

std::optional<std::vector<std::string>> readKeys(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) return std::nullopt;
  return parseKeys(text);
}

}  // namespace kel::keyfile
