// Audio input over the wave-input API: the wave mapper (the default input device), opened with a
// callback function.
//
// The device is kept busy with buffers of the backend's own, one period (10 ms) each, so that it
// never waits for the caller:
// - the system's callback, on the audio system's thread, only notes which of them came back
//   (the API allows next to nothing inside it);
// - the delivery thread puts what they recorded into the capture queue (capture_queue.h: the
//   caller's queued buffers, and a ring while none is queued), hands them back to the device,
//   and calls the caller's callback with each buffer the queue completes.
// Every other call of the API (start, reset, close) is made on the caller's thread.
#include <windows.h>
// After windows.h, whose types it uses.
#include <mmsystem.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "platform/capture_queue.h"
#include "platform/wave_in.h"

namespace kel::platform {
namespace {

// The backend's own buffers: how many, and how long each.
constexpr std::size_t kSystemBuffers = 20;
constexpr unsigned kPeriodsPerSecond = 100;
// What the backend keeps while no buffer is queued.
constexpr unsigned kRingSeconds = 4;
// How long stop waits for the device to give back the backend's buffers after a reset.
constexpr std::chrono::milliseconds kResetWait{500};

}  // namespace

struct WaveInDevice {
  HWAVEIN wave = nullptr;
  WaveInCallback callback = nullptr;
  std::uintptr_t instance = 0;
  std::size_t frameBytes = 0;
  std::size_t periodBytes = 0;
  std::unique_ptr<unsigned char[]> periodMemory;
  // dwUser of a period is 1 from its hand-over to the device until the backend has taken it
  // back with what it recorded.
  std::array<WAVEHDR, kSystemBuffers> periods{};

  std::mutex mutex;
  std::condition_variable wake;     // for the delivery thread
  std::condition_variable settled;  // for callers waiting on the delivery thread

  // Everything below is used under mutex.
  std::array<WAVEHDR*, kSystemBuffers> returned{};  // given back by the device, not yet taken
  std::size_t returnedCount = 0;
  std::size_t periodsOut = 0;  // held by the device
  CaptureQueue queue;
  bool capturing = false;   // between start and stop
  bool returnHead = false;  // asked of the delivery thread: return the buffer being filled
  bool closing = false;
  std::thread delivery;
};

namespace {

std::uint32_t fromSystem(MMRESULT result) {
  switch (result) {
    case MMSYSERR_NOERROR:
      return kWaveInOk;
    case MMSYSERR_BADDEVICEID:
    case MMSYSERR_NODRIVER:
      return kWaveInNoDevice;
    case WAVERR_BADFORMAT:
      return kWaveInBadFormat;
    case MMSYSERR_NOMEM:
      return kWaveInNoMemory;
    default:
      return kWaveInError;
  }
}

void CALLBACK systemCallback(HWAVEIN /*wave*/, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                             DWORD_PTR /*param2*/) {
  if (message != WIM_DATA) return;
  auto* device = reinterpret_cast<WaveInDevice*>(instance);
  std::lock_guard lock(device->mutex);
  if (device->returnedCount < device->returned.size()) {
    device->returned[device->returnedCount++] = reinterpret_cast<WAVEHDR*>(param1);
  }
  device->wake.notify_all();
}

// Hands the buffers the queue completed to the caller, in order, outside the lock.
void deliverCompleted(WaveInDevice& device, std::unique_lock<std::mutex>& lock) {
  while (WaveBuffer* buffer = device.queue.takeCompleted()) {
    lock.unlock();
    device.callback(&device, kWaveInData, device.instance, reinterpret_cast<std::uintptr_t>(buffer),
                    0);
    lock.lock();
  }
}

// Puts what the device's returned periods recorded into the queue and, while capturing, hands
// them back to the device.
void takeReturnedPeriods(WaveInDevice& device, std::unique_lock<std::mutex>& lock) {
  while (device.returnedCount > 0) {
    WAVEHDR* period = device.returned[--device.returnedCount];
    --device.periodsOut;
    period->dwUser = 0;
    device.queue.put(reinterpret_cast<unsigned char*>(period->lpData),
                     std::min<std::size_t>(period->dwBytesRecorded, device.periodBytes));
    period->dwBytesRecorded = 0;
    if (device.capturing) {
      ++device.periodsOut;
      period->dwUser = 1;
      lock.unlock();
      const MMRESULT added = ::waveInAddBuffer(device.wave, period, sizeof *period);
      lock.lock();
      if (added != MMSYSERR_NOERROR) {
        --device.periodsOut;
        period->dwUser = 0;
      }
    }
  }
  device.settled.notify_all();
}

void deliver(WaveInDevice& device) {
  std::unique_lock lock(device.mutex);
  for (;;) {
    device.wake.wait(lock, [&] {
      return device.returnedCount > 0 || device.returnHead || device.closing ||
             device.queue.canMoveHeld();
    });
    takeReturnedPeriods(device, lock);
    device.queue.moveHeld();
    deliverCompleted(device, lock);
    if (device.returnHead) {
      // The device has given back every period: the audio held goes into whatever the callbacks
      // queue meanwhile, then the buffer being filled comes back (capture_queue.h).
      while (device.queue.moveHeld()) deliverCompleted(device, lock);
      device.queue.endCapture();
      deliverCompleted(device, lock);
      device.returnHead = false;
      device.settled.notify_all();
    }
    if (device.closing) {
      device.queue.completeAll();
      deliverCompleted(device, lock);
      device.settled.notify_all();
      return;
    }
  }
}

class Win32WaveIn final : public WaveIn {
 public:
  std::uint32_t open(WaveInHandle& handle, const WaveFormat& format, WaveInCallback callback,
                     std::uintptr_t instance) override {
    handle = nullptr;
    if (callback == nullptr || format.blockAlign == 0 || format.averageBytesPerSecond == 0) {
      return kWaveInBadFormat;
    }
    auto device = std::unique_ptr<WaveInDevice>(new (std::nothrow) WaveInDevice);
    if (device == nullptr) return kWaveInNoMemory;
    device->callback = callback;
    device->instance = instance;
    device->frameBytes = format.blockAlign;
    device->periodBytes =
        std::max<std::size_t>(format.averageBytesPerSecond / kPeriodsPerSecond / format.blockAlign,
                              1) *
        format.blockAlign;
    const bool reserved = device->queue.reserve(
        format.blockAlign, std::size_t{format.averageBytesPerSecond} * kRingSeconds);
    device->periodMemory.reset(
        new (std::nothrow) unsigned char[device->periodBytes * kSystemBuffers]);
    if (!reserved || device->periodMemory == nullptr) return kWaveInNoMemory;

    WAVEFORMATEX wanted{};
    wanted.wFormatTag = format.formatTag;
    wanted.nChannels = format.channels;
    wanted.nSamplesPerSec = format.samplesPerSecond;
    wanted.nAvgBytesPerSec = format.averageBytesPerSecond;
    wanted.nBlockAlign = format.blockAlign;
    wanted.wBitsPerSample = format.bitsPerSample;
    wanted.cbSize = format.extraSize;
    HWAVEIN wave = nullptr;
    const MMRESULT opened =
        ::waveInOpen(&wave, WAVE_MAPPER, &wanted, reinterpret_cast<DWORD_PTR>(&systemCallback),
                     reinterpret_cast<DWORD_PTR>(device.get()), CALLBACK_FUNCTION);
    if (opened != MMSYSERR_NOERROR) return fromSystem(opened);
    device->wave = wave;

    for (std::size_t i = 0; i < kSystemBuffers; ++i) {
      WAVEHDR& period = device->periods[i];
      period.lpData = reinterpret_cast<LPSTR>(device->periodMemory.get() + i * device->periodBytes);
      period.dwBufferLength = static_cast<DWORD>(device->periodBytes);
      if (::waveInPrepareHeader(wave, &period, sizeof period) != MMSYSERR_NOERROR) {
        releaseSystemDevice(*device);
        return kWaveInNoMemory;
      }
    }
    try {
      device->delivery = std::thread(deliver, std::ref(*device));
    } catch (...) {
      releaseSystemDevice(*device);
      return kWaveInNoMemory;
    }
    callback(device.get(), kWaveInOpened, instance, 0, 0);
    handle = device.release();
    return kWaveInOk;
  }

  std::uint32_t prepare(WaveInHandle device, WaveBuffer& buffer) override {
    if (device == nullptr || buffer.data == nullptr || buffer.bufferLength == 0) {
      return kWaveInInvalidHandle;
    }
    std::lock_guard lock(device->mutex);
    if ((buffer.flags & kWaveBufferQueued) != 0) return kWaveInStillQueued;
    buffer.flags = (buffer.flags & ~kWaveBufferDone) | kWaveBufferPrepared;
    buffer.backendNext = nullptr;
    return kWaveInOk;
  }

  std::uint32_t addBuffer(WaveInHandle device, WaveBuffer& buffer) override {
    if (device == nullptr) return kWaveInInvalidHandle;
    std::lock_guard lock(device->mutex);
    if ((buffer.flags & kWaveBufferPrepared) == 0) return kWaveInNotPrepared;
    if ((buffer.flags & kWaveBufferQueued) != 0) return kWaveInStillQueued;
    if (buffer.bufferLength < device->frameBytes) return kWaveInInvalidHandle;
    device->queue.add(buffer);
    device->wake.notify_all();
    return kWaveInOk;
  }

  std::uint32_t start(WaveInHandle device) override {
    if (device == nullptr) return kWaveInInvalidHandle;
    std::unique_lock lock(device->mutex);
    if (device->capturing) return kWaveInOk;
    device->capturing = true;
    for (WAVEHDR& period : device->periods) {
      if (period.dwUser != 0) continue;  // still with the device, or not yet taken back
      period.dwBytesRecorded = 0;
      period.dwUser = 1;
      ++device->periodsOut;
      lock.unlock();
      const MMRESULT added = ::waveInAddBuffer(device->wave, &period, sizeof period);
      lock.lock();
      if (added != MMSYSERR_NOERROR) {
        --device->periodsOut;
        period.dwUser = 0;
        device->capturing = false;
        lock.unlock();
        resetSystemDevice(*device);
        return fromSystem(added);
      }
    }
    lock.unlock();
    const MMRESULT started = ::waveInStart(device->wave);
    if (started != MMSYSERR_NOERROR) {
      lock.lock();
      device->capturing = false;
      lock.unlock();
      resetSystemDevice(*device);
      return fromSystem(started);
    }
    return kWaveInOk;
  }

  std::uint32_t stop(WaveInHandle device) override {
    if (device == nullptr) return kWaveInInvalidHandle;
    {
      std::lock_guard lock(device->mutex);
      if (!device->capturing) return kWaveInOk;
      device->capturing = false;  // periods that come back now stay with the backend
    }
    // The device gives back every period, with what it recorded, and stops.
    resetSystemDevice(*device);
    std::unique_lock lock(device->mutex);
    device->returnHead = true;
    device->wake.notify_all();
    device->settled.wait(lock, [&] { return !device->returnHead; });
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
    stop(device);
    {
      std::lock_guard lock(device->mutex);
      device->closing = true;
      device->wake.notify_all();
    }
    device->delivery.join();
    const MMRESULT closed = releaseSystemDevice(*device);
    device->callback(device, kWaveInClosed, device->instance, 0, 0);
    delete device;
    return fromSystem(closed);
  }

  WaveInStatistics statistics(WaveInHandle device) override {
    if (device == nullptr) return {};
    std::lock_guard lock(device->mutex);
    // The wave-input API reports no overruns of its own.
    return {0, device->queue.framesDropped()};
  }

 private:
  // Stops the device and waits, bounded, until it has given back every period.
  static void resetSystemDevice(WaveInDevice& device) {
    ::waveInReset(device.wave);
    std::unique_lock lock(device.mutex);
    device.wake.notify_all();
    device.settled.wait_for(lock, kResetWait, [&] { return device.periodsOut == 0; });
  }

  static MMRESULT releaseSystemDevice(WaveInDevice& device) {
    ::waveInReset(device.wave);
    for (WAVEHDR& period : device.periods) {
      if ((period.dwFlags & WHDR_PREPARED) != 0) {
        ::waveInUnprepareHeader(device.wave, &period, sizeof period);
      }
    }
    const MMRESULT closed = ::waveInClose(device.wave);
    device.wave = nullptr;
    return closed;
  }
};

}  // namespace

WaveIn& systemWaveIn() {
  static Win32WaveIn waveIn;
  return waveIn;
}

}  // namespace kel::platform
