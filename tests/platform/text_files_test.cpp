// Text conversion and files on wide paths, on the real system.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include <string>

#include "platform/files.h"
#include "platform/handles.h"
#include "platform/text.h"
#include "support/wide.h"

namespace kel::platform {
namespace {

using test::TempDir;
using test::widePath;

TEST(Text, WideToNarrowIsUtf8AndRefusesBrokenUtf16) {
  struct Case {
    std::u16string wide;
    std::optional<std::string> narrow;
  };
  const Case cases[] = {
      {u"", ""},
      {u"plain ascii", "plain ascii"},
      {u"caf\u00e9 \u20ac", "caf\xc3\xa9 \xe2\x82\xac"},
      {u"\xD83D\xDE00", "\xf0\x9f\x98\x80"},  // a surrogate pair
      {u"a\xD800", std::nullopt},             // high surrogate at the end
      {u"a\xD800z", std::nullopt},            // high surrogate without its low half
      {u"a\xDC00z", std::nullopt},            // lone low surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toNarrow(c.wide.c_str()), c.narrow);
    EXPECT_EQ(wideLength(c.wide.c_str()), c.wide.size());
  }
  EXPECT_EQ(toNarrow(nullptr), std::nullopt);
}

TEST(Text, FixedBufferConversionNeverOverflows) {
  char out[4];
  std::size_t length = 99;
  EXPECT_TRUE(toNarrow(u"abc", 3, out, sizeof out, length));
  EXPECT_EQ(length, 3u);
  EXPECT_STREQ(out, "abc");
  EXPECT_FALSE(toNarrow(u"abcd", 4, out, sizeof out, length));  // no room for the terminator
  EXPECT_FALSE(toNarrow(u"a\u00e9", 2, out, 3, length));        // the second byte of é won't fit
}

TEST(Files, CreateWriteReadAndSizeOnAWidePath) {
  TempDir dir;
  Files& files = systemFiles();
  const std::u16string path = widePath(dir / "r\u00e9ponse.bin");
  {
    ScopedFile out(files, files.open(path.c_str(), FileAccess::Write, FileShare::None,
                                     FileCreation::CreateAlways));
    ASSERT_TRUE(out);
    ASSERT_TRUE(files.write(out.get(), "hello world", 11));
  }
  {
    // CreateAlways truncates.
    ScopedFile out(files, files.open(path.c_str(), FileAccess::ReadWrite, FileShare::ReadWrite,
                                     FileCreation::CreateAlways));
    ASSERT_TRUE(out);
    ASSERT_TRUE(files.write(out.get(), "bye", 3));
  }
  ScopedFile in(files, files.open(path.c_str(), FileAccess::Read, FileShare::Read,
                                  FileCreation::OpenExisting));
  ASSERT_TRUE(in);
  std::uint64_t size = 0;
  ASSERT_TRUE(files.size(in.get(), size));
  EXPECT_EQ(size, 3u);
  char buffer[8];
  std::size_t got = 0;
  ASSERT_TRUE(files.read(in.get(), buffer, sizeof buffer, got));
  EXPECT_EQ(std::string(buffer, got), "bye");
  ASSERT_TRUE(files.read(in.get(), buffer, sizeof buffer, got));
  EXPECT_EQ(got, 0u);
}

// Each refused open is reported with its cause. Reading wants a regular file: a FIFO without a
// writer, a device and a folder are refused at once.
TEST(Files, OpenFailsCleanlyWithItsCause) {
  TempDir dir;
  Files& files = systemFiles();
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::u16string missing = widePath(dir / "missing");
  const std::u16string inMissingDir = widePath(dir / "no" / "such" / "file");
  const std::u16string directory = widePath(dir.path());
  const std::u16string fifo = widePath(dir / "fifo");
  struct Case {
    const KelChar* path;
    FileAccess access;
    int cause;  // the errno recorded
  };
  const Case cases[] = {
      {missing.c_str(), FileAccess::Read, ENOENT},
      {directory.c_str(), FileAccess::Read, EISDIR},
      {fifo.c_str(), FileAccess::Read, EINVAL},
      {u"/dev/zero", FileAccess::Read, EINVAL},
      {u"/tmp/a\xD800", FileAccess::Read, EINVAL},
      {u"", FileAccess::Read, EINVAL},
      {nullptr, FileAccess::Read, EINVAL},
      {inMissingDir.c_str(), FileAccess::Write, ENOENT},
      {directory.c_str(), FileAccess::Write, EISDIR},
  };
  for (const Case& c : cases) {
    const FileCreation creation =
        c.access == FileAccess::Read ? FileCreation::OpenExisting : FileCreation::CreateAlways;
    EXPECT_EQ(files.open(c.path, c.access, FileShare::None, creation), kInvalidFile);
    EXPECT_EQ(files.lastError(kInvalidFile), systemError(c.cause));
  }
  // A device stays writable (a full disk is one).
  ScopedFile null(files, files.open(u"/dev/null", FileAccess::Write, FileShare::None,
                                    FileCreation::CreateAlways));
  EXPECT_TRUE(null);
}

TEST(Files, WriteToAFullDiskFails) {
  Files& files = systemFiles();
  ScopedFile full(files, files.open(u"/dev/full", FileAccess::Write, FileShare::None,
                                    FileCreation::OpenExisting));
  ASSERT_TRUE(full);
  EXPECT_FALSE(files.write(full.get(), "x", 1));
  EXPECT_EQ(files.lastError(full.get()), systemError(ENOSPC));
}

}  // namespace
}  // namespace kel::platform
