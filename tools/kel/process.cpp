/*
 * Turns signals into data read from a descriptor, so that they are acted on at chosen points and
 * not in a signal handler. The waiting methods poll that descriptor and takeSignals notes the
 * first signal; a second one ends the process. run puts a blocking call on a worker thread while
 * its caller keeps watching.
 */
#include "tools/kel/process.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace kel::tool {
namespace {

constexpr std::chrono::milliseconds kTick{100};

sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGWINCH);
  return set;
}

// An eventfd that a worker thread signals when its call has returned.
class DoneEvent {
 public:
  DoneEvent() : fd_(::eventfd(0, EFD_CLOEXEC)) {}
  ~DoneEvent() {
    if (fd_ >= 0) ::close(fd_);
  }
  DoneEvent(const DoneEvent&) = delete;
  DoneEvent& operator=(const DoneEvent&) = delete;
  int fd() const { return fd_; }
  void set() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t put = ::write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

}  // namespace

// Threads inherit the signal mask, so a Process must be built before any thread starts; otherwise
// a signal could reach an unblocked thread and take its default action.
Process::Process() {
  const sigset_t set = watchedSignals();
  fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  // Without the descriptor the signals keep their default action rather than go unseen.
  if (fd_ >= 0) ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Process::~Process() {
  if (fd_ >= 0) ::close(fd_);
}

void Process::takeSignals() {
  signalfd_siginfo info{};
  // The descriptor does not block, so this empties the queue and stops.
  while (fd_ >= 0 && ::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    const auto signal = static_cast<int>(info.ssi_signo);
    if (signal == SIGWINCH) continue;  // it has woken the wait: the line is redrawn
    if (firstSignal_ != 0) quickExit();
    firstSignal_ = signal;
    // After rearm, even the first signal quits if a call is running.
    if (quitInCall_ && inCall_) quickExit();
  }
}

void Process::quickExit() {
  if (beforeQuickExit_) beforeQuickExit_();
  std::fprintf(stderr, "kel: interrupted again: quitting at once\n");
  if (!ownFolder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(ownFolder_, ignored);
  }
  // A library call may still run on another thread: no destructor or exit handler may run
  // under it.
  std::fflush(stderr);
  std::fflush(stdout);
  ::_exit(signalExit());
}

bool Process::pause(std::chrono::milliseconds timeout) {
  // A signal noted earlier also makes the result true, but does not shorten the wait.
  const bool before = interrupted();
  pollfd watch{fd_, POLLIN, 0};
  if (::poll(&watch, 1, static_cast<int>(timeout.count())) > 0) takeSignals();
  return before || interrupted();
}

bool Process::sleep(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return interrupted();
    // pause may return early, as after a window resize, so the time left is worked out anew.
    if (pause(left)) return true;
  }
}

void Process::rearm() {
  firstSignal_ = 0;
  quitInCall_ = true;
}

std::int32_t Process::run(const std::function<std::int32_t()>& call,
                          const std::function<void()>& tick,
                          const std::function<void()>& onInterrupt) {
  DoneEvent done;
  std::int32_t result = 0;
  inCall_ = true;
  std::thread worker([&] {
    result = call();
    done.set();
  });
  // An interrupt from before this call is not reported through onInterrupt again.
  bool told = interrupted();
  for (;;) {
    pollfd watch[2] = {{done.fd(), POLLIN, 0}, {fd_, POLLIN, 0}};
    const int ready = ::poll(watch, 2, static_cast<int>(kTick.count()));
    // An interrupt does not stop the call; only its return ends this loop.
    if (ready > 0 && (watch[0].revents & POLLIN) != 0) break;
    if (ready > 0 && (watch[1].revents & POLLIN) != 0) takeSignals();
    if (interrupted() && !told) {
      told = true;
      if (onInterrupt) onInterrupt();
    }
    if (tick) tick();
  }
  // Must come before result is read: the worker writes it through a reference to this frame.
  worker.join();
  inCall_ = false;
  return result;
}

}  // namespace kel::tool
