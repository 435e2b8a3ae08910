#include "tools/kel/commands.h"

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "kel.h"
#include "tools/kel/level_meter.h"
#include "tools/kel/progress.h"
#include "tools/kel/reply.h"
#include "tools/kel/status_messages.h"
#include "tools/kel/text.h"
#include "tools/kel/usage.h"

namespace kel::tool {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;

constexpr milliseconds kTick{100};
constexpr double kPlainLineSeconds = 5;
constexpr double kDefaultResultWait = 120;
constexpr double kBytesPerSecond = 88200;
constexpr const char* kServiceUrl = KEL_TOOL_SERVICE_URL;

int fail(int code, const std::string& message) {
  std::fprintf(stderr, "kel: %s\n", message.c_str());
  return code;
}
int fail(const std::string& message) {
  return fail(kExitFailed, message);
}

std::optional<KelString> kelPath(const fs::path& path) {
  return toKel(path.string());
}

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

bool writeStdout(const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
         std::fflush(stdout) == 0;
}

std::string excerpt(const std::string& text) {
  return text.size() <= 200 ? text : text.substr(0, 200) + "...";
}

std::string signalName(int signal) {
  switch (signal) {
    case 1:
      return "SIGHUP";
    case 2:
      return "SIGINT";
    case 15:
      return "SIGTERM";
    default:
      return "signal " + std::to_string(signal);
  }
}

// A folder of the tool's own for the files of one command, removed unless kept, and removed
// by a quick exit too.
class WorkFolder {
 public:
  WorkFolder(Process& process, const fs::path& keep) : process_(process), kept_(!keep.empty()) {
    if (kept_) {
      std::error_code error;
      fs::create_directories(keep, error);
      if (!error) path_ = keep;
      return;
    }
    std::string pattern = (fs::temp_directory_path() / "kel-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    process_.ownFolder(path_);
  }
  ~WorkFolder() {
    if (kept_ || path_.empty()) return;
    process_.ownFolder({});
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  bool ready() const { return !path_.empty(); }
  fs::path operator/(const char* name) const { return path_ / name; }

 private:
  Process& process_;
  fs::path path_;
  bool kept_;
};

// True when a line (Enter) or the end of a terminal's input has arrived.
bool enterPressed() {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  if (::poll(&input, 1, 0) <= 0 || (input.revents & (POLLIN | POLLHUP)) == 0) return false;
  char buffer[256];
  const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
  if (got <= 0) return true;
  return std::find(buffer, buffer + got, '\n') != buffer + got;
}

// "0:03.2  281.3 KiB  peak -6.0 dBFS [#####-----]  clipped 0"
std::string meterText(double elapsed, const LevelMeter& meter, bool bar) {
  std::string text = formatDuration(elapsed, true) + "  " +
                     formatBytes(static_cast<double>(meter.fileBytes())) + "  peak " +
                     dbfs(meter.recentPeak()) + " dBFS";
  if (bar) text += " [" + levelBar(meter.recentPeak(), 20) + "]";
  text += "  clipped " + std::to_string(meter.clipped());
  return text;
}

// Records into out until the length given, Enter on a terminal, or a signal. Returns 0, a
// failure, or the signal's exit status (the recording is stopped and finalised first).
int record(Process& process, const fs::path& out, const Settings& settings) {
  const auto path = kelPath(out);
  if (!path) return fail("the path " + out.string() + " is not valid UTF-8");
  const std::int32_t started =
      process.run([&] { return KelSoundRecorderStart(path->c_str()); }, {}, {});
  if (started != KEL_SUCCESS) {
    process.run([] { return KelSoundRecorderStop(); }, {}, {});  // the file stays open otherwise
    return fail("recording failed: " + describeStatus(Call::Recorder, started));
  }

  // Enter stops a recording only when no length was given and a person is at a terminal; a
  // script without one records until the length or a signal.
  const bool enterStops = !settings.seconds && ::isatty(STDIN_FILENO) != 0;
  StatusLine line;
  const std::string until = settings.seconds ? "for " + formatDuration(*settings.seconds, true)
                            : enterStops     ? "until Enter or Ctrl-C"
                                             : "until a signal (Ctrl-C, SIGTERM, SIGHUP)";
  line.say("kel: recording into " + out.string() + " " + until);
  LevelMeter meter(out);
  const Stopwatch clock;
  double nextPlainLine = kPlainLineSeconds;
  for (;;) {
    if (process.pause(kTick)) break;
    const double elapsed = clock.seconds();
    meter.update();
    line.show("recording " + meterText(elapsed, meter, true));
    if (!line.terminal() && elapsed >= nextPlainLine) {
      line.say("kel: recording " + meterText(elapsed, meter, false));
      nextPlainLine += kPlainLineSeconds;
    }
    if (settings.seconds ? elapsed >= *settings.seconds : enterStops && enterPressed()) break;
  }
  if (process.interrupted()) {
    line.say("kel: " + signalName(process.signal()) + ": stopping the recording");
  }
  const auto bytes =
      static_cast<std::uint32_t>(process.run([] { return KelSoundRecorderStop(); }, {}, {}));
  meter.update();
  char summary[160];
  std::snprintf(summary, sizeof summary,
                "kel: recorded %.1f s (%u bytes, peak %s dBFS, %llu clipped) into ",
                bytes / kBytesPerSecond, bytes, dbfs(meter.overallPeak()).c_str(),
                static_cast<unsigned long long>(meter.clipped()));
  line.say(summary + out.string());
  if (process.interrupted()) return process.signalExit();
  if (bytes == 0) return fail("nothing was recorded: is the audio input delivering sound?");
  return kExitOk;
}

// Reads a document the library stored: decoded, parsed, and refused with its exit status when
// it is an error document or not one at all. what names it in messages ("the upload's reply").
int readDocument(const fs::path& file, const std::string& what, json& document,
                 std::string* text = nullptr) {
  const auto raw = readFile(file);
  if (!raw) return fail(what + " cannot be read from " + file.string());
  const auto decoded = decodedBody(*raw);
  if (!decoded) return fail(kExitBadReply, what + " is coded (gzip or deflate) but broken");
  if (text != nullptr) *text = *decoded;
  document = json::parse(*decoded, nullptr, false);
  if (!document.is_object()) {
    return fail(kExitBadReply, what + " is not a JSON document: " + excerpt(*decoded));
  }
  if (document.contains("error")) {
    const json& error = document["error"];
    return fail(kExitServiceError,
                "the service answered with an error: " +
                    (error.is_string() ? error.get<std::string>() : error.dump()));
  }
  return kExitOk;
}

std::string uploadLine(const fs::path& wav, std::uint64_t total, FileReadWatch& watch,
                       const ConnectionWatch& connection, TransferRate& rate,
                       const Stopwatch& clock) {
  const double elapsed = clock.seconds();
  std::string text = "uploading " + wav.filename().string() + " (" +
                     formatBytes(static_cast<double>(total)) + ") to " + kServiceUrl + ": ";
  // What the service acknowledged, less nothing for the header lines and the form's framing (a
  // few hundred bytes); the read position of the file where no connection can be seen.
  const auto read = watch.position();
  const auto acked = read ? connection.acknowledged() : std::nullopt;
  const auto sent = acked ? std::min<std::uint64_t>(*acked, total) : read;
  if (sent && *sent < total) {
    rate.sample(elapsed, *sent);
    text += formatBytes(static_cast<double>(*sent)) + " sent";
    if (rate.bytesPerSecond() > 0) {
      text += ", " + formatBytes(rate.bytesPerSecond()) + "/s, " +
              formatDuration(static_cast<double>(total - *sent) / rate.bytesPerSecond()) + " left";
    }
  } else if (sent || watch.seenOpen()) {
    text += "sent, waiting for the answer";
  } else {
    text += "connecting";
  }
  return text + ", " + formatDuration(elapsed);
}

// KelSpeech with progress on a terminal. Returns 0 or the failure's exit status; the reply is
// in reply as the library stored it.
int upload(Process& process, const fs::path& wav, const fs::path& reply, const std::string& key) {
  const auto wavePath = kelPath(wav);
  const auto replyPath = kelPath(reply);
  const auto apiKey = toKel(key);
  if (!wavePath || !replyPath) return fail("a path is not valid UTF-8");
  if (!apiKey) return fail("the API key is not valid UTF-8");
  std::error_code error;
  const std::uint64_t total = fs::file_size(wav, error);
  StatusLine line;
  FileReadWatch watch(wav);
  const ConnectionWatch connection;
  TransferRate rate;
  const Stopwatch clock;
  const std::int32_t status = process.run(
      [&] { return KelSpeech(wavePath->c_str(), apiKey->c_str(), replyPath->c_str()); },
      [&] {
        if (line.terminal()) line.show(uploadLine(wav, total, watch, connection, rate, clock));
      },
      [&] {
        line.say(
            "kel: " + signalName(process.signal()) +
            ": the upload cannot be cancelled and ends first; interrupt again to quit at once");
      });
  line.finish();
  if (status != KEL_SUCCESS) {
    return fail("upload to " + std::string(kServiceUrl) +
                " failed: " + describeStatus(Call::Speech, status));
  }
  return kExitOk;
}

// KelSpeechFileDownload of a job document; the URL carries the key, so messages name only the
// document and the service.
int fetchJobDocument(Process& process, const Settings& settings, const std::string& kind,
                     const std::string& jobId, const fs::path& file) {
  const std::string url = settings.serviceUrl + "/1/job/" + kind + "/" + percentEncoded(jobId) +
                          "?apikey=" + percentEncoded(*settings.key);
  const auto wideUrl = toKel(url);
  const auto filePath = kelPath(file);
  if (!wideUrl || !filePath) return fail("the job, the key or a path is not valid UTF-8");
  const std::int32_t status =
      process.run([&] { return KelSpeechFileDownload(wideUrl->c_str(), filePath->c_str()); }, {},
                  [&] {
                    std::fprintf(stderr, "\nkel: %s: ending after this request\n",
                                 signalName(process.signal()).c_str());
                  });
  if (status != KEL_SUCCESS) {
    return fail("fetching the " + kind + " of job " + jobId + " from " + settings.serviceUrl +
                " failed: " + describeStatus(Call::Download, status));
  }
  return kExitOk;
}

// The command that fetches a job's result later, as the person can type it.
std::string laterCommand(const std::string& jobId, const Settings& settings) {
  std::string command = "kel result " + jobId;
  if (settings.serviceGiven) command += " --service " + settings.serviceUrl;
  if (!settings.keyFile.empty()) command += " --key-file " + settings.keyFile;
  return command;
}

// Waits for a job to end, asking for its status at growing intervals (up to a second), then
// prints its text. Gives up after wait seconds.
int waitForResult(Process& process, const std::string& jobId, double wait, const Settings& settings,
                  const WorkFolder& work) {
  StatusLine line;
  const Stopwatch clock;
  milliseconds delay{100};
  auto later = [&](int code, const std::string& why) {
    line.say("kel: " + why + "; fetch the result later with: " + laterCommand(jobId, settings));
    return code;
  };
  for (;;) {
    const fs::path statusFile = work / "status.json";
    if (const int failed = fetchJobDocument(process, settings, "status", jobId, statusFile)) {
      return failed;
    }
    if (process.interrupted()) return later(process.signalExit(), signalName(process.signal()));
    json document;
    if (const int failed = readDocument(statusFile, "the status of job " + jobId, document)) {
      return failed;
    }
    const std::string state = document.value("status", "");
    if (state == "finished") break;
    if (state != "queued" && state != "running") {
      return fail(kExitBadReply, "job " + jobId + " is in an unknown state: '" + state + "'");
    }
    const double elapsed = clock.seconds();
    line.show("job " + jobId + ": " + state + ", " + formatDuration(elapsed));
    if (elapsed >= wait) {
      return later(kExitGaveUp,
                   "job " + jobId + " is still " + state + " after " + formatDuration(elapsed));
    }
    const auto left = milliseconds(static_cast<long>((wait - elapsed) * 1000) + 1);
    if (process.pause(std::min(delay, left))) {
      return later(process.signalExit(), signalName(process.signal()));
    }
    delay = std::min(delay * 2, milliseconds(1000));
  }
  line.finish();
  const fs::path resultFile = work / "result.json";
  if (const int failed = fetchJobDocument(process, settings, "result", jobId, resultFile)) {
    return failed;
  }
  json document;
  if (const int failed = readDocument(resultFile, "the result of job " + jobId, document)) {
    return failed;
  }
  if (!document.contains("text") || !document["text"].is_string()) {
    return fail(kExitBadReply, "the result of job " + jobId + " holds no text");
  }
  if (!writeStdout(document["text"].get<std::string>() + "\n")) {
    return fail("standard output cannot be written");
  }
  return process.interrupted() ? process.signalExit() : kExitOk;
}

int needKey(const Settings& settings) {
  if (settings.key) return kExitOk;
  return fail(kExitMisuse, "no API key: set KEL_API_KEY or give --key-file FILE");
}

}  // namespace

int recordCommand(Process& process, const fs::path& out, const Settings& settings) {
  return record(process, out, settings);
}

int uploadCommand(Process& process, const fs::path& wav, const std::string& reply,
                  const Settings& settings) {
  if (const int misuse = needKey(settings)) return misuse;
  WorkFolder work(process, {});
  if (!work.ready()) return fail("no temporary folder could be made");
  const fs::path stored = work / "reply";
  if (const int failed = upload(process, wav, stored, *settings.key)) return failed;
  json document;
  std::string text;
  const int verdict = readDocument(stored, "the service's reply", document, &text);
  if (verdict != kExitOk && text.empty()) return verdict;
  // The reply is kept decoded, whatever it says: an error document is the service's message.
  if (reply == "-") {
    if (!writeStdout(!text.empty() && text.back() == '\n' ? text : text + "\n")) {
      return fail("standard output cannot be written");
    }
  } else {
    if (!writeFile(reply, text)) return fail("the reply cannot be written to " + reply);
    if (verdict == kExitOk)
      std::fprintf(stderr, "kel: the service's reply is in %s\n", reply.c_str());
  }
  if (process.interrupted()) return process.signalExit();
  return verdict;
}

int downloadCommand(Process& process, const std::string& url, const std::string& file) {
  const auto wideUrl = toKel(url);
  if (!wideUrl) return fail("the URL is not valid UTF-8");
  WorkFolder work(process, {});
  const bool toStdout = file == "-";
  if (toStdout && !work.ready()) return fail("no temporary folder could be made");
  const fs::path target = toStdout ? work / "document" : fs::path(file);
  const auto filePath = kelPath(target);
  if (!filePath) return fail("the path " + file + " is not valid UTF-8");
  StatusLine line;
  const Stopwatch clock;
  TransferRate rate;
  const std::int32_t status = process.run(
      [&] { return KelSpeechFileDownload(wideUrl->c_str(), filePath->c_str()); },
      [&] {
        if (!line.terminal()) return;
        std::error_code error;
        const auto got = fs::file_size(target, error);
        std::string text = "downloading: ";
        if (error) {
          text += "connecting";
        } else {
          rate.sample(clock.seconds(), got);
          text += formatBytes(static_cast<double>(got)) + " received";
          if (rate.bytesPerSecond() > 0) text += ", " + formatBytes(rate.bytesPerSecond()) + "/s";
        }
        line.show(text + ", " + formatDuration(clock.seconds()));
      },
      [&] {
        line.say(
            "kel: " + signalName(process.signal()) +
            ": the download cannot be cancelled and ends first; interrupt again to quit at once");
      });
  line.finish();
  if (status != KEL_SUCCESS) {
    return fail("download failed: " + describeStatus(Call::Download, status));
  }
  if (toStdout) {
    const auto document = readFile(target);
    if (!document || !writeStdout(*document)) return fail("standard output cannot be written");
  }
  return process.interrupted() ? process.signalExit() : kExitOk;
}

int transcribeCommand(Process& process, const Settings& settings) {
  if (const int misuse = needKey(settings)) return misuse;
  WorkFolder work(process, settings.keep);
  if (!work.ready()) return fail("no folder could be made for the recording and the replies");

  fs::path wav = settings.wav;
  if (wav.empty()) {
    wav = work / "recording.wav";
    if (const int ended = record(process, wav, settings)) return ended;
  }

  const fs::path reply = work / "reply.json";
  if (const int failed = upload(process, wav, reply, *settings.key)) return failed;
  json replyJson;
  if (const int failed = readDocument(reply, "the service's reply", replyJson)) return failed;
  if (!replyJson.contains("jobID") || !replyJson["jobID"].is_string()) {
    return fail(kExitBadReply, "the service's reply names no job: " + excerpt(replyJson.dump()));
  }
  const std::string jobId = replyJson["jobID"].get<std::string>();
  if (process.interrupted()) {
    std::fprintf(stderr, "kel: %s: the job is %s; fetch its result later with: %s\n",
                 signalName(process.signal()).c_str(), jobId.c_str(),
                 laterCommand(jobId, settings).c_str());
    return process.signalExit();
  }
  return waitForResult(process, jobId, settings.wait.value_or(kDefaultResultWait), settings, work);
}

int statusCommand(Process& process, const std::string& jobId, const Settings& settings) {
  if (const int misuse = needKey(settings)) return misuse;
  WorkFolder work(process, {});
  if (!work.ready()) return fail("no temporary folder could be made");
  const fs::path file = work / "status.json";
  if (const int failed = fetchJobDocument(process, settings, "status", jobId, file)) return failed;
  json document;
  if (const int failed = readDocument(file, "the status of job " + jobId, document)) return failed;
  if (!writeStdout(document.value("status", "") + "\n")) {
    return fail("standard output cannot be written");
  }
  return process.interrupted() ? process.signalExit() : kExitOk;
}

int resultCommand(Process& process, const std::string& jobId, const Settings& settings) {
  if (const int misuse = needKey(settings)) return misuse;
  WorkFolder work(process, {});
  if (!work.ready()) return fail("no temporary folder could be made");
  return waitForResult(process, jobId, settings.wait.value_or(0), settings, work);
}

}  // namespace kel::tool
