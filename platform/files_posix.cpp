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

// The last failure of this thread and the handle it happened on; errno's own habit, kept apart
// from errno so that later system calls do not overwrite it.
struct ThreadError {
  FileHandle file = kInvalidFile;
  LastError error;
};
thread_local ThreadError lastFailure;

// Records errorNumber as the cause of a failed call on file; returns false for the caller to
// return.
bool fail(FileHandle file, int errorNumber) {
  lastFailure = {file, systemError(errorNumber)};
  return false;
}

class PosixFiles final : public Files {
 public:
  FileHandle open(const KelChar* path, FileAccess access, FileShare /*share*/,
                  FileCreation creation) override {
    auto narrowPath = toNarrow(path);
    if (!narrowPath || narrowPath->empty()) {
      fail(kInvalidFile, EINVAL);
      return kInvalidFile;
    }
    int flags = O_CLOEXEC;
    switch (access) {
      case FileAccess::Read:
        // Non-blocking, so that opening a FIFO does not wait for its writer; the check below
        // then refuses it. For a regular file the flag changes nothing.
        flags |= O_RDONLY | O_NONBLOCK;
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
    if (fd < 0) {
      fail(kInvalidFile, errno);
      return kInvalidFile;
    }
    struct stat info {};
    int refused = 0;
    if (::fstat(fd, &info) != 0) {
      refused = errno;
    } else if (S_ISDIR(info.st_mode)) {
      refused = EISDIR;
    } else if (access == FileAccess::Read && !S_ISREG(info.st_mode)) {
      refused = EINVAL;  // a FIFO, socket or device: not a file to read to its end
    }
    if (refused != 0) {
      ::close(fd);
      fail(kInvalidFile, refused);
      return kInvalidFile;
    }
    return fd;
  }

  bool size(FileHandle file, std::uint64_t& bytes) override {
    struct stat info {};
    if (::fstat(static_cast<int>(file), &info) != 0) return fail(file, errno);
    bytes = static_cast<std::uint64_t>(info.st_size);
    return true;
  }

  bool read(FileHandle file, void* buffer, std::size_t count, std::size_t& bytesRead) override {
    ssize_t got;
    do {
      got = ::read(static_cast<int>(file), buffer, count);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return fail(file, errno);
    bytesRead = static_cast<std::size_t>(got);
    return true;
  }

  bool write(FileHandle file, const void* data, std::size_t count) override {
    auto* bytes = static_cast<const char*>(data);
    while (count > 0) {
      ssize_t put = ::write(static_cast<int>(file), bytes, count);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return fail(file, errno);
      if (put == 0) return fail(file, ENOSPC);  // no progress: nothing more fits
      bytes += put;
      count -= static_cast<std::size_t>(put);
    }
    return true;
  }

  // A failed close has nothing left to report to: the descriptor is gone either way.
  void close(FileHandle file) override { ::close(static_cast<int>(file)); }

  LastError lastError(FileHandle file) const override {
    return lastFailure.file == file ? lastFailure.error : LastError{};
  }
};

}  // namespace

Files& systemFiles() {
  static PosixFiles files;
  return files;
}

}  // namespace kel::platform
