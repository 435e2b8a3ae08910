// The recognition workers: each thread owns one decoder and takes jobs from a shared queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/job_store.h"
#include "service/recognizer.h"

namespace kel::service {

class WorkerPool {
 public:
  WorkerPool(JobStore& store, RecognizerModel model);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts count workers and waits until each has loaded its decoder; problem tells why not.
  bool start(unsigned count, std::string& problem);
  void submit(std::string id);
  // Abandons the jobs in progress (they stay "running" on disk and run again at the next start)
  // and ends the threads.
  void stop();

 private:
  void work(Recognizer& recognizer);

  JobStore& store_;
  RecognizerModel model_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

}  // namespace kel::service
