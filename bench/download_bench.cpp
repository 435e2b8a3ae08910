// Downloads a 200 MiB document over loopback, alternating, with KelSpeechFileDownload, with
// `curl -o` and with wire_limit's splicing client (the physical limit: no copy in user space),
// all from wire_limit's server, which sends the document with sendfile and reports its own rate.
// Prints the median times, the ratios against curl (target: at most 0.7) and against the limit
// (target: at most 2.0), the CPU times, the server's rate, and the growth of this process's peak
// memory over the downloads (target: under 16 MiB). The files are written to /dev/shm where it
// exists.
//
//   download_bench [rounds]     (default 5)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kel.h"
#include "wire_limit.h"

namespace {

constexpr std::size_t kDocumentBytes = 200u * 1024 * 1024;

using Clock = std::chrono::steady_clock;

std::u16string wide(const std::string& ascii) {
  return {ascii.begin(), ascii.end()};
}

double peakMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return kel::bench::cpuSecondsOf(usage);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double rate(double seconds) {
  return static_cast<double>(kDocumentBytes) / (1024.0 * 1024.0) / seconds;
}

const char* verdict(bool met) {
  return met ? "met" : "MISSED";
}

void writeDocument(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(1024 * 1024);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) ^ (i >> 7));
  for (std::size_t written = 0; written < kDocumentBytes; written += block.size()) {
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  using kel::bench::Run;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  // Files in memory where the system has a memory file system, so that the disk's write-back
  // does not time the clients instead of their HTTP.
  const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
  const auto folder = base / "kel-download-bench";
  std::filesystem::create_directories(folder);
  const auto documentPath = folder / "document.bin";
  const auto oursPath = folder / "ours.bin";
  const auto curlPath = folder / "curl.bin";
  const auto limitPath = folder / "limit.bin";
  writeDocument(documentPath);
  const std::u16string wideOursPath = wide(oursPath.string());

  kel::bench::LimitServer server({KEL_WIRE_LIMIT, "serve", documentPath.string()});
  if (server.port() == 0) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  const std::string port = std::to_string(server.port());
  const std::string url = "http://127.0.0.1:" + port + "/document";
  const std::u16string wideUrl = wide(url);

  // The server's own time for one body; false when it reported none.
  std::vector<double> serverSeconds;
  auto serverReport = [&] {
    long long bytes = 0;
    double seconds = 0;
    const std::string line = server.line();
    if (std::sscanf(line.c_str(), "serve %lld %lf", &bytes, &seconds) != 2) return false;
    serverSeconds.push_back(seconds);
    return true;
  };
  auto complete = [](const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::file_size(path, error) == kDocumentBytes;
  };

  const double peakBefore = peakMiB();
  std::vector<double> ours, oursCpu, theirs, theirsCpu, limit, limitCpu;
  for (int round = 0; round < rounds; ++round) {
    std::filesystem::remove(oursPath);
    const double cpuBefore = cpuSeconds();
    const auto start = Clock::now();
    const int32_t status = KelSpeechFileDownload(wideUrl.c_str(), wideOursPath.c_str());
    ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    oursCpu.push_back(cpuSeconds() - cpuBefore);
    if (status != KEL_SUCCESS || !complete(oursPath) || !serverReport()) {
      std::fprintf(stderr, "KelSpeechFileDownload failed: %d\n", status);
      return 1;
    }

    std::filesystem::remove(curlPath);
    std::string curlOutput;
    const Run curl = kel::bench::run({"curl", "-s", "-o", curlPath.string(), url}, curlOutput);
    if (curl.status != 0 || !complete(curlPath) || !serverReport()) {
      std::fprintf(stderr, "curl -o failed: %d\n", curl.status);
      return 1;
    }
    theirs.push_back(curl.seconds);
    theirsCpu.push_back(curl.cpuSeconds);

    std::filesystem::remove(limitPath);
    std::string limitOutput;
    const Run fetched =
        kel::bench::run({KEL_WIRE_LIMIT, "fetch", port, limitPath.string()}, limitOutput);
    double limitSeconds = 0;
    if (fetched.status != 0 || std::sscanf(limitOutput.c_str(), "fetch %lf", &limitSeconds) != 1 ||
        !complete(limitPath) || !serverReport()) {
      std::fprintf(stderr, "the splicing client failed: %s\n", limitOutput.c_str());
      return 1;
    }
    limit.push_back(limitSeconds);
    limitCpu.push_back(fetched.cpuSeconds);
  }
  const double growth = peakMiB() - peakBefore;
  std::filesystem::remove_all(folder);

  const double curlRatio = median(ours) / median(theirs);
  const double limitRatio = median(ours) / median(limit);
  const double fastestServer = *std::min_element(serverSeconds.begin(), serverSeconds.end());
  std::printf("download of %zu MiB over loopback into a file, %d rounds alternating\n",
              kDocumentBytes / (1024 * 1024), rounds);
  std::printf("KelSpeechFileDownload median %.3f s (%.0f MiB/s), CPU %.0f ms\n", median(ours),
              rate(median(ours)), 1000 * median(oursCpu));
  std::printf("curl -o               median %.3f s (%.0f MiB/s), CPU %.0f ms\n", median(theirs),
              rate(median(theirs)), 1000 * median(theirsCpu));
  std::printf("splicing client       median %.3f s (%.0f MiB/s), CPU %.0f ms\n", median(limit),
              rate(median(limit)), 1000 * median(limitCpu));
  std::printf("sendfile server       median %.3f s per body, fastest %.3f s (%.0f MiB/s)\n",
              median(serverSeconds), fastestServer, rate(fastestServer));
  std::printf("time ratio (ours / curl)            %.2f   target <= 0.70  %s\n", curlRatio,
              verdict(curlRatio <= 0.7));
  std::printf("time ratio (ours / splice limit)    %.2f   target <= 2.00  %s\n", limitRatio,
              verdict(limitRatio <= 2.0));
  std::printf("peak memory growth                  %.1f MiB target < 16 MiB %s\n", growth,
              verdict(growth < 16.0));
  return 0;
}
