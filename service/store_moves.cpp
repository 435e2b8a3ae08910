#include "service/store_moves.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/job_policy.h"
#include "service/local_files.h"

namespace kel::service {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDatabase = "jobs.db";
constexpr const char* kMovedDatabase = "jobs.db.moved";
constexpr const char* kAudio = "audio";
constexpr int kBusyTimeoutMs = 5000;

struct CloseDatabase {
  void operator()(sqlite3* database) const { sqlite3_close_v2(database); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
struct FinishStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinishStatement>;

Outcome<Database> openDatabase(const fs::path& path, int flags) {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Database database(raw);
  if (opened != SQLITE_OK) {
    return Problem::lasting(path.string() + " cannot be opened",
                            raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened));
  }
  sqlite3_busy_timeout(database.get(), kBusyTimeoutMs);
  return database;
}

std::string text(sqlite3_stmt* statement, int column) {
  const auto* value = sqlite3_column_text(statement, column);
  return value ? reinterpret_cast<const char*>(value) : "";
}

// The jobs of a data folder's database, in their queue's order.
Outcome<std::vector<JobRecord>> readJobs(sqlite3* database, const std::string& where) {
  sqlite3_stmt* raw = nullptr;
  const std::string sql =
      "SELECT id, owner, status, created_ms, ended_ms, text, words, error FROM jobs " + where +
      " ORDER BY place";
  if (sqlite3_prepare_v2(database, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    return Problem::lasting("the jobs cannot be read", sqlite3_errmsg(database));
  }
  const Statement statement(raw);
  std::vector<JobRecord> jobs;
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(raw)) == SQLITE_ROW) {
    JobRecord job;
    job.id = text(raw, 0);
    const auto* owner = static_cast<const unsigned char*>(sqlite3_column_blob(raw, 1));
    const auto status = statusFromName(text(raw, 2));
    auto words = wordsFromJson(nlohmann::json::parse(text(raw, 6), nullptr, false));
    if (!isJobId(job.id) || !owner || sqlite3_column_bytes(raw, 1) != int(job.owner.size()) ||
        !status || !words) {
      return Problem::lasting("the job '" + job.id.substr(0, 40) + "' is not a job's record");
    }
    std::memcpy(job.owner.data(), owner, job.owner.size());
    job.status = *status;
    job.createdMs = sqlite3_column_int64(raw, 3);
    job.endedMs = sqlite3_column_int64(raw, 4);
    job.transcript.text = text(raw, 5);
    job.transcript.words = std::move(*words);
    job.error = text(raw, 7);
    jobs.push_back(std::move(job));
  }
  if (step != SQLITE_DONE)
    return Problem::lasting("the jobs cannot be read", sqlite3_errmsg(database));
  return jobs;
}

fs::path audioOf(const fs::path& folder, const std::string& id) {
  return folder / kAudio / (id + ".wav");
}

// A hard link to from at to (a job's audio is written once, never changed), or a copy across
// file systems; errno when neither is made, 0 when to is there already.
int linkOrCopy(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) == 0 || errno == EEXIST) return 0;
  if (errno != EXDEV && errno != EPERM) return errno;
  std::error_code error;
  fs::copy_file(from, to, error);
  return error ? error.value() : 0;
}

}  // namespace

bool holdsJobs(const fs::path& data) {
  std::error_code error;
  return fs::exists(data / kDatabase, error) || fs::is_directory(data / "jobs", error);
}

Outcome<BackupCount> backupDataFolder(const fs::path& data, const fs::path& target) {
  const fs::path source = data / kDatabase;
  std::error_code error;
  if (!fs::is_regular_file(source, error)) {
    return Problem::lasting(data.string() + " holds no " + kDatabase + ": not a data folder");
  }
  if (fs::exists(target, error) || error) {
    return Problem::lasting("the backup's folder " + target.string() + " exists already");
  }
  if (const int made = makePrivateFolder(target); made != 0) {
    return Problem::lasting(target.string() + " cannot be made", std::strerror(made));
  }
  if (const int made = makePrivateFolder(target / kAudio); made != 0) {
    return Problem::lasting((target / kAudio).string() + " cannot be made", std::strerror(made));
  }
  // The audio there is now: a job stored before the snapshot has its audio linked already, even
  // if it ends (and its audio goes) before the snapshot's unended jobs are looked at.
  for (const auto& entry : fs::directory_iterator(data / kAudio, error)) {
    if (entry.is_regular_file(error)) {
      linkOrCopy(entry.path(), target / kAudio / entry.path().filename());
    }
  }

  auto from = openDatabase(source, SQLITE_OPEN_READWRITE);
  if (!from) return from.problem();
  auto to = openDatabase(target / kDatabase, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!to) return to.problem();
  {
    sqlite3_backup* backup = sqlite3_backup_init(to->get(), "main", from->get(), "main");
    if (!backup) return Problem::lasting("the backup cannot begin", sqlite3_errmsg(to->get()));
    // One step of every page: the copy is the database at one moment.
    int step = SQLITE_OK;
    do {
      step = sqlite3_backup_step(backup, -1);
      if (step == SQLITE_BUSY || step == SQLITE_LOCKED) sqlite3_sleep(20);
    } while (step == SQLITE_OK || step == SQLITE_BUSY || step == SQLITE_LOCKED);
    sqlite3_backup_finish(backup);
    if (step != SQLITE_DONE) {
      return Problem::lasting("the database cannot be copied", sqlite3_errstr(step));
    }
  }
  from->reset();

  const auto jobs = readJobs(to->get(), "");
  if (!jobs) return jobs.problem();
  BackupCount count;
  std::set<std::string> kept;
  for (const JobRecord& job : *jobs) {
    ++count.jobs;
    if (hasEnded(job.status)) continue;
    ++count.unended;
    const fs::path copy = audioOf(target, job.id);
    kept.insert(copy.filename().string());
    if (fs::exists(copy, error)) continue;
    // Stored between the first pass and the snapshot.
    if (linkOrCopy(audioOf(data, job.id), copy) != 0) ++count.audioGone;
  }
  // The audio of the jobs the snapshot has ended is not needed.
  for (const auto& entry : fs::directory_iterator(target / kAudio, error)) {
    if (!kept.count(entry.path().filename().string())) fs::remove(entry.path(), error);
  }
  to->reset();
  syncFolder(target / kAudio);
  syncFolder(target);
  return count;
}

Outcome<ImportCount> importDataFolder(const fs::path& data, JobStore& store) {
  std::error_code error;
  if (!holdsJobs(data)) {
    return Problem::lasting(data.string() + " holds no jobs (no " + kDatabase + ")");
  }
  ImportCount count;
  std::vector<std::string> movedAudio;
  {
    // The folder's own store first: its lock keeps a service off the folder while the jobs
    // move, and it brings a folder of earlier releases into its database.
    auto folder = makeSqliteStore(data);
    if (auto opened = folder->open(); !opened) return opened.problem();
    auto database = openDatabase(data / kDatabase, SQLITE_OPEN_READONLY);
    if (!database) return database.problem();
    const auto jobs = readJobs(database->get(), "");
    if (!jobs) return jobs.problem();
    for (const JobRecord& job : *jobs) {
      const fs::path audio = audioOf(data, job.id);
      const auto adopted = store.adopt(job, audio);
      if (!adopted) {
        return Problem::lasting("the job " + job.id + " cannot be moved (" +
                                std::to_string(count.moved) + " moved so far; the import may be " +
                                "run again): " + adopted.problem().reason);
      }
      if (*adopted) {
        ++count.moved;
        if (!hasEnded(job.status)) movedAudio.push_back(audio.string());
      } else {
        ++count.present;
      }
    }
  }
  // The folder's store is closed (its log folded into the database): the database is set aside
  // whole, and the audio that is in the store now goes.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path from = data / (std::string(kDatabase) + suffix);
    if (fs::exists(from, error))
      fs::rename(from, data / (std::string(kMovedDatabase) + suffix), error);
    if (error) {
      return Problem::lasting(from.string() + " cannot be renamed after the import",
                              error.message());
    }
  }
  for (const std::string& audio : movedAudio) fs::remove(audio, error);
  return count;
}

}  // namespace kel::service
