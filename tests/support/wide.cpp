/*
 * Turns UTF-8 text into UTF-16 for calls that take wide strings, and gives a test a private folder
 * that lives as long as its TempDir object. readFile and writeFile move whole files as raw bytes
 * and throw on failure, so a test stops at the broken step instead of comparing wrong content.
 */
#include "support/wide.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace kel::test {

std::u16string wide(std::string_view narrow) {
  std::u16string out;
  for (std::size_t i = 0; i < narrow.size();) {
    auto byte = static_cast<unsigned char>(narrow[i]);
    std::uint32_t codePoint = byte;
    std::size_t extra = 0;
    if (byte >= 0xF0) {
      codePoint = byte & 0x07u;
      extra = 3;
    } else if (byte >= 0xE0) {
      codePoint = byte & 0x0Fu;
      extra = 2;
    } else if (byte >= 0xC0) {
      codePoint = byte & 0x1Fu;
      extra = 1;
    }
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    // The second condition keeps a sequence cut off at the end from reading past the text.
    for (std::size_t k = 1; k <= extra && i + k < narrow.size(); ++k) {
      codePoint = (codePoint << 6) | (static_cast<unsigned char>(narrow[i + k]) & 0x3Fu);
    }
    i += extra + 1;
    // UTF-16 needs a surrogate pair here: 0x1F600 leaves 0xF600, which gives 0xD83D and 0xDE00.
    if (codePoint >= 0x10000) {
      codePoint -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(codePoint));
    }
  }
  return out;
}

TempDir::TempDir() {
  // A random name, created exclusively: create_directory fails over to the next name when one
  // is taken, so concurrent tests never share a folder.
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("kel-test-" + std::to_string(random()) + std::to_string(random()));
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("no temporary folder");
}

TempDir::~TempDir() {
  // With an error code, remove_all reports file-system failures without throwing, which a
  // destructor must not do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace kel::test
