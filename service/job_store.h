// Where jobs are kept, seen by each of its three users through the part it needs:
//
//   WorkQueue  the decoding workers: claim a job for a lease, renew it, end it once, give it back
//   FrontDesk  the HTTP front end: take an upload in as a job, find it, delete it, hear it end
//   Upkeep     the service's own care: open the store, expire ended jobs, count them
//
// A backend implements all three as one JobStore: SQLite in the data folder (one process owns it;
// the default) and PostgreSQL (many front ends and workers at once). What is not a backend's to
// decide (job ids, the transcript's encoding, the poison-job rule, the spool lock) is in
// service/job_policy.h, above them both; tests/service/job_store_test.cpp holds every backend to
// one contract.
//
// Every call may be made from any thread. Calls may block on disk or network: the event-driven
// front end makes them from its small pool of blocking-work threads, never from a thread that
// serves sockets. A job is seen only by the key that created it: lookups take the key's digest.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/api_keys.h"
#include "service/problem.h"
#include "service/recognizer.h"

namespace kel::service {

enum class JobStatus { Queued, Running, Finished, Failed };
const char* statusName(JobStatus status);
std::optional<JobStatus> statusFromName(std::string_view name);
inline bool hasEnded(JobStatus status) {
  return status == JobStatus::Finished || status == JobStatus::Failed;
}

struct JobRecord {
  std::string id;
  KeyDigest owner{};
  JobStatus status = JobStatus::Queued;
  std::int64_t createdMs = 0;  // milliseconds since the epoch
  std::int64_t endedMs = 0;    // when it finished or failed; 0 while it has not
  Transcript transcript;
  std::string error;  // why a failed job failed
};

struct JobCounts {
  std::uint64_t queued = 0;
  std::uint64_t running = 0;
  std::uint64_t finished = 0;
  std::uint64_t failed = 0;

  // The count of the jobs in status.
  std::uint64_t& of(JobStatus status);
};

// A job a worker holds: its audio as a local file, and the lease that makes its writes count.
struct ClaimedJob {
  std::string id;
  std::filesystem::path audio;  // readable until the job is finished, failed or released
  std::string lease;            // opaque to the worker
};

// The outcome of a lookup that may meet a store that cannot be reached right now.
enum class StoreResult { Done, NotFound, Unavailable };

// The decoding workers' side.
class WorkQueue {
 public:
  virtual ~WorkQueue() = default;

  // Claims the oldest queued job for leaseFor; nothing when none is queued or the store is away.
  // A claim counts as an attempt at the job (see job_policy.h).
  virtual std::optional<ClaimedJob> claim(std::chrono::milliseconds leaseFor) = 0;
  // Waits until a job may have been queued, timeout passes or wakeAll is called.
  virtual void waitForWork(std::chrono::milliseconds timeout) = 0;
  virtual void wakeAll() = 0;
  // Keeps the lease; false when it was lost (the job went back to the queue, to another worker,
  // or was deleted), and then the worker drops the job.
  virtual bool renew(const ClaimedJob& job, std::chrono::milliseconds leaseFor) = 0;
  // Ends the job with its result and state in one step, only while the lease holds; false when
  // it no longer does (nothing is written).
  virtual bool finish(const ClaimedJob& job, const Transcript& transcript) = 0;
  virtual bool fail(const ClaimedJob& job, const std::string& error) = 0;
  // Puts the job back in its place in the queue (the worker is stopping; the attempt does not
  // count) and frees its local audio.
  virtual void release(const ClaimedJob& job) = 0;
  // Whether the store still holds the job, in any state: a lease lost on a job that is gone was
  // its owner's delete, not a lapse. True when the store cannot tell now.
  virtual bool exists(const std::string& id) = 0;
  // How many claims went to the database so far: one that finds nothing this process was told
  // of, and no lease due to lapse, goes nowhere.
  virtual std::uint64_t claimsMade() const { return 0; }
};

// The HTTP front end's side.
class FrontDesk {
 public:
  virtual ~FrontDesk() = default;

  // A fresh local path for an upload on its way in; the caller removes it when it refuses it.
  virtual std::filesystem::path incomingPath() = 0;
  // Makes an accepted upload (a file at incomingPath) a queued job and takes the file over; its
  // id, or why not. stored is called with the id once the job is kept, before any worker of
  // this process can report it running.
  virtual Outcome<std::string> create(const std::filesystem::path& upload, const KeyDigest& owner,
                                      const std::function<void(const std::string& id)>& stored) = 0;
  virtual StoreResult find(const std::string& id, const KeyDigest& owner, JobRecord& job) = 0;
  // Deletes the job, its audio and its result.
  virtual StoreResult remove(const std::string& id, const KeyDigest& owner) = 0;
  // listener is called with a job's id when it ends (finished or failed), on any thread,
  // possibly more than once. It must not block. Set once, before open.
  virtual void onJobEnded(std::function<void(const std::string& id)> listener) = 0;
  // Whether the store takes work now, or why not (for /healthz and 503 answers).
  virtual Outcome<> health() = 0;
};

// The service's own care of the store.
class Upkeep {
 public:
  virtual ~Upkeep() = default;

  // Makes the store ready: folders and their lock, or the schema and the connections.
  virtual Outcome<> open() = 0;
  // Deletes the jobs that ended more than keep ago; returns how many went.
  virtual std::size_t expire(std::chrono::milliseconds keep) = 0;
  virtual JobCounts counts() = 0;
  // Takes a job of another store with its id, owner and times: one not ended is queued again
  // with its audio (the file at audio), an ended one keeps its result. False when the store
  // holds that id already. The stores that jobs move into implement it.
  virtual Outcome<bool> adopt(const JobRecord& job, const std::filesystem::path& audio) {
    (void)job;
    (void)audio;
    return Problem::lasting("this store takes no jobs of another");
  }
};

class JobStore : public WorkQueue, public FrontDesk, public Upkeep {
 public:
  // Where a thread of the store's own tells what it threw (that task ends, or starts again;
  // the process goes on). Set once, before open.
  void onFault(std::function<void(const std::string&)> told) { fault_ = std::move(told); }

 protected:
  // Runs step of task, a thread's work; whether it ended without throwing.
  template <class Step>
  bool ranWhole(const char* task, Step&& step) {
    try {
      step();
      return true;
    } catch (...) {
      if (fault_) fault_(std::string(task) + " failed: " + thrownReason());
      return false;
    }
  }

 private:
  std::function<void(const std::string&)> fault_;
};

// The clock leases are measured by in the data folder; tests pass one they move themselves.
using LeaseClock = std::function<std::chrono::steady_clock::time_point()>;

// The backends. The data folder: <dir>/jobs.db (SQLite), <dir>/audio/<id>.wav while a job has not
// ended, <dir>/incoming, a lock file held while open; a data folder of earlier releases is
// imported when first opened. PostgreSQL: a connection URL (postgresql://...); spool is the local
// folder where uploads arrive and claimed audio is put for the decoder.
// What a store tells the operator while it opens: the files of an earlier data folder it would
// not take, and where it kept them.
using StoreWarnings = std::function<void(const std::string& line)>;
std::unique_ptr<JobStore> makeSqliteStore(std::filesystem::path dataDir, LeaseClock clock = {},
                                          StoreWarnings warn = {});

// The data folder as earlier releases kept it, one folder of files a job
// (<dir>/jobs/<id>/{audio.wav,job.json,attempts}): what makeSqliteStore imports. The service no
// longer opens it; tests and benchmarks make such folders with it.
std::unique_ptr<JobStore> makeFolderStore(std::filesystem::path dataDir, LeaseClock clock = {});

struct PostgresTuning {
  unsigned maxConnections = 8;
  // How often, at most, this process looks for jobs whose lease ran out (tests take 0).
  std::chrono::milliseconds requeueEvery{250};
};
std::unique_ptr<JobStore> makePostgresStore(std::string url, std::filesystem::path spool,
                                            PostgresTuning tuning = {});

}  // namespace kel::service
