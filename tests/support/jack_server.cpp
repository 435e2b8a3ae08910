#include "support/jack_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kel::test {

bool jackRequired() {
  const char* value = ::getenv("KEL_REQUIRE_JACK");
  return value != nullptr && std::string(value) == "1";
}

namespace {

// Whether the server takes clients: jack_wait -c says "running" (its exit status is 0 either way).
bool serverAnswers(const std::string& server) {
  const std::string command = "jack_wait -s '" + server + "' -c 2>/dev/null";
  FILE* answer = ::popen(command.c_str(), "r");
  if (answer == nullptr) return false;
  char line[64] = {};
  const bool running =
      std::fgets(line, sizeof line, answer) != nullptr && std::strncmp(line, "running", 7) == 0;
  ::pclose(answer);
  return running;
}

// Starts jackd; it dies with this process even when the process is killed, so that a test cut
// short leaves no server behind (the system allows only a few at once). -1 when it cannot.
pid_t startJackd(const std::string& name, const std::string& period) {
  const char* argv[] = {"jackd", "--no-realtime", "-n", name.c_str(),   "-d",   "dummy",
                        "-r",    "44100",         "-p", period.c_str(), nullptr};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The child: only calls that are safe after fork in a threaded process.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  ::dup2(null, 2);
  ::execvp("jackd", const_cast<char**>(argv));
  ::_exit(127);
}

}  // namespace

JackDummyServer::JackDummyServer(unsigned periodFrames) {
  static std::atomic<unsigned> serial{0};
  const std::string period = std::to_string(periodFrames);
  // A server that starts beside others can fail to register, and the system takes only a few
  // servers at once (other suites on the machine may hold them): a failed start is tried again
  // for up to a minute, each start checked until the server answers.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pid_ <= 0 && std::chrono::steady_clock::now() < deadline) {
    name_ = "kel-test-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    const pid_t pid = startJackd(name_, period);
    if (pid < 0) break;
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
          problem_ = "jackd is not installed (Debian package jackd2)";
          return;
        }
        break;  // it gave up: another attempt
      }
      if (serverAnswers(name_)) {
        pid_ = pid;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (pid_ > 0) break;
    if (::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  if (pid_ <= 0 && problem_.empty()) problem_ = "jackd did not come up within a minute";
}

// Whether a client other than the server's own driver has ports on the server.
bool hasClients(const std::string& server) {
  const std::string command = "jack_lsp -s '" + server + "' 2>/dev/null";
  FILE* ports = ::popen(command.c_str(), "r");
  if (ports == nullptr) return false;
  bool found = false;
  char line[512];
  while (std::fgets(line, sizeof line, ports) != nullptr) {
    // jack_lsp itself has no ports; the dummy driver's are system:capture_N and system:playback_N.
    if (std::strncmp(line, "system:", 7) != 0) found = true;
  }
  ::pclose(ports);
  return found;
}

JackDummyServer::~JackDummyServer() {
  if (pid_ <= 0) return;
  // A client still closing (the ALSA backend releases its PCM after close returns) would
  // complain on stderr of a server that went away under it: it is given a moment to go.
  for (int i = 0; i < 20 && hasClients(name_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

void JackDummyServer::useAsAlsaDefault(const std::filesystem::path& config) const {
  std::ofstream out(config, std::ios::trunc);
  out << "pcm.default {\n"
         "  type plug\n"
         "  slave.pcm {\n"
         "    type jack\n"
         "    capture_ports { 0 system:capture_1 }\n"
         "  }\n"
         "}\n";
  if (!out) throw std::runtime_error("cannot write " + config.string());
  ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
  ::setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
}

}  // namespace kel::test
