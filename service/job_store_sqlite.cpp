// The embedded backend of the job store, the default: one SQLite database in the data folder,
// served to one process, which holds the folder's lock.
//
//   <data>/lock                   held (flock) while the store is open; names the owning process
//   <data>/jobs.db                the jobs, in WAL mode (jobs.db-wal and jobs.db-shm beside it)
//   <data>/incoming/<name>.part   an upload while it arrives; removed when it is refused
//   <data>/audio/<id>.wav         a job's upload, until the job ends
//
// The queue is PostgreSQL's: a claim takes the oldest queued job for a lease and counts an
// attempt, a worker renews its lease while it decodes, an end is written only while the lease
// holds (so a job ends once), a lapsed lease puts the job back in its place or, after
// kMaxAttempts, fails it. Leases are measured by the store's clock (a test may move it); this
// process is the only one that claims, so a job still running when the store opens was held by
// a process that is gone, and its lease has lapsed.
//
// Audio is kept as files, not in the database. An upload arrives as a file and is renamed into
// audio/: written once. As a blob it would be written three times more (into the WAL, into the
// database at the checkpoint, out to a file for the decoder, which reads a path), and the pages
// it leaves when it goes make the database file grow and churn. A job's audio goes once the
// transaction that ends (or deletes) the job has committed; a start removes whatever a crash left
// between the two, and any file no unended job names. The database holds no audio at all.
//
// What clients are told is on disk first: a new job's audio and row, and a job's end, are
// flushed before they are answered or announced. Claims, renewals and releases are only written
// (synchronous=NORMAL): they must outlive the process, which bad audio may end, not the machine.
// Writes are serialised in this process by a mutex rather than left to SQLite's busy handler,
// which polls; SQLite itself holds its write lock across a commit's flush, so nothing is lost.
// Readers (find, counts) take a connection of the pool and never wait for writers. Counts are a
// table the triggers keep, so /metrics reads four rows whatever the number of jobs; expiry and
// the queue go by partial indexes. Memory does not grow with the jobs kept: each connection's page
// cache is bounded.
//
// The database's three files are checked against the paths that name them (device and inode,
// recorded at the open) before every commit, after it, and at each /healthz: a file removed or
// replaced under the running store means that what is written goes to a file nobody will read
// again. Once that is seen the store takes nothing more, answers nothing, and says why, until a
// restart opens the files the paths name.
//
// A data folder of earlier releases (<data>/jobs/<id>/{job.json,audio.wav,attempts}) is imported
// at the first start: every job with its state, times, result and count of attempts, the audio of
// those not ended moved (renamed) into audio/. Once that is committed the old folder is renamed
// jobs.imported and removed while the store serves (and at the next start, if a stop came first).
// Only what is inside the old folder is read: its folders and regular files, no link followed
// and no FIFO waited on. What cannot be taken (a name that is no job's, a link, a record that
// cannot be read) is logged and moved, as it is, into <data>/unreadable, never deleted.
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/job_policy.h"
#include "service/job_store.h"
#include "service/json_text.h"
#include "service/local_files.h"

namespace kel::service {
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDatabaseName = "jobs.db";
constexpr const char* kAudioFolder = "audio";
constexpr mode_t kFileMode = kPrivateFileMode;
// Connections lent to the callers of one store; callers beyond wait for one to come back.
constexpr std::size_t kConnections = 16;
// Each connection's page cache, in KiB: the store's memory is at most kConnections times this,
// however many jobs it keeps.
constexpr int kCacheKiB = 512;
// How long a statement waits for a lock held by another connection (a checkpoint, mostly).
constexpr int kBusyTimeoutMs = 5000;
// The WAL is copied back into the database once it holds this many pages, outside the writers'
// mutex, and cut back to this size afterwards.
constexpr int kCheckpointPages = 1000;
constexpr std::int64_t kWalLimitBytes = 8 << 20;
// How often, at most, a claim looks for leases that lapsed (an expiry looks too).
constexpr std::chrono::milliseconds kLapseCheck{250};
// Ended jobs deleted in one transaction, so that a large expiry never holds the writers long.
constexpr int kExpireBatch = 500;
// Imported rows committed together.
constexpr std::size_t kImportBatch = 5000;
// What the import cannot take is moved here, under its own name, and logged.
constexpr const char* kAsideFolder = "unreadable";
// The longest record of an earlier data folder the import reads.
constexpr std::size_t kMaxOldRecordBytes = 64 << 20;

// The schema, one step a version (PRAGMA user_version); a step is never changed once released,
// only followed by more.
constexpr std::array kMigrations = {
    R"sql(
CREATE TABLE jobs (
  place INTEGER PRIMARY KEY,  -- the queue's order; kept when the job comes back
  id TEXT NOT NULL UNIQUE,
  owner BLOB NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('queued', 'running', 'finished', 'failed')),
  created_ms INTEGER NOT NULL,
  ended_ms INTEGER NOT NULL DEFAULT 0,
  lease TEXT,
  lease_expires INTEGER,  -- on the store's clock, in milliseconds
  attempts INTEGER NOT NULL DEFAULT 0,
  text TEXT NOT NULL DEFAULT '',
  words TEXT NOT NULL DEFAULT '[]',
  error TEXT NOT NULL DEFAULT ''
);
CREATE INDEX jobs_queue ON jobs (place) WHERE status = 'queued';
CREATE INDEX jobs_leases ON jobs (lease_expires) WHERE status = 'running';
CREATE INDEX jobs_ended ON jobs (ended_ms) WHERE status IN ('finished', 'failed');

CREATE TABLE job_counts (status TEXT PRIMARY KEY, jobs INTEGER NOT NULL) WITHOUT ROWID;
INSERT INTO job_counts VALUES ('queued', 0), ('running', 0), ('finished', 0), ('failed', 0);
CREATE TRIGGER jobs_counted_in AFTER INSERT ON jobs BEGIN
  UPDATE job_counts SET jobs = jobs + 1 WHERE status = NEW.status;
END;
CREATE TRIGGER jobs_counted_out AFTER DELETE ON jobs BEGIN
  UPDATE job_counts SET jobs = jobs - 1 WHERE status = OLD.status;
END;
CREATE TRIGGER jobs_counted_moved AFTER UPDATE OF status ON jobs
  WHEN OLD.status <> NEW.status BEGIN
  UPDATE job_counts SET jobs = jobs - 1 WHERE status = OLD.status;
  UPDATE job_counts SET jobs = jobs + 1 WHERE status = NEW.status;
END;
)sql",
    // The length of the audio decoded, in seconds; 0 for jobs ended before it was kept.
    R"sql(
ALTER TABLE jobs ADD COLUMN duration REAL NOT NULL DEFAULT 0;
)sql",
};

constexpr const char* kInsertJob =
    "INSERT INTO jobs (id, owner, status, created_ms) VALUES (?1, ?2, 'queued', ?3)";
constexpr const char* kImportJob =
    "INSERT OR IGNORE INTO jobs (id, owner, status, created_ms, ended_ms, attempts, text, words, "
    "error, duration) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
constexpr const char* kFindJob =
    "SELECT owner, status, created_ms, ended_ms, text, words, error, duration FROM jobs "
    "WHERE id = ?1";
constexpr const char* kRemoveJob = "DELETE FROM jobs WHERE id = ?1 AND owner = ?2 RETURNING status";
constexpr const char* kClaimJob =
    "UPDATE jobs SET status = 'running', lease = ?1, lease_expires = ?2, attempts = attempts + 1 "
    "WHERE place = (SELECT place FROM jobs WHERE status = 'queued' ORDER BY place LIMIT 1) "
    "RETURNING id";
constexpr const char* kRenewLease =
    "UPDATE jobs SET lease_expires = ?3 WHERE id = ?1 AND lease = ?2 AND status = 'running'";
// The lease stays in the row of an ended job: it tells which worker's write made it end.
constexpr const char* kEndJob =
    "UPDATE jobs SET status = ?3, text = ?4, words = ?5, error = ?6, ended_ms = ?7, "
    "duration = ?8, lease_expires = NULL WHERE id = ?1 AND lease = ?2 AND status = 'running'";
constexpr const char* kJobLease =
    "SELECT lease_expires FROM jobs WHERE id = ?1 AND lease = ?2 AND status = 'running'";
constexpr const char* kReleaseJob =
    "UPDATE jobs SET status = 'queued', lease = NULL, lease_expires = NULL, "
    "attempts = max(attempts - 1, 0) WHERE id = ?1 AND lease = ?2 AND status = 'running'";
// Jobs whose lease ran out go back to the queue, or fail once too many workers vanished on them.
constexpr const char* kRequeueLapsed =
    "UPDATE jobs SET status = CASE WHEN attempts >= ?2 THEN 'failed' ELSE 'queued' END, "
    "error = CASE WHEN attempts >= ?2 THEN ?3 ELSE error END, "
    "ended_ms = CASE WHEN attempts >= ?2 THEN ?4 ELSE ended_ms END, "
    "lease = CASE WHEN attempts >= ?2 THEN lease END, lease_expires = NULL "
    "WHERE status = 'running' AND lease_expires <= ?1 RETURNING id, status";
// A close gives back what this process still holds: a close is no attempt.
constexpr const char* kReleaseAll =
    "UPDATE jobs SET status = 'queued', lease = NULL, lease_expires = NULL, "
    "attempts = max(attempts - 1, 0) WHERE status = 'running'";
constexpr const char* kExpireJobs =
    "DELETE FROM jobs WHERE place IN (SELECT place FROM jobs WHERE status IN ('finished', "
    "'failed') AND ended_ms <= ?1 LIMIT ?2)";
constexpr const char* kCountJobs = "SELECT status, jobs FROM job_counts";
constexpr const char* kJobExists = "SELECT 1 FROM jobs WHERE id = ?1";
constexpr const char* kUnended =
    "SELECT 1 FROM jobs WHERE id = ?1 AND status IN ('queued', 'running')";

// A failure that may pass by itself: the disk fills and empties, a lock is let go, memory comes
// back.
// The database's files, as their suffixes to jobs.db: the WAL and its index.
constexpr std::array<const char*, 3> kDatabaseFiles = {"", "-wal", "-shm"};

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identityOf(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

bool mayPass(int code) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_NOMEM:
    case SQLITE_PROTOCOL:
    case SQLITE_INTERRUPT:
      return true;
    default:
      return false;
  }
}

struct DatabaseClose {
  void operator()(sqlite3* database) const { sqlite3_close_v2(database); }
};
struct StatementFree {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// One connection, its statements prepared once, and how durable its commits are now.
class Connection {
 public:
  explicit Connection(std::unique_ptr<sqlite3, DatabaseClose> handle)
      : handle_(std::move(handle)) {}
  sqlite3* get() const { return handle_.get(); }
  std::string message() const { return sqlite3_errmsg(get()); }

  sqlite3_stmt* statement(const char* sql) {
    auto& prepared = statements_[sql];
    if (!prepared) {
      sqlite3_stmt* made = nullptr;
      if (sqlite3_prepare_v3(get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &made, nullptr) !=
          SQLITE_OK) {
        return nullptr;
      }
      prepared.reset(made);
    }
    return prepared.get();
  }

  int exec(const char* sql) { return sqlite3_exec(get(), sql, nullptr, nullptr, nullptr); }

  // Whether the next commits wait for the disk (FULL) or only reach the system (NORMAL).
  int durable(bool flush) {
    if (flush == flushes_) return SQLITE_OK;
    const int code = exec(flush ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
    if (code == SQLITE_OK) flushes_ = flush;
    return code;
  }

 private:
  std::unique_ptr<sqlite3, DatabaseClose> handle_;
  std::unordered_map<const char*, std::unique_ptr<sqlite3_stmt, StatementFree>> statements_;
  bool flushes_ = true;
};

// A prepared statement in use: its parameters bound in order, reset when it goes.
class Query {
 public:
  Query(Connection& connection, const char* sql)
      : database_(connection.get()), statement_(connection.statement(sql)) {
    if (!statement_) code_ = sqlite3_errcode(database_);
  }
  ~Query() {
    if (statement_) {
      sqlite3_reset(statement_);
      sqlite3_clear_bindings(statement_);
    }
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Query& bind(std::string_view text) {
    if (statement_ && code_ == SQLITE_OK) {
      code_ = sqlite3_bind_text(statement_, ++bound_, text.data(), static_cast<int>(text.size()),
                                SQLITE_TRANSIENT);
    }
    return *this;
  }
  Query& bind(double value) {
    if (statement_ && code_ == SQLITE_OK) code_ = sqlite3_bind_double(statement_, ++bound_, value);
    return *this;
  }
  Query& bind(std::int64_t value) {
    if (statement_ && code_ == SQLITE_OK) code_ = sqlite3_bind_int64(statement_, ++bound_, value);
    return *this;
  }
  Query& bind(const KeyDigest& digest) {
    if (statement_ && code_ == SQLITE_OK) {
      code_ = sqlite3_bind_blob(statement_, ++bound_, digest.data(),
                                static_cast<int>(digest.size()), SQLITE_TRANSIENT);
    }
    return *this;
  }

  // Steps once: true when a row came; false at the end or on failure (ok() tells which).
  bool row() {
    if (!statement_ || (code_ != SQLITE_OK && code_ != SQLITE_ROW)) return false;
    code_ = sqlite3_step(statement_);
    if (code_ == SQLITE_ROW) return true;
    if (code_ == SQLITE_DONE) code_ = SQLITE_OK;
    return false;
  }
  // Runs the statement to its end; true when it succeeded.
  bool run() {
    while (row()) {
    }
    return ok();
  }
  bool ok() const { return code_ == SQLITE_OK || code_ == SQLITE_ROW; }
  int code() const { return ok() ? SQLITE_OK : code_; }
  int changes() const { return sqlite3_changes(database_); }

  std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
  double real(int column) const { return sqlite3_column_double(statement_, column); }
  bool null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
  std::string text(int column) const {
    const auto* bytes = sqlite3_column_text(statement_, column);
    return bytes ? std::string(reinterpret_cast<const char*>(bytes),
                               static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)))
                 : std::string();
  }
  std::optional<KeyDigest> digest(int column) const {
    KeyDigest digest{};
    if (sqlite3_column_bytes(statement_, column) != static_cast<int>(digest.size())) {
      return std::nullopt;
    }
    std::memcpy(digest.data(), sqlite3_column_blob(statement_, column), digest.size());
    return digest;
  }

 private:
  sqlite3* database_;
  sqlite3_stmt* statement_;
  int code_ = SQLITE_OK;
  int bound_ = 0;
};

// A write transaction, taken at once (BEGIN IMMEDIATE) and rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(Connection& connection) : connection_(connection) {}
  ~Transaction() {
    if (open_) connection_.exec("ROLLBACK");
  }
  int begin() {
    const int code = connection_.exec("BEGIN IMMEDIATE");
    open_ = code == SQLITE_OK;
    return code;
  }
  int commit() {
    const int code = connection_.exec("COMMIT");
    if (code == SQLITE_OK) open_ = false;
    return code;
  }

 private:
  Connection& connection_;
  bool open_ = false;
};

// A file of an earlier data folder, opened only when it is what the import expects, inside its
// folder: no link is followed (for folders too), and no open waits on a FIFO or a device.
struct OldFile {
  FileDescriptor fd;
  struct stat info {};
  int error = 0;        // of the open; ENOENT when there is no such file
  std::string problem;  // why it is not taken; empty when it is
};

// flags: O_DIRECTORY for a folder; a regular file otherwise.
OldFile openOld(int folder, const char* name, int flags) {
  OldFile file;
  file.fd = FileDescriptor(
      ::openat(folder, name, flags | O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  const bool wantsFolder = (flags & O_DIRECTORY) != 0;
  if (!file.fd.valid()) {
    file.error = errno;
  } else if (::fstat(file.fd.get(), &file.info) != 0) {
    file.error = errno;
  } else if (wantsFolder ? !S_ISDIR(file.info.st_mode) : !S_ISREG(file.info.st_mode)) {
    file.error = wantsFolder ? ENOTDIR : EINVAL;
  }
  // A link opened as a folder fails as one that is not a folder.
  struct stat link {};
  if (file.error == ELOOP ||
      (file.error == ENOTDIR && ::fstatat(folder, name, &link, AT_SYMLINK_NOFOLLOW) == 0 &&
       S_ISLNK(link.st_mode))) {
    file.problem = "it is a symbolic link";
  } else if (file.error == ENOTDIR || file.error == EINVAL) {
    file.problem = wantsFolder ? "it is not a folder" : "it is not a regular file";
  } else if (file.error != 0 && file.error != ENOENT) {
    file.problem = std::strerror(file.error);
  }
  if (file.error != 0) file.fd.reset();
  return file;
}

// The whole of a file opened by openOld, when it holds at most limit bytes.
std::optional<std::string> readOld(const OldFile& file, std::size_t limit) {
  if (file.info.st_size < 0 || static_cast<std::uint64_t>(file.info.st_size) > limit) {
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(file.info.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n =
        ::pread(file.fd.get(), text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

// The names in a folder but . and ..; 0 or the errno.
int folderNames(int folder, std::vector<std::string>& names) {
  const int copy = ::dup(folder);
  if (copy < 0) return errno;
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(copy), &::closedir);
  if (!listing) {
    const int error = errno;
    ::close(copy);
    return error;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) return errno;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
}

// One job's folder of an earlier data folder, in the folder jobs: its record and its count of
// attempts; nothing when it holds no record (an upload never answered), and then problem says
// why when it holds one that cannot be taken.
std::optional<std::pair<JobRecord, int>> readOldJob(int jobs, const std::string& name,
                                                    std::string& problem) {
  if (!isJobId(name)) {
    problem = "it is not a job's folder";
    return std::nullopt;
  }
  const OldFile folder = openOld(jobs, name.c_str(), O_DIRECTORY);
  if (!folder.problem.empty() || folder.error != 0) {
    problem = folder.problem.empty() ? "it is not a folder" : folder.problem;
    return std::nullopt;
  }
  const OldFile file = openOld(folder.fd.get(), "job.json", 0);
  if (file.error == ENOENT) return std::nullopt;
  if (!file.problem.empty()) {
    problem = "job.json: " + file.problem;
    return std::nullopt;
  }
  const auto text = readOld(file, kMaxOldRecordBytes);
  const json document = text ? json::parse(*text, nullptr, false) : json();
  std::optional<JobRecord> record;
  if (text && !document.is_discarded()) record = folderRecordFromJson(document);
  if (!record || record->id != name) {
    problem = "job.json is not a record of this job";
    return std::nullopt;
  }
  if (hasEnded(record->status)) {
    if (record->endedMs == 0) record->endedMs = modifiedMs(file.info);
    return std::pair(std::move(*record), 0);
  }
  int attempts = 0;
  for (const char* part : {"attempts", "audio.wav"}) {
    const OldFile extra = openOld(folder.fd.get(), part, 0);
    if (!extra.problem.empty()) {
      problem = std::string(part) + ": " + extra.problem;
      return std::nullopt;
    }
    if (extra.fd.valid() && part == std::string_view("attempts")) {
      attempts = attemptsFromText(readOld(extra, 64).value_or(""));
    }
  }
  return std::pair(std::move(*record), attempts);
}

class SqliteStore final : public JobStore {
 public:
  SqliteStore(fs::path dir, LeaseClock clock, StoreWarnings warn)
      : dir_(std::move(dir)), clock_(std::move(clock)), warn_(std::move(warn)) {}
  ~SqliteStore() override;

  Outcome<> open() override;
  Outcome<> health() override;
  fs::path incomingPath() override { return dir_ / "incoming" / (randomName() + ".part"); }
  Outcome<std::string> create(const fs::path& upload, const KeyDigest& owner,
                              const std::function<void(const std::string&)>& stored) override;
  StoreResult find(const std::string& id, const KeyDigest& owner, JobRecord& job) override;
  StoreResult remove(const std::string& id, const KeyDigest& owner) override;
  void onJobEnded(std::function<void(const std::string& id)> listener) override {
    listener_ = std::move(listener);
  }
  std::optional<ClaimedJob> claim(std::chrono::milliseconds leaseFor) override;
  void waitForWork(std::chrono::milliseconds timeout) override;
  void wakeAll() override { work_.wakeAll(); }
  std::uint64_t claimsMade() const override { return claimsMade_; }
  bool renew(const ClaimedJob& job, std::chrono::milliseconds leaseFor) override;
  bool exists(const std::string& id) override;
  bool finish(const ClaimedJob& job, const Transcript& transcript) override {
    return end(job, JobStatus::Finished, transcript, {});
  }
  bool fail(const ClaimedJob& job, const std::string& error) override {
    return end(job, JobStatus::Failed, {}, error);
  }
  void release(const ClaimedJob& job) override;
  std::size_t expire(std::chrono::milliseconds keep) override;
  JobCounts counts() override;

 private:
  // A write waiting for the transaction that will carry it (see write).
  struct Pending {
    const std::function<int(Connection&)>* work;
    bool flush;
    int code = SQLITE_OK;
    bool done = false;
  };

  // A connection lent by the pool, given back when it goes.
  class Lent {
   public:
    Lent(SqliteStore& store, std::unique_ptr<Connection> connection)
        : store_(store), connection_(std::move(connection)) {}
    Lent(Lent&&) noexcept = default;
    Lent& operator=(Lent&&) = delete;
    ~Lent() {
      if (connection_) store_.giveBack(std::move(connection_));
    }
    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_.get(); }

   private:
    SqliteStore& store_;
    std::unique_ptr<Connection> connection_;
  };

  fs::path databasePath() const { return dir_ / kDatabaseName; }
  fs::path retiredPath() const { return dir_ / "jobs.imported"; }
  fs::path audioPath(const std::string& id) const { return dir_ / kAudioFolder / (id + ".wav"); }
  std::int64_t leaseMs(std::chrono::milliseconds from = {}) const {
    const auto at = (clock_ ? clock_() : Clock::now()) + from;
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  }
  bool isOpen() {
    if (!lostFiles().empty()) return false;
    std::lock_guard lock(stateMutex_);
    return open_ && !closing_;
  }
  // Whether the files the paths name are still the ones the store opened; why not, or empty.
  // Once lost, lost for good.
  std::string lostFiles();

  Outcome<std::unique_ptr<Connection>> connect();
  std::optional<Lent> take(std::string& problem);
  void giveBack(std::unique_ptr<Connection> connection);
  Outcome<> migrate(Connection& connection);
  Outcome<> import(Connection& connection);
  // Moves name, in folder, out of the import's way into kAsideFolder, and says why.
  Outcome<> keepAside(int folder, const std::string& name, const fs::path& shown,
                      const std::string& why);
  Outcome<> recover(Connection& connection);
  std::vector<std::string> requeueLapsed(Connection& connection, int& code);
  // Whether this claim looks for lapsed leases (and the next one within kLapseCheck not).
  bool lapseCheckDue();
  bool end(const ClaimedJob& job, JobStatus status, const Transcript& transcript,
           const std::string& error);
  void afterWrite(Connection& connection);
  void ended(const std::vector<std::string>& ids);
  void noteWork();
  void removeRetired();
  int write(Connection& connection, bool flush, const std::function<int(Connection&)>& work);
  void commitBatch(Connection& connection, const std::vector<Pending*>& batch);
  void noteWrite(int code, const std::string& what, Connection& connection);
  Problem problemOf(int code, const std::string& what, Connection& connection);

  const fs::path dir_;
  const LeaseClock clock_;
  const StoreWarnings warn_;
  FileDescriptor lock_;
  std::function<void(const std::string&)> listener_;

  std::mutex stateMutex_;
  bool open_ = false;
  bool closing_ = false;
  std::string writeProblem_;  // why the last write failed, until one succeeds
  std::array<std::optional<FileIdentity>, kDatabaseFiles.size()> files_;  // as opened
  std::string lost_;  // a file of the database was removed or replaced (see lostFiles)

  std::mutex poolMutex_;
  std::condition_variable poolFreed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t connections_ = 0;

  // Writes waiting for the next transaction, and whether one is being committed.
  std::mutex batchMutex_;
  std::condition_variable batchDone_;
  std::vector<Pending*> waiting_;
  bool leading_ = false;
  // Pages in the WAL at the last commit; a checkpoint runs when it passes kCheckpointPages.
  std::atomic<int> walPages_{0};
  std::atomic<bool> checkpointing_{false};

  WorkNotices work_;
  Announcements announcements_;
  std::atomic<std::uint64_t> claimsMade_{0};
  // When, by the lease clock, a claim next looks for leases that lapsed.
  std::atomic<std::int64_t> lapseCheckMs_{0};

  std::atomic<bool> stopping_{false};
  std::thread retirer_;  // removes an imported folder
};

SqliteStore::~SqliteStore() {
  stopping_ = true;
  if (retirer_.joinable()) retirer_.join();
  {
    std::lock_guard lock(stateMutex_);
    if (!open_) return;
    closing_ = true;
  }
  work_.wakeAll();
  std::string problem;
  if (auto connection = take(problem)) {
    write(**connection, false, [](Connection& writer) { return writer.exec(kReleaseAll); });
  }
  std::lock_guard lock(poolMutex_);
  idle_.clear();
}

Outcome<std::unique_ptr<Connection>> SqliteStore::connect() {
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(databasePath().c_str(), &raw,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, DatabaseClose> handle(raw);
  if (opened != SQLITE_OK) {
    return Problem{
        "the job database cannot be opened", mayPass(opened),
        databasePath().string() + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened))};
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  auto connection = std::make_unique<Connection>(std::move(handle));
  const std::string settings = "PRAGMA synchronous = FULL; PRAGMA cache_size = -" +
                               std::to_string(kCacheKiB) +
                               "; PRAGMA wal_autocheckpoint = 0; PRAGMA journal_size_limit = " +
                               std::to_string(kWalLimitBytes);
  if (const int set = connection->exec(settings.c_str()); set != SQLITE_OK) {
    return Problem{"the job database cannot be set up", mayPass(set),
                   databasePath().string() + ": " + connection->message()};
  }
  // Each commit tells how long the WAL has grown; see afterWrite.
  sqlite3_wal_hook(
      raw,
      [](void* counter, sqlite3*, const char*, int pages) {
        static_cast<std::atomic<int>*>(counter)->store(pages);
        return SQLITE_OK;
      },
      &walPages_);
  return connection;
}

std::optional<SqliteStore::Lent> SqliteStore::take(std::string& problem) {
  std::unique_lock lock(poolMutex_);
  for (;;) {
    if (!idle_.empty()) {
      auto connection = std::move(idle_.back());
      idle_.pop_back();
      return Lent(*this, std::move(connection));
    }
    if (connections_ < kConnections) break;
    poolFreed_.wait(lock);
  }
  ++connections_;
  lock.unlock();
  auto made = connect();
  if (!made) {
    lock.lock();
    --connections_;
    poolFreed_.notify_one();
    problem = made.problem().reason + " (" + made.problem().detail + ")";
    return std::nullopt;
  }
  return Lent(*this, std::move(*made));
}

void SqliteStore::giveBack(std::unique_ptr<Connection> connection) {
  {
    std::lock_guard lock(poolMutex_);
    idle_.push_back(std::move(connection));
  }
  poolFreed_.notify_one();
}

Outcome<> SqliteStore::open() {
  std::error_code error;
  if (!fs::is_directory(dir_, error)) {
    fs::create_directories(dir_.parent_path().empty() ? "." : dir_.parent_path(), error);
    if (const int made = makePrivateFolder(dir_); made != 0) {
      return Problem::lasting("the data folder cannot be made",
                              dir_.string() + ": " + std::strerror(made));
    }
  }
  auto locked = lockFolder(dir_, "the data folder");
  if (!locked) return locked.problem();
  FileDescriptor lock = std::move(*locked);
  int made = makePrivateFolder(dir_);
  for (const char* sub : {"incoming", kAudioFolder}) {
    if (!made) made = makePrivateFolder(dir_ / sub);
  }
  if (made) {
    return Problem::lasting("the data folder cannot be prepared",
                            dir_.string() + ": " + std::strerror(made));
  }
  // Uploads cut off by a stop never became jobs; what earlier releases left on their way out
  // (trash) or an import left half removed is gone already.
  fs::remove_all(dir_ / "trash", error);
  for (const auto& entry : fs::directory_iterator(dir_ / "incoming", error)) {
    std::error_code ignored;
    fs::remove_all(entry.path(), ignored);
  }
  // The database and its WAL are this process's alone, whatever the umask: SQLite makes the WAL
  // and its index with the database's mode.
  {
    const FileDescriptor file(
        ::open(databasePath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode));
    if (!file.valid() || ::fchmod(file.get(), kFileMode) != 0) {
      return Problem::lasting("the job database cannot be made",
                              databasePath().string() + ": " + std::strerror(errno));
    }
  }
  auto first = connect();
  if (!first) return first.problem();
  Connection& connection = **first;
  {
    Query mode(connection, "PRAGMA journal_mode = WAL");
    if (!mode.row() || mode.text(0) != "wal") {
      return Problem::lasting("the job database cannot use a write-ahead log",
                              databasePath().string() + ": " + connection.message());
    }
  }
  if (auto migrated = migrate(connection); !migrated) return migrated;
  if (auto imported = import(connection); !imported) return imported;
  if (auto recovered = recover(connection); !recovered) return recovered;
  // The WAL and its index exist now, and stay while a connection is open.
  for (std::size_t i = 0; i < kDatabaseFiles.size(); ++i) {
    files_[i] = identityOf(databasePath().string() + kDatabaseFiles[i]);
  }
  lock_ = std::move(lock);
  giveBack(std::move(*first));
  // Removing an imported folder takes a while (a file system's worth of small files): the
  // store serves meanwhile.
  if (fs::exists(retiredPath(), error))
    retirer_ = std::thread([this] {
      // What is left is removed at the next start.
      ranWhole("removing the imported folder", [this] { removeRetired(); });
    });
  {
    std::lock_guard counted(poolMutex_);
    ++connections_;
  }
  std::lock_guard state(stateMutex_);
  open_ = true;
  return {};
}

// Applies the migrations this database has not seen, in one transaction.
Outcome<> SqliteStore::migrate(Connection& connection) {
  const auto failed = [&](const std::string& what) {
    return Problem::lasting("the job database cannot be brought up to date",
                            databasePath().string() + ": " + what + ": " + connection.message());
  };
  Transaction transaction(connection);
  if (transaction.begin() != SQLITE_OK) return failed("begin");
  Query version(connection, "PRAGMA user_version");
  if (!version.row()) return failed("user_version");
  const auto applied = static_cast<std::size_t>(version.integer(0));
  if (applied > kMigrations.size()) {
    return Problem::lasting("the job database is at version " + std::to_string(applied) +
                                ", newer than this service knows (" +
                                std::to_string(kMigrations.size()) + ")",
                            databasePath().string());
  }
  for (std::size_t step = applied; step < kMigrations.size(); ++step) {
    if (connection.exec(kMigrations[step]) != SQLITE_OK) {
      return failed("step " + std::to_string(step + 1));
    }
  }
  if (applied < kMigrations.size()) {
    const std::string record = "PRAGMA user_version = " + std::to_string(kMigrations.size());
    if (connection.exec(record.c_str()) != SQLITE_OK) return failed("user_version");
  }
  if (transaction.commit() != SQLITE_OK) return failed("commit");
  return {};
}

// Takes in the jobs of a data folder that earlier releases kept as files. Rows go in first (a
// row already there is left as it is, so an import cut off by a crash is simply done again),
// then the audio of the jobs not ended moves, then the old folder goes.
Outcome<> SqliteStore::import(Connection& connection) {
  const fs::path old = dir_ / "jobs";
  const auto failed = [&](const std::string& what) {
    return Problem::lasting("the jobs of " + old.string() + " cannot be imported", what);
  };
  const FileDescriptor data(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!data.valid()) return failed(dir_.string() + ": " + std::strerror(errno));
  // What an earlier import left to remove is removed only when it is a folder of its own.
  if (struct stat retired{};
      ::fstatat(data.get(), "jobs.imported", &retired, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISDIR(retired.st_mode)) {
    if (auto kept = keepAside(data.get(), "jobs.imported", retiredPath(), "it is not a folder");
        !kept) {
      return kept;
    }
  }
  const OldFile jobs = openOld(data.get(), "jobs", O_DIRECTORY);
  if (jobs.error == ENOENT) return {};
  if (!jobs.problem.empty()) return keepAside(data.get(), "jobs", old, jobs.problem);
  std::vector<std::string> names;
  if (const int listed = folderNames(jobs.fd.get(), names); listed != 0) {
    return failed(old.string() + ": " + std::strerror(listed));
  }

  // Ended jobs go in as they are read; the others are few, and go in the order they came.
  std::vector<std::pair<JobRecord, int>> unended;
  std::size_t pending = 0;
  std::optional<Transaction> transaction;
  const auto insert = [&](const JobRecord& record, int attempts) {
    if (!transaction) {
      transaction.emplace(connection);
      if (transaction->begin() != SQLITE_OK) return false;
    }
    Query query(connection, kImportJob);
    query.bind(record.id)
        .bind(record.owner)
        .bind(statusName(record.status))
        .bind(record.createdMs)
        .bind(record.endedMs)
        .bind(std::int64_t{attempts})
        .bind(record.transcript.text)
        .bind(jsonText(wordsToJson(record.transcript.words)))
        .bind(record.error)
        .bind(record.transcript.duration);
    if (!query.run()) return false;
    if (++pending >= kImportBatch) {
      if (transaction->commit() != SQLITE_OK) return false;
      transaction.reset();
      pending = 0;
    }
    return true;
  };
  for (const std::string& name : names) {
    std::string problem;
    auto taken = readOldJob(jobs.fd.get(), name, problem);
    if (!problem.empty()) {
      if (auto kept = keepAside(jobs.fd.get(), name, old / name, problem); !kept) return kept;
      continue;
    }
    // A job whose record never made it to disk was never answered: nobody knows its id.
    if (!taken) continue;
    auto& [record, attempts] = *taken;
    if (hasEnded(record.status)) {
      if (!insert(record, 0)) return failed(connection.message());
      continue;
    }
    // On disk a running job was a queued one; its claims ended with the process that made them.
    record.status = JobStatus::Queued;
    if (abandonedTooOften(attempts)) {
      record.status = JobStatus::Failed;
      record.error = abandonedReason();
      record.endedMs = epochMs();
    }
    unended.emplace_back(std::move(record), attempts);
  }
  std::stable_sort(unended.begin(), unended.end(), [](const auto& a, const auto& b) {
    return a.first.createdMs < b.first.createdMs;
  });
  for (const auto& [record, attempts] : unended) {
    if (!insert(record, attempts)) return failed(connection.message());
  }
  if (transaction && transaction->commit() != SQLITE_OK) return failed(connection.message());

  // The rows are on disk: the audio of the jobs still to decode moves beside the database.
  for (const auto& [record, attempts] : unended) {
    if (record.status != JobStatus::Queued) continue;
    const fs::path from = old / record.id / "audio.wav";
    if (::rename(from.c_str(), audioPath(record.id).c_str()) != 0 && errno != ENOENT) {
      return failed(from.string() + ": " + std::strerror(errno));
    }
  }
  if (const int synced = syncFolder(dir_ / kAudioFolder); synced != 0) {
    return failed(std::strerror(synced));
  }
  // Nothing in the old folder is needed any more. It is renamed first, so that a start that
  // finds it half removed knows the import was done.
  if (::rename(old.c_str(), retiredPath().c_str()) != 0) return failed(std::strerror(errno));
  if (const int synced = syncFolder(dir_); synced != 0) return failed(std::strerror(synced));
  return {};
}

Outcome<> SqliteStore::keepAside(int folder, const std::string& name, const fs::path& shown,
                                 const std::string& why) {
  const fs::path aside = dir_ / kAsideFolder;
  std::string kept = name;
  int error = makePrivateFolder(aside);
  // What was kept before stays as it is.
  while (error == 0 && ::renameat2(folder, name.c_str(), AT_FDCWD, (aside / kept).c_str(),
                                   RENAME_NOREPLACE) != 0) {
    error = errno;
    if (error == EEXIST) {
      kept = name + "." + randomName();
      error = 0;
    }
  }
  if (error != 0) {
    return Problem::lasting(shown.string() + " cannot be imported (" + why + ") nor put aside",
                            (aside / kept).string() + ": " + std::strerror(error));
  }
  if (warn_)
    warn_(shown.string() + " is not imported (" + why + "): kept as " + (aside / kept).string());
  return {};
}

// What the last process left: its leases (all of them lapsed with it) and audio files that no
// unended job names (a crash between an end's commit and the file's removal, or between an
// upload's arrival and its row).
Outcome<> SqliteStore::recover(Connection& connection) {
  {
    Transaction transaction(connection);
    int code = transaction.begin();
    std::vector<std::string> failed;
    if (code == SQLITE_OK) {
      Query lapse(connection, "UPDATE jobs SET lease_expires = 0 WHERE status = 'running'");
      if (!lapse.run()) code = lapse.code();
    }
    if (code == SQLITE_OK) failed = requeueLapsed(connection, code);
    if (code == SQLITE_OK) code = transaction.commit();
    if (code != SQLITE_OK) {
      return Problem{"the job database cannot be written", mayPass(code),
                     databasePath().string() + ": " + connection.message()};
    }
    ended(failed);
  }
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir_ / kAudioFolder, error)) {
    const fs::path path = entry.path();
    const std::string id = path.stem().string();
    bool needed = false;
    if (path.extension() == ".wav" && isJobId(id)) {
      Query unended(connection, kUnended);
      unended.bind(id);
      needed = unended.row();
      if (!unended.ok()) {
        return Problem::lasting("the job database cannot be read",
                                databasePath().string() + ": " + connection.message());
      }
    }
    if (!needed) fs::remove(path, error);
  }
  return {};
}

// Removes the imported folder one job at a time, until it is gone or the store closes (the next
// start goes on).
void SqliteStore::removeRetired() {
  std::error_code error;
  for (fs::directory_iterator entry(retiredPath(), error), end; !error && entry != end;
       entry.increment(error)) {
    if (stopping_) return;
    std::error_code ignored;
    fs::remove_all(entry->path(), ignored);
  }
  fs::remove_all(retiredPath(), error);
}

std::string SqliteStore::lostFiles() {
  {
    std::lock_guard lock(stateMutex_);
    if (!open_ || !lost_.empty()) return lost_;
  }
  std::string lost;
  for (std::size_t i = 0; i < kDatabaseFiles.size() && lost.empty(); ++i) {
    const std::string path = databasePath().string() + kDatabaseFiles[i];
    if (files_[i] && identityOf(path) != files_[i]) {
      lost = path +
             " was removed or replaced while the service ran: what is written since is "
             "not on disk; restart the service";
    }
  }
  if (lost.empty()) return lost;
  std::lock_guard lock(stateMutex_);
  if (lost_.empty()) lost_ = std::move(lost);
  return lost_;
}

Outcome<> SqliteStore::health() {
  if (const std::string lost = lostFiles(); !lost.empty()) {
    return Problem::passing("the job database's files are gone", lost);
  }
  std::lock_guard lock(stateMutex_);
  if (!open_) return Problem::lasting("the data folder is not open");
  if (writeProblem_.empty()) return {};
  return Problem::passing(writeProblem_, dir_.string());
}

// Why a write failed, for a person: the system's reason where there is one (a full disk).
std::string describe(int code, Connection& connection) {
  const int system = sqlite3_system_errno(connection.get());
  const int primary = code & 0xff;
  if (primary == SQLITE_FULL) return std::strerror(system != 0 ? system : ENOSPC);
  if (primary == SQLITE_IOERR && system != 0) return std::strerror(system);
  return sqlite3_errstr(code);
}

void SqliteStore::noteWrite(int code, const std::string& what, Connection& connection) {
  std::lock_guard lock(stateMutex_);
  if (code == SQLITE_OK) {
    writeProblem_.clear();
  } else if (mayPass(code)) {
    writeProblem_ = what + " cannot be written: " + describe(code, connection);
  }
}

Problem SqliteStore::problemOf(int code, const std::string& what, Connection& connection) {
  if (auto healthy = health(); !healthy && code == SQLITE_READONLY_DBMOVED) {
    return healthy.problem();
  }
  noteWrite(code, what, connection);
  return Problem{what + " cannot be written: " + describe(code, connection), mayPass(code),
                 databasePath().string() + ": " + connection.message()};
}

// Runs work in a write transaction; SQLITE_OK once it is committed, or why not. Writes that come
// while a transaction commits wait for it and then go together in the next one, whichever of
// their threads leads it: one commit (one flush when any of them needs it) for all of them, and
// nobody holds a lock while the disk flushes. flush: the commit waits for the disk.
int SqliteStore::write(Connection& connection, bool flush,
                       const std::function<int(Connection&)>& work) {
  Pending mine{&work, flush};
  std::unique_lock lock(batchMutex_);
  waiting_.push_back(&mine);
  while (!mine.done) {
    if (leading_) {
      batchDone_.wait(lock);
      continue;
    }
    leading_ = true;
    std::vector<Pending*> batch;
    batch.swap(waiting_);
    lock.unlock();
    commitBatch(connection, batch);
    lock.lock();
    leading_ = false;
    for (Pending* pending : batch) pending->done = true;
    batchDone_.notify_all();
  }
  return mine.code;
}

// One transaction for the batch, each write in a savepoint of its own: a write that fails is
// undone alone. When the transaction itself is lost (SQLite rolls it back on a full disk), or its
// commit fails, every write of it failed.
void SqliteStore::commitBatch(Connection& connection, const std::vector<Pending*>& batch) {
  const bool flush =
      std::any_of(batch.begin(), batch.end(), [](const Pending* p) { return p->flush; });
  const auto failAll = [&](int code) {
    for (Pending* pending : batch) pending->code = code;
  };
  // A commit into files that are gone would be answered as kept.
  if (!lostFiles().empty()) return failAll(SQLITE_READONLY_DBMOVED);
  Transaction transaction(connection);
  int code = connection.durable(flush);
  if (code == SQLITE_OK) code = transaction.begin();
  if (code != SQLITE_OK) return failAll(code);
  for (Pending* pending : batch) {
    if (const int saved = connection.exec("SAVEPOINT one"); saved != SQLITE_OK) {
      return failAll(saved);
    }
    pending->code = (*pending->work)(connection);
    if (sqlite3_get_autocommit(connection.get())) return failAll(pending->code);
    if (pending->code != SQLITE_OK) connection.exec("ROLLBACK TO one");
    connection.exec("RELEASE one");
  }
  if (const int committed = transaction.commit(); committed != SQLITE_OK) return failAll(committed);
  if (!lostFiles().empty()) failAll(SQLITE_READONLY_DBMOVED);
}

// Runs a checkpoint once the WAL has grown past kCheckpointPages, on the connection that made it
// grow, after its commit: writers go on meanwhile (PASSIVE waits for nobody).
void SqliteStore::afterWrite(Connection& connection) {
  if (walPages_.load() < kCheckpointPages || checkpointing_.exchange(true)) return;
  int logged = 0;
  int copied = 0;
  sqlite3_wal_checkpoint_v2(connection.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied);
  if (copied == logged) walPages_ = 0;
  checkpointing_ = false;
}

Outcome<std::string> SqliteStore::create(const fs::path& upload, const KeyDigest& owner,
                                         const std::function<void(const std::string&)>& stored) {
  std::error_code ignored;
  if (!isOpen()) {
    fs::remove(upload, ignored);
    if (auto healthy = health(); !healthy) return healthy.problem();
    return Problem::passing("the job store is closed");
  }
  const std::string id = newJobId();
  const fs::path audio = audioPath(id);

  // The audio reaches the disk, under its name, before the row that names it.
  int error = 0;
  {
    FileDescriptor file(::open(upload.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    error = file.valid() ? 0 : errno;
    if (!error && ::fchmod(file.get(), kFileMode) != 0) error = errno;
    if (!error && ::fsync(file.get()) != 0) error = errno;
  }
  if (!error && ::rename(upload.c_str(), audio.c_str()) != 0) error = errno;
  if (!error) error = syncFolder(dir_ / kAudioFolder);
  if (error) {
    fs::remove(upload, ignored);
    fs::remove(audio, ignored);
    {
      std::lock_guard lock(stateMutex_);
      writeProblem_ = std::string("a new job cannot be written: ") + std::strerror(error);
    }
    return Problem{std::strerror(error), errnoMayPass(error), audio.string()};
  }

  announcements_.storing(id);
  const auto announce = [&] { announcements_.announced(id); };
  std::string problem;
  auto connection = take(problem);
  if (!connection) {
    announce();
    fs::remove(audio, ignored);
    return Problem::passing("the job database cannot be opened", problem);
  }
  const int code = write(**connection, true, [&](Connection& writer) {
    Query insert(writer, kInsertJob);
    insert.bind(id).bind(owner).bind(epochMs());
    return insert.run() ? SQLITE_OK : insert.code();
  });
  if (code != SQLITE_OK) {
    announce();
    fs::remove(audio, ignored);
    return problemOf(code, "a new job", **connection);
  }
  noteWrite(SQLITE_OK, {}, **connection);
  afterWrite(**connection);
  if (stored) stored(id);
  announce();
  noteWork();
  return id;
}

StoreResult SqliteStore::find(const std::string& id, const KeyDigest& owner, JobRecord& job) {
  if (!isJobId(id)) return StoreResult::NotFound;
  if (!isOpen()) return StoreResult::Unavailable;
  std::string problem;
  auto connection = take(problem);
  if (!connection) return StoreResult::Unavailable;
  Query found(**connection, kFindJob);
  found.bind(id);
  if (!found.row()) return found.ok() ? StoreResult::NotFound : StoreResult::Unavailable;
  const auto storedOwner = found.digest(0);
  const auto status = statusFromName(found.text(1));
  if (!storedOwner || !sameDigest(*storedOwner, owner) || !status) return StoreResult::NotFound;
  auto words = wordsFromJson(json::parse(found.text(5), nullptr, false));
  if (!words) return StoreResult::NotFound;
  JobRecord record;
  record.id = id;
  record.owner = *storedOwner;
  record.status = *status;
  record.createdMs = found.integer(2);
  record.endedMs = found.integer(3);
  record.transcript.text = found.text(4);
  record.transcript.words = std::move(*words);
  record.error = found.text(6);
  record.transcript.duration = found.real(7);
  job = std::move(record);
  return StoreResult::Done;
}

StoreResult SqliteStore::remove(const std::string& id, const KeyDigest& owner) {
  if (!isJobId(id)) return StoreResult::NotFound;
  if (!isOpen()) return StoreResult::Unavailable;
  std::string problem;
  auto connection = take(problem);
  if (!connection) return StoreResult::Unavailable;
  bool gone = false;
  const int code = write(**connection, true, [&](Connection& writer) {
    Query removed(writer, kRemoveJob);
    removed.bind(id).bind(owner);
    gone = removed.row();
    return removed.run() ? SQLITE_OK : removed.code();
  });
  if (code != SQLITE_OK) {
    noteWrite(code, "a deletion", **connection);
    return StoreResult::Unavailable;
  }
  afterWrite(**connection);
  if (!gone) return StoreResult::NotFound;
  std::error_code ignored;
  fs::remove(audioPath(id), ignored);
  // Result requests waiting on it answer now (that it is gone).
  ended({id});
  return StoreResult::Done;
}

std::vector<std::string> SqliteStore::requeueLapsed(Connection& connection, int& code) {
  std::vector<std::string> failed;
  std::uint64_t requeued = 0;
  Query lapsed(connection, kRequeueLapsed);
  lapsed.bind(leaseMs()).bind(std::int64_t{kMaxAttempts}).bind(abandonedReason()).bind(epochMs());
  while (lapsed.row()) {
    if (lapsed.text(1) == "failed") {
      failed.push_back(lapsed.text(0));
    } else {
      ++requeued;
    }
  }
  code = lapsed.code();
  if (requeued > 0 && code == SQLITE_OK) work_.notify(requeued);
  return failed;
}

// Announces jobs that ended, once their end is committed; their audio goes first.
void SqliteStore::ended(const std::vector<std::string>& ids) {
  std::error_code ignored;
  for (const auto& id : ids) {
    fs::remove(audioPath(id), ignored);
    if (listener_) listener_(id);
  }
}

bool SqliteStore::lapseCheckDue() {
  const std::int64_t now = leaseMs();
  std::int64_t due = lapseCheckMs_;
  while (now >= due) {
    if (lapseCheckMs_.compare_exchange_weak(due, now + kLapseCheck.count())) return true;
  }
  return false;
}

// This process is the only one that queues jobs here: it knows of every job it may claim but
// those of a lapsed lease, which a claim looks for at most every kLapseCheck.
std::optional<ClaimedJob> SqliteStore::claim(std::chrono::milliseconds leaseFor) {
  const bool waiting = work_.claiming();
  if (!isOpen()) return std::nullopt;
  const bool lapseCheck = lapseCheckDue();
  if (!waiting && !lapseCheck) return std::nullopt;
  std::string problem;
  auto connection = take(problem);
  if (!connection) return std::nullopt;
  ClaimedJob job;
  job.lease = leaseName();
  std::vector<std::string> failed;
  ++claimsMade_;
  const int code = write(**connection, false, [&](Connection& writer) {
    if (lapseCheck) {
      int lapsed = SQLITE_OK;
      failed = requeueLapsed(writer, lapsed);
      if (lapsed != SQLITE_OK) return lapsed;
    }
    Query claimed(writer, kClaimJob);
    claimed.bind(job.lease).bind(leaseMs(leaseFor));
    if (claimed.row()) job.id = claimed.text(0);
    return claimed.run() ? SQLITE_OK : claimed.code();
  });
  if (code != SQLITE_OK) {
    noteWrite(code, "a claim", **connection);
    return std::nullopt;
  }
  afterWrite(**connection);
  work_.claimed(!job.id.empty());
  ended(failed);
  if (job.id.empty()) return std::nullopt;
  job.audio = audioPath(job.id);
  announcements_.waitFor(job.id);
  return job;
}

void SqliteStore::waitForWork(std::chrono::milliseconds timeout) {
  work_.wait(timeout);
}

void SqliteStore::noteWork() {
  work_.notify();
}

bool SqliteStore::renew(const ClaimedJob& job, std::chrono::milliseconds leaseFor) {
  std::string problem;
  auto connection = take(problem);
  // Nobody else can take the lease while the database cannot be written either: keep decoding,
  // and let the write at the end tell whether it still counts.
  if (!connection) return true;
  int changed = 0;
  const int code = write(**connection, false, [&](Connection& writer) {
    Query renewed(writer, kRenewLease);
    renewed.bind(job.id).bind(job.lease).bind(leaseMs(leaseFor));
    if (!renewed.run()) return renewed.code();
    changed = renewed.changes();
    return SQLITE_OK;
  });
  if (code != SQLITE_OK) return mayPass(code);
  afterWrite(**connection);
  return changed == 1;
}

bool SqliteStore::exists(const std::string& id) {
  std::string problem;
  auto connection = take(problem);
  if (!connection) return true;
  Query found(**connection, kJobExists);
  found.bind(id);
  return found.row() || !found.ok();
}

// Writes the job's end and its state in one statement, only while the lease holds. A write that
// may pass (a full disk, a lock) is tried again until the lease would have run out; then the job
// lapses and runs again, and nothing is lost.
bool SqliteStore::end(const ClaimedJob& job, JobStatus status, const Transcript& transcript,
                      const std::string& error) {
  const std::string words = jsonText(wordsToJson(transcript.words));
  for (auto pause = 50ms;; pause = std::min<std::chrono::milliseconds>(pause * 2, 1s)) {
    std::string problem;
    auto connection = take(problem);
    if (!connection) return false;
    int changed = 0;
    const int code = write(**connection, true, [&](Connection& writer) {
      Query update(writer, kEndJob);
      update.bind(job.id)
          .bind(job.lease)
          .bind(statusName(status))
          .bind(transcript.text)
          .bind(words)
          .bind(error)
          .bind(epochMs())
          .bind(transcript.duration);
      if (!update.run()) return update.code();
      changed = update.changes();
      return SQLITE_OK;
    });
    if (code == SQLITE_OK) {
      noteWrite(SQLITE_OK, {}, **connection);
      afterWrite(**connection);
      if (changed != 1) return false;
      ended({job.id});
      return true;
    }
    noteWrite(code, "the end of a job", **connection);
    if (!mayPass(code)) return false;
    {
      Query lease(**connection, kJobLease);
      lease.bind(job.id).bind(job.lease);
      if (lease.row() && !lease.null(0) &&
          leaseMs(std::chrono::duration_cast<std::chrono::milliseconds>(pause)) >=
              lease.integer(0)) {
        return false;  // it lapses before the next try: someone else will decode it
      }
    }
    if (!isOpen()) return false;
    std::this_thread::sleep_for(pause);
  }
}

void SqliteStore::release(const ClaimedJob& job) {
  std::string problem;
  auto connection = take(problem);
  if (!connection) return;  // its lease runs out and the job is queued again anyway
  int changed = 0;
  const int code = write(**connection, false, [&](Connection& writer) {
    Query released(writer, kReleaseJob);
    released.bind(job.id).bind(job.lease);
    if (!released.run()) return released.code();
    changed = released.changes();
    return SQLITE_OK;
  });
  if (code == SQLITE_OK) afterWrite(**connection);
  if (changed == 1) noteWork();
}

std::size_t SqliteStore::expire(std::chrono::milliseconds keep) {
  if (!isOpen()) return 0;
  std::string problem;
  auto connection = take(problem);
  if (!connection) return 0;
  const std::int64_t before = epochMs() - static_cast<std::int64_t>(keep.count());
  std::size_t gone = 0;
  for (bool first = true;; first = false) {
    int deleted = 0;
    std::vector<std::string> failed;
    // A deletion lost with the machine is done again at the next expiry.
    const int code = write(**connection, false, [&](Connection& writer) {
      // A job whose lease lapsed while no claim came is noticed here too.
      if (first) {
        int lapsed = SQLITE_OK;
        failed = requeueLapsed(writer, lapsed);
        if (lapsed != SQLITE_OK) return lapsed;
      }
      Query expired(writer, kExpireJobs);
      expired.bind(before).bind(std::int64_t{kExpireBatch});
      if (!expired.run()) return expired.code();
      deleted = expired.changes();
      return SQLITE_OK;
    });
    if (code != SQLITE_OK) break;
    afterWrite(**connection);
    ended(failed);
    gone += static_cast<std::size_t>(deleted);
    if (deleted < kExpireBatch) break;
  }
  return gone;
}

JobCounts SqliteStore::counts() {
  JobCounts counts;
  std::string problem;
  auto connection = take(problem);
  if (!connection) return counts;
  Query counted(**connection, kCountJobs);
  while (counted.row()) {
    const auto number = static_cast<std::uint64_t>(std::max<std::int64_t>(0, counted.integer(1)));
    counts.of(statusFromName(counted.text(0)).value_or(JobStatus::Failed)) = number;
  }
  return counts;
}

}  // namespace

std::unique_ptr<JobStore> makeSqliteStore(fs::path dataDir, LeaseClock clock, StoreWarnings warn) {
  return std::make_unique<SqliteStore>(std::move(dataDir), std::move(clock), std::move(warn));
}

}  // namespace kel::service
