#include "support/paced_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>

namespace kel::test {

void writeFifoAlsaConfig(const std::filesystem::path& config, const std::filesystem::path& fifo) {
  std::ofstream out(config, std::ios::trunc);
  out << "pcm.default {\n"
         "  type file\n"
         "  slave.pcm { type null }\n"
         "  file \"/dev/null\"\n"
         "  infile \""
      << fifo.string()
      << "\"\n"
         "  format \"raw\"\n"
         "}\n";
  if (!out) throw std::runtime_error("cannot write " + config.string());
}

PacedCounterSource::PacedCounterSource(const std::filesystem::path& fifo, unsigned periodsPerBurst,
                                       std::size_t pipeBytes, bool startNow)
    : begun_(startNow) {
  if (periodsPerBurst == 0 || periodsPerBurst > 4) throw std::invalid_argument("periodsPerBurst");
  if (::mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST) {
    throw std::runtime_error("mkfifo " + fifo.string());
  }
  // Read and write: the open does not wait for a reader, and the capture side's open does not
  // wait for us.
  fd_ = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("open " + fifo.string());
  if (pipeBytes != 0) ::fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(pipeBytes));
  thread_ = std::thread([this, periodsPerBurst] { feed(periodsPerBurst); });
}

void PacedCounterSource::begin() {
  {
    std::lock_guard lock(mutex_);
    begun_ = true;
  }
  wake_.notify_all();
}

PacedCounterSource::~PacedCounterSource() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  ::close(fd_);
}

void PacedCounterSource::feed(unsigned periodsPerBurst) {
  std::array<unsigned char, 4 * kPeriodFrames * 2> burst{};
  const std::size_t frames = periodsPerBurst * kPeriodFrames;
  const auto burstTime = std::chrono::microseconds(10000 * periodsPerBurst);
  std::uint16_t counter = 0;
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return begun_ || stop_; });
  auto next = std::chrono::steady_clock::now();
  while (!stop_) {
    for (std::size_t i = 0; i < frames; ++i, ++counter) {
      burst[2 * i] = static_cast<unsigned char>(counter & 0xFF);
      burst[2 * i + 1] = static_cast<unsigned char>(counter >> 8);
    }
    const ssize_t put = ::write(fd_, burst.data(), frames * 2);
    if (put == static_cast<ssize_t>(frames * 2)) {
      fed_ += frames;
      bursts_[burstCount_++ % bursts_.size()] = std::chrono::steady_clock::now();
    } else {
      lost_ += frames;  // the reader is behind: this audio is gone
    }
    timespec cpu{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    cpuSeconds_ = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) * 1e-9;
    next += burstTime;
    wake_.wait_until(lock, next, [this] { return stop_; });
  }
}

std::chrono::steady_clock::time_point PacedCounterSource::lastBurstAtOrBefore(
    std::chrono::steady_clock::time_point when) {
  std::lock_guard lock(mutex_);
  std::chrono::steady_clock::time_point latest{};
  const std::size_t remembered = std::min(burstCount_, bursts_.size());
  for (std::size_t i = 0; i < remembered; ++i) {
    if (bursts_[i] <= when && bursts_[i] > latest) latest = bursts_[i];
  }
  return latest;
}

CounterCheck checkCounter(const unsigned char* samples, std::size_t sampleCount) {
  CounterCheck check;
  auto at = [&](std::size_t i) {
    return static_cast<std::uint16_t>(samples[2 * i] | (samples[2 * i + 1] << 8));
  };
  for (std::size_t i = 1; i < sampleCount; ++i) {
    const auto step = static_cast<std::uint16_t>(at(i) - at(i - 1));
    if (step == 1) continue;
    if (check.firstFault == SIZE_MAX) check.firstFault = i;
    if (step == 0 || step > 0x8000) {
      ++check.repeats;
    } else {
      ++check.gaps;
      check.missingSamples += step - 1u;
    }
  }
  return check;
}

}  // namespace kel::test
