// Uploads a 200 MiB WAV file to a loopback sink with the speech upload and with
// `curl -F file=@... -F apikey=... -H 'Expect:'`, alternating, and prints the median times, their
// ratio (target: at most 1.0) and the upload's peak memory growth (target: under 16 MiB).
//
//   upload_bench [rounds]     (default 5)
//
// The upload runs as kel::upload::speechUpload on the system's platform with the file read
// ahead, which is what KelSpeech does, with the endpoint pointed at the sink (the library's own
// endpoint is a build setting). Each upload runs in a child process of its own (this program
// started again), so that its memory high-water mark holds the upload and nothing of the sink or of
// the other rounds.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/files_readahead.h"
#include "platform/http.h"
#include "support/raw_http_server.h"
#include "upload/speech_upload.h"

extern char** environ;

namespace {

constexpr std::uint64_t kWaveBytes = 200u * 1024 * 1024;
constexpr char kApiKey[] = "bench-key-0123456789";
constexpr char kObjectPath[] = "/1/api/async/recognizespeech/v1";

using Clock = std::chrono::steady_clock;

std::u16string wide(const std::string& ascii) {
  return {ascii.begin(), ascii.end()};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// VmHWM of this process in KiB: the high-water mark of its resident memory.
long residentHighWaterKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeWave(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  const std::uint32_t data = static_cast<std::uint32_t>(kWaveBytes - 44);
  const std::string header = "RIFF" + le32(data + 36) + "WAVEfmt " + le32(16) +
                             std::string("\x01\x00\x01\x00", 4) + le32(44100) + le32(88200) +
                             std::string("\x02\x00\x10\x00", 4) + "data" + le32(data);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  std::vector<char> block(1024 * 1024);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 31) ^ (i >> 9));
  for (std::uint64_t left = data; left > 0;) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    out.write(block.data(), static_cast<std::streamsize>(take));
    left -= take;
  }
}

// Runs argv; its exit status, its wall time and its peak resident memory. With output, the
// child's standard output is collected there.
struct Run {
  int status = -1;
  double seconds = 0;
  double peakMiB = 0;
};

Run run(std::vector<std::string> args, std::string* output = nullptr) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output != nullptr) {
    if (pipe(pipeFds) != 0) return {};
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  }
  Run result;
  const auto start = Clock::now();
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (output != nullptr) {
    close(pipeFds[1]);
    char piece[256];
    ssize_t got = 0;
    while (spawned == 0 && (got = ::read(pipeFds[0], piece, sizeof piece)) > 0) {
      output->append(piece, static_cast<std::size_t>(got));
    }
    close(pipeFds[0]);
  }
  if (spawned != 0) return result;
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return result;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return result;
}

// The child: one upload, reported as "status seconds growthKiB".
int uploadOnce(const char* port, const char* wavePath, const char* replyPath) {
  using namespace kel;
  if (!platform::startNetwork()) return 2;
  const std::u16string host = u"127.0.0.1";
  const std::u16string website = u"localhost";
  const upload::Endpoint endpoint{host.c_str(), static_cast<std::uint16_t>(std::atoi(port)),
                                  platform::HttpScheme::Http, website.c_str()};
  const std::u16string wave = wide(wavePath);
  const std::u16string reply = wide(replyPath);
  const std::u16string key = wide(kApiKey);
  platform::ReadAheadFiles files(platform::systemFiles());
  const long before = residentHighWaterKiB();
  const auto start = Clock::now();
  const std::int32_t status =
      upload::speechUpload({platform::systemClock(), files, platform::systemHttp()}, endpoint,
                           wave.c_str(), key.c_str(), reply.c_str());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long after = residentHighWaterKiB();
  std::printf("%d %.6f %ld\n", status, seconds, after - before);
  platform::stopNetwork();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--upload") == 0)
    return uploadOnce(argv[2], argv[3], argv[4]);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  const std::string answer = "{\"jobID\":\"bench\"}";
  kel::test::RawHttpServer server(kel::test::RawHttpServer::sink(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(answer.size()) + "\r\n\r\n" + answer));
  const std::string port = std::to_string(server.port());

  const auto folder = std::filesystem::temp_directory_path() / "kel-upload-bench";
  std::filesystem::create_directories(folder);
  const auto wavePath = folder / "speech.wav";
  const auto replyPath = folder / "reply.json";
  writeWave(wavePath);

  std::vector<double> oursCall, oursProcess, theirs, growth;
  double oursPeak = 0, theirsPeak = 0;
  for (int round = 0; round < rounds; ++round) {
    std::filesystem::remove(replyPath);
    std::string report;
    const Run ours =
        run({"/proc/self/exe", "--upload", port, wavePath.string(), replyPath.string()}, &report);
    int status = 0;
    double seconds = 0;
    long growthKiB = 0;
    if (ours.status != 0 ||
        std::sscanf(report.c_str(), "%d %lf %ld", &status, &seconds, &growthKiB) != 3 ||
        status != KEL_SUCCESS || readAll(replyPath) != answer) {
      std::fprintf(stderr, "speech upload failed: %s\n", report.c_str());
      return 1;
    }
    oursCall.push_back(seconds);
    oursProcess.push_back(ours.seconds);
    growth.push_back(static_cast<double>(growthKiB) / 1024.0);
    oursPeak = std::max(oursPeak, ours.peakMiB);

    std::string curlOutput;
    const Run curl = run({"curl", "-s", "-S", "-o", "/dev/null", "-w", "%{http_code}", "-F",
                          "file=@" + wavePath.string() + ";filename=wav.wav;type=audio/wav", "-F",
                          std::string("apikey=") + kApiKey, "-H",
                          "Expect:", "http://127.0.0.1:" + port + kObjectPath},
                         &curlOutput);
    if (curl.status != 0 || curlOutput != "200") {
      std::fprintf(stderr, "curl -F failed: exit %d, %s\n", curl.status, curlOutput.c_str());
      return 1;
    }
    theirs.push_back(curl.seconds);
    theirsPeak = std::max(theirsPeak, curl.peakMiB);
  }
  // Every body arrived whole: the sink answers only a request read to its announced end.
  for (const kel::test::RawRequest& request : server.requests()) {
    if (!request.complete || request.bodyLength < kWaveBytes) {
      std::fprintf(stderr, "the sink got an incomplete request: %s\n",
                   request.requestLine().c_str());
      return 1;
    }
  }
  std::filesystem::remove_all(folder);

  // A host loads the library once and then calls it: the call against the curl command is the
  // figure that counts. Process against process (each started afresh) is shown beside it.
  const double ratio = median(oursCall) / median(theirs);
  const double processRatio = median(oursProcess) / median(theirs);
  const double worstGrowth = *std::max_element(growth.begin(), growth.end());
  std::printf("upload of a %llu MiB WAV file over loopback, %d rounds alternating\n",
              static_cast<unsigned long long>(kWaveBytes / (1024 * 1024)), rounds);
  std::printf("speech upload call  median %.3f s (min %.3f); its process %.3f s, peak %.1f MiB\n",
              median(oursCall), *std::min_element(oursCall.begin(), oursCall.end()),
              median(oursProcess), oursPeak);
  std::printf("curl -F command     median %.3f s (min %.3f), peak %.1f MiB\n", median(theirs),
              *std::min_element(theirs.begin(), theirs.end()), theirsPeak);
  std::printf("time ratio (call / curl)                 %.2f   target <= 1.00  %s\n", ratio,
              ratio <= 1.0 ? "met" : "MISSED");
  std::printf("time ratio (process / curl)              %.2f\n", processRatio);
  std::printf("peak memory growth over the call (worst)  %.1f MiB target < 16 MiB %s\n",
              worstGrowth, worstGrowth < 16.0 ? "met" : "MISSED");
  return 0;
}
