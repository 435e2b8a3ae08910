/*
 * Gives the service tests their client, their audio and their running service. The client side
 * works on raw sockets: a request is a plain string, roundTrip sends it and reads until the
 * connection ends, and parseAnswer splits the reply, so tests can send malformed or partial
 * requests. The service runs either inside the test process, through ServiceRunner with options
 * from testOptions, or as a child process, through ServiceProcess and the functions that run it to
 * its end. Speech and certificates come from command line tools, whose failure is recorded as a
 * test failure.
 */
#include "service/service_support.h"

#include "service/postgres_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace kel::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Returns the raw status of system, which callers only compare with 0. The redirection binds to
// the last command of a list, so a list joined with && has to come in parentheses to be silenced
// as a whole.
int run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// Nothing is special to the shell inside single quotes except the quote itself, so each one closes
// the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// Binds to the source address before connecting, so a test can appear to the service as a client
// of its choice. The local port stays 0, which lets the kernel pick one. The caller owns the
// descriptor and has to close it; on the failures after its creation it is closed here before the
// throw.
int connectFrom(int port, const char* source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  timeval timeout{25, 0};  // no exchange of these tests takes this long
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("cannot bind to ") + source);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect to the service");
  }
  return fd;
}

// Takes the reply as it came, broken or not: without a status line the status keeps its initial
// value, and without a blank line head and body stay as they were. The head keeps the line break
// of its last header, so a search for a header between two line breaks also finds the last one.
Answer parseAnswer(const std::string& reply) {
  Answer answer;
  constexpr std::string_view kStatusLine = "HTTP/1.1 ";
  if (reply.rfind(kStatusLine, 0) == 0 && reply.size() >= kStatusLine.size() + 3) {
    answer.status = std::atoi(reply.substr(kStatusLine.size(), 3).c_str());
  }
  if (const auto end = reply.find("\r\n\r\n"); end != std::string::npos) {
    answer.head = reply.substr(0, end + 2);
    answer.body = reply.substr(end + 4);
  }
  if (answer.head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos) {
    // The chunks' data; whatever does not parse as a chunk ends it, so that a test sees a body
    // cut short as such.
    std::string data;
    std::size_t at = 0;
    while (at < answer.body.size()) {
      const auto line = answer.body.find("\r\n", at);
      if (line == std::string::npos) break;
      std::size_t size = 0;
      const auto [end, error] =
          std::from_chars(answer.body.data() + at, answer.body.data() + line, size, 16);
      // The size must fill its line to the end, so a chunk extension does not parse, and the data
      // with its line break must fit in what was received. In "5\r\nhello\r\n0\r\n\r\n" the first
      // line ends at 1 and the next chunk starts at 1+2+5+2 = 10, where size 0 ends the loop.
      if (error != std::errc{} || end != answer.body.data() + line || size == 0 ||
          line + 2 + size + 2 > answer.body.size()) {
        break;
      }
      data += answer.body.substr(line + 2, size);
      at = line + 2 + size + 2;
    }
    answer.body = std::move(data);
  }
  return answer;
}

// Reads until the peer closes, an error occurs or the receive timeout set in connectFrom runs out;
// in each case what has arrived is returned. The optional flag tells a reset apart from the other
// endings.
std::string readToEnd(int fd, bool* reset) {
  std::string reply;
  char buffer[65536];
  ssize_t n = 0;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, n);
  if (reset) *reset = n < 0 && errno == ECONNRESET;
  return reply;
}

void sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE would
    // otherwise end a process that has not ignored it. A failed send just stops, and the reply
    // shows the test what happened.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// A closed connection counts as readable to poll, but so do unread bytes, so the answer has to be
// read first if true is to mean the end.
bool endsWithin(int fd, std::chrono::milliseconds limit) {
  pollfd one{fd, POLLIN, 0};
  return ::poll(&one, 1, static_cast<int>(limit.count())) == 1;
}

// Lifts the soft limit up to the hard one, which a process may do without privileges.
void raiseDescriptorLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The condition is tested before the clock, so it runs at least once even with a limit of 0, and
// once more after the last sleep.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Wants a line break before the name and a space after it, so a longer name that contains this one
// does not match. For the page "x\nup 1\n" and the name "up" the match is at 1 and the value
// starts at 1+2+2 = 5. An absent metric gives an empty string.
std::string metricValue(const std::string& page, const std::string& name) {
  const auto at = page.find("\n" + name + " ");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 2;
  return page.substr(start, page.find('\n', start) - start);
}

// "hello" in pieces of 2 becomes chunks of 2, 2 and 1 bytes, then the chunk of size 0 that ends
// the body. The piece must be above 0, or the loop would not move forward.
std::string chunked(const std::string& body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string part = body.substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Makes a small authority and a server certificate signed by it, so a client can check the chain
// by trusting ca.pem. The address also goes into subjectAltName, because that is where clients
// look when they connect to an IP address.
fs::path makeTestCertificate(const fs::path& dir) {
  fs::create_directories(dir);
  const std::string commands =
      "cd " + quoted(dir.string()) +
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj /CN=kel-test-ca"
      " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
      "-subj /CN=127.0.0.1"
      " && printf 'subjectAltName=IP:127.0.0.1\\n' > san"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
      "-out server.pem -days 2 -extfile san";
  if (run("(" + commands + ")") != 0) ADD_FAILURE() << "openssl is needed";
  return dir;
}

fs::path speak(const fs::path& dir, const std::string& phrase, int sampleRate,
               const std::string& effects, int channels) {
  // Numbers the files across all calls in the process, so several recordings can share one folder.
  static int counter = 0;
  const fs::path spoken = dir / ("spoken-" + std::to_string(++counter) + ".wav");
  const fs::path out = dir / ("speech-" + std::to_string(counter) + ".wav");
  // The effects go in unquoted after the output file, where sox expects them, so one string can
  // hold several words. With -R the dither is the same in each run, and the same phrase gives the
  // same samples.
  if (run("espeak-ng -w " + quoted(spoken.string()) + " " + quoted(phrase)) != 0 ||
      run("sox -R " + quoted(spoken.string()) + " -r " + std::to_string(sampleRate) + " -c " +
          std::to_string(channels) + " -b 16 -e signed-integer " + quoted(out.string()) + " " +
          effects) != 0) {
    ADD_FAILURE() << "espeak-ng and sox are needed to make test speech";
  }
  return out;
}

// The boundary is "----" plus the token, and a delimiter adds two more dashes, hence six here. The
// key comes after the audio, so the service receives the whole file before it learns whose it is.
std::string libraryForm(const std::string& wav, const std::string& key, const std::string& token) {
  return "------" + token +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"wav.wav\"\r\n"
         "Content-Type: audio/wav\r\n\r\n" +
         wav + "\r\n------" + token +
         "\r\nContent-Disposition: form-data; name=\"apikey\"\r\n\r\n" + key + "\r\n------" +
         token + "--\r\n";
}

// Each line passed in must end with its own line break; the one added here is the blank line that
// closes the head.
std::string uploadHead(const std::string& headerLines) {
  // The library's header lines, less those of the body, which the caller gives.
  return "POST /1/api/async/recognizespeech/v1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Connection: keep-alive\r\n"
         "Accept: application/json, text/javascript, */*; q=0.01\r\n"
         "Origin: https://localhost\r\n"
         "User-Agent: Mozilla/5.0 (Windows NT 5.1) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/43.0.2357.124 Safari/537.36\r\n"
         "Referer: https://localhost/developer/apis/recognizespeech\r\n"
         "Accept-Encoding: gzip, deflate\r\n"
         "Accept-Language: en-US,en;q=0.8\r\n" +
         headerLines + "\r\n";
}

// Declares a boundary made from kToken, so the body has to be built by libraryForm with that same
// token.
std::string uploadRequest(const std::string& body) {
  return uploadHead("Content-Length: " + std::to_string(body.size()) +
                    "\r\nContent-Type: multipart/form-data; boundary=----" + kToken + "\r\n") +
         body;
}

std::string transcriptionRequest(const std::string& audio) {
  constexpr const char* kBoundary = "transcription-boundary";
  const std::string body =
      std::string("--") + kBoundary +
      "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n--" + kBoundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      audio + "\r\n--" + kBoundary + "--\r\n";
  return std::string("POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
         "Authorization: Bearer " + kKeyAlpha +
         "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The flag hides the function of the same name, so the sending loop is written out here. With the
// flag off the last byte is held back, which leaves the service waiting for a request that never
// completes. The reading ends when the service closes the connection or the socket's timeout runs
// out.
Answer roundTrip(int port, const std::string& request, bool sendAll, bool halfClose) {
  const int fd = connectFrom(port);
  const std::size_t length = sendAll ? request.size() : request.size() - 1;
  std::size_t sent = 0;
  while (sent < length) {
    const ssize_t n = ::send(fd, request.data() + sent, length - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the service may answer and close before taking everything
    sent += static_cast<std::size_t>(n);
  }
  if (halfClose) ::shutdown(fd, SHUT_WR);
  const std::string reply = readToEnd(fd);
  ::close(fd);
  return parseAnswer(reply);
}

Answer get(int port, const std::string& target) {
  return roundTrip(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

// The comment line and the blank line between the two keys make the service's reading of the key
// file cope with both.
ServiceFiles::ServiceFiles() {
  writeFile(keyFile, std::string("# test keys\n") + kKeyAlpha + "\n\n" + kKeyBeta + "\n");
  std::string phrases;
  for (const auto& phrase : kPhrases) phrases += phrase + "\n";
  writeFile(phraseFile, phrases);
}

std::vector<std::string> ServiceFiles::storedFiles() const {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dataDir)) {
    const std::string name = fs::relative(entry.path(), dataDir).string();
    // The lock and the job database are there from the start.
    if (entry.is_regular_file() && name != "lock" && !name.starts_with("jobs.db")) {
      files.push_back(name);
    }
  }
  return files;
}

void PrintTo(StoreBackend backend, std::ostream* out) {
  *out << (backend == StoreBackend::Folder ? "the data folder" : "PostgreSQL");
}

std::string backendName(const ::testing::TestParamInfo<StoreBackend>& info) {
  // Kept apart from PrintTo because googletest puts this text into the test's name, where spaces
  // are not allowed.
  return info.param == StoreBackend::Folder ? "folder" : "postgresql";
}

service::ServiceOptions testOptions(const ServiceFiles& files, StoreBackend backend) {
  service::ServiceOptions options;
  if (backend == StoreBackend::Postgres) {
    // Started by the first call that asks for PostgreSQL and kept until the process ends. Later
    // calls share the server, but each takes a fresh database, so no jobs pass from one test to
    // another.
    static PostgresServer server;
    options.store = server.url(server.freshDatabase());
  }
  // Port 0 lets the kernel choose a free port, so tests can run side by side; ServiceRunner asks
  // the service for the number once it has started.
  options.port = 0;
  options.keyFile = files.keyFile;
  options.phraseFile = files.phraseFile;
  options.dataDir = files.dataDir;
  options.maxBodyBytes = 2u << 20;
  options.readTimeout = 1s;
  // Shorter than the 25 s timeout of the client sockets, so the service's answer comes before the
  // client stops reading.
  options.resultWait = 15s;
  return options;
}

ServiceRunner::ServiceRunner(service::ServiceOptions options) {
  // As in kel-speech-service's main: a client that hangs up must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Set before the options are moved into the service. The service logs from its own threads while
  // a test may be reading the lines, so both sides take the lock. The callback holds a pointer to
  // this runner, which therefore has to outlive the service.
  options.log = [this](const std::string& line) {
    std::lock_guard lock(mutex_);
    log_.push_back(line);
  };
  service_ = std::make_unique<service::Service>(std::move(options));
  // The start is checked before the thread exists, so a throw leaves no thread to join. The port
  // can be read only after it, since it was not chosen before.
  if (const auto started = service_->start(); !started) {
    throw std::runtime_error("the service did not start: " + started.problem().reason);
  }
  port_ = service_->port();
  thread_ = std::thread([this] { service_->run(); });
}

ServiceRunner::~ServiceRunner() {
  // The stop has to come first: the thread sits in run, and joining it without a stop would wait
  // forever.
  service_->stop();
  thread_.join();
}

std::vector<std::string> ServiceRunner::logLines() {
  std::lock_guard lock(mutex_);
  return log_;
}

namespace {

// kel-speech-service on a free loopback port, its standard error into log.
pid_t spawnService(const std::vector<std::string>& arguments, const fs::path& log) {
  std::vector<std::string> words{KEL_SERVICE_BINARY, "--listen", "127.0.0.1:0"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // Pointers are taken only after the last word is in, because a growing vector moves its strings
  // and would leave earlier pointers dangling. The list must end with a null pointer.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start kel-speech-service");
  return pid;
}

}  // namespace

// Returns the exit code, or -1 both for a process killed at the limit and for one ended by a
// signal. The second waitpid clears away the killed child, so no zombie stays behind.
int runServiceToEnd(const std::vector<std::string>& arguments, const fs::path& log,
                    std::chrono::milliseconds limit) {
  const pid_t pid = spawnService(arguments, log);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ServiceProcess::ServiceProcess(const std::vector<std::string>& arguments, const fs::path& log,
                               const std::string& ready)
    : log_(log) {
  pid_ = spawnService(arguments, log);

  // The service names its port on the line that says it listens.
  constexpr std::string_view kListening = "listening on http";
  constexpr std::string_view kLoopback = "://127.0.0.1:";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Written with this-> because the constructor's log parameter, the file's path, hides the
    // method.
    const std::string logged = this->log();
    if (logged.find(ready) != std::string::npos) {
      if (const auto listening = logged.find(kListening); listening != std::string::npos) {
        if (const auto at = logged.find(kLoopback, listening); at != std::string::npos) {
          port_ = std::atoi(logged.c_str() + at + kLoopback.size());
        }
      }
      return;
    }
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("kel-speech-service ended at start: " + logged);
    }
    std::this_thread::sleep_for(20ms);
  }
  // A constructor that throws gets no destructor call, so the child has to be ended here.
  kill();
  throw std::runtime_error("kel-speech-service did not get ready: " + this->log());
}

ServiceProcess::~ServiceProcess() {
  kill();
}

std::string ServiceProcess::log() const {
  std::ifstream in(log_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives the raw wait status, which the caller takes apart with WIFEXITED and its kin. An empty
// result means there was no process, or that it outlived the limit; in that case the pid is kept,
// and the destructor still ends it.
std::optional<int> ServiceProcess::signalAndWait(int signal, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, signal);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

int runServiceToExit(const std::vector<std::string>& arguments, std::string& output) {
  // The timeout command bounds the run to 60 seconds, so a service that keeps running when it
  // should have refused its arguments cannot hang the test; it then reports 124 as the exit code.
  std::string command = std::string("timeout 60 ") + KEL_SERVICE_BINARY;
  for (const auto& word : arguments) {
    // Appended in two steps: GCC 12 at -O3 takes " " + a temporary for an overlapping memcpy
    // (a false -Wrestrict).
    command += ' ';
    command += quoted(word);
  }
  command += " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run kel-speech-service");
  char buffer[4096];
  output.clear();
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, n);
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::size_t residentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The kernel gives the figure in kB: from "VmRSS:  5120 kB" the number 5120 is read past the
    // spaces and becomes 5242880 bytes. A process that has gone gives 0.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Does nothing once the child has been collected, and forgets the pid afterwards, since the system
// may hand that number to another process. That makes it fit to call from the destructor after
// signalAndWait.
void ServiceProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Returns the first wanted status it sees, or at the limit the last one seen, so a failing test
// shows where the job stood. An answer that is not a JSON object counts as an empty status and is
// asked for again.
std::string waitForStatus(int port, const std::string& id, const std::string& key,
                          const std::vector<std::string>& wanted, std::chrono::milliseconds limit) {
  std::string status;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    const Answer answer = get(port, "/1/job/status/" + id + "?apikey=" + key);
    const auto document = nlohmann::json::parse(answer.body, nullptr, false);
    status = document.is_object() ? document.value("status", "") : "";
    for (const auto& one : wanted) {
      if (status == one) return status;
    }
    std::this_thread::sleep_for(5ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return status;
}

}  // namespace kel::test

// The recogniser's JSGF parser (libsphinxbase) keeps a few hundred bytes of every grammar it
// compiles to the end of the process; that is the library's, not the service's.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libsphinxbase.so\n";
}
