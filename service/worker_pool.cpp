#include "service/worker_pool.h"

#include <future>
#include <memory>

namespace kel::service {

WorkerPool::WorkerPool(JobStore& store, RecognizerModel model)
    : store_(store), model_(std::move(model)) {}

WorkerPool::~WorkerPool() {
  stop();
}

bool WorkerPool::start(unsigned count, std::string& problem) {
  std::vector<std::future<std::string>> loaded;
  for (unsigned i = 0; i < count; ++i) {
    auto ready = std::make_shared<std::promise<std::string>>();
    loaded.push_back(ready->get_future());
    threads_.emplace_back([this, ready] {
      Recognizer recognizer(model_);
      ready->set_value(recognizer.problem());
      if (recognizer.ready()) work(recognizer);
    });
  }
  for (auto& result : loaded) {
    std::string failure = result.get();
    if (!failure.empty() && problem.empty()) problem = std::move(failure);
  }
  if (problem.empty()) return true;
  stop();
  return false;
}

void WorkerPool::submit(std::string id) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(id));
  }
  wake_.notify_one();
}

void WorkerPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

void WorkerPool::work(Recognizer& recognizer) {
  for (;;) {
    std::string id;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_.load() || !queue_.empty(); });
      if (stopping_) return;
      id = std::move(queue_.front());
      queue_.pop_front();
    }
    store_.markRunning(id);
    std::string error;
    auto transcript = recognizer.recognize(store_.audioPath(id), stopping_, error);
    if (stopping_) return;  // abandoned: the job runs again after a restart
    if (transcript) {
      store_.finish(id, std::move(*transcript));
    } else {
      store_.fail(id, error);
    }
  }
}

}  // namespace kel::service
