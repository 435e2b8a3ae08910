// The road captured audio takes inside a wave-in backend, the same for every backend: into the
// caller's queued buffers, in the order they were added, and while none is queued into a ring
// of the backend's own, which goes into the next buffer first. It is the one place that decides
// what is kept and what is dropped:
// - while capturing, audio that neither a queued buffer nor the ring has room for is dropped,
//   newest first (what is kept stays in order), and counted;
// - at stop, what the ring holds goes into the queued buffers, including buffers the callback
//   adds while the filled ones are delivered; the buffer being filled then comes back with what
//   it holds, and what the ring still holds, for want of a buffer, is dropped and counted. A
//   later start begins with an empty ring.
//
// Not synchronised: the backend uses it under its own lock, and delivers the completed buffers
// with that lock released. Memory is taken once, in reserve; nothing is allocated afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/wave_in.h"

namespace kel::platform {

class CaptureQueue {
 public:
  // Sets the frame size and the ring's capacity (rounded down to whole frames). False when the
  // memory cannot be had.
  bool reserve(std::size_t frameBytes, std::size_t ringBytes);

  // Queues buffer behind the others: queued, not done, nothing recorded yet.
  void add(WaveBuffer& buffer);

  // Takes count bytes of audio just captured, in whole frames (a trailing part of a frame, which
  // no device delivers, is ignored).
  void put(const unsigned char* bytes, std::size_t count);

  // Whether the ring holds audio that a queued buffer could take now.
  bool canMoveHeld() const { return ringUsed_ > 0 && queueHead_ != nullptr; }
  // Moves what the ring holds into the queued buffers. True when that completed a buffer.
  bool moveHeld();

  // At stop, after moveHeld no longer completes a buffer: the buffer being filled completes with
  // what it holds, and what the ring still holds is dropped and counted.
  void endCapture();
  // At close: every buffer still queued completes with what it holds.
  void completeAll();

  // The next completed buffer, marked done and no longer queued, in order; null when none.
  WaveBuffer* takeCompleted();
  bool hasCompleted() const { return doneHead_ != nullptr; }

  std::uint64_t framesDropped() const { return framesDropped_; }
  std::size_t heldBytes() const { return ringUsed_; }

 private:
  std::size_t headRoom() const;
  void completeHead();
  std::size_t fillHead(const unsigned char* bytes, std::size_t count);

  std::size_t frameBytes_ = 1;
  std::unique_ptr<unsigned char[]> ring_;
  std::size_t ringCapacity_ = 0;
  std::size_t ringStart_ = 0;
  std::size_t ringUsed_ = 0;
  WaveBuffer* queueHead_ = nullptr;  // queued, the first one being filled
  WaveBuffer* queueTail_ = nullptr;
  WaveBuffer* doneHead_ = nullptr;  // completed, waiting for delivery
  WaveBuffer* doneTail_ = nullptr;
  std::uint64_t framesDropped_ = 0;
};

}  // namespace kel::platform
