// Downloads a 200 MiB document from a loopback server with KelSpeechFileDownload and with
// `curl -o`, alternating, and prints the median times, their ratio (target: at most 1.0) and the
// growth of this process's peak memory over the downloads (target: under 16 MiB).
//
//   download_bench [rounds]     (default 5)
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kel.h"
#include "support/raw_http_server.h"

extern char** environ;

namespace {

constexpr std::size_t kDocumentBytes = 200u * 1024 * 1024;
constexpr std::size_t kSendPiece = 1024 * 1024;

using Clock = std::chrono::steady_clock;

std::u16string wide(const std::string& ascii) {
  return {ascii.begin(), ascii.end()};
}

double peakMiB(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Runs curl -s -o path url; its exit status.
int runCurl(const std::string& url, const std::string& path) {
  std::string program = "curl";
  std::string silent = "-s";
  std::string output = "-o";
  std::string target = path;
  std::string address = url;
  char* argv[] = {program.data(), silent.data(),  output.data(),
                  target.data(),  address.data(), nullptr};
  pid_t child = 0;
  if (posix_spawnp(&child, "curl", nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

  // One piece sent over and over: the server holds 1 MiB, not the document.
  const std::string piece(kSendPiece, 'k');
  kel::test::RawHttpServer server([&piece](kel::test::RawConnection& connection) {
    if (connection.readRequest() == nullptr) return;
    if (!connection.send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                         "Content-Length: " +
                         std::to_string(kDocumentBytes) + "\r\n\r\n")) {
      return;
    }
    for (std::size_t sent = 0; sent < kDocumentBytes; sent += kSendPiece) {
      if (!connection.send(piece)) return;
    }
  });
  const std::string url = server.url("/document.bin");
  const std::u16string wideUrl = wide(url);

  const auto folder = std::filesystem::temp_directory_path() / "kel-download-bench";
  std::filesystem::create_directories(folder);
  const auto oursPath = folder / "ours.bin";
  const auto curlPath = folder / "curl.bin";
  const std::u16string wideOursPath = wide(oursPath.string());

  const double peakBefore = peakMiB(RUSAGE_SELF);
  std::vector<double> ours;
  std::vector<double> theirs;
  for (int round = 0; round < rounds; ++round) {
    std::filesystem::remove(oursPath);
    auto start = Clock::now();
    const int32_t status = KelSpeechFileDownload(wideUrl.c_str(), wideOursPath.c_str());
    ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (status != KEL_SUCCESS || std::filesystem::file_size(oursPath) != kDocumentBytes) {
      std::fprintf(stderr, "KelSpeechFileDownload failed: %d\n", status);
      return 1;
    }

    std::filesystem::remove(curlPath);
    start = Clock::now();
    const int curlStatus = runCurl(url, curlPath.string());
    theirs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (curlStatus != 0 || std::filesystem::file_size(curlPath) != kDocumentBytes) {
      std::fprintf(stderr, "curl -o failed: %d\n", curlStatus);
      return 1;
    }
  }
  const double growth = peakMiB(RUSAGE_SELF) - peakBefore;
  std::filesystem::remove_all(folder);

  const double ratio = median(ours) / median(theirs);
  std::printf("download of %zu MiB over loopback, %d rounds alternating\n",
              kDocumentBytes / (1024 * 1024), rounds);
  std::printf("KelSpeechFileDownload median %.3f s (min %.3f)\n", median(ours),
              *std::min_element(ours.begin(), ours.end()));
  std::printf("curl -o               median %.3f s (min %.3f), peak memory %.1f MiB\n",
              median(theirs), *std::min_element(theirs.begin(), theirs.end()),
              peakMiB(RUSAGE_CHILDREN));
  std::printf("time ratio (ours / curl)  %.2f   target <= 1.00  %s\n", ratio,
              ratio <= 1.0 ? "met" : "MISSED");
  std::printf("peak memory growth        %.1f MiB target < 16 MiB %s\n", growth,
              growth < 16.0 ? "met" : "MISSED");
  return 0;
}
