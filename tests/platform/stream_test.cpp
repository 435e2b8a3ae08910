// File streams on wide paths: what a write reports is what the file holds.
#include <gtest/gtest.h>

#include <cerrno>

#include <string>

#include "platform/stream.h"
#include "recorder/limits.h"
#include "support/wide.h"

namespace kel::platform {
namespace {

using test::readFile;
using test::TempDir;
using test::widePath;

TEST(Stream, WritesItemsAndOverwritesAfterASeek) {
  TempDir dir;
  Streams& streams = systemStreams();
  StreamHandle stream = streams.open(widePath(dir / "out.bin").c_str(), "wb");
  ASSERT_NE(stream, nullptr);
  // The arguments are item size, then item count, and the result counts items: ten bytes written
  // as two items of five report 2.
  EXPECT_EQ(streams.write("0123456789", 5, 2, stream), 2u);
  EXPECT_EQ(streams.write("abcdef", 3, 2, stream), 2u);
  // The file holds 16 bytes here. Writing two single-byte items at offset 0 replaces "01" and must
  // leave the other 14 bytes alone.
  ASSERT_TRUE(streams.seek(stream, 0));
  EXPECT_EQ(streams.write("XY", 1, 2, stream), 2u);
  EXPECT_TRUE(streams.close(stream));
  EXPECT_EQ(readFile(dir / "out.bin"), "XY23456789abcdef");
}

// The new content is shorter than the old on purpose: without truncation the file would read
// "newvious content".
TEST(Stream, OpenTruncatesAnExistingFile) {
  TempDir dir;
  test::writeFile(dir / "old.bin", "previous content");
  Streams& streams = systemStreams();
  StreamHandle stream = streams.open(widePath(dir / "old.bin").c_str(), "wb");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(streams.write("new", 3, 1, stream), 1u);
  streams.close(stream);
  EXPECT_EQ(readFile(dir / "old.bin"), "new");
}

TEST(Stream, OpenRefusesWhatCannotBeCreated) {
  TempDir dir;
  const std::u16string missingFolder = widePath(dir / "missing" / "out.bin");
  const std::u16string folder = widePath(dir.path());
  const std::u16string file = widePath(dir / "out.bin");
  // 0xD800 is a high surrogate, and the terminator follows it instead of a low half, so the path
  // has no valid UTF-8 form.
  const char16_t unpaired[] = {u'/', u't', u'm', u'p', u'/', 0xD800, 0};
  struct Case {
    const char* name;
    const KelChar* path;
    const char* mode;
    int cause;  // the errno recorded
  } cases[] = {
      {"null path", nullptr, "wb", EINVAL},
      {"empty path", u"", "wb", EINVAL},
      {"missing folder", missingFolder.c_str(), "wb", ENOENT},
      {"a folder", folder.c_str(), "wb", EISDIR},
      {"unpaired surrogate", unpaired, "wb", EINVAL},
      {"mode other than wb", file.c_str(), "rb", EINVAL},
      {"null mode", file.c_str(), nullptr, EINVAL},
  };
  // The last two cases use a path that could be created, so only the mode can be the reason for
  // their refusal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamHandle stream = systemStreams().open(c.path, c.mode);
    EXPECT_EQ(stream, nullptr);
    // There is no stream to ask after a failed open, so the cause is looked up with a null handle.
    EXPECT_EQ(systemStreams().lastError(nullptr), systemError(c.cause));
    if (stream != nullptr) systemStreams().close(stream);
  }
}

TEST(Stream, AFullDiskKeepsOnlyWholeItems) {
  TempDir dir;
  Streams& streams = systemStreams();
  StreamHandle stream = streams.open(widePath(dir / "out.bin").c_str(), "wb");
  ASSERT_NE(stream, nullptr);
  {
    // The limit covers the whole process. The inner scope lifts it before the stream is closed and
    // the file read back.
    test::FileSizeLimit limit(26);
    EXPECT_EQ(streams.write("0123456789", 10, 1, stream), 1u);
    EXPECT_EQ(streams.write("abcdefghijkl", 6, 2, stream), 2u);     // 22 bytes
    // Fifteen more bytes would reach 37. The system can take four of them, less than one 5-byte
    // item, so the result is zero and the next write must start at byte 22 again.
    EXPECT_EQ(streams.write("ABCDEFGHIJKLMNO", 5, 3, stream), 0u);  // 4 bytes would fit
    EXPECT_EQ(streams.lastError(stream), systemError(EFBIG));
    EXPECT_EQ(streams.write("mn", 1, 2, stream), 2u);  // and are still free
    EXPECT_EQ(streams.write("op", 2, 1, stream), 1u);  // 26 bytes
    EXPECT_EQ(streams.write("qrst", 4, 1, stream), 0u);
    // Overwriting inside the file is not limited.
    ASSERT_TRUE(streams.seek(stream, 0));
    EXPECT_EQ(streams.write("#", 1, 1, stream), 1u);
  }
  streams.close(stream);
  // Ten, twelve and four bytes make exactly 26, and no capital letter from the refused write
  // remains.
  EXPECT_EQ(readFile(dir / "out.bin"), "#123456789abcdefghijklmnop");
}

// Linux lets /dev/full be opened but fails writes to it with ENOSPC, so the failure has to show in
// the item count.
TEST(Stream, WritesToADeviceThatIsFullReportNothing) {
  Streams& streams = systemStreams();
  StreamHandle stream = streams.open(u"/dev/full", "wb");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(streams.write("abcd", 2, 2, stream), 0u);
  streams.close(stream);
}

}  // namespace
}  // namespace kel::platform
