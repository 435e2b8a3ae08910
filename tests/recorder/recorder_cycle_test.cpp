// The recording cycle against a device the test drives: what lands in the file, in which order,
// and what Start and Stop report.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "recorder/fake_wave_in.h"
#include "recorder/limits.h"
#include "recorder/recorder.h"
#include "support/paced_source.h"
#include "support/wide.h"

namespace kel::recorder {
namespace {

using namespace std::chrono_literals;
using test::FakeWaveIn;
using test::le32;
using test::readFile;
using test::TempDir;
using test::widePath;

// The file is a WAV file of dataBytes sample bytes holding the counter 0, 1, 2, ...
void expectRecording(const std::filesystem::path& path, std::uint32_t dataBytes) {
  // Shared check for a finished file. The samples have to continue the counter across buffer
  // boundaries, so a lost, doubled or misplaced buffer shows up even when the size is right.
  const std::string file = readFile(path);
  // ASSERT leaves this helper early, since on a shorter file the reads below would run past its
  // end. It does not end the calling test, which carries on with its next statement.
  ASSERT_EQ(file.size(), kWaveHeaderBytes + dataBytes);
  EXPECT_EQ(file.substr(0, 4), "RIFF");
  // The RIFF size leaves out the first 8 bytes of the file: 44 - 8 = 36, so 1000 data bytes give
  // 1036.
  EXPECT_EQ(le32(file, 4), dataBytes + 36);
  EXPECT_EQ(file.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le32(file, 24), 44100u);
  EXPECT_EQ(file.substr(36, 4), "data");
  EXPECT_EQ(le32(file, 40), dataBytes);
  // Without samples the file ends at its header, and samples[0] would lie beyond it.
  if (dataBytes == 0) return;
  const auto* samples = reinterpret_cast<const unsigned char*>(file.data()) + kWaveHeaderBytes;
  EXPECT_EQ(samples[0] | samples[1] << 8, 0) << "the recording starts with the first sample";
  // Samples are 16 bits wide, so 88200 bytes hold 44100 counter values.
  const auto check = test::checkCounter(samples, dataBytes / 2);
  EXPECT_EQ(check.gaps + check.repeats, 0u) << "first fault at sample " << check.firstFault;
}

class RecorderCycle : public ::testing::Test {
 protected:
  // Built afresh at each call, so a test has to set lastBufferWait before start() for it to count.
  RecorderPlatform platform() { return {platform::systemStreams(), device, lastBufferWait}; }
  std::int32_t start(const std::filesystem::path& path) {
    return soundRecorderStart(*state, platform(), widePath(path).c_str());
  }
  std::int32_t stop() { return soundRecorderStop(*state); }

  TempDir dir;
  std::filesystem::path wave = dir / "rec.wav";
  FakeWaveIn device;
  std::chrono::milliseconds lastBufferWait = kLastBufferWait;
  // Declared last and so destroyed first, while the device and the folder still exist.
  std::unique_ptr<RecorderState> state = std::make_unique<RecorderState>();
};

TEST_F(RecorderCycle, RecordsWholeSecondsThenTheLastPartial) {
  struct Case {
    int fullSeconds;
    std::uint32_t bytesAtStop;
  } cases[] = {
      {0, 1000},   // stopped within the first second
      {0, 0},      // stopped before any sample
      {2, 44100},  // about two and a half seconds
      {1, 88200},  // the buffer came back full just as Stop began
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fullSeconds << " s + " << c.bytesAtStop);
    // Each case has its own device, but the state and the path are reused. The cases therefore
    // also show that a stopped recorder can start again, and that a shorter recording leaves no
    // tail of a longer one: the second case must shrink the file from 1044 bytes to 44.
    FakeWaveIn fresh;
    fresh.bytesAtStop = c.bytesAtStop;
    RecorderPlatform onFresh{platform::systemStreams(), fresh};
    ASSERT_EQ(soundRecorderStart(*state, onFresh, widePath(wave).c_str()), KEL_SUCCESS);
    for (int second = 0; second < c.fullSeconds; ++second) fresh.returnFull();
    // One second is 44100 samples of 2 bytes, 88200 bytes. The third case gives 2 * 88200 + 44100
    // = 220500.
    const std::uint32_t expected = 88200u * c.fullSeconds + c.bytesAtStop;
    EXPECT_EQ(soundRecorderStop(*state), static_cast<std::int32_t>(expected));
    expectRecording(wave, expected);
    EXPECT_FALSE(fresh.holdsBuffer()) << "the buffer was left with the device";
  }
}

TEST_F(RecorderCycle, DrivesTheDeviceInOrderWithTheCaptureFormat) {
  device.bytesAtStop = 2;
  ASSERT_EQ(start(wave), KEL_SUCCESS);
  device.returnFull();
  device.returnFull();
  EXPECT_EQ(stop(), 2 * 88200 + 2);
  // The first "add" comes before "start". The other two hand the buffer back after each full
  // second; the 2 bytes returned at stop cause no further "add".
  const std::vector<std::string> expected = {"open", "prepare", "add",       "start", "add",
                                             "add",  "stop",    "unprepare", "close"};
  EXPECT_EQ(device.calls(), expected);
  const auto& format = device.openedFormat();
  EXPECT_EQ(format.formatTag, 1);
  EXPECT_EQ(format.channels, 1);
  EXPECT_EQ(format.samplesPerSecond, 44100u);
  EXPECT_EQ(format.averageBytesPerSecond, 88200u);
  EXPECT_EQ(format.blockAlign, 2);
  EXPECT_EQ(format.bitsPerSample, 16);
  EXPECT_EQ(format.extraSize, 0);
}

// A stream that holds the first one-second write until the test lets it go.
class HeldStreams final : public platform::Streams {
 public:
  platform::StreamHandle open(const KelChar* path, const char* mode) override {
    return real.open(path, mode);
  }
  std::size_t write(const void* data, std::size_t itemSize, std::size_t itemCount,
                    platform::StreamHandle stream) override {
    // The one-second write is told by its item size alone. exchange returns the old value, so the
    // first such write blocks and later ones pass; a second set_value or get_future on these
    // promises would throw. Writes with another item size leave the flag untouched.
    if (itemSize == 44100 && !held.exchange(true)) {
      // Signalled before waiting, so the test knows the write is under way when it calls Stop.
      entered.set_value();
      release.get_future().wait();
    }
    return real.write(data, itemSize, itemCount, stream);
  }
  bool seek(platform::StreamHandle stream, std::uint64_t offset) override {
    return real.seek(stream, offset);
  }
  bool close(platform::StreamHandle stream) override { return real.close(stream); }

  platform::Streams& real = platform::systemStreams();
  std::atomic<bool> held{false};
  std::promise<void> entered;
  std::promise<void> release;
};

TEST_F(RecorderCycle, StopWhileTheCallbackWritesAFullSecond) {
  HeldStreams streams;
  device.bytesAtStop = 3000;
  ASSERT_EQ(soundRecorderStart(*state, {streams, device}, widePath(wave).c_str()), KEL_SUCCESS);
  // This has to return while the write is still held, because the same thread goes on to wait for
  // entered and later releases the write.
  device.returnFullLater();
  ASSERT_EQ(streams.entered.get_future().wait_for(10s), std::future_status::ready);

  // Stop is expected to block, so it runs on a thread of its own.
  auto stopped = std::async(std::launch::async, [&] { return stop(); });
  // Stop has set its flag and stopped the device; the second is still being written.
  for (int i = 0; i < 1000 && device.calls().back() != "stop"; ++i)
    std::this_thread::sleep_for(1ms);
  // The loop above gives Stop about a second to reach the device; this tells a Stop that got there
  // from one that ran out of time.
  ASSERT_EQ(device.calls().back(), "stop");
  // A timeout is the passing result here: Stop must not return while the callback is still
  // writing.
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout) << "Stop did not wait";
  streams.release.set_value();

  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  // Both parts count, 91200 bytes, and the counter check below shows that the full second was
  // written ahead of the partial one.
  EXPECT_EQ(stopped.get(), 88200 + 3000);
  expectRecording(wave, 88200 + 3000);
}

TEST_F(RecorderCycle, IgnoresMessagesOtherThanBufferDone) {
  device.bytesAtStop = 500;
  ASSERT_EQ(start(wave), KEL_SUCCESS);
  // The real header address makes these messages differ from a returned buffer in nothing but the
  // message code.
  std::uintptr_t header = reinterpret_cast<std::uintptr_t>(&state->bufferHeader);
  device.send(platform::kWaveInOpened, header, 0);
  device.send(platform::kWaveInClosed, header, 0);
  device.send(0x3C1, header, 0);
  device.returnFull();
  // These parameters do not point to the header, so the callback has to check the message before
  // it uses them.
  device.send(platform::kWaveInOpened, 0xDEAD, 0xBEEF);
  EXPECT_EQ(stop(), 88200 + 500);
  expectRecording(wave, 88200 + 500);
  // Two "add" calls, one from Start and one after the full second. A message mistaken for a
  // returned buffer would add another.
  const std::vector<std::string> expected = {"open", "prepare", "add",       "start",
                                             "add",  "stop",    "unprepare", "close"};
  EXPECT_EQ(device.calls(), expected);
}

TEST_F(RecorderCycle, DeviceFailuresLeaveThePlaceholderForStop) {
  struct Case {
    const char* operation;  // its first call fails
    std::int32_t code;
    std::vector<std::string> calls;  // up to Stop's
  } cases[] = {
      {"open", KEL_RECORDER_DEVICE_OPEN_FAILED, {"open"}},
      // A buffer the device could not prepare shows when it is added.
      {"prepare",
       KEL_RECORDER_ADD_BUFFER_FAILED,
       {"open", "prepare", "add", "stop", "unprepare", "close"}},
      {"add",
       KEL_RECORDER_ADD_BUFFER_FAILED,
       {"open", "prepare", "add", "stop", "unprepare", "close"}},
      {"start",
       KEL_RECORDER_START_FAILED,
       {"open", "prepare", "add", "start", "stop", "unprepare", "close"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    state = std::make_unique<RecorderState>();  // its placeholder is 44 zeros
    FakeWaveIn failing;
    failing.plan.failCall(c.operation, 0);
    failing.keepBufferAtStop = true;  // a Stop that waited for it would wait out its bound
    // The 30 s bound is far above the 10 s allowed below, so a Stop that waited for the buffer
    // fails the check instead of merely being slow.
    RecorderPlatform onFailing{platform::systemStreams(), failing, 30s};
    ASSERT_EQ(soundRecorderStart(*state, onFailing, widePath(wave).c_str()), c.code);
    EXPECT_EQ(readFile(wave), std::string(44, '\0')) << "the placeholder";

    const auto before = std::chrono::steady_clock::now();
    // Although Start failed, Stop still turns the zeros into a valid header announcing 0 data
    // bytes.
    EXPECT_EQ(stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s) << "Stop waited for the buffer";
    expectRecording(wave, 0);
    // Compared once, after Stop, so the list does not tell which of the two functions made the
    // closing calls.
    EXPECT_EQ(failing.calls(), c.calls);
    std::filesystem::remove(wave);
  }
}

TEST_F(RecorderCycle, FailuresAfterStartChangeNeitherTheCountNorTheFile) {
  // Results the recorder does not examine, and a hand-back the device refuses: what reached the
  // file is the recording. Stop waits for no buffer the device no longer holds, and only within
  // its bound for one that a failed stop left with the device.
  struct Case {
    const char* operation;
    // For "add", call 0 is the one Start makes, so 1 is the first hand-back.
    std::size_t n;  // which call of it fails, from 0
    // A count of 88200 means that the 1000 bytes set as bytesAtStop never reached the file; 89200
    // means that they did.
    std::uint32_t dataBytes;
    // After a failed stop the recorder waits out this bound, so that case keeps it short. The
    // others set 30 s, which would break the 10 s limit if Stop waited at all.
    std::chrono::milliseconds lastBufferWait;
  } cases[] = {
      // The hand-back after the first second: nothing more is captured.
      {"add", 1, 88200, 30s},
      {"stop", 0, 88200, 100ms},
      {"unprepare", 0, 88200 + 1000, 30s},
      {"close", 0, 88200 + 1000, 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.operation << " #" << c.n);
    state = std::make_unique<RecorderState>();
    FakeWaveIn failing;
    failing.plan.failCall(c.operation, c.n);
    failing.bytesAtStop = 1000;
    RecorderPlatform onFailing{platform::systemStreams(), failing, c.lastBufferWait};
    ASSERT_EQ(soundRecorderStart(*state, onFailing, widePath(wave).c_str()), KEL_SUCCESS);
    failing.returnFull();
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(stop(), static_cast<std::int32_t>(c.dataBytes));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s) << "Stop waited out its bound";
    expectRecording(wave, c.dataBytes);
    std::filesystem::remove(wave);
  }
}

TEST_F(RecorderCycle, StopGivesUpOnABufferTheDeviceKeeps) {
  lastBufferWait = 50ms;
  device.keepBufferAtStop = true;
  device.bytesAtStop = 4000;  // handed back only when the device is closed, after the wait
  ASSERT_EQ(start(wave), KEL_SUCCESS);
  device.returnFull();
  // The 4000 late bytes must appear neither in the count nor in the file.
  EXPECT_EQ(stop(), 88200);
  expectRecording(wave, 88200);
}

TEST_F(RecorderCycle, ThePlaceholderIsThePreviousRecordingsHeader) {
  device.bytesAtStop = 1000;
  ASSERT_EQ(start(dir / "first.wav"), KEL_SUCCESS);
  EXPECT_EQ(readFile(dir / "first.wav"), std::string(44, '\0'));
  ASSERT_EQ(stop(), 1000);

  // The fixture's device still has bytesAtStop at 1000, while this recording is meant to end
  // empty.
  FakeWaveIn second;
  RecorderPlatform onSecond{platform::systemStreams(), second};
  ASSERT_EQ(soundRecorderStart(*state, onSecond, widePath(dir / "second.wav").c_str()),
            KEL_SUCCESS);
  // Until Stop, second.wav carries a header announcing the 1000 bytes of first.wav; the checks
  // below show it rewritten for 0 bytes.
  EXPECT_EQ(readFile(dir / "second.wav"), readFile(dir / "first.wav").substr(0, 44));
  EXPECT_EQ(soundRecorderStop(*state), 0);
  expectRecording(dir / "second.wav", 0);
}

TEST_F(RecorderCycle, AFileThatCannotBeCreatedStartsNothing) {
  // Kept in a variable so that the pointer taken from it stays valid through the loop.
  const std::u16string inMissingFolder = widePath(dir / "missing" / "rec.wav");
  for (const KelChar* path : {static_cast<const KelChar*>(nullptr), inMissingFolder.c_str()}) {
    EXPECT_EQ(soundRecorderStart(*state, platform(), path), KEL_RECORDER_FILE_CREATE_FAILED);
    EXPECT_TRUE(device.calls().empty()) << "a device was opened";
    EXPECT_EQ(stop(), 0);
    EXPECT_TRUE(device.calls().empty());
  }
  // The recorder is idle, not stuck.
  ASSERT_EQ(start(wave), KEL_SUCCESS);
  EXPECT_EQ(stop(), 0);
  expectRecording(wave, 0);
}

TEST_F(RecorderCycle, AFileThatDoesNotTakeItsHeaderStartsNothing) {
  // On Linux /dev/full can be opened but refuses written data for lack of space, so this gets past
  // the opening, where the missing folder fails.
  EXPECT_EQ(soundRecorderStart(*state, platform(), u"/dev/full"), KEL_RECORDER_FILE_CREATE_FAILED);
  EXPECT_TRUE(device.calls().empty());
  EXPECT_EQ(stop(), 0);
}

TEST_F(RecorderCycle, StartWhileRecordingLeavesTheRecordingAlone) {
  device.bytesAtStop = 600;
  ASSERT_EQ(start(wave), KEL_SUCCESS);
  EXPECT_EQ(start(dir / "other.wav"), KEL_RECORDER_BUSY);
  // The refusal has to come before the file is created, or a busy recorder would leave stray files
  // or empty existing ones.
  EXPECT_FALSE(std::filesystem::exists(dir / "other.wav"));
  device.returnFull();
  EXPECT_EQ(stop(), 88200 + 600);
  expectRecording(wave, 88200 + 600);
  const auto calls = device.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "open"), 1);
}

TEST_F(RecorderCycle, StopWithoutARecordingTouchesNothing) {
  EXPECT_EQ(stop(), 0);
  EXPECT_TRUE(device.calls().empty());

  device.bytesAtStop = 20;
  ASSERT_EQ(start(wave), KEL_SUCCESS);
  ASSERT_EQ(stop(), 20);
  const auto calls = device.calls();
  const std::string file = readFile(wave);
  // A repeated Stop reports 0, not the 20 bytes of the finished recording.
  EXPECT_EQ(stop(), 0);
  EXPECT_EQ(device.calls(), calls);
  EXPECT_EQ(readFile(wave), file);
}

TEST_F(RecorderCycle, AFullDiskIsNotCounted) {
  device.bytesAtStop = 44100;
  {
    // The limit is 89244 bytes: the header, one full second and 1000 bytes more. Stop's header
    // rewrite at the front of the file still fits within it.
    test::FileSizeLimit limit(44 + 88200 + 1000);
    ASSERT_EQ(start(wave), KEL_SUCCESS);
    device.returnFull();
    device.returnFull();  // 1000 bytes of it would fit
    EXPECT_EQ(stop(), 88200);
  }
  // The size check also rules out a leftover piece: the 1000 bytes of the second buffer that would
  // fit must not stay behind the counted data.
  expectRecording(wave, 88200);
}

// Streams that keep nothing but the header: a recording of thirteen and a half hours.
class HeaderOnlyStreams final : public platform::Streams {
 public:
  platform::StreamHandle open(const KelChar*, const char*) override {
    // The handle merely has to be non-null; the other methods here ignore it.
    return reinterpret_cast<platform::StreamHandle>(&header);
  }
  std::size_t write(const void* data, std::size_t itemSize, std::size_t itemCount,
                    platform::StreamHandle) override {
    // A write at position 0 replaces the header, so the rewrite at Stop overwrites the
    // placeholder. Data written elsewhere is counted and dropped.
    if (position == 0) {
      header.assign(static_cast<const char*>(data), itemSize * itemCount);
    } else {
      sampleBytes += itemSize * itemCount;
    }
    position += itemSize * itemCount;
    // Reports full success, as fwrite does, so the recorder sees no disk error and its own size
    // limit is what stops the growth.
    return itemCount;
  }
  bool seek(platform::StreamHandle, std::uint64_t offset) override {
    position = offset;
    return true;
  }
  bool close(platform::StreamHandle) override { return true; }

  std::string header;
  // 64 bits are needed: 44 header bytes plus 4294967258 data bytes exceed what 32 bits can hold.
  std::uint64_t position = 0;
  std::uint64_t sampleBytes = 0;
};

TEST_F(RecorderCycle, StopsGrowingBeforeTheHeaderCouldNotAnnounceIt) {
  HeaderOnlyStreams streams;
  device.bytesAtStop = 44100;
  device.fillBuffers = false;
  ASSERT_EQ(soundRecorderStart(*state, {streams, device}, u"big.wav"), KEL_SUCCESS);
  // The maximum, 4294967258 bytes, holds 48695 whole seconds and 68258 bytes. Of the two extra
  // buffers the first fits in part and the second not at all.
  const int seconds = static_cast<int>(kMaxWaveDataBytes / 88200) + 2;
  for (int second = 0; second < seconds; ++second) device.returnFull();
  // As a signed 32-bit result this count is -38; the cast brings back 4294967258.
  EXPECT_EQ(static_cast<std::uint32_t>(stop()), kMaxWaveDataBytes);
  EXPECT_EQ(streams.sampleBytes, kMaxWaveDataBytes);
  ASSERT_EQ(streams.header.size(), 44u);
  // 4294967258 + 36 = 0xFFFFFFFE. One more 2-byte sample would wrap the field to 0.
  EXPECT_EQ(le32(streams.header, 4), 0xFFFFFFFEu);
  EXPECT_EQ(le32(streams.header, 40), kMaxWaveDataBytes);
}

}  // namespace
}  // namespace kel::recorder
