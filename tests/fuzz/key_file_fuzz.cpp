// The key file as the service and kel read it: a text taken as a key file yields keys as the
// format describes them, and every one of them is accepted by the service's key check.
#include <cctype>
#include <cstdlib>

#include "fuzz_support.h"
#include "service/api_keys.h"
#include "tools/keyfile/key_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kel::keyfile;
  const std::string_view text = kel::fuzz::asText(data, size);
  const std::vector<std::string> keys = parseKeys(text);
  if (keyFileProblem(text)) return 0;
  for (const std::string& key : keys) {
    if (key.empty() || key.size() > kMaxKeyBytes || key.front() == '#') std::abort();
    if (std::isspace(static_cast<unsigned char>(key.front())) ||
        std::isspace(static_cast<unsigned char>(key.back()))) {
      std::abort();
    }
    for (const char c : key) {
      const auto byte = static_cast<unsigned char>(c);
      if ((byte < 0x20 && c != '\t') || byte == 0x7F) std::abort();  // a tab may stand inside
    }
  }
  const auto accepted = kel::service::ApiKeys::fromKeys(keys);
  for (const std::string& key : keys) {
    if (!accepted.check(key)) std::abort();
  }
  return 0;
}
