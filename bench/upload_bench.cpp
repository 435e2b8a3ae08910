// Uploads a 200 MiB WAV file over loopback, alternating, with the speech upload, with
// `curl -F file=@... -F apikey=... -H 'Expect:'` and with wire_limit's sendfile client (the
// physical limit: no copy in user space), all to wire_limit's sink, which splices every body to
// /dev/null and reports its own rate. Prints the median times, the ratios against curl (target:
// at most 0.9) and against the limit (target: at most 1.3, which holds where loopback moves over
// 3 GB/s: the sendfile client's rate says whether it does), the CPU times, the sink's rate, and
// the upload's peak memory growth (target: under 16 MiB).
//
//   upload_bench [rounds]     (default 5)
//
// The upload runs as kel::upload::speechUpload on the system's platform with the file read
// ahead, which is what KelSpeech does, with the endpoint pointed at the sink (the library's own
// endpoint is a build setting). Each upload runs in a child process of its own (this program
// started again), so that its memory high-water mark holds the upload and nothing of the other
// rounds.
#include <sys/resource.h>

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
#include "upload/speech_upload.h"
#include "wire_limit.h"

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

// The child: one upload, reported as "status seconds cpuSeconds growthKiB".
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
  rusage usageBefore{};
  getrusage(RUSAGE_SELF, &usageBefore);
  const auto start = Clock::now();
  const std::int32_t status =
      upload::speechUpload({platform::systemClock(), files, platform::systemHttp()}, endpoint,
                           wave.c_str(), key.c_str(), reply.c_str());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  rusage usageAfter{};
  getrusage(RUSAGE_SELF, &usageAfter);
  const long after = residentHighWaterKiB();
  std::printf("%d %.6f %.6f %ld\n", status, seconds,
              kel::bench::cpuSecondsOf(usageAfter) - kel::bench::cpuSecondsOf(usageBefore),
              after - before);
  platform::stopNetwork();
  return 0;
}

}  // namespace

// The rate of one body in MiB/s.
double rate(double seconds) {
  return static_cast<double>(kWaveBytes) / (1024.0 * 1024.0) / seconds;
}

const char* verdict(bool met) {
  return met ? "met" : "MISSED";
}

int main(int argc, char** argv) {
  using kel::bench::Run;
  if (argc == 5 && std::strcmp(argv[1], "--upload") == 0)
    return uploadOnce(argv[2], argv[3], argv[4]);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  kel::bench::LimitServer sink({KEL_WIRE_LIMIT, "sink"});
  if (sink.port() == 0) {
    std::fprintf(stderr, "the sink did not start\n");
    return 1;
  }
  const std::string port = std::to_string(sink.port());
  const std::string answer = "{\"jobID\":\"bench\"}";

  const auto folder = std::filesystem::temp_directory_path() / "kel-upload-bench";
  std::filesystem::create_directories(folder);
  const auto wavePath = folder / "speech.wav";
  const auto replyPath = folder / "reply.json";
  writeWave(wavePath);

  // The sink's own time for one body; false when it reported none of the right size.
  std::vector<double> sinkSeconds;
  auto sinkReport = [&](std::uint64_t atLeast) {
    long long bytes = 0;
    double seconds = 0;
    const std::string line = sink.line();
    if (std::sscanf(line.c_str(), "sink %lld %lf", &bytes, &seconds) != 2 ||
        static_cast<std::uint64_t>(bytes) < atLeast) {
      return false;
    }
    sinkSeconds.push_back(seconds);
    return true;
  };

  std::vector<double> oursCall, oursCpu, oursProcess, theirs, theirsCpu, limit, limitCpu, growth;
  double oursPeak = 0, theirsPeak = 0;
  for (int round = 0; round < rounds; ++round) {
    std::filesystem::remove(replyPath);
    std::string report;
    const Run ours = kel::bench::run(
        {"/proc/self/exe", "--upload", port, wavePath.string(), replyPath.string()}, report);
    int status = 0;
    double seconds = 0, cpu = 0;
    long growthKiB = 0;
    if (ours.status != 0 ||
        std::sscanf(report.c_str(), "%d %lf %lf %ld", &status, &seconds, &cpu, &growthKiB) != 4 ||
        status != KEL_SUCCESS || readAll(replyPath) != answer || !sinkReport(kWaveBytes)) {
      std::fprintf(stderr, "speech upload failed: %s\n", report.c_str());
      return 1;
    }
    oursCall.push_back(seconds);
    oursCpu.push_back(cpu);
    oursProcess.push_back(ours.seconds);
    growth.push_back(static_cast<double>(growthKiB) / 1024.0);
    oursPeak = std::max(oursPeak, ours.peakMiB);

    std::string curlOutput;
    const Run curl =
        kel::bench::run({"curl", "-s", "-S", "-o", "/dev/null", "-w", "%{http_code}", "-F",
                         "file=@" + wavePath.string() + ";filename=wav.wav;type=audio/wav", "-F",
                         std::string("apikey=") + kApiKey, "-H",
                         "Expect:", "http://127.0.0.1:" + port + kObjectPath},
                        curlOutput);
    if (curl.status != 0 || curlOutput != "200" || !sinkReport(kWaveBytes)) {
      std::fprintf(stderr, "curl -F failed: exit %d, %s\n", curl.status, curlOutput.c_str());
      return 1;
    }
    theirs.push_back(curl.seconds);
    theirsCpu.push_back(curl.cpuSeconds);
    theirsPeak = std::max(theirsPeak, curl.peakMiB);

    std::string limitOutput;
    const Run sent =
        kel::bench::run({KEL_WIRE_LIMIT, "send", port, wavePath.string()}, limitOutput);
    double limitSeconds = 0;
    if (sent.status != 0 || std::sscanf(limitOutput.c_str(), "send %lf", &limitSeconds) != 1 ||
        !sinkReport(kWaveBytes)) {
      std::fprintf(stderr, "the sendfile client failed: %s\n", limitOutput.c_str());
      return 1;
    }
    limit.push_back(limitSeconds);
    limitCpu.push_back(sent.cpuSeconds);
  }
  std::filesystem::remove_all(folder);

  // A host loads the library once and then calls it: the call is the figure that counts, against
  // the curl command and against the sendfile client's own time from connect to answer.
  const double curlRatio = median(oursCall) / median(theirs);
  const double limitRatio = median(oursCall) / median(limit);
  const double worstGrowth = *std::max_element(growth.begin(), growth.end());
  const double fastestSink = *std::min_element(sinkSeconds.begin(), sinkSeconds.end());
  std::printf("upload of a %llu MiB WAV file over loopback, %d rounds alternating\n",
              static_cast<unsigned long long>(kWaveBytes / (1024 * 1024)), rounds);
  std::printf(
      "speech upload call   median %.3f s (%.0f MiB/s), CPU %.0f ms; process %.3f s, "
      "peak %.1f MiB\n",
      median(oursCall), rate(median(oursCall)), 1000 * median(oursCpu), median(oursProcess),
      oursPeak);
  std::printf("curl -F command      median %.3f s (%.0f MiB/s), CPU %.0f ms, peak %.1f MiB\n",
              median(theirs), rate(median(theirs)), 1000 * median(theirsCpu), theirsPeak);
  std::printf("sendfile client      median %.3f s (%.0f MiB/s), CPU %.0f ms\n", median(limit),
              rate(median(limit)), 1000 * median(limitCpu));
  std::printf("splicing sink        median %.3f s per body, fastest %.3f s (%.0f MiB/s)\n",
              median(sinkSeconds), fastestSink, rate(fastestSink));
  const bool fastLoopback = static_cast<double>(kWaveBytes) / median(limit) > 3e9;
  std::printf("time ratio (call / curl)                  %.2f   target <= 0.90  %s\n", curlRatio,
              verdict(curlRatio <= 0.9));
  std::printf("time ratio (call / sendfile limit)        %.2f   target <= 1.30  %s%s\n", limitRatio,
              verdict(limitRatio <= 1.3),
              fastLoopback ? "" : " (loopback under 3 GB/s here: the target does not apply)");
  std::printf("peak memory growth over the call (worst)  %.1f MiB target < 16 MiB %s\n",
              worstGrowth, verdict(worstGrowth < 16.0));
  return 0;
}
