// File streams on wide paths, in the shape of the runtime library's streams: open with a mode,
// write items, set the position, close.
//
// Every write reaches the file before it returns, so its result tells exactly what the file
// holds: a write that meets a full disk reports only the whole items that reached the file, and
// when it extends the file it leaves no part of an item behind.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kel.h"
#include "platform/last_error.h"

namespace kel::platform {

struct StreamObject;  // defined by each backend
using StreamHandle = StreamObject*;

class Streams {
 public:
  virtual ~Streams() = default;

  // Opens path with mode "wb" (write, binary, created or truncated), the only mode supported.
  // Null when the path is null, not valid UTF-16, or the file cannot be created.
  virtual StreamHandle open(const KelChar* path, const char* mode) = 0;
  // Writes itemCount items of itemSize bytes from data at the current position. Returns the
  // number of whole items written (itemCount unless the disk is full or the file fails).
  virtual std::size_t write(const void* data, std::size_t itemSize, std::size_t itemCount,
                            StreamHandle stream) = 0;
  // Moves the position to offset bytes from the start of the file. False on failure.
  virtual bool seek(StreamHandle stream, std::uint64_t offset) = 0;
  // Closes the stream and releases it. False when the file could not be closed cleanly.
  virtual bool close(StreamHandle stream) = 0;

  // The cause of the last failed write on stream; with a null stream, of this thread's last
  // failed open or close (see last_error.h). Streams that record nothing report
  // ErrorSource::None.
  virtual LastError lastError(StreamHandle /*stream*/) const { return {}; }
};

// The system's files.
Streams& systemStreams();

// Owner of an open stream: closes it when it goes out of scope unless released.
class ScopedStream {
 public:
  ScopedStream(Streams& streams, StreamHandle stream) : streams_(streams), stream_(stream) {}
  ~ScopedStream() {
    // Not examined: an owner that must know how the close went releases and closes itself.
    if (stream_ != nullptr) static_cast<void>(streams_.close(stream_));
  }
  ScopedStream(const ScopedStream&) = delete;
  ScopedStream& operator=(const ScopedStream&) = delete;

  StreamHandle get() const { return stream_; }
  StreamHandle release() {
    StreamHandle stream = stream_;
    stream_ = nullptr;
    return stream;
  }
  explicit operator bool() const { return stream_ != nullptr; }

 private:
  Streams& streams_;
  StreamHandle stream_;
};

}  // namespace kel::platform
