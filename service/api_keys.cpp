#include "service/api_keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "service/job_policy.h"
#include "tools/keyfile/key_file.h"

namespace kel::service {
namespace {

KeyDigest digestOf(std::string_view key) {
  KeyDigest digest{};
  unsigned int length = 0;
  EVP_Digest(key.data(), key.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

}  // namespace

std::string toHex(const KeyDigest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}

// Takes back what toHex writes: exactly 64 characters, lower case only. "a7" gives 10 << 4 | 7 =
// 0xA7, while "A7" is refused.
std::optional<KeyDigest> digestFromHex(std::string_view hex) {
  KeyDigest digest{};
  if (hex.size() != digest.size() * 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = nibble(hex[2 * i]);
    const int low = nibble(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return digest;
}

bool sameDigest(const KeyDigest& a, const KeyDigest& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string newApiKey() {
  return randomName();
}

Outcome<ApiKeys> ApiKeys::load(const std::filesystem::path& file) {
  const std::string named = "the key file " + file.string();
  std::string why;
  const auto text = keyfile::readTextFile(file, keyfile::kMaxKeyFileBytes, &why);
  if (!text) return Problem::lasting(named + " cannot be read: " + why);
  if (auto wrong = keyfile::keyFileProblem(*text)) {
    return Problem::lasting(named + " is not a key file: " + *wrong);
  }
  const auto keys = keyfile::parseKeys(*text);
  if (keys.empty()) return Problem::lasting(named + " holds no key");
  return fromKeys(keys);
}

ApiKeys ApiKeys::fromKeys(const std::vector<std::string>& keys) {
  ApiKeys accepted;
  for (const auto& key : keys) {
    accepted.digests_.push_back(digestOf(key));
    if (key.size() < kShortKey) ++accepted.shortKeys_;
  }
  return accepted;
}

std::optional<KeyDigest> ApiKeys::check(std::string_view key) const {
  const KeyDigest presented = digestOf(key);
  // Every accepted key is compared, so the time taken tells nothing of which one matched.
  bool found = false;
  // The |= calls sameDigest even once found is true, where || would skip it.
  for (const auto& digest : digests_) found |= sameDigest(presented, digest);
  if (!found) return std::nullopt;
  return presented;
}

}  // namespace kel::service

namespace kel::service {

std::shared_ptr<const ApiKeys> KeyHolder::current() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

void KeyHolder::replace(ApiKeys keys) {
  // Built before the lock is taken, so current() does not wait for the allocation. The old set
  // lives on until the last caller holding it lets go.
  auto held = std::make_shared<const ApiKeys>(std::move(keys));
  std::lock_guard lock(mutex_);
  keys_ = std::move(held);
}

}  // namespace kel::service
