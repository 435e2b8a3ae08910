// kel: records, uploads, downloads and transcribes through the library's exported functions.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tools/kel/commands.h"

namespace {

constexpr const char* kUsage =
    "usage: kel record OUT.wav [--seconds N]\n"
    "       kel upload WAV REPLY\n"
    "       kel download URL FILE\n"
    "       kel transcribe [--wav FILE | --seconds N] [--service URL] [--keep DIR]\n"
    "\n"
    "record      records the default audio input until N seconds have passed or Enter\n"
    "upload      sends WAV to the recognition service and stores its reply in REPLY\n"
    "download    stores the document at URL in FILE\n"
    "transcribe  records (or takes --wav), uploads, fetches the result and prints the text\n"
    "\n"
    "The API key comes from the environment variable KEL_API_KEY or from the first line of\n"
    "--key-file FILE; it is never taken on the command line. Results are fetched from --service\n"
    "(default " KEL_TOOL_SERVICE_URL ", the service the library was built for).\n";

int misuse(const std::string& message) {
  std::fprintf(stderr, "kel: %s\n\n%s", message.c_str(), kUsage);
  return 2;
}

// The first line of a key file, without the line end.
std::optional<std::string> readKeyFile(const std::string& path) {
  std::ifstream in(path);
  std::string key;
  if (!in || !std::getline(in, key)) return std::nullopt;
  while (!key.empty() && (key.back() == '\r' || key.back() == ' ')) key.pop_back();
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kel::tool;
  Settings settings;
  settings.serviceUrl = KEL_TOOL_SERVICE_URL;
  std::vector<std::string> words;
  std::string keyFile;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool hasValue = i + 1 < argc;
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (argument == "--key" || argument == "--apikey" || argument == "--api-key") {
      return misuse("keys are never taken on the command line: set KEL_API_KEY or use --key-file");
    } else if (argument == "--key-file" && hasValue) {
      keyFile = argv[++i];
    } else if (argument == "--seconds" && hasValue) {
      char* end = nullptr;
      const double seconds = std::strtod(argv[++i], &end);
      if (end == nullptr || *end != '\0' || !(seconds > 0 && seconds <= 3600)) {
        return misuse("--seconds takes a number of seconds up to 3600");
      }
      settings.seconds = seconds;
    } else if (argument == "--wav" && hasValue) {
      settings.wav = argv[++i];
    } else if (argument == "--service" && hasValue) {
      settings.serviceUrl = argv[++i];
      while (!settings.serviceUrl.empty() && settings.serviceUrl.back() == '/') {
        settings.serviceUrl.pop_back();
      }
    } else if (argument == "--keep" && hasValue) {
      settings.keep = argv[++i];
    } else if (argument.rfind("--", 0) == 0) {
      return misuse("unknown option or missing value: " + argument);
    } else {
      words.push_back(argument);
    }
  }

  if (!keyFile.empty()) {
    settings.key = readKeyFile(keyFile);
    if (!settings.key) return misuse("the key file " + keyFile + " cannot be read");
  } else if (const char* key = std::getenv("KEL_API_KEY"); key != nullptr && *key != '\0') {
    settings.key = key;
  }

  if (words.empty()) return misuse("no command");
  const std::string& command = words[0];
  const std::size_t operands = words.size() - 1;
  if (command == "record" && operands == 1) return recordCommand(words[1], settings);
  if (command == "upload" && operands == 2) return uploadCommand(words[1], words[2], settings);
  if (command == "download" && operands == 2) return downloadCommand(words[1], words[2]);
  if (command == "transcribe" && operands == 0) {
    if (!settings.wav.empty() && settings.seconds)
      return misuse("give --wav or --seconds, not both");
    return transcribeCommand(settings);
  }
  return misuse("unknown command or wrong number of operands: " + command);
}
