// The result requests that wait for their job to end. A waiting request holds no thread: it is
// a parked exchange, listed here under its job's id until the store tells the job ended (or the
// job is deleted), when it is woken.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "service/http_front.h"

namespace kel::service {

class ResultWaiters {
 public:
  // Lists exchange under id; list it before looking the job up, so that an end between the
  // look-up and the park is not missed.
  void add(const std::string& id, const std::shared_ptr<HttpExchange>& exchange);
  void remove(const std::string& id, const HttpExchange* exchange);
  // Wakes every exchange listed under id. From any thread (the store's); never blocks.
  void wake(const std::string& id);

  // Counts the requests parked now, for the metrics.
  void parked() { ++parked_; }
  void resumed() { --parked_; }
  std::int64_t parkedCount() const { return parked_.load(); }

 private:
  std::mutex mutex_;
  std::unordered_multimap<std::string, std::weak_ptr<HttpExchange>> waiters_;
  std::atomic<std::int64_t> parked_{0};
};

}  // namespace kel::service
