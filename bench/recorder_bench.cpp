// recorder_bench: the recorder over the real ALSA library, fed like a sound card by a FIFO that
// carries a 16-bit counter at real-time pace, one 10 ms period at a time. Prints
//   - the time Stop takes, and how much of it lies beyond the period in progress,
//   - the CPU time per recorded second,
//   - the samples lost or repeated over a long recording,
// and the same for arecord on the same kind of source, in the same run.
//
//   recorder_bench [--seconds N] [--stops K]     (defaults: 60 s, 20 short recordings)
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/stream.h"
#include "platform/wave_in.h"
#include "recorder/recorder.h"
#include "support/paced_source.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using kel::test::PacedCounterSource;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double processCpuSeconds() {
  timespec cpu{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
  return static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) * 1e-9;
}

std::u16string widen(const std::string& ascii) {
  return {ascii.begin(), ascii.end()};
}

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The samples of a WAV file: what follows its "data" chunk header.
std::string samplesOf(const std::string& wav) {
  const auto data = wav.find("data", 12);
  if (data == std::string::npos || data + 8 > wav.size()) return {};
  return wav.substr(data + 8);
}

// The system's audio input, remembering its counts at close.
class CountingWaveIn final : public kel::platform::WaveIn {
 public:
  using Handle = kel::platform::WaveInHandle;
  using Buffer = kel::platform::WaveBuffer;
  std::uint32_t open(Handle& device, const kel::platform::WaveFormat& format,
                     kel::platform::WaveInCallback callback, std::uintptr_t instance) override {
    return real.open(device, format, callback, instance);
  }
  std::uint32_t prepare(Handle device, Buffer& buffer) override {
    return real.prepare(device, buffer);
  }
  std::uint32_t addBuffer(Handle device, Buffer& buffer) override {
    return real.addBuffer(device, buffer);
  }
  std::uint32_t start(Handle device) override { return real.start(device); }
  std::uint32_t stop(Handle device) override { return real.stop(device); }
  std::uint32_t unprepare(Handle device, Buffer& buffer) override {
    return real.unprepare(device, buffer);
  }
  std::uint32_t close(Handle device) override {
    atClose = real.statistics(device);
    return real.close(device);
  }

  kel::platform::WaveIn& real = kel::platform::systemWaveIn();
  kel::platform::WaveInStatistics atClose{};
};

struct Faults {
  std::uint64_t samples = 0;
  std::uint64_t missing = 0;  // in gaps inside the recording
  std::uint64_t repeats = 0;
};

Faults check(const std::string& samples) {
  const auto result = kel::test::checkCounter(
      reinterpret_cast<const unsigned char*>(samples.data()), samples.size() / 2);
  return {samples.size() / 2, result.missingSamples, result.repeats};
}

struct Percentiles {
  double median;
  double max;
};

Percentiles percentiles(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.back()};
}

class Bench {
 public:
  explicit Bench(const std::filesystem::path& dir) : dir_(dir) {}

  void config(const std::string& name) {
    fifo_ = dir_ / (name + ".fifo");
    const auto conf = dir_ / (name + ".conf");
    kel::test::writeFifoAlsaConfig(conf, fifo_);
    ::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
  }

  // Short recordings, each stopped at another moment of a period.
  void stopLatency(int stops) {
    config("stops");
    PacedCounterSource source(fifo_, 1);
    std::vector<double> total, beyond;
    for (int i = 0; i < stops; ++i) {
      const auto wave = (dir_ / "stop.wav").string();
      CountingWaveIn waveIn;
      if (kel::recorder::soundRecorderStart(state_, {kel::platform::systemStreams(), waveIn},
                                            widen(wave).c_str()) != KEL_SUCCESS) {
        std::printf("  Start failed\n");
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300000 + 1370 * i));
      const auto called = Clock::now();
      kel::recorder::soundRecorderStop(state_);
      const auto returned = Clock::now();
      const auto lastPeriod = std::max(called, source.lastBurstAtOrBefore(returned));
      total.push_back(ms(returned - called));
      beyond.push_back(ms(returned - lastPeriod));
    }
    const auto t = percentiles(total);
    const auto b = percentiles(beyond);
    std::printf("  Stop, %d recordings: %.2f ms median, %.2f ms max in all;\n", stops, t.median,
                t.max);
    std::printf("    beyond the period in progress: %.2f ms median, %.2f ms max (target < 20 ms)\n",
                b.median, b.max);
  }

  void longRecording(int seconds) {
    config("long");
    PacedCounterSource source(fifo_, 1);
    const auto wave = dir_ / "long.wav";
    CountingWaveIn waveIn;
    const double cpuBefore = processCpuSeconds() - source.cpuSeconds();
    if (kel::recorder::soundRecorderStart(state_, {kel::platform::systemStreams(), waveIn},
                                          widen(wave.string()).c_str()) != KEL_SUCCESS) {
      std::printf("  Start failed\n");
      return;
    }
    const auto started = Clock::now();
    const double cpuStarted = processCpuSeconds() - source.cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpuRecording = processCpuSeconds() - source.cpuSeconds() - cpuStarted;
    const auto called = Clock::now();
    const auto dataBytes = static_cast<std::uint32_t>(kel::recorder::soundRecorderStop(state_));
    const auto returned = Clock::now();
    const double cpuStartStop =
        processCpuSeconds() - source.cpuSeconds() - cpuBefore - cpuRecording;

    const Faults faults = check(samplesOf(readAll(wave)));
    const double recorded = static_cast<double>(faults.samples) / 44100.0;
    std::printf("  %d s recording: %.2f s recorded (%u bytes, header %s)\n", seconds, recorded,
                dataBytes, faults.samples * 2 == dataBytes ? "agrees" : "DISAGREES");
    std::printf(
        "    CPU while recording: %.3f ms per second (target < 1 ms); Start and Stop: %.2f ms\n",
        cpuRecording * 1000 / std::chrono::duration<double>(called - started).count(),
        cpuStartStop * 1000);
    std::printf(
        "    samples: %llu missing in gaps, %llu repeats, %llu lost at the source "
        "(target 0)\n",
        static_cast<unsigned long long>(faults.missing),
        static_cast<unsigned long long>(faults.repeats),
        static_cast<unsigned long long>(source.samplesLost()));
    std::printf("    ALSA overruns %llu, frames dropped by the backend %llu; Stop %.2f ms\n",
                static_cast<unsigned long long>(waveIn.atClose.overruns),
                static_cast<unsigned long long>(waveIn.atClose.framesDropped),
                ms(returned - called));
  }

  // arecord on the same kind of source; with periodFrames 0 it picks its own period size.
  void arecord(int seconds, int periodFrames) {
    config("arecord");
    PacedCounterSource source(fifo_, 1);
    const auto wave = (dir_ / "arecord.wav").string();
    const std::string period = "--period-size=" + std::to_string(periodFrames);
    std::vector<const char*> argv = {"arecord", "-q", "-f", "S16_LE", "-r",
                                     "44100",   "-c", "1",  "-t",     "wav"};
    if (periodFrames != 0) argv.push_back(period.c_str());
    argv.push_back(wave.c_str());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "arecord", nullptr, nullptr, const_cast<char**>(argv.data()),
                       environ) != 0) {
      std::printf("  arecord is not installed (apt-get install alsa-utils): no comparison\n");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto called = Clock::now();
    ::kill(pid, SIGINT);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const auto returned = Clock::now();
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;

    const Faults faults = check(samplesOf(readAll(wave)));
    const double recorded = static_cast<double>(faults.samples) / 44100.0;
    std::printf(
        "  arecord -f S16_LE -r 44100 -c 1 %s, %d s: %.2f s recorded; CPU %.3f ms per "
        "recorded second\n",
        periodFrames != 0 ? period.c_str() : "(its own period size)", seconds, recorded,
        recorded > 0 ? cpu * 1000 / recorded : 0.0);
    std::printf("    samples: %llu missing in gaps, %llu repeats, %llu lost at the source\n",
                static_cast<unsigned long long>(faults.missing),
                static_cast<unsigned long long>(faults.repeats),
                static_cast<unsigned long long>(source.samplesLost()));
    std::printf("    from SIGINT to exit: %.2f ms\n", ms(returned - called));
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path fifo_;
  kel::recorder::RecorderState& state_ = kel::recorder::libraryRecorder();
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60;
  int stops = 20;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--stops") == 0 && i + 1 < argc) {
      stops = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--stops K]\n", argv[0]);
      return 2;
    }
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "kel-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path dir = pattern;

  std::printf("recorder over ALSA, source: paced FIFO, 44100 Hz 16-bit mono, 10 ms periods\n");
  {
    Bench bench(dir);
    bench.stopLatency(stops);
    bench.longRecording(seconds);
    // The FIFO gives whole 10 ms periods only: a reader that asks for more in one read gets
    // what the FIFO holds and the file plugin pads it with stale data. arecord with its own
    // period size shows that; with 441 frames it reads like the recorder does.
    bench.arecord(seconds, 441);
    bench.arecord(std::min(seconds, 5), 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
