// Files over POSIX descriptors. Paths are converted to UTF-8; sharing modes have no POSIX
// counterpart and are not enforced.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/text.h"

namespace kel::platform {
namespace {

class PosixFiles final : public Files {
 public:
  FileHandle open(const KelChar* path, FileAccess access, FileShare /*share*/,
                  FileCreation creation) override {
    auto narrowPath = toNarrow(path);
    if (!narrowPath || narrowPath->empty()) return kInvalidFile;
    int flags = O_CLOEXEC;
    switch (access) {
      case FileAccess::Read:
        flags |= O_RDONLY;
        break;
      case FileAccess::Write:
        flags |= O_WRONLY;
        break;
      case FileAccess::ReadWrite:
        flags |= O_RDWR;
        break;
    }
    if (creation == FileCreation::CreateAlways) flags |= O_CREAT | O_TRUNC;
    int fd;
    do {
      fd = ::open(narrowPath->c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return kInvalidFile;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
      ::close(fd);
      return kInvalidFile;
    }
    return fd;
  }

  bool size(FileHandle file, std::uint64_t& bytes) override {
    struct stat info {};
    if (::fstat(static_cast<int>(file), &info) != 0) return false;
    bytes = static_cast<std::uint64_t>(info.st_size);
    return true;
  }

  bool read(FileHandle file, void* buffer, std::size_t count, std::size_t& bytesRead) override {
    ssize_t got;
    do {
      got = ::read(static_cast<int>(file), buffer, count);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return false;
    bytesRead = static_cast<std::size_t>(got);
    return true;
  }

  bool write(FileHandle file, const void* data, std::size_t count) override {
    auto* bytes = static_cast<const char*>(data);
    while (count > 0) {
      ssize_t put = ::write(static_cast<int>(file), bytes, count);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      bytes += put;
      count -= static_cast<std::size_t>(put);
    }
    return true;
  }

  void close(FileHandle file) override { ::close(static_cast<int>(file)); }
};

}  // namespace

Files& systemFiles() {
  static PosixFiles files;
  return files;
}

}  // namespace kel::platform
