// kel-speech-service as its own process against hostile and many clients, over loopback only:
// slowloris, header floods, a thousand connections at once, a stop under attack, and a second
// instance on the same port or data folder. Each part is bounded in count and time.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/service_support.h"

namespace kel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Starts a request head that never ends; the caller drips more of it.
std::vector<int> slowClients(int port, const char* source, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = connectFrom(port, source);
    sendAll(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\n");
    fds.push_back(fd);
  }
  return fds;
}

class ServiceAbuseTest : public ::testing::Test {
 protected:
  void SetUp() override { raiseDescriptorLimit(); }
  std::vector<std::string> arguments(std::vector<std::string> more = {}) {
    std::vector<std::string> all{
        "--key-file", files.keyFile.string(), "--phrases", files.phraseFile.string(),
        "--data-dir", files.dataDir.string(), "--workers", "1"};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }
  ServiceFiles files;
};

TEST_F(ServiceAbuseTest, SlowlorisFromOneAddressIsCappedAtOnceWhileOthersAreAnswered) {
  ServiceProcess service(arguments(), files.dir / "service.log");
  const int port = service.port();
  std::vector<int> attackers;
  int refusedAtOnce = 0;
  for (int i = 0; i < 200; ++i) {
    const int fd = connectFrom(port, "127.0.0.2");
    sendAll(fd, "GET /healthz HTTP/1.1\r\n");
    // The first 64 are held; every one after is answered 503 (or closed) at once.
    if (i >= 64) refusedAtOnce += endsWithin(fd, 2s);
    attackers.push_back(fd);
  }
  EXPECT_EQ(refusedAtOnce, 136);

  std::chrono::nanoseconds slowest{0};
  for (int round = 0; round < 20; ++round) {
    for (const int fd : attackers) sendAll(fd, "X: y\r\n");
    const auto started = Clock::now();
    const Answer probe = get(port, "/healthz");
    slowest = std::max(slowest, Clock::now() - started);
    EXPECT_EQ(probe.status, 200);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(slowest, 1s);
  for (const int fd : attackers) ::close(fd);
}

TEST_F(ServiceAbuseTest, DrippingBodiesFromManyAddressesLeaveProbesAndKeyHoldersServed) {
  ServiceProcess service(arguments(), files.dir / "service.log");
  const int port = service.port();
  // 16 addresses of 64 connections each, every connection's cap; each starts an upload body.
  constexpr int kAddresses = 16;
  constexpr int kPerAddress = 64;
  constexpr int kBodiesPerAddress = kPerAddress / 8;
  const std::string head =
      uploadHead("Content-Length: 1000000\r\nContent-Type: multipart/form-data; boundary=----" +
                 std::string(kToken) + "\r\n");
  std::vector<int> attackers;
  for (int address = 0; address < kAddresses; ++address) {
    const std::string source = "127.0.0." + std::to_string(2 + address);
    for (int i = 0; i < kPerAddress; ++i) {
      const int fd = connectFrom(port, source.c_str());
      sendAll(fd, head + "-");
      attackers.push_back(fd);
    }
  }
  // Beyond its address's body slots, an upload is refused at once.
  const auto refused = [&] {
    int count = 0;
    for (const int fd : attackers) count += endsWithin(fd, 0ms);
    return count;
  };
  EXPECT_TRUE(
      waitUntil([&] { return refused() == kAddresses * (kPerAddress - kBodiesPerAddress); }, 10s))
      << refused();

  // The bodies drip a byte a second; probes and a key holder's upload from 127.0.0.1 pass.
  const std::string wav = readFile(speak(files.dir.path(), "what time is it", 16000));
  std::chrono::nanoseconds slowest{0};
  std::string id;
  auto drip = Clock::now();
  for (int second = 0; second < 3; ++second) {
    // The attack's pace, not a wait: a byte a second on every body.
    std::this_thread::sleep_until(drip);
    drip += 1s;
    for (const int fd : attackers) sendAll(fd, "-");
    for (int probe = 0; probe < 4; ++probe) {
      const auto started = Clock::now();
      EXPECT_EQ(get(port, "/healthz").status, 200);
      slowest = std::max(slowest, Clock::now() - started);
    }
    const Answer upload = roundTrip(port, uploadRequest(libraryForm(wav, kKeyAlpha)));
    EXPECT_EQ(upload.status, 200) << upload.body;
    id = nlohmann::json::parse(upload.body, nullptr, false).value("jobID", "");
  }
  EXPECT_LT(slowest, 1s);
  EXPECT_EQ(waitForStatus(port, id, kKeyAlpha, {"finished"}, 20s), "finished");
  for (const int fd : attackers) ::close(fd);
}

TEST_F(ServiceAbuseTest, HeaderFloodsAreCutOffAndLeaveTheMemoryAsItWas) {
  ServiceProcess service(arguments(), files.dir / "service.log");
  const int port = service.port();
  // Measured from a service that has served a request.
  ASSERT_EQ(get(port, "/healthz").status, 200);
  const std::size_t before = residentBytes(service.pid());
  std::atomic<std::size_t> highest{before};
  std::atomic<bool> flooding{true};
  std::thread watcher([&] {
    while (flooding) {
      highest = std::max<std::size_t>(highest, residentBytes(service.pid()));
      std::this_thread::sleep_for(10ms);
    }
  });
  std::vector<std::thread> floods;
  std::atomic<int> cutOff{0};
  for (int i = 0; i < 8; ++i) {
    floods.emplace_back([&] {
      const int fd = connectFrom(port);
      std::string lines = "GET /healthz HTTP/1.1\r\n";
      while (lines.size() < (1u << 20)) lines += "X-Flood: " + std::string(60, 'f') + "\r\n";
      std::size_t sent = 0;
      while (sent < (100u << 20)) {
        const ssize_t n = ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      cutOff += sent < (100u << 20);
      ::close(fd);
    });
  }
  for (auto& flood : floods) flood.join();
  flooding = false;
  watcher.join();
  EXPECT_EQ(cutOff, 8);
  EXPECT_LT(highest - before, 64u << 20) << "before " << before << ", highest " << highest;
  EXPECT_EQ(get(port, "/healthz").status, 200);
}

TEST_F(ServiceAbuseTest, AThousandConnectionsAtOnceAreAllAnsweredWithoutAReset) {
  ServiceProcess service(arguments({"--max-per-address", "1024"}), files.dir / "service.log");
  const int port = service.port();
  constexpr int kClients = 1000;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    const int fd = connectFrom(port);
    sendAll(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    fds.push_back(fd);
  }
  int answered = 0;
  int resets = 0;
  for (const int fd : fds) {
    bool reset = false;
    answered += parseAnswer(readToEnd(fd, &reset)).status == 200;
    resets += reset;
    ::close(fd);
  }
  EXPECT_EQ(answered, kClients);
  EXPECT_EQ(resets, 0);
}

TEST_F(ServiceAbuseTest, SigtermLetsTheRunningJobFinishAndUnderSlowlorisExitsInTime) {
  // About seven minutes of speech: a few seconds of decoding.
  const std::string wav =
      readFile(speak(files.dir.path(), "turn on the kitchen light", 16000, "repeat 299"));
  const std::string shortWav = readFile(speak(files.dir.path(), "what time is it", 16000));
  const auto uploadTwo = [&](int port) {
    // The long one runs on the one worker, a short one waits behind it.
    std::vector<std::string> ids;
    for (const std::string* one : {&wav, &shortWav}) {
      ids.push_back(
          nlohmann::json::parse(roundTrip(port, uploadRequest(libraryForm(*one, kKeyAlpha))).body)
              .value("jobID", ""));
      if (one == &wav) {
        EXPECT_EQ(waitForStatus(port, ids[0], kKeyAlpha, {"running"}, 10s), "running");
      }
    }
    return ids;
  };
  std::vector<std::string> unfinished;
  {
    // The default drain time: the running job finishes, the queued one stays queued.
    ServiceProcess service(arguments(), files.dir / "first.log");
    const auto ids = uploadTwo(service.port());
    const auto status = service.signalAndWait(SIGTERM, 30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    const std::string log = readFile(files.dir / "first.log");
    EXPECT_NE(log.find("job " + ids[0] + " finished"), std::string::npos) << log;
    EXPECT_EQ(log.find("job " + ids[1] + " running"), std::string::npos) << log;
    unfinished.push_back(ids[1]);
  }
  {
    // A drain time shorter than the job, under slowloris whose heads could be held for an hour:
    // out before the job ends, which proves the drain time was kept, and long before the hour.
    ServiceProcess service(arguments({"--drain-timeout", "200ms", "--header-timeout", "1h"}),
                           files.dir / "second.log");
    const int port = service.port();
    ASSERT_EQ(waitForStatus(port, unfinished[0], kKeyAlpha, {"finished"}, 20s), "finished");
    const auto ids = uploadTwo(port);
    unfinished = ids;
    const auto attackers = slowClients(port, "127.0.0.2", 60);
    const auto status = service.signalAndWait(SIGTERM, 60s);
    ASSERT_TRUE(status.has_value()) << "still running a minute after the drain time";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    const std::string log = readFile(files.dir / "second.log");
    EXPECT_EQ(log.find("job " + ids[0] + " finished"), std::string::npos) << log;
    int closed = 0;
    for (const int fd : attackers) {
      closed += endsWithin(fd, 0ms);
      ::close(fd);
    }
    EXPECT_EQ(closed, 60);
  }
  // Nothing accepted was lost: both run at the next start.
  ServiceProcess again(arguments(), files.dir / "third.log");
  for (const auto& id : unfinished) {
    EXPECT_EQ(waitForStatus(again.port(), id, kKeyAlpha, {"finished", "failed"}, 30s), "finished");
  }
}

TEST_F(ServiceAbuseTest, ASecondInstanceOnTheSamePortOrDataFolderIsRefusedAndTouchesNothing) {
  ServiceProcess first(arguments(), files.dir / "first.log");
  const std::string wav = readFile(speak(files.dir.path(), "what time is it", 16000));
  const Answer upload = roundTrip(first.port(), uploadRequest(libraryForm(wav, kKeyAlpha)));
  ASSERT_EQ(upload.status, 200);
  // Once the job has ended its files stay as they are.
  const std::string id = nlohmann::json::parse(upload.body).value("jobID", "");
  ASSERT_EQ(waitForStatus(first.port(), id, kKeyAlpha, {"finished"}, 30s), "finished");
  const auto stored = files.storedFiles();

  TempDir other;
  std::string output;
  EXPECT_EQ(runServiceToExit({"--key-file", files.keyFile.string(), "--phrases",
                              files.phraseFile.string(), "--data-dir", (other / "data").string(),
                              "--listen", "127.0.0.1:" + std::to_string(first.port())},
                             output),
            1);
  EXPECT_NE(output.find("cannot listen on 127.0.0.1:" + std::to_string(first.port())),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("in use"), std::string::npos) << output;

  std::vector<std::string> sameFolder = arguments({"--listen", "127.0.0.1:0"});
  EXPECT_EQ(runServiceToExit(sameFolder, output), 1);
  EXPECT_NE(output.find("in use by another kel-speech-service"), std::string::npos) << output;
  EXPECT_EQ(files.storedFiles(), stored);
  EXPECT_EQ(get(first.port(), "/healthz").status, 200);
}

TEST_F(ServiceAbuseTest, TheCommandLineRefusesAbsurdValuesAndTellsTheVersion) {
  std::string output;
  EXPECT_EQ(runServiceToExit({"--version"}, output), 0);
  EXPECT_EQ(output.rfind("kel-speech-service ", 0), 0u) << output;
  EXPECT_NE(output.find('.'), std::string::npos);
  for (const auto& [flag, value] :
       std::vector<std::pair<std::string, std::string>>{{"--read-timeout", "0"},
                                                        {"--header-timeout", "0"},
                                                        {"--keep", "0"},
                                                        {"--max-connections", "0"},
                                                        {"--log-level", "loud"}}) {
    SCOPED_TRACE(flag);
    EXPECT_EQ(runServiceToExit({"--key-file", files.keyFile.string(), flag, value}, output), 2);
    EXPECT_NE(output.find("bad value for " + flag), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace kel::test
