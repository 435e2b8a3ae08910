/*
 * A line passes the level filter, is escaped and gets a prefix for its format, then goes to the
 * sink, the log file or stderr, in that order of preference. One mutex guards the write and the
 * change of file, so reopen() can run while other threads log. Until open() succeeds, a log
 * without a sink writes to stderr. The throttle at the end is separate, with a lock of its own,
 * for callers that would repeat a message too often.
 */
#include "service/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "service/utf8.h"

namespace kel::service {
namespace {

std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // Taken from the same clock reading as the seconds, so the two parts cannot disagree at the turn
  // of a second; 7 ms is written .007.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + length, sizeof text - length, ".%03dZ", static_cast<int>(millis));
  return text;
}

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "error";
    case LogLevel::Warning:
      return "warning";
    case LogLevel::Info:
      return "info";
    case LogLevel::Debug:
      return "debug";
  }
  return "info";
}

// The syslog priority, as the journal reads it from a line's "<N>".
int priority(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return 3;
    case LogLevel::Warning:
      return 4;
    case LogLevel::Info:
      return 6;
    case LogLevel::Debug:
      return 7;
  }
  return 6;
}

LogFormat chosen(LogFormat format, const std::filesystem::path& file) {
  if (format != LogFormat::Auto) return format;
  // The journal stamps its entries itself and wants the priority, while a file or a terminal needs
  // the time and level in the text.
  return file.empty() && stderrIsJournal() ? LogFormat::Journal : LogFormat::Text;
}

}  // namespace

// Keeps an entry on one line, whatever the text holds. The backslash is doubled so that a real
// line feed, written \n, differs from a backslash and an n in the text, written \\n.
std::string escapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto escape = [&out](const char* form, unsigned value) {
    char code[16];
    std::snprintf(code, sizeof code, form, value);
    out += code;
  };
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t from = at;
    const auto code = nextCodePoint(text, at);
    if (!code) {
      // Not valid UTF-8 here: one byte is written as hex and decoding resumes at the next, so the
      // bytes ff 41 become \xff and A.
      escape("\\x%02x", static_cast<unsigned char>(text[at++]));
    } else if (*code == '\\') {
      out += "\\\\";
    } else if (*code == '\n') {
      out += "\\n";
    } else if (*code == '\r') {
      out += "\\r";
    } else if (*code == '\t') {
      out += "\\t";
    } else if (*code < 0x20 || *code == 0x7f) {
      escape("\\x%02x", static_cast<unsigned>(*code));
    } else if ((*code >= 0x80 && *code < 0xa0) || *code == 0x2028 || *code == 0x2029) {
      // The C1 controls and the Unicode line and paragraph separators, which some viewers act on
      // or break lines at.
      escape("\\u%04x", static_cast<unsigned>(*code));
    } else {
      out.append(text.substr(from, at - from));
    }
  }
  return out;
}

bool stderrIsJournal() {
  // systemd sets this to the device and inode of the stream. Child processes inherit it even when
  // their stderr goes elsewhere, so its presence alone proves nothing and the numbers are
  // compared.
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat status {};
  if (fstat(STDERR_FILENO, &status) != 0) return false;
  return status.st_dev == device && status.st_ino == inode;
}

// The initializer of format_ reads sink_ and path_, so both must be declared before it in the
// class.
Log::Log(LogLevel level, std::function<void(const std::string&)> sink, LogFormat format,
         std::filesystem::path file)
    : level_(level),
      sink_(std::move(sink)),
      path_(std::move(file)),
      // A sink of the embedding program takes text unless told otherwise.
      format_(sink_ && format == LogFormat::Auto ? LogFormat::Text : chosen(format, path_)) {}

Log::~Log() {
  if (file_) std::fclose(file_);
}

Outcome<> Log::open() {
  return reopen();
}

// Lets the log go on under the same path after the old file was renamed. The new file is opened
// before the old is let go, so on failure lines keep going where they went.
Outcome<> Log::reopen() {
  if (path_.empty()) return {};
  // Created for the service's user and its group only; appended to, never cut.
  const int descriptor =
      ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
  if (descriptor < 0) {
    return Problem::lasting("cannot open the log file " + path_.string(), std::strerror(errno));
  }
  std::FILE* file = fdopen(descriptor, "a");
  if (!file) {
    ::close(descriptor);
    return Problem::lasting("cannot open the log file " + path_.string(), std::strerror(errno));
  }
  std::FILE* old = nullptr;
  {
    std::lock_guard lock(mutex_);
    old = file_;
    file_ = file;
  }
  // Closed outside the lock, so writers do not wait for it; none can still be using it, because
  // they read file_ under the mutex.
  if (old) std::fclose(old);
  return {};
}

void Log::operator()(LogLevel level, const std::string& line) {
  // Relies on the levels being ordered from most urgent to most detailed: at Warning, an Info line
  // is dropped before any formatting.
  if (level > level_) return;
  // Appended piece by piece: GCC 12 at -O3 takes "<" + a temporary for an overlapping memcpy (a
  // false -Wrestrict).
  std::string text;
  if (format_ == LogFormat::Journal) {
    text.append("<").append(std::to_string(priority(level))).append(">");
  } else {
    text.append(timestamp()).append(" ").append(levelName(level)).append(" ");
  }
  text.append(escapeForLog(line));
  // The text is ready before the lock is taken, so lines from two threads may land slightly out of
  // time order, but not mixed.
  std::lock_guard lock(mutex_);
  if (sink_) {
    sink_(text);
  } else {
    std::FILE* out = file_ ? file_ : stderr;
    std::fprintf(out, "%s\n", text.c_str());
    // Flushed line by line, so a crash does not lose what was logged just before it.
    std::fflush(out);
  }
}

bool LogThrottle::allow(std::uint64_t& unsaid) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  // With a period of 10 s, calls at 0, 3, 7 and 12 s give true, false, false and true, the last
  // with unsaid at 2. When refused, unsaid is left as it was.
  if (told_ && now - last_ < period_) {
    ++held_;
    return false;
  }
  told_ = true;
  last_ = now;
  unsaid = held_;
  held_ = 0;
  return true;
}

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", seconds);
  return text;
}

}  // namespace kel::service
