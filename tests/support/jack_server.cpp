#include "support/jack_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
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

extern char** environ;

namespace kel::test {
namespace {

// Its output would only mix with the test's: it goes to /dev/null.
struct Silenced {
  Silenced() {
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  ~Silenced() { posix_spawn_file_actions_destroy(&actions); }
  Silenced(const Silenced&) = delete;
  Silenced& operator=(const Silenced&) = delete;
  posix_spawn_file_actions_t actions;
};

// Runs argv to its end, silenced; its exit status, or -1 when it could not start.
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  Silenced silenced;
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], &silenced.actions, nullptr, argv.data(), environ) != 0) {
    return -1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool jackRequired() {
  const char* value = ::getenv("KEL_REQUIRE_JACK");
  return value != nullptr && std::string(value) == "1";
}

JackDummyServer::JackDummyServer(unsigned periodFrames) {
  static std::atomic<unsigned> serial{0};
  name_ = "kel-test-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  const std::string period = std::to_string(periodFrames);
  Silenced silenced;
  const char* argv[] = {"jackd", "--no-realtime", "-n", name_.c_str(),  "-d",   "dummy",
                        "-r",    "44100",         "-p", period.c_str(), nullptr};
  pid_t pid = 0;
  const int spawned =
      ::posix_spawnp(&pid, "jackd", &silenced.actions, nullptr, const_cast<char**>(argv), environ);
  if (spawned != 0) {
    problem_ = "jackd is not installed (Debian package jackd2)";
    return;
  }
  pid_ = pid;
  // jack_wait comes with jackd; it returns once the server takes clients.
  if (run({"jack_wait", "-s", name_, "-w", "-t", "10"}) != 0) {
    problem_ = "jackd did not come up within 10 s";
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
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
