// File streams of the C runtime, opened by wide path. The streams are unbuffered, so that a
// write goes to the file at the stream's own position before it returns and its result is what
// the file really holds.
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/stream.h"
#include "platform/win32_text.h"

namespace kel::platform {

struct StreamObject {
  std::FILE* file;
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

// Cuts the file back to length bytes.
void truncate(std::FILE* file, std::uint64_t length) {
  HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file)));
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(length);
  if (handle != INVALID_HANDLE_VALUE && ::SetFilePointerEx(handle, end, nullptr, FILE_BEGIN)) {
    ::SetEndOfFile(handle);  // not examined: the caller says what a failed cut leaves
  }
}

class Win32Streams final : public Streams {
 public:
  StreamHandle open(const KelChar* path, const char* mode) override {
    if (path == nullptr || mode == nullptr || std::strcmp(mode, "wb") != 0) {
      return failOpen(EINVAL);
    }
    std::FILE* file = ::_wfopen(asWide(path), L"wb");
    if (file == nullptr) return failOpen(errno);
    // The closes below follow a failure already reported; nothing was written that they could
    // lose.
    if (std::setvbuf(file, nullptr, _IONBF, 0) != 0) {
      std::fclose(file);
      return failOpen(EINVAL);
    }
    auto* stream = new (std::nothrow) StreamObject{file, 0, 0, {}};
    if (stream == nullptr) {
      std::fclose(file);
      return failOpen(ENOMEM);
    }
    return stream;
  }

  std::size_t write(const void* data, std::size_t itemSize, std::size_t itemCount,
                    StreamHandle stream) override {
    if (stream == nullptr || itemSize == 0 || itemCount == 0) return 0;
    if (itemCount > SIZE_MAX / itemSize) return 0;
    const std::size_t total = itemSize * itemCount;
    const std::uint64_t start = stream->position;
    if (::_fseeki64(stream->file, static_cast<long long>(start), SEEK_SET) != 0) {
      stream->lastError = systemError(errno);
      return 0;
    }
    const std::size_t written = std::fwrite(data, 1, total, stream->file);
    if (written < total) stream->lastError = systemError(errno);
    const std::size_t wholeItems = written / itemSize;
    const std::uint64_t wholeEnd = start + wholeItems * itemSize;
    if (written % itemSize != 0) {
      // Part of an item reached the file. Where that part lengthened the file, cut it off again,
      // so the file ends with the last whole item.
      const std::uint64_t keep = std::max(wholeEnd, stream->length);
      // A cut that fails leaves the part item in the file; the count returned stays true.
      if (start + written > keep) truncate(stream->file, keep);
    }
    if (written < total) std::clearerr(stream->file);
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
    const bool closed = std::fclose(stream->file) == 0;
    if (!closed) unownedError = systemError(errno);
    delete stream;
    return closed;
  }
};

}  // namespace

Streams& systemStreams() {
  static Win32Streams streams;
  return streams;
}

}  // namespace kel::platform
