// The service's log: one line per event, in one form for every line, to standard error, a file
// (reopened on SIGHUP, after rotation) or a sink the embedding program gives. Lines give
// reasons, never keys.
//
// Two forms: text, "2026-12-18T23:35:18.123Z info <message>" (UTC, milliseconds), and journal,
// "<6><message>": no time (the journal keeps its own) and the syslog priority the journal reads
// (journalctl -p warning). The journal form is chosen by itself when standard error is the
// journal's stream (JOURNAL_STREAM names it) and no file is given.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "service/http_front.h"
#include "service/problem.h"

namespace kel::service {

enum class LogFormat { Auto, Text, Journal };

class Log {
 public:
  // Lines above level are dropped; sink takes each whole line (standard error, or file when
  // one is named, when sink is empty).
  Log(LogLevel level, std::function<void(const std::string&)> sink,
      LogFormat format = LogFormat::Auto, std::filesystem::path file = {});
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Opens the file, when one is named; why not otherwise.
  Outcome<> open();
  // Opens the file again under its name (after rotation); the old one stays on failure.
  Outcome<> reopen();

  // From any thread; lines are written whole and in the order of the calls.
  void operator()(LogLevel level, const std::string& line);
  void info(const std::string& line) { (*this)(LogLevel::Info, line); }
  void warning(const std::string& line) { (*this)(LogLevel::Warning, line); }

  LogFormat format() const { return format_; }

 private:
  const LogLevel level_;
  const std::function<void(const std::string&)> sink_;
  const std::filesystem::path path_;
  const LogFormat format_;
  std::mutex mutex_;
  std::FILE* file_ = nullptr;  // when path_ is named and open
};

// Whether standard error is the journal's stream: JOURNAL_STREAM ("device:inode") names it.
bool stderrIsJournal();

// Lets a kind of line through at most once a period, and counts the ones held back.
class LogThrottle {
 public:
  explicit LogThrottle(std::chrono::steady_clock::duration period) : period_(period) {}
  // Whether a line may be told now; unsaid: how many were held back since the last one told.
  bool allow(std::uint64_t& unsaid);

 private:
  const std::chrono::steady_clock::duration period_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point last_{};
  bool told_ = false;
  std::uint64_t held_ = 0;
};

// "1.234 s", for log lines.
std::string secondsText(double seconds);

}  // namespace kel::service
