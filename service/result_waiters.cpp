/*
 * Maps each job id to weak references to exchanges under one mutex, so that several requests can
 * wait for one job and a listing does not keep an exchange alive.
 */
#include "service/result_waiters.h"

#include <iterator>

namespace kel::service {

void ResultWaiters::add(const std::string& id, const std::shared_ptr<HttpExchange>& exchange) {
  std::lock_guard lock(mutex_);
  waiters_.emplace(id, exchange);
}

void ResultWaiters::remove(const std::string& id, const HttpExchange* exchange) {
  std::lock_guard lock(mutex_);
  const auto [first, last] = waiters_.equal_range(id);
  for (auto at = first; at != last;) {
    const auto held = at->second.lock();
    // Expired entries of this id are dropped along the way. erase returns the next iterator, as
    // the erased one can no longer be advanced.
    at = !held || held.get() == exchange ? waiters_.erase(at) : std::next(at);
  }
}

void ResultWaiters::wake(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto [first, last] = waiters_.equal_range(id);
  for (auto at = first; at != last; ++at) {
    // Entries stay listed after a wake; taking them out is left to remove.
    if (const auto held = at->second.lock()) held->wake();
  }
}

}  // namespace kel::service
