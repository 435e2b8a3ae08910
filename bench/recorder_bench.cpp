// recorder_bench: the recorder over the real ALSA library on two sources, each against arecord
// and against a minimal poll-and-read loop (the least any reader of that source can cost), in
// one run, alternating:
//   - a JACK server with its dummy driver behind ALSA's jack plugin: a source that a reader can
//     poll, as a sound card is; it shows the CPU per recorded second and the time Stop takes;
//   - a FIFO read through ALSA's file plugin, fed with a 16-bit counter at real-time pace in
//     100 ms bursts: a source with no readiness of its own (reads wait in the FIFO), which shows
//     that no sample is lost or repeated.
//
//   recorder_bench [--seconds N] [--rounds R] [--stops K]   (defaults: 20 s, 2 rounds, 20 stops)
#include <alsa/asoundlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/eventfd.h>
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
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/stream.h"
#include "platform/wave_in.h"
#include "recorder/recorder.h"
#include "support/jack_server.h"
#include "support/paced_source.h"

// Runs several readers in turn against one ALSA source and prints a line for each. measure()
// points ALSA at the source before each reader, through files in a temporary folder, and each
// Bench method opens the input, lets the source begin, sleeps for the set length, stops, and
// checks the samples it got. Results travel as a Run, whose ok flag stays false on an early
// return. The child arecord finds the FIFO's configuration through this environment, because
// prepareSource() sets ALSA_CONFIG_PATH in it.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using kel::test::PacedCounterSource;

constexpr unsigned kRate = 44100;
// 44100 / 10 = 4410 frames, which is 100 ms.
constexpr snd_pcm_uframes_t kPeriodFrames = kRate / 10;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}
double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double cpuSeconds(clockid_t clock) {
  timespec cpu{};
  ::clock_gettime(clock, &cpu);
  return static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) * 1e-9;
}

// CPU time of this process's thread called name, in seconds; -1 when there is none.
double findThreadCpuSeconds(const char* name) {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  double found = -1;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::string comm;
    // A thread that ended after readdir listed it has no comm left to open; the string stays empty
    // and the entry is skipped.
    std::getline(std::ifstream(task + "/comm"), comm);
    if (comm != name) continue;
    unsigned long long runNs = 0;
    // The first field of schedstat is the time spent on a CPU, in nanoseconds.
    std::ifstream(task + "/schedstat") >> runNs;
    found = static_cast<double>(runNs) * 1e-9;
  }
  ::closedir(tasks);
  return found;
}

// The same, for a thread that has just been started and may not have taken its name yet.
double threadCpuSeconds(const char* name) {
  for (int i = 0; i < 100; ++i) {
    const double found = findThreadCpuSeconds(name);
    if (found >= 0) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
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
  // The search starts at 12 to pass over "RIFF", the size and "WAVE". The 8 bytes skipped after it
  // are the chunk's name and its length: with "data" at 36 the samples start at 44. The length
  // field is not consulted; everything to the end of the file is taken.
  const auto data = wav.find("data", 12);
  if (data == std::string::npos || data + 8 > wav.size()) return {};
  return wav.substr(data + 8);
}

struct Faults {
  std::uint64_t samples = 0;
  std::uint64_t missing = 0;  // in gaps inside the recording
  std::uint64_t repeats = 0;
};

// Counts 16-bit samples, so an odd last byte is ignored. The gaps and repeats mean something only
// for the FIFO's counter, and printRun() shows them only there.
Faults check(const std::string& samples) {
  const auto result = kel::test::checkCounter(
      reinterpret_cast<const unsigned char*>(samples.data()), samples.size() / 2);
  return {samples.size() / 2, result.missingSamples, result.repeats};
}

struct Percentiles {
  double median;
  double max;
};

// Needs at least one value. With an even number the median is the upper of the two middle ones: 20
// values give index 10, the eleventh smallest.
Percentiles percentiles(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.back()};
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
    // The counts are asked for while the handle is still open, because close() ends its use.
    // recorder() reads atClose once Stop has returned.
    atClose = real.statistics(device);
    return real.close(device);
  }

  kel::platform::WaveIn& real = kel::platform::systemWaveIn();
  kel::platform::WaveInStatistics atClose{};
};

// What one long run of a reader gave.
struct Run {
  double cpuPerSecond = 0;  // ms of CPU per recorded second, of the thread or process named
  double processPerSecond = 0;
  double recordedSeconds = 0;
  double wallSeconds = 0;
  double stopMs = 0;
  Faults faults;
  bool ok = false;
};

class Bench {
 public:
  Bench(const std::filesystem::path& dir, bool fifo) : dir_(dir), fifo_(fifo) {}

  // Points ALSA at the source; for the FIFO, a fresh one that begins feeding when asked.
  void prepareSource(kel::test::JackDummyServer* jack) {
    // With JACK no source_ is made, so beginSource() does nothing and sourceCpu() and sourceLost()
    // give 0.
    if (jack != nullptr) {
      jack->useAsAlsaDefault(dir_ / "jack.conf");
      return;
    }
    const auto conf = dir_ / "fifo.conf";
    const auto fifo = dir_ / "capture.fifo";
    kel::test::writeFifoAlsaConfig(conf, fifo);
    ::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    // A new source object for each run, so the source's CPU time and lost samples are those of the
    // current run only.
    source_ = std::make_unique<PacedCounterSource>(fifo, PacedCounterSource::kReaderPeriodFrames, 0,
                                                   false);
  }
  // The long runs call this only after their reader has been started, so the counter does not flow
  // before there is someone to read it.
  void beginSource() {
    if (source_) source_->begin();
  }
  double sourceCpu() const { return source_ ? source_->cpuSeconds() : 0; }
  std::uint64_t sourceLost() const { return source_ ? source_->samplesLost() : 0; }

  // Short recordings, each stopped at another moment of a period.
  Percentiles stopLatency(int stops) {
    std::vector<double> total;
    beginSource();
    for (int i = 0; i < stops; ++i) {
      const auto wave = (dir_ / "stop.wav").string();
      CountingWaveIn waveIn;
      if (kel::recorder::soundRecorderStart(state_, {kel::platform::systemStreams(), waveIn},
                                            widen(wave).c_str()) != KEL_SUCCESS) {
        // A failed start discards the times gathered so far; -1 in both fields marks it in the
        // printed line.
        return {-1, -1};
      }
      // Waits 300 ms for the first recording and 7.37 ms more for each next one: 307.37 ms for the
      // second, 440.03 ms for the twentieth. Twenty stops so spread over more than one whole 100
      // ms period.
      std::this_thread::sleep_for(std::chrono::microseconds(300000 + 7370 * i));
      const auto called = Clock::now();
      kel::recorder::soundRecorderStop(state_);
      total.push_back(ms(Clock::now() - called));
    }
    return percentiles(total);
  }

  Run recorder(int length) {
    Run run;
    const auto wave = dir_ / "long.wav";
    CountingWaveIn waveIn;
    if (kel::recorder::soundRecorderStart(state_, {kel::platform::systemStreams(), waveIn},
                                          widen(wave.string()).c_str()) != KEL_SUCCESS) {
      return run;
    }
    beginSource();
    const auto started = Clock::now();
    const double threadStarted = threadCpuSeconds("kel-capture");
    // The FIFO's feeder runs inside this process, so its CPU time is taken out at both ends. If
    // the process stands at 0.50 s and the feeder at 0.12 s, the start is 0.38 s; at 0.90 s and
    // 0.30 s the run cost 0.22 s, or 11 ms/s over 20 s.
    const double processStarted = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - sourceCpu();
    std::this_thread::sleep_for(std::chrono::seconds(length));
    // Read before Stop, while the capture thread can still be found by its name.
    const double threadCpu = threadCpuSeconds("kel-capture") - threadStarted;
    const double processCpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - sourceCpu() - processStarted;
    const auto called = Clock::now();
    const auto dataBytes = static_cast<std::uint32_t>(kel::recorder::soundRecorderStop(state_));
    run.stopMs = ms(Clock::now() - called);
    const std::string samples = samplesOf(readAll(wave));
    run.faults = check(samples);
    // The run counts as good only if Stop's return value equals the bytes found after the WAV
    // header and the device reported neither dropped frames nor overruns.
    run.ok = samples.size() == dataBytes && waveIn.atClose.framesDropped == 0 &&
             waveIn.atClose.overruns == 0;
    run.wallSeconds = seconds(called - started);
    run.recordedSeconds = static_cast<double>(run.faults.samples) / kRate;
    run.cpuPerSecond = threadCpu * 1000 / run.wallSeconds;
    run.processPerSecond = processCpu * 1000 / run.wallSeconds;
    return run;
  }

  // arecord on the source; with periodFrames 0 it picks its own period size.
  Run arecord(int length, snd_pcm_uframes_t periodFrames) {
    Run run;
    const auto wave = (dir_ / "arecord.wav").string();
    // Built even when it is not used, so that the pointer stored in argv stays valid until the
    // spawn.
    const std::string period = "--period-size=" + std::to_string(periodFrames);
    std::vector<const char*> argv = {"arecord", "-q", "-f", "S16_LE", "-r",
                                     "44100",   "-c", "1",  "-t",     "wav"};
    if (periodFrames != 0) argv.push_back(period.c_str());
    argv.push_back(wave.c_str());
    argv.push_back(nullptr);
    // Its complaint about the interrupted read at SIGINT would only clutter the table.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned =
        ::posix_spawnp(&pid, "arecord", &quiet, nullptr, const_cast<char**>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&quiet);
    // The untouched Run makes printRun() say that arecord did not run.
    if (spawned != 0) return run;
    // arecord's open takes a while on the JACK source; what it recorded is what counts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    beginSource();
    const auto started = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(length));
    const auto called = Clock::now();
    ::kill(pid, SIGINT);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    // Covers the time from SIGINT until the child has been reaped, so its whole shutdown is
    // included. The file is read only after that, when arecord can no longer write to it.
    run.stopMs = ms(Clock::now() - called);
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    run.faults = check(samplesOf(readAll(wave)));
    run.wallSeconds = seconds(called - started);
    run.recordedSeconds = static_cast<double>(run.faults.samples) / kRate;
    // The child's usage covers its whole life, start-up and open included, and is divided by the
    // seconds recorded; recorder() and minimal() divide by wall time.
    run.processPerSecond = run.recordedSeconds > 0 ? cpu * 1000 / run.recordedSeconds : 0;
    run.cpuPerSecond = run.processPerSecond;
    // A child ended by the signal itself, not by its own exit, does not count as good.
    run.ok = WIFEXITED(status) && run.recordedSeconds > 0;
    return run;
  }

  // The least a reader does: poll on the PCM and a stop eventfd, read a period, keep nothing but
  // the samples. Its thread's CPU marks the floor for the recorder's capture thread.
  Run minimal(int length) {
    Run run;
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0) return run;
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_hw_params_any(pcm, hw);
    snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE);
    snd_pcm_hw_params_set_channels(pcm, hw, 1);
    snd_pcm_hw_params_set_rate(pcm, hw, kRate, 0);
    // ALSA may change both values to the nearest it supports. They ask for 4410 frames a period
    // and 44100 frames, one second, of buffer.
    snd_pcm_uframes_t period = kPeriodFrames;
    snd_pcm_uframes_t buffer = kPeriodFrames * 10;
    snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr);
    snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer);
    if (snd_pcm_hw_params(pcm, hw) < 0) {
      snd_pcm_close(pcm);
      return run;
    }
    const int stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::vector<std::int16_t> samples;
    // Room for two seconds more than the run, so that the reader need not reallocate and copy
    // inside the measured time: 22 × 44100 = 970200 samples for 20 s.
    samples.reserve(static_cast<std::size_t>(kRate) * (length + 2));
    double threadCpu = 0;
    Clock::time_point ended;
    // The loop polls before it reads, so the stream has to be started here; no read would come
    // first to start it.
    snd_pcm_start(pcm);
    beginSource();
    const auto started = Clock::now();
    std::thread reader([&] {
      const double before = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      const int count = snd_pcm_poll_descriptors_count(pcm);
      // One slot more than ALSA needs, for the stop eventfd at the end.
      std::vector<pollfd> fds(static_cast<std::size_t>(count) + 1);
      snd_pcm_poll_descriptors(pcm, fds.data(), static_cast<unsigned>(count));
      fds.back() = {stop, POLLIN, 0};
      std::vector<std::int16_t> chunk(kPeriodFrames);
      for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        // The stop is looked at before the audio, so data that is ready at the same moment is left
        // unread.
        if ((fds.back().revents & POLLIN) != 0) break;
        unsigned short revents = 0;
        // A plugin's descriptors may signal something other than readable audio, so ALSA has to
        // translate the raw poll results. Zero means nothing for this stream, and the loop polls
        // again.
        snd_pcm_poll_descriptors_revents(pcm, fds.data(), static_cast<unsigned>(count), &revents);
        if (revents == 0) continue;
        const snd_pcm_sframes_t got = snd_pcm_readi(pcm, chunk.data(), kPeriodFrames);
        if (got > 0) {
          // One channel, so frames and samples are the same number.
          samples.insert(samples.end(), chunk.begin(), chunk.begin() + got);
        } else if (got < 0 && got != -EAGAIN) {
          // After an overrun the recovery only leaves the stream prepared; without the new start,
          // poll would wait for audio that never comes. EAGAIN needs neither and just polls again.
          snd_pcm_recover(pcm, static_cast<int>(got), 1);
          snd_pcm_start(pcm);
        }
      }
      // This clock belongs to the calling thread, so it must be read in here. The main thread uses
      // threadCpu, ended and samples only after join().
      threadCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - before;
      snd_pcm_drop(pcm);
      ended = Clock::now();
    });
    std::this_thread::sleep_for(std::chrono::seconds(length));
    const auto called = Clock::now();
    eventfd_write(stop, 1);
    reader.join();
    // Measured to the moment the reader had dropped the stream, so the thread's exit and the join
    // are not counted.
    run.stopMs = ms(ended - called);
    snd_pcm_close(pcm);
    ::close(stop);
    run.faults =
        check(std::string(reinterpret_cast<const char*>(samples.data()), samples.size() * 2));
    run.wallSeconds = seconds(called - started);
    run.recordedSeconds = static_cast<double>(samples.size()) / kRate;
    run.cpuPerSecond = threadCpu * 1000 / run.wallSeconds;
    run.processPerSecond = run.cpuPerSecond;
    run.ok = true;
    return run;
  }

 private:
  std::filesystem::path dir_;
  bool fifo_;
  std::unique_ptr<PacedCounterSource> source_;
  // The library's one recorder, shared by every Bench, so a recording must be stopped before the
  // next starts.
  kel::recorder::RecorderState& state_ = kel::recorder::libraryRecorder();
};

void printRun(const char* who, const Run& run, bool fifo, const char* cpuTarget) {
  // A run that recorded something but failed its checks is still printed, with a note at the end
  // of the line.
  if (!run.ok && run.recordedSeconds == 0) {
    std::printf("  %-34s did not run\n", who);
    return;
  }
  std::printf("  %-34s CPU %6.3f ms/s%s  process %6.3f ms/s  recorded %6.2f s of %6.2f s", who,
              run.cpuPerSecond, cpuTarget, run.processPerSecond, run.recordedSeconds,
              run.wallSeconds);
  if (fifo) {
    std::printf("  missing %llu, repeated %llu",
                static_cast<unsigned long long>(run.faults.missing),
                static_cast<unsigned long long>(run.faults.repeats));
  }
  std::printf("  stop %.2f ms%s\n", run.stopMs, run.ok ? "" : "  (counts show a fault)");
}

// A null jack selects the FIFO source. The source is prepared anew before every reader, so each
// begins with a fresh counter.
void measure(const std::filesystem::path& dir, kel::test::JackDummyServer* jack, int length,
             int rounds, int stops) {
  const bool fifo = jack == nullptr;
  Bench bench(dir, fifo);
  for (int round = 1; round <= rounds; ++round) {
    std::printf(" round %d\n", round);
    bench.prepareSource(jack);
    printRun("recorder (capture thread)", bench.recorder(length), fifo,
             " (target <= 1.0; was 1.63)");
    bench.prepareSource(jack);
    printRun("minimal poll+read loop (thread)", bench.minimal(length), fifo, "");
    bench.prepareSource(jack);
    printRun("arecord --period-size=4410", bench.arecord(length, kPeriodFrames), fifo, "");
    if (!fifo) {
      bench.prepareSource(jack);
      printRun("arecord (its own period)", bench.arecord(length, 0), fifo, "");
    }
  }
  bench.prepareSource(jack);
  const Percentiles stop = bench.stopLatency(stops);
  std::printf(
      "  Stop through the recorder, %d recordings: %.2f ms median, %.2f ms max "
      "(target <= 20 ms%s)\n",
      stops, stop.median, stop.max,
      fifo ? "; this source gives no readiness: a stop waits for the read in progress" : "");
  // Speaks of the source made for the stop recordings just above, as each prepareSource() replaced
  // the one before.
  std::printf("  lost at the source: %llu samples\n",
              static_cast<unsigned long long>(bench.sourceLost()));
}

}  // namespace

int main(int argc, char** argv) {
  int length = 20;
  int rounds = 2;
  int stops = 20;
  for (int i = 1; i < argc; ++i) {
    // An option without a value after it falls through to the usage message. Text that is not a
    // number reads as 0 and is raised to 1, which also keeps percentiles() from getting an empty
    // list.
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      length = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--stops") == 0 && i + 1 < argc) {
      stops = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--rounds R] [--stops K]\n", argv[0]);
      return 2;
    }
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "kel-bench-XXXXXX").string();
  // Replaces the six X in place, so pattern holds the real folder name only from here on.
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path dir = pattern;

  std::printf(
      "recorder over ALSA, 44100 Hz 16-bit mono, 100 ms periods; CPU in ms per recorded "
      "second\n");
  {
    // Lives only in this block, so the server object is gone before the FIFO is measured.
    kel::test::JackDummyServer jack;
    std::printf(
        "source: JACK dummy server (44100 Hz, 1024-frame cycles) behind ALSA's jack "
        "plugin, pollable\n");
    if (jack.running()) {
      measure(dir, &jack, length, rounds, stops);
    } else {
      std::printf("  not measured: %s\n", jack.problem().c_str());
    }
  }
  std::printf("source: FIFO through ALSA's file plugin, a counter in 100 ms bursts\n");
  measure(dir, nullptr, length, rounds, stops);
  std::error_code ignored;
  // With an error code the call does not throw, so a folder that cannot be removed does not change
  // the exit status.
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
