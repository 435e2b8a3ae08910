// The workers against the data folder's store: leases renewed while a long job decodes, a job
// deleted under its worker given up at once, and what a stop leaves running or queued (the job
// claimed ahead included). Each decode lasts as long as the test holds it, and the store's lease
// time moves only when the test moves it, so that no outcome turns on the machine's speed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include "service/grammar.h"
#include "service/job_store.h"
#include "service/service_support.h"
#include "service/worker_pool.h"

namespace kel::test {
namespace {

using namespace std::chrono_literals;
using service::JobRecord;
using service::JobStatus;
using service::JobStore;
using service::StoreResult;
using Clock = std::chrono::steady_clock;
using Event = service::JobEvent;

const service::KeyDigest kOwner{7};

// What the workers reported of each job.
class Reports {
 public:
  service::JobReport report() {
    return [this](const service::JobEvent& event) {
      std::lock_guard lock(mutex_);
      events_[event.id].push_back(event.kind);
    };
  }
  int count(const std::string& id, service::JobEvent::Kind kind) {
    std::lock_guard lock(mutex_);
    const auto& seen = events_[id];
    return static_cast<int>(std::count(seen.begin(), seen.end(), kind));
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<service::JobEvent::Kind>> events_;
};

// The time the store measures leases by, moved by the test alone: a lease lapses when the test
// says so, never because a loaded machine was late.
class StoreClock {
 public:
  service::LeaseClock clock() {
    return [this] {
      std::lock_guard lock(mutex_);
      return now_;
    };
  }
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }

 private:
  std::mutex mutex_;
  Clock::time_point now_ = Clock::now();
};

// The store as it is: each call passed on. Wrappers below change the calls they watch.
class ForwardingQueue : public service::WorkQueue {
 public:
  explicit ForwardingQueue(service::WorkQueue& store) : store_(store) {}

  std::optional<service::ClaimedJob> claim(std::chrono::milliseconds leaseFor) override {
    return store_.claim(leaseFor);
  }
  void waitForWork(std::chrono::milliseconds timeout) override { store_.waitForWork(timeout); }
  void wakeAll() override { store_.wakeAll(); }
  bool renew(const service::ClaimedJob& job, std::chrono::milliseconds leaseFor) override {
    return store_.renew(job, leaseFor);
  }
  bool finish(const service::ClaimedJob& job, const service::Transcript& transcript) override {
    return store_.finish(job, transcript);
  }
  bool fail(const service::ClaimedJob& job, const std::string& error) override {
    return store_.fail(job, error);
  }
  void release(const service::ClaimedJob& job) override { store_.release(job); }
  bool exists(const std::string& id) override { return store_.exists(id); }

 private:
  service::WorkQueue& store_;
};

// The store as the workers see it, telling the test what they asked of it.
class WatchedQueue final : public ForwardingQueue {
 public:
  using ForwardingQueue::ForwardingQueue;

  int renewals() const { return renewals_; }        // leases kept
  int emptyClaims() const { return emptyClaims_; }  // claims that found nothing to take
  bool woken() const { return woken_; }             // wakeAll: the pool is stopping

  std::optional<service::ClaimedJob> claim(std::chrono::milliseconds leaseFor) override {
    auto job = ForwardingQueue::claim(leaseFor);
    if (!job) ++emptyClaims_;
    return job;
  }
  void wakeAll() override {
    woken_ = true;
    ForwardingQueue::wakeAll();
  }
  bool renew(const service::ClaimedJob& job, std::chrono::milliseconds leaseFor) override {
    const bool kept = ForwardingQueue::renew(job, leaseFor);
    if (kept) ++renewals_;
    return kept;
  }

 private:
  std::atomic<int> renewals_{0};
  std::atomic<int> emptyClaims_{0};
  std::atomic<bool> woken_{false};
};

// The faults the workers reported, whatever job they held.
class Faults {
 public:
  service::JobReport chained(service::JobReport next) {
    return [this, next](const service::JobEvent& event) {
      if (event.kind == service::JobEvent::Fault) {
        std::lock_guard lock(mutex_);
        errors_.push_back(event.error);
      }
      next(event);
    };
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> errors_;
};

// The store, but for one call that throws the first time it is made.
class ThrowingQueue final : public ForwardingQueue {
 public:
  enum Call { Claim, Renew, Finish };
  ThrowingQueue(service::WorkQueue& store, Call throws) : ForwardingQueue(store), throws_(throws) {}
  bool thrown() const { return thrown_; }

  std::optional<service::ClaimedJob> claim(std::chrono::milliseconds leaseFor) override {
    throwIf(Claim);
    return ForwardingQueue::claim(leaseFor);
  }
  bool renew(const service::ClaimedJob& job, std::chrono::milliseconds leaseFor) override {
    throwIf(Renew);
    return ForwardingQueue::renew(job, leaseFor);
  }
  bool finish(const service::ClaimedJob& job, const service::Transcript& transcript) override {
    throwIf(Finish);
    return ForwardingQueue::finish(job, transcript);
  }

 private:
  void throwIf(Call call) {
    if (call == throws_ && !thrown_.exchange(true)) throw std::runtime_error("the call threw");
  }
  const Call throws_;
  std::atomic<bool> thrown_{false};
};

class WorkerPoolTest : public ::testing::Test {
 protected:
  WorkerPoolTest() {
    service::quietRecognizerLog();
    store->onJobEnded([this](const std::string& id) {
      std::lock_guard lock(mutex);
      ended.push_back(id);
    });
    const auto opened = store->open();
    EXPECT_TRUE(opened) << opened.problem().reason;
  }

  service::RecognizerModel model() {
    service::ServiceOptions defaults;
    std::string phrases;
    for (const auto& phrase : kPhrases) phrases += phrase + "\n";
    return {defaults.acousticModel, defaults.dictionary, defaults.languageModel,
            service::phraseGrammar(service::parsePhrases(phrases))};
  }

  std::string submit(const std::filesystem::path& wav) {
    const auto incoming = store->incomingPath();
    std::filesystem::copy_file(wav, incoming);
    const auto id = store->create(incoming, kOwner, {});
    EXPECT_TRUE(id) << id.problem().reason;
    return id ? *id : "";
  }

  JobRecord job(const std::string& id) {
    JobRecord record;
    EXPECT_EQ(store->find(id, kOwner, record), StoreResult::Done);
    return record;
  }

  static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  bool waitForStatus(const std::string& id, JobStatus wanted, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      JobRecord record;
      if (store->find(id, kOwner, record) == StoreResult::Done && record.status == wanted) {
        return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // A hook that holds the decode of id until until(cancel) holds, or a minute passes; held
  // tells whether it did.
  using Until = std::function<bool(const std::atomic<bool>& cancel)>;
  static service::WorkerPool::DecodeHook hold(const std::string& id, Until until,
                                              std::atomic<bool>& held) {
    return [id, until = std::move(until), &held](const service::ClaimedJob& job,
                                                 const std::atomic<bool>& cancel) {
      if (job.id == id) held = waitFor([&] { return until(cancel); }, 60s);
    };
  }
  static bool cancelled(const std::atomic<bool>& cancel) { return cancel; }

  ServiceFiles files;
  StoreClock clock;
  std::unique_ptr<JobStore> store = service::makeSqliteStore(files.dataDir, clock.clock());
  WatchedQueue queue{*store};
  Reports reports;
  std::mutex mutex;
  std::vector<std::string> ended;
  std::filesystem::path shortWav = speak(files.dir.path(), "what time is it", 16000);
};

TEST_F(WorkerPoolTest, ALongJobKeepsItsLeaseAndEndsOnce) {
  constexpr auto kLease = 300ms;
  service::WorkerPool pool(queue, model(), kLease, reports.report());
  std::atomic<bool> decode{false};
  std::atomic<bool> held{false};
  const std::string id = submit(shortWav);
  pool.beforeDecode(hold(
      id, [&](const std::atomic<bool>&) { return decode.load(); }, held));
  ASSERT_TRUE(pool.start(2));
  ASSERT_TRUE(waitFor([&] { return reports.count(id, Event::Running) == 1; }, 10s));
  // The store's time moves on by half a lease at a time, each step once the keeper has renewed
  // the lease since the last: two and a half leases in all.
  for (int step = 0; step < 5; ++step) {
    const int renewed = queue.renewals();
    ASSERT_TRUE(waitFor([&] { return queue.renewals() > renewed; }, 30s)) << "step " << step;
    clock.advance(kLease / 2);
  }
  // The other worker looks at the queue again, past the lease the job was first claimed for.
  const int looked = queue.emptyClaims();
  ASSERT_TRUE(waitFor([&] { return queue.emptyClaims() > looked; }, 30s));
  decode = true;
  ASSERT_TRUE(waitForStatus(id, JobStatus::Finished, 60s));
  // The end is visible once committed; its worker tells of it when the store's call returns.
  waitFor([&] { return reports.count(id, Event::Finished) == 1; }, 5s);
  EXPECT_TRUE(held);
  EXPECT_EQ(job(id).transcript.text, "what time is it");
  EXPECT_EQ(reports.count(id, Event::Running), 1)
      << "the lease never lapsed, so the other worker never took it";
  EXPECT_EQ(reports.count(id, Event::Finished), 1);
  EXPECT_EQ(reports.count(id, Event::Lost), 0);
  std::lock_guard lock(mutex);
  EXPECT_EQ(ended, std::vector<std::string>{id});
}

TEST_F(WorkerPoolTest, AJobDeletedWhileItIsDecodedIsGivenUpAtOnce) {
  const std::string removed = submit(shortWav);
  const std::string next = submit(shortWav);
  service::WorkerPool pool(queue, model(), 300ms, reports.report());
  // The deleted job's decode lasts until the worker is told to give it up.
  std::atomic<bool> cancelledByKeeper{false};
  pool.beforeDecode(hold(removed, cancelled, cancelledByKeeper));
  ASSERT_TRUE(pool.start(1));
  ASSERT_TRUE(waitFor([&] { return reports.count(removed, Event::Running) == 1; }, 10s));
  ASSERT_TRUE(waitForStatus(next, JobStatus::Running, 10s)) << "claimed ahead";
  ASSERT_EQ(store->remove(removed, kOwner), StoreResult::Done);
  ASSERT_TRUE(waitForStatus(next, JobStatus::Finished, 90s));
  // The end is visible once committed; its worker tells of it when the store's call returns.
  waitFor([&] { return reports.count(next, Event::Finished) == 1; }, 5s);
  EXPECT_TRUE(cancelledByKeeper) << "the keeper cancels the decode of a job whose lease it lost";
  EXPECT_EQ(reports.count(removed, Event::Deleted), 1)
      << "the worker tells that it gave the job up, deleted";
  EXPECT_EQ(reports.count(removed, Event::Lost), 0) << "a delete is no lapsed lease";
  EXPECT_EQ(reports.count(removed, Event::Finished) + reports.count(removed, Event::Failed), 0);
  EXPECT_EQ(job(next).transcript.text, "what time is it");
  EXPECT_EQ(reports.count(next, Event::Released), 1)
      << "what was claimed ahead went back when the lease of the job before was lost";
  EXPECT_EQ(reports.count(next, Event::Finished), 1);
}

TEST_F(WorkerPoolTest, AStoreCallThatThrowsIsToldAndTheWorkerGoesOnToDecodeTheJob) {
  for (const auto call : {ThrowingQueue::Claim, ThrowingQueue::Renew, ThrowingQueue::Finish}) {
    SCOPED_TRACE(call);
    ThrowingQueue throwing(*store, call);
    Faults faults;
    const std::string id = submit(shortWav);
    constexpr auto kLease = 1s;
    service::WorkerPool pool(throwing, model(), kLease, faults.chained(reports.report()));
    // The decode lasts until a renewal has fallen within it.
    std::atomic<bool> held{false};
    if (call == ThrowingQueue::Renew) {
      pool.beforeDecode(hold(
          id, [&](const std::atomic<bool>&) { return throwing.thrown(); }, held));
    }
    ASSERT_TRUE(pool.start(1));
    // A finish given up leaves the job to its lease, which then lapses: it is decoded again.
    if (call == ThrowingQueue::Finish) {
      ASSERT_TRUE(waitFor([&] { return !faults.errors().empty(); }, 60s));
      clock.advance(2 * kLease);
    }
    ASSERT_TRUE(waitForStatus(id, JobStatus::Finished, 60s));
    // The end is told once the store's call returns.
    EXPECT_TRUE(waitFor([&] { return reports.count(id, Event::Finished) == 1; }, 10s));
    EXPECT_EQ(faults.errors(), std::vector<std::string>{"the call threw"});
    EXPECT_EQ(held, call == ThrowingQueue::Renew);
  }
}

TEST_F(WorkerPoolTest, AStopLetsRunningJobsFinishForTheDrainThenPutsThemBack) {
  {
    // Both queued before the worker starts: it claims the second while it decodes the first,
    // and the first decodes until the stop has begun.
    const std::string drained = submit(shortWav);
    const std::string waiting = submit(shortWav);
    service::WorkerPool pool(queue, model(), service::kDefaultLease, reports.report());
    std::atomic<bool> held{false};
    pool.beforeDecode(hold(
        drained, [&](const std::atomic<bool>&) { return queue.woken(); }, held));
    ASSERT_TRUE(pool.start(1));
    ASSERT_TRUE(waitFor([&] { return reports.count(drained, Event::Running) == 1; }, 10s));
    ASSERT_TRUE(waitForStatus(waiting, JobStatus::Running, 10s)) << "claimed ahead";
    EXPECT_EQ(pool.busy(), 1u) << "one job is decoded";
    pool.stop(90s);
    EXPECT_TRUE(held);
    EXPECT_EQ(pool.busy(), 0u);
    ASSERT_TRUE(waitForStatus(drained, JobStatus::Finished, 5s)) << "it ran to its end";
    EXPECT_EQ(job(waiting).status, JobStatus::Queued) << "no job is started while draining";
    EXPECT_EQ(reports.count(waiting, Event::Released), 1)
        << "claimed ahead while the first decoded, and given back at the stop";
    EXPECT_EQ(reports.count(waiting, Event::Running), 0);
  }
  {
    // The job left queued above goes first; this one decodes until it is cancelled.
    const std::string abandoned = submit(shortWav);
    service::WorkerPool pool(queue, model(), service::kDefaultLease, reports.report());
    std::atomic<bool> cancelledByStop{false};
    pool.beforeDecode(hold(abandoned, cancelled, cancelledByStop));
    ASSERT_TRUE(pool.start(1));
    ASSERT_TRUE(waitFor([&] { return reports.count(abandoned, Event::Running) == 1; }, 30s));
    // With no time to drain, the decode is cancelled rather than waited for.
    pool.stop(0ms);
    EXPECT_TRUE(cancelledByStop);
    EXPECT_EQ(job(abandoned).status, JobStatus::Queued) << "given back, to run again";
    EXPECT_EQ(reports.count(abandoned, Event::Released), 1);
  }
}

}  // namespace
}  // namespace kel::test
