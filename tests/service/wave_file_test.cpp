// The WAV check of uploads and the reading of their samples.
#include <gtest/gtest.h>

#include <cstring>

#include "service/wave_file.h"
#include "support/wide.h"

namespace kel::service {
namespace {

using test::TempDir;
using test::writeFile;

void put16(std::string& out, unsigned value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8 & 0xFF);
}
void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

std::string chunk(const char* id, const std::string& body) {
  std::string out(id, 4);
  put32(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  if (body.size() % 2) out += '\0';
  return out;
}

std::string fmt(unsigned tag, unsigned channels, std::uint32_t rate, unsigned bits,
                int byteRateError = 0) {
  std::string body;
  put16(body, tag);
  put16(body, channels);
  put32(body, rate);
  put32(body, static_cast<std::uint32_t>(rate * channels * bits / 8 + byteRateError));
  put16(body, channels * bits / 8);
  put16(body, bits);
  return chunk("fmt ", body);
}

std::string riff(const std::string& chunks) {
  std::string out = "RIFF";
  put32(out, static_cast<std::uint32_t>(chunks.size() + 4));
  return out + "WAVE" + chunks;
}

std::string samples(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) put16(out, static_cast<unsigned>(value) & 0xFFFF);
  return out;
}

TEST(WaveFileTest, HeadersAreCheckedChunkByChunk) {
  const std::string data = chunk("data", samples({1, 2, 3, 4}));
  struct Case {
    const char* name;
    std::string file;
    const char* problem;  // empty: accepted
  };
  const Case cases[] = {
      {"mono 44100 Hz", riff(fmt(1, 1, 44100, 16) + data), ""},
      {"stereo 8000 Hz", riff(fmt(1, 2, 8000, 16) + data), ""},
      {"an odd-sized chunk before the data",
       riff(fmt(1, 1, 16000, 16) + chunk("LIST", "abc") + data), ""},
      {"8-bit", riff(fmt(1, 1, 16000, 8) + data), "not 16-bit PCM"},
      {"floating point", riff(fmt(3, 1, 16000, 16) + data), "not 16-bit PCM"},
      {"no channels", riff(fmt(1, 0, 16000, 16) + data), "channel count"},
      {"rate 0", riff(fmt(1, 1, 0, 16) + data), "sample rate"},
      {"byte rate off", riff(fmt(1, 1, 16000, 16, 2) + data), "inconsistent"},
      {"data before format", riff(data + fmt(1, 1, 16000, 16)), "before the format"},
      {"no data", riff(fmt(1, 1, 16000, 16)), "no data chunk"},
      {"odd data in stereo", riff(fmt(1, 2, 16000, 16) + chunk("data", samples({1, 2, 3}))),
       "inside a frame"},
      {"data longer than the file", riff(fmt(1, 1, 16000, 16) + data).substr(0, 50),
       "longer than the file"},
      {"not RIFF", "RIFX" + riff(fmt(1, 1, 16000, 16) + data).substr(4), "not a RIFF WAVE"},
      {"empty", "", "not a RIFF WAVE"},
  };
  TempDir dir;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    writeFile(dir / "upload.wav", test.file);
    const WaveCheck check = inspectWave(dir / "upload.wav");
    EXPECT_EQ(check.format.has_value(), std::strlen(test.problem) == 0) << check.problem;
    EXPECT_NE(check.problem.find(test.problem), std::string::npos) << check.problem;
  }
}

TEST(WaveFileTest, SamplesAreReadInBlocksAndMixedDownToMono) {
  TempDir dir;
  writeFile(dir / "stereo.wav",
            riff(fmt(1, 2, 16000, 16) + chunk("LIST", "x") +
                 chunk("data", samples({100, 300, -32768, -32768, 32767, 1, 7, -7}))));
  const WaveCheck check = inspectWave(dir / "stereo.wav");
  ASSERT_TRUE(check.format) << check.problem;
  EXPECT_EQ(check.format->frames(), 4u);
  WaveReader reader(dir / "stereo.wav", *check.format);
  std::int16_t block[3];
  ASSERT_EQ(reader.read(block), 3u);
  EXPECT_EQ(block[0], 200);
  EXPECT_EQ(block[1], -32768);
  EXPECT_EQ(block[2], 16384);
  ASSERT_EQ(reader.read(block), 1u);
  EXPECT_EQ(block[0], 0);
  EXPECT_EQ(reader.read(block), 0u);
}

}  // namespace
}  // namespace kel::service
