// The accepted API keys. Only their SHA-256 digests are kept, in memory and in job records; a
// presented key is compared with every accepted one in constant time.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel::service {

using KeyDigest = std::array<unsigned char, 32>;

std::string toHex(const KeyDigest& digest);
std::optional<KeyDigest> digestFromHex(std::string_view hex);
// Equality of two digests in time independent of where they differ.
bool sameDigest(const KeyDigest& a, const KeyDigest& b);

class ApiKeys {
 public:
  // Reads a key file in the format of tools/keyfile/key_file.h. problem tells why a file was
  // refused.
  static ApiKeys load(const std::filesystem::path& file, std::string& problem);
  static ApiKeys fromKeys(const std::vector<std::string>& keys);

  // The digest of key when it is accepted.
  std::optional<KeyDigest> check(std::string_view key) const;
  std::size_t size() const { return digests_.size(); }

 private:
  std::vector<KeyDigest> digests_;
};

}  // namespace kel::service
