// The commands of kel. Each returns the process's exit status (tools/kel/usage.h).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tools/kel/level_meter.h"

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
int listenCommand(Process& process, const Settings& settings);
int statusCommand(Process& process, const std::string& jobId, const Settings& settings);
int resultCommand(Process& process, const std::string& jobId, const Settings& settings);

// What the commands share.

// Prints "kel: message" on standard error and returns code (1 unless given).
int fail(int code, const std::string& message);
int fail(const std::string& message);
// 0 when there is a key, else the misuse status with its message.
int needKey(const Settings& settings);

// A recording followed as it grows (kel listen): samples gets every sample once, in order, as
// the recorder writes it; tick is called about every 100 ms and returns why the recording must
// end ("" while all is well); caption is what the line drawn in place shows before the meter.
struct LiveRecording {
  LevelMeter::SampleSink samples;
  std::function<std::string()> tick;
  std::function<std::string()> caption;
};

// How record() is used: on its own, or as the first step of a command that goes on after it.
struct RecordMode {
  bool transcribe = false;  // a first signal ends the recording and the command goes on
  bool toStdout = false;    // the file is the tool's own; the recording goes to standard output
  const LiveRecording* live = nullptr;
};

// Records into out until the length given, Enter on a terminal, or a signal. Returns 0, a
// failure, or the signal's exit status (the recording is stopped and finalised first). For
// transcribe a first signal ends the recording as Enter does, and the next one quits.
int record(Process& process, const std::filesystem::path& out, const Settings& settings,
           RecordMode mode);

}  // namespace kel::tool
