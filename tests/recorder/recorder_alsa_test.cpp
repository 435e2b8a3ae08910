// Recording through the real ALSA library on a machine without a sound card: the PCM "default"
// is ALSA's file plugin reading a FIFO that a thread feeds with a 16-bit counter at real-time
// pace, so every sample that reaches a file can be checked.
//
// ALSA reads its configuration from ALSA_CONFIG_PATH, and reads it again when that changes;
// every test points it at a configuration of its own before the first open.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kel.h"
#include "platform/wave_in.h"
#include "support/paced_source.h"
#include "support/wide.h"

namespace kel {
namespace {

using namespace std::chrono_literals;
using test::le32;
using test::PacedCounterSource;
using test::readFile;
using test::TempDir;
using test::widePath;

// Spells out a failed counter check, so that the test log shows how much audio was lost or
// repeated and where the trouble began.
std::string faults(const test::CounterCheck& check) {
  return std::to_string(check.gaps) + " gaps (" + std::to_string(check.missingSamples) +
         " samples missing), " + std::to_string(check.repeats) + " repeats, first at sample " +
         std::to_string(check.firstFault);
}

class AlsaCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    test::writeFifoAlsaConfig(config, fifo);
    ::setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
  }

  // The paths below are built from dir in their initialisers, so it must be declared before them.
  TempDir dir;
  std::filesystem::path config = dir / "asound.conf";
  std::filesystem::path fifo = dir / "capture.fifo";
  std::filesystem::path wave = dir / "rec.wav";
};

TEST_F(AlsaCapture, RecordsTheFedCounterWithoutGapOrRepeat) {
  PacedCounterSource source(fifo, PacedCounterSource::kReaderPeriodFrames, 0, false);
  ASSERT_EQ(KelSoundRecorderStart(widePath(wave).c_str()), KEL_SUCCESS);
  // The source begins only after the recorder has started, which is what allows the check below
  // that the first recorded sample is 0.
  source.begin();
  std::this_thread::sleep_for(2500ms);
  const std::int32_t dataBytes = KelSoundRecorderStop();

  // One second of mono 16-bit audio at 44100 Hz is 88200 bytes, so 2.5 seconds come to about
  // 220500. The bounds of 176400 and 352800 leave room for scheduling.
  EXPECT_GT(dataBytes, 2 * 88200) << "two full seconds and a part";
  EXPECT_LT(dataBytes, 4 * 88200);
  EXPECT_EQ(dataBytes % 2, 0);
  const std::string file = readFile(wave);
  ASSERT_EQ(file.size(), 44u + static_cast<std::uint32_t>(dataBytes));
  EXPECT_EQ(file.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own first 8 bytes, so with a 44-byte header it is the data size
  // plus 36. The field at offset 40 is the data size alone.
  EXPECT_EQ(le32(file, 4), static_cast<std::uint32_t>(dataBytes) + 36);
  EXPECT_EQ(le32(file, 40), static_cast<std::uint32_t>(dataBytes));

  const auto* samples = reinterpret_cast<const unsigned char*>(file.data()) + 44;
  EXPECT_EQ(samples[0] | samples[1] << 8, 0) << "the first sample fed is the first recorded";
  const auto check = test::checkCounter(samples, static_cast<std::size_t>(dataBytes) / 2);
  EXPECT_EQ(check.gaps + check.repeats, 0u) << faults(check);
  EXPECT_EQ(source.samplesLost(), 0u) << "the capture fell behind the source";
}

TEST_F(AlsaCapture, WithoutADefaultDeviceStartReportsTheDevice) {
  // Replaces the configuration written by SetUp with one that holds just a comment, so ALSA finds
  // no PCM called "default".
  test::writeFile(config, "# no pcm.default here\n");
  // The backend keeps ALSA's own result for the thread whose open failed.
  platform::WaveInHandle device = nullptr;
  constexpr platform::WaveFormat kMono{1, 1, 44100, 88200, 2, 16, 0};
  auto ignore = [](platform::WaveInHandle, std::uint32_t, std::uintptr_t, std::uintptr_t,
                   std::uintptr_t) {};
  EXPECT_EQ(platform::systemWaveIn().open(device, kMono, ignore, 0), platform::kWaveInNoDevice);
  const platform::LastError cause = platform::systemWaveIn().lastError(nullptr);
  EXPECT_EQ(cause.source, platform::ErrorSource::Alsa);
  EXPECT_LT(cause.code, 0) << "ALSA's results are negative error numbers";

  EXPECT_EQ(KelSoundRecorderStart(widePath(wave).c_str()), KEL_RECORDER_DEVICE_OPEN_FAILED);
  EXPECT_EQ(KelSoundRecorderStop(), 0);
  const std::string file = readFile(wave);
  // A start that fails at the device still leaves a valid, empty wave file: the 44-byte header
  // with a RIFF size of 36 and no data.
  ASSERT_EQ(file.size(), 44u);
  EXPECT_EQ(le32(file, 4), 36u);
  EXPECT_EQ(le32(file, 40), 0u);
}

// What the callback saw, in order.
struct Delivery {
  std::uint32_t message;
  platform::WaveBuffer* buffer;
  // Copied when the callback runs, because the buffer itself changes once it is added again.
  std::uint32_t bytesRecorded;
  std::uint32_t flags;
  std::thread::id thread;
};

// Its address travels through open as the instance value, so a Listener must outlive the device.
// The mutex guards deliveries, audio and rounds; waveIn and holdFor are read without it and so
// must be set before the device is opened.
struct Listener {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Delivery> deliveries;
  std::vector<unsigned char> audio;
  // When set, each returned buffer is kept this long before it is added again, up to `rounds`.
  platform::WaveIn* waveIn = nullptr;
  std::chrono::milliseconds holdFor{0};
  int rounds = 0;

  static void callback(platform::WaveInHandle device, std::uint32_t message,
                       std::uintptr_t instance, std::uintptr_t param1, std::uintptr_t) {
    auto& self = *reinterpret_cast<Listener*>(instance);
    // param1 is a buffer only in a data message, so the pointer is not dereferenced until the
    // message has been checked.
    auto* buffer = reinterpret_cast<platform::WaveBuffer*>(param1);
    bool again = false;
    {
      std::lock_guard lock(self.mutex);
      Delivery delivery{message, nullptr, 0, 0, std::this_thread::get_id()};
      if (message == platform::kWaveInData) {
        delivery = {message, buffer, buffer->bytesRecorded, buffer->flags, delivery.thread};
        // The audio is saved before the buffer goes back to the device, which will overwrite it.
        self.audio.insert(self.audio.end(), buffer->data, buffer->data + buffer->bytesRecorded);
        // Starting from 6, the count lets the buffer be added again five times and stops at the
        // sixth delivery. With the default of 0 it goes to -1 and the buffer is never added again.
        again = --self.rounds > 0;
      }
      self.deliveries.push_back(delivery);
    }
    self.changed.notify_all();
    if (again) {
      // The sleep happens outside the lock, so the test can take a snapshot or check rounds while
      // the buffer is held back.
      std::this_thread::sleep_for(self.holdFor);
      self.waveIn->addBuffer(device, *buffer);
    }
  }
  // Returns a copy, which the test can examine without the lock while further callbacks arrive.
  std::vector<Delivery> snapshot() {
    std::lock_guard lock(mutex);
    return deliveries;
  }
};

constexpr platform::WaveFormat kMono16{1, 1, 44100, 88200, 2, 16, 0};

TEST_F(AlsaCapture, KeepsReadingWhileTheBufferIsAway) {
  // The source holds one period of audio, and not two, for a reader that is late; the callback
  // keeps each 100 ms buffer for 250 ms.
  PacedCounterSource source(fifo, PacedCounterSource::kReaderPeriodFrames, 16384, false);
  platform::WaveIn& waveIn = platform::systemWaveIn();
  Listener listener;
  listener.waveIn = &waveIn;
  listener.holdFor = 250ms;
  listener.rounds = 6;
  // 8820 bytes are 4410 samples, a tenth of a second. Each 250 ms hold therefore adds about 150 ms
  // to the backlog that the capture side has to keep.
  std::vector<unsigned char> memory(8820);
  platform::WaveBuffer buffer{};
  buffer.data = memory.data();
  buffer.bufferLength = static_cast<std::uint32_t>(memory.size());

  platform::WaveInHandle device = nullptr;
  ASSERT_EQ(waveIn.open(device, kMono16, &Listener::callback,
                        reinterpret_cast<std::uintptr_t>(&listener)),
            platform::kWaveInOk);
  ASSERT_EQ(waveIn.prepare(device, buffer), platform::kWaveInOk);
  ASSERT_EQ(waveIn.addBuffer(device, buffer), platform::kWaveInOk);
  ASSERT_EQ(waveIn.start(device), platform::kWaveInOk);
  source.begin();
  {
    std::unique_lock lock(listener.mutex);
    // The five holds take 1.25 seconds in all; the 20-second limit is there to end the test if
    // deliveries stop.
    EXPECT_TRUE(listener.changed.wait_for(lock, 20s, [&] { return listener.rounds <= 0; }));
  }
  // Read before close, while the handle still refers to an open device.
  const auto statistics = waveIn.statistics(device);
  // The order matters: a buffer that is still queued cannot be unprepared, so stop has to return
  // it first.
  waveIn.stop(device);
  waveIn.unprepare(device, buffer);
  waveIn.close(device);

  EXPECT_EQ(statistics.framesDropped, 0u);
  EXPECT_EQ(statistics.overruns, 0u);
  EXPECT_EQ(source.samplesLost(), 0u) << "the capture fell behind the source";
  std::lock_guard lock(listener.mutex);
  // The sixth buffer is not added again, so stop has nothing to return and the audio is exactly
  // six full buffers.
  ASSERT_EQ(listener.audio.size(), 6u * 8820);
  const auto check = test::checkCounter(listener.audio.data(), listener.audio.size() / 2);
  EXPECT_EQ(check.gaps + check.repeats, 0u) << faults(check);
}

TEST_F(AlsaCapture, StopAndCloseReturnTheBuffersTheyHold) {
  PacedCounterSource source(fifo);
  platform::WaveIn& waveIn = platform::systemWaveIn();
  Listener listener;
  // Two seconds of room against 300 ms of recording makes sure that stop finds the buffer only
  // partly filled.
  std::vector<unsigned char> memory(88200 * 2);
  platform::WaveBuffer buffer{};
  buffer.data = memory.data();
  buffer.bufferLength = static_cast<std::uint32_t>(memory.size());

  platform::WaveInHandle device = nullptr;
  ASSERT_EQ(waveIn.open(device, kMono16, &Listener::callback,
                        reinterpret_cast<std::uintptr_t>(&listener)),
            platform::kWaveInOk);
  ASSERT_EQ(waveIn.prepare(device, buffer), platform::kWaveInOk);
  ASSERT_EQ(waveIn.addBuffer(device, buffer), platform::kWaveInOk);
  // The refusal must leave the buffer queued and usable, since the recording below goes into it.
  EXPECT_EQ(waveIn.unprepare(device, buffer), platform::kWaveInStillQueued);
  ASSERT_EQ(waveIn.start(device), platform::kWaveInOk);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(waveIn.stop(device), platform::kWaveInOk);

  // By the time stop returns, the partly filled buffer is back.
  auto seen = listener.snapshot();
  // One opened message and one data message. The listener's rounds is 0, so it did not add the
  // buffer again.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].message, platform::kWaveInOpened);
  EXPECT_EQ(seen[1].message, platform::kWaveInData);
  EXPECT_EQ(seen[1].buffer, &buffer);
  EXPECT_GT(seen[1].bytesRecorded, 0u);
  EXPECT_LT(seen[1].bytesRecorded, buffer.bufferLength);
  EXPECT_EQ(seen[1].bytesRecorded % 2, 0u);
  // The mask looks at two flags only: done must be set and queued cleared, whatever the other
  // bits, such as prepared, say.
  EXPECT_EQ(seen[1].flags & (platform::kWaveBufferDone | platform::kWaveBufferQueued),
            platform::kWaveBufferDone);
  {
    std::lock_guard lock(listener.mutex);
    const auto check = test::checkCounter(listener.audio.data(), listener.audio.size() / 2);
    EXPECT_EQ(check.gaps + check.repeats, 0u) << faults(check);
  }

  // A buffer queued on a stopped device stays queued until close returns it, empty.
  ASSERT_EQ(waveIn.addBuffer(device, buffer), platform::kWaveInOk);
  // Gives a buffer returned too early time to show up before the count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(listener.snapshot().size(), 2u);
  ASSERT_EQ(waveIn.close(device), platform::kWaveInOk);
  seen = listener.snapshot();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].message, platform::kWaveInData);
  EXPECT_EQ(seen[2].bytesRecorded, 0u);
  EXPECT_EQ(seen[3].message, platform::kWaveInClosed);
  // Every message, opened and closed included, must arrive on a thread other than the one that
  // made the calls.
  for (const auto& delivery : seen) EXPECT_NE(delivery.thread, std::this_thread::get_id());
}

TEST(AlsaWaveIn, RefusesFormatsItCannotCapture) {
  // The first three rows are consistent in themselves but describe audio that is not captured. The
  // last three each differ from kMono16 in a single field, so each tests one check alone.
  const platform::WaveFormat formats[] = {
      {3, 1, 44100, 176400, 4, 32, 0},  // floating point
      {1, 1, 44100, 44100, 1, 8, 0},    // 8-bit
      {1, 0, 44100, 0, 0, 16, 0},       // no channel
      {1, 1, 44100, 88200, 4, 16, 0},   // block alignment of another format
      {1, 1, 44100, 44100, 2, 16, 0},   // byte rate that does not match
      {1, 1, 44100, 88200, 2, 16, 2},   // extra format bytes
  };
  for (const auto& format : formats) {
    SCOPED_TRACE(testing::Message() << format.formatTag << "/" << format.bitsPerSample << "/"
                                    << format.channels << "/" << format.blockAlign);
    // Starts as a non-null value so that the check below proves a refused open clears the handle.
    platform::WaveInHandle device = reinterpret_cast<platform::WaveInHandle>(1);
    Listener listener;
    EXPECT_EQ(platform::systemWaveIn().open(device, format, &Listener::callback,
                                            reinterpret_cast<std::uintptr_t>(&listener)),
              platform::kWaveInBadFormat);
    EXPECT_EQ(platform::systemWaveIn().lastError(nullptr),
              platform::usageError(platform::UsageFault::BadArgument));
    EXPECT_EQ(device, nullptr);
    // A refused format must not produce even an opened message.
    EXPECT_TRUE(listener.snapshot().empty());
  }
}

}  // namespace
}  // namespace kel
