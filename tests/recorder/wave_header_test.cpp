// The 44 header bytes, as a reader of WAV files sees them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "recorder/wave_header.h"

namespace kel::recorder {
namespace {

std::string bytesOf(const WaveHeaderBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

struct HeaderCase {
  std::uint32_t dataBytes;
  const char* expected;  // the 44 bytes, written out
  std::size_t expectedSize;
};

// Each expected header is spelt out byte by byte: RIFF size = data + 36, then the fixed format
// chunk of 44100 Hz 16-bit mono PCM (its identifier "fmt " ends in a space, byte 15), then the
// data size.
#define HEADER(riff, data)                                                               \
  "RIFF" riff                                                                            \
  "WAVE"                                                                                 \
  "fmt \x10\x00\x00\x00\x01\x00\x01\x00\x44\xAC\x00\x00\x88\x58\x01\x00\x02\x00\x10\x00" \
  "data" data

const HeaderCase kHeaderCases[] = {
    // no sample: RIFF size 36
    {0, HEADER("\x24\x00\x00\x00", "\x00\x00\x00\x00"), 44},
    // one second: 88200 = 0x15888, RIFF size 88236 = 0x158AC
    {88200, HEADER("\xAC\x58\x01\x00", "\x88\x58\x01\x00"), 44},
    // two and a half seconds: 176400 + 44100 = 220500 = 0x35D54
    {176400 + 44100, HEADER("\x78\x5D\x03\x00", "\x54\x5D\x03\x00"), 44},
    // the largest a header can announce
    {kMaxWaveDataBytes, HEADER("\xFE\xFF\xFF\xFF", "\xDA\xFF\xFF\xFF"), 44},
};

TEST(WaveHeader, FinalHeaderBytes) {
  for (const auto& c : kHeaderCases) {
    SCOPED_TRACE(c.dataBytes);
    WaveFileHeader header{};
    fillHeader(header, c.dataBytes);
    EXPECT_EQ(bytesOf(serialiseHeader(header)), std::string(c.expected, c.expectedSize));
  }
}

}  // namespace
}  // namespace kel::recorder
