// The command line of kel-speech-service.
#pragma once

#include <string>
#include <vector>

#include "service/service.h"

namespace kel::service {

struct CommandLine {
  ServiceOptions options;
  bool help = false;
  bool version = false;
  std::string problem;  // why the command line was refused
};

CommandLine parseCommandLine(const std::vector<std::string>& arguments);
std::string usage();

}  // namespace kel::service
