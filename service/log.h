// The service's log: one line per event, in one form for every line, to standard error, a file
// (reopened on SIGHUP, after rotation) or a sink the embedding program gives. Lines give
// reasons, never keys.
//
// Two forms: text, "2026-12-18T23:35:18.123Z info <message>" (UTC, milliseconds), and journal,
// "<6><message>": no time (the journal keeps its own) and the syslog priority the journal reads
// (journalctl -p warning). The journal form is chosen by itself when standard error is the
// journal's stream (JOURNAL_STREAM names it) and no file is given.
//
// A line's text may hold what a client sent (a path, a form part's name): in every form it is
// written through escapeForLog, so that an event is one line and no client writes a line, or a
// priority, of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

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

// text with what could end or forge a line written as escapes: a line break, another control
// character, a C1 control or U+2028/U+2029 as \n, \r, \t, \xNN or \uNNNN, a byte that is not
// UTF-8 as \xNN, and the backslash itself as \\.
std::string escapeForLog(std::string_view text);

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
