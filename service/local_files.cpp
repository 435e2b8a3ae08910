/*
 * Small wrappers turn system calls into a 0 or errno answer, and a pair of converters carries a
 * job's record to and from the JSON of its folder. Reading is all or nothing: a document with a
 * missing, mistyped or unknown value gives no record, except that two fields absent from older
 * records get defaults. Nothing here keeps state between calls.
 */
#include "service/local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "service/api_keys.h"
#include "service/job_policy.h"

namespace kel::service {
namespace fs = std::filesystem;
using nlohmann::json;

std::int64_t epochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool errnoMayPass(int error) {
  // A full disk, a spent quota, short memory, an interrupted call or an I/O error may pass;
  // others, such as EACCES, count as lasting.
  return error == ENOSPC || error == EDQUOT || error == ENOMEM || error == EAGAIN ||
         error == EINTR || error == EIO;
}

int makePrivateFolder(const fs::path& path) {
  // mkdir's mode is cut by the umask and an existing folder keeps its own, so chmod sets it in
  // both cases. Parent folders are not made.
  if (::mkdir(path.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) return errno;
  return ::chmod(path.c_str(), kPrivateFolderMode) == 0 ? 0 : errno;
}

int syncFolder(const fs::path& path) {
  // Flushing a file does not by itself secure its name in the folder, hence this separate fsync.
  // O_DIRECTORY makes a path that is not a folder fail.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  if (::fsync(fd.get()) != 0) return errno;
  return fd.reset();
}

std::int64_t modifiedMs(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return modifiedMs(info);
}

std::int64_t modifiedMs(const struct stat& info) {
  // Widened before multiplying, so a 32-bit time_t cannot overflow; 5 s and 250000000 ns give
  // 5250.
  return std::int64_t{info.st_mtim.tv_sec} * 1000 + info.st_mtim.tv_nsec / 1000000;
}

json folderRecordToJson(const JobRecord& record) {
  // folderRecordFromJson() reads these same keys, so the two must change together.
  return {{"jobID", record.id},
          {"owner", toHex(record.owner)},
          {"status", statusName(record.status)},
          {"created", record.createdMs},
          {"ended", record.endedMs},
          {"text", record.transcript.text},
          {"words", wordsToJson(record.transcript.words)},
          {"duration", record.transcript.duration},
          {"error", record.error}};
}

std::optional<JobRecord> folderRecordFromJson(const json& document) {
  JobRecord record;
  try {
    record.id = document.at("jobID").get<std::string>();
    const auto owner = digestFromHex(document.at("owner").get<std::string>());
    const auto status = statusFromName(document.at("status").get<std::string>());
    auto words = wordsFromJson(document.at("words"));
    if (!owner || !status || !words || !isJobId(record.id)) return std::nullopt;
    record.owner = *owner;
    record.status = *status;
    // Times are whole milliseconds, as every release wrote them; another number (1e28) is not a
    // time of a record.
    const json& created = document.at("created");
    // The default stands in for a missing key alone; a null here fails the integer check below.
    const json ended = document.value("ended", json(0));  // not in the oldest records
    if (!created.is_number_integer() || !ended.is_number_integer()) return std::nullopt;
    record.createdMs = created.get<std::int64_t>();
    record.endedMs = ended.get<std::int64_t>();
    record.transcript.text = document.at("text").get<std::string>();
    record.transcript.words = std::move(*words);
    record.transcript.duration = document.value("duration", 0.0);  // not in older records
    record.error = document.at("error").get<std::string>();
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return record;
}

int folderAttempts(const fs::path& path) {
  std::ifstream in(path);
  int attempts = 0;
  // "3" gives 3, while a missing file, text that is not a number, a negative count or one too
  // large for an int gives 0.
  return in >> attempts && attempts > 0 ? attempts : 0;
}

int attemptsFromText(const std::string& text) {
  std::istringstream in(text);
  int attempts = 0;
  return in >> attempts && attempts > 0 ? attempts : 0;
}

}  // namespace kel::service
