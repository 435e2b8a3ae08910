// The recognition workers: each thread owns one decoder and takes jobs from the store's work
// queue. A worker claims a job for a lease, decodes it and ends it with its result or its
// failure; a keeper thread renews the leases of the jobs being decoded, and a job whose lease was
// lost is dropped at once (it belongs to someone else now). Each step of a job is reported, for
// the log and the metrics. What a worker's step throws is reported and ends that step alone: a
// decode that throws fails its job, a call of the store that throws is given up (the job's lease
// lapses), and the worker goes on.
//
// A worker never waits on the store between two jobs while there is work: as soon as it starts
// decoding a job, a helper writes the end of the job before it and claims the next one (with its
// audio), so that the decoder goes on from one job to the next. The job claimed ahead is held
// under its own lease, renewed like the one being decoded, and given back when the worker stops
// or loses the lease of its current job. No job is claimed ahead while another worker of the
// pool waits for work: that one takes it at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/job_options.h"
#include "service/job_store.h"
#include "service/recognizer.h"

namespace kel::service {

// How long a claim lasts unless renewed; the keeper renews at a third of it.
inline constexpr std::chrono::milliseconds kDefaultLease{30000};

// A step of a job on the worker side.
struct JobEvent {
  enum Kind {
    Running,   // claimed; decoding starts
    Finished,  // ended with its result
    Failed,    // ended with its failure (error)
    Released,  // given back to the queue: the pool is stopping
    Lost,      // its lease was lost (it went back to the queue or to another worker): nothing of
               // this decoding is written
    Deleted,   // deleted by its owner while it was claimed: nothing of this decoding is written
    Fault,     // a step of the worker threw (error says what); id names the job it held, if
               // any, and the job goes back to the queue when its lease lapses
  } kind;
  std::string id;
  std::chrono::steady_clock::duration decodeTime{};  // from Running to this step
  std::string error;
};
using JobReport = std::function<void(const JobEvent&)>;

class WorkerPool {
 public:
  // report is called from the worker threads, and must not block for long.
  WorkerPool(WorkQueue& queue, RecognizerModel model,
             std::chrono::milliseconds lease = kDefaultLease, JobReport report = {});
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // How the workers decode: the duration cap (--max-audio) and requests' phrase lists. Set
  // before start.
  void setDecoding(std::chrono::milliseconds maxAudio) { decoding_.maxAudio = maxAudio; }
  // Called on the worker before each decode, with the job and the flag that cancels it: a test
  // holds a decode there for as long as it needs, whatever the machine's speed. Set before start.
  using DecodeHook = std::function<void(const ClaimedJob& job, const std::atomic<bool>& cancel)>;
  void beforeDecode(DecodeHook hook) { beforeDecode_ = std::move(hook); }
  // Called on the worker after each utterance of a job in which words were heard, with the
  // transcript so far, before the decode goes on: a reply streams the words from there. It must
  // not block for long. Set before start.
  using UtteranceReport = std::function<void(const ClaimedJob& job, const Transcript& soFar)>;
  void onUtterance(UtteranceReport report) { onUtterance_ = std::move(report); }

  // Starts count workers and waits until each has loaded its decoder.
  Outcome<> start(unsigned count);
  // Claims no more jobs; lets the jobs being decoded finish for up to drain, then abandons the
  // rest (they go back to the queue) and ends the threads.
  void stop(std::chrono::milliseconds drain = std::chrono::milliseconds{0});
  // How many jobs are being decoded now.
  unsigned busy();

 private:
  // One worker's jobs, seen by the keeper.
  struct Slot {
    std::mutex mutex;
    std::optional<ClaimedJob> job;    // being decoded
    std::optional<ClaimedJob> ahead;  // claimed for after it
    bool ending = false;              // the end of a decoded job is on its way to the store
    std::atomic<bool> cancel{false};  // the decoder gives up the job as soon as it sees it
    bool lost = false;                // the lease of job was lost
    bool aheadLost = false;           // the lease of ahead was lost
    bool abandon = false;             // the pool is stopping: the job goes back to the queue
  };
  // A decoded job on its way to the store.
  struct Decoded {
    ClaimedJob job;
    std::optional<Transcript> transcript;
    std::string error;
    bool lost = false;
    bool abandon = false;
    std::chrono::steady_clock::time_point started;
  };

  // A worker's second thread, kept for as long as the worker works: it runs one errand at a
  // time (the end of the job before and the claim of the one after) while the worker decodes.
  class Errands {
   public:
    Errands();
    ~Errands();
    Errands(const Errands&) = delete;
    Errands& operator=(const Errands&) = delete;
    // Hands errand over; the future has what it returned, or what it threw.
    std::future<std::optional<ClaimedJob>> run(std::function<std::optional<ClaimedJob>()> errand);

   private:
    std::mutex mutex_;
    std::condition_variable given_;
    std::optional<std::packaged_task<std::optional<ClaimedJob>()>> errand_;
    bool quit_ = false;
    std::thread thread_;
  };

  void work(Recognizer& recognizer, Slot& slot);
  // Works until the pool stops, whatever a step throws.
  void keepWorking(Recognizer& recognizer, Slot& slot);
  Recognition decode(Recognizer& recognizer, const ClaimedJob& job, Slot& slot);
  // The event of a job whose lease is gone: deleted, or lost to another.
  JobEvent::Kind gone(const ClaimedJob& job);
  std::optional<ClaimedJob> claimAhead(Slot& slot);
  void end(Slot& slot, const Decoded& decoded);
  void giveBack(const ClaimedJob& job, std::chrono::steady_clock::time_point since);
  void keepLeases();
  bool renewed(const ClaimedJob& job);
  void changed();
  void tell(JobEvent::Kind kind, const ClaimedJob& job, std::chrono::steady_clock::time_point since,
            std::string error = {});

  WorkQueue& store_;
  RecognizerModel model_;
  JobDecoding decoding_;
  DecodeHook beforeDecode_;
  UtteranceReport onUtterance_;
  const std::chrono::milliseconds lease_;
  const JobReport report_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<std::thread> threads_;
  std::thread keeper_;

  std::mutex mutex_;
  std::condition_variable changed_;    // stopping, or a worker put its job down
  std::atomic<bool> draining_{false};  // no more claims
  std::atomic<int> idle_{0};           // workers waiting for work
  bool stopping_ = false;              // the keeper ends
};

}  // namespace kel::service
