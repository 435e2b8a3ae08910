/*
 * Turns the command line into ServiceOptions and prints the help, both from one table of flags, so
 * that a flag's name, default, range and parser stand in one row. Small builders make the rows;
 * each row carries a function that parses a value and writes it into one option, or returns false.
 * flagTable() builds the table at its first call, usage() prints it row by row, and
 * parseCommandLine() looks each argument up in it. Rules that span several options are checked
 * only after the last argument, so the order of flags does not matter to them. The outcome is a
 * CommandLine whose problem is empty when the line can be used.
 */
#include "service/options.h"

#include <charconv>
#include <optional>
#include <string_view>

namespace kel::service {
namespace {

using std::chrono::milliseconds;

// Takes decimal digits and nothing else: from_chars skips no blanks and reads no plus sign, and
// for an unsigned type no minus sign either. The other parsers here build on this strictness.
std::optional<std::uint64_t> parseNumber(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end must be reached, or "12x" would pass as 12. A number above 64 bits comes back as an
  // error, not wrapped.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A byte count with an optional K, M or G suffix (powers of 1024).
std::optional<std::uint64_t> parseSize(std::string_view text) {
  // Stays 0 for a plain byte count. The suffixes are capitals only: the k of "4k" is left in the
  // text and parseNumber refuses it.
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
    // "4K" becomes "4" with shift 10, so 4096. A lone "K" leaves an empty text, which parseNumber
    // refuses.
    if (shift != 0) text.remove_suffix(1);
  }
  const auto value = parseNumber(text);
  // Compared before shifting, since a shift would drop the high bits silently. With G the largest
  // number is 17179869183; one more would be 2^64 bytes.
  if (!value || *value > (UINT64_MAX >> shift)) return std::nullopt;
  return *value << shift;
}

// The reverse of parseSize, for the defaults in the help: the largest suffix that divides the
// count exactly, so nothing is rounded. 1572864 is no whole number of M and gives "1536K"; 1000
// gives "1000".
std::string sizeText(std::uint64_t bytes) {
  for (const auto& [shift, suffix] : {std::pair{30, "G"}, {20, "M"}, {10, "K"}}) {
    // Zero divides by everything and would come out as "0G"; it is left to the plain number below.
    if (bytes != 0 && bytes % (std::uint64_t{1} << shift) == 0) {
      return std::to_string(bytes >> shift) + suffix;
    }
  }
  return std::to_string(bytes);
}

// A duration suffix and its length in milliseconds.
struct Unit {
  std::string_view suffix;
  std::uint64_t ms;
};
// Kept from shortest to longest: durationText walks it backwards to find the largest unit first.
// The 1 ms entry divides any duration, so a nonzero one finds its unit.
constexpr Unit kUnits[] = {
    {"ms", 1}, {"s", 1000}, {"m", 60000}, {"h", 3600 * 1000}, {"d", 24 * 3600 * 1000}};

// A duration: a number with an optional ms, s, m, h or d suffix (seconds without one).
std::optional<milliseconds> parseDuration(std::string_view text) {
  // Without a suffix the number is in seconds, so "30" is 30000 ms.
  std::uint64_t scale = 1000;
  for (const auto& unit : kUnits) {
    // The text must be longer than the suffix, so that there is a character before it to look at
    // in the next step.
    if (text.size() > unit.suffix.size() && text.ends_with(unit.suffix)) {
      const char before = text[text.size() - unit.suffix.size() - 1];
      // A suffix counts only straight after a digit. "500ms" also ends in "s", but the "m" before
      // it rules that unit out, whatever the order of the units.
      if (before < '0' || before > '9') continue;
      scale = unit.ms;
      text.remove_suffix(unit.suffix.size());
      break;
    }
  }
  const auto value = parseNumber(text);
  // Caps the result at 2^40 ms, about 34 years, by dividing the cap instead of multiplying the
  // value, which could overflow. "12725d" passes and "12726d" does not. The flags set their own,
  // narrower ranges on top.
  if (!value || *value > (std::uint64_t{1} << 40) / scale) return std::nullopt;
  return milliseconds(*value * scale);
}

// A duration in its largest whole unit: 7d, 90m, 500ms.
std::string durationText(milliseconds duration) {
  // The duration must not be negative: the cast would turn it into a huge count.
  const auto ms = static_cast<std::uint64_t>(duration.count());
  if (ms == 0) return "0";
  // Largest unit first, taking one only when it divides exactly: 5400000 ms is no whole number of
  // days or hours and gives "90m". A bound written as 24h in the table therefore reads "1d" in the
  // help.
  for (auto unit = std::rbegin(kUnits); unit != std::rend(kUnits); ++unit) {
    if (ms != 0 && ms % unit->ms == 0)
      return std::to_string(ms / unit->ms) + std::string(unit->suffix);
  }
  return std::to_string(ms) + "ms";
}

// HOST:PORT, [IPv6]:PORT; each --listen adds one.
bool parseListen(const std::string& text, ServiceOptions& options) {
  // The last colon parts host from port, since an IPv6 address has colons of its own: "[::1]:8931"
  // splits into "[::1]" and "8931".
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  const auto port = parseNumber(std::string_view(text).substr(colon + 1));
  // Port 0 passes; it asks for a free port. An empty port, as in "host:", has already failed in
  // parseNumber.
  if (!port || *port > 65535) return false;
  std::string host = text.substr(0, colon);
  // The brackets belong to the notation, not the address, so "[::1]" is stored as "::1". The size
  // test keeps an empty pair from becoming an empty host.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // Reached only when both halves are good, so a refused value leaves the options untouched.
  options.listen.push_back({host, static_cast<int>(*port)});
  return true;
}

// Where the builders read the defaults that the help shows, so a default changed in ServiceOptions
// changes there too. It is initialised before main runs; flagTable() must not be called from
// another source file's static initialisers, which may run earlier.
const ServiceOptions kDefaults{};

// -- the builders of the table's rows, one per kind of value

Flag duration(std::string name, milliseconds ServiceOptions::*option, milliseconds least,
              milliseconds most, std::string help) {
  // Both bounds are inclusive, and the same two values make the range text and the check. The
  // lambda holds copies, because it runs long after the builder has returned.
  return {std::move(name),
          "DURATION",
          std::move(help),
          durationText(kDefaults.*option),
          durationText(least) + " to " + durationText(most),
          [option, least, most](const std::string& value, ServiceOptions& options) {
            const auto parsed = parseDuration(value);
            if (!parsed || *parsed < least || *parsed > most) return false;
            options.*option = *parsed;
            return true;
          }};
}

// A template because the options differ in integer type. The bounds must be values that Count can
// hold: the check is made in 64 bits and the cast after it does not look again.
template <class Count>
Flag count(std::string name, Count ServiceOptions::*option, std::uint64_t least, std::uint64_t most,
           std::string help) {
  return {std::move(name),
          "N",
          std::move(help),
          std::to_string(kDefaults.*option),
          std::to_string(least) + " to " + std::to_string(most),
          [option, least, most](const std::string& value, ServiceOptions& options) {
            const auto parsed = parseNumber(value);
            if (!parsed || *parsed < least || *parsed > most) return false;
            options.*option = static_cast<Count>(*parsed);
            return true;
          }};
}

// A size here is never 0 and has no upper bound but 64 bits. The range text is empty, so neither
// the help nor an error message names one.
Flag size(std::string name, std::uint64_t ServiceOptions::*option, std::string help) {
  return {std::move(name),
          "SIZE",
          std::move(help),
          sizeText(kDefaults.*option),
          "",
          [option](const std::string& value, ServiceOptions& options) {
            const auto parsed = parseSize(value);
            if (!parsed || *parsed == 0) return false;
            options.*option = *parsed;
            return true;
          }};
}

Flag path(std::string name, std::string value, std::filesystem::path ServiceOptions::*option,
          std::string help, std::string defaultText = {}) {
  // The value is stored as given, without a look at the disk. An empty one is refused because
  // parseCommandLine reads an empty path as "flag not given".
  return {std::move(name),
          std::move(value),
          std::move(help),
          std::move(defaultText),
          "",
          [option](const std::string& given, ServiceOptions& options) {
            if (given.empty()) return false;
            options.*option = given;
            return true;
          }};
}

// A flag whose value is one of a few names.
template <class Value>
Flag choice(std::string name, std::string value, Value ServiceOptions::*option,
            std::vector<std::pair<std::string, Value>> choices, std::string help) {
  // Looks the default's word up by its value. Should the default be missing from choices, the text
  // stays empty and the help names no default.
  std::string defaultText;
  for (const auto& [word, one] : choices) {
    if (one == kDefaults.*option) defaultText = word;
  }
  return {std::move(name),
          std::move(value),
          std::move(help),
          std::move(defaultText),
          "",
          [option, choices](const std::string& given, ServiceOptions& options) {
            // Words match exactly, so "Info" is not "info". The list is copied into the lambda,
            // which outlives the builder's argument.
            for (const auto& [word, one] : choices) {
              if (word == given) {
                options.*option = one;
                return true;
              }
            }
            return false;
          }};
}

// A row for the help alone, with an empty set function. parseCommandLine must handle such a flag
// by name before it searches the table; otherwise it reports the flag as an unknown option.
Flag bare(std::string name, std::string help) {
  return {std::move(name), "", std::move(help), "", "", {}};
}

// A flag that takes no value and turns something off.
Flag off(std::string name, bool ServiceOptions::*option, std::string help) {
  // The empty value text tells parseCommandLine not to take the next argument, and the help to
  // show no placeholder.
  return {std::move(name),
          "",
          std::move(help),
          "",
          "",
          [option](const std::string&, ServiceOptions& options) {
            options.*option = false;
            return true;
          }};
}

std::vector<Flag> makeTable() {
  using namespace std::chrono_literals;
  // usage() prints the rows in this order, and findFlag takes the first row with a given name. A
  // row written out in full, not through a builder, has a setter that the builders do not offer,
  // such as one that appends.
  std::vector<Flag> table = {
      {"--listen", "HOST:PORT",
       "address to listen on ([::1]:8931 for IPv6); port 0 takes a free one; repeat it for "
       "several",
       kDefaults.host + ":" + std::to_string(kDefaults.port), "", parseListen},
      {"--trusted-proxy", "CIDR",
       "a reverse proxy (192.0.2.1, 10.0.0.0/8, ::1) whose X-Forwarded-For names the client; "
       "repeatable",
       "", "",
       [](const std::string& value, ServiceOptions& options) {
         // Each use adds a block to those given before; a value that does not parse adds nothing
         // and is refused.
         const auto block = parseAddressBlock(value);
         if (block) options.trustedProxies.push_back(*block);
         return block.has_value();
       }},
      path("--key-file", "FILE", &ServiceOptions::keyFile,
           "accepted API keys, one a line (required but for --role worker; SIGHUP reloads)"),
      path("--phrases", "FILE", &ServiceOptions::phraseFile,
           "expected phrases, one a line: only these are recognised"),
      path("--grammar", "FILE", &ServiceOptions::grammarFile,
           "a JSGF grammar instead of a phrase list (with neither, free dictation with the "
           "language model)"),
      path("--data-dir", "DIR", &ServiceOptions::dataDir,
           "where jobs and results are kept; with --store, this process's own spool of audio",
           "./" + kDefaults.dataDir.string()),
      duration("--keep", &ServiceOptions::keep, 1s, milliseconds(3650LL * 86400000),
               "ended jobs are deleted after this long"),
      size("--max-body", &ServiceOptions::maxBodyBytes, "largest upload body, bytes or with K/M/G"),
      count("--workers", &ServiceOptions::workers, 1, 256, "recognition threads, one decoder each"),
      count("--live-sessions", &ServiceOptions::liveSessions, 1, 1024,
            "live transcription sessions at once (GET /v1/realtime), one decoder each, apart "
            "from the --workers"),
      duration("--live-idle-timeout", &ServiceOptions::liveIdleTimeout, 100ms, 1h,
               "a live session that sends nothing this long is ended"),
      duration("--live-max-duration", &ServiceOptions::liveMaxDuration, 1s, 24h,
               "a live session is ended after this long"),
      duration("--result-wait", &ServiceOptions::resultWait, 0ms, 1h,
               "longest wait of a result request; 0 answers at once"),
      duration("--header-timeout", &ServiceOptions::headerTimeout, 100ms, 1h,
               "the whole request head must arrive within this"),
      duration("--read-timeout", &ServiceOptions::readTimeout, 100ms, 1h,
               "a body silent this long is dropped"),
      {"--body-min-rate", "SIZE",
       "after its first 10 s, a body must average this many bytes a second; 0 for no minimum",
       sizeText(kDefaults.bodyMinRate), "",
       [](const std::string& value, ServiceOptions& options) {
         // Not made with size(), which refuses 0: here 0 is a legal value and turns the minimum
         // off.
         const auto parsed = parseSize(value);
         if (!parsed) return false;
         options.bodyMinRate = *parsed;
         return true;
       }},
      duration("--body-timeout", &ServiceOptions::bodyTimeout, 1s, 24h,
               "a body must be whole within this"),
      count("--max-bodies", &ServiceOptions::maxBodies, 1, 1000000,
            "uploads received at once, apart from --max-connections; one address may send an "
            "eighth of --max-per-address"),
      duration("--max-audio", &ServiceOptions::maxAudio, 1s, 24h,
               "longest audio taken: a 16-bit PCM WAV judged by its header on arrival, other "
               "audio by its container's header or as it decodes"),
      duration("--drain-timeout", &ServiceOptions::drainTimeout, 0ms, 1h,
               "on SIGTERM, running jobs may finish within this"),
      count("--max-connections", &ServiceOptions::maxConnections, 1, 1000000,
            "connections open at once"),
      count("--max-per-address", &ServiceOptions::maxPerAddress, 1, 1000000,
            "connections open at once from one address"),
      path("--tls-cert", "FILE", &ServiceOptions::tlsCert,
           "serve https with this PEM certificate chain"),
      path("--tls-key", "FILE", &ServiceOptions::tlsKey, "and this PEM private key"),
      choice("--log-level", "LEVEL", &ServiceOptions::logLevel,
             {{"error", LogLevel::Error},
              {"warning", LogLevel::Warning},
              {"info", LogLevel::Info},
              {"debug", LogLevel::Debug}},
             "error, warning, info or debug"),
      choice(
          "--log-format", "FORMAT", &ServiceOptions::logFormat,
          {{"auto", LogFormat::Auto}, {"text", LogFormat::Text}, {"journal", LogFormat::Journal}},
          "text, journal (no time, <N> priorities) or auto: journal when standard error is "
          "the journal's stream"),
      path("--log-file", "FILE", &ServiceOptions::logFile,
           "append the log to FILE, opened again on SIGHUP (default standard error)"),
      off("--no-page", &ServiceOptions::page,
          "serve the API only, not the page that tries it at / and /try"),
      {"--store", "URL",
       "keep the jobs in PostgreSQL (postgresql://...), shared by every front end and worker; "
       "default the --data-dir",
       "", "",
       [](const std::string& value, ServiceOptions& options) {
         // Only the scheme is checked here. Whether the rest is a usable address shows when the
         // store is opened.
         if (!value.starts_with("postgresql://") && !value.starts_with("postgres://")) {
           return false;
         }
         options.store = value;
         return true;
       }},
      choice("--role", "ROLE", &ServiceOptions::role,
             {{"all", ServiceRole::All},
              {"front", ServiceRole::Front},
              {"worker", ServiceRole::Worker}},
             "all, front (HTTP only) or worker (decoding only)"),
      count("--store-connections", &ServiceOptions::storeConnections, 1, 1000,
            "most connections to the database"),
      duration("--lease", &ServiceOptions::lease, 1s, 1h,
               "how long a worker holds a job unless it renews it"),
      path("--model", "DIR", &ServiceOptions::acousticModel,
           "acoustic model (default the en-us one)"),
      path("--dictionary", "FILE", &ServiceOptions::dictionary,
           "pronunciation dictionary (default the en-us one)"),
      path("--language-model", "FILE", &ServiceOptions::languageModel,
           "language model for free dictation (default the en-us one)"),
      path("--backup-to", "DIR", &ServiceOptions::backupTo,
           "copy the --data-dir into DIR, which must not exist, and exit: the database by "
           "SQLite's online backup and the audio of every job not ended; the service may be "
           "running"),
      path("--import-from", "DIR", &ServiceOptions::importFrom,
           "move the jobs of the data folder DIR into the --store and exit; jobs the store "
           "holds already are left"),
      bare("--new-key", "print a new API key (128 random bits) for the --key-file and exit"),
      bare("--version", "print the version and exit"),
      bare("--help", "print this and exit"),
  };
  return table;
}

// text folded into lines of at most width, each led by indent (the first by first).
std::string folded(const std::string& first, const std::string& text, std::size_t indent,
                   std::size_t width) {
  // column is the width of the current line so far. A line with no help word on it yet must have
  // column below indent, because the padding is an unsigned subtraction.
  std::string out = first;
  std::size_t column = first.size();
  // A flag too wide for the left column gets a line to itself. "  --live-max-duration DURATION" is
  // 30 characters against an indent of 29, so its help starts on the next line; "  --keep
  // DURATION" is 17 and is padded by 12.
  if (column >= indent) {
    out += '\n';
    column = 0;
  }
  std::size_t at = 0;
  bool lineEmpty = true;
  while (at < text.size()) {
    // After the last word find gives npos; the minimum turns that into the end of the text, and at
    // then passes the end and stops the loop.
    const std::size_t end = std::min(text.find(' ', at), text.size());
    const std::string word = text.substr(at, end - at);
    at = end + 1;
    // The 1 is the space before the word, and a line may be exactly width wide. A word is never
    // split: one longer than the space left on a fresh line stays there and runs over, with no
    // further break.
    if (!lineEmpty && column + 1 + word.size() > width) {
      out += '\n';
      column = 0;
      lineEmpty = true;
    }
    if (lineEmpty) {
      out.append(indent - column, ' ');
      column = indent;
    } else {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    lineEmpty = false;
  }
  return out + '\n';
}

// Compares whole names, so "--keep=7d" is not found: a value has to be an argument of its own. The
// pointer stays good until the process ends, as the table is never changed.
const Flag* findFlag(const std::string& name) {
  for (const Flag& flag : flagTable()) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

}  // namespace

const std::vector<Flag>& flagTable() {
  // Built once, at the first call, even if threads race for it. Callers may keep references and
  // pointers to its rows.
  static const std::vector<Flag> table = makeTable();
  return table;
}

std::string usage() {
  constexpr std::size_t kIndent = 29;
  constexpr std::size_t kWidth = 100;
  std::string text = "usage: kel-speech-service --key-file FILE [options]\n\n";
  for (const Flag& flag : flagTable()) {
    std::string help = flag.help;
    // Default and range share one pair of brackets, as in "(default X; 1 to 256)". The semicolon
    // comes only when both are there, and a flag with neither gets no brackets.
    if (!flag.defaultText.empty() || !flag.range.empty()) {
      help += " (";
      if (!flag.defaultText.empty()) help += "default " + flag.defaultText;
      if (!flag.defaultText.empty() && !flag.range.empty()) help += "; ";
      help += flag.range;
      help += ")";
    }
    text += folded("  " + flag.name + (flag.value.empty() ? "" : " " + flag.value), help, kIndent,
                   kWidth);
  }
  return text +
         "\nA DURATION is a number with an optional ms, s, m, h or d suffix (seconds without).\n";
}

// Stops at the first problem, leaving the options read so far in place, so a caller must look at
// help, version, newKey and problem before using them. A flag given twice keeps its last value,
// except those whose setter appends.
CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine line;
  ServiceOptions& options = line.options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& name = arguments[i];
    // Returns at once, so nothing after --help is judged. A bad argument before it has already
    // ended the parse with a problem.
    if (name == "--help" || name == "-h") {
      line.help = true;
      return line;
    }
    if (name == "--version") {
      line.version = true;
      return line;
    }
    if (name == "--new-key") {
      line.newKey = true;
      return line;
    }
    // Returns before the next argument is read, so the key given there is not repeated in the
    // problem text, which main prints. On common systems other processes can read a command line.
    if (name == "--key" || name == "--apikey" || name == "--api-key") {
      line.problem = "keys are never taken on the command line: put them in a --key-file";
      return line;
    }
    const Flag* flag = findFlag(name);
    // The second test catches a bare row that has no branch above; calling its empty function
    // would throw.
    if (!flag || !flag->set) {
      line.problem = "unknown option: " + name;
      return line;
    }
    // Only the flags made by off() come this way; the next argument remains a flag.
    if (flag->value.empty()) {
      flag->set({}, options);
      continue;
    }
    if (i + 1 >= arguments.size()) {
      line.problem = name + " takes a value: " + name + " " + flag->value;
      return line;
    }
    // Whatever follows is the value, even if it looks like a flag: "--key-file --help" names a
    // file "--help".
    const std::string& value = arguments[++i];
    if (!flag->set(value, options)) {
      line.problem = "bad value for " + name + ": " + value +
                     (flag->range.empty() ? "" : " (it takes " + flag->range + ")");
      return line;
    }
  }
  // The first rule that matches gives the problem. --import-from needs a store and --backup-to
  // forbids one, so the two together are always refused by one of the first two rules. The empty
  // branch after them spares both operations the demand for a key file and the role and TLS rules.
  if (!options.importFrom.empty() && options.store.empty()) {
    line.problem = "--import-from moves jobs into a --store postgresql://...";
  } else if (!options.backupTo.empty() && !options.store.empty()) {
    line.problem = "--backup-to copies a --data-dir; a --store is backed up by PostgreSQL's tools";
  } else if (!options.backupTo.empty() || !options.importFrom.empty()) {
    // An operation on the stores: no keys, no listening.
  } else if (options.keyFile.empty() && options.role != ServiceRole::Worker) {
    line.problem = "--key-file is required";
  } else if (options.role != ServiceRole::All && options.store.empty()) {
    line.problem =
        "--role front and --role worker share their jobs through a --store "
        "postgresql://...; the data folder serves one process";
  } else if (options.tlsCert.empty() != options.tlsKey.empty()) {
    // Comparing the two empty() results is true when exactly one of the files is given; both or
    // neither is fine.
    line.problem = "--tls-cert and --tls-key go together";
  } else if (options.maxPerAddress > options.maxConnections) {
    // Lowered quietly, not refused: with --max-connections 50 and --max-per-address 200 the limit
    // per address becomes 50. Someone who lowers only the total need not give the other flag as
    // well.
    options.maxPerAddress = options.maxConnections;
  }
  // Compares each address with those before it. The test of problem in the loop's condition keeps
  // an earlier problem from being overwritten.
  for (std::size_t i = 0; i < options.listen.size() && line.problem.empty(); ++i) {
    const ListenAddress& one = options.listen[i];
    for (std::size_t j = 0; j < i; ++j) {
      if (one.port != 0 && options.listen[j].host == one.host &&
          options.listen[j].port == one.port) {
        line.problem = "--listen " + one.host + ":" + std::to_string(one.port) + " is given twice";
      }
    }
  }
  if (!options.listen.empty()) {
    // host and port repeat the first --listen address. Without one they keep their defaults and
    // the list stays empty.
    options.host = options.listen.front().host;
    options.port = options.listen.front().port;
  }
  return line;
}

}  // namespace kel::service
