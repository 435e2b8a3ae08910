/*
 * Simulates an audio device as a queue of actions worked off by one thread. Whatever must reach
 * the callback is posted as an action, and run() carries it out with the mutex released. addBuffer
 * hands over the single held buffer; returnHeld takes it back, marks it done and passes it to the
 * callback that open stored. drain, and with it send, returnFull, open and close, waits for the
 * queue to be empty and idle, so calling one of these from the callback would wait for itself
 * forever.
 */
#include "recorder/fake_wave_in.h"

namespace kel::test {
namespace {

platform::WaveInDevice* const kFakeDevice = reinterpret_cast<platform::WaveInDevice*>(0x5EED);

}  // namespace

// The thread may run at once, which is sound because thread_ is the last member declared and the
// state run() uses is already built.
FakeWaveIn::FakeWaveIn() : thread_([this] { run(); }) {}

FakeWaveIn::~FakeWaveIn() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void FakeWaveIn::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return quit_ || !actions_.empty(); });
    // An empty queue after the wait can only mean quit_, so actions posted before destruction
    // still run first.
    if (actions_.empty()) return;
    auto action = std::move(actions_.front());
    actions_.pop_front();
    // The action has left the queue but not finished; without busy_, drain would return while the
    // callback is still running.
    busy_ = true;
    // Actions lock mutex_ themselves, and a callback may call addBuffer, which locks it too.
    lock.unlock();
    action();
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

void FakeWaveIn::post(std::function<void()> action) {
  {
    std::lock_guard lock(mutex_);
    actions_.push_back(std::move(action));
  }
  changed_.notify_all();
}

void FakeWaveIn::drain() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return actions_.empty() && !busy_; });
}

// The buffer is released from held_ before the callback runs, so the callback can add it again.
// The caller keeps bytes within the buffer's length.
void FakeWaveIn::returnHeld(std::uint32_t bytes) {
  platform::WaveBuffer* buffer = nullptr;
  platform::WaveInCallback callback = nullptr;
  std::uintptr_t instance = 0;
  {
    std::lock_guard lock(mutex_);
    buffer = held_;
    held_ = nullptr;
    callback = callback_;
    instance = instance_;
  }
  if (buffer == nullptr) return;
  // Only whole little-endian samples are written: 5 bytes take two samples and leave the fifth
  // byte untouched, and a counter of 258 is stored as 2, 1.
  for (std::uint32_t i = 0; fillBuffers && i + 1 < bytes; i += 2, ++counter_) {
    buffer->data[i] = static_cast<unsigned char>(counter_ & 0xFF);
    buffer->data[i + 1] = static_cast<unsigned char>((counter_ >> 8) & 0xFF);
  }
  buffer->bytesRecorded = bytes;
  buffer->flags = (buffer->flags & ~platform::kWaveBufferQueued) | platform::kWaveBufferDone;
  callback(kFakeDevice, platform::kWaveInData, instance, reinterpret_cast<std::uintptr_t>(buffer),
           0);
}

void FakeWaveIn::returnFull() {
  returnFullLater();
  drain();
}

void FakeWaveIn::returnFullLater() {
  post([this] {
    // The length is read when the action runs, because an earlier queued callback may only then
    // have added the buffer.
    std::uint32_t length = 0;
    {
      std::lock_guard lock(mutex_);
      if (held_ != nullptr) length = held_->bufferLength;
    }
    returnHeld(length);
  });
}

void FakeWaveIn::send(std::uint32_t message, std::uintptr_t param1, std::uintptr_t param2) {
  post([this, message, param1, param2] {
    platform::WaveInCallback callback = nullptr;
    std::uintptr_t instance = 0;
    {
      std::lock_guard lock(mutex_);
      callback = callback_;
      instance = instance_;
    }
    callback(kFakeDevice, message, instance, param1, param2);
  });
  drain();
}

bool FakeWaveIn::holdsBuffer() {
  std::lock_guard lock(mutex_);
  return held_ != nullptr;
}

std::uint32_t FakeWaveIn::open(platform::WaveInHandle& device, const platform::WaveFormat& format,
                               platform::WaveInCallback callback, std::uintptr_t instance) {
  device = nullptr;
  if (!plan.record("open")) return platform::kWaveInError;
  {
    std::lock_guard lock(mutex_);
    callback_ = callback;
    instance_ = instance;
    format_ = format;
  }
  device = kFakeDevice;
  send(platform::kWaveInOpened, 0, 0);
  return platform::kWaveInOk;
}

std::uint32_t FakeWaveIn::prepare(platform::WaveInHandle, platform::WaveBuffer& buffer) {
  if (!plan.record("prepare")) return platform::kWaveInError;
  buffer.flags |= platform::kWaveBufferPrepared;
  return platform::kWaveInOk;
}

std::uint32_t FakeWaveIn::addBuffer(platform::WaveInHandle, platform::WaveBuffer& buffer) {
  if (!plan.record("add")) return platform::kWaveInError;
  if ((buffer.flags & platform::kWaveBufferPrepared) == 0) return platform::kWaveInNotPrepared;
  std::lock_guard lock(mutex_);
  buffer.flags = (buffer.flags | platform::kWaveBufferQueued) & ~platform::kWaveBufferDone;
  held_ = &buffer;
  return platform::kWaveInOk;
}

std::uint32_t FakeWaveIn::start(platform::WaveInHandle) {
  return plan.record("start") ? platform::kWaveInOk : platform::kWaveInError;
}

std::uint32_t FakeWaveIn::stop(platform::WaveInHandle) {
  if (!plan.record("stop")) return platform::kWaveInError;
  if (!keepBufferAtStop) {
    // Copied now, so a later change to the field does not affect this stop.
    const std::uint32_t bytes = bytesAtStop;
    post([this, bytes] { returnHeld(bytes); });
  }
  return platform::kWaveInOk;
}

std::uint32_t FakeWaveIn::unprepare(platform::WaveInHandle, platform::WaveBuffer& buffer) {
  if (!plan.record("unprepare")) return platform::kWaveInError;
  // The check is for whichever buffer is held, not for the one passed in.
  if (holdsBuffer()) return platform::kWaveInStillQueued;
  buffer.flags &= ~platform::kWaveBufferPrepared;
  return platform::kWaveInOk;
}

std::uint32_t FakeWaveIn::close(platform::WaveInHandle) {
  const bool closed = plan.record("close");
  // Whatever is still queued comes back before the device is gone.
  const std::uint32_t bytes = bytesAtStop;
  post([this, bytes] { returnHeld(bytes); });
  drain();
  // Sent last, so the callback sees the returned buffer before the closed message.
  send(platform::kWaveInClosed, 0, 0);
  return closed ? platform::kWaveInOk : platform::kWaveInError;
}

}  // namespace kel::test
