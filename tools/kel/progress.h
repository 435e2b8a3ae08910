// Progress on standard error: one line redrawn in place on a terminal, plain lines elsewhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kel::tool {

// What kel says besides its results: -q keeps only errors, -v adds each request.
enum class Verbosity { Quiet, Normal, Verbose };
void setVerbosity(Verbosity verbosity);
Verbosity verbosity();

class StatusLine {
 public:
  StatusLine();
  ~StatusLine() { finish(); }
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // True when lines are redrawn in place: standard error is a terminal that is not TERM=dumb,
  // and kel is not quiet. Elsewhere the commands print plain lines, or none.
  bool terminal() const { return terminal_; }
  // On a terminal: draws over the line the first of forms (longest first) that fits the
  // terminal's width at this moment; the last one cut to fit when none does. Elsewhere: nothing.
  void show(const std::vector<std::string>& forms);
  void show(const std::string& text) { show(std::vector<std::string>{text}); }
  // Ends a line drawn in place, so that what follows starts on a line of its own.
  void finish();
  // Prints a line of its own (on a terminal, below the finished line), even when quiet.
  void say(const std::string& text);
  // The same, unless quiet.
  void note(const std::string& text);

  // Ends whatever line is drawn in place, from any StatusLine: before a quick exit.
  static void endDrawnLine();

 private:
  bool terminal_;
  bool drawn_ = false;
};

// The terminal's width in columns on standard error, 0 when unknown.
int terminalColumns();
// text cut to at most columns characters (UTF-8 sequences kept whole; 0: not cut).
std::string fitted(const std::string& text, int columns);

// "1.5 MiB", "812 B".
std::string formatBytes(double bytes);
// "0:07", "1:02:03"; with tenths: "0:07.3".
std::string formatDuration(double seconds, bool tenths = false);

// Seconds since a start.
class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// How far the library has read a file it holds open, seen from outside: the position of the
// process's descriptor for that file, in /proc/self/fdinfo.
class FileReadWatch {
 public:
  explicit FileReadWatch(const std::filesystem::path& file);
  // The read position while the file is open, nothing before it is opened or after it is closed.
  std::optional<std::uint64_t> position();
  bool seenOpen() const { return seenOpen_; }

 private:
  std::filesystem::path file_;
  int fd_ = -1;  // the descriptor found, watched while its link still names the file
  bool seenOpen_ = false;
};

// How much of an upload the service has received, seen from outside: the bytes the peer has
// acknowledged on the process's established TCP connection (TCP_INFO), which unlike the read
// position of the file does not run ahead by what waits in socket buffers.
class ConnectionWatch {
 public:
  std::optional<std::uint64_t> acknowledged() const;
};

// Bytes, rate and time left of a transfer of total bytes, from samples of how far it is.
class TransferRate {
 public:
  void sample(double seconds, std::uint64_t done);
  double bytesPerSecond() const { return rate_; }

 private:
  double lastSeconds_ = 0;
  std::uint64_t lastDone_ = 0;
  double rate_ = 0;
  bool started_ = false;
};

}  // namespace kel::tool
