// The commands of kel. Each returns the process's exit status: 0 done, 1 failed, 2 misused.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kel::tool {

struct Settings {
  std::optional<std::string> key;  // from KEL_API_KEY or --key-file
  std::string serviceUrl;          // where result documents are fetched from
  std::optional<double> seconds;   // recording length; until Enter when unset
  std::filesystem::path wav;       // transcribe: a recording to take instead of recording
  std::filesystem::path keep;      // transcribe: folder that keeps the files of the road
};

int recordCommand(const std::filesystem::path& out, const Settings& settings);
int uploadCommand(const std::filesystem::path& wav, const std::filesystem::path& reply,
                  const Settings& settings);
int downloadCommand(const std::string& url, const std::filesystem::path& file);
int transcribeCommand(const Settings& settings);

}  // namespace kel::tool
