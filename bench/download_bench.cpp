// Downloads a 200 MiB document over loopback, alternating, with KelSpeechFileDownload, with
// `curl -o` and with wire_limit's splicing client (the physical limit: no copy in user space),
// all from wire_limit's server, which sends the document with sendfile and reports its own rate.
// Each round writes the three files first to a disk folder, then to a memory file system
// (/dev/shm), so that the disk's write-back and the clients' own work are both seen. Prints, for
// each place, the median times, the ratios against curl (target: at most 0.7) and against the
// limit (target: at most 2.0) and the CPU times; then the server's rate and the growth of this
// process's peak memory over all downloads (target: under 16 MiB).
//
//   download_bench [rounds [disk-folder]]     (default 5, and the system's temporary folder)
#include <sys/resource.h>
#include <sys/statfs.h>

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

// The name of the file system folder lies on.
std::string fileSystemOf(const std::filesystem::path& folder) {
  struct statfs info {};
  if (statfs(folder.c_str(), &info) != 0) return "?";
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0x01021994UL:
      return "tmpfs";
    case 0xEF53UL:
      return "ext4";
    case 0x58465342UL:
      return "xfs";
    case 0x9123683EUL:
      return "btrfs";
    case 0x794C7630UL:
      return "overlayfs";
    default:
      return "other";
  }
}

// The times of one place the files go to.
struct Place {
  const char* name;
  std::filesystem::path folder;
  std::vector<double> ours, oursCpu, theirs, theirsCpu, limit, limitCpu;
};

}  // namespace

int main(int argc, char** argv) {
  using kel::bench::Run;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::filesystem::path diskBase =
      argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path();
  const std::filesystem::path memoryBase = std::filesystem::is_directory("/dev/shm")
                                               ? std::filesystem::path("/dev/shm")
                                               : std::filesystem::temp_directory_path();
  std::vector<Place> places = {
      {"disk", diskBase / "kel-download-bench", {}, {}, {}, {}, {}, {}},
      {"memory", memoryBase / "kel-download-bench", {}, {}, {}, {}, {}, {}}};
  for (const Place& place : places) std::filesystem::create_directories(place.folder);
  // The document is served from memory in both cases: the server reads it from the page cache.
  const auto documentPath = places[1].folder / "document.bin";
  writeDocument(documentPath);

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
  for (int round = 0; round < rounds; ++round) {
    for (Place& place : places) {
      const auto oursPath = place.folder / "ours.bin";
      const auto curlPath = place.folder / "curl.bin";
      const auto limitPath = place.folder / "limit.bin";
      const std::u16string wideOursPath = wide(oursPath.string());

      std::filesystem::remove(oursPath);
      const double cpuBefore = cpuSeconds();
      const auto start = Clock::now();
      const int32_t status = KelSpeechFileDownload(wideUrl.c_str(), wideOursPath.c_str());
      place.ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      place.oursCpu.push_back(cpuSeconds() - cpuBefore);
      if (status != KEL_SUCCESS || !complete(oursPath) || !serverReport()) {
        std::fprintf(stderr, "KelSpeechFileDownload failed: %d\n", status);
        return 1;
      }
      std::filesystem::remove(oursPath);

      std::filesystem::remove(curlPath);
      std::string curlOutput;
      const Run curl = kel::bench::run({"curl", "-s", "-o", curlPath.string(), url}, curlOutput);
      if (curl.status != 0 || !complete(curlPath) || !serverReport()) {
        std::fprintf(stderr, "curl -o failed: %d\n", curl.status);
        return 1;
      }
      place.theirs.push_back(curl.seconds);
      place.theirsCpu.push_back(curl.cpuSeconds);
      std::filesystem::remove(curlPath);

      std::filesystem::remove(limitPath);
      std::string limitOutput;
      const Run fetched =
          kel::bench::run({KEL_WIRE_LIMIT, "fetch", port, limitPath.string()}, limitOutput);
      double limitSeconds = 0;
      if (fetched.status != 0 ||
          std::sscanf(limitOutput.c_str(), "fetch %lf", &limitSeconds) != 1 ||
          !complete(limitPath) || !serverReport()) {
        std::fprintf(stderr, "the splicing client failed: %s\n", limitOutput.c_str());
        return 1;
      }
      place.limit.push_back(limitSeconds);
      place.limitCpu.push_back(fetched.cpuSeconds);
      std::filesystem::remove(limitPath);
    }
  }
  const double growth = peakMiB() - peakBefore;
  for (const Place& place : places) std::filesystem::remove_all(place.folder);

  std::printf("download of %zu MiB over loopback into a file, %d rounds alternating\n",
              kDocumentBytes / (1024 * 1024), rounds);
  for (const Place& place : places) {
    const double curlRatio = median(place.ours) / median(place.theirs);
    const double limitRatio = median(place.ours) / median(place.limit);
    std::printf("-- into %s (%s, %s)\n", place.folder.c_str(), place.name,
                fileSystemOf(place.folder.parent_path()).c_str());
    std::printf("KelSpeechFileDownload median %.3f s (%.0f MiB/s), CPU %.0f ms\n",
                median(place.ours), rate(median(place.ours)), 1000 * median(place.oursCpu));
    std::printf("curl -o               median %.3f s (%.0f MiB/s), CPU %.0f ms\n",
                median(place.theirs), rate(median(place.theirs)), 1000 * median(place.theirsCpu));
    std::printf("splicing client       median %.3f s (%.0f MiB/s), CPU %.0f ms\n",
                median(place.limit), rate(median(place.limit)), 1000 * median(place.limitCpu));
    std::printf("time ratio (ours / curl)            %.2f   target <= 0.70  %s\n", curlRatio,
                verdict(curlRatio <= 0.7));
    std::printf("time ratio (ours / splice limit)    %.2f   target <= 2.00  %s\n", limitRatio,
                verdict(limitRatio <= 2.0));
  }
  const double fastestServer = *std::min_element(serverSeconds.begin(), serverSeconds.end());
  std::printf("sendfile server       median %.3f s per body, fastest %.3f s (%.0f MiB/s)\n",
              median(serverSeconds), fastestServer, rate(fastestServer));
  std::printf("peak memory growth                  %.1f MiB target < 16 MiB %s\n", growth,
              verdict(growth < 16.0));
  return 0;
}
