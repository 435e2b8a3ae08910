// Files that read ahead: a layer over another Files that serves the small reads of one file from
// a buffer filled kReadAheadCapacity bytes at a time, so that a job reading in small pieces costs
// one system call per buffer instead of one per piece.
//
// Contract:
// - One file reads ahead at a time: the first opened with FileAccess::Read while no other is.
//   Every other file, and every other operation, goes straight to the inner Files.
// - read keeps the inner Files' meaning: it returns count bytes unless the file ends first, and
//   0 at the end. A failed inner read fails the read; the bytes it would have returned are lost.
// - size is the inner size: what was read ahead does not change it.
// - A read of at least kReadAheadCapacity bytes that finds the buffer empty goes straight into
//   the caller's buffer: the bytes are not copied twice.
// - readView hands out views into the buffer, valid until the next call on the file.
// - No heap: the buffer is a member. Make one object per call, on the caller's stack; it serves
//   one thread.
#pragma once

#include <cstddef>

#include "platform/files.h"

namespace kel::platform {

inline constexpr std::size_t kReadAheadCapacity = 64 * 1024;

class ReadAheadFiles final : public Files {
 public:
  explicit ReadAheadFiles(Files& inner) : inner_(inner) {}
  ~ReadAheadFiles() override = default;
  ReadAheadFiles(const ReadAheadFiles&) = delete;
  ReadAheadFiles& operator=(const ReadAheadFiles&) = delete;

  FileHandle open(const KelChar* path, FileAccess access, FileShare share,
                  FileCreation creation) override;
  bool size(FileHandle file, std::uint64_t& bytes) override { return inner_.size(file, bytes); }
  bool read(FileHandle file, void* buffer, std::size_t count, std::size_t& bytesRead) override;
  // A piece that lies whole in the buffer is handed out where it lies; one that spans a refill
  // is gathered into the caller's buffer.
  bool readView(FileHandle file, void* buffer, std::size_t count, const void*& data,
                std::size_t& bytesRead) override;
  bool write(FileHandle file, const void* data, std::size_t count) override {
    return inner_.write(file, data, count);
  }
  bool flush(FileHandle file) override { return inner_.flush(file); }
  void close(FileHandle file) override;
  LastError lastError(FileHandle file) const override { return inner_.lastError(file); }

 private:
  Files& inner_;
  FileHandle ahead_ = kInvalidFile;
  std::size_t position_ = 0;  // next byte of buffer_ to hand out
  std::size_t held_ = 0;      // bytes in buffer_
  unsigned char buffer_[kReadAheadCapacity];
};

}  // namespace kel::platform
