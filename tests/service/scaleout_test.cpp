// kel-speech-service scaled out on this one machine: one PostgreSQL server made for the test, two
// front ends and three workers, each a process of its own, as they would run on several
// machines. Any front end answers for any job; a worker killed in the middle of a job leaves it to
// another; a database that stops and comes back loses no accepted job.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/postgres_server.h"
#include "service/service_support.h"

namespace kel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// One node of the cluster: kel-speech-service in a role, as a process of its own.
using Node = ServiceProcess;

// The database, two front ends and three workers.
class ScaleOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::vector<std::string> common = {"--store",    server.url(),
                                             "--key-file", files.keyFile.string(),
                                             "--phrases",  files.phraseFile.string(),
                                             "--lease",    "5"};
    for (int n = 0; n < 2; ++n) {
      auto arguments = common;
      const std::string name = "front-" + std::to_string(n);
      arguments.insert(arguments.end(), {"--role", "front", "--listen", "127.0.0.1:0", "--data-dir",
                                         (files.dir / name).string()});
      fronts.push_back(
          std::make_unique<Node>(arguments, files.dir / (name + ".log"), "listening on"));
    }
    for (int n = 0; n < 3; ++n) {
      auto arguments = common;
      const std::string name = "worker-" + std::to_string(n);
      arguments.insert(arguments.end(), {"--role", "worker", "--workers", "1", "--data-dir",
                                         (files.dir / name).string()});
      workers.push_back(
          std::make_unique<Node>(arguments, files.dir / (name + ".log"), "decoding with"));
    }
  }

  // Uploads through a front end: the job's id, or empty with the answer's status in status.
  std::string upload(int port, const std::string& wav, int* status = nullptr) {
    const Answer answer = roundTrip(port, uploadRequest(libraryForm(wav, kKeyAlpha)));
    if (status) *status = answer.status;
    const json document = json::parse(answer.body, nullptr, false);
    return answer.status == 200 && document.is_object() ? document.value("jobID", "") : "";
  }

  json result(int port, const std::string& id) {
    return json::parse(get(port, "/1/job/result/" + id + "?apikey=" + kKeyAlpha).body, nullptr,
                       false);
  }

  // Waits (bounded) until the job has ended, as seen through the front end.
  json ended(int port, const std::string& id, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    json document;
    while (std::chrono::steady_clock::now() < deadline) {
      document = result(port, id);
      const std::string status = document.is_object() ? document.value("status", "") : "";
      if (status == "finished" || status == "failed") return document;
      std::this_thread::sleep_for(50ms);
    }
    return document;
  }

  ServiceFiles files;
  PostgresServer server;
  std::vector<std::unique_ptr<Node>> fronts;
  std::vector<std::unique_ptr<Node>> workers;
};

TEST_F(ScaleOutTest, AnyFrontEndAnswersForAnyJobAndTheWorkersShareTheQueue) {
  const int a = fronts[0]->port();
  const int b = fronts[1]->port();
  std::map<std::string, std::string> said;  // job id: the phrase spoken
  for (int n = 0; n < 12; ++n) {
    const std::string& phrase = kPhrases[static_cast<std::size_t>(n) % kPhrases.size()];
    const std::string wav = readFile(speak(files.dir.path(), phrase, 16000));
    const std::string id = upload(n % 2 ? b : a, wav);
    ASSERT_FALSE(id.empty());
    said[id] = phrase;
  }
  for (const auto& [id, phrase] : said) {
    // Read through the front end the job did not arrive through, and through both.
    const json done = ended(b, id);
    EXPECT_EQ(done.value("status", ""), "finished") << done.dump();
    EXPECT_EQ(done.value("text", ""), phrase);
    EXPECT_EQ(result(a, id).value("text", ""), phrase);
  }
  int busy = 0;
  for (const auto& worker : workers) {
    if (worker->logged(" finished")) ++busy;
  }
  EXPECT_GE(busy, 2) << "the queue is shared by the workers";

  const std::string first = said.begin()->first;
  EXPECT_EQ(get(b, "/1/job/status/" + first + "?apikey=" + kKeyBeta).status, 404)
      << "another key does not see the job through any front end";
  EXPECT_EQ(roundTrip(b, "DELETE /1/job/" + first + "?apikey=" + kKeyAlpha +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                .status,
            200);
  EXPECT_EQ(get(a, "/1/job/status/" + first + "?apikey=" + kKeyAlpha).status, 404)
      << "deleted through one front end, gone through the other";
}

TEST_F(ScaleOutTest, AJobWhoseWorkerIsKilledMidwayFinishesOnAnotherOnce) {
  // Two minutes of speech: long enough to be caught in the middle of its decoding.
  const std::string wav =
      readFile(speak(files.dir.path(), "turn on the kitchen light", 16000, "repeat 80"));
  const std::string id = upload(fronts[0]->port(), wav);
  ASSERT_FALSE(id.empty());
  const std::string running = "job " + id + " running";
  Node* holder = nullptr;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!holder && std::chrono::steady_clock::now() < deadline) {
    for (const auto& worker : workers) {
      if (worker->logged(running)) holder = worker.get();
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(holder) << "no worker took the job";
  holder->kill();
  const std::string killedLog = holder->log();

  const json done = ended(fronts[1]->port(), id, 90s);
  const std::string status = done.value("status", "");
  EXPECT_TRUE(status == "finished" || status == "failed") << done.dump();
  EXPECT_EQ(killedLog.find("job " + id + " finished"), std::string::npos)
      << "the job was caught before its end";
  int ends = 0;
  int takers = 0;
  for (const auto& worker : workers) {
    if (worker.get() == holder) continue;
    if (worker->logged(running)) ++takers;
    if (worker->logged("job " + id + " finished") || worker->logged("job " + id + " failed")) {
      ++ends;
    }
  }
  EXPECT_GE(takers, 1) << "another worker took the job over";
  EXPECT_EQ(ends, 1) << "the job ended once";
  EXPECT_EQ(result(fronts[0]->port(), id), done) << "both front ends give the one result";

  // The two workers left go on.
  const std::string next =
      upload(fronts[1]->port(), readFile(speak(files.dir.path(), "what time is it", 16000)));
  EXPECT_EQ(ended(fronts[0]->port(), next).value("text", ""), "what time is it");
}

TEST_F(ScaleOutTest, ADatabaseThatStopsAndComesBackLosesNoAcceptedJob) {
  const int a = fronts[0]->port();
  const int b = fronts[1]->port();
  const std::string wav = readFile(speak(files.dir.path(), "open the front door", 16000));
  std::mutex mutex;
  std::vector<std::string> accepted;
  std::map<int, int> answers;  // status: how many uploads got it
  std::atomic<bool> uploading{true};
  std::thread client([&] {
    for (int n = 0; uploading; ++n) {
      int status = 0;
      const std::string id = upload(n % 2 ? b : a, wav, &status);
      std::lock_guard lock(mutex);
      ++answers[status];
      if (!id.empty()) accepted.push_back(id);
      std::this_thread::sleep_for(40ms);
    }
  });

  // Bounded waits that end as soon as what they wait for has happened: a loaded machine only
  // makes them longer.
  const auto acceptedSoFar = [&] {
    std::lock_guard lock(mutex);
    return accepted.size();
  };
  const auto refusedSoFar = [&] {
    std::lock_guard lock(mutex);
    return answers[503];
  };
  const auto waitUntil = [](const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  };
  const bool acceptingFirst = waitUntil([&] { return acceptedSoFar() >= 10; }, 60s);
  server.stop();
  const bool saidUnhealthy = waitUntil([&] { return get(b, "/healthz").status == 503; }, 30s);
  // The outage lasts until uploads on both front ends have met it.
  const int refusedBefore = refusedSoFar();
  const bool refusedMeanwhile = waitUntil([&] { return refusedSoFar() >= refusedBefore + 4; }, 30s);
  server.start();
  const bool healthyAgain = waitUntil(
      [&] { return get(a, "/healthz").status == 200 && get(b, "/healthz").status == 200; }, 60s);
  const std::size_t beforeTheRestart = acceptedSoFar();
  const bool acceptingAgain =
      waitUntil([&] { return acceptedSoFar() >= beforeTheRestart + 10; }, 60s);
  uploading = false;
  client.join();

  EXPECT_TRUE(acceptingFirst) << "uploads are accepted before the stop";
  EXPECT_TRUE(acceptingAgain) << "and again after it";
  EXPECT_TRUE(saidUnhealthy) << "/healthz tells that the database is away";
  EXPECT_TRUE(refusedMeanwhile) << "uploads meanwhile are refused as unavailable";
  EXPECT_TRUE(healthyAgain) << "and that it is back";
  EXPECT_GT(answers[503], 0) << "uploads meanwhile are refused as unavailable";
  for (const auto& [status, count] : answers) {
    EXPECT_TRUE(status == 200 || status == 503) << count << " uploads answered " << status;
  }
  ASSERT_GE(accepted.size(), 20u);
  for (std::size_t n = 0; n < accepted.size(); ++n) {
    const json done = ended(n % 2 ? a : b, accepted[n]);
    EXPECT_EQ(done.value("text", ""), "open the front door") << accepted[n] << " " << done.dump();
  }
}

}  // namespace
}  // namespace kel::test
