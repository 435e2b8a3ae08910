#include "support/paced_source.h"

#include <fcntl.h>
#include <sys/ioctl.h>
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

PacedCounterSource::PacedCounterSource(const std::filesystem::path& fifo, unsigned burstFrames,
                                       std::size_t pipeBytes, bool startNow)
    : begun_(startNow) {
  if (burstFrames == 0 || burstFrames > kRate) throw std::invalid_argument("burstFrames");
  if (::mkfifo(fifo.c_str(), 0600) != 0 && errno != EEXIST) {
    throw std::runtime_error("mkfifo " + fifo.string());
  }
  // Read and write: the open does not wait for a reader, and the capture side's open does not
  // wait for us.
  fd_ = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("open " + fifo.string());
  if (pipeBytes != 0) ::fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(pipeBytes));
  capacity_ = ::fcntl(fd_, F_GETPIPE_SZ);
  if (capacity_ < static_cast<int>(burstFrames * 2) + kPage) {
    ::close(fd_);
    throw std::invalid_argument("a burst does not fit the FIFO");
  }
  thread_ = std::thread([this, burstFrames] { feed(burstFrames); });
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

void PacedCounterSource::feed(unsigned burstFrames) {
  std::vector<unsigned char> burst(burstFrames * 2);
  const auto burstTime = std::chrono::microseconds(1000000ull * burstFrames / kRate);
  std::uint16_t counter = 0;
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return begun_ || stop_; });
  auto next = std::chrono::steady_clock::now();
  while (!stop_) {
    for (std::size_t i = 0; i < burstFrames; ++i, ++counter) {
      burst[2 * i] = static_cast<unsigned char>(counter & 0xFF);
      burst[2 * i + 1] = static_cast<unsigned char>(counter >> 8);
    }
    // Only the reader takes from the FIFO, so room seen here does not shrink before the write,
    // and a burst larger than an atomic pipe write still goes in whole. The pipe counts its room
    // in pages, of which the one the reader is in may be partly used: a page is kept in hand.
    int queued = 0;
    ::ioctl(fd_, FIONREAD, &queued);
    const bool fits = capacity_ - queued >= static_cast<int>(burst.size()) + kPage;
    if (fits && ::write(fd_, burst.data(), burst.size()) == static_cast<ssize_t>(burst.size())) {
      fed_ += burstFrames;
      bursts_[burstCount_++ % bursts_.size()] = std::chrono::steady_clock::now();
    } else {
      lost_ += burstFrames;  // the reader is behind: this audio is gone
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
