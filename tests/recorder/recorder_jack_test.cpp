// Recording through the real ALSA library from a source that a reader can poll, as a sound card
// is: a JACK server with its dummy driver behind ALSA's jack plugin (see support/jack_server.h).
// The dummy driver captures silence, so these tests look at timing: how often the capture
// thread wakes, how soon Stop ends the capture, and that the audio held at Stop is kept.
//
// Where no JACK server can run (an emulated architecture, say) the tests are skipped, unless
// KEL_REQUIRE_JACK=1 says the server must be there.
#include <alsa/asoundlib.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kel.h"
#include "support/jack_server.h"
#include "support/wide.h"

namespace kel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::TempDir;
using test::widePath;

constexpr double kRate = 44100;

// The recorder's capture thread, found by its name.
struct ThreadCounts {
  bool found = false;
  double cpuSeconds = 0;
  long long wakeups = 0;  // voluntary context switches: each sleep in poll() is one
};

ThreadCounts captureThread() {
  ThreadCounts counts;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return counts;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::string comm;
    std::getline(std::ifstream(task + "/comm"), comm);
    if (comm != "kel-capture") continue;
    counts.found = true;
    unsigned long long runNs = 0;
    std::ifstream(task + "/schedstat") >> runNs;
    counts.cpuSeconds = static_cast<double>(runNs) * 1e-9;
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        counts.wakeups = std::stoll(line.substr(24));
    }
  }
  ::closedir(tasks);
  return counts;
}

double millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

class JackCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<test::JackDummyServer>();
    std::string problem = server_->problem();
    if (server_->running()) {
      server_->useAsAlsaDefault(dir / "asound.conf");
      // The jack plugin is a module of this architecture's ALSA library; it may be missing.
      snd_pcm_t* pcm = nullptr;
      if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) == 0) {
        snd_pcm_close(pcm);
      } else {
        problem = "ALSA's jack plugin cannot be opened (Debian package libasound2-plugins)";
      }
    }
    if (!problem.empty()) {
      if (test::jackRequired()) FAIL() << problem;
      GTEST_SKIP() << problem;
    }
  }

  TempDir dir;
  std::filesystem::path wave = dir / "rec.wav";
  std::unique_ptr<test::JackDummyServer> server_;
};

TEST_F(JackCapture, TheCaptureThreadSleepsBetweenPeriods) {
  ASSERT_EQ(KelSoundRecorderStart(widePath(wave).c_str()), KEL_SUCCESS);
  std::this_thread::sleep_for(300ms);  // past the start of the capture
  const ThreadCounts before = captureThread();
  const auto from = Clock::now();
  std::this_thread::sleep_for(2s);
  const ThreadCounts after = captureThread();
  const double elapsed = std::chrono::duration<double>(Clock::now() - from).count();
  EXPECT_GT(KelSoundRecorderStop(), 0);

  ASSERT_TRUE(before.found && after.found) << "no thread named kel-capture";
  const double wakeupsPerSecond = static_cast<double>(after.wakeups - before.wakeups) / elapsed;
  const double cpuPerSecond = (after.cpuSeconds - before.cpuSeconds) / elapsed;
  // Ten periods a second, and a wake for each; 10 ms periods would give a hundred.
  EXPECT_LE(wakeupsPerSecond, 20) << "the capture thread wakes more often than once a period";
  EXPECT_GE(wakeupsPerSecond, 5) << "the capture thread does not wait for its periods";
  // A thread that polls without sleeping spends the whole second; sanitizers slow it tenfold.
  EXPECT_LT(cpuPerSecond, 0.05) << cpuPerSecond * 1000 << " ms of CPU per second";
}

TEST_F(JackCapture, StopEndsTheCaptureAtOnceAndKeepsWhatTheDeviceHeld) {
  // Stops at moments spread over a 100 ms period. Without the read at stop a recording ends
  // where the last whole period did, on average half a period short; a stop that waits for the
  // period in progress takes half a period on average. Medians keep a stray slow run out.
  constexpr int kRuns = 7;
  std::vector<double> shortBy, stopTook;
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_EQ(KelSoundRecorderStart(widePath(wave).c_str()), KEL_SUCCESS);
    const auto started = Clock::now();
    std::this_thread::sleep_for(600ms + i * 100ms / kRuns);
    const auto called = Clock::now();
    const std::int32_t dataBytes = KelSoundRecorderStop();
    stopTook.push_back(millis(Clock::now() - called));
    const double recordedMs = dataBytes / 2 / kRate * 1000;
    shortBy.push_back(millis(called - started) - recordedMs);
    EXPECT_EQ(dataBytes % 2, 0);
  }
  std::sort(shortBy.begin(), shortBy.end());
  std::sort(stopTook.begin(), stopTook.end());
  auto list = [](const std::vector<double>& values) {
    std::string text;
    for (double value : values) text += std::to_string(static_cast<int>(value)) + " ";
    return text;
  };
  // The source delivers in JACK cycles of 23 ms: a recording may be that much short.
  EXPECT_LT(shortBy[kRuns / 2], 30) << "ms the recordings are short of the time between Start "
                                       "and Stop, sorted: "
                                    << list(shortBy);
  EXPECT_LT(stopTook[kRuns / 2], 25) << "ms Stop took, sorted: " << list(stopTook);
}

}  // namespace
}  // namespace kel
