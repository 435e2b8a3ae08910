// The Win32 backends of the platform layer, through the library's own interfaces: text in the
// ANSI code page, files with their sharing modes, streams, the local time.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "support/wide.h"

namespace {

using namespace kel::platform;
using kel::test::readFile;
using kel::test::TempDir;
using kel::test::writeFile;

// On Windows a wchar_t is one UTF-16 unit, as char16_t is, so copying unit by unit keeps surrogate
// pairs intact.
std::u16string wide(const std::filesystem::path& path) {
  const std::wstring text = path.wstring();
  return std::u16string(text.begin(), text.end());
}

TEST(WindowsText, ConvertsToTheAnsiCodePageAndCountsTheBytesProduced) {
  char out[16];
  // Starts at a value no call below should leave, so the 0 checked next must have been written by
  // toNarrow itself.
  std::size_t length = 99;
  ASSERT_TRUE(toNarrow(u"", 0, out, sizeof out, length));
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(out[0], 0);

  ASSERT_TRUE(toNarrow(u"boundary", 8, out, sizeof out, length));
  EXPECT_EQ(std::string(out), "boundary");
  EXPECT_EQ(length, 8u);

  // Only length units are converted, whatever follows.
  ASSERT_TRUE(toNarrow(u"abcdef", 3, out, sizeof out, length));
  // length + 1 takes the terminator into the comparison: with length 3 the four bytes are a, b, c
  // and NUL. The explicit 4 on the right keeps std::string from stopping at that NUL.
  EXPECT_EQ(std::string(out, length + 1), std::string("abc\0", 4));

  // Characters outside the code page become its default character: the count is what goes out.
  if (::GetACP() == 1252) {
    // Four units go in and four bytes come out: U+00E9 is 0xE9 in code page 1252, U+0436 has no
    // place there and 0xD800 is half a surrogate pair, so both become '?'. Other code pages map
    // these differently, hence the check of GetACP().
    ASSERT_TRUE(toNarrow(u"\u00e9\u0436\xD800z", 4, out, sizeof out, length));
    EXPECT_EQ(std::string(out, length), "\xe9??z");
  }

  // The terminator needs room too.
  EXPECT_TRUE(toNarrow(u"1234567", 7, out, 8, length));
  // Seven characters and the terminator fill the 8 bytes exactly; eight characters would need 9.
  // With no room at all even one character is refused.
  EXPECT_FALSE(toNarrow(u"12345678", 8, out, 8, length));
  EXPECT_FALSE(toNarrow(u"x", 1, out, 0, length));

  EXPECT_EQ(wideLength(u"seven u"), 7u);
  // This overload sizes its own string and takes a terminated input; a null pointer gives nullopt,
  // which differs from an empty result.
  EXPECT_EQ(toNarrow(u"path\\to"), std::optional<std::string>("path\\to"));
  EXPECT_EQ(toNarrow(nullptr), std::nullopt);
}

TEST(WindowsFiles, SharingModesDecideWhatOthersMayOpen) {
  TempDir dir;
  writeFile(dir / "f", "content");
  const std::u16string path = wide(dir / "f");
  Files& files = systemFiles();

  struct Case {
    FileShare share;
    bool othersMayRead;
    bool othersMayWrite;
  };
  // What the held handle grants to others, from nothing to everything. Each row is checked with a
  // second open made directly through Win32, not through Files.
  const Case cases[] = {
      {FileShare::None, false, false},
      {FileShare::Read, true, false},
      {FileShare::ReadWrite, true, true},
  };
  for (const Case& c : cases) {
    // Names the share mode in a failure message, since the same expectations run for each row.
    SCOPED_TRACE(static_cast<int>(c.share));
    FileHandle held =
        files.open(path.c_str(), FileAccess::Read, c.share, FileCreation::OpenExisting);
    ASSERT_NE(held, kInvalidFile);
    auto othersCan = [&](DWORD access) {
      // This handle shares both reading and writing, so it never objects to the held one's read
      // access. A refusal therefore comes from the share mode under test.
      HANDLE other = ::CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), access,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
      if (other == INVALID_HANDLE_VALUE) return false;
      ::CloseHandle(other);
      return true;
    };
    EXPECT_EQ(othersCan(GENERIC_READ), c.othersMayRead);
    EXPECT_EQ(othersCan(GENERIC_WRITE), c.othersMayWrite);
    files.close(held);
    // The same write access that None and Read refused succeeds now, which shows that close()
    // really released the handle.
    EXPECT_TRUE(othersCan(GENERIC_WRITE));
  }
}

TEST(WindowsFiles, CreateReadWriteAndSize) {
  TempDir dir;
  Files& files = systemFiles();
  const std::u16string path = wide(dir / "data");
  // Builds the value lastError() should return; the DWORD is widened to the 64-bit code that
  // LastError holds.
  const auto windowsError = [](DWORD error) {
    return LastError{ErrorSource::Windows, static_cast<std::int64_t>(error)};
  };
  // Each refusal is recorded with the system's error.
  EXPECT_EQ(files.open(path.c_str(), FileAccess::Read, FileShare::Read, FileCreation::OpenExisting),
            kInvalidFile);
  // A failed open leaves no handle to ask about, so its error is looked up under kInvalidFile.
  // Each check must follow its own open, before another failure replaces the error.
  EXPECT_EQ(files.lastError(kInvalidFile), windowsError(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(files.open(nullptr, FileAccess::Read, FileShare::Read, FileCreation::OpenExisting),
            kInvalidFile);
  EXPECT_EQ(files.lastError(kInvalidFile), windowsError(ERROR_INVALID_PARAMETER));
  // The missing part is the folder, not the file, so the error is "path not found" even though
  // CreateAlways would create a missing file. The temporary string lives until the full expression
  // ends, so c_str() stays valid during the call.
  EXPECT_EQ(files.open(wide(dir / "no" / "such").c_str(), FileAccess::Write, FileShare::None,
                       FileCreation::CreateAlways),
            kInvalidFile);
  EXPECT_EQ(files.lastError(kInvalidFile), windowsError(ERROR_PATH_NOT_FOUND));
  // A folder cannot be opened as a file; only the refusal is checked here, not its error code.
  EXPECT_EQ(files.open(wide(dir.path()).c_str(), FileAccess::Read, FileShare::Read,
                       FileCreation::OpenExisting),
            kInvalidFile);

  // Old content longer than what is written later: a size of 0 after the open, then 3000, shows
  // that none of the 5000 bytes survived.
  writeFile(dir / "data", std::string(5000, 'x'));
  FileHandle file = files.open(path.c_str(), FileAccess::ReadWrite, FileShare::ReadWrite,
                               FileCreation::CreateAlways);
  ASSERT_NE(file, kInvalidFile);
  std::uint64_t size = 1;
  ASSERT_TRUE(files.size(file, size));
  EXPECT_EQ(size, 0u);  // truncated
  const std::string bytes(3000, 'b');
  ASSERT_TRUE(files.write(file, bytes.data(), bytes.size()));
  ASSERT_TRUE(files.size(file, size));
  EXPECT_EQ(size, 3000u);
  files.close(file);

  file = files.open(path.c_str(), FileAccess::Read, FileShare::Read, FileCreation::OpenExisting);
  ASSERT_NE(file, kInvalidFile);
  char buffer[1024];
  std::size_t got = 0;
  std::size_t total = 0;
  std::vector<std::size_t> reads;
  // The loop body runs before the test, so the final read of 0 bytes is recorded too. The end of
  // the file is a successful read of nothing, not a failure.
  do {
    ASSERT_TRUE(files.read(file, buffer, sizeof buffer, got));
    reads.push_back(got);
    total += got;
  } while (got > 0);
  files.close(file);
  EXPECT_EQ(total, 3000u);
  // 3000 bytes through a 1024-byte buffer: 1024 + 1024 leaves 952, then 0 at the end.
  EXPECT_EQ(reads, (std::vector<std::size_t>{1024, 1024, 952, 0}));
}

TEST(WindowsStreams, WritesReachTheFileAndTheHeaderIsRewrittenInPlace) {
  TempDir dir;
  Streams& streams = systemStreams();
  // Append mode is refused with a null stream, as is a path whose folder does not exist.
  EXPECT_EQ(streams.open(wide(dir / "s.wav").c_str(), "ab"), nullptr);
  EXPECT_EQ(streams.open(wide(dir / "no" / "s.wav").c_str(), "wb"), nullptr);

  writeFile(dir / "s.wav", std::string(100000, 'o'));
  StreamHandle stream = streams.open(wide(dir / "s.wav").c_str(), "wb");
  ASSERT_NE(stream, nullptr);
  // Reading while the stream is still open also requires the stream to let others read the file.
  EXPECT_EQ(readFile(dir / "s.wav"), "");  // truncated
  const std::string placeholder(44, '\0');
  // Arguments are ordered as in fwrite, item size before count, and the result counts items: 1 of
  // 44 bytes here, 2 of 500 next, 44 of 1 for the header.
  EXPECT_EQ(streams.write(placeholder.data(), 44, 1, stream), 1u);
  const std::string samples(1000, 's');
  EXPECT_EQ(streams.write(samples.data(), 500, 2, stream), 2u);
  // Each write is in the file before it returns.
  EXPECT_EQ(readFile(dir / "s.wav"), placeholder + samples);
  // The new header is as long as the placeholder, so writing from offset 0 replaces bytes 0 to 43
  // and leaves the samples from 44 on untouched.
  ASSERT_TRUE(streams.seek(stream, 0));
  const std::string header(44, 'H');
  EXPECT_EQ(streams.write(header.data(), 1, 44, stream), 44u);
  EXPECT_TRUE(streams.close(stream));
  EXPECT_EQ(readFile(dir / "s.wav"), header + samples);
}

TEST(WindowsClock, LocalTimeFieldsAreTheSystemsInOrder) {
  SYSTEMTIME before{};
  ::GetLocalTime(&before);
  const LocalTime now = systemClock().localTime();
  SYSTEMTIME after{};
  ::GetLocalTime(&after);
  // The fields below are compared with the earlier reading, and the milliseconds within the minute
  // fall from 59999 to 0 when it turns, so the bounds would not hold across it.
  if (before.wMinute != after.wMinute) GTEST_SKIP() << "the minute turned";
  EXPECT_EQ(now.year, before.wYear);
  EXPECT_EQ(now.month, before.wMonth);
  EXPECT_EQ(now.dayOfWeek, before.wDayOfWeek);
  EXPECT_EQ(now.day, before.wDay);
  EXPECT_EQ(now.hour, before.wHour);
  EXPECT_EQ(now.minute, before.wMinute);
  EXPECT_GE(now.second * 1000 + now.millisecond, before.wSecond * 1000 + before.wMilliseconds);
  EXPECT_LE(now.second * 1000 + now.millisecond, after.wSecond * 1000 + after.wMilliseconds);
  // Sunday is 0: the day of the week agrees with the date (Zeller's congruence).
  const int m = now.month < 3 ? now.month + 12 : now.month;
  // January and February count as months 13 and 14 of the year before, which puts the leap day at
  // the end of the counted year.
  const int y = now.month < 3 ? now.year - 1 : now.year;
  const int saturdayFirst = (now.day + 13 * (m + 1) / 5 + y + y / 4 - y / 100 + y / 400) % 7;
  // The congruence numbers Saturday 0 and Sunday 1; adding 6 modulo 7 turns 1 into 0 for Sunday
  // and 0 into 6 for Saturday.
  EXPECT_EQ(now.dayOfWeek, (saturdayFirst + 6) % 7);
}

}  // namespace
