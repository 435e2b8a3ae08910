// kel: records, uploads, downloads and transcribes through the library's exported functions.
#include <curl/curl.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/kel/commands.h"
#include "tools/kel/process.h"
#include "tools/kel/progress.h"
#include "tools/kel/usage.h"
#include "tools/keyfile/key_file.h"

namespace {

using namespace kel::tool;

// Returns the exit status so that callers can print and leave in one statement. A null command,
// used before one is recognised, gives the bare prefix "kel" instead of, say, "kel record".
int misuse(const CommandHelp* command, const std::string& message) {
  const std::string prefix = command != nullptr ? "kel " + std::string(command->name) : "kel";
  std::fprintf(stderr, "%s: %s\n%s", prefix.c_str(), message.c_str(), shortUsage(command).c_str());
  return kExitMisuse;
}

bool takes(const CommandHelp& command, const std::string& option) {
  return std::find(command.options.begin(), command.options.end(), option) != command.options.end();
}

// An option that some command takes.
bool knownOption(const std::string& option) {
  return std::any_of(commands().begin(), commands().end(),
                     [&](const CommandHelp& command) { return takes(command, option); });
}

// A number of seconds from 0 (or above it) up to limit.
bool parseSeconds(const char* text, bool zeroAllowed, double limit, double& seconds) {
  char* end = nullptr;
  // Text must be consumed whole: an empty value leaves end at text, and "5s" stops at the "s", so
  // both fail. "nan" fails the comparisons below and "inf" exceeds the limit.
  seconds = std::strtod(text, &end);
  return end != text && *end == '\0' && (zeroAllowed ? seconds >= 0 : seconds > 0) &&
         seconds <= limit;
}

std::string trimmed(const std::string& text) {
  // Text of nothing but white space gives an empty string. For " ab\n" the first kept index is 1
  // and the last 2, so two characters are taken.
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

// Arguments are parsed and checked in full before the key is read, signals are taken over and the
// command runs, so a misuse ends the process before any command has started.
int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) return misuse(nullptr, "no command");
  const std::string& first = arguments[0];
  if (first == "--version" || first == "version") {
    std::fputs(versionText().c_str(), stdout);
    return kExitOk;
  }
  if (first == "--help" || first == "-h") {
    std::fputs(overallHelp().c_str(), stdout);
    return kExitOk;
  }
  const CommandHelp* command = findCommand(first);
  if (command == nullptr) {
    return misuse(nullptr, first.rfind('-', 0) == 0
                               ? "unknown option " + first + " (options follow the command)"
                               : "unknown command " + first);
  }

  Settings settings;
  settings.serviceUrl = builtInService();
  std::vector<std::string> operands;
  bool quiet = false;
  bool loud = false;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    // The short forms are turned into the long ones here, so the tests below need to know only one
    // spelling.
    const std::string& argument = arguments[i] == "-q"   ? std::string("--quiet")
                                  : arguments[i] == "-v" ? std::string("--verbose")
                                                         : arguments[i];
    // Takes effect as soon as it is reached, before operands are counted, so a command's help can
    // be had without its operands. Mistakes earlier on the line are still reported first.
    if (argument == "--help" || argument == "-h") {
      std::fputs(commandHelp(*command).c_str(), stdout);
      return kExitOk;
    }
    // Other users of a machine can often see a command line in process listings, hence the refusal
    // with a pointer to the two other ways.
    if (argument == "--key" || argument == "--apikey" || argument == "--api-key") {
      return misuse(command,
                    "keys are never taken on the command line: set KEL_API_KEY or use --key-file");
    }
    // Sorts out what is not a long option: "-x" is refused, while "-", an empty argument and plain
    // words become operands. A bare "--" passes on to the next test.
    if (argument.size() < 2 || argument.rfind("--", 0) != 0 || argument == "-") {
      if (argument != "-" && argument.size() > 1 && argument[0] == '-') {
        return misuse(command, "unknown option " + argument);
      }
      operands.push_back(argument);
      continue;
    }
    if (argument == "--") {
      // Everything after "--" is an operand even if it starts with a dash, so a file named
      // "-a.wav" can be given.
      operands.insert(operands.end(), arguments.begin() + static_cast<long>(i) + 1,
                      arguments.end());
      break;
    }
    // Handled ahead of takes(), so these two work for every command except help without depending
    // on its option list.
    if (command->name != "help" && (argument == "--quiet" || argument == "--verbose")) {
      (argument == "--quiet" ? quiet : loud) = true;
      continue;
    }
    // The wording tells an option that belongs to another command from one that no command has.
    if (!takes(*command, argument)) {
      return misuse(command,
                    knownOption(argument) ? "takes no " + argument : "unknown option " + argument);
    }
    // Must come before the value is fetched, since it takes none. It sets the same field as
    // --format, so the later of the two on the line wins.
    if (argument == "--json") {
      settings.output = OutputForm::Json;
      continue;
    }
    if (i + 1 >= arguments.size()) return misuse(command, argument + " needs a value");
    // The next argument is taken as it is, even with a leading dash: "--wav -q" names a file "-q"
    // and does not make kel quiet.
    const std::string value = arguments[++i];
    // An option listed for a command but given no branch in this chain would have its value read
    // and dropped, so a new one needs both.
    if (argument == "--format") {
      if (value == "text") {
        settings.output = OutputForm::Text;
      } else if (value == "json") {
        settings.output = OutputForm::Json;
      } else if (value == "srt") {
        settings.output = OutputForm::Srt;
      } else if (value == "vtt") {
        settings.output = OutputForm::Vtt;
      } else if (value == "verbose_json") {
        settings.output = OutputForm::VerboseJson;
      } else {
        return misuse(command, "--format takes text, json, srt, vtt or verbose_json");
      }
    } else if (argument == "--key-file") {
      settings.keyFile = value;
    } else if (argument == "--seconds") {
      double seconds = 0;
      // Zero is refused here, unlike for --wait and --retry-max-time, where it is a valid value.
      if (!parseSeconds(value.c_str(), false, 3600, seconds)) {
        return misuse(command, "--seconds takes a number of seconds above 0 and up to 3600");
      }
      settings.seconds = seconds;
    } else if (argument == "--wait") {
      double seconds = 0;
      if (!parseSeconds(value.c_str(), true, 86400, seconds)) {
        return misuse(command, "--wait takes a number of seconds from 0 up to 86400");
      }
      settings.wait = seconds;
    } else if (argument == "--wav") {
      settings.wav = value;
    } else if (argument == "--service") {
      settings.serviceUrl = value;
      settings.serviceGiven = true;
      // Trailing slashes go so that a path starting with "/" can be appended without doubling
      // them.
      while (!settings.serviceUrl.empty() && settings.serviceUrl.back() == '/') {
        settings.serviceUrl.pop_back();
      }
    } else if (argument == "--keep") {
      settings.keep = value;
    } else if (argument == "--retry-max-time") {
      double seconds = 0;
      if (!parseSeconds(value.c_str(), true, 86400, seconds)) {
        return misuse(command, "--retry-max-time takes a number of seconds from 0 up to 86400");
      }
      settings.retryMaxTime = seconds;
    }
  }
  // Checked after the loop, so the order of the two options makes no difference.
  if (quiet && loud) return misuse(command, "give -q or -v, not both");
  setVerbosity(quiet ? Verbosity::Quiet : loud ? Verbosity::Verbose : Verbosity::Normal);

  // Answered before the operand count below, because the operand of help is optional.
  if (command->name == "help") {
    if (operands.size() > 1) return misuse(command, "extra operand " + operands[1]);
    if (operands.empty()) {
      std::fputs(overallHelp().c_str(), stdout);
      return kExitOk;
    }
    const CommandHelp* about = findCommand(operands[0]);
    if (about == nullptr) return misuse(command, "unknown command " + operands[0]);
    std::fputs(commandHelp(*about).c_str(), stdout);
    return kExitOk;
  }
  // The count must match exactly, and the message names the first operand not given. The calls at
  // the end index operands without checking, so a command's entry must list as many as its call
  // uses.
  if (operands.size() < command->operands.size()) {
    return misuse(command, "missing operand " + std::string(command->operands[operands.size()]));
  }
  if (operands.size() > command->operands.size()) {
    return misuse(command, "extra operand " + operands[command->operands.size()]);
  }
  if (!settings.wav.empty() && settings.seconds) {
    return misuse(command, "give --wav or --seconds, not both");
  }

  // A key file given on the command line wins over KEL_API_KEY. If it cannot be read or holds no
  // key, that is an error and the environment is not tried instead.
  if (!settings.keyFile.empty()) {
    const auto keys = kel::keyfile::readKeys(settings.keyFile);
    if (!keys) return misuse(command, "the key file " + settings.keyFile + " cannot be read");
    if (keys->empty()) return misuse(command, "the key file " + settings.keyFile + " holds no key");
    // Only the first key of the file is used.
    settings.key = keys->front();
  } else if (const char* key = std::getenv("KEL_API_KEY"); key != nullptr) {
    // White space around the key is not part of it, as in a key file.
    if (std::string value = trimmed(key); !value.empty()) settings.key = value;
  }

  // A reader that goes away (kel record - | head) is a failed write, not a killed process.
  ::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts; the library has done the same, which only counts up.
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // From here on signals are read by the commands, not acted on by default.
  Process process;
  // A second signal ends the process without unwinding the command, so its StatusLine is never
  // destroyed; the hook ends the drawn line in its place.
  process.beforeQuickExit([] { StatusLine::endDrawnLine(); });
  const std::string& name = first;
  // The last branch catches every name not tested before it, so a command added to the table needs
  // a test of its own here or it would run as result.
  const int status = name == "record"   ? recordCommand(process, operands[0], settings)
                     : name == "upload" ? uploadCommand(process, operands[0], operands[1], settings)
                     : name == "download"
                         ? downloadCommand(process, operands[0], operands[1], settings)
                     : name == "transcribe" ? transcribeCommand(process, settings)
                     : name == "listen"     ? listenCommand(process, settings)
                     : name == "status"     ? statusCommand(process, operands[0], settings)
                                            : resultCommand(process, operands[0], settings);
  // A command ended by a signal says so in its status, whatever else went wrong on the way.
  return process.interrupted() ? process.signalExit() : status;
}
