// A stand-in for a microphone on a machine without a sound card: the real ALSA library captures
// from a FIFO through its file plugin, and a thread feeds that FIFO with a 16-bit counter at
// real-time pace, as a sound card would deliver it. Audio that the reading side does not take
// in time is lost, as on a real card: the counter still advances, so a gap shows in what was
// recorded.
//
// The file plugin reads the FIFO once per read of the PCM and pads a short read with stale
// data, so the source writes in bursts of exactly the reader's period: each read then finds a
// whole burst. The FIFO gives no poll readiness of its own: the reader waits in its read.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kel::test {

// Writes an asound configuration at config whose pcm.default captures from fifo, 16-bit raw.
void writeFifoAlsaConfig(const std::filesystem::path& config, const std::filesystem::path& fifo);

class PacedCounterSource {
 public:
  static constexpr unsigned kRate = 44100;
  // The period of the ALSA recorder: 100 ms.
  static constexpr unsigned kReaderPeriodFrames = kRate / 10;

  // Creates the FIFO and starts feeding it in bursts of burstFrames frames. A burst goes into
  // the FIFO whole or not at all. pipeBytes, when not 0, sets the FIFO's capacity (the kernel
  // rounds it up to a power of two pages): how much audio waits for a reader before it is lost.
  // With startNow false the feeding starts at begin(), so that a slow open of the capture side
  // loses nothing.
  explicit PacedCounterSource(const std::filesystem::path& fifo,
                              unsigned burstFrames = kReaderPeriodFrames, std::size_t pipeBytes = 0,
                              bool startNow = true);
  ~PacedCounterSource();
  PacedCounterSource(const PacedCounterSource&) = delete;
  PacedCounterSource& operator=(const PacedCounterSource&) = delete;

  void begin();

  std::uint64_t samplesFed() const { return fed_.load(); }
  std::uint64_t samplesLost() const { return lost_.load(); }
  // CPU time of the feeding thread so far, in seconds.
  double cpuSeconds() const { return cpuSeconds_.load(); }
  // When the last burst written at or before `when` went into the FIFO (the epoch if none did,
  // or if it is too far back to be remembered).
  std::chrono::steady_clock::time_point lastBurstAtOrBefore(
      std::chrono::steady_clock::time_point when);

 private:
  void feed(unsigned burstFrames);

  static constexpr int kPage = 4096;
  int fd_ = -1;
  int capacity_ = 0;  // of the FIFO, in bytes
  std::atomic<std::uint64_t> fed_{0};
  std::atomic<std::uint64_t> lost_{0};
  std::atomic<double> cpuSeconds_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool begun_ = false;
  std::array<std::chrono::steady_clock::time_point, 64> bursts_{};  // the latest, in a ring
  std::size_t burstCount_ = 0;
  std::thread thread_;
};

// How a run of recorded samples departs from the counter: each step that is not +1 (mod 2^16)
// is a gap (samples missing) or a repeat (samples seen again).
struct CounterCheck {
  std::uint64_t gaps = 0;
  std::uint64_t missingSamples = 0;
  std::uint64_t repeats = 0;
  std::size_t firstFault = SIZE_MAX;  // index of the first sample that breaks the run
};
CounterCheck checkCounter(const unsigned char* littleEndianSamples, std::size_t sampleCount);

}  // namespace kel::test
