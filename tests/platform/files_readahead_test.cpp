// The read-ahead layer: small reads see exactly the file, in the sizes asked for, while the file
// system is asked for large pieces; failures still reach the caller.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files_readahead.h"
#include "support/fake_platform.h"

namespace kel::platform {
namespace {

using test::FakePlatform;

// i * 13 alone repeats every 256 bytes, so data moved by a whole 1024-byte piece would look right.
// The i / 251 term breaks that: byte 0 is 0, while byte 256 is 3328 + 1, which is 1 as a byte.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 13 + i / 251);
  return bytes;
}

std::vector<std::string> innerReads(const FakePlatform& fake) {
  std::vector<std::string> reads;
  for (const auto& call : fake.plan.calls()) {
    if (call.operation == "files.read") reads.push_back(call.detail);
  }
  return reads;
}

// Through read and through readView alike; readView hands out whole pieces where they lie.
TEST(ReadAheadFiles, SmallReadsSeeTheWholeFileInLargePieces) {
  // The sizes cover an empty file, one shorter than the buffer, one that fills it exactly, and one
  // that needs several refills and ends in an odd tail.
  for (bool viewed : {false, true})
    for (std::size_t size : {std::size_t{0}, std::size_t{1500}, kReadAheadCapacity,
                             2 * kReadAheadCapacity + 2048 + 7}) {
      SCOPED_TRACE(std::to_string(size) + (viewed ? " bytes, viewed" : " bytes"));
      FakePlatform fake;
      fake.files["in.wav"] = pattern(size);
      ReadAheadFiles files(fake);
      const FileHandle file =
          files.open(u"in.wav", FileAccess::Read, FileShare::Read, FileCreation::OpenExisting);
      ASSERT_NE(file, kInvalidFile);

      std::string seen;
      std::vector<std::size_t> sizes;
      char piece[1024];
      for (;;) {
        std::size_t got = 0;
        // A plain read fills piece, so data stays as set here; readView may point it at other
        // memory instead.
        const void* data = piece;
        if (viewed) {
          ASSERT_TRUE(files.readView(file, piece, sizeof piece, data, got));
          if (got == sizeof piece) {
            EXPECT_NE(data, piece);  // a whole piece is not copied
          }
        } else {
          ASSERT_TRUE(files.read(file, piece, sizeof piece, got));
        }
        sizes.push_back(got);
        // The bytes are copied out before the next call, since a view lies in memory that is not
        // the caller's.
        seen.append(static_cast<const char*>(data), got);
        // A short piece means the end of the file, never just the end of a buffer. Its size is
        // recorded before leaving the loop.
        if (got != sizeof piece) break;
      }
      files.close(file);
      EXPECT_EQ(seen, fake.files["in.wav"]);
      // 1500 bytes must come as 1024 and 476. A size that divides evenly, 0 included, ends with a
      // read of 0 bytes.
      std::vector<std::size_t> expected(size / 1024, 1024);
      expected.push_back(size % 1024);
      EXPECT_EQ(sizes, expected);
      // The file system was asked for whole buffers only.
      for (const std::string& read : innerReads(fake)) {
        EXPECT_TRUE(read == std::to_string(kReadAheadCapacity) ||
                    std::stoul(read) < kReadAheadCapacity)
            << read;
      }
      // Beyond the full buffers, this allows one read for the tail and one that finds the end of
      // the file.
      EXPECT_LE(innerReads(fake).size(), size / kReadAheadCapacity + 2);
      EXPECT_EQ(fake.openHandles(), 0u);
    }
}

// A read of at least a buffer that finds the buffer empty goes to the file system whole, into
// the caller's buffer; one that finds bytes held takes them first. Mixed with small reads, through
// read and readView, the pieces joined are the file.
TEST(ReadAheadFiles, LargeReadsGoStraightThroughAfterWhatIsHeld) {
  const std::size_t large = 3 * kReadAheadCapacity;
  const std::string content = pattern(4 * large + 100);
  for (bool viewed : {false, true}) {
    SCOPED_TRACE(viewed ? "viewed" : "read");
    FakePlatform fake;
    fake.files["in.wav"] = content;
    ReadAheadFiles files(fake);
    const FileHandle file =
        files.open(u"in.wav", FileAccess::Read, FileShare::Read, FileCreation::OpenExisting);
    std::vector<char> buffer(large);
    std::string seen;
    // large, small (fills the buffer), large (drains it, then passes through), large, large.
    for (std::size_t count : {large, std::size_t{1000}, large, large, large, large}) {
      std::size_t got = 0;
      const void* data = buffer.data();
      if (viewed) {
        ASSERT_TRUE(files.readView(file, buffer.data(), count, data, got));
      } else {
        ASSERT_TRUE(files.read(file, buffer.data(), count, got));
      }
      EXPECT_EQ(got, std::min(count, content.size() - seen.size()));
      seen.append(static_cast<const char*>(data), got);
    }
    files.close(file);
    EXPECT_EQ(seen, content);
    // The first large read whole, a buffer for the small one, the rest of the next large read
    // after what was held, and the one after that whole.
    const std::vector<std::string> expected = {
        std::to_string(large), std::to_string(kReadAheadCapacity),
        std::to_string(large - (kReadAheadCapacity - 1000)), std::to_string(large)};
    const std::vector<std::string> reads = innerReads(fake);
    ASSERT_GE(reads.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(reads.begin(), reads.begin() + 4), expected);
    EXPECT_EQ(fake.openHandles(), 0u);
  }
}

TEST(ReadAheadFiles, AFailedReadIsReported) {
  FakePlatform fake;
  fake.files["in.wav"] = pattern(3 * kReadAheadCapacity);
  ReadAheadFiles files(fake);
  const FileHandle file =
      files.open(u"in.wav", FileAccess::Read, FileShare::Read, FileCreation::OpenExisting);
  // Calls count from 0, so the first buffer loads normally and the error can only come from a
  // refill.
  fake.plan.failCall("files.read", 1);  // the second read of the file system
  char piece[1024];
  std::size_t got = 0;
  bool failed = false;
  // The limit of 200 reads, 204800 bytes, keeps the loop finite if the error never reaches the
  // caller.
  for (int i = 0; i < 200 && !failed; ++i) failed = !files.read(file, piece, sizeof piece, got);
  EXPECT_TRUE(failed);
  files.close(file);
}

TEST(ReadAheadFiles, OnlyTheFileOpenedForReadingReadsAhead) {
  FakePlatform fake;
  fake.files["a"] = pattern(5000);
  fake.files["b"] = pattern(5000);
  ReadAheadFiles files(fake);
  // Opened first, but with write access, so it must not take the read-ahead from the file opened
  // next.
  const FileHandle written =
      files.open(u"a", FileAccess::ReadWrite, FileShare::None, FileCreation::OpenExisting);
  const FileHandle first =
      files.open(u"b", FileAccess::Read, FileShare::Read, FileCreation::OpenExisting);
  const FileHandle second =
      files.open(u"a", FileAccess::Read, FileShare::Read, FileCreation::OpenExisting);
  char piece[100];
  std::size_t got = 0;
  for (FileHandle file : {written, first, second}) ASSERT_TRUE(files.read(file, piece, 100, got));
  // The log follows the order of the reads. Only the middle file, the first opened just for
  // reading, is fetched whole for a request of 100 bytes; the others pass their 100 straight
  // through.
  EXPECT_EQ(innerReads(fake), (std::vector<std::string>{"100", std::to_string(5000), "100"}));
  for (FileHandle file : {written, first, second}) files.close(file);
  EXPECT_EQ(fake.openHandles(), 0u);
}

}  // namespace
}  // namespace kel::platform
