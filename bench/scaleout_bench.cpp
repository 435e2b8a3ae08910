// Scale-out of kel-speech-service: jobs per second with 1, 2, 4 and 8 worker processes (one
// decoder each) behind two front ends on the PostgreSQL store, beside one process on the data
// folder with as many decoders, beside as many bare decoders in one process (what decoding alone
// allows), all on the same 3-second clip with a phrase grammar, measured in one run. The front
// ends' and the database's CPU shows whether either is what limits the rate.
//
// PostgreSQL is a server made for the run (initdb in a temporary folder, an unprivileged user,
// a Unix socket, durable commits as in production).
//
// Each row gives the machine's load, the CPU per job of bare decoding (the same file read and
// resampled the same way), of the folder's process and of PostgreSQL's workers and front ends,
// and the database's. After the table: the statements that took the database's time and the
// wait events of its sessions during the PostgreSQL runs, the memory of one decoder with each
// model, and (--size-jobs) the database's size after that many more jobs. The server loads
// pg_stat_statements.
//
//   scaleout_bench [--max-workers N] [--jobs-per-decoder N] [--rate HZ] [--size-jobs N]
//                  [--clients-per-decoder N]   (clients: N per decoder and 2 more; 2 by default)
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "service/grammar.h"
#include "service/postgres_server.h"
#include "service/recognizer.h"
#include "service/service.h"

// Drives one fixed clip through three set-ups, row by row, and reads CPU and memory figures from
// /proc around each timed run. A Process starts the service and holds its port and pid; drive()
// then runs client threads that call oneJob(), which sends raw HTTP through exchange(). bareRate()
// decodes the same clip inside this program. While PostgreSQL is under load, a WaitSampler thread
// polls the database's sessions. The rows must run from one worker upwards, because the first row
// supplies the base for the scaling columns. Warm-up jobs come before each measured service run,
// so every CPU figure is a difference of two readings.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Written to the key file the services read and sent with every upload and result request, so both
// sides must use this one value.
constexpr const char* kKey = "bench-key-5f1d0c2a9b";
// Spoken into the clip and compared with every transcript. It must also be a line of kPhrases, or
// the grammar could not yield it, and it must hold no single quote, since main() puts it between
// single quotes in a shell command.
constexpr const char* kPhrase = "turn on the kitchen light";
constexpr const char* kPhrases =
    "turn on the kitchen light\nwhat time is it\nopen the front door\n";

// A file that cannot be opened gives an empty string, which lets Process poll a log before
// anything is in it.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// True only when the shell reports exit status 0, so a tool that is not installed counts as a
// failure too. The output is discarded.
bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// User and system time of one process since it started, in seconds; 0 when its stat file cannot be
// read. It excludes child processes, which treeCpuSeconds() adds one by one.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The name stands in parentheses and may itself hold spaces or parentheses, so the fields are
  // counted from the last closing one.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  // The text after the name begins with field 3, the state, so field 14 lands at index 11 and
  // field 15 at index 12.
  for (char c : text.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
  if (fields.size() < 13) return 0;
  // The kernel counts in clock ticks: at 100 ticks a second, 250 user and 50 system ticks make 3.0
  // seconds.
  return static_cast<double>(std::stoll(fields[11]) + std::stoll(fields[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The parent's pid, or -1 when the process has gone or its line is too short. After the closing
// parenthesis come a space, one state letter and a space, so the number starts four characters on.
pid_t parentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 4 >= text.size()) return -1;
  return static_cast<pid_t>(std::atoi(text.c_str() + close + 4));
}

// The CPU used by a process and all its children still alive (the database's backends).
double treeCpuSeconds(pid_t root) {
  // Goes one level down only: children of children are not added.
  double total = cpuSeconds(root);
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    // Entries of /proc that are not processes, such as "meminfo", turn into 0 here and are skipped
    // below.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (pid > 0 && parentOf(pid) == root) total += cpuSeconds(pid);
  }
  return total;
}

// kel-speech-service as a process of its own; SIGTERM when destroyed.
class Process {
 public:
  // Returns only once the log holds the text in ready, so a caller can use the process at once.
  // Throws when the program cannot be started, ends early, or stays silent for 30 seconds.
  Process(std::vector<std::string> words, const fs::path& log, const std::string& ready)
      : log_(log) {
    // The program's path has to go in before argv is built: argv points into these strings, and a
    // later insert would move them.
    words.insert(words.begin(), KEL_BENCH_SERVICE_BINARY);
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard error goes to a log that is emptied at each start, so the polling below
    // cannot find the ready text of an earlier process that used the same file.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start kel-speech-service");
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      const std::string text = readText(log);
      if (const auto at = text.find(ready); at != std::string::npos) {
        constexpr std::string_view kListening = "listening on http://127.0.0.1:";
        // A process whose log has no listening line by now keeps port 0. The number is read up to
        // the first character that is not a digit.
        if (const auto port = text.find(kListening); port != std::string::npos) {
          port_ = std::atoi(text.c_str() + port + kListening.size());
        }
        return;
      }
      // Polls without blocking, so a service that quits, say over a bad option, is reported with
      // its log at once and not after the full 30 seconds.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("kel-speech-service ended at start: " + text);
      }
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // A constructor that throws gets no destructor call, which is why the child is killed and
    // reaped just before this.
    throw std::runtime_error("kel-speech-service did not start: " + readText(log));
  }
  // Waits for the process to end after asking it to, so whatever runs next does not share the
  // machine with it.
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would signal and reap the same pid a second time.
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// One HTTP exchange over loopback: the service answers and closes.
std::string exchange(int port, const std::string& request) {
  // Sends the whole request, reads until the peer closes, and returns the body alone. Every
  // failure gives an empty string, or a cut body if the reply had begun, which the callers find
  // out by parsing it as JSON.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  // Longer than the 60 passed to the services as --result-wait, so that a held result request does
  // not run out of time here first.
  timeval timeout{90, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::size_t sent = 0;
    // send() may take only part of a large upload, so the rest is offered again. MSG_NOSIGNAL
    // turns a closed connection into an error return; without it SIGPIPE would end the whole
    // bench.
    while (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char buffer[16384];
    // Ends on 0, when the peer has closed, and on -1, which is also what the receive timeout
    // gives. This is why the requests ask for "Connection: close".
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
  }
  ::close(fd);
  const auto body = reply.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : reply.substr(body + 4);
}

// Builds the complete upload once; all client threads then share it read-only. The WAV's bytes may
// include zeros, which std::string carries unharmed.
std::string uploadRequest(const std::string& wav) {
  const std::string boundary = "2015080030164022123";
  // Each delimiter is two dashes and then the boundary named in the header. The header's boundary
  // already starts with four dashes, so the lines in the body start with six.
  const std::string body =
      "------" + boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"wav.wav\"\r\n"
      "Content-Type: audio/wav\r\n\r\n" +
      wav + "\r\n------" + boundary +
      "\r\nContent-Disposition: form-data; name=\"apikey\"\r\n\r\n" + kKey + "\r\n------" +
      boundary + "--\r\n";
  return "POST /1/api/async/recognizespeech/v1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Type: multipart/form-data; boundary=----" +
         boundary + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// One job: uploaded through one front end, its result read through the other. False when a step
// failed or the text was not the phrase.
bool oneJob(const std::string& upload, int uploadPort, int resultPort) {
  // With exceptions turned off, an empty or malformed reply parses to a discarded value, which is
  // not an object and so counts as a failed job.
  const auto answer = nlohmann::json::parse(exchange(uploadPort, upload), nullptr, false);
  if (!answer.is_object() || !answer.contains("jobID")) return false;
  const std::string request = "GET /1/job/result/" + answer["jobID"].get<std::string>() +
                              "?apikey=" + kKey +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // Asks again at once, with no pause, while the job is queued or running, and gives up as failed
  // after five answers. Any other status fails straight away.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto result = nlohmann::json::parse(exchange(resultPort, request), nullptr, false);
    if (!result.is_object()) return false;
    const std::string status = result.value("status", "");
    if (status == "finished") return result.value("text", "") == kPhrase;
    if (status != "queued" && status != "running") return false;
  }
  return false;
}

// The rate counts successful jobs only, while the seconds cover the whole run, failed jobs
// included.
struct Load {
  double jobsPerSecond = 0;
  int failures = 0;
  double seconds = 0;
};

// jobs jobs from clients clients at once, alternating the two ports for upload and result.
Load drive(const std::string& upload, int portA, int portB, int jobs, int clients) {
  // Threads claim job numbers from this counter, so each number is run once and a fast client
  // takes more of them. With 60 jobs and 4 clients, 0 to 59 are run, and the claims 60 to 63 end
  // the four threads.
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int client = 0; client < clients; ++client) {
    threads.emplace_back([&] {
      for (int n; (n = next++) < jobs;) {
        // Job 0 uploads to portA and reads from portB, job 1 the other way round, which splits
        // both kinds of request evenly. The folder runs pass the same port twice.
        const bool even = n % 2 == 0;
        if (!oneJob(upload, even ? portA : portB, even ? portB : portA)) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  Load load;
  load.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  load.failures = failures;
  // With 60 jobs, 3 of them failed, in 10 seconds, this is 5.7.
  load.jobsPerSecond = (jobs - load.failures) / load.seconds;
  return load;
}

// Covers all threads of this program, finished ones included, but none of the service processes it
// started.
double selfCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The second number in statm is the resident size in pages: 25600 pages of 4096 bytes are 100 MB.
// It is 0 when the file cannot be read.
double residentMegabytesOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  long size = 0;
  long resident = 0;
  in >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// The one-minute load average.
double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

// The wait events of the service's active database sessions, sampled while a run goes on.
class WaitSampler {
 public:
  // Keeps a reference, so the server must outlive the sampler. Counts add up over every start()
  // and stop() pair, and mutex_ guards them between the sampling thread and print().
  explicit WaitSampler(const kel::test::PostgresServer& server) : server_(server) {}
  ~WaitSampler() { stop(); }
  // Must not be called again before stop(): assigning to a std::thread that is still joinable ends
  // the program.
  void start() {
    running_ = true;
    thread_ = std::thread([this] {
      while (running_) {
        try {
          // Each active session gives one row, so a pass that finds three of them adds three
          // samples. A session that waits for nothing has a null event, which makes the joined
          // text null and is counted as CPU.
          for (const auto& row :
               server_.query("kel",
                             "SELECT coalesce(wait_event_type || ':' || wait_event, 'CPU') FROM "
                             "pg_stat_activity WHERE state = 'active' AND application_name = "
                             "'kel-speech-service'")) {
            std::lock_guard lock(mutex_);
            ++counts_[row];
            ++samples_;
          }
        } catch (const std::exception&) {
          // a sample lost: the next one comes
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  // May be called twice: the second call finds nothing to join. The destructor relies on this, and
  // stops the thread when an exception leaves a run half done.
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  void print() {
    std::lock_guard lock(mutex_);
    // The count comes first in each pair, so sorting through reverse iterators puts the most
    // frequent event at the front.
    std::vector<std::pair<int, std::string>> sorted;
    for (const auto& [event, count] : counts_) sorted.emplace_back(count, event);
    std::sort(sorted.rbegin(), sorted.rend());
    std::printf("wait events of the service's active sessions (%d samples):", samples_);
    for (std::size_t n = 0; n < std::min<std::size_t>(sorted.size(), 6); ++n) {
      std::printf(" %s %.0f%%", sorted[n].second.c_str(),
                  100.0 * sorted[n].first / std::max(samples_, 1));
    }
    std::printf("\n");
  }

 private:
  const kel::test::PostgresServer& server_;
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, int> counts_;
  int samples_ = 0;
};

// The server's log, in the folder its URL names (host=...).
fs::path serverLog(const std::string& url) {
  // The URL must contain "host=". The path runs to the next "&", or to the end of the URL when
  // none follows.
  const auto at = url.find("host=");
  const auto end = url.find('&', at);
  return fs::path(url.substr(at + 5, end - at - 5)) / "server.log";
}

// The durations of the COMMITs the server logged (uploads end in one), and which statements took
// over 20 ms.
void printCommits(const fs::path& log) {
  // A log that cannot be opened yields no lines, and the figures print as zeros.
  std::ifstream in(log);
  std::vector<double> commits;
  int slow = 0;
  int slowCommits = 0;
  constexpr std::string_view kDuration = "duration: ";
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(kDuration);
    if (at == std::string::npos) continue;
    // The number after the marker is in milliseconds; atof stops at the unit.
    const double ms = std::atof(line.c_str() + at + kDuration.size());
    const bool commit = line.find("statement: COMMIT") != std::string::npos;
    if (commit) commits.push_back(ms);
    if (ms > 20) {
      ++slow;
      slowCommits += commit ? 1 : 0;
    }
  }
  std::sort(commits.begin(), commits.end());
  // Takes the element at share times the count, rounded down: of 5 sorted commits, 0.5 gives index
  // 2 and 0.99 gives index 4. The minimum keeps the index inside the list.
  const auto at = [&](double share) {
    return commits.empty()
               ? 0.0
               : commits[std::min(
                     commits.size() - 1,
                     static_cast<std::size_t>(share * static_cast<double>(commits.size())))];
  };
  std::printf(
      "COMMIT as the server timed it (%zu): median %.2f ms, p90 %.2f, p99 %.2f, max %.1f; "
      "statements over 20 ms: %d, of them COMMIT: %d\n",
      commits.size(), at(0.5), at(0.9), at(0.99), commits.empty() ? 0.0 : commits.back(), slow,
      slowCommits);
}

struct Bare {
  double jobsPerSecond = 0;
  double cpuPerJob = 0;  // seconds
};

// decoders bare decoders, one a thread, each decoding the clip jobsEach times.
Bare bareRate(const kel::service::RecognizerModel& model, const fs::path& clip, unsigned decoders,
              int jobsEach) {
  // All decoders are built before the clock and the CPU reading start, so loading the models is
  // not part of the rate. Each thread has one of its own.
  std::vector<std::unique_ptr<kel::service::Recognizer>> recognizers;
  for (unsigned n = 0; n < decoders; ++n) {
    recognizers.push_back(std::make_unique<kel::service::Recognizer>(model));
  }
  std::atomic<bool> cancel{false};
  std::atomic<int> wrong{0};
  const double cpuBefore = selfCpuSeconds();
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (auto& recognizer : recognizers) {
    threads.emplace_back([&, one = recognizer.get()] {
      for (int job = 0; job < jobsEach; ++job) {
        std::string error;
        const auto transcript = one->recognize(clip, cancel, error);
        if (!transcript || transcript->text != kPhrase) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Wrong decodes are reported here but still count in the rate, and they leave the exit status
  // alone.
  if (wrong) std::fprintf(stderr, "scaleout_bench: %d bare decodes were wrong\n", wrong.load());
  const double jobs = static_cast<double>(decoders) * jobsEach;
  // For 4 decoders with 60 jobs each, 240 jobs in 2 seconds give 120 jobs a second, and 2.4 CPU
  // seconds give 0.01 a job.
  return {jobs / seconds, (selfCpuSeconds() - cpuBefore) / jobs};
}

}  // namespace

// Exits with 2 for bad options; with 1 when a tool is missing, something throws, or a job fails in
// a row of the table; otherwise with 0.
int main(int argc, char** argv) {
  unsigned maxWorkers = 8;
  int jobsPerDecoder = 60;
  int rate = 16000;
  int sizeJobs = 0;
  unsigned clientsPerDecoder = 2;
  // Options are read in pairs. An unknown flag is skipped together with its value, and a last flag
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--max-workers") maxWorkers = static_cast<unsigned>(std::atoi(argv[i + 1]));
    if (flag == "--jobs-per-decoder") jobsPerDecoder = std::atoi(argv[i + 1]);
    if (flag == "--rate") rate = std::atoi(argv[i + 1]);
    if (flag == "--size-jobs") sizeJobs = std::atoi(argv[i + 1]);
    if (flag == "--clients-per-decoder") {
      clientsPerDecoder = static_cast<unsigned>(std::atoi(argv[i + 1]));
    }
  }
  // Text that is not a number becomes 0, which is refused here for all options but --size-jobs,
  // where 0 means that step is left out.
  if (maxWorkers == 0 || jobsPerDecoder <= 0 || rate < 16000 || sizeJobs < 0 ||
      clientsPerDecoder == 0) {
    std::fprintf(stderr,
                 "usage: scaleout_bench [--max-workers N] [--jobs-per-decoder N] [--rate HZ] "
                 "[--size-jobs N] [--clients-per-decoder N]\n");
    return 2;
  }
  kel::service::quietRecognizerLog();
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

  // Declared ahead of the server and the processes, so it is destroyed after them; their logs and
  // data folders lie inside it.
  kel::test::TempDir dir;
  // The unnamed stream closes at the end of the statement, so the file is complete before any
  // service reads it.
  std::ofstream(dir / "keys") << kKey << "\n";
  std::ofstream(dir / "phrases") << kPhrases;
  const fs::path clip = dir / "three-seconds.wav";
  // Half a second of silence goes before the speech and three seconds after it, then the cut at
  // three seconds fixes the length. Speech of up to 2.5 seconds therefore survives whole.
  if (!run("espeak-ng -w " + (dir / "spoken.wav").string() + " '" + kPhrase + "'") ||
      !run("sox " + (dir / "spoken.wav").string() + " -r " + std::to_string(rate) +
           " -c 1 -b 16 -e signed-integer " + clip.string() + " pad 0.5 3 trim 0 3")) {
    std::fprintf(stderr, "scaleout_bench: espeak-ng and sox are needed\n");
    return 1;
  }
  const std::string upload = uploadRequest(readText(clip));
  const kel::service::ServiceOptions defaults;
  // Uses the same phrases as the file handed to the services, so the bare decoders search the same
  // grammar.
  kel::service::RecognizerModel model{
      defaults.acousticModel, defaults.dictionary, defaults.languageModel,
      kel::service::phraseGrammar(kel::service::parsePhrases(kPhrases))};

  try {
    kel::test::PostgresServer server({.durable = true, .maxConnections = 200, .statistics = true});
    server.query("kel", "CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
    const std::string url = server.url();
    // Port 0 lets the system pick a free one, which Process then reads from the log; many services
    // can thus run side by side.
    const std::vector<std::string> common = {"--listen", "127.0.0.1:0", "--key-file",
                                             (dir / "keys").string(), "--phrases",
                                             (dir / "phrases").string(), "--result-wait", "60",
                                             // every client comes from 127.0.0.1
                                             "--max-per-address", "1024"};
    auto withCommon = [&](std::vector<std::string> words) {
      words.insert(words.end(), common.begin(), common.end());
      return words;
    };
    // The two front ends serve every row and the size run. Declared after the server, they are
    // stopped before it, on an exception too.
    std::vector<std::unique_ptr<Process>> fronts;
    for (int n = 0; n < 2; ++n) {
      fronts.push_back(
          std::make_unique<Process>(withCommon({"--role", "front", "--store", url, "--data-dir",
                                                (dir / ("front-" + std::to_string(n))).string()}),
                                    dir / ("front-" + std::to_string(n) + ".log"), "listening on"));
    }

    std::printf(
        "kel-speech-service scale-out, 3-second clips at %d Hz with a phrase grammar, %d "
        "jobs per decoder, %u cores, load %.1f at the start\n",
        rate, jobsPerDecoder, cores, loadAverage());
    std::printf(
        "PostgreSQL: one server on a Unix socket, fsync on; two front ends; worker "
        "processes with one decoder each; %uN+2 clients\n",
        clientsPerDecoder);
    std::printf(
        "data folder: one process with as many decoders; bare: as many decoders in one "
        "process, no service, the same file read and resampled the same way\n");
    std::printf(
        "x1 columns: jobs/s over N times the same at N = 1; cpu: ms of CPU per job (bare: the "
        "decoders; folder: its process; pg: workers and front ends; db: the database's)\n\n");
    std::printf("%3s %8s %5s %8s %5s %8s %5s %9s %7s %9s %9s %8s %6s %6s %5s\n", "N", "bare/s",
                "x1", "folder/s", "x1", "pg/s", "x1", "pg/folder", "pg/bare", "cpu bare",
                "cpu fold", "cpu pg", "db", "front%", "load");
    // Rates of the row with one worker, by which the x1 columns divide. They are set in the first
    // pass of the loop, which always runs because maxWorkers is at least 1.
    double bareOne = 0;
    double folderOne = 0;
    double pgOne = 0;
    int status = 0;
    int row = 0;
    int pgJobs = 0;
    WaitSampler waits(server);
    // Comes after the front ends have started, so that statements from their start stay out of the
    // table.
    server.query("kel", "SELECT pg_stat_statements_reset()");
    // The server logs the time of every statement from here to the end of the PostgreSQL runs:
    // a COMMIT's includes its flush and the locks it waits for, which pg_stat_statements leaves
    // out.
    server.query("kel", "ALTER SYSTEM SET log_min_duration_statement = 0");
    // ALTER SYSTEM only writes the setting down; the running server takes it up at this reload.
    server.query("kel", "SELECT pg_reload_conf()");
    // With --max-workers 3 the rows are 1 and 2. A value above 8 adds no rows, though the size run
    // further down does use it.
    for (const unsigned workers : {1u, 2u, 4u, 8u}) {
      if (workers > maxWorkers) break;
      // The work grows with the workers, so rows take about equally long if the rate scales: 60
      // jobs per decoder and 4 workers make 240 jobs. With 2 clients per decoder, 10 clients send
      // them.
      const int jobs = jobsPerDecoder * static_cast<int>(workers);
      const int clients = static_cast<int>(clientsPerDecoder * workers + 2);
      const double loadBefore = loadAverage();
      const Bare bare = bareRate(model, clip, workers, jobsPerDecoder);

      Load folder;
      Load pg;
      double folderCpu = 0;
      double pgCpu = 0;
      double frontsCpu = 0;
      double databaseCpu = 0;
      auto runFolder = [&] {
        // Lives only inside this lambda, so it has ended before the other store is measured.
        Process all(withCommon({"--role", "all", "--workers", std::to_string(workers), "--data-dir",
                                (dir / ("folder-" + std::to_string(workers))).string()}),
                    dir / ("folder-" + std::to_string(workers) + ".log"), "listening on");
        // Warm-up of two jobs per worker with its result dropped. The CPU reading comes after it,
        // which keeps start-up and model loading out of the cost per job.
        drive(upload, all.port(), all.port(), static_cast<int>(2 * workers), clients);
        const double before = cpuSeconds(all.pid());
        folder = drive(upload, all.port(), all.port(), jobs, clients);
        folderCpu = (cpuSeconds(all.pid()) - before) / jobs;
      };
      auto runPostgres = [&] {
        // The workers end with this lambda, so each row has exactly its own number of them taking
        // jobs.
        std::vector<std::unique_ptr<Process>> pool;
        for (unsigned n = 0; n < workers; ++n) {
          const std::string name = "worker-" + std::to_string(workers) + "-" + std::to_string(n);
          pool.push_back(
              std::make_unique<Process>(withCommon({"--role", "worker", "--workers", "1", "--store",
                                                    url, "--data-dir", (dir / name).string()}),
                                        dir / (name + ".log"), "decoding with"));
        }
        const int a = fronts[0]->port();
        const int b = fronts[1]->port();
        drive(upload, a, b, static_cast<int>(2 * workers), clients);
        const auto serviceCpu = [&] {
          double total = cpuSeconds(fronts[0]->pid()) + cpuSeconds(fronts[1]->pid());
          for (const auto& worker : pool) total += cpuSeconds(worker->pid());
          return total;
        };
        const double frontsBefore = cpuSeconds(fronts[0]->pid()) + cpuSeconds(fronts[1]->pid());
        const double serviceBefore = serviceCpu();
        const double databaseBefore = treeCpuSeconds(server.pid());
        waits.start();
        pg = drive(upload, a, b, jobs, clients);
        waits.stop();
        pgJobs += jobs;
        pgCpu = (serviceCpu() - serviceBefore) / jobs;
        // CPU seconds over elapsed seconds, as a percentage of one core: 3 CPU seconds in a
        // 10-second run print as 30. Two busy front ends together can pass 100.
        frontsCpu = (cpuSeconds(fronts[0]->pid()) + cpuSeconds(fronts[1]->pid()) - frontsBefore) /
                    pg.seconds * 100;
        databaseCpu = (treeCpuSeconds(server.pid()) - databaseBefore) / jobs;
      };
      // Alternate which store goes first, so neither always meets a warmer machine.
      if (row++ % 2 == 0) {
        // The rows for 1 and 4 workers start with the folder, those for 2 and 8 with PostgreSQL.
        runFolder();
        runPostgres();
      } else {
        runPostgres();
        runFolder();
      }
      // Set before the row is printed, so the first row shows 1.00. Later, 300 jobs a second with
      // 4 workers against 80 with one is 300 / (4 * 80), or 0.94.
      if (workers == 1) {
        bareOne = bare.jobsPerSecond;
        folderOne = folder.jobsPerSecond;
        pgOne = pg.jobsPerSecond;
      }
      const double load = (loadBefore + loadAverage()) / 2;
      std::printf(
          "%3u %8.1f %5.2f %8.1f %5.2f %8.1f %5.2f %9.2f %7.2f %9.1f %9.1f %8.1f %6.1f %6.0f "
          "%5.1f%s\n",
          workers, bare.jobsPerSecond, bare.jobsPerSecond / (workers * bareOne),
          folder.jobsPerSecond, folder.jobsPerSecond / (workers * folderOne), pg.jobsPerSecond,
          pg.jobsPerSecond / (workers * pgOne), pg.jobsPerSecond / folder.jobsPerSecond,
          pg.jobsPerSecond / bare.jobsPerSecond, bare.cpuPerJob * 1000, folderCpu * 1000,
          pgCpu * 1000, databaseCpu * 1000, frontsCpu, load,
          folder.failures + pg.failures
              ? (" (" + std::to_string(folder.failures + pg.failures) + " jobs failed)").c_str()
              : "");
      // Shows each row as it is done even when the output goes to a file or a pipe.
      std::fflush(stdout);
      if (folder.failures || pg.failures) status = 1;
    }
    std::printf(
        "\ntargets at N = 8: pg x1 >= 0.95 and folder x1 >= 0.95 (of N x one worker); pg/folder "
        ">= 0.95\nfront%%: CPU of the two front ends in %% of one core; load: the one-minute load "
        "average over the row (the machine is shared)\n\n");

    // Where the database's time went in the PostgreSQL runs.
    std::printf("statements by total time (%d jobs): calls, mean ms, max ms, total s\n", pgJobs);
    // Runs of white space in a query are folded into one blank, so a statement written over
    // several lines prints on one.
    for (const auto& line : server.query(
             "kel",
             "SELECT calls, round(mean_exec_time::numeric, 3), round(max_exec_time::numeric, 1), "
             "round((total_exec_time / 1000)::numeric, 2), left(regexp_replace(query, '\\s+', ' ', "
             "'g'), 70) FROM pg_stat_statements ORDER BY total_exec_time DESC LIMIT 8")) {
      std::printf("  %s\n", line.c_str());
    }
    waits.print();
    // Turned off before the memory and size runs, so that printCommits() reads the durations of
    // the table's runs only.
    server.query("kel", "ALTER SYSTEM RESET log_min_duration_statement");
    server.query("kel", "SELECT pg_reload_conf()");
    printCommits(serverLog(url));

    // The memory of a decoder: the resident size of worker processes with one and with three.
    for (const bool grammar : {true, false}) {
      double resident[2] = {};
      for (const int decoders : {1, 3}) {
        // Built without withCommon(), which would always add --phrases; the second pass has to run
        // without a grammar.
        std::vector<std::string> words = {
            "--role",  "worker", "--workers",  std::to_string(decoders),
            "--store", url,      "--data-dir", (dir / "memory").string()};
        if (grammar) words.insert(words.end(), {"--phrases", (dir / "phrases").string()});
        Process worker(words, dir / "memory.log", "decoding with");
        // The difference between three decoders and one is shared by two: 90 MB and 130 MB make 20
        // MB for each more. Each worker ends before the next starts, so they can use the same
        // folder and log.
        resident[decoders == 1 ? 0 : 1] = residentMegabytesOf(worker.pid());
      }
      std::printf(
          "memory of a worker process with %s: %.1f MB with one decoder, %.1f MB each more\n",
          grammar ? "the phrase grammar" : "the full language model", resident[0],
          (resident[1] - resident[0]) / 2);
    }

    if (sizeJobs > 0) {
      const unsigned workers = maxWorkers;
      std::vector<std::unique_ptr<Process>> pool;
      for (unsigned n = 0; n < workers; ++n) {
        const std::string name = "size-" + std::to_string(n);
        pool.push_back(
            std::make_unique<Process>(withCommon({"--role", "worker", "--workers", "1", "--store",
                                                  url, "--data-dir", (dir / name).string()}),
                                      dir / (name + ".log"), "decoding with"));
      }
      // Failures here are printed with the sizes but do not change the exit status.
      const Load size = drive(upload, fronts[0]->port(), fronts[1]->port(), sizeJobs,
                              static_cast<int>(clientsPerDecoder * workers + 2));
      // A plain VACUUM makes the space of dead rows reusable but gives back only empty pages at a
      // table's end, so the sizes below can still include such space. The total sizes also count
      // indexes and TOAST data.
      server.query("kel", "VACUUM kel_jobs, kel_audio");
      for (const auto& line : server.query(
               "kel",
               "SELECT (SELECT count(*) FROM kel_jobs), (SELECT count(*) FROM kel_audio), "
               "pg_size_pretty(pg_database_size('kel')), pg_size_pretty(pg_total_relation_size("
               "'kel_audio')), pg_size_pretty(pg_total_relation_size('kel_jobs'))")) {
        std::printf(
            "\nafter %d more jobs (%.1f jobs/s, %d failed): jobs|audio rows|database|kel_audio|"
            "kel_jobs = %s\n",
            sizeJobs, size.jobsPerSecond, size.failures, line.c_str());
      }
    }
    return status;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "scaleout_bench: %s\n", error.what());
    return 1;
  }
}
