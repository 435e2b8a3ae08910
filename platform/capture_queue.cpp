/*
 * Moves audio bytes through two lists of caller-owned buffers, linked by backendNext, and a
 * circular byte store for the time when no buffer is queued. reserve comes first, since it sets
 * the frame size and gives the ring its memory. put empties the ring before it takes new bytes, so
 * audio stays in order. Full buffers pass from the queued list to the done list, where
 * takeCompleted picks them up.
 */
#include "platform/capture_queue.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace kel::platform {
namespace {

void append(WaveBuffer*& head, WaveBuffer*& tail, WaveBuffer* buffer) {
  buffer->backendNext = nullptr;
  if (tail != nullptr) {
    tail->backendNext = buffer;
  } else {
    head = buffer;
  }
  tail = buffer;
}

}  // namespace

bool CaptureQueue::reserve(std::size_t frameBytes, std::size_t ringBytes) {
  frameBytes_ = std::max<std::size_t>(frameBytes, 1);
  // Whole frames only, so a wrap never splits a frame: 10 bytes with 4-byte frames give a capacity
  // of 8.
  ringCapacity_ = ringBytes - ringBytes % frameBytes_;
  // With nothrow a failed allocation leaves ring_ null, which the return value reports.
  ring_.reset(new (std::nothrow) unsigned char[std::max<std::size_t>(ringCapacity_, 1)]);
  ringStart_ = 0;
  ringUsed_ = 0;
  return ring_ != nullptr;
}

void CaptureQueue::add(WaveBuffer& buffer) {
  buffer.flags = (buffer.flags & ~kWaveBufferDone) | kWaveBufferQueued;
  buffer.bytesRecorded = 0;
  append(queueHead_, queueTail_, &buffer);
}

// Room left in the first queued buffer, in whole frames.
std::size_t CaptureQueue::headRoom() const {
  const WaveBuffer& buffer = *queueHead_;
  const std::size_t room = buffer.bufferLength - buffer.bytesRecorded;
  return room - room % frameBytes_;
}

void CaptureQueue::completeHead() {
  WaveBuffer* buffer = queueHead_;
  // The successor is read before append, which clears backendNext for the buffer's place in the
  // done list.
  queueHead_ = buffer->backendNext;
  if (queueHead_ == nullptr) queueTail_ = nullptr;
  append(doneHead_, doneTail_, buffer);
}

// Copies what fits of bytes into the first queued buffer, completing it when full. What it took.
std::size_t CaptureQueue::fillHead(const unsigned char* bytes, std::size_t count) {
  WaveBuffer& buffer = *queueHead_;
  const std::size_t room = headRoom();
  const std::size_t take = std::min(room, count);
  std::memcpy(buffer.data + buffer.bytesRecorded, bytes, take);
  buffer.bytesRecorded += static_cast<std::uint32_t>(take);
  // This also holds when room is 0: a buffer shorter than one frame completes empty, and the
  // callers' loops move on to the next one.
  if (take == room) completeHead();
  return take;
}

bool CaptureQueue::moveHeld() {
  bool completed = false;
  while (queueHead_ != nullptr && ringUsed_ > 0) {
    // The held audio in at most two pieces: up to the end of the ring, then from its start.
    const std::size_t piece = std::min(ringUsed_, ringCapacity_ - ringStart_);
    const WaveBuffer* head = queueHead_;
    const std::size_t took = fillHead(ring_.get() + ringStart_, piece);
    ringStart_ = (ringStart_ + took) % ringCapacity_;
    ringUsed_ -= took;
    completed = completed || queueHead_ != head;
  }
  if (ringUsed_ == 0) ringStart_ = 0;
  return completed;
}

void CaptureQueue::put(const unsigned char* bytes, std::size_t count) {
  count -= count % frameBytes_;
  // Held audio is older and goes first. If some stays in the ring, no buffer is left, so the loop
  // below is skipped and the new bytes queue up behind it.
  moveHeld();
  while (queueHead_ != nullptr && count > 0) {
    const std::size_t took = fillHead(bytes, count);
    bytes += took;
    count -= took;
  }
  if (count == 0) return;
  // No buffer has room: into the ring, as far as it has room.
  const std::size_t take = std::min(count, ringCapacity_ - ringUsed_);
  // With 2-byte frames, capacity 8, start 4 and 2 bytes used, 6 new bytes begin at 6: two go to
  // the end of the ring and four to its start.
  const std::size_t at = (ringStart_ + ringUsed_) % std::max<std::size_t>(ringCapacity_, 1);
  const std::size_t first = std::min(take, ringCapacity_ - at);
  std::memcpy(ring_.get() + at, bytes, first);
  std::memcpy(ring_.get(), bytes + first, take - first);
  ringUsed_ += take;
  framesDropped_ += (count - take) / frameBytes_;
}

void CaptureQueue::endCapture() {
  if (queueHead_ != nullptr) completeHead();
  framesDropped_ += ringUsed_ / frameBytes_;
  ringStart_ = 0;
  ringUsed_ = 0;
}

void CaptureQueue::completeAll() {
  while (queueHead_ != nullptr) completeHead();
}

WaveBuffer* CaptureQueue::takeCompleted() {
  WaveBuffer* buffer = doneHead_;
  if (buffer == nullptr) return nullptr;
  doneHead_ = buffer->backendNext;
  if (doneHead_ == nullptr) doneTail_ = nullptr;
  buffer->backendNext = nullptr;
  // The flags change only here, so a buffer waiting in the done list still counts as queued.
  buffer->flags = (buffer->flags & ~kWaveBufferQueued) | kWaveBufferDone;
  return buffer;
}

}  // namespace kel::platform
