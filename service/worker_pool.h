// The recognition workers: each thread owns one decoder and takes jobs from the job store. A
// worker claims a job for a lease, decodes it and ends it with its result or its failure; a
// keeper thread renews the leases of the jobs being decoded, and a job whose lease was lost is
// dropped at once (it belongs to someone else now).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/job_store.h"
#include "service/recognizer.h"

namespace kel::service {

// How long a claim lasts unless renewed; the keeper renews at a third of it.
inline constexpr std::chrono::milliseconds kDefaultLease{30000};

class WorkerPool {
 public:
  WorkerPool(JobStore& store, RecognizerModel model,
             std::chrono::milliseconds lease = kDefaultLease);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts count workers and waits until each has loaded its decoder; problem tells why not.
  bool start(unsigned count, std::string& problem);
  // Claims no more jobs; lets the jobs being decoded finish for up to drain, then abandons the
  // rest (they go back to the queue) and ends the threads.
  void stop(std::chrono::milliseconds drain = std::chrono::milliseconds{0});
  // How many jobs are being decoded now.
  unsigned busy();

 private:
  // One worker's current job, seen by the keeper.
  struct Slot {
    std::mutex mutex;
    std::optional<ClaimedJob> job;
    std::atomic<bool> cancel{false};  // the decoder gives up the job as soon as it sees it
    bool lost = false;                // its lease was lost
    bool abandon = false;             // the pool is stopping: the job goes back to the queue
  };

  void work(Recognizer& recognizer, Slot& slot);
  void keepLeases();

  JobStore& store_;
  RecognizerModel model_;
  const std::chrono::milliseconds lease_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<std::thread> threads_;
  std::thread keeper_;

  std::mutex mutex_;
  std::condition_variable changed_;    // stopping, or a worker put its job down
  std::atomic<bool> draining_{false};  // no more claims
  bool stopping_ = false;              // the keeper ends
};

}  // namespace kel::service
