#include "service/options.h"

#include <charconv>
#include <optional>

namespace kel::service {
namespace {

std::optional<std::uint64_t> parseNumber(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A byte count with an optional K, M or G suffix (powers of 1024).
std::optional<std::uint64_t> parseSize(std::string_view text) {
  unsigned shift = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
        shift = 10;
        break;
      case 'M':
        shift = 20;
        break;
      case 'G':
        shift = 30;
        break;
      default:
        break;
    }
    if (shift != 0) text.remove_suffix(1);
  }
  const auto value = parseNumber(text);
  if (!value || *value > (UINT64_MAX >> shift)) return std::nullopt;
  return *value << shift;
}

bool parseListen(const std::string& text, ServiceOptions& options) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  const auto port = parseNumber(std::string_view(text).substr(colon + 1));
  if (!port || *port > 65535) return false;
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  options.host = host;
  options.port = static_cast<int>(*port);
  return true;
}

}  // namespace

std::string usage() {
  return "usage: kel-speech-service --key-file FILE [options]\n"
         "\n"
         "  --listen HOST:PORT     address to listen on (default 127.0.0.1:" +
         std::to_string(kDefaultPort) +
         "; port 0 takes a free one)\n"
         "  --key-file FILE        accepted API keys, one a line (required)\n"
         "  --phrases FILE         expected phrases, one a line: only these are recognised\n"
         "  --grammar FILE         a JSGF grammar instead of a phrase list\n"
         "                         (with neither, free dictation with the language model)\n"
         "  --data-dir DIR         where jobs and results are kept (default ./kel-speech-data)\n"
         "  --max-body SIZE        largest upload body, bytes or with K/M/G (default 64M)\n"
         "  --workers N            recognition threads, one decoder each (default 2)\n"
         "  --result-wait SECONDS  longest wait of a result request (default 20)\n"
         "  --read-timeout SECONDS a request silent this long is dropped (default 5)\n"
         "  --model DIR            acoustic model (default the en-us model)\n"
         "  --dictionary FILE      pronunciation dictionary (default the en-us one)\n"
         "  --language-model FILE  language model for free dictation (default the en-us one)\n";
}

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine line;
  ServiceOptions& options = line.options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& flag = arguments[i];
    if (flag == "--help" || flag == "-h") {
      line.help = true;
      return line;
    }
    if (flag == "--key" || flag == "--apikey" || flag == "--api-key") {
      line.problem = "keys are never taken on the command line: put them in a --key-file";
      return line;
    }
    if (i + 1 >= arguments.size()) {
      line.problem = "unknown option or missing value: " + flag;
      return line;
    }
    const std::string& value = arguments[++i];
    bool ok = true;
    if (flag == "--listen") {
      ok = parseListen(value, options);
    } else if (flag == "--key-file") {
      options.keyFile = value;
    } else if (flag == "--phrases") {
      options.phraseFile = value;
    } else if (flag == "--grammar") {
      options.grammarFile = value;
    } else if (flag == "--data-dir") {
      options.dataDir = value;
    } else if (flag == "--max-body") {
      const auto size = parseSize(value);
      ok = size && *size > 0;
      if (ok) options.maxBodyBytes = *size;
    } else if (flag == "--workers") {
      const auto count = parseNumber(value);
      ok = count && *count >= 1 && *count <= 256;
      if (ok) options.workers = static_cast<unsigned>(*count);
    } else if (flag == "--result-wait" || flag == "--read-timeout") {
      const auto seconds = parseNumber(value);
      ok = seconds && *seconds <= 3600;
      if (ok) {
        (flag == "--result-wait" ? options.resultWait : options.readTimeout) =
            std::chrono::seconds(*seconds);
      }
    } else if (flag == "--model") {
      options.acousticModel = value;
    } else if (flag == "--dictionary") {
      options.dictionary = value;
    } else if (flag == "--language-model") {
      options.languageModel = value;
    } else {
      line.problem = "unknown option: " + flag;
      return line;
    }
    if (!ok) {
      line.problem = "bad value for " + flag + ": " + value;
      return line;
    }
  }
  if (options.keyFile.empty()) line.problem = "--key-file is required";
  return line;
}

}  // namespace kel::service
