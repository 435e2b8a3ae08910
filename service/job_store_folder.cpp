// The data-folder backend of the job store: one process owns the folder, holding a lock on it.
//
//   <data>/lock                   held (flock) while the store is open; names the owning process
//   <data>/incoming/<name>.part   an upload while it arrives; removed when it is refused
//   <data>/jobs/<id>/audio.wav    the accepted upload
//   <data>/jobs/<id>/job.json     the job's record, replaced as a whole when the job ends
//   <data>/trash/<id>             a deleted job on its way out
//
// What clients are told is always on disk first. An upload's id is answered only once its audio,
// its record and both folder entries are flushed. An end (result or failure) is shown only after
// its record is flushed; until then the job reads "running". Running itself is never written:
// on disk a running job is a queued one, and it runs again after a crash. Ends are written by
// a few threads side by side, each taking a share of those waiting, outside the mutex that guards
// the jobs in memory; an end that cannot be written (a full disk) stays in memory and is tried
// again every second until it is on disk.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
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

#include "service/job_store.h"

namespace kel::service {
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kRecordName = "job.json";
constexpr const char* kTemporaryRecordName = "job.json.tmp";
constexpr const char* kAudioName = "audio.wav";
constexpr const char* kLockName = "lock";
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
// How often an end that could not be written is tried again.
constexpr auto kRetryEvery = 1s;
// Threads that write the ends of jobs. Each flush waits for the device; several in flight share
// the journal's commits, where one thread alone would cap the jobs a second at its flush rate.
constexpr std::size_t kWriters = 8;

std::string randomHex(std::size_t bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::vector<unsigned char> raw(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (const unsigned char byte : raw) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string describe(int error) {
  return std::strerror(error);
}

// A failure that may pass by itself: the disk fills and empties, memory comes back.
bool mayPass(int error) {
  return error == ENOSPC || error == EDQUOT || error == ENOMEM || error == EAGAIN ||
         error == EINTR || error == EIO;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor; the error of close, or 0.
  int reset() {
    const int fd = release();
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
  }

 private:
  int fd_;
};

// A folder with mode 0700 whatever the umask; 0 or the error.
int makeFolder(const fs::path& path) {
  if (::mkdir(path.c_str(), kFolderMode) != 0 && errno != EEXIST) return errno;
  return ::chmod(path.c_str(), kFolderMode) == 0 ? 0 : errno;
}

// Flushes a folder's entries (names made, renamed or removed in it) to disk.
int syncFolder(const fs::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  if (::fsync(fd.get()) != 0) return errno;
  return fd.reset();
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

json toJson(const JobRecord& record) {
  json words = json::array();
  for (const auto& word : record.transcript.words) {
    words.push_back({{"word", word.word}, {"start", word.start}, {"end", word.end}});
  }
  return {{"jobID", record.id},
          {"owner", toHex(record.owner)},
          {"status", statusName(record.status)},
          {"created", record.createdMs},
          {"ended", record.endedMs},
          {"text", record.transcript.text},
          {"words", words},
          {"error", record.error}};
}

std::optional<JobRecord> fromJson(const json& document) {
  JobRecord record;
  try {
    record.id = document.at("jobID").get<std::string>();
    const auto owner = digestFromHex(document.at("owner").get<std::string>());
    const auto status = statusFromName(document.at("status").get<std::string>());
    if (!owner || !status) return std::nullopt;
    record.owner = *owner;
    record.status = *status;
    record.createdMs = document.at("created").get<std::int64_t>();
    record.endedMs = document.value("ended", std::int64_t{0});  // not in older records
    record.transcript.text = document.at("text").get<std::string>();
    for (const auto& word : document.at("words")) {
      record.transcript.words.push_back(Word{word.at("word").get<std::string>(),
                                             word.at("start").get<double>(),
                                             word.at("end").get<double>()});
    }
    record.error = document.at("error").get<std::string>();
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return record;
}

std::int64_t modifiedMs(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return std::int64_t{info.st_mtim.tv_sec} * 1000 + info.st_mtim.tv_nsec / 1000000;
}

class FolderStore final : public JobStore {
 public:
  explicit FolderStore(fs::path dir) : dir_(std::move(dir)) {}
  ~FolderStore() override;

  bool open(std::string& problem) override;
  bool healthy(std::string& reason) override;
  fs::path incomingPath() override { return dir_ / "incoming" / (randomHex(16) + ".part"); }
  std::optional<std::string> create(const fs::path& upload, const KeyDigest& owner,
                                    bool& unavailable, std::string& problem) override;
  StoreResult find(const std::string& id, const KeyDigest& owner, JobRecord& job) override;
  StoreResult remove(const std::string& id, const KeyDigest& owner) override;
  void onJobEnded(std::function<void(const std::string& id)> listener) override {
    listener_ = std::move(listener);
  }
  std::optional<ClaimedJob> claim(std::chrono::milliseconds leaseFor) override;
  void waitForWork(std::chrono::milliseconds timeout) override;
  void wakeAll() override;
  bool renew(const ClaimedJob& job, std::chrono::milliseconds leaseFor) override;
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
    std::mutex disk;                   // held while its folder is written or deleted
    std::atomic<bool> removed{false};  // its folder is gone: nothing more is written
  };
  using EntryPtr = std::shared_ptr<Entry>;

  fs::path jobsDir() const { return dir_ / "jobs"; }
  fs::path jobDir(const std::string& id) const { return jobsDir() / id; }
  bool lockFolder(std::string& problem);
  bool load(std::string& problem);
  EntryPtr heldBy(const ClaimedJob& job);  // with mutex_ held
  bool end(const ClaimedJob& job, const auto& change);
  void requeueLapsed(Clock::time_point now);  // with mutex_ held
  void commitLoop();
  std::vector<int> writeEnds(const std::vector<EntryPtr>& entries,
                             const std::vector<JobRecord>& records);
  std::size_t removeEntries(std::vector<EntryPtr> entries);
  void noteWrite(int error, const std::string& what);  // with mutex_ held

  const fs::path dir_;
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
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  commit_.notify_all();
  work_.notify_all();
  for (auto& writer : writers_) writer.join();
}

bool FolderStore::lockFolder(std::string& problem) {
  std::error_code error;
  if (!fs::is_directory(dir_, error)) {
    fs::create_directories(dir_.parent_path().empty() ? "." : dir_.parent_path(), error);
    if (const int made = makeFolder(dir_); made != 0) {
      problem = "the data folder " + dir_.string() + " cannot be made: " + describe(made);
      return false;
    }
  }
  const fs::path lockPath = dir_ / kLockName;
  lock_ = FileDescriptor(
      ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode));
  if (!lock_.valid()) {
    problem = "the lock file " + lockPath.string() + " cannot be opened: " + describe(errno);
    return false;
  }
  if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    problem = "the data folder " + dir_.string() + " cannot be locked: " + describe(why);
    if (why == EWOULDBLOCK) {
      char owner[32] = {};
      const ssize_t n = ::pread(lock_.get(), owner, sizeof owner - 1, 0);
      std::string pid = n > 0 ? std::string(owner, static_cast<std::size_t>(n)) : "";
      while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
      problem = "the data folder " + dir_.string() + " is in use by another kel-speech-service" +
                (pid.empty() ? "" : " (process " + pid + ")");
    }
    lock_.reset();
    return false;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lock_.get(), 0) != 0 || ::pwrite(lock_.get(), pid.data(), pid.size(), 0) < 0) {
    // The name of the owner is a courtesy to operators; the lock is what counts.
  }
  ::fchmod(lock_.get(), kFileMode);
  return true;
}

bool FolderStore::open(std::string& problem) {
  if (!lockFolder(problem)) return false;
  int error = makeFolder(dir_);
  for (const char* sub : {"jobs", "incoming", "trash"}) {
    if (!error) error = makeFolder(dir_ / sub);
  }
  if (error) {
    problem = "the data folder " + dir_.string() + " cannot be prepared: " + describe(error);
    lock_.reset();
    return false;
  }
  // Uploads cut off by a stop never became jobs; deleted jobs may have been left half gone.
  std::error_code ignored;
  for (const char* sub : {"incoming", "trash"}) {
    for (const auto& entry : fs::directory_iterator(dir_ / sub, ignored)) {
      fs::remove_all(entry.path(), ignored);
    }
  }
  if (!load(problem)) {
    lock_.reset();
    return false;
  }
  std::lock_guard lock(mutex_);
  open_ = true;
  for (std::size_t i = 0; i < kWriters; ++i) writers_.emplace_back([this] { commitLoop(); });
  return true;
}

bool FolderStore::load(std::string& problem) {
  std::error_code error;
  std::vector<EntryPtr> loaded;
  for (const auto& entry : fs::directory_iterator(jobsDir(), error)) {
    const fs::path folder = entry.path();
    std::error_code ignored;
    fs::remove(folder / kTemporaryRecordName, ignored);
    std::ifstream in(folder / kRecordName);
    const json document = json::parse(in, nullptr, false);
    std::optional<JobRecord> record;
    if (in && !document.is_discarded()) record = fromJson(document);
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
    loaded.push_back(std::move(job));
  }
  if (error) {
    problem = "the jobs in " + jobsDir().string() + " cannot be read: " + error.message();
    return false;
  }
  std::sort(loaded.begin(), loaded.end(), [](const EntryPtr& a, const EntryPtr& b) {
    return a->record.createdMs < b->record.createdMs;
  });
  std::lock_guard lock(mutex_);
  for (auto& job : loaded) {
    job->order = nextOrder_++;
    if (job->record.status == JobStatus::Queued) queue_.emplace(job->order, job);
    jobs_.emplace(job->record.id, std::move(job));
  }
  return true;
}

bool FolderStore::healthy(std::string& reason) {
  std::lock_guard lock(mutex_);
  if (!open_) {
    reason = "the data folder is not open";
    return false;
  }
  reason = writeProblem_;
  return writeProblem_.empty();
}

void FolderStore::noteWrite(int error, const std::string& what) {
  if (error == 0) {
    writeProblem_.clear();
  } else {
    writeProblem_ = what + " in " + dir_.string() + " cannot be written: " + describe(error);
  }
}

std::optional<std::string> FolderStore::create(const fs::path& upload, const KeyDigest& owner,
                                               bool& unavailable, std::string& problem) {
  {
    std::lock_guard lock(mutex_);
    if (!open_ || closing_) {
      unavailable = true;
      problem = "the job store is closed";
      return std::nullopt;
    }
  }
  JobRecord record;
  record.id = randomHex(16);
  record.owner = owner;
  record.createdMs = nowMs();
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
  if (!error) file = createFile(folder / kRecordName, toJson(record).dump(), error);
  if (!error && ::fsync(audio.get()) != 0) error = errno;
  if (!error && ::fsync(file.get()) != 0) error = errno;
  if (!error) error = file.reset();
  audio.reset();
  if (!error) error = syncFolder(folder);
  if (!error) error = syncFolder(jobsDir());
  if (error) {
    std::error_code ignored;
    if (madeFolder) fs::remove_all(folder, ignored);
    unavailable = mayPass(error);
    problem = describe(error);
    std::lock_guard lock(mutex_);
    noteWrite(error, "a new job");
    return std::nullopt;
  }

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
  std::lock_guard lock(mutex_);
  const auto found = jobs_.find(id);
  if (found == jobs_.end() || !sameDigest(found->second->record.owner, owner)) {
    return StoreResult::NotFound;
  }
  job = found->second->record;
  return StoreResult::Done;
}

StoreResult FolderStore::remove(const std::string& id, const KeyDigest& owner) {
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
    const EntryPtr& job = jobs_.at(*it);
    if (job->leaseEnds > now) {
      ++it;
      continue;
    }
    job->lease.clear();
    job->record.status = JobStatus::Queued;
    queue_.emplace(job->order, job);
    it = claimed_.erase(it);
  }
}

std::optional<ClaimedJob> FolderStore::claim(std::chrono::milliseconds leaseFor) {
  std::lock_guard lock(mutex_);
  if (!open_ || closing_) return std::nullopt;
  const auto now = Clock::now();
  requeueLapsed(now);
  if (queue_.empty()) return std::nullopt;
  const EntryPtr job = queue_.begin()->second;
  queue_.erase(queue_.begin());
  job->record.status = JobStatus::Running;
  job->lease = std::to_string(++nextLease_);
  job->leaseEnds = now + leaseFor;
  claimed_.insert(job->record.id);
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
  if (held) held->leaseEnds = Clock::now() + leaseFor;
  return held != nullptr;
}

bool FolderStore::end(const ClaimedJob& job, const auto& change) {
  {
    std::lock_guard lock(mutex_);
    const EntryPtr held = heldBy(job);
    if (!held) return false;
    claimed_.erase(job.id);
    held->lease.clear();
    JobRecord ended = held->record;
    ended.endedMs = nowMs();
    change(ended);
    held->unwritten = std::move(ended);
    toWrite_.push_back(held);
  }
  commit_.notify_one();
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
  {
    std::lock_guard lock(mutex_);
    const EntryPtr held = heldBy(job);
    if (!held) return;
    claimed_.erase(job.id);
    held->lease.clear();
    held->record.status = JobStatus::Queued;
    queue_.emplace(held->order, held);
  }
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
    files[i] = createFile(jobDir(records[i].id) / kTemporaryRecordName, toJson(records[i]).dump(),
                          errors[i]);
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
    if (errors[i] != 0) ::unlink((folder / kTemporaryRecordName).c_str());
  }
  return errors;
}

std::size_t FolderStore::expire(std::chrono::milliseconds keep) {
  std::vector<EntryPtr> old;
  {
    std::lock_guard lock(mutex_);
    const std::int64_t before = nowMs() - keep.count();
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
    switch (job->record.status) {
      case JobStatus::Queued:
        ++counts.queued;
        break;
      case JobStatus::Running:
        ++counts.running;
        break;
      case JobStatus::Finished:
        ++counts.finished;
        break;
      case JobStatus::Failed:
        ++counts.failed;
        break;
    }
  }
  return counts;
}

}  // namespace

std::unique_ptr<JobStore> makeFolderStore(fs::path dataDir) {
  return std::make_unique<FolderStore>(std::move(dataDir));
}

}  // namespace kel::service
