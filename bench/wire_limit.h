// Runs the programs a benchmark measures against, each as a child process: a command that runs
// to its end (curl, a wire_limit client), or a wire_limit server that runs until the benchmark
// ends and reports each request it served on a line of its own.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace kel::bench {

// A finished child: its exit status, wall time, CPU time and peak resident memory.
struct Run {
  int status = -1;
  double seconds = 0;
  double cpuSeconds = 0;
  double peakMiB = 0;
};

inline double cpuSecondsOf(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Starts argv with its standard output on a pipe; the child's id, or -1.
inline pid_t spawnWithOutput(std::vector<std::string> args, int& outputFd) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  if (pipe(pipeFds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  pid_t child = -1;
  const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    return -1;
  }
  outputFd = pipeFds[0];
  return child;
}

// Runs argv to its end; its standard output is collected in output.
inline Run run(std::vector<std::string> args, std::string& output) {
  Run result;
  const auto start = std::chrono::steady_clock::now();
  int outputFd = -1;
  const pid_t child = spawnWithOutput(std::move(args), outputFd);
  if (child < 0) return result;
  char piece[256];
  ssize_t got = 0;
  while ((got = ::read(outputFd, piece, sizeof piece)) > 0) {
    output.append(piece, static_cast<std::size_t>(got));
  }
  close(outputFd);
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return result;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.cpuSeconds = cpuSecondsOf(usage);
  result.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return result;
}

// A wire_limit server: started with its arguments, stopped when destroyed.
class LimitServer {
 public:
  explicit LimitServer(std::vector<std::string> args) {
    child_ = spawnWithOutput(std::move(args), outputFd_);
    if (child_ >= 0) output_ = fdopen(outputFd_, "r");
    const std::string first = line();
    if (first.rfind("port ", 0) == 0) port_ = std::stoi(first.substr(5));
  }
  ~LimitServer() {
    if (child_ >= 0) {
      kill(child_, SIGTERM);
      waitpid(child_, nullptr, 0);
    }
    if (output_ != nullptr) fclose(output_);
  }
  LimitServer(const LimitServer&) = delete;
  LimitServer& operator=(const LimitServer&) = delete;

  // 0 when the server did not start.
  int port() const { return port_; }
  // The server's next report line, without its line end; empty when it has ended.
  std::string line() {
    char text[256];
    if (output_ == nullptr || fgets(text, sizeof text, output_) == nullptr) return {};
    std::string result(text);
    if (!result.empty() && result.back() == '\n') result.pop_back();
    return result;
  }

 private:
  pid_t child_ = -1;
  int outputFd_ = -1;
  FILE* output_ = nullptr;
  int port_ = 0;
};

}  // namespace kel::bench
