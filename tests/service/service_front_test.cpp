// The service's HTTP side over loopback: the limits on heads, bodies and connections, methods
// and paths, half-closed clients, result requests that wait without a thread, the health and
// metrics pages, deletion, expiry, key reloading and https.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/service_support.h"

namespace kel::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

json parsed(const Answer& answer) {
  return json::parse(answer.body, nullptr, false);
}

std::string jobIdOf(const Answer& answer) {
  const json document = parsed(answer);
  return document.is_object() ? document.value("jobID", "") : "";
}

void sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// True when the service closes or answers fd within limit.
bool endsWithin(int fd, std::chrono::milliseconds limit) {
  pollfd one{fd, POLLIN, 0};
  return ::poll(&one, 1, static_cast<int>(limit.count())) == 1;
}

void raiseDescriptorLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::string metricValue(const std::string& page, const std::string& name) {
  const auto at = page.find("\n" + name + " ");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 2;
  return page.substr(start, page.find('\n', start) - start);
}

class ServiceFrontTest : public ::testing::Test {
 protected:
  ServiceFiles files;
  std::unique_ptr<ServiceRunner> service;

  void startService(const std::function<void(service::ServiceOptions&)>& adjust = {}) {
    service::ServiceOptions options = testOptions(files);
    if (adjust) adjust(options);
    service = std::make_unique<ServiceRunner>(options);
  }
  int port() const { return service->port(); }
};

TEST_F(ServiceFrontTest, HeadsOverTheirLimitsAndWrongMethodsAreRefusedWithTheirReason) {
  startService();
  const std::string id(32, 'a');
  std::string manyLines;
  for (int i = 0; i < 100; ++i) manyLines += "X-Line-" + std::to_string(i) + ": x\r\n";
  std::string fewerLines;
  for (int i = 0; i < 98; ++i) fewerLines += "X-Line-" + std::to_string(i) + ": x\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* error;
    const char* allow = nullptr;
  };
  const Case cases[] = {
      {"a head over 32 KiB",
       "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(33 * 1024, 'b') + "\r\n\r\n",
       431, "over 32 KiB"},
      {"101 lines", "GET /healthz HTTP/1.1\r\n" + manyLines + "\r\n", 431, "more than 100 lines"},
      {"99 lines is fine", "GET /nowhere HTTP/1.1\r\n" + fewerLines + "\r\n", 404, "not found"},
      {"not HTTP", "HELLO THERE\r\n\r\n", 400, "malformed request head"},
      {"GET on the upload", "GET /1/api/async/recognizespeech/v1 HTTP/1.1\r\nHost: x\r\n\r\n", 405,
       "POST only", "POST"},
      {"PUT on the upload",
       "PUT /1/api/async/recognizespeech/v1 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405,
       "POST only", "POST"},
      {"POST on a status", "POST /1/job/status/" + id + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       405, "GET only", "GET"},
      {"GET on a job", "GET /1/job/" + id + " HTTP/1.1\r\n\r\n", 405, "DELETE only", "DELETE"},
      {"DELETE on the health page", "DELETE /healthz HTTP/1.1\r\n\r\n", 405, "GET only", "GET"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Answer answer = roundTrip(port(), test.request);
    EXPECT_EQ(answer.status, test.status) << answer.head;
    EXPECT_NE(parsed(answer).value("error", "").find(test.error), std::string::npos) << answer.body;
    if (test.allow) {
      EXPECT_NE(answer.head.find(std::string("\r\nAllow: ") + test.allow + "\r\n"),
                std::string::npos)
          << answer.head;
    }
  }
  // Each refusal is logged with its reason.
  bool logged = false;
  for (const auto& line : service->logLines())
    logged |= line.find("431 ") != std::string::npos &&
              line.find("more than 100 lines)") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(ServiceFrontTest, AHalfClosedClientIsAnsweredAndItsJobIsMade) {
  startService();
  const std::string wav = readFile(speak(files.dir.path(), "play some music", 16000));
  const Answer upload =
      roundTrip(port(), uploadRequest(libraryForm(wav, kKeyAlpha)), true, /*halfClose=*/true);
  ASSERT_EQ(upload.status, 200) << upload.body;
  const std::string id = jobIdOf(upload);
  const Answer result = roundTrip(
      port(), "GET /1/job/result/" + id + "?apikey=" + kKeyAlpha + " HTTP/1.1\r\n\r\n", true, true);
  EXPECT_EQ(parsed(result).value("text", ""), "play some music") << result.body;
}

TEST_F(ServiceFrontTest, AHeadDrippedByteByByteIsCutOffAtTheHeaderTimeout) {
  startService([](service::ServiceOptions& options) { options.headerTimeout = 1s; });
  const int fd = connectFrom(port());
  const std::string head = "GET /healthz HTTP/1.1\r\nX-Slow: " + std::string(200, 'z');
  const auto started = Clock::now();
  // A byte every 50 ms: never silent for long, and never done.
  bool closed = false;
  for (std::size_t i = 0; i < head.size() && !closed; ++i) {
    sendAll(fd, head.substr(i, 1));
    closed = endsWithin(fd, 50ms);
  }
  const auto took = Clock::now() - started;
  EXPECT_TRUE(closed);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  ::close(fd);
  EXPECT_EQ(get(port(), "/healthz").status, 200);
}

TEST_F(ServiceFrontTest, ConnectionsOverACapAreRefusedAtOnceAndOthersAreServed) {
  startService([](service::ServiceOptions& options) {
    options.maxConnections = 8;
    options.maxPerAddress = 4;
    options.headerTimeout = 60s;  // the held connections stay for the whole test
  });
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) held.push_back(connectFrom(port(), "127.0.0.2"));
  // Let the service count them before the next one comes.
  std::this_thread::sleep_for(100ms);
  const int overAddress = connectFrom(port(), "127.0.0.2");
  ASSERT_TRUE(endsWithin(overAddress, 2s));
  const Answer refused = parseAnswer(readToEnd(overAddress));
  ::close(overAddress);
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("connections, its limit"), std::string::npos) << refused.body;
  EXPECT_EQ(get(port(), "/healthz").status, 200);  // another address is served

  // Counted: the held ones and the metrics request itself, not the answered probe.
  EXPECT_EQ(metricValue(get(port(), "/metrics").body, "kel_http_connections_open"), "5");
  for (int i = 0; i < 4; ++i) held.push_back(connectFrom(port(), "127.0.0.3"));
  std::this_thread::sleep_for(100ms);
  const int overTotal = connectFrom(port(), "127.0.0.4");
  ASSERT_TRUE(endsWithin(overTotal, 2s));
  EXPECT_EQ(parseAnswer(readToEnd(overTotal)).status, 503);
  ::close(overTotal);
  for (const int fd : held) ::close(fd);
  std::this_thread::sleep_for(100ms);

  const std::string page = get(port(), "/metrics").body;
  EXPECT_EQ(metricValue(page, "kel_http_connections_refused_total{limit=\"address\"}"), "1")
      << page;
  EXPECT_EQ(metricValue(page, "kel_http_connections_refused_total{limit=\"total\"}"), "1");
}

TEST_F(ServiceFrontTest, ResultRequestsWaitWithoutHoldingAThreadAndAreAllWokenAtOnce) {
  raiseDescriptorLimit();
  constexpr int kWaiters = 1000;
  startService([](service::ServiceOptions& options) {
    options.workers = 1;
    options.maxBodyBytes = 64u << 20;
    options.resultWait = 60s;
  });
  // About ten minutes of speech: the one worker is busy with it for the whole test.
  const std::string longWav =
      readFile(speak(files.dir.path(), "turn on the kitchen light", 16000, "repeat 400"));
  const std::string id = jobIdOf(roundTrip(port(), uploadRequest(libraryForm(longWav, kKeyAlpha))));
  ASSERT_FALSE(id.empty());

  std::vector<int> waiters;
  const std::string request =
      "GET /1/job/result/" + id + "?apikey=" + kKeyAlpha + " HTTP/1.1\r\n\r\n";
  for (int i = 0; i < kWaiters; ++i) {
    // Spread over source addresses: each stays under the cap per address.
    const std::string source = "127.0.1." + std::to_string(1 + i / 50);
    const int fd = connectFrom(port(), source.c_str());
    sendAll(fd, request);
    waiters.push_back(fd);
  }
  const auto deadline = Clock::now() + 60s;
  while (metricValue(get(port(), "/metrics").body, "kel_http_results_waiting") !=
             std::to_string(kWaiters) &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(metricValue(get(port(), "/metrics").body, "kel_http_results_waiting"),
            std::to_string(kWaiters));

  const auto started = Clock::now();
  const Answer status = get(port(), "/1/job/status/" + id + "?apikey=" + kKeyAlpha);
  const auto took = Clock::now() - started;
  EXPECT_EQ(parsed(status).value("status", ""), "running") << status.body;
  // The figure to meet is 50 ms (the benchmark prints it); this bound leaves room for sanitizers.
  EXPECT_LT(took, 1s);

  // Deleting the job wakes every waiter at once: each is told it is gone.
  EXPECT_EQ(roundTrip(port(), "DELETE /1/job/" + id + "?apikey=" + kKeyAlpha + " HTTP/1.1\r\n\r\n")
                .status,
            200);
  int told = 0;
  for (const int fd : waiters) {
    told += parseAnswer(readToEnd(fd)).status == 404;
    ::close(fd);
  }
  EXPECT_EQ(told, kWaiters);
}

TEST_F(ServiceFrontTest, HealthMetricsAndDeletionServeTheirOwners) {
  startService();
  const Answer health = get(port(), "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(parsed(health), (json{{"status", "serving"}}));

  const std::string wav = readFile(speak(files.dir.path(), "open the front door", 22050));
  const std::string id = jobIdOf(roundTrip(port(), uploadRequest(libraryForm(wav, kKeyAlpha))));
  ASSERT_EQ(parsed(get(port(), "/1/job/result/" + id + "?apikey=" + kKeyAlpha)).value("status", ""),
            "finished");
  const Answer metrics = get(port(), "/metrics");
  EXPECT_NE(metrics.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
  EXPECT_EQ(metricValue(metrics.body, "kel_jobs{state=\"finished\"}"), "1") << metrics.body;
  EXPECT_EQ(metricValue(metrics.body, "kel_job_queue_depth"), "0");
  EXPECT_EQ(metricValue(metrics.body, "kel_job_decode_seconds_count"), "1");
  EXPECT_EQ(metricValue(metrics.body, "kel_job_decode_seconds_bucket{le=\"+Inf\"}"), "1");
  EXPECT_NE(metricValue(metrics.body, "kel_http_requests_total{status=\"200\"}"), "");

  const auto remove = [&](const char* key) {
    return roundTrip(port(),
                     "DELETE /1/job/" + id + "?apikey=" + key + " HTTP/1.1\r\nHost: x\r\n\r\n");
  };
  EXPECT_EQ(remove(kKeyBeta).status, 404);
  EXPECT_EQ(remove("nobody").status, 401);
  EXPECT_EQ(get(port(), "/1/job/status/" + id + "?apikey=" + kKeyAlpha).status, 200);
  const Answer removed = remove(kKeyAlpha);
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(get(port(), "/1/job/status/" + id + "?apikey=" + kKeyAlpha).status, 404);
  EXPECT_TRUE(files.storedFiles().empty()) << files.storedFiles().front();

  // Every job step is logged, with the decode time at its end.
  std::string log;
  for (const auto& line : service->logLines()) log += line + "\n";
  for (const std::string step : {" queued", " running", " finished, decoded in ", " deleted"}) {
    EXPECT_NE(log.find("job " + id + step), std::string::npos) << step << "\n" << log;
  }
}

TEST_F(ServiceFrontTest, EndedJobsExpireAfterTheKeepTime) {
  startService([](service::ServiceOptions& options) { options.keep = 1s; });
  const std::string wav = readFile(speak(files.dir.path(), "play some music", 16000));
  const std::string id = jobIdOf(roundTrip(port(), uploadRequest(libraryForm(wav, kKeyBeta))));
  ASSERT_EQ(waitForStatus(port(), id, kKeyBeta, {"finished"}, 20s), "finished");
  const auto deadline = Clock::now() + 10s;
  int status = 200;
  while (status == 200 && Clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    status = get(port(), "/1/job/status/" + id + "?apikey=" + kKeyBeta).status;
  }
  EXPECT_EQ(status, 404);
  // The job is forgotten before its files go: they follow within moments (a folder that goes
  // while it is being listed makes the listing throw).
  const auto stillStored = [&] {
    try {
      return !files.storedFiles().empty();
    } catch (const std::filesystem::filesystem_error&) {
      return true;
    }
  };
  while (stillStored() && Clock::now() < deadline + 5s) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(files.storedFiles().empty());
}

TEST_F(ServiceFrontTest, ReloadedKeysTakeEffectAndABrokenKeyFileKeepsTheOldOnes) {
  startService();
  // A made-up job: 404 means the key was accepted, 401 that it was not.
  const std::string target = "/1/job/status/" + std::string(32, '0') + "?apikey=";
  writeFile(files.keyFile, "gamma-key-1111\n");
  EXPECT_EQ(get(port(), target + "gamma-key-1111").status, 401);
  service->reload();
  EXPECT_EQ(get(port(), target + "gamma-key-1111").status, 404);
  EXPECT_EQ(get(port(), target + kKeyAlpha).status, 401);

  std::filesystem::remove(files.keyFile);
  service->reload();
  EXPECT_EQ(get(port(), target + "gamma-key-1111").status, 404);
  std::string log;
  for (const auto& line : service->logLines()) log += line + "\n";
  EXPECT_NE(log.find("keys reloaded: 1 accepted"), std::string::npos) << log;
  EXPECT_NE(log.find("keys not reloaded, 1 still accepted"), std::string::npos) << log;
  EXPECT_EQ(log.find("gamma-key"), std::string::npos);
}

TEST_F(ServiceFrontTest, HttpsIsServedWithTheGivenCertificate) {
  const auto tls = files.dir / "tls";
  std::filesystem::create_directories(tls);
  const std::string dir = tls.string();
  const std::string commands =
      "cd '" + dir +
      "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj /CN=kel-test-ca"
      " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
      "-subj /CN=127.0.0.1"
      " && printf 'subjectAltName=IP:127.0.0.1\\n' > san"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
      "-out server.pem -days 2 -extfile san";
  ASSERT_EQ(std::system((commands + " >/dev/null 2>&1").c_str()), 0) << "openssl is needed";
  startService([&](service::ServiceOptions& options) {
    options.tlsCert = tls / "server.pem";
    options.tlsKey = tls / "server.key";
  });
  const std::string url = "https://127.0.0.1:" + std::to_string(port());
  const auto curl = [&](const std::string& arguments) {
    const std::string out = (files.dir / "curl.out").string();
    const int status = std::system(("curl -s -o '" + out + "' -w '%{http_code}' " + arguments +
                                    " > '" + out + ".code' 2>/dev/null")
                                       .c_str());
    return std::make_pair(WEXITSTATUS(status), readFile(out + ".code"));
  };
  EXPECT_EQ(curl("--cacert '" + dir + "/ca.pem' " + url + "/healthz"),
            std::make_pair(0, std::string("200")));
  // Without the test's CA the certificate is not trusted; plain HTTP is not spoken.
  EXPECT_NE(curl(url + "/healthz").first, 0);
  EXPECT_NE(curl("--max-time 5 http://127.0.0.1:" + std::to_string(port()) + "/healthz").second,
            "200");
  const std::string wav = readFile(speak(files.dir.path(), "what time is it", 16000));
  writeFile(files.dir / "upload.wav", wav);
  const auto upload =
      curl("--cacert '" + dir + "/ca.pem' -F file=@'" + (files.dir / "upload.wav").string() +
           "' -F apikey=" + kKeyAlpha + " " + url + "/1/api/async/recognizespeech/v1");
  EXPECT_EQ(upload.second, "200");
}

}  // namespace
}  // namespace kel::test
