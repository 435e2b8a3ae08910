/*
 * Keeps the table of commands and builds the help, usage and version texts from it as strings;
 * nothing here prints. The table made by commands() is the one source: findCommand looks a name up
 * in it, overallHelp walks it for the synopses, and commandHelp and shortUsage format an entry
 * handed to them. Two fixed blocks and the paragraph from keyAndService complete the long texts.
 * That paragraph and versionText both take the service's address from builtInService, so they name
 * the same one. The table is the only shared state, and it is constant once built.
 */
#include "tools/kel/usage.h"

#include "kel.h"
#include "tools/kel/fetch.h"

namespace kel::tool {

// The table is built on the first call and lives until the program ends, so references and
// pointers into it may be kept. Its entries hold string views, which own nothing: whatever they
// point at must live as long, as the string literals here do. The order of the entries is the
// order of the synopses in overallHelp.
const std::vector<CommandHelp>& commands() {
  // Each entry is filled by position: name, synopsis, operands, options, text. Neighbouring
  // literals without a comma between them join into one string, as in the two-part synopsis of
  // transcribe; a comma added there would push the second part into the operands. A synopsis
  // carries no line end, because the functions that print it add their own, while a text must end
  // with one.
  static const std::vector<CommandHelp> kCommands = {
      {"record",
       "kel record OUT.wav [--seconds N]",
       {"OUT.wav"},
       {"--seconds"},
       "Records the default audio input into OUT.wav (44100 Hz, 16-bit, mono) until N seconds\n"
       "have passed, Enter is pressed (when standard input is a terminal) or a signal arrives.\n"
       "OUT.wav - streams the recording to standard output as it is made, its sizes in the\n"
       "header 0xFFFFFFFF (unknown). Without a terminal and without --seconds it records until a\n"
       "signal. On a terminal one line, cut to the terminal's width, shows the elapsed time, the\n"
       "size, the peak level in dBFS as a bar and the clipped samples; elsewhere (and with\n"
       "TERM=dumb) a plain line every 5 seconds. Ctrl-C, SIGTERM and SIGHUP stop the recording\n"
       "and leave a valid WAV file. A recording that stops before it is told to (a full disk,\n"
       "a closed pipe, an input that delivers nothing) is named with its cause and exits 1.\n"
       "  --seconds N    stop after N seconds (up to 3600)\n"},
      {"upload",
       "kel upload WAV REPLY [--key-file FILE]",
       {"WAV", "REPLY"},
       {"--key-file"},
       "Sends WAV (- for standard input) to the recognition service with KelSpeech and stores\n"
       "its reply, decoded, in REPLY (- for standard output). On a terminal one line shows what\n"
       "is sent where, the bytes sent, the rate and the time left.\n"},
      {"download",
       "kel download URL FILE [--retry-max-time S]",
       {"URL", "FILE"},
       {"--retry-max-time"},
       "Stores the document at URL in FILE (- for standard output) as it came. An answer with\n"
       "an HTTP error status is stored too, and exits 22.\n"
       "  --retry-max-time S  try again for up to S seconds (default 30, 0: never)\n"},
      {"transcribe",
       "kel transcribe [--wav FILE | --seconds N] [--wait S] [--service URL] [--keep DIR] "
       "[--key-file FILE] [--json | --format F] [--retry-max-time S]",
       {},
       {"--wav", "--seconds", "--wait", "--service", "--keep", "--key-file", "--json", "--format",
        "--retry-max-time"},
       "Records (as kel record does) or takes a WAV file, uploads it, waits for the job's result\n"
       "and prints the text. While it records, the first signal (Ctrl-C, SIGTERM, SIGHUP) ends\n"
       "the recording as Enter does and the upload goes on; a second one quits. When the wait\n"
       "is over first, it prints the kel result command that fetches the result later.\n"
       "  --wav FILE     transcribe FILE (- for standard input) instead of recording\n"
       "  --seconds N    record N seconds (without it: until Enter or a signal)\n"
       "  --wait S       wait at most S seconds for the result (default 120)\n"
       "  --service URL  where job documents are fetched (default: the library's service)\n"
       "  --keep DIR     keep the recording and the replies in DIR\n"
       "  --json         print the result document (text and word timings), not the text\n"
       "  --format F     print the transcript as text, json, srt, vtt or verbose_json\n"
       "  --retry-max-time S  retry job documents for up to S seconds (default 30, 0: never)\n"},
      {"listen",
       "kel listen [--seconds N] [--service URL] [--key-file FILE] [--json]",
       {},
       {"--seconds", "--service", "--key-file", "--json"},
       "Records (as kel record does) and sends the audio as it is recorded to the service's live\n"
       "transcription (a WebSocket, wss:// for an https service), printing each utterance's\n"
       "text on a line of its own once the service has heard it end. The first signal (Ctrl-C,\n"
       "SIGTERM, SIGHUP) or Enter ends the recording; the words heard up to then are printed\n"
       "before it exits; a second signal quits at once. A refused key exits 22, a lost\n"
       "connection 1. TLS certificates are checked against the system's store (SSL_CERT_FILE\n"
       "names another).\n"
       "  --seconds N    record N seconds (without it: until Enter or a signal)\n"
       "  --service URL  the service (default: the library's)\n"
       "  --json         print every event of the session as one JSON line, not the text\n"},
      {"status",
       "kel status JOBID [--service URL] [--key-file FILE] [--json] [--retry-max-time S]",
       {"JOBID"},
       {"--service", "--key-file", "--json", "--retry-max-time"},
       "Prints the job's state: queued, running, finished or failed (with --json, the status\n"
       "document).\n"},
      {"result",
       "kel result JOBID [--wait S] [--service URL] [--key-file FILE] [--json | --format F] "
       "[--retry-max-time S]",
       {"JOBID"},
       {"--wait", "--service", "--key-file", "--json", "--format", "--retry-max-time"},
       "Prints the text of a finished job (with --json, the result document with the word\n"
       "timings; with --format F, the transcript as text, json, srt, vtt or verbose_json);\n"
       "with --wait, waits up to S seconds for it to finish.\n"},
      {"help", "kel help [COMMAND]", {}, {}, "Prints the help of kel or of one command.\n"},
  };
  return kCommands;
}

// The name must match exactly, case included: "record" is found, "Record" and "rec" give null. A
// caller has to test for null before using the entry; shortUsage takes null as it is.
const CommandHelp* findCommand(std::string_view name) {
  for (const auto& command : commands()) {
    // The loop variable has to stay a reference: with a copy, this address would dangle as soon as
    // the function returned.
    if (command.name == name) return &command;
  }
  return nullptr;
}

namespace {

// A function and not a constant like the two blocks below, because the service's address is put
// together at run time.
std::string keyAndService() {
  return "The API key comes from the environment variable KEL_API_KEY or from --key-file FILE\n"
         "(the first key of a file in the service's key-file format: one key a line, # comments;\n"
         "white space around it is not part of it); it is never taken on the command line.\n"
         "The library sends to " +
         builtInService() +
         "; job documents are fetched from there too\n"
         "unless --service says otherwise.\n";
}

constexpr std::string_view kEveryCommand =
    "Every command takes:\n"
    "  -q, --quiet    print only results and errors\n"
    "  -v, --verbose  also print each request with its HTTP status\n"
    "Job documents and downloads are tried again on 429, 503 and refused connections, after\n"
    "Retry-After or 1, 2, 4 ... seconds, for up to --retry-max-time seconds.\n";

// The codes are typed by hand, so a change to the Exit enum has to be repeated here. The last
// three are not in that enum: they are 128 plus the signal's number, 1 for SIGHUP, 2 for SIGINT
// and 15 for SIGTERM.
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

// Each block ends with its own line end, so the single one added between blocks makes one blank
// line.
std::string overallHelp() {
  std::string text = "usage: kel --version\n";
  for (const auto& command : commands()) {
    // Seven spaces, the width of "usage: ", line the synopses up under the first line.
    text += "       ";
    text += command.synopsis;
    text += '\n';
  }
  text += "       kel COMMAND --help\n\n";
  text += kEveryCommand;
  text += '\n';
  text += keyAndService();
  text += '\n';
  text += kExitCodes;
  return text;
}

std::string commandHelp(const CommandHelp& command) {
  std::string text = "usage: ";
  text += command.synopsis;
  text += "\n\n";
  text += command.text;
  // The key and the service concern the commands that talk to the service with a key.
  for (const auto option : command.options) {
    // Compares the characters, so the option must be spelled in the table just like this. With the
    // present table upload, transcribe, listen, status and result get the paragraph; record,
    // download and help do not.
    if (option == "--key-file") {
      text += '\n';
      text += keyAndService();
      // One match is enough; going on could only add the paragraph again.
      break;
    }
  }
  return text;
}

// Null stands for no known command and leads to the general help. For the help entry the result is
// "usage: kel help [COMMAND]" and, on the next line, "Try 'kel help help'."
std::string shortUsage(const CommandHelp* command) {
  if (command == nullptr) return "Try 'kel help'.\n";
  return "usage: " + std::string(command->synopsis) + "\nTry 'kel help " +
         std::string(command->name) + "'.\n";
}

std::string builtInService() {
  return serviceUrl(KEL_TOOL_SERVICE_SCHEME, KEL_TOOL_SERVICE_HOST, KEL_TOOL_SERVICE_PORT);
}

std::string versionText() {
  // KEL_VERSION_STRING has to be a macro for a string literal, since it is joined to its
  // neighbours at compile time.
  return "kel " KEL_VERSION_STRING " (the library sends to " + builtInService() + ")\n";
}

}  // namespace kel::tool
