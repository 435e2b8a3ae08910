// Files on wide paths: the handful of operations the jobs need, in the shape of a classic
// handle-based file API. A job gets a Files object from its caller and closes every handle it
// opened before it returns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kel.h"
#include "platform/last_error.h"

namespace kel::platform {

using FileHandle = std::intptr_t;
inline constexpr FileHandle kInvalidFile = -1;

enum class FileAccess { Read, Write, ReadWrite };
// What other openers may do while the handle is open. Enforced where the system has sharing
// modes; POSIX has none, so there it documents intent only.
enum class FileShare { None, Read, ReadWrite };
enum class FileCreation {
  OpenExisting,  // the file must exist
  CreateAlways,  // create, or truncate an existing file
};

class Files {
 public:
  virtual ~Files() = default;

  // kInvalidFile when the path is null, not valid UTF-16, or the system refuses. A file opened
  // with FileAccess::Read must be a regular file: a folder, FIFO, socket or device is refused,
  // at once (a FIFO without a writer does not hold the call).
  virtual FileHandle open(const KelChar* path, FileAccess access, FileShare share,
                          FileCreation creation) = 0;
  // The size in bytes; false when it cannot be read.
  virtual bool size(FileHandle file, std::uint64_t& bytes) = 0;
  // Reads up to count bytes; bytesRead is 0 at the end of the file. False on an error.
  virtual bool read(FileHandle file, void* buffer, std::size_t count, std::size_t& bytesRead) = 0;
  // Reads like read, but may hand out the bytes where a layer holds them instead of copying them
  // into buffer (which must still hold count bytes): data points at the bytesRead bytes, valid
  // until the next call on the file. The bytes and their count are those read would give.
  virtual bool readView(FileHandle file, void* buffer, std::size_t count, const void*& data,
                        std::size_t& bytesRead) {
    data = buffer;
    return read(file, buffer, count, bytesRead);
  }
  // Writes all count bytes, or returns false (a full disk, an I/O error).
  virtual bool write(FileHandle file, const void* data, std::size_t count) = 0;
  // Passes on the writes a layer still holds for the file (see files_gather.h); false when they
  // could not be written. A caller that must know that its writes arrived flushes before close.
  // Files that write straight through hold nothing.
  virtual bool flush(FileHandle /*file*/) { return true; }
  virtual void close(FileHandle file) = 0;

  // The cause of the last failed call on file (kInvalidFile: of this thread's last failed open);
  // see last_error.h. Files that record nothing report ErrorSource::None.
  virtual LastError lastError(FileHandle /*file*/) const { return {}; }
};

// The system's files.
Files& systemFiles();

}  // namespace kel::platform
