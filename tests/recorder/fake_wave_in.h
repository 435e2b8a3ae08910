// A wave-input device the test drives: it returns its one buffer when the test says so, on a
// thread of its own as an audio system would, fills it with a 16-bit counter that runs on from
// buffer to buffer, and records every call in its failure plan, which can fail any of them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/wave_in.h"
#include "support/failure_plan.h"

namespace kel::test {

class FakeWaveIn final : public platform::WaveIn {
 public:
  FakeWaveIn();
  ~FakeWaveIn() override;

  // Every call, by operation ("open", "prepare", "add", "start", "stop", "unprepare", "close");
  // a call the plan fails returns kWaveInError and does nothing more: a failed prepare leaves
  // the buffer unprepared (add then refuses it), a failed add or stop leaves the buffer where
  // it was. A failed close still returns the buffer and closes, as the interface says.
  FailurePlan plan;
  // What stop does with a buffer it holds: returns it (on the device thread, after any run of
  // the callback in progress) with this many bytes recorded, or keeps it until close.
  std::uint32_t bytesAtStop = 0;
  bool keepBufferAtStop = false;
  // Whether returned buffers get the counter; a test that only counts bytes saves the time.
  bool fillBuffers = true;

  // Returns the held buffer full, on the device thread; waits until the callback has returned.
  void returnFull();
  // The same without waiting.
  void returnFullLater();
  // Sends any message on the device thread and waits for the callback.
  void send(std::uint32_t message, std::uintptr_t param1, std::uintptr_t param2);
  // Waits until every queued action of the device thread has run.
  void drain();

  std::vector<std::string> calls() const { return plan.operations(); }
  bool holdsBuffer();
  const platform::WaveFormat& openedFormat() const { return format_; }
  std::uint32_t samplesSent() const { return counter_; }

  std::uint32_t open(platform::WaveInHandle& device, const platform::WaveFormat& format,
                     platform::WaveInCallback callback, std::uintptr_t instance) override;
  std::uint32_t prepare(platform::WaveInHandle device, platform::WaveBuffer& buffer) override;
  std::uint32_t addBuffer(platform::WaveInHandle device, platform::WaveBuffer& buffer) override;
  std::uint32_t start(platform::WaveInHandle device) override;
  std::uint32_t stop(platform::WaveInHandle device) override;
  std::uint32_t unprepare(platform::WaveInHandle device, platform::WaveBuffer& buffer) override;
  std::uint32_t close(platform::WaveInHandle device) override;

 private:
  void post(std::function<void()> action);
  void returnHeld(std::uint32_t bytes);  // on the device thread
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> actions_;
  bool busy_ = false;
  bool quit_ = false;
  platform::WaveBuffer* held_ = nullptr;
  platform::WaveInCallback callback_ = nullptr;
  std::uintptr_t instance_ = 0;
  platform::WaveFormat format_{};
  std::uint32_t counter_ = 0;  // samples written into buffers so far (device thread)
  std::thread thread_;
};

}  // namespace kel::test
