// The life of one kel process around the library's blocking calls: signals, and what the process
// made for itself.
//
// SIGINT, SIGTERM and SIGHUP are blocked in every thread and read from a signalfd by the main
// thread, between waits; no work is done in a signal handler. Every library call runs on a thread
// of its own while the main thread keeps watching, so that a signal is seen while the call blocks:
// the first signal asks the command to end in order (the command decides how: a recording is
// stopped and finalised, a call in flight is let finish, since the library cannot cancel it); a
// second one ends the process at once, after removing what it made (temporary folders). The exit
// status is 128 + the number of the first signal: 130, 143, 129. A command may take a first
// signal as its own (transcribe ends the recording and goes on): after rearm() the next signal
// is a first one again, and one that arrives during a library call ends the process at once.
// SIGWINCH is read from the same descriptor, so that a resized terminal is redrawn at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace kel::tool {

class Process {
 public:
  // Blocks the signals: call before any thread is started.
  Process();
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The first signal received (0 while none), and the process's exit status for it.
  int signal() const { return firstSignal_; }
  int signalExit() const { return 128 + firstSignal_; }
  bool interrupted() const { return firstSignal_ != 0; }

  // Waits up to timeout for a signal; true when one arrived (or had arrived before). A resized
  // terminal ends the wait early too (and returns false).
  bool pause(std::chrono::milliseconds timeout);
  // Waits the whole of timeout unless a signal arrives; true when one did.
  bool sleep(std::chrono::milliseconds timeout);

  // The first signal has been dealt with: the next one is a first one again, and ends a library
  // call in flight at once.
  void rearm();

  // Runs call on a thread of its own and returns its result. Meanwhile tick() is called about
  // every 100 ms, and a first signal calls onInterrupt() (which says what the command does now).
  std::int32_t run(const std::function<std::int32_t()>& call, const std::function<void()>& tick,
                   const std::function<void()>& onInterrupt);

  // A folder the process made for itself: removed on a quick exit too. Forget it with "".
  void ownFolder(const std::filesystem::path& folder) { ownFolder_ = folder; }
  // Called before a quick exit, to end a line drawn on the terminal.
  void beforeQuickExit(std::function<void()> hook) { beforeQuickExit_ = std::move(hook); }

 private:
  // Reads the signals waiting on the descriptor; a second one ends the process.
  void takeSignals();
  [[noreturn]] void quickExit();

  int fd_ = -1;
  int firstSignal_ = 0;
  bool quitInCall_ = false;  // after rearm(): a signal during a library call quits at once
  bool inCall_ = false;
  std::filesystem::path ownFolder_;
  std::function<void()> beforeQuickExit_;
};

}  // namespace kel::tool
