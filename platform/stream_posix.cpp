// File streams over POSIX descriptors. A write goes to the file at the stream's own position
// before it returns, so that its result is what the file really holds; stdio could not say how
// much of a failed write reached the disk.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/stream.h"
#include "platform/text.h"

namespace kel::platform {

struct StreamObject {
  int fd;
  std::uint64_t position;  // where the next write goes
  std::uint64_t length;    // the file's length as this stream has made it
  LastError lastError;     // of the last failed write
};

namespace {

// Why this thread's last open or close failed.
thread_local LastError unownedError;

StreamHandle failOpen(int errorNumber) {
  unownedError = systemError(errorNumber);
  return nullptr;
}

class PosixStreams final : public Streams {
 public:
  StreamHandle open(const KelChar* path, const char* mode) override {
    if (mode == nullptr || std::strcmp(mode, "wb") != 0) return failOpen(EINVAL);
    auto narrowPath = toNarrow(path);
    if (!narrowPath || narrowPath->empty()) return failOpen(EINVAL);
    int fd;
    do {
      fd = ::open(narrowPath->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return failOpen(errno);
    auto* stream = new (std::nothrow) StreamObject{fd, 0, 0, {}};
    if (stream == nullptr) {
      ::close(fd);  // nothing was written: nothing a failed close could lose
      return failOpen(ENOMEM);
    }
    return stream;
  }

  std::size_t write(const void* data, std::size_t itemSize, std::size_t itemCount,
                    StreamHandle stream) override {
    if (stream == nullptr || itemSize == 0 || itemCount == 0) return 0;
    if (itemCount > SIZE_MAX / itemSize) return 0;
    const std::size_t total = itemSize * itemCount;
    const auto* bytes = static_cast<const unsigned char*>(data);
    const std::uint64_t start = stream->position;
    std::size_t written = 0;
    while (written < total) {
      ssize_t put = ::pwrite(stream->fd, bytes + written, total - written,
                             static_cast<off_t>(start + written));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        stream->lastError = systemError(put < 0 ? errno : ENOSPC);
        break;
      }
      written += static_cast<std::size_t>(put);
    }
    const std::size_t wholeItems = written / itemSize;
    const std::uint64_t wholeEnd = start + wholeItems * itemSize;
    if (written % itemSize != 0) {
      // Part of an item reached the file. Where that part lengthened the file, cut it off again,
      // so the file ends with the last whole item.
      const std::uint64_t keep = std::max(wholeEnd, stream->length);
      if (start + written > keep) {
        // A cut that fails leaves the part item in the file; the count returned stays true.
        int truncated;
        do {
          truncated = ::ftruncate(stream->fd, static_cast<off_t>(keep));
        } while (truncated != 0 && errno == EINTR);
      }
    }
    stream->position = wholeEnd;
    stream->length = std::max(stream->length, wholeEnd);
    return wholeItems;
  }

  bool seek(StreamHandle stream, std::uint64_t offset) override {
    if (stream == nullptr || offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
    stream->position = offset;
    return true;
  }

  LastError lastError(StreamHandle stream) const override {
    return stream != nullptr ? stream->lastError : unownedError;
  }

  bool close(StreamHandle stream) override {
    if (stream == nullptr) return false;
    const bool closed = ::close(stream->fd) == 0;
    if (!closed) unownedError = systemError(errno);
    delete stream;
    return closed;
  }
};

}  // namespace

Streams& systemStreams() {
  static PosixStreams streams;
  return streams;
}

}  // namespace kel::platform
