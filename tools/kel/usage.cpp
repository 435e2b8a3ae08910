#include "tools/kel/usage.h"

#include "kel.h"

namespace kel::tool {

const std::vector<CommandHelp>& commands() {
  static const std::vector<CommandHelp> kCommands = {
      {"record",
       "kel record OUT.wav [--seconds N]",
       {"OUT.wav"},
       {"--seconds"},
       "Records the default audio input into OUT.wav (44100 Hz, 16-bit, mono) until N seconds\n"
       "have passed, Enter is pressed (when standard input is a terminal) or a signal arrives.\n"
       "Without a terminal and without --seconds it records until a signal. On a terminal one\n"
       "line shows the elapsed time, the size, the peak level in dBFS as a bar and the clipped\n"
       "samples; elsewhere a plain line every 5 seconds. Ctrl-C, SIGTERM and SIGHUP stop the\n"
       "recording and leave a valid WAV file.\n"
       "  --seconds N    stop after N seconds (up to 3600)\n"},
      {"upload",
       "kel upload WAV REPLY [--key-file FILE]",
       {"WAV", "REPLY"},
       {"--key-file"},
       "Sends WAV to the recognition service with KelSpeech and stores its reply, decoded, in\n"
       "REPLY (- for standard output). On a terminal one line shows what is sent where, the\n"
       "bytes sent, the rate and the time left.\n"},
      {"download",
       "kel download URL FILE",
       {"URL", "FILE"},
       {},
       "Stores the document at URL in FILE (- for standard output) with KelSpeechFileDownload,\n"
       "as it came.\n"},
      {"transcribe",
       "kel transcribe [--wav FILE | --seconds N] [--wait S] [--service URL] [--keep DIR] "
       "[--key-file FILE]",
       {},
       {"--wav", "--seconds", "--wait", "--service", "--keep", "--key-file"},
       "Records (as kel record does) or takes a WAV file, uploads it, waits for the job's result\n"
       "and prints the text. When the wait is over first, it prints the kel result command that\n"
       "fetches the result later.\n"
       "  --wav FILE     transcribe FILE instead of recording\n"
       "  --seconds N    record N seconds (without it: until Enter or a signal)\n"
       "  --wait S       wait at most S seconds for the result (default 120)\n"
       "  --service URL  where job documents are fetched (default: the library's service)\n"
       "  --keep DIR     keep the recording and the replies in DIR\n"},
      {"status",
       "kel status JOBID [--service URL] [--key-file FILE]",
       {"JOBID"},
       {"--service", "--key-file"},
       "Prints the job's state: queued, running, finished or failed.\n"},
      {"result",
       "kel result JOBID [--wait S] [--service URL] [--key-file FILE]",
       {"JOBID"},
       {"--wait", "--service", "--key-file"},
       "Prints the text of a finished job; with --wait, waits up to S seconds for it to finish.\n"},
      {"help", "kel help [COMMAND]", {}, {}, "Prints the help of kel or of one command.\n"},
  };
  return kCommands;
}

const CommandHelp* findCommand(std::string_view name) {
  for (const auto& command : commands()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

namespace {

constexpr std::string_view kKeyAndService =
    "The API key comes from the environment variable KEL_API_KEY or from --key-file FILE (the\n"
    "first key of a file in the service's key-file format: one key a line, # comments); it is\n"
    "never taken on the command line.\n"
    "The library sends to " KEL_TOOL_SERVICE_URL
    "; job documents are fetched from there too\n"
    "unless --service says otherwise.\n";

constexpr std::string_view kExitCodes =
    "Exit status:\n"
    "  0    success\n"
    "  1    a library call failed, or the tool could not do its own part\n"
    "  2    misuse: a wrong command line, or no API key\n"
    "  8    the service's reply is not a document kel understands\n"
    "  22   the service answered with an error document; its message is printed\n"
    "  28   the job did not finish in the time given\n"
    "  129, 130, 143   ended by SIGHUP, SIGINT (Ctrl-C) or SIGTERM\n";

}  // namespace

std::string overallHelp() {
  std::string text = "usage: kel --version\n";
  for (const auto& command : commands()) {
    text += "       ";
    text += command.synopsis;
    text += '\n';
  }
  text += "       kel COMMAND --help\n\n";
  text += kKeyAndService;
  text += '\n';
  text += kExitCodes;
  return text;
}

std::string commandHelp(const CommandHelp& command) {
  std::string text = "usage: ";
  text += command.synopsis;
  text += "\n\n";
  text += command.text;
  if (!command.operands.empty() || !command.options.empty()) {
    text += '\n';
    text += kKeyAndService;
  }
  return text;
}

std::string shortUsage(const CommandHelp* command) {
  if (command == nullptr) return "Try 'kel help'.\n";
  return "usage: " + std::string(command->synopsis) + "\nTry 'kel help " +
         std::string(command->name) + "'.\n";
}

std::string versionText() {
  return "kel " KEL_VERSION_STRING " (the library sends to " KEL_TOOL_SERVICE_URL ")\n";
}

}  // namespace kel::tool
