/*
 * Keeps two tables, each under its own mutex: the exchanges to wake for a job's id, and the words
 * heard so far of the jobs being followed. New words go into the second table before the exchanges
 * in the first are woken, so a woken one finds them there.
 */
#include "service/result_waiters.h"

#include <iterator>
#include <utility>

namespace kel::service {

void ResultWaiters::add(const std::string& id, const std::shared_ptr<HttpExchange>& exchange) {
  std::lock_guard lock(mutex_);
  waiters_.emplace(id, exchange);
}

void ResultWaiters::remove(const std::string& id, const HttpExchange* exchange) {
  std::lock_guard lock(mutex_);
  const auto [first, last] = waiters_.equal_range(id);
  for (auto at = first; at != last;) {
    // Entries whose exchange is gone are cleared on the way, whichever exchange was asked for.
    const auto held = at->second.lock();
    at = !held || held.get() == exchange ? waiters_.erase(at) : std::next(at);
  }
}

void ResultWaiters::wake(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto [first, last] = waiters_.equal_range(id);
  for (auto at = first; at != last; ++at) {
    if (const auto held = at->second.lock()) held->wake();
  }
}

std::unique_ptr<ResultWaiters::Following> ResultWaiters::follow(const std::string& id) {
  {
    std::lock_guard lock(heardMutex_);
    ++heard_[id].followers;
  }
  return std::make_unique<Following>(*this, id);
}

void ResultWaiters::unfollow(const std::string& id) {
  std::lock_guard lock(heardMutex_);
  // The words go with the last follower; the others leave them in place.
  if (const auto at = heard_.find(id); at != heard_.end() && --at->second.followers == 0) {
    heard_.erase(at);
  }
}

void ResultWaiters::heard(const std::string& id, const std::vector<Word>& soFar) {
  {
    std::lock_guard lock(heardMutex_);
    const auto at = heard_.find(id);
    // With 3 words kept and 5 given, the last 2 are added; with 3 or fewer given, nothing is added
    // and nobody is woken.
    if (at == heard_.end() || soFar.size() <= at->second.words.size()) return;
    auto& words = at->second.words;
    words.insert(words.end(), soFar.begin() + static_cast<std::ptrdiff_t>(words.size()),
                 soFar.end());
  }
  // Called once heardMutex_ is released, so the two mutexes are not held together here.
  wake(id);
}

std::vector<Word> ResultWaiters::wordsFrom(const std::string& id, std::size_t from) {
  std::lock_guard lock(heardMutex_);
  const auto at = heard_.find(id);
  if (at == heard_.end() || from >= at->second.words.size()) return {};
  const auto& words = at->second.words;
  return {words.begin() + static_cast<std::ptrdiff_t>(from), words.end()};
}

}  // namespace kel::service
