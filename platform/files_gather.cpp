/*
 * Collects the writes to one chosen file in staging_ and hands them to the inner Files through
 * passOn. open picks that file, and close frees the place for another. size, read and flush call
 * passOn before the inner operation, so the inner file is up to date by then. failed_ stays set
 * until close, and blocks later passes.
 */
#include "platform/files_gather.h"

#include <algorithm>
#include <cstring>

namespace kel::platform {

FileHandle GatheringFiles::open(const KelChar* path, FileAccess access, FileShare share,
                                FileCreation creation) {
  FileHandle file = inner_.open(path, access, share, creation);
  if (file != kInvalidFile && access != FileAccess::Read && gathered_ == kInvalidFile) {
    gathered_ = file;
    failed_ = false;
    held_ = 0;
  }
  return file;
}

bool GatheringFiles::size(FileHandle file, std::uint64_t& bytes) {
  if (gathers(file) && !flush(file)) return false;
  return inner_.size(file, bytes);
}

bool GatheringFiles::read(FileHandle file, void* buffer, std::size_t count,
                          std::size_t& bytesRead) {
  if (gathers(file) && !flush(file)) return false;
  return inner_.read(file, buffer, count, bytesRead);
}

bool GatheringFiles::write(FileHandle file, const void* data, std::size_t count) {
  if (!gathers(file)) return inner_.write(file, data, count);
  if (failed_) return false;
  // A piece as large as the buffer gains nothing from gathering: it goes on as it is, after
  // what is held.
  if (count >= kGatherCapacity) {
    // Held bytes were written earlier, so they must reach the file before this piece.
    if (!passOn()) return false;
    if (!inner_.write(file, data, count)) failed_ = true;
    return !failed_;
  }
  auto* bytes = static_cast<const unsigned char*>(data);
  while (count > 0) {
    // With 65000 bytes held, a write of 1000 takes 536, passes on the full 65536 and then holds
    // the other 464.
    const std::size_t take = std::min(count, kGatherCapacity - held_);
    std::memcpy(staging_ + held_, bytes, take);
    held_ += take;
    bytes += take;
    count -= take;
    if (held_ == kGatherCapacity && !passOn()) return false;
  }
  return true;
}

bool GatheringFiles::flush(FileHandle file) {
  if (!gathers(file)) return inner_.flush(file);
  return passOn() && inner_.flush(file);
}

void GatheringFiles::close(FileHandle file) {
  if (gathers(file)) {
    // Not examined: close has no way to report it; a caller that must know flushes first.
    static_cast<void>(passOn());
    gathered_ = kInvalidFile;
    held_ = 0;
    failed_ = false;
  }
  inner_.close(file);
}

bool GatheringFiles::passOn() {
  if (failed_) return false;
  if (held_ == 0) return true;
  const std::size_t count = held_;
  // Cleared before the write, so a failed pass is never repeated; part of it may already be in the
  // file.
  held_ = 0;
  if (!inner_.write(gathered_, staging_, count)) failed_ = true;
  return !failed_;
}

}  // namespace kel::platform
