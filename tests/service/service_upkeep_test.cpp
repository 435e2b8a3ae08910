// What an operator does beside serving: makes keys, backs up a data folder while its store is
// open and starts on the copy, moves a data folder's jobs into PostgreSQL. The commands are the
// service's binary as the operator runs it; the folders are real stores.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

#include "service/api_keys.h"
#include "service/job_store.h"
#include "service/service_support.h"

namespace kel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// What a command printed on its standard output.
std::string printed(const std::string& arguments) {
  FILE* pipe = ::popen((std::string(KEL_SERVICE_BINARY) + " " + arguments).c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buffer[256];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << arguments;
  return out;
}

// A data folder's store, open (its lock held) as a running service holds it, with jobs of
// kKeyAlpha: one a phrase, in the order of kPhrases, and one of them ended.
struct FolderWithJobs {
  explicit FolderWithJobs(const ServiceFiles& files, std::size_t waiting)
      : store(service::makeSqliteStore(files.dataDir)) {
    EXPECT_TRUE(store->open().ok());
    const auto owner = service::ApiKeys::fromKeys({kKeyAlpha}).check(kKeyAlpha);
    for (std::size_t i = 0; i <= waiting; ++i) {
      const std::string& phrase = kPhrases[i % kPhrases.size()];
      const auto upload = speak(files.dir.path(), phrase, 16000);
      const auto id = store->create(upload, *owner, {});
      EXPECT_TRUE(id.ok());
      ids.push_back(*id);
      phrases.push_back(phrase);
    }
    // The first job ends before the copy: its result is what the copy keeps of it.
    const auto claimed = store->claim(30s);
    EXPECT_TRUE(claimed && claimed->id == ids.front());
    if (claimed) {
      EXPECT_TRUE(store->finish(*claimed, {"an earlier result", {}, 1.0}));
    }
    phrases.front() = "an earlier result";
  }

  std::unique_ptr<service::JobStore> store;
  std::vector<std::string> ids;
  std::vector<std::string> phrases;  // what each job's result says once it has ended
};

// Waits for each job to end and checks its text.
void expectFinished(int port, const FolderWithJobs& jobs) {
  for (std::size_t i = 0; i < jobs.ids.size(); ++i) {
    SCOPED_TRACE(jobs.ids[i]);
    json result;
    EXPECT_TRUE(waitUntil(
        [&] {
          const Answer answer = get(port, "/1/job/result/" + jobs.ids[i] + "?apikey=" + kKeyAlpha);
          result = json::parse(answer.body, nullptr, false);
          return answer.status == 200 && result.value("status", "") != "queued" &&
                 result.value("status", "") != "running";
        },
        120s));
    EXPECT_EQ(result.value("status", ""), "finished") << result.dump();
    EXPECT_EQ(result.value("text", ""), jobs.phrases[i]) << result.dump();
  }
}

TEST(ServiceUpkeepTest, NewKeysAreLongAndRandomAndShortKeysAreWarnedOfAtStartAndOnReload) {
  const std::string first = printed("--new-key");
  const std::string second = printed("--new-key");
  // 32 lower-case hex digits and the line's end.
  EXPECT_EQ(first.size(), 33u) << first;
  EXPECT_TRUE(first.ends_with('\n') &&
              std::all_of(first.begin(), first.end() - 1,
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      << first;
  EXPECT_NE(first, second);

  ServiceFiles files;
  writeFile(files.keyFile, first + "short-key\n");
  service::ServiceOptions options = testOptions(files);
  ServiceRunner service(options);
  const auto warned = [&] {
    std::size_t count = 0;
    for (const auto& line : service.logLines()) {
      count += line.find("1 of the keys in " + files.keyFile.string() +
                         " are shorter than 16 characters") != std::string::npos;
    }
    return count;
  };
  EXPECT_EQ(warned(), 1u);
  service.reload();
  EXPECT_EQ(warned(), 2u);
  writeFile(files.keyFile, first);
  service.reload();
  EXPECT_EQ(warned(), 2u);
}

TEST(ServiceUpkeepTest, ABackupTakenWhileJobsWaitRestoresWithEveryJobFinished) {
  ServiceFiles files;
  FolderWithJobs jobs(files, 5);
  const fs::path copy = files.dir / "backup";
  std::string output;
  ASSERT_EQ(runServiceToExit({"--data-dir", files.dataDir.string(), "--backup-to", copy.string()},
                             output),
            0)
      << output;
  EXPECT_NE(output.find("6 jobs, 5 of them not ended"), std::string::npos) << output;
  // The audio of the waiting jobs only; no lock, no upload on its way.
  std::vector<std::string> audio;
  for (const auto& entry : fs::directory_iterator(copy / "audio")) {
    audio.push_back(entry.path().stem().string());
  }
  std::sort(audio.begin(), audio.end());
  std::vector<std::string> waiting(jobs.ids.begin() + 1, jobs.ids.end());
  std::sort(waiting.begin(), waiting.end());
  EXPECT_EQ(audio, waiting);
  EXPECT_FALSE(fs::exists(copy / "lock"));

  // A second backup into the same folder would mix two: refused.
  EXPECT_EQ(runServiceToExit({"--data-dir", files.dataDir.string(), "--backup-to", copy.string()},
                             output),
            1);
  EXPECT_NE(output.find("exists already"), std::string::npos) << output;

  service::ServiceOptions options = testOptions(files);
  options.dataDir = copy;
  ServiceRunner restored(options);
  expectFinished(restored.port(), jobs);
}

TEST(ServiceUpkeepTest, AnImportMovesEveryJobIntoPostgresqlOnceAndAStartOnAFolderWithJobsWarns) {
  ServiceFiles files;
  const service::ServiceOptions shared = testOptions(files, StoreBackend::Postgres);
  auto jobs = std::make_unique<FolderWithJobs>(files, 3);
  jobs->store.reset();  // the service that kept the folder has stopped

  {
    // Started on the database with the folder as its spool, it says what it leaves behind.
    ServiceRunner forgetful(shared);
    bool warned = false;
    for (const auto& line : forgetful.logLines()) {
      warned |= line.find("holds jobs of its own store, which the --store does not serve") !=
                std::string::npos;
    }
    EXPECT_TRUE(warned);
  }

  std::string output;
  const std::vector<std::string> move = {"--store", shared.store, "--import-from",
                                         files.dataDir.string()};
  ASSERT_EQ(runServiceToExit(move, output), 0) << output;
  EXPECT_NE(output.find("moved 4 jobs from " + files.dataDir.string()), std::string::npos)
      << output;
  EXPECT_FALSE(fs::exists(files.dataDir / "jobs.db"));
  EXPECT_TRUE(fs::exists(files.dataDir / "jobs.db.moved"));
  // Once: the folder holds no jobs any more.
  EXPECT_EQ(runServiceToExit(move, output), 1);
  EXPECT_NE(output.find("holds no jobs"), std::string::npos) << output;

  service::ServiceOptions options = shared;
  options.dataDir = files.dir / "spool";
  ServiceRunner moved(options);
  for (const auto& line : moved.logLines()) EXPECT_EQ(line.find("holds jobs"), std::string::npos);
  expectFinished(moved.port(), *jobs);
}

}  // namespace
}  // namespace kel::test
