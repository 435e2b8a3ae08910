/*
 * Draws progress on standard error and watches blocking calls from outside, through the process's
 * own entries under /proc/self. StatusLine objects share gLineDrawn, which says that a drawn line
 * still lacks its newline, so that any of them can end it before other text. The two watches look
 * up descriptors and give byte counts, or nothing when there is none to read; TransferRate smooths
 * a rate from the counts it is handed.
 */
#include "tools/kel/progress.h"

#include <dirent.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace kel::tool {

namespace {

// Read once when a StatusLine is constructed, for terminal_, but at each note(): set it before the
// first StatusLine exists, or that one keeps the old choice.
Verbosity gVerbosity = Verbosity::Normal;
// A line drawn in place and not yet ended, by any StatusLine (they are used on the main thread).
bool gLineDrawn = false;

bool redrawnInPlace() {
  if (::isatty(STDERR_FILENO) == 0) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string_view(term) != "dumb";
}

}  // namespace

void setVerbosity(Verbosity verbosity) {
  gVerbosity = verbosity;
}
Verbosity verbosity() {
  return gVerbosity;
}

int terminalColumns() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

// Counts code points, not screen cells. With columns 2, "aéb" is cut at the byte of "b", where
// shown reaches 3, and the two bytes of "é" stay together.
std::string fitted(const std::string& text, int columns) {
  if (columns <= 0) return text;
  int shown = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Each character starts with a byte that is not a continuation byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++shown > columns) {
      return text.substr(0, i);
    }
  }
  return text;
}

StatusLine::StatusLine() : terminal_(gVerbosity != Verbosity::Quiet && redrawnInPlace()) {}

void StatusLine::show(const std::vector<std::string>& forms) {
  if (!terminal_ || forms.empty()) return;
  // One column is left free: a line that fills the last one wraps on some terminals.
  const int room = terminalColumns() - 1;
  const std::string* chosen = &forms.back();
  for (const auto& form : forms) {
    // A form fits when cutting it changes nothing. An unknown width gives room -1, and then the
    // first form is drawn uncut.
    if (room <= 0 || fitted(form, room).size() == form.size()) {
      chosen = &form;
      break;
    }
  }
  // Carriage return, the text, then erase what a longer earlier line left.
  std::fprintf(stderr, "\r%s\x1b[K", fitted(*chosen, room).c_str());
  std::fflush(stderr);
  drawn_ = true;
  gLineDrawn = true;
}

void StatusLine::finish() {
  if (!drawn_) return;
  endDrawnLine();
  drawn_ = false;
}

void StatusLine::endDrawnLine() {
  if (!gLineDrawn) return;
  std::fputc('\n', stderr);
  std::fflush(stderr);
  gLineDrawn = false;
}

void StatusLine::say(const std::string& text) {
  finish();
  // finish() covers only a line this object drew; this call ends one left by another StatusLine
  // and does nothing if none is open.
  endDrawnLine();
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

void StatusLine::note(const std::string& text) {
  if (gVerbosity != Verbosity::Quiet) say(text);
}

std::string formatBytes(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  // The bound on unit keeps the index inside kUnits, so huge values stay in TiB. 1536 becomes "1.5
  // KiB".
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

// Negative input counts as 0, and from one hour up tenths are dropped. 67.3 with tenths gives 67 /
// 60 = 1 and 67.3 - 60, so "1:07.3".
std::string formatDuration(double seconds, bool tenths) {
  if (seconds < 0) seconds = 0;
  const auto whole = static_cast<long>(seconds);
  char text[48];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
  } else if (tenths) {
    std::snprintf(text, sizeof text, "%ld:%04.1f", whole / 60,
                  seconds - static_cast<double>(whole / 60 * 60));
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  }
  return text;
}

FileReadWatch::FileReadWatch(const std::filesystem::path& file) {
  std::error_code error;
  // The links in /proc/self/fd name resolved paths, so the file must be resolved too to compare
  // equal. On failure file_ stays empty and position() returns nothing.
  file_ = std::filesystem::canonical(file, error);
}

std::optional<std::uint64_t> FileReadWatch::position() {
  if (file_.empty()) return std::nullopt;
  auto names = [&](int fd) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    return !error && target == file_;
  };
  // A closed descriptor's number can be reused for another file, so the remembered one is checked
  // again at every call.
  if (fd_ >= 0 && !names(fd_)) fd_ = -1;
  if (fd_ < 0) {
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return std::nullopt;
    while (const dirent* entry = ::readdir(folder)) {
      const int fd = std::atoi(entry->d_name);
      // Skips "." and "..", which atoi would turn into 0, and the descriptor of this listing
      // itself.
      if (entry->d_name[0] != '.' && fd != ::dirfd(folder) && names(fd)) {
        fd_ = fd;
        break;
      }
    }
    ::closedir(folder);
    if (fd_ < 0) return std::nullopt;
  }
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd_));
  std::string field;
  std::uint64_t pos = 0;
  if (!(info >> field >> pos) || field != "pos:") return std::nullopt;
  seenOpen_ = true;
  return pos;
}

std::optional<std::uint64_t> ConnectionWatch::acknowledged() const {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return std::nullopt;
  std::optional<std::uint64_t> acked;
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    std::error_code error;
    const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    if (error || target.string().rfind("socket:", 0) != 0) continue;
    // Not a TCP socket (the library's own wake-up pair, say): TCP_INFO fails.
    tcp_info info{};
    socklen_t length = sizeof info;
    // State 1 is TCP_ESTABLISHED. The first such socket in the listing is taken, whatever its
    // peer.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || info.tcpi_state != 1)
      continue;
    acked = info.tcpi_bytes_acked;
    break;
  }
  ::closedir(folder);
  return acked;
}

void TransferRate::sample(double seconds, std::uint64_t done) {
  if (!started_) {
    started_ = true;
    lastSeconds_ = seconds;
    lastDone_ = done;
    return;
  }
  const double span = seconds - lastSeconds_;
  // Too short a span leaves the base sample in place, so that frequent calls add up to half a
  // second instead of being lost.
  if (span < 0.5 || done < lastDone_) return;
  const double now = static_cast<double>(done - lastDone_) / span;
  // Smoothed over a few seconds, as a reader of the line wants it.
  rate_ = rate_ == 0 ? now : 0.6 * rate_ + 0.4 * now;
  lastSeconds_ = seconds;
  lastDone_ = done;
}

}  // namespace kel::tool
