// Sizes that need 64 bits on every target, 32-bit ARM included.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "platform/files.h"
#include "platform/handles.h"
#include "support/wide.h"

namespace kel::platform {
namespace {

TEST(Files, SizeOfAFileBeyondFourGibibytes) {
  test::TempDir dir;
  const auto path = dir / "large.wav";
  { std::ofstream create(path, std::ios::binary); }
  // Sparse: the size is set without writing the bytes.
  constexpr std::uint64_t kLarge = (std::uint64_t{5} << 30) + 3;
  std::filesystem::resize_file(path, kLarge);

  Files& files = systemFiles();
  const std::u16string widePath = test::widePath(path);
  ScopedFile file(files, files.open(widePath.c_str(), FileAccess::Read, FileShare::Read,
                                    FileCreation::OpenExisting));
  ASSERT_TRUE(file);
  std::uint64_t size = 0;
  ASSERT_TRUE(files.size(file.get(), size));
  EXPECT_EQ(size, kLarge);
  char first[16];
  std::size_t got = 0;
  ASSERT_TRUE(files.read(file.get(), first, sizeof first, got));
  EXPECT_EQ(got, sizeof first);
}

}  // namespace
}  // namespace kel::platform
