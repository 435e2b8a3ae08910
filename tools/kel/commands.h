// The commands of kel. Each returns the process's exit status (tools/kel/usage.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tools/kel/process.h"

namespace kel::tool {

// How a command prints its result: the text alone, the service's whole document, or (a result)
// the transcript in one of the service's formats, as the service renders it.
enum class OutputForm { Text, Json, Srt, Vtt, VerboseJson };

struct Settings {
  std::optional<std::string> key;  // from KEL_API_KEY or --key-file
  std::string keyFile;             // the --key-file given, to repeat in commands printed for later
  std::string serviceUrl;          // where job documents are fetched from
  bool serviceGiven = false;       // --service was given
  std::optional<double> seconds;   // recording length; until Enter or a signal when unset
  std::optional<double> wait;      // longest wait for a result
  std::filesystem::path wav;       // transcribe: a recording to take instead of recording
  std::filesystem::path keep;      // transcribe: folder that keeps the files of the road
  OutputForm output = OutputForm::Text;
  double retryMaxTime = 30;  // longest time spent retrying a document's request; 0: none
};

int recordCommand(Process& process, const std::filesystem::path& out, const Settings& settings);
int uploadCommand(Process& process, const std::filesystem::path& wav, const std::string& reply,
                  const Settings& settings);
int downloadCommand(Process& process, const std::string& url, const std::string& file,
                    const Settings& settings);
int transcribeCommand(Process& process, const Settings& settings);
int statusCommand(Process& process, const std::string& jobId, const Settings& settings);
int resultCommand(Process& process, const std::string& jobId, const Settings& settings);

}  // namespace kel::tool
