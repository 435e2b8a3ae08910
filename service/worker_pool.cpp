#include "service/worker_pool.h"

#include <pthread.h>

#include <utility>

namespace kel::service {
namespace {

// The name a worker's threads go by (in top -H, in /proc): the decoding apart from the front end.
void nameThisThread() {
  ::pthread_setname_np(::pthread_self(), "kel-decoder");
}

// How long an idle worker waits for the store's wake-up before it looks for work again (a lease
// that lapsed elsewhere puts a job back without a wake-up).
constexpr std::chrono::milliseconds kIdleWait{1000};

}  // namespace

WorkerPool::WorkerPool(WorkQueue& queue, RecognizerModel model, std::chrono::milliseconds lease,
                       JobReport report)
    : store_(queue), model_(std::move(model)), lease_(lease), report_(std::move(report)) {}

WorkerPool::~WorkerPool() {
  stop();
}

Outcome<> WorkerPool::start(unsigned count) {
  std::string problem;
  for (unsigned i = 0; i < count; ++i) slots_.push_back(std::make_unique<Slot>());
  std::vector<std::future<std::string>> loaded;
  for (unsigned i = 0; i < count; ++i) {
    auto ready = std::make_shared<std::promise<std::string>>();
    loaded.push_back(ready->get_future());
    Slot& slot = *slots_[i];
    threads_.emplace_back([this, ready, &slot] {
      nameThisThread();
      std::optional<Recognizer> recognizer;
      try {
        recognizer.emplace(model_);
      } catch (...) {
        return ready->set_value("the decoder cannot be made: " + thrownReason());
      }
      ready->set_value(recognizer->problem());
      if (recognizer->ready()) keepWorking(*recognizer, slot);
    });
  }
  for (auto& result : loaded) {
    std::string failure = result.get();
    if (!failure.empty() && problem.empty()) problem = std::move(failure);
  }
  if (!problem.empty()) {
    stop();
    return Problem::lasting(problem);
  }
  keeper_ = std::thread([this] { keepLeases(); });
  return {};
}

void WorkerPool::stop(std::chrono::milliseconds drain) {
  draining_ = true;
  store_.wakeAll();
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, drain, [&] { return busy() == 0; });
  }
  // What is still being decoded is given up and goes back to the queue.
  for (const auto& slot : slots_) {
    std::lock_guard lock(slot->mutex);
    slot->abandon = true;
    slot->cancel = true;
  }
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (keeper_.joinable()) keeper_.join();
}

unsigned WorkerPool::busy() {
  unsigned count = 0;
  for (const auto& slot : slots_) {
    std::lock_guard lock(slot->mutex);
    if (slot->job || slot->ending) ++count;
  }
  return count;
}

void WorkerPool::keepWorking(Recognizer& recognizer, Slot& slot) {
  while (!draining_) {
    try {
      return work(recognizer, slot);
    } catch (...) {
      std::optional<ClaimedJob> held;
      {
        std::lock_guard lock(slot.mutex);
        held = slot.job ? slot.job : slot.ahead;
        // What it held lapses and goes back to the queue; the keeper renews it no more.
        slot.job.reset();
        slot.ahead.reset();
        slot.ending = false;
        slot.lost = slot.aheadLost = false;
        slot.cancel = slot.abandon;
      }
      if (report_) report_(JobEvent{JobEvent::Fault, held ? held->id : "", {}, thrownReason()});
      changed();
      // A moment before the next try, so that a step that always throws does not spin.
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, kIdleWait, [&] { return draining_.load(); });
    }
  }
}

// A decode that throws fails its job with what was thrown.
Recognition WorkerPool::decode(Recognizer& recognizer, const ClaimedJob& job, Slot& slot) {
  try {
    std::function<void(const Transcript&)> heard;
    if (onUtterance_) heard = [this, &job](const Transcript& soFar) { onUtterance_(job, soFar); };
    return recognizeJob(recognizer, job.audio, decoding_, slot.cancel, std::move(heard));
  } catch (...) {
    Recognition failed;
    failed.error = "the decoder failed: " + thrownReason();
    return failed;
  }
}

JobEvent::Kind WorkerPool::gone(const ClaimedJob& job) {
  return store_.exists(job.id) ? JobEvent::Lost : JobEvent::Deleted;
}

WorkerPool::Errands::Errands()
    : thread_([this] {
        nameThisThread();
        std::unique_lock lock(mutex_);
        for (;;) {
          given_.wait(lock, [&] { return errand_ || quit_; });
          if (!errand_) return;
          auto errand = std::move(*errand_);
          errand_.reset();
          lock.unlock();
          errand();
          lock.lock();
        }
      }) {}

// An errand handed over is run before the thread ends: it may hold the worker's slot.
WorkerPool::Errands::~Errands() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  given_.notify_one();
  thread_.join();
}

std::future<std::optional<ClaimedJob>> WorkerPool::Errands::run(
    std::function<std::optional<ClaimedJob>()> errand) {
  std::packaged_task<std::optional<ClaimedJob>()> task(std::move(errand));
  auto result = task.get_future();
  {
    std::lock_guard lock(mutex_);
    errand_ = std::move(task);
  }
  given_.notify_one();
  return result;
}

void WorkerPool::work(Recognizer& recognizer, Slot& slot) {
  Errands errands;
  std::optional<ClaimedJob> next;     // claimed ahead
  std::optional<Decoded> unfinished;  // decoded, its end not yet written
  while (!draining_) {
    std::optional<ClaimedJob> job = std::exchange(next, std::nullopt);
    if (!job) {
      if (unfinished) end(slot, *std::exchange(unfinished, std::nullopt));
      job = store_.claim(lease_);
    }
    if (!job) {
      ++idle_;
      store_.waitForWork(kIdleWait);
      --idle_;
      continue;
    }
    {
      std::lock_guard lock(slot.mutex);
      slot.job = job;
    }
    const auto started = std::chrono::steady_clock::now();
    tell(JobEvent::Running, *job, started);
    // While this one decodes: the end of the one before, then a claim of the one after.
    auto helper = errands.run([this, &slot, before = std::exchange(unfinished, std::nullopt)] {
      if (before) end(slot, *before);
      return claimAhead(slot);
    });
    Decoded decoded{*job, {}, {}, false, false, started};
    if (beforeDecode_) beforeDecode_(*job, slot.cancel);
    Recognition recognition = decode(recognizer, *job, slot);
    decoded.error = failureText(recognition);
    decoded.transcript = std::move(recognition.transcript);
    next = helper.get();
    bool aheadLost = false;
    {
      std::lock_guard lock(slot.mutex);
      slot.job.reset();
      slot.ahead.reset();
      slot.ending = true;
      decoded.lost = std::exchange(slot.lost, false);
      decoded.abandon = slot.abandon;
      if (decoded.lost && !decoded.abandon) slot.cancel = false;
      aheadLost = std::exchange(slot.aheadLost, false);
    }
    if (aheadLost && next) {
      tell(gone(*next), *next, started);
      next.reset();
    }
    // A worker that lost its lease, or stops, gives back what it claimed ahead.
    if (next && (decoded.lost || decoded.abandon)) {
      giveBack(*next, started);
      next.reset();
    }
    unfinished = std::move(decoded);
    if (unfinished->abandon) break;
  }
  if (unfinished) end(slot, *unfinished);
  if (next) giveBack(*next, std::chrono::steady_clock::now());
}

std::optional<ClaimedJob> WorkerPool::claimAhead(Slot& slot) {
  if (draining_ || idle_ > 0) return std::nullopt;
  auto job = store_.claim(lease_);
  if (job) {
    std::lock_guard lock(slot.mutex);
    slot.ahead = job;
  }
  return job;
}

// A lost job is someone else's now. The lease may still lapse on the way to the store: then
// the end writes nothing, as it should.
void WorkerPool::end(Slot& slot, const Decoded& decoded) {
  const ClaimedJob& job = decoded.job;
  if (decoded.lost) {
    tell(gone(job), job, decoded.started);
  } else if (decoded.transcript) {
    tell(store_.finish(job, *decoded.transcript) ? JobEvent::Finished : gone(job), job,
         decoded.started);
  } else if (decoded.abandon) {
    giveBack(job, decoded.started);
  } else {
    tell(store_.fail(job, decoded.error) ? JobEvent::Failed : gone(job), job, decoded.started,
         decoded.error);
  }
  {
    std::lock_guard lock(slot.mutex);
    slot.ending = false;
  }
  changed();
}

void WorkerPool::giveBack(const ClaimedJob& job, std::chrono::steady_clock::time_point since) {
  store_.release(job);
  tell(JobEvent::Released, job, since);
}

void WorkerPool::changed() {
  // stop waits on changed_ under mutex_ for the slots to empty: taking it once orders this
  // worker's change before the notification.
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

void WorkerPool::tell(JobEvent::Kind kind, const ClaimedJob& job,
                      std::chrono::steady_clock::time_point since, std::string error) {
  if (!report_) return;
  report_(JobEvent{kind, job.id, std::chrono::steady_clock::now() - since, std::move(error)});
}

// A renewal that throws is told and counts as kept: the write at the job's end tells whether it
// still holds.
bool WorkerPool::renewed(const ClaimedJob& job) {
  try {
    return store_.renew(job, lease_);
  } catch (...) {
    if (report_) report_(JobEvent{JobEvent::Fault, job.id, {}, thrownReason()});
    return true;
  }
}

void WorkerPool::keepLeases() {
  std::unique_lock lock(mutex_);
  while (!changed_.wait_for(lock, lease_ / 3, [&] { return stopping_; })) {
    lock.unlock();
    for (const auto& slot : slots_) {
      std::optional<ClaimedJob> jobs[2];
      {
        std::lock_guard held(slot->mutex);
        jobs[0] = slot->job;
        jobs[1] = slot->ahead;
      }
      for (const auto& job : jobs) {
        if (!job || renewed(*job)) continue;
        std::lock_guard held(slot->mutex);
        if (slot->job && slot->job->lease == job->lease) {
          slot->lost = true;
          slot->cancel = true;
        } else if (slot->ahead && slot->ahead->lease == job->lease) {
          slot->aheadLost = true;
        }
      }
    }
    lock.lock();
  }
}

}  // namespace kel::service
