// A Files that passes every call on to another and records it in a failure plan: the arguments
// of each open, the operations in order ("open", "read 1024", "write 512", "flush", "close"),
// the size of every read and write, and the files still open. A planned failure makes the call
// fail without reaching the inner Files, so a test can fail the n-th call of a job at the file
// seam over real files too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/failure_plan.h"

namespace kel::test {

class RecordingFiles final : public platform::Files {
 public:
  struct Opening {
    std::string path;
    platform::FileAccess access;
    platform::FileShare share;
    platform::FileCreation creation;
  };

  explicit RecordingFiles(platform::Files& inner) : inner_(inner) {}

  FailurePlan plan;  // operations "open", "size", "read", "write", "flush", "close"
  std::vector<Opening> openings;
  std::vector<std::size_t> readSizes;   // bytes each successful read delivered
  std::vector<std::size_t> writeSizes;  // bytes each write was given
  int openFiles = 0;                    // opened and not yet closed
  // When set, the size every file reports instead of its own: a file that shrank or grew after
  // its size was read.
  std::optional<std::uint64_t> reportedSize;

  // The operations in order, each with its byte count where it has one: "write 512".
  std::vector<std::string> log() const;

  platform::FileHandle open(const KelChar* path, platform::FileAccess access,
                            platform::FileShare share, platform::FileCreation creation) override;
  bool size(platform::FileHandle file, std::uint64_t& bytes) override;
  bool read(platform::FileHandle file, void* buffer, std::size_t count,
            std::size_t& bytesRead) override;
  bool write(platform::FileHandle file, const void* data, std::size_t count) override;
  bool flush(platform::FileHandle file) override;
  void close(platform::FileHandle file) override;
  platform::LastError lastError(platform::FileHandle file) const override {
    return inner_.lastError(file);
  }

 private:
  platform::Files& inner_;
};

}  // namespace kel::test
