// The job store: what every backend promises (ownership, the queue and its leases, deletion and
// expiry), and what the data folder adds (its lock, its modes, its writes when the disk is full,
// what it finds after a crash).
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/job_store.h"
#include "service/local_files.h"
#include "service/postgres_server.h"
#include "support/wide.h"

namespace kel::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Runs one set of tests against two stores, SQLite in a data folder and PostgreSQL, and then tests
// the data folder by itself. The shared tests reach a store's insides only through Backend's
// functions, which build it, let leases lapse and count the audio it keeps. A job passes from
// upload() and create() to claim(), and from there to finish(), fail(), release() or a lapsed
// lease; EndedJobs hears of the ends. The folder tests plant files, links and half-made jobs while
// no SQLite store is open, then check what the next open() makes of them. One of them starts this
// same program again as a child that dies holding a job.
KeyDigest digestOf(unsigned char seed) {
  KeyDigest digest{};
  digest.fill(seed);
  return digest;
}
// Two owners that differ in every byte. The store is given digests and not keys, so no key has to
// be made up.
const KeyDigest kAlpha = digestOf(1);
const KeyDigest kBeta = digestOf(2);

// Wall-clock milliseconds, the unit of a record's createdMs and endedMs, so that ages can be
// worked out against them.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An upload as the front end leaves it: a file at the store's incoming path.
fs::path upload(JobStore& store, const std::string& bytes) {
  const fs::path path = store.incomingPath();
  writeFile(path, bytes);
  return path;
}

// The callback must have been given the id by the time create() returns. A failed create is
// recorded and gives an empty id, so the caller goes on.
std::string create(JobStore& store, const KeyDigest& owner, const std::string& bytes = "RIFF") {
  std::string announced;
  const auto id = store.create(upload(store, bytes), owner,
                               [&](const std::string& stored) { announced = stored; });
  EXPECT_TRUE(id) << id.problem().reason;
  if (!id) return "";
  EXPECT_EQ(announced, *id) << "the creator is told before the id is answered";
  return *id;
}

// If the lookup fails, the failure is recorded and the status is that of a default record.
JobStatus statusOf(JobStore& store, const std::string& id, const KeyDigest& owner = kAlpha) {
  JobRecord job;
  EXPECT_EQ(store.find(id, owner, job), StoreResult::Done) << id;
  return job.status;
}

// Waits (bounded) for the store to announce that id ended.
class EndedJobs {
 public:
  // Called before open(), so that ends the store decides while opening, or at the first claim, are
  // heard too. The lock is there because the store may call from another thread.
  void attach(JobStore& store) {
    store.onJobEnded([this](const std::string& id) {
      std::lock_guard lock(mutex_);
      ended_.insert(id);
    });
  }
  // Looks every 2 ms until the limit. Ids are kept once heard, so an end announced before the call
  // is found at once. False means that nothing came in time, which one test uses to show that an
  // unwritten end is not announced.
  bool waitFor(const std::string& id, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (ended_.contains(id)) return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> ended_;
};

// The time the data folder's leases are measured by, moved by the test.
class TestClock {
 public:
  // Real time goes on running and the offset is added to it, so advance() makes leases run out
  // without a sleep. The function points to this object, which therefore has to outlive the store.
  LeaseClock clock() {
    return [this] { return std::chrono::steady_clock::now() + offset(); };
  }
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    offset_ += by;
  }

 private:
  std::chrono::milliseconds offset() {
    std::lock_guard lock(mutex_);
    return offset_;
  }
  std::mutex mutex_;
  std::chrono::milliseconds offset_{0};
};

// The backends under test; each makes a store of its own below dir (the same one again for the
// same dir). lapse makes one second pass for the store's leases: every lease that had less than
// that to run has run out. audioKept counts the jobs whose audio the store still holds.
struct Backend {
  // Also the suffix of the test names, where GoogleTest takes only letters, digits and
  // underscores.
  const char* name;
  // Only builds the store; openStore() attaches the listener first and then opens it.
  std::function<std::unique_ptr<JobStore>(const fs::path& dir, TestClock& clock)> make;
  std::function<void(const fs::path& dir, TestClock& clock)> lapse;
  std::function<std::size_t(const fs::path& dir)> audioKept;
};

// The folder, the clock and the listener are members, so they outlive the stores, which are locals
// of the test bodies. A test may call openStore() again once its first store is gone, and finds
// the same jobs.
class JobStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  std::unique_ptr<JobStore> openStore() {
    auto store = GetParam().make(dir.path(), clock);
    ended.attach(*store);
    const auto opened = store->open();
    EXPECT_TRUE(opened) << opened.problem().reason;
    return store;
  }
  void lapse() { GetParam().lapse(dir.path(), clock); }
  std::size_t audioKept() { return GetParam().audioKept(dir.path()); }

  TempDir dir;
  TestClock clock;
  EndedJobs ended;
};

TEST_P(JobStoreTest, AJobIsSeenOnlyByItsOwnerAndEndsWithItsResultOnce) {
  auto store = openStore();
  const std::string id = create(*store, kAlpha, "the audio");
  JobRecord job;
  // Another owner's job and an id that was never given out get the same answer, so nobody learns
  // from it that a job exists.
  EXPECT_EQ(store->find(id, kBeta, job), StoreResult::NotFound);
  EXPECT_EQ(store->find(std::string(32, '0'), kAlpha, job), StoreResult::NotFound);
  ASSERT_EQ(store->find(id, kAlpha, job), StoreResult::Done);
  EXPECT_EQ(job.id, id);
  EXPECT_EQ(job.status, JobStatus::Queued);
  EXPECT_GT(job.createdMs, 0);
  EXPECT_EQ(job.endedMs, 0);

  const auto claimed = store->claim(10s);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->id, id);
  EXPECT_EQ(readFile(claimed->audio), "the audio");
  EXPECT_FALSE(store->claim(10s)) << "a claimed job is not claimed twice";
  EXPECT_EQ(statusOf(*store, id), JobStatus::Running);
  EXPECT_TRUE(store->renew(*claimed, 10s));

  const Transcript transcript{"what time is it", {{"what", 0.1, 0.3}, {"time", 0.3, 0.6}}, 1.0625};
  ASSERT_TRUE(store->finish(*claimed, transcript));
  // The claim was used up by the finish: a second end or a renewal with it is refused and changes
  // nothing, as the text read below shows.
  EXPECT_FALSE(store->finish(*claimed, Transcript{"another", {}})) << "a job ends once";
  EXPECT_FALSE(store->fail(*claimed, "late"));
  EXPECT_FALSE(store->renew(*claimed, 10s));
  // The announcement may come after finish() has returned, so it is waited for.
  ASSERT_TRUE(ended.waitFor(id));
  ASSERT_EQ(store->find(id, kAlpha, job), StoreResult::Done);
  EXPECT_EQ(job.status, JobStatus::Finished);
  EXPECT_EQ(job.transcript.text, "what time is it");
  ASSERT_EQ(job.transcript.words.size(), 2u);
  EXPECT_EQ(job.transcript.words[1].word, "time");
  EXPECT_DOUBLE_EQ(job.transcript.words[1].end, 0.6);
  EXPECT_DOUBLE_EQ(job.transcript.duration, 1.0625);
  // Equal is allowed, since the whole life of the job can fall within one millisecond.
  EXPECT_GE(job.endedMs, job.createdMs);

  const std::string failing = create(*store, kBeta);
  const auto second = store->claim(10s);
  ASSERT_TRUE(second);
  ASSERT_TRUE(store->fail(*second, "the file cannot be decoded"));
  ASSERT_TRUE(ended.waitFor(failing));
  ASSERT_EQ(store->find(failing, kBeta, job), StoreResult::Done);
  EXPECT_EQ(job.status, JobStatus::Failed);
  EXPECT_EQ(job.error, "the file cannot be decoded");

  const JobCounts counts = store->counts();
  EXPECT_EQ(counts.queued + counts.running, 0u);
  EXPECT_EQ(counts.finished, 1u);
  EXPECT_EQ(counts.failed, 1u);
  EXPECT_EQ(audioKept(), 0u) << "an ended job's audio goes with its end";
  const auto healthy = store->health();
  EXPECT_TRUE(healthy) << healthy.problem().reason;
}

TEST_P(JobStoreTest, TheQueueIsOldestFirstAndALapsedOrReleasedJobGoesBackToItsPlace) {
  auto store = openStore();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(create(*store, kAlpha));
  EXPECT_EQ(store->counts().queued, 3u);

  // 100 ms is less than the second that lapse() lets pass, while the 10 s leases below outlast it.
  const auto first = store->claim(100ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, ids[0]);
  EXPECT_TRUE(store->renew(*first, 100ms));
  lapse();  // its worker went quiet
  const auto again = store->claim(10s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, ids[0]) << "a lapsed job is claimed again before younger ones";
  // The lease is what tells two claims of one job apart. Without a new one, the worker that went
  // quiet could still write its stale result.
  EXPECT_NE(again->lease, first->lease);
  EXPECT_FALSE(store->renew(*first, 10s));
  EXPECT_FALSE(store->finish(*first, Transcript{"stale", {}})) << "the old lease writes nothing";
  EXPECT_TRUE(store->renew(*again, 10s));

  // The oldest job is held again, so the second in line is next.
  const auto next = store->claim(10s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, ids[1]);
  store->release(*next);
  EXPECT_EQ(statusOf(*store, ids[1]), JobStatus::Queued);
  EXPECT_FALSE(store->finish(*next, Transcript{"released", {}}));
  // The released job is handed out before the third, which has been queued all along: a release
  // does not send a job to the back.
  const auto afterRelease = store->claim(10s);
  ASSERT_TRUE(afterRelease);
  EXPECT_EQ(afterRelease->id, ids[1]);

  ASSERT_TRUE(store->finish(*again, Transcript{"fresh", {}}));
  ASSERT_TRUE(ended.waitFor(ids[0]));
  JobRecord job;
  ASSERT_EQ(store->find(ids[0], kAlpha, job), StoreResult::Done);
  EXPECT_EQ(job.transcript.text, "fresh");
}

TEST_P(JobStoreTest, WaitingWorkersWakeForANewJobOrWakeAll) {
  auto store = openStore();
  const auto quiet = std::chrono::steady_clock::now();
  store->waitForWork(100ms);
  // 90 and not 100 leaves a little room for how the two clocks are rounded.
  EXPECT_GE(std::chrono::steady_clock::now() - quiet, 90ms) << "nothing queued: it waits";

  // The first round's job is claimed and failed at the end of the round, so that the second
  // round's waiter finds the queue empty again.
  for (const bool byJob : {true, false}) {
    SCOPED_TRACE(byJob ? "a new job" : "wakeAll");
    std::atomic<bool> looked{false};
    std::atomic<bool> woke{false};
    const auto start = std::chrono::steady_clock::now();
    // As a worker does: it finds nothing, then waits; what comes after it looked wakes it.
    std::thread waiter([&] {
      // The claim has to come before the wait. The job or the wakeAll() may fall between the two,
      // and the wait must then end at once and not sleep through it.
      EXPECT_FALSE(store->claim(10s));
      looked = true;
      store->waitForWork(10s);
      woke = true;
    });
    while (!looked) std::this_thread::yield();
    if (byJob) {
      create(*store, kAlpha);
    } else {
      store->wakeAll();
    }
    waiter.join();
    EXPECT_TRUE(woke);
    // 5 s lies well between a prompt wake and the 10 s after which the wait would end by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    while (const auto job = store->claim(10s)) store->fail(*job, "drained");
  }
}

// Whether the thread tid of this process is asleep (blocked), from its state in /proc.
bool asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The line reads like "4242 (name) S 1 ...", and the name may itself hold spaces and brackets,
  // so the last bracket is the one to count from; the state letter stands two characters after it.
  // A thread that has gone gives an empty line, and so false.
  const auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S';
}

// Idle workers as a pool keeps them: each claims, finds nothing and waits; a new job wakes one of
// them, whose claim takes it. The others stay asleep and ask the database nothing.
TEST_P(JobStoreTest, ANewJobCostsOneClaimWhateverTheIdleWorkers) {
  auto store = openStore();
  constexpr int kWorkers = 8;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::vector<pid_t> tids;
  std::vector<std::string> taken;
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&] {
      bool first = true;
      while (!stopping) {
        // The lease is one second because lapse() lets just that much pass: by then the claim is a
        // little old and has less than a second to run.
        auto job = store->claim(1s);
        {
          std::lock_guard lock(mutex);
          if (job) taken.push_back(job->id);
          // A worker's id is noted only after its first claim, so eight ids mean that all eight
          // have looked at the queue once.
          if (std::exchange(first, false)) tids.push_back(::gettid());
        }
        // Longer than the test's own 10 s limits, so a worker that wakes was woken and did not
        // just time out.
        store->waitForWork(60s);
      }
    });
  }
  const auto allAsleep = [&] {
    std::lock_guard lock(mutex);
    // A thread blocked on the database or on a lock is asleep as well, so one may still be short
    // of its wait when this turns true.
    return tids.size() == kWorkers && std::all_of(tids.begin(), tids.end(), asleep);
  };
  const auto started = std::chrono::steady_clock::now();
  while (!allAsleep() && std::chrono::steady_clock::now() - started < 10s) {
    std::this_thread::yield();
  }
  // The claims that found nothing at the start are left out by counting from here.
  const std::uint64_t before = store->claimsMade();
  const std::string id = create(*store, kAlpha);
  for (const auto created = std::chrono::steady_clock::now();
       std::chrono::steady_clock::now() - created < 10s;) {
    {
      std::lock_guard lock(mutex);
      if (!taken.empty()) break;
    }
    std::this_thread::yield();
  }
  // Read before the workers are woken to stop, so that the end of the test cannot add to it.
  const std::uint64_t made = store->claimsMade() - before;
  // Set before wakeAll(): a worker woken while this was still false would claim and then wait for
  // up to 60 s again, and the join with it.
  stopping = true;
  store->wakeAll();
  for (auto& worker : workers) worker.join();
  ASSERT_EQ(taken, std::vector<std::string>{id});
  // One; two when a worker was still on its way to its wait as the job came.
  EXPECT_GE(made, 1u);
  EXPECT_LE(made, 2u) << "the idle workers each made a claim";

  // Told of nothing, a claim still finds a lease that lapsed.
  lapse();
  // No worker finished the job, so it is still held on its one-second lease until lapse() ends
  // that.
  const auto again = store->claim(10s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, id);
}

TEST_P(JobStoreTest, RemoveAndExpireTakeAJobWithItsAudioAndResult) {
  auto store = openStore();
  const std::string queued = create(*store, kAlpha);
  // A stranger's delete is answered as if there were no such job, and the owner can still delete
  // it on the next line.
  EXPECT_EQ(store->remove(queued, kBeta), StoreResult::NotFound);
  EXPECT_EQ(store->remove(queued, kAlpha), StoreResult::Done);
  JobRecord job;
  EXPECT_EQ(store->find(queued, kAlpha, job), StoreResult::NotFound);
  EXPECT_EQ(store->remove(queued, kAlpha), StoreResult::NotFound);
  EXPECT_FALSE(store->claim(10s)) << "a deleted job is not decoded";

  const std::string running = create(*store, kAlpha);
  const auto claimed = store->claim(10s);
  ASSERT_TRUE(claimed);
  // exists() takes no owner. A worker whose renewal is refused can use it to tell a deleted job
  // from one that another worker took.
  EXPECT_TRUE(store->exists(running));
  EXPECT_EQ(store->remove(running, kAlpha), StoreResult::Done);
  EXPECT_FALSE(store->renew(*claimed, 10s)) << "its worker learns that it went";
  EXPECT_FALSE(store->exists(running)) << "and that it was deleted, not taken by another";
  EXPECT_FALSE(store->finish(*claimed, Transcript{"too late", {}}));
  EXPECT_EQ(store->find(running, kAlpha, job), StoreResult::NotFound);

  const std::string old = create(*store, kAlpha);
  const std::string young = create(*store, kBeta);
  const std::string waiting = create(*store, kBeta);
  // The two end 200 ms apart or more; what expires is judged half way between.
  std::int64_t endedMs[2] = {};
  for (int n = 0; n < 2; ++n) {
    const std::string& id = n == 0 ? old : young;
    if (n == 1) {
      while (nowMs() < endedMs[0] + 200) std::this_thread::sleep_for(5ms);
    }
    const auto held = store->claim(10s);
    ASSERT_TRUE(held);
    ASSERT_EQ(held->id, id);
    ASSERT_TRUE(store->finish(*held, Transcript{"done", {}}));
    ASSERT_TRUE(ended.waitFor(id));
    ASSERT_EQ(store->find(id, n == 0 ? kAlpha : kBeta, job), StoreResult::Done);
    endedMs[n] = job.endedMs;
  }
  // Say the two ended at 1000 and 1200 and it is now 1210: the middle is 1100, so keep is 110. The
  // first is 210 old and goes, the second is 10 old and stays. The gap of 200 ms leaves about 100
  // ms for the call to reach the store.
  const std::int64_t keep = nowMs() - (endedMs[0] + endedMs[1]) / 2;
  EXPECT_EQ(store->expire(std::chrono::milliseconds(keep)), 1u);
  EXPECT_EQ(store->find(old, kAlpha, job), StoreResult::NotFound);
  EXPECT_EQ(statusOf(*store, young, kBeta), JobStatus::Finished);
  EXPECT_EQ(statusOf(*store, waiting, kBeta), JobStatus::Queued) << "only ended jobs expire";
  // Nothing is kept for any time now, so the younger ended job goes as well, while the queued one
  // still stays.
  EXPECT_EQ(store->expire(0ms), 1u);
  const JobCounts counts = store->counts();
  EXPECT_EQ(counts.queued, 1u);
  EXPECT_EQ(counts.finished + counts.failed + counts.running, 0u);
}

TEST_P(JobStoreTest, JobsOutliveTheStoreAndThoseUnendedRunAgain) {
  // Declared outside the block, whose end closes the first store; the second is opened on the same
  // folder or database.
  std::string finished, running, queued;
  {
    auto store = openStore();
    finished = create(*store, kAlpha);
    running = create(*store, kBeta, "running audio");
    queued = create(*store, kBeta);
    const auto first = store->claim(10s);
    ASSERT_TRUE(first);
    ASSERT_TRUE(store->finish(*first, Transcript{"play some music", {{"play", 0.5, 0.7}}, 4.5625}));
    ASSERT_TRUE(ended.waitFor(finished));
    ASSERT_TRUE(store->claim(10s));  // held when the store goes away
    // The two jobs that have not ended, one held and one queued; the finished one's audio has
    // gone.
    EXPECT_EQ(audioKept(), 2u);
  }
  auto store = openStore();
  JobRecord job;
  ASSERT_EQ(store->find(finished, kAlpha, job), StoreResult::Done);
  EXPECT_EQ(job.status, JobStatus::Finished);
  EXPECT_EQ(job.transcript.text, "play some music");
  ASSERT_EQ(job.transcript.words.size(), 1u);
  EXPECT_DOUBLE_EQ(job.transcript.words[0].start, 0.5);
  EXPECT_DOUBLE_EQ(job.transcript.duration, 4.5625);
  EXPECT_EQ(store->find(finished, kBeta, job), StoreResult::NotFound) << "the owner is kept too";
  // No lease was made to lapse here: the job is queued again just because the store that held it
  // was closed and another opened.
  EXPECT_EQ(statusOf(*store, running, kBeta), JobStatus::Queued);
  const auto again = store->claim(10s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, running);
  EXPECT_EQ(readFile(again->audio), "running audio");
  const auto last = store->claim(10s);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->id, queued);
}

TEST_P(JobStoreTest, AJobWhoseWorkersKeepVanishingFailsInsteadOfLoopingForever) {
  auto store = openStore();
  const std::string id = create(*store, kAlpha);
  // Eight is more than the five attempts a job gets, so the job would already have failed here if
  // a release counted as one.
  for (int given = 0; given < 8; ++given) {
    const auto job = store->claim(100ms);
    ASSERT_TRUE(job);
    store->release(*job);  // a worker that stops gives the job back: no attempt of it
  }
  for (int attempt = 1; attempt <= 5; ++attempt) {
    const auto job = store->claim(100ms);
    ASSERT_TRUE(job) << attempt;
    EXPECT_EQ(job->id, id);
    lapse();  // its worker is gone
  }
  // The sixth claim finds five attempts used up, so it ends the job as failed instead of handing
  // it out. With nothing else queued, it returns nothing.
  EXPECT_FALSE(store->claim(100ms));
  ASSERT_TRUE(ended.waitFor(id)) << "a failed job is announced as any end";
  JobRecord job;
  ASSERT_EQ(store->find(id, kAlpha, job), StoreResult::Done);
  EXPECT_EQ(job.status, JobStatus::Failed);
  EXPECT_NE(job.error.find("abandoned"), std::string::npos) << job.error;
  EXPECT_EQ(audioKept(), 0u);
}

// PostgreSQL: one server for the test process, made when first needed; a database of its own
// for each test folder, so that a store opened again on the folder finds its jobs.
test::PostgresServer& postgres() {
  // Built on the first call, so a run that selects only the SQLite tests starts no server.
  static test::PostgresServer server;
  return server;
}
std::string databaseFor(const fs::path& dir) {
  static std::map<fs::path, std::string> databases;
  // try_emplace leaves an entry that is there as it is and says whether it added one. The first
  // call for a folder makes the database, and later calls, from a second openStore() or from
  // lapse(), get the same name.
  auto [at, added] = databases.try_emplace(dir);
  if (added) at->second = postgres().freshDatabase();
  return at->second;
}

INSTANTIATE_TEST_SUITE_P(
    Backends, JobStoreTest,
    ::testing::Values(
        Backend{"sqlite",
                [](const fs::path& dir, TestClock& clock) {
                  // The data folder lies one level below the test's folder, so the store makes it
                  // itself.
                  return makeSqliteStore(dir / "data", clock.clock());
                },
                [](const fs::path&, TestClock& clock) { clock.advance(1s); },
                [](const fs::path& dir) {
                  // Only .wav files count as audio, one for each job.
                  std::size_t kept = 0;
                  for (const auto& file : fs::directory_iterator(dir / "data" / "audio")) {
                    kept += file.path().extension() == ".wav" ? 1 : 0;
                  }
                  return kept;
                }},
        Backend{"postgresql",
                [](const fs::path& dir, TestClock&) {
                  // The jobs are in the database; the spool folder only holds files on their way.
                  return makePostgresStore(postgres().url(databaseFor(dir)), dir / "spool",
                                           PostgresTuning{4, 0ms});
                },
                [](const fs::path& dir, TestClock&) {
                  // Does what moving the clock does for SQLite: a running job's lease with less
                  // than a second left is over, while one of 10 s is left as it was.
                  postgres().query(databaseFor(dir),
                                   "UPDATE kel_jobs SET lease_expires = clock_timestamp() - "
                                   "interval '1 millisecond' WHERE status = 'running' AND "
                                   "lease_expires < clock_timestamp() + interval '1 second'");
                },
                [](const fs::path& dir) {
                  // A job's audio can be several rows, one for each piece, so the distinct jobs
                  // are counted.
                  return static_cast<std::size_t>(std::stoul(postgres().query(
                      databaseFor(dir), "SELECT count(DISTINCT job_id) FROM kel_audio")[0]));
                }}),
    [](const auto& backend) { return std::string(backend.param.name); });

// -- the data folder

std::vector<fs::path> everything(const fs::path& dir) {
  // The folder itself comes first. Links to folders are listed but not entered, which is how the
  // iterator works by default. Only the paths are returned, so a test that cares about the
  // contents reads them separately.
  std::vector<fs::path> found{dir};
  for (const auto& entry : fs::recursive_directory_iterator(dir)) found.push_back(entry.path());
  return found;
}

mode_t modeOf(const fs::path& path) {
  // lstat looks at a link itself and not at its target. The mask drops the file type and keeps the
  // permission bits with setuid, setgid and sticky.
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(DataFolderTest, ASecondStoreOnTheFolderIsRefusedAndTouchesNothing) {
  TempDir dir;
  auto first = makeSqliteStore(dir / "data");
  ASSERT_TRUE(first->open());
  const std::string id = create(*first, kAlpha);
  // Stands for an upload that is still arriving at the first store when the second one starts.
  const fs::path arriving = upload(*first, "half an upload");

  auto second = makeSqliteStore(dir / "data");
  const auto opened = second->open();
  ASSERT_FALSE(opened);
  // The message names the process that holds the folder, which here is this one, as both stores
  // live in it.
  EXPECT_NE(opened.problem().reason.find("in use by another kel-speech-service (process " +
                                         std::to_string(::getpid()) + ")"),
            std::string::npos)
      << opened.problem().reason;
  EXPECT_TRUE(fs::exists(arriving)) << "the first one's upload is left alone";
  EXPECT_EQ(readFile(arriving), "half an upload");
  // A store that was refused must not act on the folder: it is unhealthy, takes no upload and
  // hands out no job.
  EXPECT_FALSE(second->health());
  EXPECT_FALSE(second->create(upload(*first, "x"), kAlpha, {}));
  EXPECT_FALSE(second->claim(10s));

  first.reset();  // closing lets go of the folder
  // The same object can be opened after all once the folder is free; the refusal left nothing in
  // the way.
  ASSERT_TRUE(second->open());
  EXPECT_EQ(statusOf(*second, id), JobStatus::Queued);
  EXPECT_FALSE(fs::exists(arriving)) << "an upload cut off by a stop is cleared at the start";
}

TEST(DataFolderTest, FoldersAre0700AndFiles0600WhateverTheUmask) {
  TempDir dir;
  // With a umask of 0 nothing is masked away, so the modes found are just what the code asked for.
  // The umask belongs to the whole process and is put back at the end.
  const mode_t previous = ::umask(0);
  {
    auto store = makeSqliteStore(dir / "data");
    EndedJobs ended;
    ended.attach(*store);
    ASSERT_TRUE(store->open());
    const std::string failing = create(*store, kAlpha);
    create(*store, kAlpha);
    const auto first = store->claim(10s);
    ASSERT_TRUE(first);
    ASSERT_TRUE(store->fail(*first, "no"));
    ASSERT_TRUE(ended.waitFor(failing));
    const auto held = store->claim(10s);
    ASSERT_TRUE(held);
    ASSERT_TRUE(store->finish(*held, Transcript{"yes", {}}));
    ASSERT_TRUE(ended.waitFor(held->id));
    const fs::path arriving = upload(*store, "arriving");  // made by the front end with 0666
    EXPECT_EQ(modeOf(arriving.parent_path()), 0700u);
    // The test wrote this file itself with an open mode, so it must go before the walk; until then
    // only its folder's 0700 keeps others out.
    fs::remove(arriving);
    // The store is still open, so files that may exist only while it runs, such as SQLite's
    // journal, are checked as well.
    for (const fs::path& path : everything(dir / "data")) {
      SCOPED_TRACE(path.string());
      EXPECT_EQ(modeOf(path), fs::is_directory(path) ? 0700u : 0600u);
    }
  }
  ::umask(previous);
}

TEST(DataFolderTest, WhatACrashLeavesHalfMadeIsCleared) {
  TempDir dir;
  std::string kept;
  std::string finished;
  {
    auto store = makeSqliteStore(dir / "data");
    EndedJobs ended;
    ended.attach(*store);
    ASSERT_TRUE(store->open());
    finished = create(*store, kAlpha, "finished audio");
    kept = create(*store, kAlpha);
    const auto held = store->claim(10s);
    ASSERT_TRUE(held);
    ASSERT_TRUE(store->finish(*held, Transcript{"done", {}}));
    ASSERT_TRUE(ended.waitFor(finished));
  }
  const fs::path data = dir / "data";
  // An upload moved in whose row was never committed, an ended job's audio whose removal a crash
  // cut off, an upload cut off on its way in, an import whose old folder was half removed.
  writeFile(data / "audio" / (std::string(32, 'a') + ".wav"), "never answered");
  // Puts back the audio that the finish had removed, as if the crash had come between the commit
  // and the removal.
  writeFile(data / "audio" / (finished + ".wav"), "finished audio");
  writeFile(data / "incoming" / "cut.part", "half an upload");
  fs::create_directories(data / "jobs.imported" / std::string(32, 'c'));

  auto store = makeSqliteStore(data);
  ASSERT_TRUE(store->open());
  // The imported folder goes while the store serves.
  for (const auto deadline = std::chrono::steady_clock::now() + 5s;
       fs::exists(data / "jobs.imported") && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  std::vector<std::string> left;
  for (const fs::path& path : everything(data)) {
    const std::string name = fs::relative(path, data).string();
    // SQLite's own files are left out, because which of them exist depends on the state of the
    // journal.
    if (!name.starts_with("jobs.db")) left.push_back(name);
  }
  std::sort(left.begin(), left.end());
  // The planted files are gone, and the one audio left is that of the queued job. "." is the data
  // folder itself.
  EXPECT_EQ(left,
            (std::vector<std::string>{".", "audio", "audio/" + kept + ".wav", "incoming", "lock"}));
  EXPECT_EQ(statusOf(*store, kept), JobStatus::Queued);
  EXPECT_EQ(statusOf(*store, finished), JobStatus::Finished);
  EXPECT_EQ(store->counts().queued, 1u);
}

// Run as a process of its own by the test below: opens the data folder, claims a job and ends
// at once, as a process does whose decoder the job's audio takes down.
TEST(DataFolderTest, DISABLED_ClaimsAJobAndDies) {
  const char* folder = std::getenv("KEL_TEST_DATA_DIR");
  ASSERT_NE(folder, nullptr);
  auto store = makeSqliteStore(folder);
  ASSERT_TRUE(store->open());
  // The store is not closed on purpose: _exit runs no destructors, so the claim stays on the
  // folder as after a real crash. It does not flush stdio either, hence the fflush. Exit code 3
  // tells the parent that there was no job to claim.
  const bool claimed = store->claim(10s).has_value();
  std::fflush(stdout);
  ::_exit(claimed ? 0 : 3);
}

TEST(DataFolderTest, AJobThatTakesItsProcessDownAtEveryTryFailsAfterFive) {
  TempDir dir;
  std::string id;
  std::string next;
  {
    auto store = makeSqliteStore(dir / "data");
    ASSERT_TRUE(store->open());
    // The older of the two, so each child is handed this one as long as it may still be tried.
    id = create(*store, kAlpha);
    next = create(*store, kAlpha);
  }
  // The running test program itself, started again with a filter that selects only the disabled
  // test above.
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  const std::string variable = "KEL_TEST_DATA_DIR=" + (dir / "data").string();
  for (int run = 1; run <= 5; ++run) {
    // systemd starts the service again after each crash.
    std::vector<std::string> args = {exe,
                                     "--gtest_filter=DataFolderTest.DISABLED_ClaimsAJobAndDies",
                                     "--gtest_also_run_disabled_tests"};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which have to stay alive and unchanged until the
    // spawn; both lists must end in a null pointer.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // The child gets this process's environment with the folder added, and nothing has to be set
    // in the parent.
    for (char** at = environ; *at; ++at) envp.push_back(*at);
    envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    pid_t child = -1;
    ASSERT_EQ(::posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // 0 means that the child opened the folder and claimed a job. The runs follow one another
    // without sitting out the 10 s lease, so each open has to put the dead process's job back.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << run;
  }
  auto store = makeSqliteStore(dir / "data");
  EndedJobs ended;
  ended.attach(*store);
  ASSERT_TRUE(store->open());
  // The claim that would be the job's sixth ends it as failed and passes on to the next job in the
  // same call.
  const auto claimed = store->claim(10s);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->id, next) << "the poison job is not handed out a sixth time";
  ASSERT_TRUE(ended.waitFor(id));
  JobRecord job;
  ASSERT_EQ(store->find(id, kAlpha, job), StoreResult::Done);
  EXPECT_EQ(job.status, JobStatus::Failed);
  EXPECT_NE(job.error.find("abandoned"), std::string::npos) << job.error;
}

// A data folder as earlier releases kept it, made by the store that kept it so, is taken in at
// the first start: nothing clients were told is lost, and the old files go.
TEST(DataFolderTest, AFolderOfEarlierReleasesIsImportedWhole) {
  TempDir dir;
  const fs::path data = dir / "data";
  std::string finished, failed, first, second, poisoned;
  JobRecord finishedBefore, failedBefore;
  {
    // The store that writes the old layout, a folder for each job below jobs, makes the data, so
    // the import is tried on real records and not on an imitation.
    auto old = makeFolderStore(data);
    EndedJobs ended;
    ended.attach(*old);
    ASSERT_TRUE(old->open());
    finished = create(*old, kAlpha, "finished audio");
    failed = create(*old, kBeta, "failed audio");
    poisoned = create(*old, kAlpha, "poison");
    first = create(*old, kBeta, "first audio");
    // The queue's order in such a folder is the creation time, to the millisecond: two uploads
    // of one millisecond have none, there or after the import. These two are a millisecond apart.
    for (const auto created = epochMs(); epochMs() == created;) {
      std::this_thread::yield();
    }
    second = create(*old, kAlpha, "second audio");
    const auto one = old->claim(10s);
    ASSERT_TRUE(one);
    ASSERT_TRUE(old->finish(*one, Transcript{"lights off", {{"lights", 0.25, 0.5}}, 2.75}));
    const auto two = old->claim(10s);
    ASSERT_TRUE(two);
    ASSERT_TRUE(old->fail(*two, "the file cannot be decoded"));
    ASSERT_TRUE(ended.waitFor(finished));
    ASSERT_TRUE(ended.waitFor(failed));
    // Kept to compare with after the import, which must carry the times over and not stamp new
    // ones.
    ASSERT_EQ(old->find(finished, kAlpha, finishedBefore), StoreResult::Done);
    ASSERT_EQ(old->find(failed, kBeta, failedBefore), StoreResult::Done);
  }
  // Five processes died decoding this one (each left its claim counted), and one upload's
  // record never reached the disk.
  writeFile(data / "jobs" / poisoned / "attempts", "         5\n");
  // A job folder with audio but no job.json. No client was given its id, so the import may drop
  // it, and the id is not found below.
  fs::create_directories(data / "jobs" / std::string(32, 'e'));
  writeFile(data / "jobs" / std::string(32, 'e') / "audio.wav", "never answered");

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "the first start imports" : "the next start finds it done");
    auto store = makeSqliteStore(data);
    EndedJobs ended;
    ended.attach(*store);
    ASSERT_TRUE(store->open());
    JobRecord job;
    ASSERT_EQ(store->find(finished, kAlpha, job), StoreResult::Done);
    EXPECT_EQ(job.status, JobStatus::Finished);
    EXPECT_EQ(job.transcript.text, "lights off");
    ASSERT_EQ(job.transcript.words.size(), 1u);
    EXPECT_EQ(job.transcript.words[0].word, "lights");
    EXPECT_DOUBLE_EQ(job.transcript.words[0].end, 0.5);
    EXPECT_DOUBLE_EQ(job.transcript.duration, 2.75);
    EXPECT_EQ(job.createdMs, finishedBefore.createdMs);
    EXPECT_EQ(job.endedMs, finishedBefore.endedMs);
    EXPECT_EQ(store->find(finished, kBeta, job), StoreResult::NotFound) << "the owner is kept";
    ASSERT_EQ(store->find(failed, kBeta, job), StoreResult::Done);
    EXPECT_EQ(job.status, JobStatus::Failed);
    EXPECT_EQ(job.error, "the file cannot be decoded");
    EXPECT_EQ(job.endedMs, failedBefore.endedMs);
    ASSERT_EQ(store->find(poisoned, kAlpha, job), StoreResult::Done);
    EXPECT_EQ(job.status, JobStatus::Failed);
    EXPECT_NE(job.error.find("abandoned"), std::string::npos) << job.error;
    EXPECT_EQ(store->find(std::string(32, 'e'), kAlpha, job), StoreResult::NotFound);

    const JobCounts counts = store->counts();
    // Queued are the two uploads nobody claimed; failed are the one that could not be decoded and
    // the one whose five attempts were used up.
    EXPECT_EQ(counts.queued, 2u);
    EXPECT_EQ(counts.finished, 1u);
    EXPECT_EQ(counts.failed, 2u);
    // Gone as soon as open() returns. The removal of the files under the name jobs.imported goes
    // on after that, so it is waited for.
    EXPECT_FALSE(fs::exists(data / "jobs")) << "the old files are retired once imported";
    for (const auto deadline = std::chrono::steady_clock::now() + 5s;
         fs::exists(data / "jobs.imported") && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(fs::exists(data / "jobs.imported")) << "and then removed";
    std::set<fs::path> audio;
    for (const auto& entry : fs::directory_iterator(data / "audio")) {
      audio.insert(entry.path().filename());
    }
    EXPECT_EQ(audio, (std::set<fs::path>{first + ".wav", second + ".wav"}))
        << "only the jobs still to decode keep their audio";
    // Claims are left to the second start, so that the first one leaves both jobs queued and
    // untouched.
    if (start == 1) {
      // The queue kept its order and its audio.
      const auto a = store->claim(10s);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->id, first);
      EXPECT_EQ(readFile(a->audio), "first audio");
      const auto b = store->claim(10s);
      ASSERT_TRUE(b);
      EXPECT_EQ(b->id, second);
      EXPECT_EQ(readFile(b->audio), "second audio");
    }
  }
}

// The import reads only what is inside its folder, and what it cannot take is logged and kept
// aside as it is: no link is followed (to the service's own files, to another folder it would
// then empty), no FIFO holds the start, no record that cannot be read is deleted.
TEST(DataFolderTest, TheImportTakesOnlyRegularFilesInsideItsFolderAndKeepsWhatItCannotTake) {
  TempDir dir;
  const fs::path data = dir / "data";
  const fs::path outside = dir / "outside";
  std::string good, linkedFolder, linkedRecord, linkedAudio, fifoRecord, fifoAttempts, garbled,
      foreign;
  {
    auto old = makeFolderStore(data);
    ASSERT_TRUE(old->open());
    good = create(*old, kAlpha, "good audio");
    // Gives each of the seven a whole, valid job first, so that what is spoilt below is the only
    // reason to refuse it.
    for (std::string* id : {&linkedFolder, &linkedRecord, &linkedAudio, &fifoRecord, &fifoAttempts,
                            &garbled, &foreign}) {
      *id = create(*old, kAlpha, "audio");
    }
  }
  const fs::path jobs = data / "jobs";
  // A job's folder elsewhere, whole, and a secret beside it.
  fs::create_directories(outside);
  // The job behind the link is complete, so an import that followed links would take it and then
  // empty a folder that is not its own.
  fs::rename(jobs / linkedFolder, outside / linkedFolder);
  fs::create_directory_symlink(outside / linkedFolder, jobs / linkedFolder);
  writeFile(outside / "secret", "not the service's to read");
  // Here the folder is real and only the record lies behind a link.
  fs::rename(jobs / linkedRecord / "job.json", outside / "job.json");
  fs::create_symlink(outside / "job.json", jobs / linkedRecord / "job.json");
  // Followed, this link would make the secret the job's audio.
  fs::remove(jobs / linkedAudio / "audio.wav");
  fs::create_symlink(outside / "secret", jobs / linkedAudio / "audio.wav");
  // Opening a FIFO to read normally blocks until somebody opens it to write, and nobody will: a
  // start that opened it blindly would hang.
  fs::remove(jobs / fifoRecord / "job.json");
  ASSERT_EQ(::mkfifo((jobs / fifoRecord / "job.json").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((jobs / fifoAttempts / "attempts").c_str(), 0600), 0);
  writeFile(jobs / garbled / "job.json", "{\"jobID\": \"cut short");
  // A record that is valid in itself but names another job: its jobID is not the name of the
  // folder it lies in.
  const std::string foreignRecord = readFile(jobs / good / "job.json");
  writeFile(jobs / foreign / "job.json", foreignRecord);
  writeFile(jobs / "notes.txt", "an operator's notes");
  const auto before = everything(outside);

  std::vector<std::string> warnings;
  // The empty second argument leaves out the test clock; the third receives the lines the store
  // would log.
  auto store =
      makeSqliteStore(data, {}, [&](const std::string& line) { warnings.push_back(line); });
  ASSERT_TRUE(store->open());
  JobRecord job;
  ASSERT_EQ(store->find(good, kAlpha, job), StoreResult::Done);
  EXPECT_EQ(job.status, JobStatus::Queued);
  const auto claimed = store->claim(10s);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(readFile(claimed->audio), "good audio");
  EXPECT_FALSE(store->claim(10s)) << "nothing else was imported";

  // What was kept aside, and the reason the log must give for it.
  struct Kept {
    std::string name;
    const char* why;
  };
  const Kept kept[] = {
      {linkedFolder, "it is a symbolic link"},
      {linkedRecord, "job.json: it is a symbolic link"},
      {linkedAudio, "audio.wav: it is a symbolic link"},
      {fifoRecord, "job.json: it is not a regular file"},
      {fifoAttempts, "attempts: it is not a regular file"},
      {garbled, "job.json is not a record of this job"},
      {foreign, "job.json is not a record of this job"},
      {"notes.txt", "it is not a job's folder"},
  };
  for (const Kept& entry : kept) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(store->find(entry.name, kAlpha, job), StoreResult::NotFound);
    // symlink_status looks at the entry itself, so a link counts as present whatever it leads to.
    EXPECT_TRUE(fs::exists(fs::symlink_status(data / "unreadable" / entry.name)))
        << "kept aside as it was";
    // The warning names the old place below jobs, though the entry has moved to unreadable by now.
    // There must be one for each entry, no more and no fewer.
    const auto said = std::count_if(warnings.begin(), warnings.end(), [&](const std::string& line) {
      return line.find((jobs / entry.name).string() + " is not imported (" + entry.why + ")") !=
             std::string::npos;
    });
    EXPECT_EQ(said, 1) << ::testing::PrintToString(warnings);
  }
  // Eight entries and eight warnings, so the good job caused none.
  EXPECT_EQ(warnings.size(), std::size(kept));
  EXPECT_TRUE(fs::is_fifo(data / "unreadable" / fifoRecord / "job.json"));
  EXPECT_EQ(readFile(data / "unreadable" / garbled / "job.json"), "{\"jobID\": \"cut short");
  for (const auto deadline = std::chrono::steady_clock::now() + 20s;
       fs::exists(fs::symlink_status(data / "jobs.imported")) &&
       std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(data / "jobs.imported")));
  // Compares the paths only; the two checks that follow read the contents.
  EXPECT_EQ(everything(outside), before) << "nothing outside the folder was touched";
  EXPECT_EQ(readFile(outside / "secret"), "not the service's to read");
  EXPECT_EQ(readFile(outside / linkedFolder / "audio.wav"), "audio");
}

// A data folder whose jobs folder is a link to another: nothing of that other folder is
// imported or deleted; the link is kept aside, and the store opens.
TEST(DataFolderTest, AJobsFolderThatIsALinkIsNeitherFollowedNorEmptied) {
  TempDir dir;
  const fs::path data = dir / "data";
  std::string id;
  {
    auto old = makeFolderStore(dir / "elsewhere");
    ASSERT_TRUE(old->open());
    id = create(*old, kAlpha, "audio");
  }
  fs::create_directories(data);
  fs::create_directory_symlink(dir / "elsewhere" / "jobs", data / "jobs");
  // The second link has the name under which imported files are deleted, so a store that trusted
  // the name would empty the other folder without importing anything.
  fs::create_directory_symlink(dir / "elsewhere" / "jobs", data / "jobs.imported");
  const auto before = everything(dir / "elsewhere" / "jobs");
  std::vector<std::string> warnings;
  {
    auto store =
        makeSqliteStore(data, {}, [&](const std::string& line) { warnings.push_back(line); });
    ASSERT_TRUE(store->open());
    JobRecord job;
    EXPECT_EQ(store->find(id, kAlpha, job), StoreResult::NotFound);
  }
  // The leftover name is dealt with before the jobs folder, so its warning comes first.
  ASSERT_EQ(warnings.size(), 2u) << ::testing::PrintToString(warnings);
  EXPECT_NE(warnings[0].find("jobs.imported is not imported (it is not a folder)"),
            std::string::npos);
  EXPECT_NE(warnings[1].find("jobs is not imported (it is a symbolic link)"), std::string::npos);
  EXPECT_TRUE(fs::is_symlink(data / "unreadable" / "jobs"));
  EXPECT_TRUE(fs::is_symlink(data / "unreadable" / "jobs.imported"));
  EXPECT_EQ(everything(dir / "elsewhere" / "jobs"), before);
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "jobs" / id / "job.json"));
}

// A small file system of the test's own, in a mount namespace of its own: as root directly,
// otherwise in a user namespace (which must come before any thread). False when neither works.
bool mountTinyFileSystem(const fs::path& at, std::size_t bytes) {
  // Read before unshare(), because in a new user namespace without a mapping these calls give the
  // overflow id and not the real one.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWNS) != 0) {
    // Without the right to make a mount namespace, a user namespace is made along with it, in
    // which this process has that right.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    // The kernel lets an unprivileged process write gid_map only after setgroups has been denied,
    // so this line has to come first.
    std::ofstream("/proc/self/setgroups") << "deny";
    // Maps one id: for user 1000 the line is "0 1000 1", root inside standing for 1000 outside.
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  // Makes all mounts private to the new namespace; otherwise the tmpfs could spread back to the
  // system's own mounts.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  return ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// Fills the file system at dir until it has no room left; the file that fills it.
fs::path fill(const fs::path& dir) {
  const fs::path filler = dir / "filler";
  // Opened to append and not truncated, so a second call goes on with the same file and takes
  // whatever room was freed in between.
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  const std::string block(4096, 'f');
  // A short write still counts as progress, so this goes on until not a single byte of a block is
  // taken.
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  // Halves the size from 512 down to 1, so that any rest smaller than a block is used up to the
  // last byte.
  for (std::size_t small = 512; small > 0; small /= 2) {
    while (::write(fd, block.data(), small) > 0) {
    }
  }
  ::close(fd);
  return filler;
}

// A record of an earlier folder is taken only as it was written: times in whole milliseconds.
TEST(DataFolderTest, ARecordIsTakenOnlyWithTimesInWholeMilliseconds) {
  // The times are put into the text as they are given, so a case can hold 1e28 or a quoted string,
  // which an integer parameter could not. An empty end time leaves the field out.
  const auto record = [](const std::string& created, const std::string& ended) {
    return nlohmann::json::parse(R"({"jobID":")" + std::string(32, 'a') + R"(","owner":")" +
                                 std::string(64, 'b') + R"(","status":"finished","created":)" +
                                 created + (ended.empty() ? "" : R"(,"ended":)" + ended) +
                                 R"(,"text":"on","words":[],"error":""})");
  };
  struct Case {
    std::string created, ended;
    bool taken;
  };
  // A signed 64-bit integer ends near 9.2e18. 1e28 and -1e300 lie beyond that, and converting such
  // a double to an integer is undefined in C++, so they must be refused before any conversion.
  const Case cases[] = {
      {"1700000000000", "1700000000500", true},
      {"1700000000000", "", true},  // the oldest records have no end time
      {"1e28", "", false},          // past any time a record holds
      {"1700000000000", "-1e300", false},
      {"1.5", "", false},
      {"\"1700000000000\"", "", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.created + " " + test.ended);
    const auto taken = folderRecordFromJson(record(test.created, test.ended));
    ASSERT_EQ(taken.has_value(), test.taken);
    if (taken) {
      EXPECT_EQ(taken->createdMs, 1700000000000);
    }
  }
}

TEST(DataFolderTest, AnEndThatFindsTheDiskFullIsWrittenOnceThereIsRoomAndNothingIsLost) {
  TempDir dir;
  const fs::path small = dir / "small";
  fs::create_directories(small);
  // One MiB is filled quickly, and the mount is seen only by this process, so the machine's own
  // disks are never full.
  if (!mountTinyFileSystem(small, 1u << 20)) {
    GTEST_SKIP() << "no mount namespace for a small file system: " << std::strerror(errno);
  }
  std::string finished;
  std::string queued;
  {
    auto store = makeSqliteStore(small / "data");
    EndedJobs ended;
    ended.attach(*store);
    ASSERT_TRUE(store->open());
    finished = create(*store, kAlpha, std::string(20000, 'a'));
    queued = create(*store, kAlpha, std::string(20000, 'q'));
    const auto held = store->claim(10s);
    ASSERT_TRUE(held);

    // The upload is written while there is still room, so what fails in create() is the writing of
    // its record.
    const fs::path refused = upload(*store, std::string(20000, 'r'));
    const fs::path filler = fill(small);
    const auto refusal = store->create(refused, kAlpha, {});
    ASSERT_FALSE(refusal) << "the upload is in, but its record finds no room";
    EXPECT_TRUE(refusal.problem().retryLater) << "a full disk may empty: the front end answers 503";
    EXPECT_NE(refusal.problem().reason.find("No space left"), std::string::npos)
        << refusal.problem().reason;
    fill(small);  // the refused upload's room is given back: take it too

    // The end waits for room as long as its lease holds.
    std::atomic<bool> written{false};
    // On a thread of its own, because finish() does not return while the disk is full and the test
    // has to look at the store meanwhile.
    std::thread worker([&] {
      written = store->finish(*held, Transcript{"turn on the kitchen light", {}});
    });
    EXPECT_FALSE(ended.waitFor(finished, 1500ms)) << "not written, so not told";
    // The store still answers reads on a full disk, and shows the job as running until its end is
    // really written.
    EXPECT_EQ(statusOf(*store, finished), JobStatus::Running);
    const auto full = store->health();
    EXPECT_FALSE(full);
    // An if and not an ASSERT: returning here would destroy a thread that has not been joined,
    // which ends the whole process.
    if (!full) {
      EXPECT_TRUE(full.problem().retryLater);
      EXPECT_NE(full.problem().reason.find("No space left"), std::string::npos)
          << full.problem().reason;
      // The reason may be shown to clients through the health answer, so it says what is wrong but
      // not where the folder is.
      EXPECT_EQ(full.problem().reason.find(small.string()), std::string::npos)
          << "the path is for the log alone";
    }

    // Removing the filler gives back the room that the waiting finish() needs; the join comes
    // after it, or it would wait in vain.
    fs::remove(filler);
    worker.join();
    EXPECT_TRUE(written);
    ASSERT_TRUE(ended.waitFor(finished, 5s)) << "written once there is room";
    EXPECT_EQ(statusOf(*store, finished), JobStatus::Finished);
    EXPECT_TRUE(store->health());
    // Nothing of the refused job is left behind, and only the queued job keeps its audio.
    std::vector<fs::path> audio;
    for (const auto& entry : fs::directory_iterator(small / "data" / "audio")) {
      audio.push_back(entry.path().filename());
    }
    EXPECT_EQ(audio, std::vector<fs::path>{queued + ".wav"});
  }
  // Opened again to show that the late end reached the disk and was not only held in memory.
  auto store = makeSqliteStore(small / "data");
  ASSERT_TRUE(store->open());
  JobRecord job;
  ASSERT_EQ(store->find(finished, kAlpha, job), StoreResult::Done);
  EXPECT_EQ(job.status, JobStatus::Finished);
  EXPECT_EQ(job.transcript.text, "turn on the kitchen light");
  EXPECT_EQ(statusOf(*store, queued), JobStatus::Queued);
}

}  // namespace
}  // namespace kel::service
