// A Files that passes every call on to another and records what was asked of it: the arguments
// of each open and a log of the operations ("open", "write 512", "flush", "close"), so a test can
// show what a job did at the file seam over real or fake files.
#pragma once

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"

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

  std::vector<Opening> openings;
  std::vector<std::string> log;
  std::vector<std::size_t> writeSizes;
  int openFiles = 0;  // opened and not yet closed

  platform::FileHandle open(const KelChar* path, platform::FileAccess access,
                            platform::FileShare share, platform::FileCreation creation) override {
    auto narrowPath = platform::toNarrow(path);
    openings.push_back({narrowPath ? *narrowPath : "(invalid)", access, share, creation});
    log.push_back("open");
    platform::FileHandle file = inner_.open(path, access, share, creation);
    if (file != platform::kInvalidFile) ++openFiles;
    return file;
  }
  bool size(platform::FileHandle file, std::uint64_t& bytes) override {
    log.push_back("size");
    return inner_.size(file, bytes);
  }
  bool read(platform::FileHandle file, void* buffer, std::size_t count,
            std::size_t& bytesRead) override {
    log.push_back("read");
    return inner_.read(file, buffer, count, bytesRead);
  }
  bool write(platform::FileHandle file, const void* data, std::size_t count) override {
    log.push_back("write " + std::to_string(count));
    writeSizes.push_back(count);
    return inner_.write(file, data, count);
  }
  bool flush(platform::FileHandle file) override {
    log.push_back("flush");
    return inner_.flush(file);
  }
  void close(platform::FileHandle file) override {
    log.push_back("close");
    --openFiles;
    inner_.close(file);
  }

 private:
  platform::Files& inner_;
};

}  // namespace kel::test
