// The gathering file layer: what it passes on and when, and how a failed pass is reported.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/files_gather.h"
#include "support/fake_platform.h"
#include "support/wide.h"

namespace kel::platform {
namespace {

using test::FakePlatform;

constexpr std::size_t kCap = kGatherCapacity;

// The seed is the offset at which the piece starts, so pieces made with the running total as seed
// join into one unbroken sequence. A piece with seed 100 begins with 100 * 13 = 1300, which is 20
// as a byte, just what an unsplit pattern holds at offset 100.
std::string pattern(std::size_t bytes, std::size_t seed) {
  std::string text(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) text[i] = static_cast<char>((i + seed) * 13);
  return text;
}

// Reads the fake's call log, where the detail of a write is its byte count in decimal. The list
// therefore shows how the layer cut up the data, in order, and it keeps growing over the life of
// the fake.
std::vector<std::string> innerWrites(const FakePlatform& fake) {
  std::vector<std::string> sizes;
  for (const auto& call : fake.plan.calls()) {
    if (call.operation == "files.write") sizes.push_back(call.detail);
  }
  return sizes;
}

TEST(GatheringFiles, PassesWritesOnInFullBuffersAndTheRestOnFlush) {
  struct Case {
    const char* name;
    std::vector<std::size_t> writes;
    std::vector<std::string> passedBeforeFlush;
    std::vector<std::string> passedInAll;
  };
  const auto pieces = [](std::size_t count, std::size_t size) {
    return std::vector<std::size_t>(count, size);
  };
  const std::string cap = std::to_string(kCap);
  // 300 writes of 512 are 153600 bytes: two buffers of 65536 and 22528 left for flush. A buffer
  // goes on as soon as it is full, so the exact fit leaves flush nothing to pass. In the odd
  // sizes, the 2-byte write fills the last free byte and leaves 1 held; the write of a whole
  // buffer then pushes that 1 out first, which keeps the file in order.
  const Case cases[] = {
      {"300 writes of 512", pieces(300, 512), {cap, cap}, {cap, cap, "22528"}},
      {"exactly one buffer", pieces(kCap / 512, 512), {cap}, {cap}},
      // A write of a buffer or more goes on whole, after what is held.
      {"one write of three buffers and more",
       {3 * kCap + 7},
       {std::to_string(3 * kCap + 7)},
       {std::to_string(3 * kCap + 7)}},
      {"odd sizes across the boundary", {kCap - 1, 2, kCap}, {cap, "1", cap}, {cap, "1", cap}},
      {"a large write after small ones",
       {100, 2 * kCap, 5},
       {"100", std::to_string(2 * kCap)},
       {"100", std::to_string(2 * kCap), "5"}},
      {"nothing written", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform fake;
    GatheringFiles files(fake);
    const FileHandle file =
        files.open(u"out", FileAccess::ReadWrite, FileShare::ReadWrite, FileCreation::CreateAlways);
    ASSERT_NE(file, kInvalidFile);
    std::string expected;
    for (std::size_t size : c.writes) {
      // The seed is taken before the piece is appended to expected, so it is the offset of this
      // piece in the file.
      const std::string piece = pattern(size, expected.size());
      ASSERT_TRUE(files.write(file, piece.data(), piece.size()));
      expected += piece;
    }
    // This has to be compared before flush, which empties the buffer and adds to the same log.
    EXPECT_EQ(innerWrites(fake), c.passedBeforeFlush);
    EXPECT_TRUE(files.flush(file));
    EXPECT_EQ(innerWrites(fake), c.passedInAll);
    EXPECT_EQ(fake.files.at("out"), expected);
    files.close(file);
    EXPECT_EQ(fake.openHandles(), 0u);
  }
}

TEST(GatheringFiles, CloseSizeAndReadPassOnWhatIsHeld) {
  FakePlatform fake;
  fake.files["in"] = "abc";
  GatheringFiles files(fake);
  const FileHandle out =
      files.open(u"out", FileAccess::Write, FileShare::None, FileCreation::CreateAlways);
  ASSERT_TRUE(files.write(out, "hello", 5));
  // The file exists, as open created it, but the five bytes are still held.
  EXPECT_TRUE(fake.files.at("out").empty());
  std::uint64_t bytes = 0;
  // The caller must get the size as if each accepted write had already reached the file, so the
  // five held bytes count.
  ASSERT_TRUE(files.size(out, bytes));
  EXPECT_EQ(bytes, 5u);
  ASSERT_TRUE(files.write(out, " world", 6));
  // There is no flush before this close: the bytes written since the size call reach the file
  // through close alone.
  files.close(out);
  EXPECT_EQ(fake.files.at("out"), "hello world");

  // Files opened only for reading are not gathered; after a close the next writer is.
  const FileHandle in =
      files.open(u"in", FileAccess::Read, FileShare::Read, FileCreation::OpenExisting);
  char buffer[8];
  std::size_t got = 0;
  ASSERT_TRUE(files.read(in, buffer, sizeof buffer, got));
  EXPECT_EQ(std::string(buffer, got), "abc");
  const FileHandle again =
      files.open(u"again", FileAccess::Write, FileShare::None, FileCreation::CreateAlways);
  ASSERT_TRUE(files.write(again, "x", 1));
  // An empty file here proves that the write was held, so closing the first writer made gathering
  // available again, and the reader still open did not take it.
  EXPECT_TRUE(fake.files.at("again").empty());
  files.close(again);
  files.close(in);
  EXPECT_EQ(fake.files.at("again"), "x");
  EXPECT_EQ(fake.openHandles(), 0u);
}

TEST(GatheringFiles, OnlyOneFileIsGatheredAtATime) {
  FakePlatform fake;
  GatheringFiles files(fake);
  const FileHandle first =
      files.open(u"first", FileAccess::Write, FileShare::None, FileCreation::CreateAlways);
  const FileHandle second =
      files.open(u"second", FileAccess::Write, FileShare::None, FileCreation::CreateAlways);
  // Gathering went to the first file when it was opened, not at its first write. The second file's
  // bytes go straight through, so they are visible at once.
  ASSERT_TRUE(files.write(first, "11", 2));
  ASSERT_TRUE(files.write(second, "22", 2));
  EXPECT_EQ(fake.files.at("first"), "");
  EXPECT_EQ(fake.files.at("second"), "22");
  // Flushing a file that is not gathered succeeds and leaves the bytes held for the other file
  // alone.
  EXPECT_TRUE(files.flush(second));
  files.close(second);
  files.close(first);
  EXPECT_EQ(fake.files.at("first"), "11");
}

// The inner write that fails is given by its place among the passes (0 = the first).
TEST(GatheringFiles, AFailedPassFailsThatWriteAndEveryLaterOne) {
  struct Case {
    std::size_t failingPass;
    std::optional<std::size_t> firstFailedWrite;  // of 300 writes of 512; none: flush fails
    std::size_t bytesKept;
  };
  // With 128 writes of 512 to a buffer, the first pass happens inside write 127, counting from 0,
  // and the second inside write 255. The third pass would need write 383, so with 300 writes it
  // comes only from flush. What is kept is the passes before the failing one: 0, 65536 or 131072
  // bytes.
  const Case cases[] = {
      {0, kCap / 512 - 1, 0},
      {1, 2 * kCap / 512 - 1, kCap},
      {2, std::nullopt, 2 * kCap},  // the rest, passed on by flush
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("failing pass " + std::to_string(c.failingPass));
    FakePlatform fake;
    fake.plan.failCall("files.write", c.failingPass);
    GatheringFiles files(fake);
    const FileHandle file =
        files.open(u"out", FileAccess::ReadWrite, FileShare::ReadWrite, FileCreation::CreateAlways);
    std::optional<std::size_t> firstFailed;
    const std::string piece = pattern(512, 0);
    // The loop goes on after the first failure to show that the error sticks: later writes are
    // refused even though they would fit in a buffer.
    for (std::size_t i = 0; i < 300; ++i) {
      const bool accepted = files.write(file, piece.data(), piece.size());
      if (!accepted && !firstFailed) firstFailed = i;
      if (firstFailed) {
        EXPECT_FALSE(accepted) << "write " << i;
      }
    }
    EXPECT_EQ(firstFailed, c.firstFailedWrite);
    // Flush fails in each case: in the first two because of the earlier failed pass, in the third
    // because its own pass fails.
    EXPECT_FALSE(files.flush(file));
    files.close(file);
    EXPECT_EQ(fake.openHandles(), 0u);
    // Checked after close, so it also shows that close adds nothing to the file once a pass has
    // failed.
    EXPECT_EQ(fake.files.at("out").size(), c.bytesKept);
  }
}

// Runs on the real file system. On Linux /dev/full can be opened, but each write to it fails as if
// the disk were full.
TEST(GatheringFiles, AFullDiskIsReportedByTheWriteThatPassesOnOrByFlush) {
  GatheringFiles files(systemFiles());
  const FileHandle full = files.open(u"/dev/full", FileAccess::ReadWrite, FileShare::ReadWrite,
                                     FileCreation::CreateAlways);
  ASSERT_NE(full, kInvalidFile);
  const std::string piece(512, 'x');
  // Accepted because 512 bytes are only held; the device is not touched until flush, which is the
  // first call able to report the error.
  EXPECT_TRUE(files.write(full, piece.data(), piece.size()));
  EXPECT_FALSE(files.flush(full));
  files.close(full);

  const FileHandle again =
      files.open(u"/dev/full", FileAccess::Write, FileShare::None, FileCreation::CreateAlways);
  // A write as large as the buffer is passed on within the call, so here the write itself reports
  // the failure.
  const std::string large(kCap, 'y');
  EXPECT_FALSE(files.write(again, large.data(), large.size()));
  files.close(again);

  // A real file: every byte arrives, in order.
  test::TempDir dir;
  const std::u16string path = test::widePath(dir / "out.bin");
  const FileHandle file = files.open(path.c_str(), FileAccess::ReadWrite, FileShare::ReadWrite,
                                     FileCreation::CreateAlways);
  // Two and a half buffers, 163840 bytes: two full passes happen during the writes and the last
  // 32768 bytes wait for flush.
  const std::string body = pattern(5 * kCap / 2, 3);
  for (std::size_t at = 0; at < body.size(); at += 512) {
    ASSERT_TRUE(files.write(file, body.data() + at, std::min<std::size_t>(512, body.size() - at)));
  }
  ASSERT_TRUE(files.flush(file));
  files.close(file);
  EXPECT_EQ(test::readFile(dir / "out.bin"), body);
}

}  // namespace
}  // namespace kel::platform
