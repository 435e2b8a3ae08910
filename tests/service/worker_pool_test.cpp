// The workers against the data folder's store: leases renewed while a long job decodes, a job
// deleted under its worker given up at once, and what a stop leaves running or queued (the job
// claimed ahead included).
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
class ThrowingQueue final : public service::WorkQueue {
 public:
  enum Call { Claim, Renew, Finish };
  ThrowingQueue(service::WorkQueue& store, Call throws) : store_(store), throws_(throws) {}

  std::optional<service::ClaimedJob> claim(std::chrono::milliseconds leaseFor) override {
    throwIf(Claim);
    return store_.claim(leaseFor);
  }
  void waitForWork(std::chrono::milliseconds timeout) override { store_.waitForWork(timeout); }
  void wakeAll() override { store_.wakeAll(); }
  bool renew(const service::ClaimedJob& job, std::chrono::milliseconds leaseFor) override {
    throwIf(Renew);
    return store_.renew(job, leaseFor);
  }
  bool finish(const service::ClaimedJob& job, const service::Transcript& transcript) override {
    throwIf(Finish);
    return store_.finish(job, transcript);
  }
  bool fail(const service::ClaimedJob& job, const std::string& error) override {
    return store_.fail(job, error);
  }
  void release(const service::ClaimedJob& job) override { store_.release(job); }
  bool exists(const std::string& id) override { return store_.exists(id); }

 private:
  void throwIf(Call call) {
    if (call == throws_ && !thrown_.exchange(true)) throw std::runtime_error("the call threw");
  }
  service::WorkQueue& store_;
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

  ServiceFiles files;
  std::unique_ptr<JobStore> store = service::makeSqliteStore(files.dataDir);
  Reports reports;
  std::mutex mutex;
  std::vector<std::string> ended;
  // About 150 and 600 seconds of speech: one worker takes a second or more, and several.
  std::filesystem::path longWav =
      speak(files.dir.path(), "turn on the kitchen light", 16000, "repeat 99");
  std::filesystem::path shortWav = speak(files.dir.path(), "what time is it", 16000);
};

TEST_F(WorkerPoolTest, ALongJobKeepsItsLeaseAndEndsOnce) {
  constexpr auto kLease = 500ms;
  service::WorkerPool pool(*store, model(), kLease, reports.report());
  ASSERT_TRUE(pool.start(2));
  const auto start = Clock::now();
  const std::string id =
      submit(speak(files.dir.path(), "turn on the kitchen light", 16000, "repeat 199"));
  ASSERT_TRUE(waitForStatus(id, JobStatus::Finished, 60s));
  const auto took = Clock::now() - start;
  // The end is visible once committed; its worker tells of it when the store's call returns.
  waitFor([&] { return reports.count(id, Event::Finished) == 1; }, 5s);
  EXPECT_EQ(job(id).transcript.text.rfind("turn on the kitchen light", 0), 0u);
  EXPECT_GE(took, 2 * kLease) << "the job must outlast its lease for this to show anything";
  EXPECT_EQ(reports.count(id, Event::Running), 1)
      << "the lease never lapsed, so the other worker never took it";
  EXPECT_EQ(reports.count(id, Event::Finished), 1);
  EXPECT_EQ(reports.count(id, Event::Lost), 0);
  std::lock_guard lock(mutex);
  EXPECT_EQ(ended, std::vector<std::string>{id});
}

TEST_F(WorkerPoolTest, AJobDeletedWhileItIsDecodedIsGivenUpAtOnce) {
  const std::string removed =
      submit(speak(files.dir.path(), "turn on the kitchen light", 16000, "repeat 399"));
  const std::string next = submit(shortWav);
  service::WorkerPool pool(*store, model(), 300ms, reports.report());
  ASSERT_TRUE(pool.start(1));
  ASSERT_TRUE(waitFor([&] { return reports.count(removed, Event::Running) == 1; }, 10s));
  ASSERT_TRUE(waitForStatus(next, JobStatus::Running, 10s)) << "claimed ahead";
  const auto start = Clock::now();
  ASSERT_EQ(store->remove(removed, kOwner), StoreResult::Done);
  ASSERT_TRUE(waitForStatus(next, JobStatus::Finished, 30s));
  // Decoding the deleted job to its end takes four seconds or more (600 s of speech).
  EXPECT_LT(Clock::now() - start, 3s) << "the one worker moved on within a renewal or two";
  // The end is visible once committed; its worker tells of it when the store's call returns.
  waitFor([&] { return reports.count(next, Event::Finished) == 1; }, 5s);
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
    ThrowingQueue queue(*store, call);
    Faults faults;
    // A long job for a renewal to fall within it; a short lease for a finish given up to lapse.
    const std::string id = submit(call == ThrowingQueue::Renew ? longWav : shortWav);
    service::WorkerPool pool(queue, model(), 1s, faults.chained(reports.report()));
    ASSERT_TRUE(pool.start(1));
    ASSERT_TRUE(waitForStatus(id, JobStatus::Finished, 60s));
    // The end is told once the store's call returns.
    EXPECT_TRUE(waitFor([&] { return reports.count(id, Event::Finished) == 1; }, 10s));
    EXPECT_EQ(faults.errors(), std::vector<std::string>{"the call threw"});
  }
}

TEST_F(WorkerPoolTest, AStopLetsRunningJobsFinishForTheDrainThenPutsThemBack) {
  {
    // Both queued before the worker starts: it claims the second while it decodes the first.
    const std::string drained = submit(longWav);
    const std::string waiting = submit(shortWav);
    service::WorkerPool pool(*store, model(), service::kDefaultLease, reports.report());
    ASSERT_TRUE(pool.start(1));
    ASSERT_TRUE(waitFor([&] { return reports.count(drained, Event::Running) == 1; }, 10s));
    ASSERT_TRUE(waitForStatus(waiting, JobStatus::Running, 10s)) << "claimed ahead";
    EXPECT_EQ(pool.busy(), 1u) << "one job is decoded";
    pool.stop(30s);
    EXPECT_EQ(pool.busy(), 0u);
    ASSERT_TRUE(waitForStatus(drained, JobStatus::Finished, 5s)) << "it ran to its end";
    EXPECT_EQ(job(waiting).status, JobStatus::Queued) << "no job is started while draining";
    EXPECT_EQ(reports.count(waiting, Event::Released), 1)
        << "claimed ahead while the first decoded, and given back at the stop";
    EXPECT_EQ(reports.count(waiting, Event::Running), 0);
  }
  {
    service::WorkerPool pool(*store, model(), service::kDefaultLease, reports.report());
    ASSERT_TRUE(pool.start(1));
    const std::string abandoned = submit(longWav);
    ASSERT_TRUE(waitForStatus(abandoned, JobStatus::Running, 10s));
    const auto start = Clock::now();
    pool.stop(0ms);
    // The decode would take seconds more; a loaded machine under the sanitizers may take a
    // few hundred milliseconds to cancel it and give the job back.
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(job(abandoned).status, JobStatus::Queued) << "given back, to run again";
    EXPECT_EQ(reports.count(abandoned, Event::Released), 1);
  }
}

}  // namespace
}  // namespace kel::test
