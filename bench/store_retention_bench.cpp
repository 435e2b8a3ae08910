// What the jobs a data folder keeps cost: kel-speech-service on an empty data folder beside one
// that holds N ended jobs (its resident memory from /proc and how long a /metrics scrape takes),
// alternating, in one run; then the store alone in a process of its own, SQLite beside the data
// folder of earlier releases (one folder of files a job, all of them held in memory) on as many
// jobs, against an empty store of each.
//
// The N jobs are written in the earlier releases' layout, short results as a phrase grammar gives
// them; the service's first start imports them (its start-up time is printed), the next one opens
// the database as it is.
//
//   store_retention_bench [--jobs N] [--scrapes N]
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/job_policy.h"
#include "service/job_store.h"

// Measures what retained jobs cost by taking the same figures from a populated and an empty folder
// and printing them side by side. main writes the job records, then measureService starts the real
// binary through Service, scrapes it through get and reads its memory from /proc, in two rounds
// that alternate the folders. After that, measureStore opens each store directly in a forked
// child, which hands plain numbers back through a pipe. Order matters: the SQLite measurements
// open the folders as the service rounds left them, while the folder store gets a newly written
// set.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kKey = "bench-key-3c1e7d90aa";

// A file that cannot be opened reads as an empty string, so the polling in Service simply finds no
// match and tries again.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives 0 when the process has no status file or no VmRSS line, as once it has ended.
double residentMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Offset 6 skips "VmRSS:"; atof passes over the padding and stops at the unit, so "VmRSS:
    // 20480 kB" gives 20480 / 1024 = 20.0 MiB.
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// Takes a copy, so sorting leaves the caller's order alone. With an even count it picks the upper
// of the two middle values: 30 samples give index 15, the 16th smallest.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// N ended jobs as the data folder of earlier releases kept them: <dir>/jobs/<id>/job.json.
void writeEarlierFolder(const fs::path& dir, int jobs) {
  // Makes dir and its jobs folder in one go; the create_directory call for each job adds a single
  // level and needs this parent to exist.
  fs::create_directories(dir / "jobs");
  const std::int64_t hourAgo = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   (std::chrono::system_clock::now() - 1h).time_since_epoch())
                                   .count();
  const nlohmann::json words =
      nlohmann::json::array({{{"word", "turn"}, {"start", 0.51}, {"end", 0.7}},
                             {{"word", "on"}, {"start", 0.7}, {"end", 0.82}},
                             {{"word", "the"}, {"start", 0.82}, {"end", 0.9}},
                             {{"word", "kitchen"}, {"start", 0.9}, {"end", 1.31}},
                             {{"word", "light"}, {"start", 1.31}, {"end", 1.72}}});
  const std::string owner(64, 'a');
  for (int n = 0; n < jobs; ++n) {
    // One id both names the folder and fills the record's jobID, so the two agree.
    const std::string id = kel::service::newJobId();
    const nlohmann::json record = {{"jobID", id},
                                   {"owner", owner},
                                   {"status", "finished"},
                                   {"created", hourAgo + n},
                                   {"ended", hourAgo + n + 900},
                                   {"text", "turn on the kitchen light"},
                                   {"words", words},
                                   {"error", ""}};
    fs::create_directory(dir / "jobs" / id);
    // The temporary stream closes at the end of the statement, which flushes the file and frees
    // its descriptor before the next job.
    std::ofstream(dir / "jobs" / id / "job.json") << record.dump();
  }
}

// kel-speech-service as a process of its own, ready once it listens; SIGTERM when destroyed.
class Service {
 public:
  // Returns only once the log names the port, so a constructed Service can be connected to. It
  // throws if the spawn fails, the process ends first or 300 s pass.
  Service(const fs::path& work, const fs::path& dataDir, const std::string& name) {
    const fs::path log = work / (name + ".log");
    // Port 0 lets the system choose a free port, which is why the real one has to be read from the
    // log.
    std::vector<std::string> words = {KEL_BENCH_SERVICE_BINARY,
                                      "--listen",
                                      "127.0.0.1:0",
                                      "--key-file",
                                      (work / "keys").string(),
                                      "--phrases",
                                      (work / "phrases").string(),
                                      "--workers",
                                      "1",
                                      "--data-dir",
                                      dataDir.string()};
    // These pointers lead into the strings of words, so words must stay alive and unchanged until
    // posix_spawn returns. The closing null ends the list.
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC matters because both rounds use the same log names: an old "listening" line would
    // otherwise be taken for the new process's port.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const auto start = Clock::now();
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start kel-speech-service");
    constexpr std::string_view kListening = "listening on http://127.0.0.1:";
    while (Clock::now() < start + 300s) {
      const std::string text = readText(log);
      if (const auto at = text.find(kListening); at != std::string::npos) {
        port_ = std::atoi(text.c_str() + at + kListening.size());
        startup_ = Clock::now() - start;
        return;
      }
      // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended. This
      // reports an early exit at once, with the log text, instead of waiting out the deadline.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("kel-speech-service ended at start: " + text);
      }
      // The polling step limits the precision of startup_, which can exceed the real time by about
      // 5 ms.
      std::this_thread::sleep_for(5ms);
    }
    throw std::runtime_error("kel-speech-service did not start: " + readText(log));
  }
  ~Service() {
    // Only a positive pid may reach kill, since -1 would address every process the user may
    // signal. The wait after SIGTERM blocks until the process is gone, so the next user of the
    // data folder does not overlap with it.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would signal and wait for the same pid a second time.
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  Clock::duration startup() const { return startup_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  Clock::duration startup_{};
};

// GET target over loopback (the service answers and closes); the body.
std::string get(int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  // "Connection: close" makes the end of the connection mark the end of the reply, so the recv
  // loop needs no content length.
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[16384];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
  }
  ::close(fd);
  const auto body = reply.find("\r\n\r\n");
  // An empty result stands for a failed connect or send as well as for a reply without the blank
  // line that ends the headers.
  return body == std::string::npos ? std::string() : reply.substr(body + 4);
}

struct ServiceFigures {
  double startupMs = 0;
  double residentMiB = 0;
  double scrapeMedianMs = 0;
  double scrapeMaxMs = 0;
  std::string finished;  // kel_jobs{state="finished"} as the scrape gave it
};

ServiceFigures measureService(const fs::path& work, const fs::path& dataDir,
                              const std::string& name, int scrapes) {
  Service service(work, dataDir, name);
  ServiceFigures figures;
  figures.startupMs = milliseconds(service.startup());
  std::vector<double> times;
  std::string page;
  for (int n = 0; n < scrapes; ++n) {
    // Each sample covers a whole request, from opening a new connection to the last byte.
    const auto start = Clock::now();
    page = get(service.port(), "/metrics");
    times.push_back(milliseconds(Clock::now() - start));
  }
  constexpr std::string_view kFinished = "kel_jobs{state=\"finished\"} ";
  if (const auto at = page.find(kFinished); at != std::string::npos) {
    // Cuts out the value up to the line's end. The prefix has 27 characters, so with at = 200 and
    // the newline at 233 the length is 233 - 200 - 27 = 6, as for "100000".
    figures.finished =
        page.substr(at + kFinished.size(), page.find('\n', at) - at - kFinished.size());
  }
  // Read after the scrapes, so memory they made the service keep is included, and before service
  // is destroyed, while /proc still has the process.
  figures.residentMiB = residentMiB(service.pid());
  figures.scrapeMedianMs = median(times);
  figures.scrapeMaxMs = *std::max_element(times.begin(), times.end());
  return figures;
}

// Holds plain numbers only, because its raw bytes cross the pipe; a member that owns memory, such
// as a string, would arrive as a pointer into the child.
struct StoreFigures {
  double grownMiB = 0;  // resident memory the open store added to its process
  double openMs = 0;
  double countsMedianUs = 0;
  unsigned long long jobs = 0;
};

// Opens a store in a child process: what it adds to the process's memory, and what counts()
// takes. The figures come back through a pipe.
StoreFigures measureStore(const std::function<std::unique_ptr<kel::service::JobStore>()>& make,
                          int calls) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    StoreFigures figures;
    // The child starts with memory inherited from the parent; this baseline, taken before make()
    // runs, keeps it out of grownMiB.
    const double before = residentMiB(::getpid());
    auto store = make();
    const auto start = Clock::now();
    // _exit skips the stdio flush, so output the parent had buffered before the fork is not
    // printed twice. Nothing has been written to the pipe here, so the parent reads end of file
    // and its figures stay zero.
    if (!store->open()) ::_exit(1);
    figures.openMs = milliseconds(Clock::now() - start);
    std::vector<double> times;
    for (int n = 0; n < calls; ++n) {
      const auto at = Clock::now();
      const auto counts = store->counts();
      times.push_back(milliseconds(Clock::now() - at) * 1000);
      figures.jobs = counts.finished + counts.failed + counts.queued + counts.running;
    }
    figures.countsMedianUs = median(times);
    // The store is still open at this point, so what it holds in memory is counted.
    figures.grownMiB = residentMiB(::getpid()) - before;
    [[maybe_unused]] const auto written = ::write(pipeFds[1], &figures, sizeof figures);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  StoreFigures figures;
  // Blocks until the child has written its figures or ended. The parent's write end must be closed
  // by then, or a child that fails would leave this waiting forever.
  [[maybe_unused]] const auto got = ::read(pipeFds[0], &figures, sizeof figures);
  ::close(pipeFds[0]);
  ::waitpid(child, nullptr, 0);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  int jobs = 100000;
  int scrapes = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--jobs") {
      jobs = std::atoi(argv[i + 1]);
    } else if (flag == "--scrapes") {
      scrapes = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: store_retention_bench [--jobs N] [--scrapes N]\n");
      return 2;
    }
  }
  // On disk, beside the build, where /tmp may be a memory file system.
  const fs::path work = fs::absolute("store-retention-bench");
  // Leftovers of an earlier run would put jobs into the folder meant to be empty and add to the
  // full one.
  fs::remove_all(work);
  fs::create_directories(work);
  std::ofstream(work / "keys") << kKey << "\n";
  std::ofstream(work / "phrases") << "turn on the kitchen light\nwhat time is it\n";

  try {
    std::printf(
        "kel-speech-service with 1 decoder (phrase grammar), %d retained jobs against none\n",
        jobs);
    auto start = Clock::now();
    writeEarlierFolder(work / "full", jobs);
    std::printf("wrote %d jobs in the earlier data folder's layout in %.1f s\n\n", jobs,
                milliseconds(Clock::now() - start) / 1000);
    fs::create_directories(work / "empty");

    std::printf("%-34s %10s %9s %12s %12s %10s\n", "service (SQLite store)", "start ms", "RSS MiB",
                "scrape p50", "scrape max", "finished");
    ServiceFigures empty[2];
    ServiceFigures full[2];
    // Round 0 is the first start on the full folder; round 1 opens what that start left behind.
    // Each full figure is later compared with the empty one of its own round.
    for (int round = 0; round < 2; ++round) {
      empty[round] = measureService(work, work / "empty", "empty", scrapes);
      full[round] = measureService(work, work / "full", "full", scrapes);
      const char* fullName = round == 0 ? "retained jobs (first start: import)" : "retained jobs";
      for (const auto& [name, figures] :
           {std::pair{"empty data folder", empty[round]}, std::pair{fullName, full[round]}}) {
        std::printf("%-34s %10.0f %9.1f %9.2f ms %9.2f ms %10s\n", name, figures.startupMs,
                    figures.residentMiB, figures.scrapeMedianMs, figures.scrapeMaxMs,
                    figures.finished.c_str());
      }
    }
    std::printf(
        "memory with the jobs: %+.1f MiB (import start), %+.1f MiB (next start); "
        "target within 10 MB; scrapes under 50 ms\n\n",
        full[0].residentMiB - empty[0].residentMiB, full[1].residentMiB - empty[1].residentMiB);

    start = Clock::now();
    // The service has already worked on "full", so the folder store gets its own set with the same
    // number of jobs and new ids.
    writeEarlierFolder(work / "earlier", jobs);
    fs::create_directories(work / "earlier-empty");
    std::printf("%-34s %10s %11s %14s %10s\n", "the store alone, in a process", "open ms",
                "grew MiB", "counts() p50", "jobs");
    const auto print = [](const char* name, const StoreFigures& figures) {
      std::printf("%-34s %10.0f %11.1f %11.1f us %10llu\n", name, figures.openMs, figures.grownMiB,
                  figures.countsMedianUs, figures.jobs);
    };
    using kel::service::makeFolderStore;
    using kel::service::makeSqliteStore;
    // For the stores, scrapes sets how many times counts() is called.
    print("SQLite, empty", measureStore([&] { return makeSqliteStore(work / "empty"); }, scrapes));
    print("SQLite, retained jobs",
          measureStore([&] { return makeSqliteStore(work / "full"); }, scrapes));
    print("earlier data folder, empty",
          measureStore([&] { return makeFolderStore(work / "earlier-empty"); }, scrapes));
    print("earlier data folder, retained jobs",
          measureStore([&] { return makeFolderStore(work / "earlier"); }, scrapes));
    std::uintmax_t size = 0;
    // The write-ahead log may be absent; the error_code overload then reports it without throwing,
    // and the file adds nothing to size.
    for (const char* file : {"jobs.db", "jobs.db-wal"}) {
      std::error_code missing;
      const auto bytes = fs::file_size(work / "full" / file, missing);
      if (!missing) size += bytes;
    }
    // For example, 52428800 bytes for 100000 jobs print as 50.0 MiB and 524 bytes a job.
    std::printf("\nthe database: %.1f MiB for %d jobs (%.0f bytes a job), no audio in it\n",
                static_cast<double>(size) / (1 << 20), jobs, static_cast<double>(size) / jobs);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "store_retention_bench: %s\n", error.what());
    return 1;
  }
  // Reached only on success; after an exception the work folder stays, service logs included,
  // until the next run removes it.
  fs::remove_all(work);
  return 0;
}
