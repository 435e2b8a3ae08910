/*
 * Turns a key file into a list of keys in three steps: read the bytes under a size limit, check
 * the whole text, then split it. readKeys runs the steps in that order, and parseKeys by itself
 * checks nothing. The check and the split walk the text through the same helpers, so both agree on
 * what counts as a line and a key. A failure comes back as an empty optional, with the reason in
 * *problem if the caller passed one.
 */
#include "tools/keyfile/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kel::keyfile {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// '\n' is absent because lines are already split there; '\r' is what makes CRLF files work.
constexpr std::string_view kSpace = " \t\r\f\v";

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kSpace);
  // On a blank line first is npos, and substr would throw.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string_view withoutMark(std::string_view text) {
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
  }
  return text;
}

// Calls each(line, number) for every line.
template <class Each>
void forEachLine(std::string_view text, Each each) {
  // Skipped lines count too, so a reported number matches what an editor shows.
  std::size_t number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (!each(text.substr(0, end), ++number)) return;
    // The last line may lack '\n'. Without this break, npos + 1 would wrap to 0, nothing would be
    // removed and the loop would never end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Expects a trimmed line; an indented '#' would otherwise pass as a key.
bool isKey(std::string_view line) {
  return !line.empty() && line.front() != '#';
}

// The owner of a descriptor.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::optional<std::string> refuse(std::string* problem, std::string why) {
  if (problem) *problem = std::move(why);
  return std::nullopt;
}

}  // namespace

std::vector<std::string> parseKeys(std::string_view text) {
  std::vector<std::string> keys;
  forEachLine(withoutMark(text), [&](std::string_view line, std::size_t) {
    const std::string_view key = trimmed(line);
    if (isKey(key)) keys.emplace_back(key);
    return true;
  });
  return keys;
}

std::optional<std::string> keyFileProblem(std::string_view text) {
  if (text.size() > kMaxKeyFileBytes) {
    return "it is larger than " + std::to_string(kMaxKeyFileBytes >> 10) + " KiB";
  }
  // Covers comment lines too, while the checks below look at keys only.
  if (text.find('\0') != std::string_view::npos) return std::string("it holds NUL bytes");
  std::optional<std::string> problem;
  forEachLine(withoutMark(text), [&](std::string_view line, std::size_t number) {
    const std::string_view key = trimmed(line);
    if (!isKey(key)) return true;
    if (key.size() > kMaxKeyBytes) {
      problem = "line " + std::to_string(number) + " is longer than " +
                std::to_string(kMaxKeyBytes) + " bytes";
    }
    for (const char c : key) {
      // Where char is signed, a byte such as 0xC3 is negative and would pass for a control
      // character without the cast.
      const auto byte = static_cast<unsigned char>(c);
      if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
        problem = "line " + std::to_string(number) + " holds a control character";
        break;
      }
    }
    return !problem;
  });
  return problem;
}

std::optional<std::string> readTextFile(const std::filesystem::path& path, std::size_t maxBytes,
                                        std::string* problem) {
  // O_NONBLOCK: a FIFO put in the file's place must not hang the reader.
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) return refuse(problem, std::strerror(errno));
  // Asks the open descriptor, not the path, so the file examined is the file read.
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return refuse(problem, std::strerror(errno));
  if (S_ISDIR(status.st_mode)) return refuse(problem, "it is a folder");
  if (!S_ISREG(status.st_mode)) return refuse(problem, "it is not a regular file");
  if (static_cast<std::uint64_t>(status.st_size) > maxBytes) {
    return refuse(problem, "it is larger than " + std::to_string(maxBytes >> 10) + " KiB");
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return refuse(problem, std::strerror(errno));
    if (got == 0) break;
    // The file can grow after fstat, so the limit is applied again to the bytes that really
    // arrive.
    if (text.size() + static_cast<std::size_t>(got) > maxBytes) {
      return refuse(problem, "it is larger than " + std::to_string(maxBytes >> 10) + " KiB");
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

std::optional<std::vector<std::string>> readKeys(const std::filesystem::path& path,
                                                 std::string* problem) {
  const auto text = readTextFile(path, kMaxKeyFileBytes, problem);
  if (!text) return std::nullopt;
  if (auto wrong = keyFileProblem(*text)) {
    if (problem) *problem = std::move(*wrong);
    return std::nullopt;
  }
  // A file with only blank lines and comments yields an empty vector, not nullopt.
  return parseKeys(*text);
}

}  // namespace kel::keyfile
