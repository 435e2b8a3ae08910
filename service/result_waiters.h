// The result requests that wait for their job to end. A waiting request holds no thread: it is
// a parked exchange, listed here under its job's id until the store tells the job ended (or the
// job is deleted), when it is woken.
//
// A request that streams its job's words also follows the job: the words a worker of this
// process hears are kept for it utterance by utterance, and its exchange is woken at each. A job
// decoded by another process (a shared store) is heard only at its end. What is kept is never
// more than the job's transcript, and only while a request follows the job.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "service/http_front.h"
#include "service/recognizer.h"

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

  // A job followed while its holder lives. Follow a job before a worker can claim it (when the
  // store has kept it), so that no utterance is missed.
  class Following {
   public:
    Following(ResultWaiters& waiters, std::string id) : waiters_(waiters), id_(std::move(id)) {}
    ~Following() { waiters_.unfollow(id_); }
    Following(const Following&) = delete;
    Following& operator=(const Following&) = delete;

   private:
    ResultWaiters& waiters_;
    const std::string id_;
  };
  std::unique_ptr<Following> follow(const std::string& id);
  // From a worker after each utterance: the job's words so far. A decode begun again (its lease
  // was lost and the job came back) repeats the words kept already, and adds only those beyond
  // them. Wakes the job's exchanges when it kept any.
  void heard(const std::string& id, const std::vector<Word>& soFar);
  // The words of a followed job from the from-th on.
  std::vector<Word> wordsFrom(const std::string& id, std::size_t from);

 private:
  void unfollow(const std::string& id);

  std::mutex mutex_;
  std::unordered_multimap<std::string, std::weak_ptr<HttpExchange>> waiters_;
  std::atomic<std::int64_t> parked_{0};
  struct Heard {
    unsigned followers = 0;
    std::vector<Word> words;
  };
  std::mutex heardMutex_;
  std::unordered_map<std::string, Heard> heard_;
};

}  // namespace kel::service
