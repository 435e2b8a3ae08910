#include "platform/files_readahead.h"

#include <algorithm>
#include <cstring>

namespace kel::platform {

FileHandle ReadAheadFiles::open(const KelChar* path, FileAccess access, FileShare share,
                                FileCreation creation) {
  FileHandle file = inner_.open(path, access, share, creation);
  if (file != kInvalidFile && access == FileAccess::Read && ahead_ == kInvalidFile) {
    ahead_ = file;
    position_ = 0;
    held_ = 0;
  }
  return file;
}

bool ReadAheadFiles::read(FileHandle file, void* buffer, std::size_t count,
                          std::size_t& bytesRead) {
  if (file == kInvalidFile || file != ahead_) return inner_.read(file, buffer, count, bytesRead);
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    if (position_ == held_ && count - done >= sizeof buffer_) {
      // As large as the buffer or larger: straight into the caller's, not through this one.
      std::size_t got = 0;
      if (!inner_.read(file, out + done, count - done, got)) return false;
      if (got == 0) break;
      done += got;
      continue;
    }
    if (position_ == held_) {
      std::size_t got = 0;
      if (!inner_.read(file, buffer_, sizeof buffer_, got)) {
        position_ = held_ = 0;
        return false;
      }
      position_ = 0;
      held_ = got;
      if (got == 0) break;  // the end of the file, for now
    }
    const std::size_t take = std::min(count - done, held_ - position_);
    std::memcpy(out + done, buffer_ + position_, take);
    position_ += take;
    done += take;
  }
  bytesRead = done;
  return true;
}

bool ReadAheadFiles::readView(FileHandle file, void* buffer, std::size_t count, const void*& data,
                              std::size_t& bytesRead) {
  data = buffer;
  if (file == kInvalidFile || file != ahead_) return inner_.read(file, buffer, count, bytesRead);
  if (position_ == held_ && count >= sizeof buffer_) return read(file, buffer, count, bytesRead);
  if (position_ == held_) {
    std::size_t got = 0;
    if (!inner_.read(file, buffer_, sizeof buffer_, got)) {
      position_ = held_ = 0;
      return false;
    }
    position_ = 0;
    held_ = got;
  }
  if (held_ - position_ >= count) {
    // Whole in the buffer: no copy.
    bytesRead = count;
    data = buffer_ + position_;
    position_ += bytesRead;
    return true;
  }
  return read(file, buffer, count, bytesRead);
}

void ReadAheadFiles::close(FileHandle file) {
  if (file != kInvalidFile && file == ahead_) {
    ahead_ = kInvalidFile;
    position_ = held_ = 0;
  }
  inner_.close(file);
}

}  // namespace kel::platform
