// The data-folder backend of the job store: one process owns the folder, holding a lock on it.
//
//   <data>/lock                   held (flock) while the store is open; names the owning process
//   <data>/incoming/<name>.part   an upload while it arrives; removed when it is refused
//   <data>/jobs/<id>/audio.wav    the accepted upload, until the job ends
//   <data>/jobs/<id>/job.json     the job's record, replaced as a whole when the job ends
//   <data>/jobs/<id>/attempts     how many claims the job has had (see job_policy.h); written at
//                                 each claim without a flush: it must outlive the process, which
//                                 bad audio may end, not the machine
//   <data>/trash/<id>             a deleted job on its way out
//
// What clients are told is always on disk first. An upload's id is answered only once its audio,
// its record and both folder entries are flushed. An end (result or failure) is shown only after
// its record is flushed; until then the job reads "running". Running itself is never written:
// on disk a running job is a queued one, and it runs again after a crash. Ends are written by
// a few threads side by side, each taking a share of those waiting, outside the mutex that guards
// the jobs in memory; an end that cannot be written (a full disk) stays in memory and is tried
// again every second until it is on disk. Once an end is on disk the job's audio and its count
// of attempts go: a result is all that is read of an ended job (a start removes what a crash
// left of them).
//
// Leases are measured by the store's clock (a test may move it); a lapsed lease is noticed by
// the next claim.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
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

constexpr const char* kRecordName = "job.json";
constexpr const char* kTemporaryRecordName = "job.json.tmp";
constexpr const char* kAudioName = "audio.wav";
constexpr const char* kAttemptsName = "attempts";
constexpr mode_t kFolderMode = kPrivateFolderMode;
constexpr mode_t kFileMode = kPrivateFileMode;
// How often an end that could not be written is tried again.
constexpr auto kRetryEvery = 1s;
// Threads that write the ends of jobs. Each flush waits for the device; several in flight share
// the journal's commits, where one thread alone would cap the jobs a second at its flush rate.
constexpr std::size_t kWriters = 8;

std::string describe(int error) {
  return std::strerror(error);
}

int writeAll(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

// Writes text to a new file of mode 0600 at path, not yet flushed; the open file, or the error.
FileDescriptor createFile(const fs::path& path, const std::string& text, int& error) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode));
  error = fd.valid() ? 0 : errno;
  if (!error && ::fchmod(fd.get(), kFileMode) != 0) error = errno;
  if (!error) error = writeAll(fd.get(), text);
  if (error) {
    fd.reset();
    ::unlink(path.c_str());
  }
  return fd;
}

class FolderStore final : public JobStore {
 public:
  FolderStore(fs::path dir, LeaseClock clock) : dir_(std::move(dir)), clock_(std::move(clock)) {}
  ~FolderStore() override;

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
  void wakeAll() override;
  bool renew(const ClaimedJob& job, std::chrono::milliseconds leaseFor) override;
  bool exists(const std::string& id) override {
    std::lock_guard lock(mutex_);
    return jobs_.count(id) > 0;
  }
  bool finish(const ClaimedJob& job, const Transcript& transcript) override;
  bool fail(const ClaimedJob& job, const std::string& error) override;
  void release(const ClaimedJob& job) override;
  std::size_t expire(std::chrono::milliseconds keep) override;
  JobCounts counts() override;

 private:
  struct Entry {
    JobRecord record;                    // as clients see it, and as it is on disk
    std::optional<JobRecord> unwritten;  // its end, accepted but not yet on disk
    std::uint64_t order = 0;             // place in the queue: lower runs first
    std::string lease;                   // while a worker holds it
    Clock::time_point leaseEnds;
    std::atomic<int> attempts{0};      // claims not given back
    std::mutex disk;                   // held while its folder is written or deleted
    std::atomic<bool> removed{false};  // its folder is gone: nothing more is written
  };
  using EntryPtr = std::shared_ptr<Entry>;

  fs::path jobsDir() const { return dir_ / "jobs"; }
  fs::path jobDir(const std::string& id) const { return jobsDir() / id; }
  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
  Outcome<> load();
  void writeAttempts(Entry& job);
  void endLocked(const EntryPtr& job, const auto& change);  // with mutex_ held
  EntryPtr heldBy(const ClaimedJob& job);                   // with mutex_ held
  bool end(const ClaimedJob& job, const auto& change);
  void requeueLapsed(Clock::time_point now);  // with mutex_ held
  void commitLoop();
  std::vector<int> writeEnds(const std::vector<EntryPtr>& entries,
                             const std::vector<JobRecord>& records);
  std::size_t removeEntries(std::vector<EntryPtr> entries);
  void noteWrite(int error, const std::string& what);  // with mutex_ held

  const fs::path dir_;
  const LeaseClock clock_;
  FileDescriptor lock_;
  std::function<void(const std::string&)> listener_;

  std::mutex mutex_;
  std::condition_variable work_;    // a job was queued, or wakeAll
  std::condition_variable commit_;  // an end waits to be written, or the store closes
  std::unordered_map<std::string, EntryPtr> jobs_;
  std::map<std::uint64_t, EntryPtr> queue_;
  std::set<std::string> claimed_;
  std::vector<EntryPtr> toWrite_;
  std::string writeProblem_;  // why the last write failed, until one succeeds
  std::uint64_t nextOrder_ = 0;
  std::uint64_t nextLease_ = 0;
  std::uint64_t wakeups_ = 0;
  bool open_ = false;
  bool closing_ = false;
  Clock::time_point retryAt_;  // no write is tried before, after one failed
  std::vector<std::thread> writers_;
};

FolderStore::~FolderStore() {
  std::vector<EntryPtr> held;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    // Jobs still claimed go back as released: a close is no attempt of theirs.
    for (const auto& id : claimed_) {
      const EntryPtr& job = jobs_.at(id);
      job->attempts = std::max(0, job->attempts - 1);
      held.push_back(job);
    }
  }
  for (const auto& job : held) writeAttempts(*job);
  commit_.notify_all();
  work_.notify_all();
  for (auto& writer : writers_) writer.join();
}

Outcome<> FolderStore::open() {
  std::error_code error;
  if (!fs::is_directory(dir_, error)) {
    fs::create_directories(dir_.parent_path().empty() ? "." : dir_.parent_path(), error);
    if (const int made = makePrivateFolder(dir_); made != 0) {
      return Problem::lasting("the data folder cannot be made",
                              dir_.string() + ": " + describe(made));
    }
  }
  auto locked = lockFolder(dir_, "the data folder");
  if (!locked) return locked.problem();
  lock_ = std::move(*locked);
  int made = makePrivateFolder(dir_);
  for (const char* sub : {"jobs", "incoming", "trash"}) {
    if (!made) made = makePrivateFolder(dir_ / sub);
  }
  if (made) {
    lock_.reset();
    return Problem::lasting("the data folder cannot be prepared",
                            dir_.string() + ": " + describe(made));
  }
  // Uploads cut off by a stop never became jobs; deleted jobs may have been left half gone.
  std::error_code ignored;
  for (const char* sub : {"incoming", "trash"}) {
    for (const auto& entry : fs::directory_iterator(dir_ / sub, ignored)) {
      fs::remove_all(entry.path(), ignored);
    }
  }
  if (auto loaded = load(); !loaded) {
    lock_.reset();
    return loaded;
  }
  std::lock_guard lock(mutex_);
  open_ = true;
  for (std::size_t i = 0; i < kWriters; ++i) writers_.emplace_back([this] { commitLoop(); });
  return {};
}

Outcome<> FolderStore::load() {
  std::error_code error;
  std::vector<EntryPtr> loaded;
  for (const auto& entry : fs::directory_iterator(jobsDir(), error)) {
    const fs::path folder = entry.path();
    std::error_code ignored;
    fs::remove(folder / kTemporaryRecordName, ignored);
    std::ifstream in(folder / kRecordName);
    const json document = json::parse(in, nullptr, false);
    std::optional<JobRecord> record;
    if (in && !document.is_discarded()) record = folderRecordFromJson(document);
    if (!record || record->id != folder.filename().string()) {
      // A job whose record never made it to disk was never answered: nobody knows its id.
      fs::remove_all(folder, ignored);
      continue;
    }
    if (record->status == JobStatus::Running) record->status = JobStatus::Queued;
    if (hasEnded(record->status) && record->endedMs == 0) {
      record->endedMs = modifiedMs(folder / kRecordName);
    }
    auto job = std::make_shared<Entry>();
    job->record = std::move(*record);
    if (hasEnded(job->record.status)) {
      // Ended before this store kept audio only until the end, or just before a crash.
      fs::remove(folder / kAudioName, ignored);
      fs::remove(folder / kAttemptsName, ignored);
    } else {
      job->attempts = folderAttempts(folder / kAttemptsName);
    }
    loaded.push_back(std::move(job));
  }
  if (error) {
    return Problem::lasting("the jobs cannot be read", jobsDir().string() + ": " + error.message());
  }
  std::sort(loaded.begin(), loaded.end(), [](const EntryPtr& a, const EntryPtr& b) {
    return a->record.createdMs < b->record.createdMs;
  });
  std::lock_guard lock(mutex_);
  for (auto& job : loaded) {
    job->order = nextOrder_++;
    if (job->record.status == JobStatus::Queued) {
      // Its claims ended with the process that made them, as leases that lapsed.
      if (abandonedTooOften(job->attempts)) {
        job->record.status = JobStatus::Running;
        endLocked(job, [](JobRecord& ended) {
          ended.status = JobStatus::Failed;
          ended.error = abandonedReason();
        });
      } else {
        queue_.emplace(job->order, job);
      }
    }
    jobs_.emplace(job->record.id, std::move(job));
  }
  return {};
}

Outcome<> FolderStore::health() {
  std::lock_guard lock(mutex_);
  if (!open_) return Problem::lasting("the data folder is not open");
  if (writeProblem_.empty()) return {};
  return Problem::passing(writeProblem_, dir_.string());
}

// Writes the job's count of attempts beside its record, in place: one write of a fixed width,
// which a process that ends leaves whole. Not flushed: see the top of the file.
void FolderStore::writeAttempts(Entry& job) {
  std::lock_guard held(job.disk);
  if (job.removed) return;
  char text[16];
  const int length = std::snprintf(text, sizeof text, "%10d\n", job.attempts.load());
  const FileDescriptor file(::open((jobDir(job.record.id) / kAttemptsName).c_str(),
                                   O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode));
  if (file.valid()) {
    [[maybe_unused]] const ssize_t written =
        ::pwrite(file.get(), text, static_cast<std::size_t>(length), 0);
  }
}

void FolderStore::noteWrite(int error, const std::string& what) {
  if (error == 0) {
    writeProblem_.clear();
  } else {
    writeProblem_ = what + " cannot be written: " + describe(error);
  }
}

Outcome<std::string> FolderStore::create(const fs::path& upload, const KeyDigest& owner,
                                         const std::function<void(const std::string&)>& stored) {
  {
    std::lock_guard lock(mutex_);
    if (!open_ || closing_) return Problem::passing("the job store is closed");
  }
  JobRecord record;
  record.id = newJobId();
  record.owner = owner;
  record.createdMs = epochMs();
  const fs::path folder = jobDir(record.id);

  // Everything the job is made of reaches the disk before its id is given out. The names are
  // made first and the flushes come last, so that the first flush carries most of the rest.
  int error = 0;
  FileDescriptor audio(::open(upload.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  error = audio.valid() ? 0 : errno;
  if (!error && ::fchmod(audio.get(), kFileMode) != 0) error = errno;
  bool madeFolder = false;
  if (!error) {
    error = ::mkdir(folder.c_str(), kFolderMode) == 0 ? 0 : errno;
    madeFolder = error == 0;
  }
  if (!error && ::chmod(folder.c_str(), kFolderMode) != 0) error = errno;
  if (!error && ::rename(upload.c_str(), (folder / kAudioName).c_str()) != 0) error = errno;
  FileDescriptor file;
  if (!error) file = createFile(folder / kRecordName, jsonText(folderRecordToJson(record)), error);
  if (!error && ::fsync(audio.get()) != 0) error = errno;
  if (!error && ::fsync(file.get()) != 0) error = errno;
  if (!error) error = file.reset();
  audio.reset();
  if (!error) error = syncFolder(folder);
  if (!error) error = syncFolder(jobsDir());
  if (error) {
    std::error_code ignored;
    if (madeFolder) fs::remove_all(folder, ignored);
    std::lock_guard lock(mutex_);
    noteWrite(error, "a new job");
    return Problem{describe(error), errnoMayPass(error), folder.string()};
  }

  if (stored) stored(record.id);
  auto job = std::make_shared<Entry>();
  job->record = record;
  {
    std::lock_guard lock(mutex_);
    job->order = nextOrder_++;
    queue_.emplace(job->order, job);
    jobs_.emplace(record.id, std::move(job));
    noteWrite(0, {});
  }
  work_.notify_one();
  return record.id;
}

StoreResult FolderStore::find(const std::string& id, const KeyDigest& owner, JobRecord& job) {
  if (!isJobId(id)) return StoreResult::NotFound;
  std::lock_guard lock(mutex_);
  const auto found = jobs_.find(id);
  if (found == jobs_.end() || !sameDigest(found->second->record.owner, owner)) {
    return StoreResult::NotFound;
  }
  job = found->second->record;
  return StoreResult::Done;
}

StoreResult FolderStore::remove(const std::string& id, const KeyDigest& owner) {
  if (!isJobId(id)) return StoreResult::NotFound;
  EntryPtr job;
  {
    std::lock_guard lock(mutex_);
    const auto found = jobs_.find(id);
    if (found == jobs_.end() || !sameDigest(found->second->record.owner, owner)) {
      return StoreResult::NotFound;
    }
    job = found->second;
  }
  return removeEntries({job}) == 1 ? StoreResult::Done : StoreResult::Unavailable;
}

// Moves the jobs' folders to the trash, makes that stick, forgets the jobs and empties the
// trash. Returns how many went; a job whose folder cannot be moved stays as it was.
std::size_t FolderStore::removeEntries(std::vector<EntryPtr> entries) {
  // Always in the order of the ids, so that two removals never wait for each other.
  std::sort(entries.begin(), entries.end(),
            [](const EntryPtr& a, const EntryPtr& b) { return a->record.id < b->record.id; });
  std::vector<std::unique_lock<std::mutex>> held;
  for (const auto& job : entries) held.emplace_back(job->disk);

  std::vector<EntryPtr> moved;
  int error = 0;
  for (const auto& job : entries) {
    if (job->removed) continue;
    const std::string& id = job->record.id;
    if (::rename(jobDir(id).c_str(), (dir_ / "trash" / id).c_str()) == 0 || errno == ENOENT) {
      moved.push_back(job);
    } else {
      error = errno;
    }
  }
  if (!moved.empty()) {
    if (const int synced = syncFolder(jobsDir()); synced != 0) error = synced;
  }
  {
    std::lock_guard lock(mutex_);
    for (const auto& job : moved) {
      job->removed = true;
      jobs_.erase(job->record.id);
      queue_.erase(job->order);
      claimed_.erase(job->record.id);
    }
    if (error) noteWrite(error, "a deletion");
  }
  held.clear();
  std::error_code ignored;
  for (const auto& job : moved) fs::remove_all(dir_ / "trash" / job->record.id, ignored);
  return moved.size();
}

void FolderStore::requeueLapsed(Clock::time_point now) {
  for (auto it = claimed_.begin(); it != claimed_.end();) {
    const EntryPtr job = jobs_.at(*it);
    if (job->leaseEnds > now) {
      ++it;
      continue;
    }
    it = claimed_.erase(it);
    job->lease.clear();
    if (abandonedTooOften(job->attempts)) {
      endLocked(job, [](JobRecord& ended) {
        ended.status = JobStatus::Failed;
        ended.error = abandonedReason();
      });
    } else {
      job->record.status = JobStatus::Queued;
      queue_.emplace(job->order, job);
    }
  }
}

std::optional<ClaimedJob> FolderStore::claim(std::chrono::milliseconds leaseFor) {
  EntryPtr job;
  {
    std::lock_guard lock(mutex_);
    if (!open_ || closing_) return std::nullopt;
    const auto at = now();
    requeueLapsed(at);
    if (queue_.empty()) return std::nullopt;
    job = queue_.begin()->second;
    queue_.erase(queue_.begin());
    job->record.status = JobStatus::Running;
    job->lease = std::to_string(++nextLease_);
    job->leaseEnds = at + leaseFor;
    ++job->attempts;
    claimed_.insert(job->record.id);
  }
  writeAttempts(*job);
  return ClaimedJob{job->record.id, jobDir(job->record.id) / kAudioName, job->lease};
}

void FolderStore::waitForWork(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const std::uint64_t seen = wakeups_;
  work_.wait_for(lock, timeout, [&] { return closing_ || wakeups_ != seen || !queue_.empty(); });
}

void FolderStore::wakeAll() {
  {
    std::lock_guard lock(mutex_);
    ++wakeups_;
  }
  work_.notify_all();
}

FolderStore::EntryPtr FolderStore::heldBy(const ClaimedJob& job) {
  const auto found = jobs_.find(job.id);
  if (found == jobs_.end() || !claimed_.contains(job.id) || found->second->lease != job.lease) {
    return nullptr;
  }
  return found->second;
}

bool FolderStore::renew(const ClaimedJob& job, std::chrono::milliseconds leaseFor) {
  std::lock_guard lock(mutex_);
  const EntryPtr held = heldBy(job);
  if (held) held->leaseEnds = now() + leaseFor;
  return held != nullptr;
}

void FolderStore::endLocked(const EntryPtr& job, const auto& change) {
  JobRecord ended = job->record;
  ended.endedMs = epochMs();
  change(ended);
  job->unwritten = std::move(ended);
  toWrite_.push_back(job);
  commit_.notify_one();
}

bool FolderStore::end(const ClaimedJob& job, const auto& change) {
  std::lock_guard lock(mutex_);
  const EntryPtr held = heldBy(job);
  if (!held) return false;
  claimed_.erase(job.id);
  held->lease.clear();
  endLocked(held, change);
  return true;
}

bool FolderStore::finish(const ClaimedJob& job, const Transcript& transcript) {
  return end(job, [&](JobRecord& record) {
    record.status = JobStatus::Finished;
    record.transcript = transcript;
  });
}

bool FolderStore::fail(const ClaimedJob& job, const std::string& error) {
  return end(job, [&](JobRecord& record) {
    record.status = JobStatus::Failed;
    record.error = error;
  });
}

void FolderStore::release(const ClaimedJob& job) {
  EntryPtr held;
  {
    std::lock_guard lock(mutex_);
    held = heldBy(job);
    if (!held) return;
    claimed_.erase(job.id);
    held->lease.clear();
    held->record.status = JobStatus::Queued;
    held->attempts = std::max(0, held->attempts - 1);
    queue_.emplace(held->order, held);
  }
  writeAttempts(*held);
  work_.notify_one();
}

void FolderStore::commitLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (toWrite_.empty()) {
      if (closing_) return;
      commit_.wait(lock);
      continue;
    }
    if (!closing_ && Clock::now() < retryAt_) {
      commit_.wait_until(lock, retryAt_);
      continue;
    }
    // A share of what waits, so that the writers flush side by side.
    const std::size_t share = (toWrite_.size() + kWriters - 1) / kWriters;
    std::vector<EntryPtr> batch(toWrite_.begin(), toWrite_.begin() + share);
    toWrite_.erase(toWrite_.begin(), toWrite_.begin() + share);
    if (!toWrite_.empty()) commit_.notify_one();
    std::vector<JobRecord> records;
    for (const auto& job : batch) records.push_back(*job->unwritten);
    lock.unlock();
    const std::vector<int> errors = writeEnds(batch, records);
    lock.lock();

    std::vector<std::string> ended;
    int failure = 0;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      Entry& job = *batch[i];
      if (job.removed) continue;
      if (errors[i] == 0) {
        job.record = std::move(*job.unwritten);
        job.unwritten.reset();
        ended.push_back(job.record.id);
      } else if (!closing_) {
        failure = errors[i];
        toWrite_.push_back(batch[i]);
      }
      // At the close an end that cannot be written is given up: on disk the job is queued, and
      // it runs again at the next start.
    }
    noteWrite(failure, "the end of a job");
    if (failure) retryAt_ = Clock::now() + kRetryEvery;
    if (listener_ && !ended.empty()) {
      lock.unlock();
      for (const auto& id : ended) listener_(id);
      lock.lock();
    }
  }
}

// Writes each job's ended record: all the files first, then one flush after another (the first
// carries the journal for all), then the renames and the flushes of the folders. The error of
// each job, or 0.
std::vector<int> FolderStore::writeEnds(const std::vector<EntryPtr>& entries,
                                        const std::vector<JobRecord>& records) {
  std::vector<int> errors(entries.size(), 0);
  std::vector<std::size_t> byId(entries.size());
  for (std::size_t i = 0; i < byId.size(); ++i) byId[i] = i;
  std::sort(byId.begin(), byId.end(),
            [&](std::size_t a, std::size_t b) { return records[a].id < records[b].id; });
  std::vector<std::unique_lock<std::mutex>> held;
  for (const std::size_t i : byId) held.emplace_back(entries[i]->disk);

  std::vector<FileDescriptor> files(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i]->removed) continue;
    files[i] = createFile(jobDir(records[i].id) / kTemporaryRecordName,
                          jsonText(folderRecordToJson(records[i])), errors[i]);
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!files[i].valid()) continue;
    if (::fsync(files[i].get()) != 0) errors[i] = errno;
    if (const int closed = files[i].reset(); closed != 0 && errors[i] == 0) errors[i] = closed;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i]->removed) continue;
    const fs::path folder = jobDir(records[i].id);
    if (errors[i] == 0 &&
        ::rename((folder / kTemporaryRecordName).c_str(), (folder / kRecordName).c_str()) != 0) {
      errors[i] = errno;
    }
    if (errors[i] == 0) errors[i] = syncFolder(folder);
    if (errors[i] != 0) {
      ::unlink((folder / kTemporaryRecordName).c_str());
    } else {
      ::unlink((folder / kAudioName).c_str());
      ::unlink((folder / kAttemptsName).c_str());
    }
  }
  return errors;
}

std::size_t FolderStore::expire(std::chrono::milliseconds keep) {
  std::vector<EntryPtr> old;
  {
    std::lock_guard lock(mutex_);
    const std::int64_t before = epochMs() - keep.count();
    for (const auto& [id, job] : jobs_) {
      if (hasEnded(job->record.status) && job->record.endedMs <= before) old.push_back(job);
    }
  }
  return old.empty() ? 0 : removeEntries(std::move(old));
}

JobCounts FolderStore::counts() {
  JobCounts counts;
  std::lock_guard lock(mutex_);
  for (const auto& [id, job] : jobs_) {
    ++counts.of(job->record.status);
  }
  return counts;
}

}  // namespace

std::unique_ptr<JobStore> makeFolderStore(fs::path dataDir, LeaseClock clock) {
  return std::make_unique<FolderStore>(std::move(dataDir), std::move(clock));
}

}  // namespace kel::service
