// What kel says about itself: the synopsis and help of each command, the options, the exit
// codes. The README's tool section and the man page kel(1) say the same (a test compares them).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kel::tool {

enum Exit {
  kExitOk = 0,
  kExitFailed = 1,         // a library call failed, or the tool could not do its own part
  kExitMisuse = 2,         // the command line is wrong, or there is no key
  kExitBadReply = 8,       // the service's reply is not a document the tool understands
  kExitServiceError = 22,  // the service answered with an error document
  kExitGaveUp = 28,        // the job did not finish in the time given
};

struct CommandHelp {
  std::string_view name;
  std::string_view synopsis;               // "kel upload WAV REPLY"
  std::vector<std::string_view> operands;  // in order: named in "missing operand" messages
  std::vector<std::string_view> options;   // the options the command takes
  std::string_view text;                   // what it does, and its options
};

const std::vector<CommandHelp>& commands();
const CommandHelp* findCommand(std::string_view name);

// "kel help": every synopsis, the options, the key, the exit codes.
std::string overallHelp();
// "kel help CMD" and "kel CMD --help".
std::string commandHelp(const CommandHelp& command);
// "usage: ..." lines for a misuse message.
std::string shortUsage(const CommandHelp* command);
// The service the library is built for: scheme://host[:port], an IPv6 host bracketed.
std::string builtInService();
// "kel 1.0.0 (library built for http://...)"
std::string versionText();

}  // namespace kel::tool
