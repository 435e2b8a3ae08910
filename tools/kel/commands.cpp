#include "tools/kel/commands.h"

#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "kel.h"
#include "tools/kel/status_messages.h"
#include "tools/kel/text.h"

namespace kel::tool {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A result request waits on the service a bounded time; a job still unfinished after this many
// requests is given up.
constexpr int kResultAttempts = 6;
constexpr std::chrono::milliseconds kTick{100};

int fail(const std::string& message) {
  std::fprintf(stderr, "kel: %s\n", message.c_str());
  return 1;
}

std::optional<KelString> kelPath(const fs::path& path) {
  return toKel(path.string());
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string excerpt(const std::string& text) {
  return text.size() <= 200 ? text : text.substr(0, 200) + "...";
}

// A folder of our own for the files of one road, removed unless kept.
class WorkFolder {
 public:
  explicit WorkFolder(const fs::path& keep) : kept_(!keep.empty()) {
    if (kept_) {
      fs::create_directories(keep);
      path_ = keep;
      return;
    }
    std::string pattern = (fs::temp_directory_path() / "kel-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~WorkFolder() {
    std::error_code ignored;
    if (!kept_ && !path_.empty()) fs::remove_all(path_, ignored);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  bool ready() const { return !path_.empty(); }
  fs::path operator/(const char* name) const { return path_ / name; }

 private:
  fs::path path_;
  bool kept_;
};

// True when a line (Enter) or the end of standard input has arrived.
bool enterPressed() {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  if (::poll(&input, 1, 0) <= 0 || (input.revents & (POLLIN | POLLHUP)) == 0) return false;
  char buffer[256];
  const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
  if (got <= 0) return true;
  for (ssize_t i = 0; i < got; ++i) {
    if (buffer[i] == '\n') return true;
  }
  return false;
}

int record(const fs::path& out, const Settings& settings) {
  const auto path = kelPath(out);
  if (!path) return fail("the path " + out.string() + " is not valid UTF-8");
  const std::int32_t started = KelSoundRecorderStart(path->c_str());
  if (started != KEL_SUCCESS) {
    KelSoundRecorderStop();  // the recorder keeps the file open after a failed start
    return fail("recording failed: " + describeStatus(Call::Recorder, started));
  }

  // Enter stops a recording only when no length was given; with a length, standard input is not
  // read at all, so a closed or absent one changes nothing.
  const bool interactive = ::isatty(STDERR_FILENO) != 0;
  const auto begin = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(kTick);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (interactive) {
      std::fprintf(stderr, "\rrecording %5.1f s%s", elapsed,
                   settings.seconds ? "" : " (Enter stops)");
    }
    if (settings.seconds ? elapsed >= *settings.seconds : enterPressed()) break;
  }
  const std::int32_t bytes = KelSoundRecorderStop();
  constexpr double kBytesPerSecond = 88200;
  std::fprintf(stderr, "%srecorded %.1f s (%d bytes) into %s\n", interactive ? "\r" : "",
               bytes / kBytesPerSecond, bytes, out.string().c_str());
  if (bytes == 0) return fail("nothing was recorded: is the audio input delivering sound?");
  return 0;
}

int upload(const fs::path& wav, const fs::path& reply, const std::string& key) {
  const auto wavePath = kelPath(wav);
  const auto replyPath = kelPath(reply);
  const auto apiKey = toKel(key);
  if (!wavePath || !replyPath) return fail("a path is not valid UTF-8");
  if (!apiKey) return fail("the API key is not valid UTF-8");
  const std::int32_t status = KelSpeech(wavePath->c_str(), apiKey->c_str(), replyPath->c_str());
  if (status != KEL_SUCCESS) return fail("upload failed: " + describeStatus(Call::Speech, status));
  return 0;
}

int download(const std::string& url, const fs::path& file) {
  const auto wideUrl = toKel(url);
  const auto filePath = kelPath(file);
  if (!wideUrl || !filePath) return fail("the URL or the path is not valid UTF-8");
  const std::int32_t status = KelSpeechFileDownload(wideUrl->c_str(), filePath->c_str());
  if (status != KEL_SUCCESS) {
    return fail("download failed: " + describeStatus(Call::Download, status));
  }
  return 0;
}

int needKey(const Settings& settings) {
  if (settings.key) return 0;
  std::fprintf(stderr, "kel: no API key: set KEL_API_KEY or give --key-file FILE\n");
  return 2;
}

}  // namespace

int recordCommand(const fs::path& out, const Settings& settings) {
  return record(out, settings);
}

int uploadCommand(const fs::path& wav, const fs::path& reply, const Settings& settings) {
  if (const int misuse = needKey(settings)) return misuse;
  if (const int failed = upload(wav, reply, *settings.key)) return failed;
  std::fprintf(stderr, "the service's reply is in %s\n", reply.string().c_str());
  return 0;
}

int downloadCommand(const std::string& url, const fs::path& file) {
  return download(url, file);
}

int transcribeCommand(const Settings& settings) {
  if (const int misuse = needKey(settings)) return misuse;
  WorkFolder work(settings.keep);
  if (!work.ready()) return fail("no temporary folder could be made");

  fs::path wav = settings.wav;
  if (wav.empty()) {
    wav = work / "recording.wav";
    if (const int failed = record(wav, settings)) return failed;
  }

  const fs::path reply = work / "reply.json";
  if (const int failed = upload(wav, reply, *settings.key)) return failed;
  const std::string replyText = readText(reply);
  const json replyJson = json::parse(replyText, nullptr, false);
  if (!replyJson.is_object()) return fail("the service's reply is not JSON: " + excerpt(replyText));
  if (replyJson.contains("error")) {
    return fail("the service refused the upload: " + replyJson["error"].dump());
  }
  if (!replyJson.contains("jobID") || !replyJson["jobID"].is_string()) {
    return fail("the service's reply names no job: " + excerpt(replyText));
  }
  const std::string jobId = replyJson["jobID"].get<std::string>();

  // The job is fetched from the service the library uploads to; the key goes along in the query,
  // as the service's result documents take it.
  const std::string resultUrl = settings.serviceUrl + "/1/job/result/" + percentEncoded(jobId) +
                                "?apikey=" + percentEncoded(*settings.key);
  const fs::path result = work / "result.json";
  for (int attempt = 1; attempt <= kResultAttempts; ++attempt) {
    if (const int failed = download(resultUrl, result)) return failed;
    const std::string resultText = readText(result);
    const json document = json::parse(resultText, nullptr, false);
    if (!document.is_object()) return fail("the result is not JSON: " + excerpt(resultText));
    if (document.contains("error")) {
      return fail("the service could not give the result: " + document["error"].dump());
    }
    const std::string status = document.value("status", "");
    if (status == "finished") {
      std::printf("%s\n", document.value("text", "").c_str());
      return 0;
    }
    if (status != "queued" && status != "running") {
      return fail("job " + jobId + " ended as '" + status + "'");
    }
  }
  return fail("job " + jobId + " is still not finished; try later: " + settings.serviceUrl +
              "/1/job/result/" + jobId);
}

}  // namespace kel::tool
