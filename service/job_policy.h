// What every job store does the same way, whatever keeps the jobs: the backends call these and
// decide none of it themselves.
//
//   ids          a job's id is 128 random bits from getrandom, as 32 lower-case hex digits;
//                anything else names no job and is never sent to a backend's storage
//   transcripts  a transcript's words are kept as [{"word", "start", "end"}, ...]
//   poison jobs  each claim is an attempt, a release gives it back; a job whose lease ran out
//                after kMaxAttempts attempts is failed instead of queued again, so audio that
//                ends its decoder (and the process, restarted by systemd) cannot loop forever
//   the lock     a folder of local files (the data folder, a spool) serves one process, which
//                holds a lock file in it that names the process
//   wake-ups     WorkNotices: an idle worker of the process waits for a notice of new work
//   log order    Announcements: a job this process stores is not handed to one of its workers
//                before its creator has said it is queued
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/problem.h"
#include "service/recognizer.h"

namespace kel::service {

std::string newJobId();
bool isJobId(std::string_view text);
// Another 128 random bits in hex, for names nobody may guess (uploads, leases).
std::string randomName();

nlohmann::json wordsToJson(const std::vector<Word>& words);
std::optional<std::vector<Word>> wordsFromJson(const nlohmann::json& words);

inline constexpr int kMaxAttempts = 5;
inline bool abandonedTooOften(int attempts) {
  return attempts >= kMaxAttempts;
}
std::string abandonedReason();

// A file descriptor with one owner.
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
  int reset();

 private:
  int fd_;
};

// Takes the lock file <folder>/lock (the folder exists) and writes this process's id in it; the
// held lock, or why not ("... is in use by another kel-speech-service (process N)").
Outcome<FileDescriptor> lockFolder(const std::filesystem::path& folder, std::string_view what);

// Wakes the idle workers of this process when work may have come: one for each job queued, not
// all of them. A notice that comes after a thread began a claim makes that thread's next wait
// return at once, so none is lost between a claim that found nothing and the wait after it.
//
// It also keeps the jobs this process knows to be queued (those it was told of, less those
// claimed), so that a claim with nothing to take costs no transaction. What the count cannot
// know of (a store just opened, a listener that missed notices) makes it unknown: claims go to
// the store until one finds nothing.
class WorkNotices {
 public:
  WorkNotices();
  // At the start of each claim: whether a job may be waiting, and the claim worth making.
  bool claiming();
  // After a claim was made: whether it took a job.
  void claimed(bool took);
  // Until a notice newer than this thread's last claim, or timeout.
  void wait(std::chrono::milliseconds timeout);
  // jobs were queued: as many idle workers wake.
  void notify(std::uint64_t jobs = 1);
  // Every waiting worker wakes (the pool stops); no job is counted.
  void wakeAll();
  // Jobs may have been queued unseen.
  void unknown();

 private:
  static constexpr std::uint64_t kUnknown = std::uint64_t{1} << 62;

  // A thread remembers what it saw by this serial, not by the address: one made where an
  // earlier one was is another.
  const std::uint64_t serial_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;
  std::uint64_t queued_ = kUnknown;
};

// A name for a lease, unique among the leases of every process: a random prefix drawn once a
// process, then a counter. Leases are the workers' own, never shown to a client.
std::string leaseName();

// The jobs this process is storing until their creator has announced them: a worker of this
// process that claims one before then waits for it.
class Announcements {
 public:
  void storing(const std::string& id);
  void announced(const std::string& id);
  void waitFor(const std::string& id);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> storing_;
};

}  // namespace kel::service
