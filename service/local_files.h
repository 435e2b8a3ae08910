// The steps on local files that the stores keeping a folder of their own share: private modes,
// flushed folder entries, the time a file was written, and the record of a job as the data
// folder of earlier releases keeps it (jobs/<id>/{job.json, attempts}), which the embedded store
// imports. Calls that may fail answer 0 or the errno.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "service/job_store.h"

namespace kel::service {

inline constexpr mode_t kPrivateFolderMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Milliseconds since the epoch, the unit of a job's times.
std::int64_t epochMs();
// Whether a file system error may pass by itself: the disk fills and empties, memory comes back.
bool errnoMayPass(int error);
// A folder of mode 0700, whatever the umask.
int makePrivateFolder(const std::filesystem::path& path);
// Flushes a folder's entries (names made, renamed or removed in it) to disk.
int syncFolder(const std::filesystem::path& path);
// When the file was last written, in milliseconds since the epoch; 0 when it cannot be told.
std::int64_t modifiedMs(const std::filesystem::path& path);
std::int64_t modifiedMs(const struct stat& info);

// job.json of the data folder: the record, or nothing when the document is not one.
nlohmann::json folderRecordToJson(const JobRecord& record);
std::optional<JobRecord> folderRecordFromJson(const nlohmann::json& document);
// The count of attempts in a job's attempts file; 0 when it has none or cannot be read.
int folderAttempts(const std::filesystem::path& path);
// The same from the file's text.
int attemptsFromText(const std::string& text);

}  // namespace kel::service
