// Audio input over ALSA: the PCM "default", opened for capture.
//
// Two threads per open device:
// - the reader owns the PCM while capturing: it waits in poll() on the PCM's descriptors and on
//   a stop descriptor of its own (an eventfd), reads one period (100 ms) whenever the PCM has
//   one, and puts the audio into the capture queue (capture_queue.h: the caller's queued
//   buffers, and a ring while none is queued). Stop wakes it at once: it reads what the PCM
//   holds by then and drops the stream, so no sample before the stop is lost;
// - the delivery thread calls the callback with each buffer the reader completed. The callback
//   therefore runs on a thread that does not read the PCM: however long it takes, the reader
//   goes on reading. The delivery thread wakes once per buffer, not once per period.
// start prepares and starts the PCM while the reader is idle; the reader drops the stream
// itself when capture ends; the PCM is closed once both threads have ended.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/capture_queue.h"
#include "platform/wave_in.h"

namespace kel::platform {

struct WaveInDevice {
  snd_pcm_t* pcm = nullptr;
  WaveInCallback callback = nullptr;
  std::uintptr_t instance = 0;
  std::size_t frameBytes = 0;
  snd_pcm_uframes_t periodFrames = 0;
  snd_pcm_uframes_t bufferFrames = 0;       // what the PCM buffers in front of the reader
  std::unique_ptr<unsigned char[]> period;  // the reader's own
  // What the reader waits on: the PCM's descriptors, then the stop descriptor.
  std::vector<pollfd> waitOn;
  std::size_t pcmDescriptors = 0;
  int stopDescriptor = -1;  // an eventfd, written by stop
  // Whether what the PCM reports available can be read at stop without waiting for new audio.
  bool drainAtStop = true;

  std::mutex mutex;
  std::condition_variable readerWake;
  std::condition_variable deliveryWake;
  std::condition_variable settled;  // for callers waiting on the threads

  // Everything below is used under mutex.
  CaptureQueue queue;    // the queued buffers, the ring, and the filled buffers awaiting delivery
  bool started = false;  // between start and stop, as the caller sees it
  bool reading = false;  // the reader owns the PCM
  bool stopReading = false;  // asked of the reader
  bool returnHead = false;   // asked of the delivery thread: return the buffer being filled
  bool closing = false;
  std::uint64_t overruns = 0;

  std::thread reader;
  std::thread delivery;

  WaveInDevice() = default;
  WaveInDevice(const WaveInDevice&) = delete;
  WaveInDevice& operator=(const WaveInDevice&) = delete;
  // Releases the PCM and the stop descriptor; the threads have ended by then.
  ~WaveInDevice() {
    if (pcm != nullptr) snd_pcm_close(pcm);
    if (stopDescriptor >= 0) ::close(stopDescriptor);
  }
};

namespace {

// What the backend keeps while no buffer is queued.
constexpr unsigned kRingSeconds = 4;
// The reader's period: it wakes once per period. Longer periods cost less CPU per second.
constexpr unsigned kPeriodsPerSecond = 10;
// What ALSA itself buffers in front of the reader.
constexpr unsigned kDeviceBufferPeriods = 10;

void quietAlsa(const char* /*file*/, int /*line*/, const char* /*function*/, int /*err*/,
               const char* /*fmt*/, ...) {}

void deliver(WaveInDevice& device, std::uint32_t message, std::uintptr_t param1) {
  device.callback(&device, message, device.instance, param1, 0);
}

// Hands the filled buffers to the callback, in order, with the lock released.
void deliverCompleted(WaveInDevice& device, std::unique_lock<std::mutex>& lock) {
  while (WaveBuffer* buffer = device.queue.takeCompleted()) {
    lock.unlock();
    deliver(device, kWaveInData, reinterpret_cast<std::uintptr_t>(buffer));
    lock.lock();
  }
}

// Reads one period, or less where the PCM holds less, into the queued buffers or the ring; the
// lock is not held. False when the PCM has failed for good.
bool readPeriod(WaveInDevice& device, snd_pcm_uframes_t frames) {
  const snd_pcm_sframes_t got = snd_pcm_readi(device.pcm, device.period.get(), frames);
  if (got > 0) {
    std::lock_guard lock(device.mutex);
    device.queue.put(device.period.get(), static_cast<std::size_t>(got) * device.frameBytes);
    if (device.queue.hasCompleted()) device.deliveryWake.notify_one();
    return true;
  }
  if (got == 0 || got == -EAGAIN || got == -EINTR) return true;
  if (got == -EPIPE || got == -ESTRPIPE) {
    // Audio was lost before it could be read (or the system was suspended): start again.
    {
      std::lock_guard lock(device.mutex);
      ++device.overruns;
    }
    int recovered = snd_pcm_recover(device.pcm, static_cast<int>(got), 1);
    if (recovered == 0 && snd_pcm_state(device.pcm) == SND_PCM_STATE_PREPARED) {
      recovered = snd_pcm_start(device.pcm);
    }
    return recovered >= 0;
  }
  return false;
}

// Reads what the PCM holds at stop, without waiting for more. Bounded by the PCM's buffer, so a
// device that keeps reporting audio cannot hold stop up.
void drain(WaveInDevice& device) {
  if (!device.drainAtStop) return;
  snd_pcm_uframes_t left = device.bufferFrames;
  while (left > 0) {
    const snd_pcm_sframes_t avail = snd_pcm_avail(device.pcm);
    if (avail <= 0) return;
    const auto frames =
        std::min({static_cast<snd_pcm_uframes_t>(avail), device.periodFrames, left});
    if (!readPeriod(device, frames)) return;
    left -= frames;
  }
}

// Captures until stop is asked or the PCM fails; the lock is not held.
void capture(WaveInDevice& device) {
  pollfd* fds = device.waitOn.data();
  const auto pcmCount = static_cast<unsigned>(device.pcmDescriptors);
  pollfd& stopFd = device.waitOn.back();
  for (;;) {
    const int ready = ::poll(fds, device.waitOn.size(), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;  // cannot wait: capture ends
    }
    if ((stopFd.revents & POLLIN) != 0) {
      eventfd_t ignored = 0;
      // Only resets the descriptor; the flag under the lock says what was asked.
      (void)::eventfd_read(device.stopDescriptor, &ignored);
      bool stopAsked = false;
      {
        std::lock_guard lock(device.mutex);
        stopAsked = device.stopReading;
      }
      if (stopAsked) {
        drain(device);
        return;
      }
    }
    unsigned short revents = 0;
    if (snd_pcm_poll_descriptors_revents(device.pcm, fds, pcmCount, &revents) < 0) return;
    // An error shows as POLLERR (or POLLHUP for a device that went away); the read reports it,
    // and recovers from an overrun.
    if (revents != 0 && !readPeriod(device, device.periodFrames)) return;
  }
}

void readerLoop(WaveInDevice& device) {
  // Named for a debugger, and for a benchmark that measures this thread's CPU.
  pthread_setname_np(pthread_self(), "kel-capture");
  std::unique_lock lock(device.mutex);
  for (;;) {
    device.readerWake.wait(lock, [&] { return device.reading || device.closing; });
    if (!device.reading) return;
    lock.unlock();
    capture(device);
    // Stopped, or the device is gone or broken: either way capture ends here, and stop still
    // returns what was recorded.
    snd_pcm_drop(device.pcm);
    lock.lock();
    device.reading = false;
    device.stopReading = false;
    device.settled.notify_all();
  }
}

void deliveryLoop(WaveInDevice& device) {
  pthread_setname_np(pthread_self(), "kel-delivery");
  deliver(device, kWaveInOpened, 0);
  std::unique_lock lock(device.mutex);
  for (;;) {
    device.deliveryWake.wait(
        lock, [&] { return device.queue.hasCompleted() || device.returnHead || device.closing; });
    deliverCompleted(device, lock);
    if (device.returnHead) {
      // The reader has stopped: what it read is in the buffers or in the ring. The ring goes
      // into whatever the callbacks queue meanwhile, then the buffer being filled comes back
      // (capture_queue.h).
      while (device.queue.moveHeld()) deliverCompleted(device, lock);
      device.queue.endCapture();
      deliverCompleted(device, lock);
      device.returnHead = false;
      device.settled.notify_all();
      continue;
    }
    if (device.closing) {
      device.queue.completeAll();
      deliverCompleted(device, lock);
      lock.unlock();
      deliver(device, kWaveInClosed, 0);
      return;
    }
  }
}

// Ends capturing and returns the buffer being filled; the caller holds the lock.
void stopLocked(WaveInDevice& device, std::unique_lock<std::mutex>& lock) {
  if (!device.started) return;
  device.started = false;
  if (device.reading) {
    device.stopReading = true;
    // Wakes the reader in its poll(); it reads what the PCM holds and drops the stream.
    (void)::eventfd_write(device.stopDescriptor, 1);  // cannot fail short of 2^64 - 1 writes
    device.settled.wait(lock, [&] { return !device.reading; });
  }
  device.returnHead = true;
  device.deliveryWake.notify_one();
  device.settled.wait(lock, [&] { return !device.returnHead; });
}

bool supported(const WaveFormat& format) {
  return format.formatTag == kWaveFormatPcm && format.bitsPerSample == 16 && format.channels >= 1 &&
         format.channels <= 2 && format.blockAlign == format.channels * 2 &&
         format.samplesPerSecond >= 100 &&
         format.averageBytesPerSecond == format.samplesPerSecond * format.blockAlign &&
         format.extraSize == 0;
}

// Sets up the PCM for format, reading in periods of about periodFrames; periodFrames and
// bufferFrames are set to what the PCM took. An ALSA error code on failure.
int configure(snd_pcm_t* pcm, const WaveFormat& format, snd_pcm_uframes_t& periodFrames,
              snd_pcm_uframes_t& bufferFrames) {
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  int err = snd_pcm_hw_params_any(pcm, hw);
  if (err < 0) return err;
  if ((err = snd_pcm_hw_params_set_rate_resample(pcm, hw, 1)) < 0) return err;
  if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0) return err;
  if ((err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0) return err;
  if ((err = snd_pcm_hw_params_set_channels(pcm, hw, format.channels)) < 0) return err;
  if ((err = snd_pcm_hw_params_set_rate(pcm, hw, format.samplesPerSecond, 0)) < 0) return err;
  snd_pcm_uframes_t period = periodFrames;
  int dir = 0;
  if ((err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, &dir)) < 0) return err;
  snd_pcm_uframes_t buffer = period * kDeviceBufferPeriods;
  if ((err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0) return err;
  if ((err = snd_pcm_hw_params(pcm, hw)) < 0) return err;
  if ((err = snd_pcm_hw_params_get_period_size(hw, &period, &dir)) < 0) return err;
  if ((err = snd_pcm_hw_params_get_buffer_size(hw, &buffer)) < 0) return err;
  periodFrames = period;
  bufferFrames = buffer;
  return 0;
}

class AlsaWaveIn final : public WaveIn {
 public:
  AlsaWaveIn() = default;
  AlsaWaveIn(const AlsaWaveIn&) = delete;
  AlsaWaveIn& operator=(const AlsaWaveIn&) = delete;
  ~AlsaWaveIn() override { awaitRelease(); }

  std::uint32_t open(WaveInHandle& handle, const WaveFormat& format, WaveInCallback callback,
                     std::uintptr_t instance) override {
    handle = nullptr;
    if (callback == nullptr) return kWaveInInvalidHandle;
    if (!supported(format)) return kWaveInBadFormat;
    // ALSA reports its failures on stderr, which belongs to the host.
    static const bool quiet = (snd_lib_error_set_handler(&quietAlsa), true);
    (void)quiet;

    // A PCM that another program may hold until its release is done.
    awaitRelease();
    std::unique_ptr<WaveInDevice> device(new (std::nothrow) WaveInDevice);
    if (!device) return kWaveInNoMemory;
    // Opened without waiting, so that a device another program holds fails the open instead of
    // blocking it; it stays so: the reader waits in poll(), never in a read.
    int err = snd_pcm_open(&device->pcm, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (err < 0) {
      device->pcm = nullptr;
      return err == -ENOMEM ? kWaveInNoMemory : kWaveInNoDevice;
    }
    snd_pcm_uframes_t periodFrames = format.samplesPerSecond / kPeriodsPerSecond;
    if (configure(device->pcm, format, periodFrames, device->bufferFrames) < 0) {
      return kWaveInBadFormat;
    }
    // The file plugin reads its input file when it is read, however much its slave reports
    // available: at stop there is nothing it holds.
    device->drainAtStop = snd_pcm_type(device->pcm) != SND_PCM_TYPE_FILE;

    const int pcmCount = snd_pcm_poll_descriptors_count(device->pcm);
    if (pcmCount <= 0) return kWaveInError;
    device->stopDescriptor = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (device->stopDescriptor < 0) return kWaveInNoMemory;
    try {
      device->waitOn.resize(static_cast<std::size_t>(pcmCount) + 1);
    } catch (const std::bad_alloc&) {
      return kWaveInNoMemory;
    }
    if (snd_pcm_poll_descriptors(device->pcm, device->waitOn.data(),
                                 static_cast<unsigned>(pcmCount)) != pcmCount) {
      return kWaveInError;
    }
    device->pcmDescriptors = static_cast<std::size_t>(pcmCount);
    device->waitOn.back() = pollfd{device->stopDescriptor, POLLIN, 0};

    device->frameBytes = format.blockAlign;
    device->periodFrames = periodFrames;
    device->period.reset(new (std::nothrow) unsigned char[periodFrames * format.blockAlign]);
    if (!device->period ||
        !device->queue.reserve(format.blockAlign,
                               std::size_t{format.averageBytesPerSecond} * kRingSeconds)) {
      return kWaveInNoMemory;
    }
    device->callback = callback;
    device->instance = instance;
    try {
      device->reader = std::thread(readerLoop, std::ref(*device));
      device->delivery = std::thread(deliveryLoop, std::ref(*device));
    } catch (const std::system_error&) {
      endThreads(*device);
      return kWaveInNoMemory;
    }
    handle = device.release();
    return kWaveInOk;
  }

  std::uint32_t prepare(WaveInHandle device, WaveBuffer& buffer) override {
    if (device == nullptr || buffer.data == nullptr || buffer.bufferLength == 0) {
      return kWaveInInvalidHandle;
    }
    std::lock_guard lock(device->mutex);
    if ((buffer.flags & kWaveBufferQueued) != 0) return kWaveInStillQueued;
    buffer.flags |= kWaveBufferPrepared;
    buffer.backendNext = nullptr;
    return kWaveInOk;
  }

  std::uint32_t addBuffer(WaveInHandle device, WaveBuffer& buffer) override {
    if (device == nullptr) return kWaveInInvalidHandle;
    std::lock_guard lock(device->mutex);
    if ((buffer.flags & kWaveBufferPrepared) == 0) return kWaveInNotPrepared;
    if ((buffer.flags & kWaveBufferQueued) != 0) return kWaveInStillQueued;
    if (buffer.bufferLength < device->frameBytes) return kWaveInInvalidHandle;
    if (device->closing) return kWaveInError;
    // The reader fills it from the next period on, starting with what the ring holds.
    device->queue.add(buffer);
    return kWaveInOk;
  }

  std::uint32_t start(WaveInHandle device) override {
    if (device == nullptr) return kWaveInInvalidHandle;
    std::lock_guard lock(device->mutex);
    if (device->started) return kWaveInOk;
    if (device->closing) return kWaveInError;
    // The reader is idle: the PCM is ours.
    if (snd_pcm_state(device->pcm) != SND_PCM_STATE_PREPARED && snd_pcm_prepare(device->pcm) < 0) {
      return kWaveInError;
    }
    if (snd_pcm_start(device->pcm) < 0) return kWaveInError;
    device->started = true;
    device->reading = true;
    device->readerWake.notify_one();
    return kWaveInOk;
  }

  std::uint32_t stop(WaveInHandle device) override {
    if (device == nullptr) return kWaveInInvalidHandle;
    std::unique_lock lock(device->mutex);
    stopLocked(*device, lock);
    return kWaveInOk;
  }

  std::uint32_t unprepare(WaveInHandle device, WaveBuffer& buffer) override {
    if (device == nullptr) return kWaveInInvalidHandle;
    std::lock_guard lock(device->mutex);
    if ((buffer.flags & kWaveBufferQueued) != 0) return kWaveInStillQueued;
    buffer.flags &= ~kWaveBufferPrepared;
    return kWaveInOk;
  }

  std::uint32_t close(WaveInHandle device) override {
    if (device == nullptr) return kWaveInInvalidHandle;
    {
      std::unique_lock lock(device->mutex);
      stopLocked(*device, lock);
    }
    endThreads(*device);
    snd_pcm_t* pcm = std::exchange(device->pcm, nullptr);
    delete device;
    releaseLater(pcm);
    return kWaveInOk;
  }

  WaveInStatistics statistics(WaveInHandle device) override {
    if (device == nullptr) return {};
    std::lock_guard lock(device->mutex);
    return {device->overruns, device->queue.framesDropped()};
  }

 private:
  // Closing a PCM can take a while: a JACK client's close waits for the server's cycles (about
  // two of them). No callback runs any more by then, so the closed device's PCM is released on
  // a thread of its own while close returns; the next open, and the end of the process, wait
  // for it.
  void releaseLater(snd_pcm_t* pcm) {
    std::lock_guard lock(releaseMutex_);
    if (releaser_.joinable()) releaser_.join();
    try {
      releaser_ = std::thread([pcm] { snd_pcm_close(pcm); });
    } catch (const std::system_error&) {
      snd_pcm_close(pcm);
    }
  }
  void awaitRelease() {
    std::lock_guard lock(releaseMutex_);
    if (releaser_.joinable()) releaser_.join();
  }

  std::mutex releaseMutex_;
  std::thread releaser_;

  // Lets both threads run out (the delivery thread returns the queued buffers and sends
  // kWaveInClosed) and waits for them.
  static void endThreads(WaveInDevice& device) {
    {
      std::lock_guard lock(device.mutex);
      device.closing = true;
      device.readerWake.notify_one();
      device.deliveryWake.notify_one();
    }
    if (device.reader.joinable()) device.reader.join();
    if (device.delivery.joinable()) device.delivery.join();
  }
};

}  // namespace

WaveIn& systemWaveIn() {
  static AlsaWaveIn waveIn;
  return waveIn;
}

}  // namespace kel::platform
