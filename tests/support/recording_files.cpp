#include "support/recording_files.h"

#include "platform/text.h"

namespace kel::test {

std::vector<std::string> RecordingFiles::log() const {
  std::vector<std::string> lines;
  for (const FailurePlan::Call& call : plan.calls()) {
    lines.push_back(call.detail.empty() ? call.operation : call.operation + " " + call.detail);
  }
  return lines;
}

platform::FileHandle RecordingFiles::open(const KelChar* path, platform::FileAccess access,
                                          platform::FileShare share,
                                          platform::FileCreation creation) {
  auto narrowPath = platform::toNarrow(path);
  // Noted before the plan is asked, so a refused opening is listed too; openFiles rises only when
  // inner_ returns a valid handle.
  openings.push_back({narrowPath ? *narrowPath : "(invalid)", access, share, creation});
  if (!plan.record("open")) return platform::kInvalidFile;
  const platform::FileHandle file = inner_.open(path, access, share, creation);
  if (file != platform::kInvalidFile) ++openFiles;
  return file;
}

bool RecordingFiles::size(platform::FileHandle file, std::uint64_t& bytes) {
  if (!plan.record("size") || !inner_.size(file, bytes)) return false;
  if (reportedSize) bytes = *reportedSize;
  return true;
}

bool RecordingFiles::read(platform::FileHandle file, void* buffer, std::size_t count,
                          std::size_t& bytesRead) {
  if (!plan.record("read", std::to_string(count))) return false;
  if (!inner_.read(file, buffer, count, bytesRead)) return false;
  // Holds the count inner_ reported, for successful reads only, whereas the plan was given the
  // count asked for.
  readSizes.push_back(bytesRead);
  return true;
}

bool RecordingFiles::write(platform::FileHandle file, const void* data, std::size_t count) {
  // Unlike readSizes, this takes the requested size up front, so failed writes appear as well.
  writeSizes.push_back(count);
  return plan.record("write", std::to_string(count)) && inner_.write(file, data, count);
}

bool RecordingFiles::flush(platform::FileHandle file) {
  return plan.record("flush") && inner_.flush(file);
}

void RecordingFiles::close(platform::FileHandle file) {
  // Closing cannot fail: the plan records it and the file is closed whatever it says.
  static_cast<void>(plan.record("close"));
  --openFiles;
  inner_.close(file);
}

}  // namespace kel::test
