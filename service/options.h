// The command line of kel-speech-service: one table of flags drives the parsing, usage() and
// the test that holds docs/service.md and the manual page to it. To add a flag, add its row to
// the table in options.cpp (a builder for its kind of value gives the parser, the range and the
// default shown) and its line to both documents.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "service/service.h"

namespace kel::service {

struct CommandLine {
  ServiceOptions options;
  bool help = false;
  bool version = false;
  bool newKey = false;  // print a new API key and exit
  std::string problem;  // why the command line was refused
};

struct Flag {
  std::string name;   // "--listen"
  std::string value;  // what it takes, "HOST:PORT"; empty for a flag that takes nothing
  std::string help;
  std::string defaultText;  // the default as usage() and the documents show it; empty for none
  std::string range;        // "1 to 256"; empty when the parser says all
  // Sets the option from value; false when the flag does not take it (out of range included).
  // A flag without a value is set with an empty one; empty for --help and --version.
  std::function<bool(const std::string& value, ServiceOptions& options)> set;
};

// Every flag, in the order usage() shows them.
const std::vector<Flag>& flagTable();

CommandLine parseCommandLine(const std::vector<std::string>& arguments);
std::string usage();

}  // namespace kel::service
