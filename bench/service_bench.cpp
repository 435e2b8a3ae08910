// Throughput of kel-speech-service against bare decoding, side by side in one run.
//
// For 1, 4 and 16 concurrent clients, rounds alternate between:
//   bare     the service's own decoder (pocketsphinx behind the same WAV reader and resampler)
//            on the same 3-second clip, in min(clients, workers) threads, no HTTP and no store:
//            the physical limit of the machine for this work;
//   service  the whole road through the library: KelSpeech uploads the clip, then
//            KelSpeechFileDownload fetches the result, each client one job after another, against
//            the service with `workers` decoders and its data folder on disk.
// It prints jobs per second of each, their ratio (target: at least 0.95 at every client count),
// the median and slowest request (target: none slower than 1 s), the CPU time per job of the
// service and of the bare decoders (target: the service's at most 1 ms more) and of the clients
// themselves (the clients must not be what limits the service), the service's peak memory, and
// whether each target was met.
//
// The library must be built for a service on loopback, for example with
// -DKEL_SERVICE_HOST=127.0.0.1 -DKEL_SERVICE_PORT=18931; the bench starts the service there itself.
//
//   service_bench [--workers N] [--jobs-per-client N] [--rounds N]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/statfs.h>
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
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kel.h"
#include "service/grammar.h"
#include "service/recognizer.h"
#include "service/service.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "bench-key-5f1d0c2a9b";
constexpr const char* kPhrase = "turn on the kitchen light";
constexpr const char* kPhrases =
    "turn on the kitchen light\nwhat time is it\nopen the front door\n";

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

double cpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double selfCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return cpuSeconds(usage);
}

const char* fileSystemName(const fs::path& path) {
  struct statfs info {};
  if (statfs(path.c_str(), &info) != 0) return "unknown";
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53:
      return "ext4 (on disk)";
    case 0x58465342:
      return "xfs (on disk)";
    case 0x9123683E:
      return "btrfs (on disk)";
    case 0x01021994:
      return "tmpfs (in memory)";
    default:
      return "other";
  }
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
  // User and system time the service has used so far.
  double cpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
      if (i == 15) break;
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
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
  // Every client uploads from 127.0.0.1, and one address may send an eighth of
  // --max-per-address at once: 16 clients at once need 128, or some uploads are refused (503).
  words.insert(words.end(), {"--max-per-address", "128"});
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

struct Round {
  double jobsPerSecond = 0;
  double medianMs = 0;
  double maxMs = 0;
  double cpuMsPerJob = 0;        // of the service, or of the bare decoders
  double clientCpuMsPerJob = 0;  // of this program's clients
  int failures = 0;
};

Round summarise(std::vector<double> latencies, int jobs, double seconds, int failures) {
  Round round;
  std::sort(latencies.begin(), latencies.end());
  round.jobsPerSecond = static_cast<double>(latencies.size()) / seconds;
  round.medianMs = latencies.empty() ? 0 : latencies[latencies.size() / 2];
  round.maxMs = latencies.empty() ? 0 : latencies.back();
  round.failures = failures + (jobs - failures - static_cast<int>(latencies.size()));
  return round;
}

// The bare decoders: each thread decodes the clip with a recogniser of its own, jobs one after
// another, until all are done.
Round bareRound(std::vector<std::unique_ptr<kel::service::Recognizer>>& decoders, unsigned threads,
                int jobs, const fs::path& wav) {
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::vector<std::vector<double>> latencies(threads);
  const double cpuBefore = selfCpuSeconds();
  const auto start = Clock::now();
  std::vector<std::thread> running;
  for (unsigned t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      const std::atomic<bool> never{false};
      while (next.fetch_add(1) < jobs) {
        const auto begun = Clock::now();
        std::string error;
        const auto transcript = decoders[t]->recognize(wav, never, error);
        if (!transcript || transcript->text != kPhrase) {
          ++failures;
          continue;
        }
        latencies[t].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - begun).count());
      }
    });
  }
  for (auto& thread : running) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& one : latencies) all.insert(all.end(), one.begin(), one.end());
  Round round = summarise(std::move(all), jobs, seconds, failures);
  round.cpuMsPerJob = (selfCpuSeconds() - cpuBefore) * 1000 / jobs;
  return round;
}

Round serviceRound(const Service& service, int clients, int jobsPerClient, const fs::path& wav,
                   const fs::path& dir) {
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::atomic<int> failures{0};
  const double serviceCpuBefore = service.cpuSeconds();
  const double clientCpuBefore = selfCpuSeconds();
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
  const int jobs = clients * jobsPerClient;
  Round round = summarise(std::move(all), jobs, seconds, failures);
  round.cpuMsPerJob = (service.cpuSeconds() - serviceCpuBefore) * 1000 / jobs;
  round.clientCpuMsPerJob = (selfCpuSeconds() - clientCpuBefore) * 1000 / jobs;
  return round;
}

// The machine's load average over the last minute: other work on it shows in every figure.
std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one.empty() ? "unknown" : one;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  unsigned workers = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  int jobsPerClient = 0;  // by default enough for about a second of work at each level
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--workers") workers = static_cast<unsigned>(std::atoi(argv[i + 1]));
    if (flag == "--jobs-per-client") jobsPerClient = std::atoi(argv[i + 1]);
    if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  if (workers == 0 || jobsPerClient < 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: service_bench [--workers N] [--jobs-per-client N] [--rounds N]\n");
    return 2;
  }

  // The data folder below the working folder, which is on disk where /tmp may not be.
  const fs::path dir = fs::absolute("service-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "keys") << kKey << "\n";
  std::ofstream(dir / "phrases") << kPhrases;
  const fs::path wav = dir / "three-seconds.wav";
  if (!run("espeak-ng -w " + (dir / "spoken.wav").string() + " '" + kPhrase + "'") ||
      !run("sox " + (dir / "spoken.wav").string() + " -r 44100 -c 1 -b 16 -e signed-integer " +
           wav.string() + " pad 0.5 3 trim 0 3")) {
    std::fprintf(stderr, "service_bench: espeak-ng and sox are needed\n");
    return 1;
  }

  // The bare decoders load the model the service loads, with the same phrase grammar.
  kel::service::quietRecognizerLog();
  const kel::service::ServiceOptions defaults;
  const kel::service::RecognizerModel model{
      defaults.acousticModel, defaults.dictionary, defaults.languageModel,
      kel::service::phraseGrammar(kel::service::parsePhrases(kPhrases))};
  std::vector<std::unique_ptr<kel::service::Recognizer>> decoders;
  for (unsigned i = 0; i < workers; ++i) {
    decoders.push_back(std::make_unique<kel::service::Recognizer>(model));
    if (!decoders.back()->ready()) {
      std::fprintf(stderr, "service_bench: %s\n", decoders.back()->problem().c_str());
      return 1;
    }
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
        "kel-speech-service on %s:%d, %u workers, data folder %s on %s; 3-second WAVs at 44100 Hz; "
        "%d rounds alternating bare and service; load average %s on %u cores\n",
        KEL_BENCH_HOST, KEL_BENCH_PORT, workers, (dir / "data").c_str(), fileSystemName(dir),
        rounds, loadAverage().c_str(), std::thread::hardware_concurrency());
    std::printf("%7s %5s %8s %5s %9s %10s %9s %8s %10s %10s\n", "clients", "round", "road", "jobs",
                "jobs/s", "median ms", "max ms", "cpu ms", "client cpu", "failures");
    struct Summary {
      int clients;
      unsigned threads;
      double bare;
      double service;
      double ratio;  // the median of the rounds' ratios: each round's pair ran back to back
      double lowest;
      double highest;
      double maxMs;
      double bareCpu;     // ms a job, the median of the rounds
      double serviceCpu;  // ms a job, the median of the rounds
    };
    std::vector<Summary> summaries;
    for (const int clients : {1, 4, 16}) {
      const unsigned threads = std::min<unsigned>(static_cast<unsigned>(clients), workers);
      // At least a second of decoding per round, at the bare decoders' pace of about 15 ms a job.
      const int perClient =
          jobsPerClient > 0 ? jobsPerClient : std::max(8, 64 * int(threads) / clients);
      const int jobs = perClient * clients;
      std::vector<double> bare, served, ratios, bareCpu, serviceCpu;
      double slowest = 0;
      // A first unmeasured pass warms the service's caches and the clients' connections.
      serviceRound(service, clients, 2, wav, dir);
      for (int round = 1; round <= rounds; ++round) {
        const Round b = bareRound(decoders, threads, jobs, wav);
        const Round s = serviceRound(service, clients, perClient, wav, dir);
        std::printf("%7d %5d %8s %5d %9.1f %10.1f %9.1f %8.2f %10s %10d\n", clients, round, "bare",
                    jobs, b.jobsPerSecond, b.medianMs, b.maxMs, b.cpuMsPerJob, "-", b.failures);
        std::printf("%7d %5d %8s %5d %9.1f %10.1f %9.1f %8.2f %10.2f %10d\n", clients, round,
                    "service", jobs, s.jobsPerSecond, s.medianMs, s.maxMs, s.cpuMsPerJob,
                    s.clientCpuMsPerJob, s.failures);
        std::fflush(stdout);
        if (b.failures || s.failures) status = 1;
        bare.push_back(b.jobsPerSecond);
        served.push_back(s.jobsPerSecond);
        bareCpu.push_back(b.cpuMsPerJob);
        serviceCpu.push_back(s.cpuMsPerJob);
        if (b.jobsPerSecond > 0) ratios.push_back(s.jobsPerSecond / b.jobsPerSecond);
        slowest = std::max(slowest, s.maxMs);
      }
      std::sort(ratios.begin(), ratios.end());
      summaries.push_back({clients, threads, median(bare), median(served), median(ratios),
                           ratios.empty() ? 0 : ratios.front(), ratios.empty() ? 0 : ratios.back(),
                           slowest, median(bareCpu), median(serviceCpu)});
    }
    std::printf("\nmedians over the rounds; ratio: service / bare of the same round\n");
    std::printf("%7s %8s %12s %15s %7s %13s %15s %14s\n", "clients", "decoders", "bare jobs/s",
                "service jobs/s", "ratio", "ratio range", "slowest req ms", "cpu ms +/job");
    bool met = true;
    for (const Summary& one : summaries) {
      const double extraCpu = one.serviceCpu - one.bareCpu;
      std::printf("%7d %8u %12.1f %15.1f %7.2f %6.2f-%-6.2f %15.1f %14.2f\n", one.clients,
                  one.threads, one.bare, one.service, one.ratio, one.lowest, one.highest, one.maxMs,
                  extraCpu);
      met = met && one.ratio >= 0.95 && one.maxMs <= 1000 && extraCpu < 1.0;
    }
    std::printf(
        "targets: ratio at least 0.95 at every client count; CPU a job, service - bare, under 1 "
        "ms; no request slower than 1000 ms: %s\n",
        met ? "met" : "NOT met");
    std::printf("load average at the end: %s\n", loadAverage().c_str());
    std::printf("service peak memory (VmHWM): %.1f MiB\n",
                static_cast<double>(service.peakKilobytes()) / 1024.0);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return status;
}
