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

// A duration: a number with an optional ms, s, m, h or d suffix (seconds without one).
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text) {
  struct Unit {
    std::string_view suffix;
    std::uint64_t ms;
  };
  static constexpr Unit kUnits[] = {
      {"ms", 1}, {"s", 1000}, {"m", 60000}, {"h", 3600 * 1000}, {"d", 24 * 3600 * 1000}};
  std::uint64_t scale = 1000;
  for (const auto& unit : kUnits) {
    if (text.size() > unit.suffix.size() && text.ends_with(unit.suffix)) {
      const char before = text[text.size() - unit.suffix.size() - 1];
      if (before < '0' || before > '9') continue;
      scale = unit.ms;
      text.remove_suffix(unit.suffix.size());
      break;
    }
  }
  const auto value = parseNumber(text);
  if (!value || *value > (std::uint64_t{1} << 40) / scale) return std::nullopt;
  return std::chrono::milliseconds(*value * scale);
}

std::optional<ServiceRole> parseRole(std::string_view text) {
  if (text == "all") return ServiceRole::All;
  if (text == "front") return ServiceRole::Front;
  if (text == "worker") return ServiceRole::Worker;
  return std::nullopt;
}

std::optional<LogLevel> parseLevel(std::string_view text) {
  if (text == "error") return LogLevel::Error;
  if (text == "warning") return LogLevel::Warning;
  if (text == "info") return LogLevel::Info;
  if (text == "debug") return LogLevel::Debug;
  return std::nullopt;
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
         "  --listen HOST:PORT       address to listen on (default 127.0.0.1:" +
         std::to_string(kDefaultPort) +
         "; port 0 takes a free one)\n"
         "  --key-file FILE          accepted API keys, one a line (required; SIGHUP reloads)\n"
         "  --phrases FILE           expected phrases, one a line: only these are recognised\n"
         "  --grammar FILE           a JSGF grammar instead of a phrase list\n"
         "                           (with neither, free dictation with the language model)\n"
         "  --data-dir DIR           where jobs and results are kept (default ./kel-speech-data);\n"
         "                           with --store, this process's own spool of audio\n"
         "  --keep DURATION          ended jobs are deleted after this long (default 7d)\n"
         "  --max-body SIZE          largest upload body, bytes or with K/M/G (default 64M)\n"
         "  --workers N              recognition threads, one decoder each (default 2)\n"
         "  --result-wait DURATION   longest wait of a result request (default 20s)\n"
         "  --header-timeout DURATION  the whole request head must arrive within this (default "
         "10s)\n"
         "  --read-timeout DURATION  a body silent this long is dropped (default 5s)\n"
         "  --drain-timeout DURATION on SIGTERM, running jobs may finish within this (default "
         "30s)\n"
         "  --max-connections N      connections open at once (default 1024)\n"
         "  --max-per-address N      connections open at once from one address (default 64)\n"
         "  --tls-cert FILE          serve https with this PEM certificate chain\n"
         "  --tls-key FILE           and this PEM private key\n"
         "  --log-level LEVEL        error, warning, info or debug (default info)\n"
         "  --store URL              keep the jobs in PostgreSQL (postgresql://...), shared by\n"
         "                           every front end and worker; default the --data-dir\n"
         "  --role ROLE              all (default), front (HTTP only) or worker (decoding only)\n"
         "  --store-connections N    most connections to the database (default 8)\n"
         "  --lease DURATION         how long a worker holds a job unless it renews (default 30s)\n"
         "  --model DIR              acoustic model (default the en-us model)\n"
         "  --dictionary FILE        pronunciation dictionary (default the en-us one)\n"
         "  --language-model FILE    language model for free dictation (default the en-us one)\n"
         "  --version                print the version and exit\n"
         "\n"
         "A DURATION is a number with an optional ms, s, m, h or d suffix (seconds without).\n";
}

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
  using std::chrono::milliseconds;
  CommandLine line;
  ServiceOptions& options = line.options;
  // A duration flag: its option and the range it must fall in.
  struct DurationFlag {
    const char* flag;
    milliseconds ServiceOptions::*option;
    milliseconds least;
    milliseconds most;
  };
  const DurationFlag durations[] = {
      {"--result-wait", &ServiceOptions::resultWait, milliseconds(0), milliseconds(3600000)},
      {"--read-timeout", &ServiceOptions::readTimeout, milliseconds(100), milliseconds(3600000)},
      {"--header-timeout", &ServiceOptions::headerTimeout, milliseconds(100),
       milliseconds(3600000)},
      {"--drain-timeout", &ServiceOptions::drainTimeout, milliseconds(0), milliseconds(3600000)},
      {"--keep", &ServiceOptions::keep, milliseconds(1000), milliseconds(3650LL * 86400000)},
      {"--lease", &ServiceOptions::lease, milliseconds(1000), milliseconds(3600000)},
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& flag = arguments[i];
    if (flag == "--help" || flag == "-h") {
      line.help = true;
      return line;
    }
    if (flag == "--version") {
      line.version = true;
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
    bool known = true;
    const DurationFlag* duration = nullptr;
    for (const auto& one : durations) {
      if (flag == one.flag) duration = &one;
    }
    if (duration) {
      const auto parsed = parseDuration(value);
      ok = parsed && *parsed >= duration->least && *parsed <= duration->most;
      if (ok) options.*(duration->option) = *parsed;
    } else if (flag == "--listen") {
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
    } else if (flag == "--max-connections" || flag == "--max-per-address") {
      const auto count = parseNumber(value);
      ok = count && *count >= 1 && *count <= 1000000;
      if (ok) {
        (flag == "--max-connections" ? options.maxConnections : options.maxPerAddress) =
            static_cast<std::size_t>(*count);
      }
    } else if (flag == "--tls-cert") {
      options.tlsCert = value;
    } else if (flag == "--tls-key") {
      options.tlsKey = value;
    } else if (flag == "--log-level") {
      const auto level = parseLevel(value);
      ok = level.has_value();
      if (ok) options.logLevel = *level;
    } else if (flag == "--store") {
      ok = value.starts_with("postgresql://") || value.starts_with("postgres://");
      if (ok) options.store = value;
    } else if (flag == "--store-connections") {
      const auto count = parseNumber(value);
      ok = count && *count >= 1 && *count <= 1000;
      if (ok) options.storeConnections = static_cast<unsigned>(*count);
    } else if (flag == "--role") {
      const auto role = parseRole(value);
      ok = role.has_value();
      if (ok) options.role = *role;
    } else if (flag == "--model") {
      options.acousticModel = value;
    } else if (flag == "--dictionary") {
      options.dictionary = value;
    } else if (flag == "--language-model") {
      options.languageModel = value;
    } else {
      known = false;
    }
    if (!known) {
      line.problem = "unknown option: " + flag;
      return line;
    }
    if (!ok) {
      line.problem = "bad value for " + flag + ": " + value;
      return line;
    }
  }
  if (options.keyFile.empty() && options.role != ServiceRole::Worker) {
    line.problem = "--key-file is required";
  } else if (options.role != ServiceRole::All && options.store.empty()) {
    line.problem =
        "--role front and --role worker share their jobs through a --store "
        "postgresql://...; the data folder serves one process";
  } else if (options.tlsCert.empty() != options.tlsKey.empty()) {
    line.problem = "--tls-cert and --tls-key go together";
  } else if (options.maxPerAddress > options.maxConnections) {
    options.maxPerAddress = options.maxConnections;
  }
  return line;
}

}  // namespace kel::service
