// Audio input under Wine with a capture device that delivers silence as fast as it is read (the
// null ALSA device behind Wine's ALSA driver): the wave-input backend's contract, then the DLL's
// recorder through it.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "library.h"
#include "platform/stream.h"
#include "platform/wave_in.h"
#include "recorder/recorder.h"
#include "support/failure_plan.h"
#include "support/wide.h"

namespace {

using namespace kel::platform;
using kel::test::readFile;
using kel::test::TempDir;
using kel::wintest::exported;

// Checks the wave-input backend on a real device, then the recorder above it, first through the
// DLL's exports and then through a wrapper that makes a chosen call fail. The listener stores the
// device's messages under a mutex, since they may arrive on another thread; tests wait on its
// condition variable or read the list once stop or close has returned. A buffer goes through
// prepare, addBuffer and its data message, and can be unprepared only when it is no longer queued.
// Buffers and listener must stay alive until close returns.
constexpr WaveFormat kFormat{kWaveFormatPcm, 1, 44100, 88200, 2, 16, 0};

// What the callback saw, in order.
struct Seen {
  std::uint32_t message;
  WaveBuffer* buffer;
  std::uint32_t bytes;
  bool onCallingThread;
};

// Shared by the test's thread and the callback, with the mutex guarding the list, the flags and
// the counter. It has to be constructed on the thread that drives the device, because
// callingThread is taken at that moment.
struct Listener {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Seen> seen;
  DWORD callingThread = ::GetCurrentThreadId();
  bool inCallback = false;
  bool overlapped = false;
  WaveIn* waveIn = nullptr;
  int handBacks = 0;  // buffers to give straight back from the callback

  static void callback(WaveInHandle device, std::uint32_t message, std::uintptr_t instance,
                       std::uintptr_t param1, std::uintptr_t /*param2*/) {
    auto& self = *reinterpret_cast<Listener*>(instance);
    std::unique_lock lock(self.mutex);
    // inCallback stays true while the lock is released further down, so a second callback entering
    // in that stretch is noticed here.
    if (self.inCallback) self.overlapped = true;
    self.inCallback = true;
    auto* buffer = reinterpret_cast<WaveBuffer*>(param1);
    // param1 is followed as a buffer only for kWaveInData; for other messages the pointer is
    // stored but not read through.
    self.seen.push_back({message, buffer, message == kWaveInData ? buffer->bytesRecorded : 0,
                         ::GetCurrentThreadId() == self.callingThread});
    const bool handBack = message == kWaveInData && self.handBacks > 0;
    if (handBack) --self.handBacks;
    // Released before calling into the device: a callback arriving during addBuffer could
    // otherwise not enter, and the overlap would go unseen.
    lock.unlock();
    if (handBack) {
      EXPECT_EQ(self.waveIn->addBuffer(device, *buffer), kWaveInOk);
    }
    lock.lock();
    self.inCallback = false;
    self.changed.notify_all();
  }

  // Takes no lock, so the caller must hold the mutex. The wait predicate runs with it held, and
  // locking again here would deadlock.
  std::size_t dataMessages() {
    std::size_t count = 0;
    for (const Seen& s : seen) count += s.message == kWaveInData;
    return count;
  }
};

TEST(WindowsWaveIn, BuffersComeBackInOrderOffTheCallingThreadAndStopReturnsTheOneBeingFilled) {
  WaveIn& waveIn = systemWaveIn();
  Listener listener;
  listener.waveIn = &waveIn;
  listener.handBacks = 1;  // the short buffer goes straight back, behind the long one
  WaveInHandle device = nullptr;
  ASSERT_EQ(waveIn.open(device, kFormat, &Listener::callback,
                        reinterpret_cast<std::uintptr_t>(&listener)),
            kWaveInOk);
  ASSERT_NE(device, nullptr);

  // A tenth of a second, and a hundred seconds: the long one is still filling when stop comes.
  std::vector<unsigned char> shortMemory(8820);
  // kFormat takes 44100 samples of 2 bytes, 88200 bytes a second: 8820 bytes last 0.1 s and
  // 8820000 last 100 s.
  std::vector<unsigned char> longMemory(8820000);
  WaveBuffer shortBuffer{};
  shortBuffer.data = shortMemory.data();
  shortBuffer.bufferLength = 8820;
  WaveBuffer longBuffer{};
  longBuffer.data = longMemory.data();
  longBuffer.bufferLength = 8820000;
  // The refused call must leave the buffer unqueued, since the loop below prepares and adds the
  // same one.
  EXPECT_EQ(waveIn.addBuffer(device, shortBuffer), kWaveInNotPrepared);
  for (WaveBuffer* buffer : {&shortBuffer, &longBuffer}) {
    ASSERT_EQ(waveIn.prepare(device, *buffer), kWaveInOk);
    ASSERT_EQ(waveIn.addBuffer(device, *buffer), kWaveInOk);
  }
  // Once queued, a buffer belongs to the device: it can be neither queued twice nor unprepared.
  EXPECT_EQ(waveIn.addBuffer(device, shortBuffer), kWaveInStillQueued);
  EXPECT_EQ(waveIn.unprepare(device, shortBuffer), kWaveInStillQueued);
  ASSERT_EQ(waveIn.start(device), kWaveInOk);
  EXPECT_EQ(waveIn.start(device), kWaveInOk);  // already capturing

  {
    std::unique_lock lock(listener.mutex);
    // The limit keeps a device that delivers nothing from hanging the test.
    ASSERT_TRUE(listener.changed.wait_for(lock, std::chrono::seconds(10),
                                          [&] { return listener.dataMessages() >= 1; }));
  }
  // Called after the listener's lock is released, because stop hands back the long buffer through
  // the callback, which needs that mutex.
  ASSERT_EQ(waveIn.stop(device), kWaveInOk);
  {
    std::lock_guard lock(listener.mutex);
    // The count is checked right after stop, so the message must have been delivered by the time
    // stop returns. The short buffer, queued again from the callback, does not come back yet.
    ASSERT_EQ(listener.dataMessages(), 2u) << "stop returns the buffer being filled, and only it";
  }
  EXPECT_EQ(waveIn.stop(device), kWaveInOk);  // not capturing: nothing comes back
  EXPECT_EQ(waveIn.unprepare(device, longBuffer), kWaveInOk);
  ASSERT_EQ(waveIn.close(device), kWaveInOk);  // gives back the short buffer, still queued

  std::lock_guard lock(listener.mutex);
  EXPECT_FALSE(listener.overlapped);
  // Opened, the short buffer full, the long one partly filled, the short one again at close,
  // closed.
  ASSERT_EQ(listener.seen.size(), 5u);
  EXPECT_EQ(listener.seen[0].message, kWaveInOpened);
  struct Expected {
    WaveBuffer* buffer;
    bool full;
  };
  const Expected returns[] = {{&shortBuffer, true}, {&longBuffer, false}, {&shortBuffer, false}};
  for (std::size_t i = 0; i < 3; ++i) {
    // Entry 0 is the opened message, so the three returns are entries 1 to 3.
    const Seen& s = listener.seen[i + 1];
    SCOPED_TRACE(i);
    EXPECT_EQ(s.message, kWaveInData);
    EXPECT_FALSE(s.onCallingThread);
    EXPECT_EQ(s.buffer, returns[i].buffer);
    // A sample takes 2 bytes, so even a partly filled buffer must end on a whole sample.
    EXPECT_EQ(s.bytes % 2, 0u);
    if (returns[i].full) {
      EXPECT_EQ(s.bytes, s.buffer->bufferLength);
    } else {
      EXPECT_LT(s.bytes, s.buffer->bufferLength);
    }
  }
  EXPECT_EQ(listener.seen[4].message, kWaveInClosed);
  for (const WaveBuffer* buffer : {&shortBuffer, &longBuffer}) {
    // Both buffers must end in the same state, whether stop or close returned them last: out of
    // the queue and marked done.
    EXPECT_EQ(buffer->flags & kWaveBufferQueued, 0u);
    EXPECT_NE(buffer->flags & kWaveBufferDone, 0u);
  }
}

TEST(WindowsWaveIn, CloseReturnsTheQueuedBuffersBeforeItsLastMessage) {
  WaveIn& waveIn = systemWaveIn();
  Listener listener;
  listener.waveIn = &waveIn;
  WaveInHandle device = nullptr;
  ASSERT_EQ(waveIn.open(device, kFormat, &Listener::callback,
                        reinterpret_cast<std::uintptr_t>(&listener)),
            kWaveInOk);
  std::vector<unsigned char> memory(88200);
  WaveBuffer buffer{};
  buffer.data = memory.data();
  buffer.bufferLength = 88200;
  ASSERT_EQ(waveIn.prepare(device, buffer), kWaveInOk);
  ASSERT_EQ(waveIn.addBuffer(device, buffer), kWaveInOk);
  ASSERT_EQ(waveIn.close(device), kWaveInOk);  // never started
  std::lock_guard lock(listener.mutex);
  ASSERT_EQ(listener.seen.size(), 3u);
  EXPECT_EQ(listener.seen[0].message, kWaveInOpened);
  EXPECT_EQ(listener.seen[1].message, kWaveInData);
  EXPECT_EQ(listener.seen[1].buffer, &buffer);
  // The device was never started, so the buffer comes back with nothing in it.
  EXPECT_EQ(listener.seen[1].bytes, 0u);
  EXPECT_EQ(listener.seen[2].message, kWaveInClosed);
}

// memcpy works at offsets that are not aligned. The bytes are taken in the machine's own order,
// which on little-endian Windows matches the WAV format; at + 4 must not exceed the string's size.
std::uint32_t u32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

TEST(WindowsRecording, RecordsWholeSecondsAndTheLastPartOneRecordingAfterAnother) {
  auto start = exported<kel::wintest::StartFunction>("KelSoundRecorderStart");
  auto stop = exported<kel::wintest::StopFunction>("KelSoundRecorderStop");
  TempDir dir;
  for (int take = 0; take < 3; ++take) {
    SCOPED_TRACE(take);
    const auto path = dir / ("take" + std::to_string(take) + ".wav");
    ASSERT_EQ(start(path.u16string().c_str()), KEL_SUCCESS);
    // The second start names the same file and must leave the running recording untouched, as the
    // checks after stop show.
    EXPECT_EQ(start(path.u16string().c_str()), KEL_RECORDER_BUSY);
    // 300, 700 and 1100 ms for the three takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + 400 * take));
    const auto stopping = std::chrono::steady_clock::now();
    const std::int32_t bytes = stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(1));

    const std::string file = readFile(path);
    ASSERT_GE(file.size(), 44u);
    EXPECT_EQ(file.substr(0, 4), "RIFF");
    // Offset 40 holds the length of the data, offset 4 the length of what follows the first 8
    // bytes. With 88200 data bytes these are 88200 and 88236, and the file has 88244.
    EXPECT_EQ(u32(file, 40), static_cast<std::uint32_t>(bytes));
    EXPECT_EQ(u32(file, 4), static_cast<std::uint32_t>(bytes) + 36);
    EXPECT_EQ(file.size(), 44u + static_cast<std::uint32_t>(bytes));
    EXPECT_EQ(bytes % 2, 0);
    // This device runs faster than real time: every recording has full seconds in it.
    EXPECT_GE(bytes, 88200);
  }
  EXPECT_EQ(stop(), 0);  // none running
}

// The system's wave-input API with a failure plan in front: a planned call fails without reaching
// the device and returns kWaveInError; every other call goes through.
class PlannedWaveIn final : public WaveIn {
 public:
  // Open to the test, which plans failures before a run and reads the calls afterwards. A true
  // from record lets the call go on to the device.
  kel::test::FailurePlan plan;

  std::uint32_t open(WaveInHandle& device, const WaveFormat& format, WaveInCallback callback,
                     std::uintptr_t instance) override {
    return plan.record("open") ? inner_.open(device, format, callback, instance) : kWaveInError;
  }
  std::uint32_t prepare(WaveInHandle device, WaveBuffer& buffer) override {
    return plan.record("prepare") ? inner_.prepare(device, buffer) : kWaveInError;
  }
  std::uint32_t addBuffer(WaveInHandle device, WaveBuffer& buffer) override {
    return plan.record("addBuffer") ? inner_.addBuffer(device, buffer) : kWaveInError;
  }
  std::uint32_t start(WaveInHandle device) override {
    return plan.record("start") ? inner_.start(device) : kWaveInError;
  }
  std::uint32_t stop(WaveInHandle device) override {
    return plan.record("stop") ? inner_.stop(device) : kWaveInError;
  }
  std::uint32_t unprepare(WaveInHandle device, WaveBuffer& buffer) override {
    return plan.record("unprepare") ? inner_.unprepare(device, buffer) : kWaveInError;
  }
  std::uint32_t close(WaveInHandle device) override {
    return plan.record("close") ? inner_.close(device) : kWaveInError;
  }

 private:
  WaveIn& inner_ = systemWaveIn();
};

// A waveIn call that fails, forced through the plan in front of the real device: Start returns
// that step's code, the device is given back, the file keeps its placeholder header, and the
// next recording on the same device works.
TEST(WindowsRecording, AFailingWaveInCallGivesItsCodeAndReleasesTheDevice) {
  struct Case {
    const char* operation;
    std::int32_t code;
  };
  // prepare and addBuffer share one code, so a caller cannot tell which of the two failed.
  const Case cases[] = {
      {"open", KEL_RECORDER_DEVICE_OPEN_FAILED},
      {"prepare", KEL_RECORDER_ADD_BUFFER_FAILED},
      {"addBuffer", KEL_RECORDER_ADD_BUFFER_FAILED},
      {"start", KEL_RECORDER_START_FAILED},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    // Uses the recorder's own functions with a local state, because the exported start takes only
    // a path and leaves no place for the planned device.
    kel::recorder::RecorderState state;
    PlannedWaveIn waveIn;
    waveIn.plan.failCall(c.operation, 0);
    const kel::recorder::RecorderPlatform platform{systemStreams(), waveIn};
    const auto path = dir / (std::string(c.operation) + ".wav");
    EXPECT_EQ(kel::recorder::soundRecorderStart(state, platform, path.u16string().c_str()), c.code);
    EXPECT_EQ(kel::recorder::soundRecorderStop(state), 0);
    // 44 bytes are the WAV header alone.
    EXPECT_EQ(readFile(path).size(), 44u);
    // Whatever was opened was closed again.
    const auto operations = waveIn.plan.operations();
    // A failed open leaves nothing to close, so a single close is expected in the other three
    // cases and none in that one.
    const bool opened =
        std::find(operations.begin(), operations.end(), "open") != operations.end() &&
        std::string(c.operation) != "open";
    EXPECT_EQ(std::count(operations.begin(), operations.end(), "close"), opened ? 1 : 0);

    // The device is free again: a recording through it now works.
    waveIn.plan.clearFailures();
    const auto next = dir / (std::string(c.operation) + "-next.wav");
    // The same state and device object are used again, so leftovers of the failed start in either
    // would show here.
    ASSERT_EQ(kel::recorder::soundRecorderStart(state, platform, next.u16string().c_str()),
              KEL_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::int32_t bytes = kel::recorder::soundRecorderStop(state);
    EXPECT_GT(bytes, 0);
    EXPECT_EQ(readFile(next).size(), 44u + static_cast<std::uint32_t>(bytes));
  }
}

}  // namespace
