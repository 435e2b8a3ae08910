// What the phrase lists of requests cost in memory: kel-speech-service takes N transcriptions,
// each with a phrase list of its own, and its resident memory is printed every step lists;
// beside it, in the same run, the same service takes N transcriptions that all bring one list
// (the floor: what decoding and answering cost when nothing new is compiled). The difference
// is what the caches of lists and compiled searches hold; it must stop growing once they are
// full. Each --service given (an earlier build, say) is measured the same way, in turn.
//
//   phrase_memory_bench [--lists N] [--step N] [--workers N] [--service PATH]...
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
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
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves the declaration of environ to the program; it is handed to posix_spawn so that the
// service inherits this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kKey = "bench-key-5f0a9c2e71";
// Must not occur inside any part of the body, or the form would be cut there; neither the word
// lists nor the tone's samples can contain it.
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

// Finds the line of /proc/<pid>/status that begins with field, which must include its colon
// ("VmRSS:"). The kernel gives the figure in kB, so 204800 becomes 200 MiB. Returns 0 when the
// process is gone or the line is absent.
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
    // The sign flips every 20 samples, so a period is 40 samples: a square wave of 16000 / 40 =
    // 400 Hz with amplitude 800.
    const auto value = static_cast<std::int16_t>(800 * ((n / 20) % 2 ? 1 : -1));
    samples.append(reinterpret_cast<const char*>(&value), 2);
  }
  // Both helpers copy the bytes in the host's order; WAV fields are little-endian, so the host
  // must be too.
  const auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<char*>(&v), 4); };
  const auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<char*>(&v), 2); };
  // The first size counts what follows it: 4 bytes of "WAVE", 24 of the fmt chunk and 8 of the
  // data chunk's header make 36, plus 32000 bytes of samples.
  return "RIFF" + u32(36 + static_cast<std::uint32_t>(samples.size())) + "WAVEfmt " + u32(16) +
         u16(1) + u16(1) + u32(kRate) + u32(kRate * 2) + u16(2) + u16(16) + "data" +
         u32(static_cast<std::uint32_t>(samples.size())) + samples;
}

// List number n: 400 phrases of 6 words, under the 16 KiB a list may hold.
std::string phraseList(unsigned n) {
  // Seeding with n makes list n the same in each run and for each service measured, so their
  // figures can be compared. With words of 4.12 letters on average plus a separator, 2400 words
  // come to about 12 KiB.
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

// Owns one running service process: the constructor returns only once the service has logged its
// port, and the destructor stops it.
class Service {
 public:
  Service(const std::string& binary, const fs::path& work, const std::string& name,
          unsigned workers) {
    const fs::path log = work / (name + ".log");
    // Both measurements of a binary use the same name, so the data directory of the earlier one is
    // removed and the service starts without it.
    fs::remove_all(work / name);
    std::vector<std::string> words = {binary,
                                      "--listen",
                                      "127.0.0.1:0",
                                      "--key-file",
                                      (work / "keys").string(),
                                      "--phrases",
                                      (work / "phrases").string(),
                                      "--workers",
                                      std::to_string(workers),
                                      "--data-dir",
                                      (work / name).string()};
    // These pointers reach into words, which must stay alive and unchanged until posix_spawn has
    // returned.
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC matters: the loop below looks for the listening line in this log, and one left by
    // the previous service of the same name would give a dead port.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + binary);
    constexpr std::string_view kListening = "listening on http://127.0.0.1:";
    // The service is asked for port 0, so the system picks a free one and the log is the only
    // place to learn it. It is polled every 10 ms for up to 300 s.
    for (const auto start = Clock::now(); Clock::now() < start + 300s;) {
      const std::string text = readText(log);
      if (const auto at = text.find(kListening); at != std::string::npos) {
        port_ = std::atoi(text.c_str() + at + kListening.size());
        return;
      }
      // With WNOHANG this returns 0 while the child runs and its pid once it has ended, so an
      // early exit is reported with the log at once instead of after the full wait.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the service ended at start: " + text);
      }
      std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("the service did not start: " + readText(log));
  }
  // Waiting after SIGTERM reaps the child and ensures it is gone before the next service takes
  // over the same log and data directory.
  ~Service() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would signal and wait for the same pid twice.
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// One transcription with phrases over loopback; its status.
int transcribe(int port, const std::string& wav, const std::string& phrases) {
  std::string body;
  for (const auto& [name, value] :
       {std::pair<const char*, std::string>{"model", "m"}, {"phrases", phrases}}) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
            "\"\r\n\r\n" + value + "\r\n";
  }
  body += std::string("--") + kBoundary +
          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\n" + wav +
          "\r\n--" + kBoundary + "--\r\n";
  const std::string request =
      std::string("POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
      "Authorization: Bearer " + kKey +
      "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  // MSG_NOSIGNAL turns a connection closed by the service into an error return; otherwise SIGPIPE
  // would end the whole benchmark. A failed connect or short send leaves the reply empty, which
  // yields status 0.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    // Content-Length of the reply is not parsed: reading goes on until the service closes the
    // connection or recv fails.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
  }
  ::close(fd);
  // In "HTTP/1.1 200 OK" the status starts at offset 9, and atoi stops at the space after it.
  return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
}

// Sends lists transcriptions (list n for the n-th when distinct, list 0 for all otherwise) from
// workers clients at once; prints the resident memory every step.
void measure(const std::string& binary, const fs::path& work, const std::string& name,
             unsigned workers, unsigned lists, unsigned step, bool distinct) {
  // A fresh process for each measurement, so nothing cached for an earlier one counts in this one.
  Service service(binary, work, name, workers);
  const std::string wav = toneWav();
  std::printf("%-8s %-9s lists:", name.c_str(), distinct ? "distinct" : "one");
  std::printf(" 0=%.0f", statusMiB(service.pid(), "VmRSS:"));
  unsigned failed = 0;
  // Clients are started and joined anew in each step, so memory is read while no request is in
  // flight. With 70 lists and a step of 30 the readings come at 30, 60 and 70.
  for (unsigned done = 0; done < lists; done += step) {
    std::atomic<unsigned> next{done};
    std::atomic<unsigned> refused{0};
    const unsigned until = std::min(lists, done + step);
    std::vector<std::thread> clients;
    for (unsigned c = 0; c < workers; ++c) {
      clients.emplace_back([&] {
        // The atomic increment gives each number to exactly one client. Each client overshoots
        // until once before it stops, which does no harm because next is set anew for the
        // following step.
        for (unsigned n; (n = next++) < until;) {
          // Distinct lists are numbered from 1, while list 0 is kept for the run with one list. A
          // failed connection returns 0 and so counts as refused too.
          if (transcribe(service.port(), wav, phraseList(distinct ? n + 1 : 0)) != 200) ++refused;
        }
      });
    }
    for (auto& client : clients) client.join();
    failed += refused;
    std::printf(" %u=%.0f", until, statusMiB(service.pid(), "VmRSS:"));
    std::fflush(stdout);
  }
  // VmHWM is the kernel's high-water mark of resident memory, so it also shows peaks that fell
  // between two readings.
  std::printf(" MiB (peak %.0f MiB, %u not 200)\n", statusMiB(service.pid(), "VmHWM:"), failed);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned lists = 210;
  unsigned step = 30;
  unsigned workers = 4;
  std::vector<std::string> services;
  // Arguments are taken in pairs of flag and value; an unknown flag is skipped with its value, and
  // a last flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--lists") lists = static_cast<unsigned>(std::atoi(argv[i + 1]));
    // At least 1, since a step of 0 would keep the loop in measure from advancing.
    if (flag == "--step") step = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--workers") workers = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--service") services.emplace_back(argv[i + 1]);
  }
  if (services.empty()) services.emplace_back(KEL_BENCH_SERVICE_BINARY);
  // The process id keeps benchmarks that run at the same time out of each other's files.
  const fs::path work =
      fs::temp_directory_path() / ("phrase_memory_bench." + std::to_string(getpid()));
  fs::create_directories(work);
  // The service reads its accepted key from here, and transcribe sends the same one. The temporary
  // stream closes at the end of the statement, so the file is complete before a service starts.
  std::ofstream(work / "keys") << kKey << "\n";
  std::ofstream(work / "phrases") << "open the door\n";
  std::printf("%u transcriptions of 1 s, each with a list of 400 phrases, %u workers and clients\n",
              lists, workers);
  try {
    for (std::size_t n = 0; n < services.size(); ++n) {
      const std::string name = "service" + std::to_string(n + 1);
      std::printf("%s: %s\n", name.c_str(), services[n].c_str());
      // The run with one list comes first, so the floor is printed above the figures to compare
      // with it.
      for (const bool distinct : {false, true}) {
        measure(services[n], work, name, workers, lists, step, distinct);
      }
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "phrase_memory_bench: %s\n", error.what());
    fs::remove_all(work);
    return 1;
  }
  fs::remove_all(work);
  return 0;
}
