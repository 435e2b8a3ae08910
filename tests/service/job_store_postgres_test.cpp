// What only the PostgreSQL job store does, on a server made for the test: several nodes on one
// database, a database that goes away and comes back, migrations under a lock, audio in pieces.
#include <sys/resource.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "service/job_store.h"
#include "service/postgres_server.h"
#include "support/wide.h"

namespace kel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service::ClaimedJob;
using service::JobRecord;
using service::JobStatus;
using service::JobStore;
using service::KeyDigest;
using service::StoreResult;
using service::Transcript;

// Plays several machines in one process: the stores opened by the fixture's node() share the
// test's database, and each has a spool folder of its own. A test writes a file at a store's
// incoming path, hands it over with create(), takes the job with claim(), ends it with finish()
// and reads it back with found(). Where waiting would take too long, the test goes round the
// store: SQL ages a lease or takes back schema versions, and the server is stopped and started.
// EndedIds gathers the announced ids, so a test can wait for ends made on another node.
KeyDigest digestOf(const std::string& key) {
  // The set holds just this key and is asked about the same key, so the result is dereferenced
  // without a test.
  return *service::ApiKeys::fromKeys({key}).check(key);
}
const KeyDigest kAlpha = digestOf("alpha-key");
const KeyDigest kBeta = digestOf("beta-key");

// The same seed gives the same bytes on every run, so a failure repeats. The bytes take any value,
// zero included, so audio handled as text somewhere would come back changed.
std::string someBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// The ids the store's listener was given, as they come.
class EndedIds {
 public:
  // The function keeps a pointer to this object, so the object has to outlive the store: tests
  // declare it before the store, and locals go in reverse order.
  std::function<void(const std::string&)> listener() {
    return [this](const std::string& id) {
      std::lock_guard lock(mutex_);
      ids_.insert(id);
      changed_.notify_all();
    };
  }
  // The condition is checked before the first sleep, so ids announced before the call count too.
  // std::includes needs both ranges sorted, which std::set gives; ids beyond the wanted ones do no
  // harm.
  bool waitFor(const std::set<std::string>& wanted, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return std::includes(ids_.begin(), ids_.end(), wanted.begin(), wanted.end());
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> ids_;
};

// Failures are EXPECTs, so after a failed create the test goes on with an empty id.
std::string create(JobStore& store, const std::string& audio, const KeyDigest& owner) {
  const fs::path upload = store.incomingPath();
  writeFile(upload, audio);
  const auto id = store.create(upload, owner, {});
  EXPECT_TRUE(id) << id.problem().reason;
  EXPECT_FALSE(fs::exists(upload)) << "the store takes the upload over";
  return id ? *id : "";
}

// When the lookup fails, the failure is recorded and the caller gets a default record.
JobRecord found(JobStore& store, const std::string& id, const KeyDigest& owner = kAlpha) {
  JobRecord record;
  EXPECT_EQ(store.find(id, owner, record), StoreResult::Done) << id;
  return record;
}

// The times are sums of powers of two (1.8125 is 29/16), so a double holds them exactly and a
// difference after the round trip comes from the store.
Transcript transcriptOf(const std::string& text) {
  return {text, {{"hello", 0.25, 0.5}, {text, 0.625, 1.5}}, 1.8125};
}

class PostgresStoreTest : public ::testing::Test {
 protected:
  // The counter gives the folders node-1, node-2 and so on, since two open stores cannot share
  // one. The listener is set before open(), so no end goes unheard. A failed open is an EXPECT,
  // because ASSERT cannot be used in a function that returns a value.
  std::unique_ptr<JobStore> node(EndedIds* ids = nullptr, unsigned connections = 4) {
    auto store = service::makePostgresStore(url, dir / ("node-" + std::to_string(++nodes)),
                                            {connections, 0ms});
    if (ids) store->onJobEnded(ids->listener());
    const auto opened = store->open();
    EXPECT_TRUE(opened) << opened.problem().reason;
    return store;
  }

  TempDir dir;
  PostgresServer server;
  // Members are initialised in the order they are declared: the server must come before the
  // database, and the database before its URL.
  std::string database = server.freshDatabase();
  std::string url = server.url(database);
  int nodes = 0;
};

// Eight threads, four to a node, are already claiming while the front creates the jobs, so claims
// race with inserts as well as with each other.
TEST_F(PostgresStoreTest, WorkersOnTwoNodesClaimEveryJobExactlyOnceAndAnyNodeHearsItEnd) {
  EndedIds heard;
  auto front = node(&heard);
  std::vector<std::unique_ptr<JobStore>> workers;
  workers.push_back(node(nullptr, 4));
  workers.push_back(node(nullptr, 4));

  constexpr int kJobs = 150;
  std::set<std::string> ids;
  std::mutex mutex;
  std::map<std::string, int> claims;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      JobStore& worker = *workers[static_cast<std::size_t>(t % 2)];
      // Only a finish that succeeded counts, so the threads go on until all 150 jobs have ended,
      // whichever thread ended them.
      while (done < kJobs) {
        auto job = worker.claim(30s);
        if (!job) {
          // The short limit lets a thread that is idle when the last job ends look at the count
          // again within 200 ms, instead of holding up the join.
          worker.waitForWork(200ms);
          continue;
        }
        {
          // Counted before the finish, so a second claim of a job shows even if its finish were
          // refused.
          std::lock_guard lock(mutex);
          ++claims[job->id];
        }
        if (worker.finish(*job, transcriptOf("thread " + std::to_string(t)))) ++done;
      }
    });
  }
  for (int n = 0; n < kJobs; ++n) ids.insert(create(*front, someBytes(2000, n), kAlpha));
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(claims.size(), ids.size());
  for (const auto& [id, count] : claims) EXPECT_EQ(count, 1) << id;
  EXPECT_EQ(front->counts().finished, static_cast<std::uint64_t>(kJobs));
  EXPECT_TRUE(heard.waitFor(ids, 10s)) << "every end is announced to the other nodes";
}

// The first upload is 5 * 1048576 / 2 + 17 = 2621457 bytes. The three jobs then leave a worker in
// three ways: finished, released and lost to another claim.
TEST_F(PostgresStoreTest, AudioInSeveralPiecesComesBackWholeAndEachLocalCopyGoesWithItsJob) {
  auto store = node();
  // Larger than one piece of the database's audio, and not a multiple of it.
  const std::string audio = someBytes((5u << 20) / 2 + 17, 1);
  const std::string finished = create(*store, audio, kAlpha);
  const std::string released = create(*store, someBytes(100, 2), kAlpha);
  const std::string lost = create(*store, someBytes(100, 3), kAlpha);

  const auto first = store->claim(30s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, finished);
  // Compared to a bool, so that a failure does not print megabytes of bytes.
  EXPECT_TRUE(readFile(first->audio) == audio) << "the claimed audio is the upload";
  ASSERT_TRUE(store->finish(*first, transcriptOf("world")));
  EXPECT_FALSE(fs::exists(first->audio)) << "a finished job's copy goes";

  const auto second = store->claim(30s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, released);
  store->release(*second);
  EXPECT_FALSE(fs::exists(second->audio)) << "a released job's copy goes";

  // The released job went back ahead of the younger one. It now stays held on a 30 s lease, so the
  // claims below have to pass over it.
  const auto third = store->claim(30s);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->id, released);
  ASSERT_TRUE(store->renew(*third, 30s));
  const auto fourth = store->claim(30s);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->id, lost);
  // Ends the lease by the database's own clock, so the test need not sit out the 30 seconds.
  server.query(database,
               "UPDATE kel_jobs SET lease_expires = clock_timestamp() WHERE id = '" + lost + "'");
  const auto again = store->claim(30s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, lost);
  // The old claim and the new one are of the same job, yet one file is gone and the other is
  // there: each claim has a local copy of its own.
  EXPECT_FALSE(store->renew(*fourth, 30s));
  EXPECT_FALSE(fs::exists(fourth->audio)) << "a lost job's copy goes at once";
  EXPECT_TRUE(fs::exists(again->audio));
}

TEST_F(PostgresStoreTest, IdsThatNoJobCouldHaveAreNotFound) {
  auto store = node();
  const std::string id = create(*store, someBytes(1000, 4), kAlpha);
  JobRecord record;
  // In turn: empty, a path that climbs out, letters that are not hexadecimal, the right length in
  // capitals, one character too many, bytes that are not UTF-8, and a quote that would end an SQL
  // string. Each must be answered as not found, not as an error of the database.
  for (const std::string& bogus :
       {std::string(), std::string("../") + id, std::string(32, 'z'), std::string(id.size(), 'A'),
        id + "0", std::string("\xff\xfe") + id.substr(2), id.substr(0, 31) + "'"}) {
    EXPECT_EQ(store->find(bogus, kAlpha, record), StoreResult::NotFound) << bogus;
    EXPECT_EQ(store->remove(bogus, kAlpha), StoreResult::NotFound) << bogus;
  }
  EXPECT_EQ(found(*store, id).status, JobStatus::Queued);
}

// Six stores open at once on a database that has no tables yet.
TEST_F(PostgresStoreTest, NodesStartingTogetherApplyTheSchemaOnceAndANewerSchemaIsRefused) {
  std::vector<std::unique_ptr<JobStore>> stores;
  for (int n = 0; n < 6; ++n) {
    stores.push_back(service::makePostgresStore(url, dir / ("starting-" + std::to_string(n)), {2}));
  }
  std::vector<std::future<std::string>> opened;
  for (auto& store : stores) {
    // std::launch::async gives each open a thread of its own; the default policy may put the work
    // off until get(), which would run them one after another.
    opened.push_back(std::async(std::launch::async, [&store] {
      const auto ready = store->open();
      return ready ? std::string() : ready.problem().reason;
    }));
  }
  for (auto& result : opened) EXPECT_EQ(result.get(), "");
  // Four rows with 4 as the highest version: each of the four steps was recorded once, though six
  // stores were starting.
  EXPECT_EQ(server.query(database, "SELECT count(*), max(version) FROM kel_schema"),
            std::vector<std::string>{"4|4"});

  server.query(database, "INSERT INTO kel_schema (version) VALUES (99)");
  auto later = service::makePostgresStore(url, dir / "later", {2});
  const auto refused = later->open();
  ASSERT_FALSE(refused);
  // Trying again cannot help against a newer schema, unlike the outage in the next test, which
  // says retryLater.
  EXPECT_FALSE(refused.problem().retryLater);
  EXPECT_NE(refused.problem().reason.find("newer"), std::string::npos) << refused.problem().reason;
}

TEST_F(PostgresStoreTest, WhileTheDatabaseIsDownCallsSaySoAndAfterItNothingAcceptedIsLost) {
  EndedIds heard;
  auto front = node(&heard);
  auto worker = node();
  const std::string accepted = create(*front, someBytes(3000, 8), kAlpha);
  // The lease is far longer than the outage, so the job is still this worker's when the database
  // comes back.
  const auto job = worker->claim(60s);
  ASSERT_TRUE(job);
  const std::string waiting = create(*front, someBytes(3000, 9), kAlpha);

  server.stop();
  const auto down = front->health();
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.problem().retryLater);
  EXPECT_NE(down.problem().reason.find("database"), std::string::npos) << down.problem().reason;
  const fs::path upload = front->incomingPath();
  writeFile(upload, someBytes(3000, 10));
  const auto refused = front->create(upload, kAlpha, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.problem().retryLater) << "trying later may succeed";
  EXPECT_FALSE(refused.problem().reason.empty());
  JobRecord record;
  EXPECT_EQ(front->find(accepted, kAlpha, record), StoreResult::Unavailable);
  EXPECT_EQ(front->remove(accepted, kAlpha), StoreResult::Unavailable);
  EXPECT_TRUE(worker->renew(*job, 60s)) << "nobody else can take the lease meanwhile";
  EXPECT_FALSE(worker->claim(60s));

  // The worker's result waits for the database, which comes back a moment later.
  auto finished =
      std::async(std::launch::async, [&] { return worker->finish(*job, transcriptOf("after")); });
  // Gives finish() time to meet the stopped server before the server returns.
  std::this_thread::sleep_for(1s);
  server.start();
  EXPECT_TRUE(finished.get());
  EXPECT_TRUE(front->health());
  // The listener has to work again after its connection was cut, without the store being opened
  // anew.
  EXPECT_TRUE(heard.waitFor({accepted}, 10s));
  EXPECT_EQ(found(*front, accepted).transcript.text, "after");
  EXPECT_DOUBLE_EQ(found(*front, accepted).transcript.duration, 1.8125);
  EXPECT_EQ(found(*front, waiting).status, JobStatus::Queued);
  const std::string later = create(*front, someBytes(3000, 11), kAlpha);
  const auto next = worker->claim(60s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, waiting);
  // With the waiting job claimed, only the later one is queued; a row left by the refused upload
  // would make this 2.
  EXPECT_EQ(front->counts().queued, 1u);
  EXPECT_FALSE(later.empty());
}

TEST_F(PostgresStoreTest, WordsWrittenByTheFirstSchemaReadAsTheyDid) {
  // A database as the first version of the schema left it, with one ended job.
  auto store = node();
  const std::string id = create(*store, someBytes(100, 12), kAlpha);
  // The old layout keeps a word as an array of text, start and end. The job is ended by SQL,
  // because finish() would write the present layout.
  server.query(database,
               "UPDATE kel_jobs SET status = 'finished', ended_ms = kel_now_ms(), text = 'hi "
               "there', words = '[[\"hi\", 0.5, 0.75], [\"there\", 0.75, 1.25]]' WHERE id = '" +
                   id + "'");
  // Only version 1 stays recorded, so the next open has the later versions to apply again.
  server.query(database, "DELETE FROM kel_schema WHERE version >= 2");
  store.reset();
  auto again = node();
  const JobRecord record = found(*again, id);
  EXPECT_EQ(record.transcript.text, "hi there");
  ASSERT_EQ(record.transcript.words.size(), 2u);
  EXPECT_EQ(record.transcript.words[1].word, "there");
  EXPECT_DOUBLE_EQ(record.transcript.words[1].end, 1.25);
  EXPECT_EQ(record.transcript.duration, 0) << "a job ended before durations were kept";
}

// Both stores live in this one process, and the second is still refused while the first is open.
TEST_F(PostgresStoreTest, ASpoolFolderServesOneProcess) {
  auto first = service::makePostgresStore(url, dir / "spool", {2});
  ASSERT_TRUE(first->open());
  auto second = service::makePostgresStore(url, dir / "spool", {2});
  const auto opened = second->open();
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.problem().reason.find("in use"), std::string::npos) << opened.problem().reason;
}

// The sanitizers keep memory of their own: GCC says so with a macro, clang with a feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KEL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The test for the feature stands in a directive of its own, because a compiler without
// __has_feature could not parse it even behind a defined() check.
#define KEL_SANITIZED 1
#endif
#endif
#if !defined(KEL_SANITIZED)
// On Linux ru_maxrss is in kilobytes and is a high-water mark that never falls, so only the growth
// between two readings tells anything.
long peakKilobytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(PostgresStoreTest, AnUploadIsStreamedInAndOutNotHeldInMemory) {
  auto store = node();
  // 32 MiB whose every MiB is marked with its place, so pieces out of order would show.
  std::string audio;
  const std::string piece = someBytes(1u << 20, 13);
  // Each mark is padded to 8 bytes, as in "7.......", and replaces the first 8 of the piece, so
  // each part stays exactly 1 MiB.
  for (int n = 0; n < 32; ++n) {
    std::string mark = std::to_string(n);
    mark.resize(8, '.');
    audio += mark + piece.substr(8);
  }
  const fs::path upload = store->incomingPath();
  writeFile(upload, audio);
  // Read once the test's own 32 MiB are in memory, so they belong to the baseline. The job's audio
  // is read back only after the second reading, since that loads the whole file. The limit, 16 <<
  // 10, is 16384 kilobytes.
  const long before = peakKilobytes();
  const auto id = store->create(upload, kAlpha, {});
  ASSERT_TRUE(id) << id.problem().reason;
  const auto job = store->claim(60s);
  ASSERT_TRUE(job);
  EXPECT_LT(peakKilobytes() - before, 16 << 10) << "32 MiB went through at most 16 MiB";
  EXPECT_TRUE(readFile(job->audio) == audio);
}
#endif

}  // namespace
}  // namespace kel::test
