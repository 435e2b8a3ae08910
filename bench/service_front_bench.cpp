// kel-speech-service's front end against hostile and many clients, over loopback, side by side
// with nginx (the reference for how a server treats its clients, set up with the same limits:
// client_header_timeout, large_client_header_buffers, limit_conn, backlog) and a minimal
// loopback server that answers at once and does nothing else (the floor of a round trip here).
// Rounds alternate between the servers. Printed:
//
//   - probe latency from 127.0.0.1 while 200 slowloris connections drip from 127.0.0.2, and how
//     many of the attacker's connections were refused at once;
//   - resident memory before and at the peak of 8 header floods of 100 MiB;
//   - 1000 connections at once: answered, reset;
//   - status latency with 0 and with 1000 result requests waiting (kel-speech-service only);
//   - the time from SIGTERM to exit under slowloris, and a second instance on the same port;
//   - the listen backlog;
//   - bodies: probe latency and a key holder's uploads while 1024 connections from 16 addresses
//     (127.0.0.2 to .17, 64 each) drip one body byte every 4 s; the service CPU of a 0.6 MB body
//     in one-byte chunks against 64 KiB chunks; the peak spool of 30 wrong-key 60 MB uploads
//     with the key after the file and before it; the answer to a 4 MiB WAV at 1000 Hz and to
//     audio longer than --max-audio (kel-speech-service only: these are its own rules).
//
//   - receiving: the front end's CPU for an upload of 265 KB against a minimal receiver doing
//     the same (recv in 64 KiB pieces, delimiter search, spool write, with and without fsync),
//     alternating; target: at most twice the receiver's.
//
//   service_front_bench [--rounds N] [--drip-seconds N] [--only bodies|receiving]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Drives real server processes and raw TCP clients from one program and prints what the clients
// see. The main function starts the servers in a temporary folder, waits for each to answer HTTP,
// then runs its measurements one after another; nearly all of them open sockets through
// connectFrom, write with sendAll and read until the peer closes. Where a peak matters, a watcher
// thread samples /proc or the disk while other threads produce the load, and it is joined before
// its result is used. A server's process id is its only handle, so a server has to be stopped
// before its variable is given a new one. Files owns the folder and must outlive the servers that
// use it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// This one key is written to the service's key file and sent in forms and query strings, so
// changing it here keeps both sides in step.
constexpr const char* kKey = "bench-key-0c3e8d71";

double mib(std::size_t bytes) {
  return static_cast<double>(bytes) / 1048576.0;
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// The machine's load average over the last minute.
std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one.empty() ? "unknown" : one;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// True only if the shell reports exit status 0, so a tool that is not installed gives false like
// one that failed. The text goes through a shell, which is why callers put paths in single quotes.
bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

int connectFrom(int port, const char* source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Bounds each send and receive to 20 s, so a server that neither answers nor closes delays the
  // run instead of hanging it.
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // The port stays 0 from the zero initialisation, which lets the kernel choose a free source
  // port; only the address is fixed.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may take only part of the bytes. It stops silently when the peer has closed
// or the timeout passes, so callers learn the outcome from the answer they read next, which a
// server may send before it has taken the whole request.
void sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// The answer's status, 0 for none; reset tells whether the connection ended with a reset.
int readStatus(int fd, bool* reset = nullptr) {
  std::string reply;
  char buffer[16384];
  ssize_t n = 0;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, n);
  // recv returns 0 for an orderly close and -1 for a reset or a timeout, so errno is only looked
  // at when n is negative.
  if (reset) *reset = n < 0 && errno == ECONNRESET;
  // In "HTTP/1.1 200 OK" the code starts at index 9, and atoi stops at the space after it, giving
  // 200. The length test makes sure all three digits have arrived.
  return reply.rfind("HTTP/1.", 0) == 0 && reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
}

// One whole round trip on a new connection. "Connection: close" matters because readStatus reads
// until the peer closes; on a connection kept open it would return only after the 20 s timeout. 0
// stands for both a failed connection and a missing answer.
int getStatus(int port, const std::string& target) {
  const int fd = connectFrom(port, "127.0.0.1");
  if (fd < 0) return 0;
  sendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const int status = readStatus(fd);
  ::close(fd);
  return status;
}

std::size_t residentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The line gives the size in kB after the six characters of "VmRSS:", and stoull skips the
    // padding, so "VmRSS:  2048 kB" becomes 2097152 bytes. A process that is gone has no such file
    // and counts as 0.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// The resident memory of a process and its children (nginx's workers).
std::size_t treeBytes(pid_t pid) {
  std::size_t total = residentBytes(pid);
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
  // Only direct children are added, which covers a master process and its workers but not deeper
  // descendants.
  for (pid_t child; children >> child;) total += residentBytes(child);
  return total;
}

// Binding to port 0 makes the kernel pick a free port, and getsockname reads back which one. The
// socket is closed before returning so that the server started next can bind that port itself.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Any HTTP status counts as listening, whatever its value, since only 0 means that nothing
// answered. It tries every 20 ms and gives up after about 20 s.
bool waitListening(int port) {
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    if (getStatus(port, "/healthz") != 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A server under test: a process, its port and how to probe it.
struct Server {
  std::string name;
  pid_t pid = -1;
  int port = 0;
  std::string probe = "/healthz";

  // Kills without a grace period and then reaps the process, so that its port is free and no
  // zombie is left. The guard is essential: kill with 0 would signal this program's own process
  // group and with -1 every process it may signal. Setting pid to -1 makes a second call do
  // nothing. There is no destructor, so each started server needs an explicit stop.
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// Starts words[0] with the remaining words as arguments and sends its stderr to log, emptied
// first; stdout stays shared with this program. The program must be given as a path, since
// posix_spawn does not search PATH. Returns -1 if the process could not be started.
pid_t spawn(const std::vector<std::string>& words, const fs::path& log) {
  // The argument array needs writable char pointers, so the words are copied and the copy has to
  // live until the spawn call has returned.
  std::vector<std::string> copy = words;
  std::vector<char*> argv;
  for (auto& word : copy) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // posix_spawn returns an error number rather than setting errno. Passing environ hands this
  // program's environment on to the child.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The working folder of one run: key file, phrase list, logs, audio and the services' data
// folders. It is created with a unique name and removed with everything in it on destruction.
struct Files {
  fs::path dir;
  Files() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/kel-front-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before any server is started to read it.
    std::ofstream(dir / "keys") << kKey << "\n";
    std::ofstream(dir / "phrases") << "turn on the kitchen light\nwhat time is it\n";
  }
  ~Files() {
    // The error_code overload keeps remove_all from reporting a failure by exception, which must
    // not leave a destructor.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

// Builds the command line shared by every service start. The data folder is named after the port,
// so data-40001 belongs to the service on port 40001, and spoolPeak's caller rebuilds the same
// name to find it. The single worker lets one long job keep later ones queued.
std::vector<std::string> serviceWords(const Files& files, int port,
                                      const std::vector<std::string>& more) {
  std::vector<std::string> words{KEL_BENCH_SERVICE_BINARY,
                                 "--listen",
                                 "127.0.0.1:" + std::to_string(port),
                                 "--key-file",
                                 (files.dir / "keys").string(),
                                 "--phrases",
                                 (files.dir / "phrases").string(),
                                 "--data-dir",
                                 (files.dir / ("data-" + std::to_string(port))).string(),
                                 "--workers",
                                 "1",
                                 "--log-level",
                                 "warning"};
  // Extra options come last, after the common ones, so an option may appear twice on the command
  // line.
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

// Returns once the service answers /healthz. If it never does, only a message is printed and the
// server is still returned, so the measurements that follow show zeros or failures instead of
// stopping.
Server startService(const Files& files, const std::vector<std::string>& more = {}) {
  Server server{"kel-speech-service"};
  server.port = freePort();
  server.pid = spawn(serviceWords(files, server.port, more), files.dir / "service.log");
  if (!waitListening(server.port)) std::fprintf(stderr, "the service did not start\n");
  return server;
}

Server startNginx(const Files& files) {
  Server server{"nginx"};
  // Without nginx the returned server keeps pid -1, which main takes as "leave nginx out of the
  // comparison". A failed start ends the same way, through stop.
  if (!fs::exists("/usr/sbin/nginx")) return server;
  server.port = freePort();
  const fs::path root = files.dir / "nginx";
  fs::create_directories(root / "html");
  // A plain file named healthz lets nginx answer the same probe path as the service.
  std::ofstream(root / "html" / "healthz") << "{\"status\":\"serving\"}";
  // The same limits as the service's defaults, one worker process like its one front end.
  std::ofstream(root / "nginx.conf")
      << "daemon off; master_process on; worker_processes 1; pid " << (root / "pid").string()
      << ";\nerror_log " << (root / "error.log").string()
      << " crit;\nevents { worker_connections 2048; }\n"
         "http { access_log off; client_body_temp_path "
      << (root / "body").string() << "; limit_conn_zone $binary_remote_addr zone=peer:1m;\n"
      << "  server { listen 127.0.0.1:" << server.port << " backlog=4096; root "
      << (root / "html").string()
      << "; client_header_timeout 10s; large_client_header_buffers 4 8k;"
         " limit_conn peer 64; limit_conn_status 503; keepalive_timeout 0;"
         " location / { } } }\n";
  // "daemon off" in the configuration keeps nginx from forking away, so the spawned pid stays the
  // master process that treeBytes and stop need.
  server.pid = spawn({"/usr/sbin/nginx", "-c", (root / "nginx.conf").string(), "-p", root.string()},
                     root / "stderr.log");
  if (!waitListening(server.port)) {
    std::fprintf(stderr, "nginx did not start\n");
    server.stop();
  }
  return server;
}

// A socket listening on a free loopback port; port is set to it.
int listenOnLoopback(int& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, SOMAXCONN);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return listener;
}

// A thread that answers every connection at once and closes it: the floor of a probe here.
struct MinimalServer {
  int listener = -1;
  int port = 0;
  std::atomic<bool> running{true};
  std::thread thread;
  MinimalServer() {
    listener = listenOnLoopback(port);
    thread = std::thread([this] {
      while (running) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        char buffer[4096];
        (void)::recv(fd, buffer, sizeof buffer, 0);
        sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        ::shutdown(fd, SHUT_WR);
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(fd);
      }
    });
  }
  ~MinimalServer() {
    running = false;
    const int fd = connectFrom(port, "127.0.0.1");
    if (fd >= 0) ::close(fd);
    thread.join();
    ::close(listener);
  }
};

// The least a server does for an upload, the floor the service's front end is measured against:
// it reads the head, then the body in pieces of 64 KiB, finds the form's delimiter in each (and
// across their edges), writes the file part to a spool file, fsyncs it when asked, answers and
// closes. One thread; its CPU is read from the thread's own clock.
struct MinimalReceiver {
  int listener = -1;
  int port = 0;
  bool fsyncs = false;
  fs::path spool;
  std::atomic<bool> running{true};
  std::vector<char> buffer = std::vector<char>(65536);
  std::thread thread;

  MinimalReceiver(fs::path folder, bool syncing) : fsyncs(syncing), spool(std::move(folder)) {
    listener = listenOnLoopback(port);
    thread = std::thread([this] {
      while (running) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (running) serve(fd);
        ::close(fd);
      }
    });
  }
  ~MinimalReceiver() {
    running = false;
    const int fd = connectFrom(port, "127.0.0.1");
    if (fd >= 0) ::close(fd);
    thread.join();
    ::close(listener);
  }
  // The CPU time of the receiving thread so far, in seconds.
  double cpuSeconds() {
    clockid_t clock{};
    timespec used{};
    if (::pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return 0;
    ::clock_gettime(clock, &used);
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
  }

  void serve(int fd) {
    char* data = buffer.data();
    std::size_t have = 0;
    const char* headEnd = nullptr;
    while (!headEnd && have < buffer.size()) {
      const ssize_t n = ::recv(fd, data + have, buffer.size() - have, 0);
      if (n <= 0) return;
      have += static_cast<std::size_t>(n);
      headEnd = static_cast<const char*>(::memmem(data, have, "\r\n\r\n", 4));
    }
    if (!headEnd) return;
    const char* lengthAt = ::strcasestr(data, "content-length:");
    const char* boundaryAt = ::strcasestr(data, "boundary=");
    if (!lengthAt || !boundaryAt || lengthAt > headEnd || boundaryAt > headEnd) return;
    std::size_t left = std::strtoull(lengthAt + 15, nullptr, 10);
    const char* boundaryEnd = boundaryAt + 9;
    while (boundaryEnd < headEnd && *boundaryEnd != '\r' && *boundaryEnd != ';') ++boundaryEnd;
    const std::string delimiter = "\r\n--" + std::string(boundaryAt + 9, boundaryEnd);
    // The body so far: after the head, less what the file part's head takes.
    std::size_t at = static_cast<std::size_t>(headEnd + 4 - data);
    left -= std::min(left, have - at);
    const char* partHead = static_cast<const char*>(::memmem(data + at, have - at, "\r\n\r\n", 4));
    if (!partHead) return;
    at = static_cast<std::size_t>(partHead + 4 - data);
    const std::string path = (spool / ("upload-" + std::to_string(fd))).string();
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0) return;
    bool inFile = true;
    for (;;) {
      if (inFile) {
        const std::size_t size = have - at;
        const auto* end =
            static_cast<const char*>(::memmem(data + at, size, delimiter.data(), delimiter.size()));
        // All but a tail that may begin the delimiter goes to the file.
        const std::size_t ready = end ? static_cast<std::size_t>(end - (data + at))
                                      : size - std::min(size, delimiter.size() - 1);
        if (ready > 0 && ::write(file, data + at, ready) != static_cast<ssize_t>(ready)) break;
        at += ready;
        inFile = !end;
      }
      // What was kept moves to the front; the rest of the body (the key's part) is only read.
      const std::size_t kept = inFile ? have - at : 0;
      std::memmove(data, data + at, kept);
      have = kept;
      at = 0;
      if (left == 0) break;
      const ssize_t n = ::recv(fd, data + have, std::min(buffer.size() - have, left), 0);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
      left -= static_cast<std::size_t>(n);
    }
    if (fsyncs) ::fsync(file);
    ::close(file);
    ::unlink(path.c_str());
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  }
};

struct Latencies {
  std::vector<double> all;
  void add(double value) { all.push_back(value); }
  // Sorts the samples in place, so their order of arrival is lost. With an even count it takes the
  // upper of the two middle values: 1, 2, 3, 4 gives index 2, which is 3. No samples give 0.
  double median() {
    if (all.empty()) return 0;
    std::sort(all.begin(), all.end());
    return all[all.size() / 2];
  }
  double max() { return all.empty() ? 0 : *std::max_element(all.begin(), all.end()); }
};

// 200 slowloris connections from 127.0.0.2, then probes from 127.0.0.1 between drips.
void slowloris(int port, const std::string& probe, Latencies& latencies, int& refused) {
  std::vector<int> attackers;
  refused = 0;
  for (int i = 0; i < 200; ++i) {
    const int fd = connectFrom(port, "127.0.0.2");
    if (fd < 0) {
      ++refused;
      continue;
    }
    // The blank line that ends the headers is never sent, so the server has to keep waiting for
    // the rest of the request.
    sendAll(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\n");
    pollfd one{fd, POLLIN, 0};
    // Readable means the server has already answered or closed. The first 64 fit under the
    // per-address cap and are not checked, because each would wait the full 300 ms for nothing: 64
    // times 300 ms is 19.2 s, longer than the 10 s header timeout that nginx is given.
    if (i >= 64 && ::poll(&one, 1, 300) == 1) ++refused;
    attackers.push_back(fd);
  }
  for (int round = 0; round < 20; ++round) {
    // One more header line on each connection shows progress without finishing the request.
    // Connections already closed by the server just fail the send.
    for (const int fd : attackers) sendAll(fd, "X: y\r\n");
    // The clock starts after the drips, so the sending loop is not counted in the probe's latency.
    const auto started = Clock::now();
    getStatus(port, probe);
    latencies.add(ms(Clock::now() - started));
    std::this_thread::sleep_for(20ms);
  }
  for (const int fd : attackers) ::close(fd);
}

// 8 floods of 100 MiB of header lines; the resident memory before and at its peak.
std::pair<std::size_t, std::size_t> headerFloods(const Server& server) {
  // Gives the server time to settle after the previous measurement, so that the starting figure is
  // not still moving.
  std::this_thread::sleep_for(300ms);
  const std::size_t before = treeBytes(server.pid);
  std::atomic<std::size_t> highest{before};
  std::atomic<bool> flooding{true};
  // Samples every 5 ms and keeps the largest value. Only this thread writes the maximum after its
  // initialisation, so a plain read and store is enough; a peak shorter than the interval can be
  // missed.
  std::thread watcher([&] {
    while (flooding) {
      highest = std::max<std::size_t>(highest, treeBytes(server.pid));
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<std::thread> floods;
  for (int i = 0; i < 8; ++i) {
    floods.emplace_back([&] {
      const int fd = connectFrom(server.port, "127.0.0.1");
      // One buffer of about 1 MiB is built and sent again and again, so the flood costs this
      // program little memory. Each filler line is 71 bytes: 9 for the name, 60 for the value and
      // 2 for the line end.
      std::string lines = "GET / HTTP/1.1\r\n";
      while (lines.size() < (1u << 20)) lines += "X-Flood: " + std::string(60, 'f') + "\r\n";
      for (std::size_t sent = 0; sent < (100u << 20);) {
        const ssize_t n = ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
        // A server that cuts the connection ends the flood here, so 100 MiB is the upper aim and
        // not necessarily the amount sent.
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  for (auto& flood : floods) flood.join();
  // Keeps the watcher running a little past the last flood, to catch memory that grows while the
  // server works off what it had received.
  std::this_thread::sleep_for(100ms);
  flooding = false;
  watcher.join();
  return {before, highest};
}

// 1000 connections opened at once, each with its request; answered and reset counts.
std::pair<int, int> thousand(int port, const std::string& probe) {
  std::vector<int> fds;
  for (int i = 0; i < 1000; ++i) {
    const int fd = connectFrom(port, "127.0.0.1");
    if (fd < 0) continue;
    sendAll(fd, "GET " + probe + " HTTP/1.1\r\nHost: x\r\n\r\n");
    fds.push_back(fd);
  }
  int answered = 0;
  int resets = 0;
  for (const int fd : fds) {
    bool reset = false;
    answered += readStatus(fd, &reset) == 200;
    resets += reset;
    ::close(fd);
  }
  return {answered, resets};
}

// For a listening socket ss shows the backlog in the Send-Q column, the third field: "LISTEN 0
// 4096 ..." gives "4096". Returns "?" when ss is missing or prints nothing usable.
std::string listenBacklog(int port) {
  FILE* pipe =
      ::popen(("ss -Hltn 'sport = :" + std::to_string(port) + "' 2>/dev/null").c_str(), "r");
  if (!pipe) return "?";
  char line[512] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  if (!got) return "?";
  char state[32];
  unsigned long recvQ = 0;
  unsigned long sendQ = 0;
  if (std::sscanf(line, "%31s %lu %lu", state, &recvQ, &sendQ) != 3) return "?";
  return std::to_string(sendQ);
}

// A complete request with the file before the key. The header names the boundary "----" plus
// token, and the body puts two more dashes before it, as multipart requires, hence the six dashes
// here. The closing delimiter ends with two further dashes.
std::string uploadForm(const std::string& wav) {
  const std::string token = "2015080030164022123";
  const std::string body =
      "------" + token +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"wav.wav\"\r\n"
      "Content-Type: audio/wav\r\n\r\n" +
      wav + "\r\n------" + token + "\r\nContent-Disposition: form-data; name=\"apikey\"\r\n\r\n" +
      kKey + "\r\n------" + token + "--\r\n";
  return "POST /1/api/async/recognizespeech/v1 HTTP/1.1\r\nHost: x\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nContent-Type: multipart/form-data; boundary=----" +
         token + "\r\n\r\n" + body;
}

// Only the multipart body, with the key and the order of the two parts chosen by the caller. With
// the key after the file, a server has to take in the whole file before it can judge the key. The
// token must match the one in formHead.
std::string form(const std::string& wav, const std::string& key, bool keyFirst) {
  const std::string token = "2015080030164022123";
  const std::string file = "------" + token +
                           "\r\nContent-Disposition: form-data; name=\"file\"; "
                           "filename=\"wav.wav\"\r\nContent-Type: audio/wav\r\n\r\n" +
                           wav + "\r\n";
  const std::string apikey = "------" + token +
                             "\r\nContent-Disposition: form-data; name=\"apikey\"\r\n\r\n" + key +
                             "\r\n";
  return (keyFirst ? apikey + file : file + apikey) + "------" + token + "--\r\n";
}

// The caller's extra headers have to end in a line break and must say how the body is framed, by
// Content-Length or by chunked transfer.
std::string formHead(const std::string& extra) {
  return "POST /1/api/async/recognizespeech/v1 HTTP/1.1\r\nHost: x\r\n" + extra +
         "Content-Type: multipart/form-data; boundary=----2015080030164022123\r\n\r\n";
}

// Splits the body into HTTP chunks: size in hexadecimal, the bytes, a line break. Five bytes
// "hello" in pieces of 2 become sizes 2, 2 and 1, then the zero chunk that ends the body. The
// piece must not be 0, or the loop would never advance.
std::string chunkedBody(const std::string& body, std::size_t piece) {
  std::string out;
  // A one-byte chunk takes 6 bytes on the wire: "1", a two-byte line end, the byte itself and
  // another line end. Reserving that much avoids regrowing the string while it is built.
  out.reserve(body.size() * (piece == 1 ? 6 : 1) + 64);
  char size[32];
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::size_t n = std::min(piece, body.size() - at);
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size;
    out.append(body, at, n);
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// A 16-bit mono WAV of seconds of noise at rate.
std::string noiseWav(std::uint32_t rate, std::uint32_t dataBytes) {
  std::string wav = "RIFF____WAVEfmt ";
  // Appends the lowest bytes of the value, least significant first, as WAV requires regardless of
  // this machine's byte order.
  const auto le = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) wav += static_cast<char>(value >> (8 * i) & 0xFF);
  };
  wav.replace(4, 4, std::string(4, '\0'));
  le(16, 4);
  le(1, 2);
  le(1, 2);
  le(rate, 4);
  // Bytes per second: one channel of two-byte samples, so 16000 Hz gives 32000.
  le(rate * 2, 4);
  le(2, 2);
  le(16, 2);
  wav += "data";
  le(dataBytes, 4);
  std::uint32_t seed = 12345;
  for (std::uint32_t i = 0; i < dataBytes; ++i) {
    // A linear congruential generator with a fixed start, so every run sends the same bytes. The
    // unsigned arithmetic wraps by definition, and the sample byte comes from bits 16 to 23
    // because the low bits of such a generator repeat quickly.
    seed = seed * 1103515245 + 12345;
    wav += static_cast<char>(seed >> 16);
  }
  // The RIFF size leaves out its own 8-byte header and is filled in once the total is known:
  // 600000 data bytes give 600044 in all and 600036 here.
  const std::uint32_t riff = static_cast<std::uint32_t>(wav.size() - 8);
  for (int i = 0; i < 4; ++i) wav[4 + i] = static_cast<char>(riff >> (8 * i) & 0xFF);
  return wav;
}

// The CPU time a process has used (user and system), in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The second field is the program name in parentheses and may itself hold spaces or parentheses,
  // so the search is for the last one. Two characters further on, field 3 begins.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  // Counts fields as the proc manual does, from 3, so that 14 and 15 are user and system time.
  // Both are in clock ticks: 150 + 50 ticks at 100 per second are 2 s.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Covers all threads of this program, so it is meaningful for one sender only while no other
// thread is busy.
double ownCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Sends request from source and reads the answer; its status.
int exchange(int port, const char* source, const std::string& request) {
  const int fd = connectFrom(port, source);
  if (fd < 0) return 0;
  sendAll(fd, request);
  const int status = readStatus(fd);
  ::close(fd);
  return status;
}

// The disk the files below dir take (allocated blocks).
std::uint64_t diskBytes(const fs::path& dir) {
  std::uint64_t total = 0;
  // Files come and go while the service works, so errors are taken as values and not exceptions. A
  // file that vanishes before lstat is skipped, and an error in the walk itself ends it with the
  // sum so far. A missing folder gives 0.
  std::error_code error;
  for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      // st_blocks counts units of 512 bytes whatever the file system's block size, so this is the
      // space really taken and not the apparent length.
      total += static_cast<std::uint64_t>(info.st_blocks) * 512;
    }
  }
  return total;
}

// 1024 connections from 127.0.0.2..17 (64 each) drip a body byte every 4 s for seconds; a
// connection the service closes comes back at its next turn. Meanwhile 127.0.0.1 probes
// /healthz twice a second and uploads with its key every 5 s.
void drippingBodies(const Server& kel, const std::string& wav, int seconds) {
  struct Dripper {
    int fd = -1;
    std::string source;
    Clock::time_point opened;
  };
  // Promises far more than is ever sent: at a byte every 4 s, a million bytes would take over 46
  // days, so a connection ends only when one side gives up on it.
  const std::string head = formHead("Content-Length: 1000000\r\n");
  std::vector<Dripper> drippers;
  int reconnects = 0;
  int cutRefused = 0;
  double longest = 0;
  // Used for the first connection and for every later reconnect. It sends the full head and one
  // body byte, so the service is already inside the body. A failed connect leaves fd at -1, and
  // the next turn tries again.
  const auto open = [&](Dripper& one) {
    one.fd = connectFrom(kel.port, one.source.c_str());
    one.opened = Clock::now();
    if (one.fd >= 0) sendAll(one.fd, head + "-");
  };
  for (int address = 0; address < 16; ++address) {
    for (int i = 0; i < 64; ++i) {
      Dripper one;
      one.source = "127.0.0." + std::to_string(2 + address);
      open(one);
      drippers.push_back(std::move(one));
    }
  }
  std::atomic<bool> attacking{true};
  // From here until join the drippers and the counters belong to this thread alone; the main
  // thread touches them only afterwards, which is why they need no lock.
  std::thread attacker([&] {
    std::size_t turn = 0;
    auto next = Clock::now();
    while (attacking) {
      // A quarter of them every second: each drips every 4 s.
      for (std::size_t i = turn % 4; i < drippers.size(); i += 4) {
        Dripper& one = drippers[i];
        pollfd check{one.fd, POLLIN, 0};
        // A dripping client expects no answer yet, so a readable socket means that the service has
        // answered or closed. The zero timeout makes this a mere check.
        if (one.fd < 0 || ::poll(&check, 1, 0) == 1) {
          if (one.fd >= 0) {
            const int status = readStatus(one.fd);
            // Counts only connections that got a status before they ended; one closed without an
            // answer is reopened but not counted.
            cutRefused += status != 0;
            longest = std::max(longest, ms(Clock::now() - one.opened) / 1000);
            ::close(one.fd);
          }
          ++reconnects;
          open(one);
        } else {
          sendAll(one.fd, "-");
        }
      }
      ++turn;
      // Adding to the planned time rather than to the current time keeps the rhythm at one turn a
      // second, however long the turn itself took.
      next += 1s;
      std::this_thread::sleep_until(next);
    }
  });
  Latencies probes;
  int probeFailures = 0;
  int uploads = 0;
  int uploadsTaken = 0;
  const std::string request =
      formHead("Content-Length: " + std::to_string(form(wav, kKey, false).size()) + "\r\n") +
      form(wav, kKey, false);
  const auto started = Clock::now();
  // Starting at the same instant makes the first upload happen in the first turn. In a 60 s run
  // the uploads fall due at 0, 5 and so on up to 55 s, which is at most 12.
  auto nextUpload = started;
  while (Clock::now() - started < std::chrono::seconds(seconds)) {
    const auto asked = Clock::now();
    const int status = exchange(kel.port, "127.0.0.1", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    probes.add(ms(Clock::now() - asked));
    probeFailures += status != 200;
    if (Clock::now() >= nextUpload) {
      nextUpload += 5s;
      ++uploads;
      uploadsTaken += exchange(kel.port, "127.0.0.1", request) == 200;
    }
    // Measured from the start of the probe, so its duration is part of the half second. After a
    // slow upload the time has already passed and the next probe follows at once.
    std::this_thread::sleep_until(asked + 500ms);
  }
  // The thread must have ended before the loop below reads and closes the descriptors. Connections
  // still open then count towards the longest life too.
  attacking = false;
  attacker.join();
  for (const auto& one : drippers) {
    if (one.fd < 0) continue;
    longest = std::max(longest, ms(Clock::now() - one.opened) / 1000);
    ::close(one.fd);
  }
  std::printf(
      "  %-20s probes: %zu, not 200: %d, median %.2f ms, max %.2f ms; key holder's uploads "
      "taken: %d of %d\n"
      "  %-20s dripping connections answered and closed by the service: %d (then reconnected); "
      "longest-lived dripping connection: %.1f s\n",
      kel.name.c_str(), probes.all.size(), probeFailures, probes.median(), probes.max(),
      uploadsTaken, uploads, "", cutRefused, longest);
  (void)reconnects;
}

// The service CPU of one body sent in chunks of piece bytes, with a wrong key so that no
// decoder runs; and the sender's own CPU, to show it is not the bottleneck.
void chunkCost(const Server& kel, const std::string& body, std::size_t piece, double& service,
               double& sender, double& wall, int& status) {
  // Taken before the request is built, so the sender's figure includes the work of cutting the
  // body into chunks. The service's own counter is read only afterwards, just before sending.
  const double ownBefore = ownCpuSeconds();
  const std::string request = formHead("Transfer-Encoding: chunked\r\n") + chunkedBody(body, piece);
  const double before = cpuSeconds(kel.pid);
  const auto started = Clock::now();
  status = exchange(kel.port, "127.0.0.1", request);
  wall = ms(Clock::now() - started);
  // The service has answered: its work for the body is done.
  service = cpuSeconds(kel.pid) - before;
  sender = ownCpuSeconds() - ownBefore;
}

// 30 uploads of 60 MB with a wrong key at once, from 30 addresses; the peak of the data folder.
std::uint64_t spoolPeak(const Server& kel, const fs::path& dataDir, bool keyFirst, int& refused) {
  // The file is filler and not audio, 62914560 bytes of it. One finished request is shared
  // read-only by all the threads, so 30 uploads do not need 30 copies.
  const std::string body = form(std::string(60u << 20, 'x'), "wrong-key", keyFirst);
  const std::string request =
      formHead("Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
  const std::uint64_t before = diskBytes(dataDir);
  std::atomic<std::uint64_t> peak{before};
  std::atomic<bool> sending{true};
  // Walks the data folder about every 10 ms and keeps the largest sum. As the peak starts at the
  // first reading and only grows, the difference returned below cannot go negative.
  std::thread watcher([&] {
    while (sending) {
      peak = std::max<std::uint64_t>(peak, diskBytes(dataDir));
      std::this_thread::sleep_for(10ms);
    }
  });
  std::vector<std::thread> uploads;
  std::atomic<int> statuses{0};
  for (int i = 0; i < 30; ++i) {
    uploads.emplace_back([&, i] {
      const std::string source = "127.0.1." + std::to_string(1 + i);
      const int status = exchange(kel.port, source.c_str(), request);
      // Only the two refusals count. Any other status, or no answer at all, leaves the count below
      // 30.
      statuses += status == 401 || status == 503;
    });
  }
  for (auto& one : uploads) one.join();
  sending = false;
  watcher.join();
  refused = statuses;
  return peak - before;
}

// Runs the four body measurements, each with its own freshly started service, so that load or
// files left by one do not colour the next. Without espeak-ng and sox it prints a note and returns
// before measuring anything.
void bodies(const Files& files, int rounds, int dripSeconds) {
  const fs::path spoken = files.dir / "body-spoken.wav";
  const fs::path shortWav = files.dir / "body-short.wav";
  if (!run("espeak-ng -w '" + spoken.string() + "' 'what time is it'") ||
      !run("sox '" + spoken.string() + "' -r 16000 -c 1 -b 16 '" + shortWav.string() + "'")) {
    std::printf("\nespeak-ng and sox are needed for the body figures\n");
    return;
  }
  const std::string wav = readText(shortWav);

  std::printf("\ndripping bodies for %d s: 1024 connections from 127.0.0.2..17, a byte every 4 s\n",
              dripSeconds);
  {
    Server kel = startService(files, {"--workers", "1"});
    drippingBodies(kel, wav, dripSeconds);
    kel.stop();
  }

  std::printf(
      "\nservice CPU of a 0.6 MB body (wrong key: no decoding), chunked, by chunk size; the "
      "sender's own CPU beside it\n");
  {
    Server kel = startService(files);
    // The noise is a valid 16 kHz recording of 18.75 s, so the body has a realistic form while the
    // wrong key decides the answer.
    const std::string body = form(noiseWav(16000, 600000), "wrong-key", false);
    for (int round = 0; round < rounds; ++round) {
      for (const std::size_t piece : {std::size_t{1}, std::size_t{65536}}) {
        double service = 0, sender = 0, wall = 0;
        int status = 0;
        chunkCost(kel, body, piece, service, sender, wall, status);
        std::printf(
            "  %6zu-byte chunks: service %.3f s CPU, sender %.3f s CPU, %.0f ms, answer %d\n",
            piece, service, sender, wall, status);
      }
    }
    kel.stop();
  }

  std::printf("\npeak spool of 30 wrong-key 60 MB uploads at once (from 30 addresses)\n");
  {
    Server kel = startService(files);
    // Has to match the folder name that serviceWords builds from the same port.
    const fs::path dataDir = files.dir / ("data-" + std::to_string(kel.port));
    for (int round = 0; round < rounds; ++round) {
      for (const bool keyFirst : {false, true}) {
        int refused = 0;
        const auto peak = spoolPeak(kel, dataDir, keyFirst, refused);
        std::printf("  key %-11s peak %7.1f MiB, refused %d of 30 (401 or 503)\n",
                    keyFirst ? "first" : "after file", mib(peak), refused);
      }
    }
    kel.stop();
  }

  std::printf("\nlong audio: the time to the answer, and whether a decoder ran\n");
  {
    // Raises the body limit well above the largest case of 64 MiB, so that the length of the audio
    // and not the size of the request is what gets judged.
    Server kel = startService(files, {"--max-body", "256M"});
    struct Case {
      const char* name;
      std::string wav;
    };
    // The playing time is the size divided by twice the rate: 4194304 / 2000 and 67108864 / 32000
    // are both about 2097 s, or 35 minutes. The first case is therefore small in bytes yet as long
    // as the last.
    const Case cases[] = {
        {"4 MiB at 1000 Hz (35 min)", noiseWav(1000, 4u << 20)},
        {"16 MiB at 16 kHz (8.7 min)", noiseWav(16000, 16u << 20)},
        {"64 MiB at 16 kHz (35 min)", noiseWav(16000, 64u << 20)},
    };
    for (const Case& one : cases) {
      const std::string body = form(one.wav, kKey, false);
      const std::string request =
          formHead("Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
      const auto started = Clock::now();
      const int fd = connectFrom(kel.port, "127.0.0.1");
      sendAll(fd, request);
      std::string reply;
      char buffer[4096];
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
      ::close(fd);
      const double took = ms(Clock::now() - started);
      const auto bodyAt = reply.find("\r\n\r\n");
      // Prints the answer's body, which starts four characters after the start of the blank line,
      // so the reader can see how the service judged the audio.
      std::printf("  %-28s answered in %.0f ms: %s\n", one.name, took,
                  bodyAt == std::string::npos ? "-" : reply.substr(bodyAt + 4).c_str());
    }
    kel.stop();
  }
}

// The CPU time of a process's threads but its decoders ("kel-decoder"), in seconds: the whole
// process's from its clock (to the nanosecond), less the decoders' (in clock ticks).
double frontCpuSeconds(pid_t pid) {
  clockid_t clock{};
  timespec used{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0) return 0;
  double seconds = static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    std::string name = readText(task.path() / "comm");
    if (name.rfind("kel-decoder", 0) != 0) continue;
    const std::string stat = readText(task.path() / "stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) seconds -= std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  return seconds;
}

// The front end's CPU for an upload of a 3-second clip at 44.1 kHz (265 KB, the key after the
// file, as the library sends it), beside the minimal receiver doing the same work without and
// with its fsync; rounds alternate between the four. A wrong key has the service spool the
// whole file and refuse it (no store: the receiver's peer); the right one makes a job (its
// audio and row flushed: the peer of the receiver with fsync). The service's CPU is that of all
// its threads but the decoder's.
void receiving(const Files& files, int rounds) {
  constexpr int kUploads = 500;
  const std::string wav = noiseWav(44100, 264600);
  const auto requestWith = [&](const std::string& key) {
    const std::string body = form(wav, key, false);
    return formHead("Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
  };
  const std::string refused = requestWith("wrong-key");
  const std::string accepted = requestWith(kKey);
  const fs::path spool = files.dir / "receiver-spool";
  fs::create_directories(spool);
  Server kel = startService(files, {"--workers", "1"});
  MinimalReceiver plain(spool, false);
  MinimalReceiver syncing(spool, true);
  std::printf(
      "\nfront-end CPU a %zu-byte upload (%d a round, one connection each), ms; service process "
      "%d; load average %s\n",
      refused.size(), kUploads, static_cast<int>(kel.pid), loadAverage().c_str());
  std::printf("  %5s %-30s %10s %10s %10s\n", "round", "server", "cpu ms", "client ms", "answers");
  // The receivers run in this process: their CPU is not the clients'.
  struct Road {
    const char* name;
    int port;
    const std::string* request;
    int status;
    std::function<double()> cpu;
    bool inProcess;
    std::vector<double> perJob;
  };
  std::vector<Road> roads{
      {"service, wrong key (no store)",
       kel.port,
       &refused,
       401,
       [&] { return frontCpuSeconds(kel.pid); },
       false,
       {}},
      {"minimal receiver", plain.port, &refused, 200, [&] { return plain.cpuSeconds(); }, true, {}},
      {"service, a new job",
       kel.port,
       &accepted,
       200,
       [&] { return frontCpuSeconds(kel.pid); },
       false,
       {}},
      {"minimal receiver + fsync",
       syncing.port,
       &accepted,
       200,
       [&] { return syncing.cpuSeconds(); },
       true,
       {}}};
  for (int round = 1; round <= rounds; ++round) {
    for (Road& road : roads) {
      int answered = 0;
      const double cpuBefore = road.cpu();
      const double clientBefore = ownCpuSeconds();
      for (int i = 0; i < kUploads; ++i) {
        answered += exchange(road.port, "127.0.0.1", *road.request) == road.status;
      }
      const double server = road.cpu() - cpuBefore;
      const double client =
          (ownCpuSeconds() - clientBefore - (road.inProcess ? server : 0)) * 1000 / kUploads;
      road.perJob.push_back(server * 1000 / kUploads);
      std::printf("  %5d %-30s %10.3f %10.3f %7d/%d\n", round, road.name, road.perJob.back(),
                  client, answered, kUploads);
      std::fflush(stdout);
    }
  }
  const auto medianOf = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  const auto range = [](const std::vector<double>& values) {
    return std::to_string(*std::min_element(values.begin(), values.end())).substr(0, 5) + "-" +
           std::to_string(*std::max_element(values.begin(), values.end())).substr(0, 5);
  };
  bool met = true;
  for (std::size_t r = 0; r < roads.size(); r += 2) {
    const double service = medianOf(roads[r].perJob);
    const double floor = medianOf(roads[r + 1].perJob);
    met = met && service <= 2 * floor;
    std::printf("  %-30s %.3f ms (%s) against %s %.3f ms (%s): %.2f times\n", roads[r].name,
                service, range(roads[r].perJob).c_str(), roads[r + 1].name, floor,
                range(roads[r + 1].perJob).c_str(), service / floor);
  }
  std::printf("  target: the service at most twice its receiver, both ways: %s\n",
              met ? "met" : "NOT met");
  std::printf("  load average at the end: %s\n", loadAverage().c_str());
  kel.stop();
}

// Posts a recording with the valid key and cuts the job's id out of the answer: the 32 characters
// after the nine of the searched text. Returns an empty string if the answer names no job.
std::string upload(int port, const std::string& wav) {
  const int fd = connectFrom(port, "127.0.0.1");
  sendAll(fd, uploadForm(wav));
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
  ::close(fd);
  const auto at = reply.find("\"jobID\":\"");
  return at == std::string::npos ? "" : reply.substr(at + 9, 32);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  int dripSeconds = 60;
  bool onlyBodies = false;
  bool onlyReceiving = false;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--drip-seconds") == 0)
      dripSeconds = std::max(1, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--only") == 0) {
      ++i;
      onlyBodies = std::strcmp(argv[i], "bodies") == 0;
      onlyReceiving = std::strcmp(argv[i], "receiving") == 0;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  Files files;
  if (onlyBodies) {
    bodies(files, rounds, dripSeconds);
    return 0;
  }
  if (onlyReceiving) {
    receiving(files, rounds);
    return 0;
  }

  Server kel = startService(files);
  Server nginx = startNginx(files);
  MinimalServer minimal;
  std::printf("servers: kel-speech-service (2 I/O threads), %s, minimal loopback server\n",
              nginx.pid > 0 ? "nginx 1 worker" : "nginx not installed");
  std::printf("listen backlog (ss Send-Q): kel-speech-service %s, nginx %s, SOMAXCONN %s\n",
              listenBacklog(kel.port).c_str(),
              nginx.pid > 0 ? listenBacklog(nginx.port).c_str() : "-",
              readText("/proc/sys/net/core/somaxconn").c_str());

  // Probes under slowloris, alternating servers round by round.
  std::vector<Server*> servers{&kel};
  if (nginx.pid > 0) servers.push_back(&nginx);
  std::vector<Latencies> quiet(servers.size() + 1);
  std::vector<Latencies> attacked(servers.size());
  std::vector<int> refused(servers.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t s = 0; s < servers.size(); ++s) {
      for (int i = 0; i < 20; ++i) {
        const auto started = Clock::now();
        getStatus(servers[s]->port, servers[s]->probe);
        quiet[s].add(ms(Clock::now() - started));
      }
      slowloris(servers[s]->port, servers[s]->probe, attacked[s], refused[s]);
    }
    for (int i = 0; i < 20; ++i) {
      const auto started = Clock::now();
      getStatus(minimal.port, "/");
      quiet.back().add(ms(Clock::now() - started));
    }
  }
  std::printf(
      "\nprobe from 127.0.0.1, ms (median / max)  quiet            under 200 slowloris "
      "from 127.0.0.2   attacker refused at once\n");
  for (std::size_t s = 0; s < servers.size(); ++s) {
    std::printf("  %-20s %8.2f / %-8.2f %10.2f / %-10.2f %12d of 200\n", servers[s]->name.c_str(),
                quiet[s].median(), quiet[s].max(), attacked[s].median(), attacked[s].max(),
                refused[s]);
  }
  std::printf("  %-20s %8.2f / %-8.2f\n", "minimal server", quiet.back().median(),
              quiet.back().max());

  std::printf("\n8 header floods of 100 MiB: resident memory before -> peak (MiB)\n");
  for (int round = 0; round < rounds; ++round) {
    for (Server* server : servers) {
      const auto [before, peak] = headerFloods(*server);
      std::printf("  %-20s %7.1f -> %7.1f  (+%.1f)\n", server->name.c_str(), mib(before), mib(peak),
                  mib(peak) - mib(before));
    }
  }

  std::printf("\n1000 connections at once (one address; per-address cap raised for this)\n");
  kel.stop();
  kel = startService(files, {"--max-per-address", "1024"});
  for (int round = 0; round < rounds; ++round) {
    for (Server* server : {&kel}) {
      const auto started = Clock::now();
      const auto [answered, resets] = thousand(server->port, server->probe);
      std::printf("  %-20s answered %4d, reset %d, in %.0f ms\n", server->name.c_str(), answered,
                  resets, ms(Clock::now() - started));
    }
    const auto started = Clock::now();
    const auto [answered, resets] = thousand(minimal.port, "/");
    std::printf("  %-20s answered %4d, reset %d, in %.0f ms\n", "minimal server", answered, resets,
                ms(Clock::now() - started));
  }
  nginx.stop();

  // Status requests with result requests waiting on a queued job.
  kel.stop();
  kel = startService(files, {"--max-per-address", "1024", "--max-connections", "2048",
                             "--result-wait", "60s", "--max-body", "256M"});
  const fs::path spoken = files.dir / "spoken.wav";
  const fs::path longWav = files.dir / "long.wav";
  const fs::path shortWav = files.dir / "short.wav";
  if (!run("espeak-ng -w '" + spoken.string() + "' 'turn on the kitchen light'") ||
      !run("sox '" + spoken.string() + "' -r 16000 -c 1 -b 16 '" + longWav.string() +
           "' repeat 400") ||
      !run("sox '" + spoken.string() + "' -r 16000 -c 1 -b 16 '" + shortWav.string() + "'")) {
    std::printf("\nespeak-ng and sox are needed for the waiting result requests\n");
  } else {
    const std::string busy = upload(kel.port, readText(longWav));
    const std::string waited = upload(kel.port, readText(shortWav));
    const std::string status = "/1/job/status/" + waited + "?apikey=" + kKey;
    const std::string result = "/1/job/result/" + waited + "?apikey=" + kKey;
    Latencies idle;
    Latencies loaded;
    std::vector<int> waiters;
    for (int round = 0; round < rounds; ++round) {
      for (int i = 0; i < 20; ++i) {
        const auto started = Clock::now();
        getStatus(kel.port, status);
        idle.add(ms(Clock::now() - started));
      }
      while (waiters.size() < 1000 * static_cast<std::size_t>(round + 1) / rounds) {
        const int fd = connectFrom(kel.port, "127.0.0.1");
        sendAll(fd, "GET " + result + " HTTP/1.1\r\nHost: x\r\n\r\n");
        waiters.push_back(fd);
      }
    }
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 20 * rounds; ++i) {
      const auto started = Clock::now();
      getStatus(kel.port, status);
      loaded.add(ms(Clock::now() - started));
    }
    std::printf(
        "\nstatus request, ms (median / max): no result request waiting %.2f / %.2f; "
        "%zu waiting %.2f / %.2f (job %s still queued behind %s)\n",
        idle.median(), idle.max(), waiters.size(), loaded.median(), loaded.max(), waited.c_str(),
        busy.c_str());
    for (const int fd : waiters) ::close(fd);
  }
  kel.stop();

  // SIGTERM under slowloris, and a second instance on the same port.
  std::printf("\n");
  for (int round = 0; round < rounds; ++round) {
    Server service = startService(files, {"--drain-timeout", "1s"});
    std::vector<int> attackers;
    for (int i = 0; i < 60; ++i) {
      const int fd = connectFrom(service.port, "127.0.0.2");
      sendAll(fd, "GET /healthz HTTP/1.1\r\n");
      attackers.push_back(fd);
    }
    const auto secondStarted = Clock::now();
    const pid_t second = spawn(serviceWords(files, service.port, {}), files.dir / "second.log");
    int secondStatus = 0;
    ::waitpid(second, &secondStatus, 0);
    const double secondMs = ms(Clock::now() - secondStarted);
    const auto started = Clock::now();
    ::kill(service.pid, SIGTERM);
    int status = 0;
    ::waitpid(service.pid, &status, 0);
    service.pid = -1;
    std::printf(
        "SIGTERM under 60 slowloris, --drain-timeout 1s: exit %d after %.0f ms; second "
        "instance on the port: exit %d after %.0f ms\n",
        WIFEXITED(status) ? WEXITSTATUS(status) : -1, ms(Clock::now() - started),
        WIFEXITED(secondStatus) ? WEXITSTATUS(secondStatus) : -1, secondMs);
    for (const int fd : attackers) ::close(fd);
  }
  bodies(files, rounds, dripSeconds);
  receiving(files, rounds);
  return 0;
}
