// What clients and a hostile data folder do to the service's slots and store, over loopback: each
// row sets the service up, does what an attacker or an accident does, checks the answers, and
// then the same process must answer /healthz as the row expects.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/service_support.h"

namespace kel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string metric(int port, const std::string& name) {
  return metricValue(get(port, "/metrics").body, name);
}

bool logged(ServiceRunner& service, const std::string& text) {
  for (const auto& line : service.logLines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

struct Row {
  const char* name;
  StoreBackend backend;
  // Before the service starts: its options and its data folder.
  std::function<void(service::ServiceOptions&, const ServiceFiles&)> before;
  // Against the running service.
  std::function<void(ServiceRunner&, const ServiceFiles&, const std::string& wav)> attack;
  int health;
};

// The data folder's files beside it, to tell that nothing outside was touched.
fs::path outsideOf(const ServiceFiles& files) {
  return files.dir / "outside";
}

void removeJournalFile(const ServiceFiles& files, const std::string& name, bool replace) {
  const fs::path path = files.dataDir / name;
  ASSERT_TRUE(fs::exists(path)) << path;
  if (replace) {
    fs::copy_file(path, files.dir / "copy");
    fs::rename(files.dir / "copy", path);
  } else {
    fs::remove(path);
  }
}

// After the store's files went: nothing is taken or answered from files nobody will read.
void storeRefusesEverything(ServiceRunner& service, const ServiceFiles& files,
                            const std::string& wav, const std::string& file, bool replace) {
  const Answer first = roundTrip(service.port(), uploadRequest(libraryForm(wav, kKeyAlpha)));
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = nlohmann::json::parse(first.body, nullptr, false).value("jobID", "");
  ASSERT_EQ(waitForStatus(service.port(), id, kKeyAlpha, {"finished"}, 60s), "finished");
  removeJournalFile(files, file, replace);

  const Answer health = get(service.port(), "/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_NE(health.body.find("the job store is unavailable"), std::string::npos) << health.body;
  EXPECT_TRUE(logged(service, file + " was removed or replaced while the service ran"));
  const Answer upload = roundTrip(service.port(), uploadRequest(libraryForm(wav, kKeyAlpha)));
  EXPECT_EQ(upload.status, 503) << upload.body;
  const Answer result =
      get(service.port(), "/1/job/result/" + id + "?apikey=" + std::string(kKeyAlpha));
  EXPECT_EQ(result.status, 503) << result.body;
  std::vector<std::string> audio;
  for (const auto& entry : fs::directory_iterator(files.dataDir / "audio")) {
    audio.push_back(entry.path().filename().string());
  }
  EXPECT_TRUE(audio.empty()) << "the refused upload's audio is gone: " << audio.front();
}

// A row's attack: a job is done, then file of the database is removed (or replaced by a copy).
auto vanishing(std::string file, bool replace) {
  return [file = std::move(file), replace](ServiceRunner& service, const ServiceFiles& files,
                                           const std::string& wav) {
    storeRefusesEverything(service, files, wav, file, replace);
  };
}

TEST(HostileStoreTest, EachRowIsAnsweredAndTheProcessStillAnswersHealth) {
  raiseDescriptorLimit();
  const ServiceFiles speech;
  const std::string spoken = readFile(speak(speech.dir.path(), "open the front door", 16000));
  const Row rows[] = {
      {"twenty transcriptions waiting hold none of the 16 upload slots", StoreBackend::Postgres,
       [](service::ServiceOptions& options, const ServiceFiles&) {
         // A front end whose workers are not there: its jobs wait, queued.
         options.role = service::ServiceRole::Front;
         options.maxBodies = 16;
       },
       [](ServiceRunner& service, const ServiceFiles&, const std::string& wav) {
         // In batches of half the slots, each once its bodies are whole: bodies still arriving
         // hold their slots, as they should, and twenty at once could find all sixteen taken.
         std::vector<int> waiting;
         for (int n = 0; n < 20; ++n) {
           const std::string source = "127.0.0." + std::to_string(2 + n);
           waiting.push_back(connectFrom(service.port(), source.c_str()));
           sendAll(waiting.back(), transcriptionRequest(wav));
           if (waiting.size() % 8 != 0 && waiting.size() != 20) continue;
           const std::string queued = std::to_string(waiting.size());
           ASSERT_TRUE(waitUntil(
               [&] { return metric(service.port(), "kel_jobs{state=\"queued\"}") == queued; }, 60s))
               << "every body of the batch was taken whole";
         }
         EXPECT_EQ(metric(service.port(), "kel_http_bodies_open"), "0");
         const int upload = connectFrom(service.port(), "127.0.0.40");
         sendAll(upload, uploadRequest(libraryForm(wav, kKeyAlpha)));
         const Answer taken = parseAnswer(readToEnd(upload));
         ::close(upload);
         EXPECT_EQ(taken.status, 200) << taken.body;
         for (const int fd : waiting) {
           EXPECT_FALSE(endsWithin(fd, 0ms)) << "still waiting for its job";
           ::close(fd);
         }
       },
       200},
      {"an earlier folder that is a link to another", StoreBackend::Folder,
       [](service::ServiceOptions&, const ServiceFiles& files) {
         fs::create_directories(outsideOf(files) / std::string(32, 'a'));
         writeFile(outsideOf(files) / std::string(32, 'a') / "job.json", "{}");
         writeFile(outsideOf(files) / "secret", "not the service's");
         fs::create_directories(files.dataDir);
         fs::create_directory_symlink(outsideOf(files), files.dataDir / "jobs");
       },
       [](ServiceRunner& service, const ServiceFiles& files, const std::string&) {
         EXPECT_TRUE(logged(service, "jobs is not imported (it is a symbolic link)"));
         EXPECT_TRUE(fs::is_symlink(files.dataDir / "unreadable" / "jobs"));
         EXPECT_EQ(readFile(outsideOf(files) / "secret"), "not the service's");
         EXPECT_TRUE(fs::exists(outsideOf(files) / std::string(32, 'a') / "job.json"));
       },
       200},
      {"an earlier record that is a FIFO", StoreBackend::Folder,
       [](service::ServiceOptions&, const ServiceFiles& files) {
         const fs::path job = files.dataDir / "jobs" / std::string(32, 'b');
         fs::create_directories(job);
         ASSERT_EQ(::mkfifo((job / "job.json").c_str(), 0600), 0);
       },
       [](ServiceRunner& service, const ServiceFiles& files, const std::string&) {
         EXPECT_TRUE(logged(service, "is not imported (job.json: it is not a regular file)"));
         EXPECT_TRUE(fs::is_fifo(files.dataDir / "unreadable" / std::string(32, 'b') / "job.json"));
       },
       200},
      {"the journal removed", StoreBackend::Folder, {}, vanishing("jobs.db-wal", false), 503},
      {"the journal's index replaced",
       StoreBackend::Folder,
       {},
       vanishing("jobs.db-shm", true),
       503},
      {"the database removed", StoreBackend::Folder, {}, vanishing("jobs.db", false), 503},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ServiceFiles files;
    service::ServiceOptions options = testOptions(files, row.backend);
    options.workers = 1;
    if (row.before) row.before(options, files);
    ServiceRunner service(options);
    row.attack(service, files, spoken);
    EXPECT_EQ(get(service.port(), "/healthz").status, row.health);
  }
}

}  // namespace
}  // namespace kel::test
