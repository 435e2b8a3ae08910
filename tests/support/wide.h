// Wide-string, temporary-file and byte helpers for the tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "kel.h"

namespace kel::test {

// UTF-8 to UTF-16 (the tests' paths and texts are ASCII or UTF-8).
std::u16string wide(std::string_view narrow);
inline std::u16string widePath(const std::filesystem::path& path) {
  return wide(path.string());
}

// A fresh folder under the system's temporary folder, removed with everything in it on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, std::string_view bytes);

// The little-endian 32-bit number at bytes[at] (a WAV header's sizes and rates).
inline std::uint32_t le32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace kel::test
