// What clients that wait and clients that bring phrase lists cost kel-speech-service, each
// --service given (an earlier build, say) measured the same way, in turn, in one run:
//
// slots   with --max-bodies B, W transcriptions from W addresses send their whole bodies (in
//         batches of B/2, each taken before the next) and wait: the service is a front end on a
//         PostgreSQL store made for the bench, and no worker takes the jobs, which stay queued.
//         Then 70 uploads from another address are sent one after another, and the bench
//         prints how many were refused (503) and how many bodies the service counts as open.
//         Beside it, the same with nobody waiting: the floor, where nothing is refused.
// caches  N transcriptions, each with a phrase list of its own; the service's resident memory
//         is printed every step lists. Beside it, N transcriptions that all bring one list (the
//         floor: what decoding and answering cost when nothing new is compiled). The difference
//         is what the caches of lists and compiled searches hold; it must stop growing once
//         they are full.
//
//   slots_and_caches_bench [--waiting W] [--max-bodies B] [--lists N] [--step N] [--workers N]
//                          [--service PATH]...
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/postgres_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kKey = "bench-key-5f0a9c2e71";
constexpr const char* kBoundary = "bench-boundary-1b7e";
// Words every English dictionary of the model knows.
constexpr const char* kWords[] = {
    "the",   "one",   "two",    "three", "four",  "five",  "six",    "seven",   "eight", "nine",
    "ten",   "open",  "close",  "turn",  "on",    "off",   "light",  "door",    "front", "back",
    "play",  "stop",  "music",  "time",  "what",  "is",    "it",     "red",     "green", "blue",
    "left",  "right", "up",     "down",  "start", "next",  "call",   "home",    "car",   "water",
    "table", "chair", "window", "house", "city",  "river", "garden", "kitchen", "warm",  "cold"};

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

double statusMiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field)) / 1024.0;
  }
  return 0;
}

// A second of a quiet tone, 16 kHz mono 16-bit.
std::string toneWav() {
  constexpr int kRate = 16000;
  std::string samples;
  for (int n = 0; n < kRate; ++n) {
    const auto value = static_cast<std::int16_t>(800 * ((n / 20) % 2 ? 1 : -1));
    samples.append(reinterpret_cast<const char*>(&value), 2);
  }
  const auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); };
  const auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<char*>(&v), 2); };
  return "RIFF" + u32(36 + static_cast<std::uint32_t>(samples.size())) + "WAVEfmt " + u32(16) +
         u16(1) + u16(1) + u32(kRate) + u32(kRate * 2) + u16(2) + u16(16) + "data" +
         u32(static_cast<std::uint32_t>(samples.size())) + samples;
}

// List number n: 400 phrases of 6 words, under the 16 KiB a list may hold.
std::string phraseList(unsigned n) {
  std::mt19937 random(n);
  std::string list;
  for (int phrase = 0; phrase < 400; ++phrase) {
    for (int word = 0; word < 6; ++word) {
      list += kWords[random() % std::size(kWords)];
      list += word == 5 ? '\n' : ' ';
    }
  }
  return list;
}

class Service {
 public:
  Service(const std::string& binary, const fs::path& work, const std::string& name,
          unsigned workers, const std::vector<std::string>& more = {}) {
    const fs::path log = work / (name + ".log");
    fs::remove_all(work / name);
    std::vector<std::string> words = {binary,
                                      "--listen",
                                      "127.0.0.1:0",
                                      "--key-file",
                                      (work / "keys").string(),
                                      "--workers",
                                      std::to_string(workers),
                                      "--data-dir",
                                      (work / name).string()};
    words.insert(words.end(), more.begin(), more.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + binary);
    constexpr std::string_view kListening = "listening on http://127.0.0.1:";
    for (const auto start = Clock::now(); Clock::now() < start + 300s;) {
      const std::string text = readText(log);
      if (const auto at = text.find(kListening); at != std::string::npos) {
        port_ = std::atoi(text.c_str() + at + kListening.size());
        return;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the service ended at start: " + text);
      }
      std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("the service did not start: " + readText(log));
  }
  ~Service() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A request over loopback from source (an address of 127.0.0.0/8), sent whole; the connection,
// or -1.
int sendFrom(int port, const std::string& source, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &address.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return fd;
}

// What the service sends on fd, read until it closes.
std::string replyOf(int fd) {
  std::string reply;
  char buffer[16384];
  for (ssize_t n; fd >= 0 && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  return reply;
}

int statusOf(int fd) {
  const std::string reply = replyOf(fd);
  return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
}

std::string formPart(const std::string& name, const std::string& value,
                     const std::string& file = {}) {
  return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
         "\"" + (file.empty() ? "" : "; filename=\"" + file + "\"") + "\r\n\r\n" + value + "\r\n";
}

std::string post(const std::string& target, const std::string& headers, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
         "Content-Type: multipart/form-data; boundary=" + kBoundary +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A transcription (with phrases when not empty).
std::string transcription(const std::string& wav, const std::string& phrases) {
  const std::string body = formPart("model", "m") +
                           (phrases.empty() ? "" : formPart("phrases", phrases)) +
                           formPart("file", wav, "a.wav") + "--" + kBoundary + "--\r\n";
  return post("/v1/audio/transcriptions", std::string("Authorization: Bearer ") + kKey + "\r\n",
              body);
}

// A native upload, as the library sends it.
std::string upload(const std::string& wav) {
  return post(
      "/1/api/async/recognizespeech/v1", "",
      formPart("file", wav, "a.wav") + formPart("apikey", kKey) + "--" + kBoundary + "--\r\n");
}

// The value of a line of the service's /metrics.
std::string metric(int port, const std::string& name) {
  const std::string page =
      replyOf(sendFrom(port, "127.0.0.1", "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const auto at = page.find("\n" + name + " ");
  if (at == std::string::npos) return "?";
  const auto from = at + name.size() + 2;
  return page.substr(from, page.find('\n', from) - from);
}

// waiting transcriptions wait behind a long job; then 70 uploads come from another address.
void measureSlots(const std::string& binary, const fs::path& work, const std::string& name,
                  kel::test::PostgresServer& database, unsigned waiting, unsigned maxBodies) {
  Service service(binary, work, name, 1,
                  {"--max-bodies", std::to_string(maxBodies), "--max-connections", "4096", "--role",
                   "front", "--store", database.url(database.freshDatabase())});
  const std::string wav = toneWav();
  const std::string request = transcription(wav, "");
  std::vector<int> held;
  for (unsigned n = 0; n < waiting; ++n) {
    const std::string source =
        "127.0." + std::to_string(1 + n / 250) + "." + std::to_string(2 + n % 250);
    held.push_back(sendFrom(service.port(), source, request));
    // In batches, each taken before the next comes, so that no more bodies arrive at once than
    // --max-bodies: what is measured is what the waiting hold, not a burst.
    if ((n + 1) % (maxBodies / 2 + 1) == 0) {
      for (const auto start = Clock::now(); Clock::now() < start + 10s;) {
        if (metric(service.port(), "kel_http_bodies_open") == "0") break;
        std::this_thread::sleep_for(20ms);
      }
    }
  }
  // Until every body is in (a service that refuses some never gets there).
  const std::string all = std::to_string(waiting);
  for (const auto start = Clock::now(); Clock::now() < start + 120s;) {
    if (metric(service.port(), "kel_jobs{state=\"queued\"}") == all) break;
    std::this_thread::sleep_for(50ms);
  }
  const std::string queued = metric(service.port(), "kel_jobs{state=\"queued\"}");
  const std::string bodies = metric(service.port(), "kel_http_bodies_open");
  unsigned refused = 0;
  const std::string native = upload(wav);
  for (int n = 0; n < 70; ++n) {
    if (statusOf(sendFrom(service.port(), "127.0.9.1", native)) != 200) ++refused;
  }
  std::printf(
      "%-8s slots: %4u waiting, --max-bodies %3u: %s queued, %s bodies open, %u of 70 "
      "uploads from another address refused\n",
      name.c_str(), waiting, maxBodies, queued.c_str(), bodies.c_str(), refused);
  // The waiting clients the service answered already (refused), by status.
  std::map<int, unsigned> early;
  unsigned unsent = 0;
  for (const int fd : held) {
    pollfd ready{fd, POLLIN, 0};
    if (fd < 0) {
      ++unsent;
    } else if (::poll(&ready, 1, 0) == 1) {
      ++early[statusOf(fd)];
    } else {
      ::close(fd);
    }
  }
  for (const auto& [status, count] : early)
    std::printf("         %u waiting answered %d\n", count, status);
  if (unsent > 0) std::printf("         %u waiting could not connect\n", unsent);
}

// Sends lists transcriptions (list n for the n-th when distinct, list 0 for all otherwise) from
// workers clients at once; prints the resident memory every step.
void measure(const std::string& binary, const fs::path& work, const std::string& name,
             unsigned workers, unsigned lists, unsigned step, bool distinct) {
  Service service(binary, work, name, workers, {"--phrases", (work / "phrases").string()});
  const std::string wav = toneWav();
  std::printf("%-8s %-9s lists:", name.c_str(), distinct ? "distinct" : "one");
  std::printf(" 0=%.0f", statusMiB(service.pid(), "VmRSS:"));
  unsigned failed = 0;
  for (unsigned done = 0; done < lists; done += step) {
    std::atomic<unsigned> next{done};
    std::atomic<unsigned> refused{0};
    const unsigned until = std::min(lists, done + step);
    std::vector<std::thread> clients;
    for (unsigned c = 0; c < workers; ++c) {
      clients.emplace_back([&] {
        for (unsigned n; (n = next++) < until;) {
          const int fd = sendFrom(service.port(), "127.0.0.1",
                                  transcription(wav, phraseList(distinct ? n + 1 : 0)));
          if (statusOf(fd) != 200) ++refused;
        }
      });
    }
    for (auto& client : clients) client.join();
    failed += refused;
    std::printf(" %u=%.0f", until, statusMiB(service.pid(), "VmRSS:"));
    std::fflush(stdout);
  }
  std::printf(" MiB (peak %.0f MiB, %u not 200)\n", statusMiB(service.pid(), "VmHWM:"), failed);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned lists = 210;
  unsigned step = 30;
  unsigned workers = 4;
  unsigned waiting = 20;
  unsigned maxBodies = 16;
  std::vector<std::string> services;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--lists") lists = static_cast<unsigned>(std::atoi(argv[i + 1]));
    if (flag == "--step") step = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--workers") workers = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--service") services.emplace_back(argv[i + 1]);
    if (flag == "--waiting") waiting = static_cast<unsigned>(std::atoi(argv[i + 1]));
    if (flag == "--max-bodies") maxBodies = static_cast<unsigned>(std::atoi(argv[i + 1]));
  }
  if (services.empty()) services.emplace_back(KEL_BENCH_SERVICE_BINARY);
  // A connection a waiting client: as many descriptors as may be, here and in the service.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  const fs::path work =
      fs::temp_directory_path() / ("slots_and_caches_bench." + std::to_string(getpid()));
  fs::create_directories(work);
  std::ofstream(work / "keys") << kKey << "\n";
  std::ofstream(work / "phrases") << "open the door\n";
  std::printf("caches: %u transcriptions of 1 s, each with a list of 400 phrases, %u workers\n",
              lists, workers);
  try {
    kel::test::PostgresServer database;
    for (std::size_t n = 0; n < services.size(); ++n) {
      const std::string name = "service" + std::to_string(n + 1);
      std::printf("%s: %s\n", name.c_str(), services[n].c_str());
      for (const unsigned held : {0u, waiting}) {
        measureSlots(services[n], work, name, database, held, maxBodies);
      }
      for (const bool distinct : {false, true}) {
        measure(services[n], work, name, workers, lists, step, distinct);
      }
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "slots_and_caches_bench: %s\n", error.what());
    fs::remove_all(work);
    return 1;
  }
  fs::remove_all(work);
  return 0;
}
