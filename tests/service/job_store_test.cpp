// The job store: what every backend promises (ownership, the queue and its leases, deletion and
// expiry), and what the data folder adds (its lock, its modes, its writes when the disk is full,
// what it finds after a crash).
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "service/job_store.h"
#include "service/postgres_server.h"
#include "support/wide.h"

namespace kel::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::readFile;
using test::TempDir;
using test::writeFile;

KeyDigest digestOf(unsigned char seed) {
  KeyDigest digest{};
  digest.fill(seed);
  return digest;
}
const KeyDigest kAlpha = digestOf(1);
const KeyDigest kBeta = digestOf(2);

// An upload as the front end leaves it: a file at the store's incoming path.
fs::path upload(JobStore& store, const std::string& bytes) {
  const fs::path path = store.incomingPath();
  writeFile(path, bytes);
  return path;
}

std::string create(JobStore& store, const KeyDigest& owner, const std::string& bytes = "RIFF") {
  bool unavailable = false;
  std::string problem;
  const auto id = store.create(upload(store, bytes), owner, unavailable, problem);
  EXPECT_TRUE(id) << problem;
  return id.value_or("");
}

JobStatus statusOf(JobStore& store, const std::string& id, const KeyDigest& owner = kAlpha) {
  JobRecord job;
  EXPECT_EQ(store.find(id, owner, job), StoreResult::Done) << id;
  return job.status;
}

// Waits (bounded) for the store to announce that id ended.
class EndedJobs {
 public:
  void attach(JobStore& store) {
    store.onJobEnded([this](const std::string& id) {
      std::lock_guard lock(mutex_);
      ended_.insert(id);
    });
  }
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

// The backends under test; each makes a store of its own below dir.
struct Backend {
  const char* name;
  std::function<std::unique_ptr<JobStore>(const fs::path& dir)> make;
};

class JobStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  std::unique_ptr<JobStore> openStore() {
    auto store = GetParam().make(dir.path());
    ended.attach(*store);
    std::string problem;
    EXPECT_TRUE(store->open(problem)) << problem;
    return store;
  }
  TempDir dir;
  EndedJobs ended;
};

TEST_P(JobStoreTest, AJobIsSeenOnlyByItsOwnerAndEndsWithItsResultOnce) {
  auto store = openStore();
  const std::string id = create(*store, kAlpha, "the audio");
  JobRecord job;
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

  const Transcript transcript{"what time is it", {{"what", 0.1, 0.3}, {"time", 0.3, 0.6}}};
  ASSERT_TRUE(store->finish(*claimed, transcript));
  EXPECT_FALSE(store->finish(*claimed, Transcript{"another", {}})) << "a job ends once";
  EXPECT_FALSE(store->fail(*claimed, "late"));
  EXPECT_FALSE(store->renew(*claimed, 10s));
  ASSERT_TRUE(ended.waitFor(id));
  ASSERT_EQ(store->find(id, kAlpha, job), StoreResult::Done);
  EXPECT_EQ(job.status, JobStatus::Finished);
  EXPECT_EQ(job.transcript.text, "what time is it");
  ASSERT_EQ(job.transcript.words.size(), 2u);
  EXPECT_EQ(job.transcript.words[1].word, "time");
  EXPECT_DOUBLE_EQ(job.transcript.words[1].end, 0.6);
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
  std::string reason;
  EXPECT_TRUE(store->healthy(reason)) << reason;
}

TEST_P(JobStoreTest, TheQueueIsOldestFirstAndALapsedOrReleasedJobGoesBackToItsPlace) {
  auto store = openStore();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(create(*store, kAlpha));
    std::this_thread::sleep_for(2ms);  // distinct creation times
  }
  EXPECT_EQ(store->counts().queued, 3u);

  const auto first = store->claim(100ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, ids[0]);
  std::this_thread::sleep_for(300ms);  // its worker went quiet: the lease lapses
  const auto again = store->claim(10s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, ids[0]) << "a lapsed job is claimed again before younger ones";
  EXPECT_NE(again->lease, first->lease);
  EXPECT_FALSE(store->renew(*first, 10s));
  EXPECT_FALSE(store->finish(*first, Transcript{"stale", {}})) << "the old lease writes nothing";
  EXPECT_TRUE(store->renew(*again, 10s));

  const auto next = store->claim(10s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, ids[1]);
  store->release(*next);
  EXPECT_EQ(statusOf(*store, ids[1]), JobStatus::Queued);
  EXPECT_FALSE(store->finish(*next, Transcript{"released", {}}));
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
  EXPECT_GE(std::chrono::steady_clock::now() - quiet, 90ms) << "nothing queued: it waits";

  for (const bool byJob : {true, false}) {
    SCOPED_TRACE(byJob ? "a new job" : "wakeAll");
    std::atomic<bool> woke{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread waiter([&] {
      store->waitForWork(10s);
      woke = true;
    });
    std::this_thread::sleep_for(50ms);
    if (byJob) {
      create(*store, kAlpha);
    } else {
      store->wakeAll();
    }
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    while (const auto job = store->claim(10s)) store->fail(*job, "drained");
  }
}

TEST_P(JobStoreTest, RemoveAndExpireTakeAJobWithItsAudioAndResult) {
  auto store = openStore();
  const std::string queued = create(*store, kAlpha);
  EXPECT_EQ(store->remove(queued, kBeta), StoreResult::NotFound);
  EXPECT_EQ(store->remove(queued, kAlpha), StoreResult::Done);
  JobRecord job;
  EXPECT_EQ(store->find(queued, kAlpha, job), StoreResult::NotFound);
  EXPECT_EQ(store->remove(queued, kAlpha), StoreResult::NotFound);
  EXPECT_FALSE(store->claim(10s)) << "a deleted job is not decoded";

  const std::string running = create(*store, kAlpha);
  const auto claimed = store->claim(10s);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(store->remove(running, kAlpha), StoreResult::Done);
  EXPECT_FALSE(store->renew(*claimed, 10s)) << "its worker learns that it went";
  EXPECT_FALSE(store->finish(*claimed, Transcript{"too late", {}}));
  EXPECT_EQ(store->find(running, kAlpha, job), StoreResult::NotFound);

  const std::string old = create(*store, kAlpha);
  const std::string young = create(*store, kBeta);
  const std::string waiting = create(*store, kBeta);
  for (const std::string& id : {old, young}) {
    if (id == young) std::this_thread::sleep_for(1500ms);
    const auto held = store->claim(10s);
    ASSERT_TRUE(held);
    ASSERT_EQ(held->id, id);
    ASSERT_TRUE(store->finish(*held, Transcript{"done", {}}));
    ASSERT_TRUE(ended.waitFor(id));
  }
  EXPECT_EQ(store->expire(750ms), 1u);
  EXPECT_EQ(store->find(old, kAlpha, job), StoreResult::NotFound);
  EXPECT_EQ(statusOf(*store, young, kBeta), JobStatus::Finished);
  EXPECT_EQ(statusOf(*store, waiting, kBeta), JobStatus::Queued) << "only ended jobs expire";
  EXPECT_EQ(store->expire(0ms), 1u);
  const JobCounts counts = store->counts();
  EXPECT_EQ(counts.queued, 1u);
  EXPECT_EQ(counts.finished + counts.failed + counts.running, 0u);
}

TEST_P(JobStoreTest, JobsOutliveTheStoreAndThoseUnendedRunAgain) {
  std::string finished, running, queued;
  {
    auto store = openStore();
    finished = create(*store, kAlpha);
    running = create(*store, kBeta, "running audio");
    queued = create(*store, kBeta);
    const auto first = store->claim(10s);
    ASSERT_TRUE(first);
    ASSERT_TRUE(store->finish(*first, Transcript{"play some music", {{"play", 0.5, 0.7}}}));
    ASSERT_TRUE(ended.waitFor(finished));
    ASSERT_TRUE(store->claim(10s));  // held when the store goes away
  }
  auto store = openStore();
  JobRecord job;
  ASSERT_EQ(store->find(finished, kAlpha, job), StoreResult::Done);
  EXPECT_EQ(job.status, JobStatus::Finished);
  EXPECT_EQ(job.transcript.text, "play some music");
  ASSERT_EQ(job.transcript.words.size(), 1u);
  EXPECT_DOUBLE_EQ(job.transcript.words[0].start, 0.5);
  EXPECT_EQ(store->find(finished, kBeta, job), StoreResult::NotFound) << "the owner is kept too";
  EXPECT_EQ(statusOf(*store, running, kBeta), JobStatus::Queued);
  const auto again = store->claim(10s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, running);
  EXPECT_EQ(readFile(again->audio), "running audio");
  const auto last = store->claim(10s);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->id, queued);
}

// PostgreSQL: one server for the test process, made when first needed; a database of its own
// for each test folder, so that a store opened again on the folder finds its jobs.
std::string databaseFor(const fs::path& dir) {
  static test::PostgresServer server;
  static std::map<fs::path, std::string> databases;
  auto [at, added] = databases.try_emplace(dir);
  if (added) at->second = server.url(server.freshDatabase());
  return at->second;
}

INSTANTIATE_TEST_SUITE_P(
    Backends, JobStoreTest,
    ::testing::Values(Backend{"folder",
                              [](const fs::path& dir) { return makeFolderStore(dir / "data"); }},
                      Backend{"postgresql",
                              [](const fs::path& dir) {
                                return makePostgresStore(databaseFor(dir), dir / "spool", 4);
                              }}),
    [](const auto& backend) { return std::string(backend.param.name); });

// -- the data folder

std::vector<fs::path> everything(const fs::path& dir) {
  std::vector<fs::path> found{dir};
  for (const auto& entry : fs::recursive_directory_iterator(dir)) found.push_back(entry.path());
  return found;
}

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(FolderStoreTest, ASecondStoreOnTheFolderIsRefusedAndTouchesNothing) {
  TempDir dir;
  auto first = makeFolderStore(dir / "data");
  std::string problem;
  ASSERT_TRUE(first->open(problem)) << problem;
  const std::string id = create(*first, kAlpha);
  const fs::path arriving = upload(*first, "half an upload");

  auto second = makeFolderStore(dir / "data");
  EXPECT_FALSE(second->open(problem));
  EXPECT_NE(problem.find("in use by another kel-speech-service (process " +
                         std::to_string(::getpid()) + ")"),
            std::string::npos)
      << problem;
  EXPECT_TRUE(fs::exists(arriving)) << "the first one's upload is left alone";
  EXPECT_EQ(readFile(arriving), "half an upload");
  std::string reason;
  EXPECT_FALSE(second->healthy(reason));
  bool unavailable = false;
  EXPECT_FALSE(second->create(upload(*first, "x"), kAlpha, unavailable, problem));
  EXPECT_FALSE(second->claim(10s));

  first.reset();  // closing lets go of the folder
  ASSERT_TRUE(second->open(problem)) << problem;
  EXPECT_EQ(statusOf(*second, id), JobStatus::Queued);
  EXPECT_FALSE(fs::exists(arriving)) << "an upload cut off by a stop is cleared at the start";
}

TEST(FolderStoreTest, FoldersAre0700AndFiles0600WhateverTheUmask) {
  TempDir dir;
  const mode_t previous = ::umask(0);
  {
    auto store = makeFolderStore(dir / "data");
    EndedJobs ended;
    ended.attach(*store);
    std::string problem;
    ASSERT_TRUE(store->open(problem)) << problem;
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
    fs::remove(arriving);
    for (const fs::path& path : everything(dir / "data")) {
      SCOPED_TRACE(path.string());
      EXPECT_EQ(modeOf(path), fs::is_directory(path) ? 0700u : 0600u);
    }
  }
  ::umask(previous);
}

TEST(FolderStoreTest, WhatACrashLeavesHalfMadeIsCleared) {
  TempDir dir;
  std::string kept;
  {
    auto store = makeFolderStore(dir / "data");
    std::string problem;
    ASSERT_TRUE(store->open(problem)) << problem;
    kept = create(*store, kAlpha);
  }
  const fs::path jobs = dir / "data" / "jobs";
  // An upload moved in but whose record was never written, a record cut short, a temporary
  // record of an end never renamed, a deletion half done.
  fs::create_directories(jobs / std::string(32, 'a'));
  writeFile(jobs / std::string(32, 'a') / "audio.wav", "never answered");
  fs::create_directories(jobs / std::string(32, 'b'));
  writeFile(jobs / std::string(32, 'b') / "job.json", "{\"jobID\": \"bbb");
  writeFile(jobs / kept / "job.json.tmp", "{\"status\": \"finished\"");
  fs::create_directories(dir / "data" / "trash" / std::string(32, 'c'));

  auto store = makeFolderStore(dir / "data");
  std::string problem;
  ASSERT_TRUE(store->open(problem)) << problem;
  std::vector<std::string> left;
  for (const fs::path& path : everything(dir / "data")) {
    left.push_back(fs::relative(path, dir / "data").string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".", "incoming", "jobs", "jobs/" + kept,
                                            "jobs/" + kept + "/audio.wav",
                                            "jobs/" + kept + "/job.json", "lock", "trash"}));
  EXPECT_EQ(statusOf(*store, kept), JobStatus::Queued);
  EXPECT_EQ(store->counts().queued, 1u);
}

// A small file system of the test's own, in a mount namespace of its own: as root directly,
// otherwise in a user namespace (which must come before any thread). False when neither works.
bool mountTinyFileSystem(const fs::path& at, std::size_t bytes) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWNS) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  return ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// Fills the file system at dir until it has no room left; the file that fills it.
fs::path fill(const fs::path& dir) {
  const fs::path filler = dir / "filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  const std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  for (std::size_t small = 512; small > 0; small /= 2) {
    while (::write(fd, block.data(), small) > 0) {
    }
  }
  ::close(fd);
  return filler;
}

TEST(FolderStoreTest, AnEndThatFindsTheDiskFullIsWrittenOnceThereIsRoomAndNothingIsLost) {
  TempDir dir;
  const fs::path small = dir / "small";
  fs::create_directories(small);
  if (!mountTinyFileSystem(small, 1u << 20)) {
    GTEST_SKIP() << "no mount namespace for a small file system: " << std::strerror(errno);
  }
  std::string finished;
  std::string queued;
  {
    auto store = makeFolderStore(small / "data");
    EndedJobs ended;
    ended.attach(*store);
    std::string problem;
    ASSERT_TRUE(store->open(problem)) << problem;
    finished = create(*store, kAlpha, std::string(20000, 'a'));
    queued = create(*store, kAlpha, std::string(20000, 'q'));
    const auto held = store->claim(10s);
    ASSERT_TRUE(held);

    const fs::path refused = upload(*store, std::string(20000, 'r'));
    const fs::path filler = fill(small);
    bool unavailable = false;
    EXPECT_FALSE(store->create(refused, kAlpha, unavailable, problem))
        << "the upload is in, but its record finds no room";
    EXPECT_TRUE(unavailable) << "a full disk may empty: the front end answers 503";
    EXPECT_NE(problem.find("No space left"), std::string::npos) << problem;
    fill(small);  // the refused upload's room is given back: take it too

    ASSERT_TRUE(store->finish(*held, Transcript{"turn on the kitchen light", {}}));
    EXPECT_FALSE(ended.waitFor(finished, 1500ms)) << "not written, so not told";
    EXPECT_EQ(statusOf(*store, finished), JobStatus::Running);
    std::string reason;
    EXPECT_FALSE(store->healthy(reason));
    EXPECT_NE(reason.find("No space left"), std::string::npos) << reason;

    fs::remove(filler);
    ASSERT_TRUE(ended.waitFor(finished, 5s)) << "written once there is room";
    EXPECT_EQ(statusOf(*store, finished), JobStatus::Finished);
    EXPECT_TRUE(store->healthy(reason)) << reason;
    // Nothing of the refused job is left behind, and the folder holds only the two jobs.
    std::size_t jobFolders = 0;
    for (const auto& entry : fs::directory_iterator(small / "data" / "jobs")) {
      (void)entry;
      ++jobFolders;
    }
    EXPECT_EQ(jobFolders, 2u);
  }
  auto store = makeFolderStore(small / "data");
  std::string problem;
  ASSERT_TRUE(store->open(problem)) << problem;
  JobRecord job;
  ASSERT_EQ(store->find(finished, kAlpha, job), StoreResult::Done);
  EXPECT_EQ(job.status, JobStatus::Finished);
  EXPECT_EQ(job.transcript.text, "turn on the kitchen light");
  EXPECT_EQ(statusOf(*store, queued), JobStatus::Queued);
}

}  // namespace
}  // namespace kel::service
