// The whole road through the library against kel-speech-service: jobs per second and the median
// time from the start of an upload to the result in hand, for 3-second recordings and 1, 4 and 16
// concurrent clients (KelSpeech, then KelSpeechFileDownload of the result), and the service's
// peak memory.
//
// The library must be built for a service on loopback, for example with
// -DKEL_SERVICE_HOST=127.0.0.1 -DKEL_SERVICE_PORT=18931; the bench starts the service there itself.
//
//   service_bench [--workers N] [--jobs-per-client N]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kel.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "bench-key-5f1d0c2a9b";
constexpr const char* kPhrase = "turn on the kitchen light";

std::u16string wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

struct Service {
  pid_t pid = -1;
  ~Service() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  long peakKilobytes() const {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
  }
};

bool startService(Service& service, const fs::path& dir, unsigned workers) {
  std::vector<std::string> words{KEL_BENCH_SERVICE_BINARY,
                                 "--listen",
                                 std::string(KEL_BENCH_HOST) + ":" + std::to_string(KEL_BENCH_PORT),
                                 "--key-file",
                                 (dir / "keys").string(),
                                 "--phrases",
                                 (dir / "phrases").string(),
                                 "--data-dir",
                                 (dir / "data").string(),
                                 "--workers",
                                 std::to_string(workers),
                                 "--result-wait",
                                 "60"};
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const fs::path log = dir / "service.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int spawned = posix_spawn(&service.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  for (int i = 0; i < 200; ++i) {
    if (readText(log).find("listening on") != std::string::npos) return true;
    if (::waitpid(service.pid, nullptr, WNOHANG) == service.pid) {
      service.pid = -1;
      std::fprintf(stderr, "%s", readText(log).c_str());
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// One job through the library: upload, read the job id, fetch the result. The time it took, or
// a negative value when a step failed or the text was not the phrase.
double oneJob(const fs::path& wav, const fs::path& dir, int slot) {
  const fs::path reply = dir / ("reply-" + std::to_string(slot));
  const fs::path result = dir / ("result-" + std::to_string(slot));
  const auto start = Clock::now();
  if (KelSpeech(wide(wav.string()).c_str(), wide(kKey).c_str(), wide(reply.string()).c_str()) !=
      KEL_SUCCESS) {
    return -1;
  }
  const auto answer = nlohmann::json::parse(readText(reply), nullptr, false);
  if (!answer.is_object() || !answer.contains("jobID")) return -1;
  const std::string url = std::string("http://") + KEL_BENCH_HOST + ":" +
                          std::to_string(KEL_BENCH_PORT) + "/1/job/result/" +
                          answer["jobID"].get<std::string>() + "?apikey=" + kKey;
  if (KelSpeechFileDownload(wide(url).c_str(), wide(result.string()).c_str()) != KEL_SUCCESS)
    return -1;
  const auto document = nlohmann::json::parse(readText(result), nullptr, false);
  if (!document.is_object() || document.value("text", "") != kPhrase) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  unsigned workers = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  int jobsPerClient = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--workers") workers = static_cast<unsigned>(std::atoi(argv[i + 1]));
    if (flag == "--jobs-per-client") jobsPerClient = std::atoi(argv[i + 1]);
  }
  if (workers == 0 || jobsPerClient <= 0) {
    std::fprintf(stderr, "usage: service_bench [--workers N] [--jobs-per-client N]\n");
    return 2;
  }

  char pattern[] = "/tmp/kel-service-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = pattern;
  std::ofstream(dir / "keys") << kKey << "\n";
  std::ofstream(dir / "phrases") << kPhrase << "\nwhat time is it\nopen the front door\n";
  const fs::path wav = dir / "three-seconds.wav";
  if (!run("espeak-ng -w " + (dir / "spoken.wav").string() + " '" + kPhrase + "'") ||
      !run("sox " + (dir / "spoken.wav").string() + " -r 44100 -c 1 -b 16 -e signed-integer " +
           wav.string() + " pad 0.5 3 trim 0 3")) {
    std::fprintf(stderr, "service_bench: espeak-ng and sox are needed\n");
    return 1;
  }

  int status = 0;
  {
    Service service;
    if (!startService(service, dir, workers)) {
      std::fprintf(stderr, "service_bench: kel-speech-service did not start on %s:%d\n",
                   KEL_BENCH_HOST, KEL_BENCH_PORT);
      return 1;
    }
    std::printf(
        "kel-speech-service on %s:%d, %u workers, 3-second WAVs at 44100 Hz, %d jobs per client\n",
        KEL_BENCH_HOST, KEL_BENCH_PORT, workers, jobsPerClient);
    std::printf("%8s %6s %9s %12s %12s\n", "clients", "jobs", "jobs/s", "median ms", "max ms");
    for (const int clients : {1, 4, 16}) {
      std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
      std::atomic<int> failures{0};
      const auto start = Clock::now();
      std::vector<std::thread> threads;
      for (int client = 0; client < clients; ++client) {
        threads.emplace_back([&, client] {
          for (int job = 0; job < jobsPerClient; ++job) {
            const double took = oneJob(wav, dir, client);
            if (took < 0) {
              ++failures;
            } else {
              latencies[static_cast<std::size_t>(client)].push_back(took);
            }
          }
        });
      }
      for (auto& thread : threads) thread.join();
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      std::vector<double> all;
      for (const auto& one : latencies) all.insert(all.end(), one.begin(), one.end());
      std::sort(all.begin(), all.end());
      const int jobs = clients * jobsPerClient;
      std::printf("%8d %6d %9.1f %12.1f %12.1f%s\n", clients, jobs,
                  static_cast<double>(all.size()) / seconds, all.empty() ? 0 : all[all.size() / 2],
                  all.empty() ? 0 : all.back(),
                  failures ? (" (" + std::to_string(failures.load()) + " failed)").c_str() : "");
      if (failures) status = 1;
    }
    std::printf("service peak memory (VmHWM): %.1f MiB\n", static_cast<double>(service.peakKilobytes()) / 1024.0);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return status;
}
