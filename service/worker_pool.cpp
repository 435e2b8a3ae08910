#include "service/worker_pool.h"

#include <future>
#include <utility>

namespace kel::service {
namespace {

// How long an idle worker waits for the store's wake-up before it looks for work again (a lease
// that lapsed elsewhere puts a job back without a wake-up).
constexpr std::chrono::milliseconds kIdleWait{1000};

}  // namespace

WorkerPool::WorkerPool(JobStore& store, RecognizerModel model, std::chrono::milliseconds lease)
    : store_(store), model_(std::move(model)), lease_(lease) {}

WorkerPool::~WorkerPool() {
  stop();
}

bool WorkerPool::start(unsigned count, std::string& problem) {
  for (unsigned i = 0; i < count; ++i) slots_.push_back(std::make_unique<Slot>());
  std::vector<std::future<std::string>> loaded;
  for (unsigned i = 0; i < count; ++i) {
    auto ready = std::make_shared<std::promise<std::string>>();
    loaded.push_back(ready->get_future());
    Slot& slot = *slots_[i];
    threads_.emplace_back([this, ready, &slot] {
      Recognizer recognizer(model_);
      ready->set_value(recognizer.problem());
      if (recognizer.ready()) work(recognizer, slot);
    });
  }
  for (auto& result : loaded) {
    std::string failure = result.get();
    if (!failure.empty() && problem.empty()) problem = std::move(failure);
  }
  if (!problem.empty()) {
    stop();
    return false;
  }
  keeper_ = std::thread([this] { keepLeases(); });
  return true;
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
    if (slot->job) ++count;
  }
  return count;
}

void WorkerPool::work(Recognizer& recognizer, Slot& slot) {
  while (!draining_) {
    const std::optional<ClaimedJob> job = store_.claim(lease_);
    if (!job) {
      store_.waitForWork(kIdleWait);
      continue;
    }
    {
      std::lock_guard lock(slot.mutex);
      slot.job = job;
    }
    std::string error;
    const auto transcript = recognizer.recognize(job->audio, slot.cancel, error);
    bool lost = false;
    bool abandon = false;
    {
      std::lock_guard lock(slot.mutex);
      slot.job.reset();
      lost = std::exchange(slot.lost, false);
      abandon = slot.abandon;
      if (lost && !abandon) slot.cancel = false;
    }
    // A lost job is someone else's now. The lease may still lapse on the way to the store:
    // then it writes nothing, as it should.
    if (!lost) {
      if (transcript) {
        store_.finish(*job, *transcript);
      } else if (abandon) {
        store_.release(*job);
      } else {
        store_.fail(*job, error);
      }
    }
    {
      // stop waits on changed_ under mutex_ for the slots to empty: taking it once orders this
      // worker's change before the notification.
      std::lock_guard lock(mutex_);
    }
    changed_.notify_all();
    if (abandon) return;
  }
}

void WorkerPool::keepLeases() {
  std::unique_lock lock(mutex_);
  while (!changed_.wait_for(lock, lease_ / 3, [&] { return stopping_; })) {
    lock.unlock();
    for (const auto& slot : slots_) {
      std::optional<ClaimedJob> job;
      {
        std::lock_guard held(slot->mutex);
        job = slot->job;
      }
      if (!job || store_.renew(*job, lease_)) continue;
      std::lock_guard held(slot->mutex);
      if (slot->job && slot->job->lease == job->lease) {
        slot->lost = true;
        slot->cancel = true;
      }
    }
    lock.lock();
  }
}

}  // namespace kel::service
