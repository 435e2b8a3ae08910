// The accepted API keys. Only their SHA-256 digests are kept, in memory and in job records; a
// presented key is compared with every accepted one in constant time.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/problem.h"

namespace kel::service {

using KeyDigest = std::array<unsigned char, 32>;

std::string toHex(const KeyDigest& digest);
std::optional<KeyDigest> digestFromHex(std::string_view hex);
// Equality of two digests in time independent of where they differ.
bool sameDigest(const KeyDigest& a, const KeyDigest& b);

// Keys shorter than this are warned of; --new-key makes 32 hex digits (128 bits).
inline constexpr std::size_t kShortKey = 16;

// A new key: 128 random bits from getrandom, as 32 lower-case hex digits.
std::string newApiKey();

class ApiKeys {
 public:
  // Reads a key file in the format of tools/keyfile/key_file.h; the problem tells why a file was
  // refused.
  static Outcome<ApiKeys> load(const std::filesystem::path& file);
  static ApiKeys fromKeys(const std::vector<std::string>& keys);

  // The digest of key when it is accepted.
  std::optional<KeyDigest> check(std::string_view key) const;
  std::size_t size() const { return digests_.size(); }
  // The keys shorter than kShortKey characters: a guess away, whatever the rate limits.
  std::size_t shortKeys() const { return shortKeys_; }

 private:
  std::vector<KeyDigest> digests_;
  std::size_t shortKeys_ = 0;
};

// The keys in use: read at start, replaced whole by a reload, while requests check them.
class KeyHolder {
 public:
  std::shared_ptr<const ApiKeys> current() const;
  void replace(ApiKeys keys);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ApiKeys> keys_ = std::make_shared<ApiKeys>();
};

}  // namespace kel::service
