// Files that gather small writes: a layer over another Files that collects the writes to a file
// in a staging buffer and passes them on kGatherCapacity bytes at a time, so that a job writing
// in small pieces costs one system call per staging buffer instead of one per piece.
//
// Contract:
// - One file is gathered at a time: the first opened for writing (Write or ReadWrite) while no
//   other is gathered. Every other file, and every other operation, goes straight to the inner
//   Files.
// - write accepts the bytes into the buffer and passes the buffer on when it is full; a write of
//   at least kGatherCapacity bytes is passed on whole, after what is held. When a pass
//   fails, that write returns false, and so does every later write or flush of the file: bytes
//   were lost and the file is incomplete.
// - flush passes on what is held. Bytes only accepted are not yet in the file: a caller that must
//   know that they arrived flushes before close.
// - read and size of the gathered file flush first, so that they see every byte written.
// - close passes on what is held and closes; a failure there cannot be reported (flush first).
// - Others who open the same file meanwhile see it up to one buffer behind.
// - No heap: the buffer is a member. Make one object per call, on the caller's stack; it serves
//   one thread.
#pragma once

#include <cstddef>

#include "platform/files.h"

namespace kel::platform {

inline constexpr std::size_t kGatherCapacity = 64 * 1024;

class GatheringFiles final : public Files {
 public:
  explicit GatheringFiles(Files& inner) : inner_(inner) {}
  ~GatheringFiles() override = default;
  GatheringFiles(const GatheringFiles&) = delete;
  GatheringFiles& operator=(const GatheringFiles&) = delete;

  FileHandle open(const KelChar* path, FileAccess access, FileShare share,
                  FileCreation creation) override;
  bool size(FileHandle file, std::uint64_t& bytes) override;
  bool read(FileHandle file, void* buffer, std::size_t count, std::size_t& bytesRead) override;
  bool write(FileHandle file, const void* data, std::size_t count) override;
  bool flush(FileHandle file) override;
  void close(FileHandle file) override;
  LastError lastError(FileHandle file) const override { return inner_.lastError(file); }

 private:
  bool gathers(FileHandle file) const { return file != kInvalidFile && file == gathered_; }
  bool passOn();

  Files& inner_;
  FileHandle gathered_ = kInvalidFile;
  bool failed_ = false;  // a pass failed: the gathered file misses bytes
  std::size_t held_ = 0;
  unsigned char staging_[kGatherCapacity];
};

}  // namespace kel::platform
