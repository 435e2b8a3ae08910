// The workers against the data-folder store: leases renewed while a long job decodes, a job
// deleted under its worker given up at once, and what a stop leaves running or queued.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "service/grammar.h"
#include "service/job_store.h"
#include "service/service_support.h"
#include "service/worker_pool.h"

namespace kel::test {
namespace {

using namespace std::chrono_literals;
using service::ClaimedJob;
using service::JobRecord;
using service::JobStatus;
using service::JobStore;
using service::StoreResult;
using service::Transcript;
using Clock = std::chrono::steady_clock;

const service::KeyDigest kOwner{7};

// The folder store with a record of what the workers asked of it.
class WatchedStore final : public JobStore {
 public:
  explicit WatchedStore(const std::filesystem::path& dir) : inner_(service::makeFolderStore(dir)) {}

  int claimsOf(const std::string& id) { return count(claims_, id); }
  int renewalsOf(const std::string& id) { return count(renewals_, id); }
  int failedRenewalsOf(const std::string& id) { return count(failedRenewals_, id); }

  bool open(std::string& problem) override { return inner_->open(problem); }
  bool healthy(std::string& reason) override { return inner_->healthy(reason); }
  std::filesystem::path incomingPath() override { return inner_->incomingPath(); }
  std::optional<std::string> create(const std::filesystem::path& upload,
                                    const service::KeyDigest& owner, bool& unavailable,
                                    std::string& problem) override {
    return inner_->create(upload, owner, unavailable, problem);
  }
  StoreResult find(const std::string& id, const service::KeyDigest& owner,
                   JobRecord& job) override {
    return inner_->find(id, owner, job);
  }
  StoreResult remove(const std::string& id, const service::KeyDigest& owner) override {
    return inner_->remove(id, owner);
  }
  void onJobEnded(std::function<void(const std::string&)> listener) override {
    inner_->onJobEnded(std::move(listener));
  }
  std::optional<ClaimedJob> claim(std::chrono::milliseconds leaseFor) override {
    auto job = inner_->claim(leaseFor);
    if (job) note(claims_, job->id);
    return job;
  }
  void waitForWork(std::chrono::milliseconds timeout) override { inner_->waitForWork(timeout); }
  void wakeAll() override { inner_->wakeAll(); }
  bool renew(const ClaimedJob& job, std::chrono::milliseconds leaseFor) override {
    const bool held = inner_->renew(job, leaseFor);
    note(held ? renewals_ : failedRenewals_, job.id);
    return held;
  }
  bool finish(const ClaimedJob& job, const Transcript& transcript) override {
    return inner_->finish(job, transcript);
  }
  bool fail(const ClaimedJob& job, const std::string& error) override {
    return inner_->fail(job, error);
  }
  void release(const ClaimedJob& job) override { inner_->release(job); }
  std::size_t expire(std::chrono::milliseconds keep) override { return inner_->expire(keep); }
  service::JobCounts counts() override { return inner_->counts(); }

 private:
  void note(std::map<std::string, int>& counts, const std::string& id) {
    std::lock_guard lock(mutex_);
    ++counts[id];
  }
  int count(std::map<std::string, int>& counts, const std::string& id) {
    std::lock_guard lock(mutex_);
    return counts[id];
  }
  std::unique_ptr<JobStore> inner_;
  std::mutex mutex_;
  std::map<std::string, int> claims_, renewals_, failedRenewals_;
};

class WorkerPoolTest : public ::testing::Test {
 protected:
  WorkerPoolTest() {
    service::quietRecognizerLog();
    store.onJobEnded([this](const std::string& id) {
      std::lock_guard lock(mutex);
      ended.push_back(id);
    });
    std::string problem;
    EXPECT_TRUE(store.open(problem)) << problem;
  }

  service::RecognizerModel model() {
    service::ServiceOptions defaults;
    std::string phrases;
    for (const auto& phrase : kPhrases) phrases += phrase + "\n";
    return {defaults.acousticModel, defaults.dictionary, defaults.languageModel,
            service::phraseGrammar(service::parsePhrases(phrases))};
  }

  std::string submit(const std::filesystem::path& wav) {
    const auto incoming = store.incomingPath();
    std::filesystem::copy_file(wav, incoming);
    bool unavailable = false;
    std::string problem;
    const auto id = store.create(incoming, kOwner, unavailable, problem);
    EXPECT_TRUE(id) << problem;
    return id.value_or("");
  }

  JobRecord job(const std::string& id) {
    JobRecord record;
    EXPECT_EQ(store.find(id, kOwner, record), StoreResult::Done);
    return record;
  }

  bool waitForStatus(const std::string& id, JobStatus wanted, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      JobRecord record;
      if (store.find(id, kOwner, record) == StoreResult::Done && record.status == wanted) {
        return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  ServiceFiles files;
  WatchedStore store{files.dataDir};
  std::mutex mutex;
  std::vector<std::string> ended;
  // About 150 and 600 seconds of speech: one worker takes a second or more, and several.
  std::filesystem::path longWav =
      speak(files.dir.path(), "turn on the kitchen light", 16000, "repeat 99");
  std::filesystem::path shortWav = speak(files.dir.path(), "what time is it", 16000);
};

TEST_F(WorkerPoolTest, ALongJobKeepsItsLeaseAndEndsOnce) {
  constexpr auto kLease = 500ms;
  service::WorkerPool pool(store, model(), kLease);
  std::string problem;
  ASSERT_TRUE(pool.start(2, problem)) << problem;
  const auto start = Clock::now();
  const std::string id =
      submit(speak(files.dir.path(), "turn on the kitchen light", 16000, "repeat 199"));
  ASSERT_TRUE(waitForStatus(id, JobStatus::Finished, 60s));
  const auto took = Clock::now() - start;
  EXPECT_EQ(job(id).transcript.text.rfind("turn on the kitchen light", 0), 0u);
  EXPECT_GE(took, 2 * kLease) << "the job must outlast its lease for this to show anything";
  EXPECT_EQ(store.claimsOf(id), 1) << "the lease never lapsed, so the other worker never took it";
  EXPECT_GE(store.renewalsOf(id), 2);
  EXPECT_EQ(store.failedRenewalsOf(id), 0);
  std::lock_guard lock(mutex);
  EXPECT_EQ(ended, std::vector<std::string>{id});
}

TEST_F(WorkerPoolTest, AJobDeletedWhileItIsDecodedIsGivenUpAtOnce) {
  service::WorkerPool pool(store, model(), 300ms);
  std::string problem;
  ASSERT_TRUE(pool.start(1, problem)) << problem;
  const std::string removed =
      submit(speak(files.dir.path(), "turn on the kitchen light", 16000, "repeat 399"));
  const std::string next = submit(shortWav);
  ASSERT_TRUE(waitForStatus(removed, JobStatus::Running, 10s));
  const auto start = Clock::now();
  ASSERT_EQ(store.remove(removed, kOwner), StoreResult::Done);
  ASSERT_TRUE(waitForStatus(next, JobStatus::Finished, 30s));
  // Decoding the deleted job to its end takes four seconds or more (600 s of speech).
  EXPECT_LT(Clock::now() - start, 3s) << "the one worker moved on within a renewal or two";
  EXPECT_GE(store.failedRenewalsOf(removed), 1);
  EXPECT_EQ(job(next).transcript.text, "what time is it");
}

TEST_F(WorkerPoolTest, AStopLetsRunningJobsFinishForTheDrainThenPutsThemBack) {
  {
    service::WorkerPool pool(store, model());
    std::string problem;
    ASSERT_TRUE(pool.start(1, problem)) << problem;
    const std::string drained = submit(longWav);
    const std::string waiting = submit(shortWav);
    ASSERT_TRUE(waitForStatus(drained, JobStatus::Running, 10s));
    EXPECT_EQ(pool.busy(), 1u);
    pool.stop(30s);
    EXPECT_EQ(pool.busy(), 0u);
    ASSERT_TRUE(waitForStatus(drained, JobStatus::Finished, 5s)) << "it ran to its end";
    EXPECT_EQ(job(waiting).status, JobStatus::Queued) << "no job is started while draining";
  }
  {
    service::WorkerPool pool(store, model());
    std::string problem;
    ASSERT_TRUE(pool.start(1, problem)) << problem;
    const std::string abandoned = submit(longWav);
    ASSERT_TRUE(waitForStatus(abandoned, JobStatus::Running, 10s));
    const auto start = Clock::now();
    pool.stop(0ms);
    EXPECT_LT(Clock::now() - start, 500ms);
    EXPECT_EQ(job(abandoned).status, JobStatus::Queued) << "given back, to run again";
  }
}

}  // namespace
}  // namespace kel::test
