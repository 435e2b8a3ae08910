// The capture queue on its own: audio, a 16-bit counter, put in pieces of any size, checked as
// it comes out of the buffers, with what was dropped counted.
#include "platform/capture_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/paced_source.h"

namespace kel::platform {
namespace {

// A source of counter samples, 2 bytes a frame.
class Counter {
 public:
  std::vector<unsigned char> next(std::size_t frames) {
    std::vector<unsigned char> bytes(frames * 2);
    for (std::size_t i = 0; i < frames; ++i, ++value_) {
      bytes[2 * i] = static_cast<unsigned char>(value_ & 0xFF);
      bytes[2 * i + 1] = static_cast<unsigned char>(value_ >> 8);
    }
    return bytes;
  }

 private:
  std::uint16_t value_ = 0;
};

struct Buffer {
  explicit Buffer(std::size_t bytes) : memory(bytes) {
    record.data = memory.data();
    record.bufferLength = static_cast<std::uint32_t>(bytes);
    record.flags = kWaveBufferPrepared;
  }
  std::vector<unsigned char> memory;
  WaveBuffer record{};
};

// Everything that came out of the queue, in order.
struct Delivered {
  std::vector<WaveBuffer*> buffers;
  std::vector<std::uint32_t> sizes;
  std::vector<unsigned char> audio;

  void takeFrom(CaptureQueue& queue) {
    while (WaveBuffer* buffer = queue.takeCompleted()) {
      EXPECT_EQ(buffer->flags & (kWaveBufferDone | kWaveBufferQueued | kWaveBufferPrepared),
                kWaveBufferDone | kWaveBufferPrepared);
      buffers.push_back(buffer);
      sizes.push_back(buffer->bytesRecorded);
      audio.insert(audio.end(), buffer->data, buffer->data + buffer->bytesRecorded);
    }
  }
  // Gaps and repeats in what came out; the first sample is expected to be `first`.
  std::string faults(std::uint16_t first = 0) const {
    if (audio.empty()) return "";
    const auto check = test::checkCounter(audio.data(), audio.size() / 2);
    std::string text;
    if ((audio[0] | audio[1] << 8) != first) text += "starts at another sample; ";
    if (check.gaps + check.repeats != 0) {
      text += std::to_string(check.gaps) + " gaps, " + std::to_string(check.repeats) +
              " repeats at sample " + std::to_string(check.firstFault);
    }
    return text;
  }
};

TEST(CaptureQueue, AudioFillsTheQueuedBuffersInOrderInWholeFrames) {
  // Pieces of audio of sizes that do not line up with the buffers.
  struct Case {
    const char* name;
    std::vector<std::size_t> bufferBytes;
    std::vector<std::size_t> pieceFrames;
    std::vector<std::uint32_t> completed;  // bytes of each buffer that came back
  };
  const Case cases[] = {
      {"one piece fills two buffers", {100, 100}, {100}, {100, 100}},
      {"pieces smaller than a buffer",
       {100, 100},
       {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 30},
       {100, 100}},
      {"an odd-sized buffer takes whole frames", {101, 100}, {50, 50}, {100, 100}},
      {"audio beyond the queue waits", {100}, {80}, {100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureQueue queue;
    ASSERT_TRUE(queue.reserve(2, 1000));
    std::vector<Buffer> buffers;
    buffers.reserve(c.bufferBytes.size());
    for (std::size_t bytes : c.bufferBytes) buffers.emplace_back(bytes);
    for (Buffer& buffer : buffers) queue.add(buffer.record);
    Counter counter;
    for (std::size_t frames : c.pieceFrames) {
      const auto piece = counter.next(frames);
      queue.put(piece.data(), piece.size());
    }
    Delivered out;
    out.takeFrom(queue);
    EXPECT_EQ(out.sizes, c.completed);
    for (std::size_t i = 0; i < out.buffers.size() && i < buffers.size(); ++i) {
      EXPECT_EQ(out.buffers[i], &buffers[i].record) << "out of order";
    }
    EXPECT_EQ(out.faults(), "");
    EXPECT_EQ(queue.framesDropped(), 0u);
  }
}

TEST(CaptureQueue, WithNoBufferQueuedTheRingKeepsTheOldestAndCountsTheRest) {
  CaptureQueue queue;
  ASSERT_TRUE(queue.reserve(2, 301));  // 150 frames: the odd byte is not used
  Counter counter;
  auto piece = counter.next(100);
  queue.put(piece.data(), piece.size());
  piece = counter.next(80);  // 30 frames beyond the ring
  queue.put(piece.data(), piece.size());
  EXPECT_EQ(queue.heldBytes(), 300u);
  EXPECT_EQ(queue.framesDropped(), 30u);

  // The held audio goes first, into as many buffers as it takes, then what follows it. Audio
  // put while the ring is partly emptied wraps around its end.
  Buffer first(120), second(600);
  queue.add(first.record);
  EXPECT_TRUE(queue.canMoveHeld());
  EXPECT_TRUE(queue.moveHeld());
  Delivered out;
  out.takeFrom(queue);
  ASSERT_EQ(out.sizes, (std::vector<std::uint32_t>{120}));
  piece = counter.next(50);
  queue.put(piece.data(), piece.size());
  EXPECT_EQ(queue.heldBytes(), 280u);
  queue.add(second.record);
  piece = counter.next(100);
  queue.put(piece.data(), piece.size());
  EXPECT_EQ(queue.heldBytes(), 0u);
  queue.endCapture();
  out.takeFrom(queue);
  EXPECT_EQ(out.sizes, (std::vector<std::uint32_t>{120, 480}));
  // Samples 0 to 149, then the 30 dropped are missing, then 180 onwards.
  const auto check = test::checkCounter(out.audio.data(), out.audio.size() / 2);
  EXPECT_EQ(check.gaps, 1u);
  EXPECT_EQ(check.missingSamples, 30u);
  EXPECT_EQ(check.firstFault, 150u);
  EXPECT_EQ(check.repeats, 0u);
  EXPECT_EQ(queue.framesDropped(), 30u);
}

TEST(CaptureQueue, AtStopHeldAudioGoesIntoBuffersQueuedMeanwhileAndTheRestIsCounted) {
  // The callback hands each delivered buffer back until `handBacks` runs out.
  struct Case {
    const char* name;
    std::size_t heldFrames;
    int handBacks;
    std::vector<std::uint32_t> completed;
    std::uint64_t dropped;
  };
  const Case cases[] = {
      {"the buffer being filled comes back partly filled", 30, 0, {60}, 0},
      {"held audio beyond it is dropped and counted", 130, 0, {100}, 80},
      {"buffers handed back meanwhile take the held audio", 130, 2, {100, 100, 60}, 0},
      {"an empty buffer being filled comes back with nothing", 0, 0, {0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureQueue queue;
    ASSERT_TRUE(queue.reserve(2, 1000));
    Counter counter;
    auto piece = counter.next(c.heldFrames);
    queue.put(piece.data(), piece.size());  // no buffer queued: held
    Buffer buffer(100);
    queue.add(buffer.record);

    // The stop sequence of a backend, with the callback's hand-backs in it.
    Delivered out;
    int handBacks = c.handBacks;
    auto deliver = [&] {
      while (WaveBuffer* done = queue.takeCompleted()) {
        out.sizes.push_back(done->bytesRecorded);
        out.audio.insert(out.audio.end(), done->data, done->data + done->bytesRecorded);
        if (handBacks-- > 0) queue.add(*done);
      }
    };
    while (queue.moveHeld()) deliver();
    queue.endCapture();
    deliver();

    EXPECT_EQ(out.sizes, c.completed);
    EXPECT_EQ(out.faults(), "");
    EXPECT_EQ(queue.framesDropped(), c.dropped);
    EXPECT_EQ(queue.heldBytes(), 0u) << "a later start begins with fresh audio";
    EXPECT_FALSE(queue.hasCompleted());
  }
}

TEST(CaptureQueue, CloseReturnsEveryQueuedBufferAsItStands) {
  CaptureQueue queue;
  ASSERT_TRUE(queue.reserve(2, 1000));
  Buffer a(100), b(100), c(100);
  queue.add(a.record);
  queue.add(b.record);
  queue.add(c.record);
  Counter counter;
  const auto piece = counter.next(70);
  queue.put(piece.data(), piece.size());
  queue.completeAll();
  Delivered out;
  out.takeFrom(queue);
  EXPECT_EQ(out.buffers, (std::vector<WaveBuffer*>{&a.record, &b.record, &c.record}));
  EXPECT_EQ(out.sizes, (std::vector<std::uint32_t>{100, 40, 0}));
  EXPECT_EQ(out.faults(), "");
}

}  // namespace
}  // namespace kel::platform
