// The WAV check of uploads and the reading of their samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "service/wave_file.h"
#include "support/wide.h"

namespace kel::service {
namespace {

using test::TempDir;
using test::writeFile;

// Builds WAV files as strings, writes them to a temporary folder and passes them to inspectWave,
// whose format WaveReader then needs to read the samples. The small builders nest, fields into
// chunks and chunks into a RIFF file, so a test can spoil one field and leave the rest right. The
// sox tool writes the files of one test, as a check against another program's output. The last
// test needs no file and hands formats straight to judgeAudio.
void put16(std::string& out, unsigned value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>(value >> 8 & 0xFF);
}
void put32(std::string& out, std::uint32_t value) {
  // The low half goes first, as WAV fields are little-endian: 0x12345678 becomes 78 56 34 12.
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

std::string chunk(const char* id, const std::string& body) {
  std::string out(id, 4);
  put32(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  // RIFF chunks start at even offsets, and the pad byte is not counted in the size: "abc" has size
  // 3 and takes 4 bytes.
  if (body.size() % 2) out += '\0';
  return out;
}

std::string fmt(unsigned tag, unsigned channels, std::uint32_t rate, unsigned bits,
                int byteRateError = 0) {
  std::string body;
  put16(body, tag);
  put16(body, channels);
  put32(body, rate);
  // For stereo at 8000 Hz with 16 bits this is 8000 * 2 * 16 / 8 = 32000, and the frame size below
  // is 4. A byteRateError other than 0 makes the field disagree with the others.
  put32(body, static_cast<std::uint32_t>(rate * channels * bits / 8 + byteRateError));
  put16(body, channels * bits / 8);
  put16(body, bits);
  return chunk("fmt ", body);
}

// A format chunk of WAVE_FORMAT_EXTENSIBLE for 16-bit samples of the given subformat GUID's
// first byte (1 PCM, 3 IEEE float); cbSize 22 as sox and ffmpeg write it, or shorter.
std::string extensible(unsigned channels, std::uint32_t rate, std::uint32_t mask,
                       unsigned subformat = 1, unsigned validBits = 16, unsigned extra = 22) {
  std::string body;
  put16(body, 0xFFFE);
  put16(body, channels);
  put32(body, rate);
  put32(body, rate * channels * 2);
  put16(body, channels * 2);
  put16(body, 16);
  // The extension's size is written as given, but its fields follow only from 22 up, so 0 yields a
  // header that announces no extension and has none.
  put16(body, extra);
  if (extra >= 22) {
    put16(body, validBits);
    put32(body, mask);
    // These two bytes and the 14 below make the 16 of the GUID. With 2 bytes of valid bits and 4
    // of mask the extension comes to 22. The length 14 has to be spelled out, since the text
    // begins with a zero byte and would otherwise end there.
    put16(body, subformat);
    body += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  return chunk("fmt ", body);
}

// A chunk whose size field says "unknown" (0 or 0xFFFFFFFF), as a writer that cannot seek
// leaves it.
std::string openChunk(const char* id, std::uint32_t size, const std::string& body) {
  std::string out(id, 4);
  put32(out, size);
  return out + body;
}

std::string riff(const std::string& chunks) {
  std::string out = "RIFF";
  // The RIFF size counts the four letters of "WAVE" as well as the chunks, but not its own 8-byte
  // header.
  put32(out, static_cast<std::uint32_t>(chunks.size() + 4));
  return out + "WAVE" + chunks;
}

std::string samples(std::initializer_list<int> values) {
  std::string out;
  // Negative samples become their two's complement pattern: -7 is stored as 0xFFF9.
  for (int value : values) put16(out, static_cast<unsigned>(value) & 0xFFFF);
  return out;
}

TEST(WaveFileTest, HeadersAreCheckedChunkByChunk) {
  // Eight bytes, which are four frames in mono and two in stereo, so the data fits either header.
  const std::string data = chunk("data", samples({1, 2, 3, 4}));
  struct Case {
    const char* name;
    std::string file;
    const char* problem;  // empty: accepted
  };
  // The file cut at 50 bytes would have 52: 12 for RIFF, 24 for the format, 8 for the data header
  // and 8 of samples, so 2 announced bytes are absent. Three samples in stereo are 6 bytes, one
  // frame of 4 and half of another.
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
      {"extensible PCM, 3 channels, as sox writes it",
       riff(extensible(3, 16000, 0) + chunk("fact", samples({2, 0})) +
            chunk("data", samples({1, 2, 3, 4, 5, 6}))),
       ""},
      {"extensible PCM, 4 channels, as ffmpeg writes it",
       riff(extensible(4, 44100, 0x33) + chunk("LIST", "INFOISFT") +
            chunk("data", samples({1, 2, 3, 4}))),
       ""},
      {"extensible float", riff(extensible(2, 16000, 3, 3) + data), "not 16-bit PCM"},
      {"extensible with 12 valid bits", riff(extensible(2, 16000, 3, 1, 12) + data),
       "not 16-bit PCM"},
      {"extensible without its extension", riff(extensible(2, 16000, 3, 1, 16, 0) + data),
       "too short"},
      {"sizes 0xFFFFFFFF, as ffmpeg writes to a pipe",
       openChunk("RIFF", 0xFFFFFFFF,
                 "WAVE" + fmt(1, 2, 16000, 16) + chunk("LIST", "INFOISFT") +
                     openChunk("data", 0xFFFFFFFF, samples({1, 2, 3, 4}))),
       ""},
      {"sizes 0",
       openChunk("RIFF", 0, "WAVE" + fmt(1, 1, 16000, 16) + openChunk("data", 0, samples({1}))),
       ""},
      {"an unknown size that is not the data's",
       openChunk("RIFF", 0xFFFFFFFF,
                 "WAVE" + fmt(1, 1, 16000, 16) + openChunk("LIST", 0xFFFFFFFF, "INFO") + data),
       "longer than the file"},
      {"empty", "", "not a RIFF WAVE"},
  };
  TempDir dir;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    writeFile(dir / "upload.wav", test.file);
    const WaveCheck check = inspectWave(dir / "upload.wav");
    // This line judges the accepted cases, because an empty text is found in every string and the
    // check below passes for them whatever the problem says.
    EXPECT_EQ(check.format.has_value(), std::strlen(test.problem) == 0) << check.problem;
    EXPECT_NE(check.problem.find(test.problem), std::string::npos) << check.problem;
  }
}

TEST(WaveFileTest, SamplesAreReadInBlocksAndMixedDownToMono) {
  TempDir dir;
  // The one-byte LIST body brings a pad byte, so a reader that forgets it would look for the data
  // chunk one byte too early.
  writeFile(dir / "stereo.wav",
            riff(fmt(1, 2, 16000, 16) + chunk("LIST", "x") +
                 chunk("data", samples({100, 300, -32768, -32768, 32767, 1, 7, -7}))));
  const WaveCheck check = inspectWave(dir / "stereo.wav");
  ASSERT_TRUE(check.format) << check.problem;
  EXPECT_EQ(check.format->frames(), 4u);
  WaveReader reader(dir / "stereo.wav", *check.format);
  std::int16_t block[3];
  // The block holds three frames and the file four, so the second read has to go on where the
  // first stopped and return the one left.
  ASSERT_EQ(reader.read(block), 3u);
  // The mean of the two channels: (100 + 300) / 2.
  EXPECT_EQ(block[0], 200);
  // The two channels add up to -65536, which does not fit 16 bits, so the sum must be taken in a
  // wider type.
  EXPECT_EQ(block[1], -32768);
  // (32767 + 1) / 2, again with a sum beyond 16 bits.
  EXPECT_EQ(block[2], 16384);
  ASSERT_EQ(reader.read(block), 1u);
  EXPECT_EQ(block[0], 0);
  EXPECT_EQ(reader.read(block), 0u);
}

TEST(WaveFileTest, SizesLeftUnknownMeanTheDataRunsToTheEndOfTheFile) {
  TempDir dir;
  // Three whole stereo frames and half of a fourth, cut off where the pipe ended.
  std::string file =
      openChunk("RIFF", 0xFFFFFFFF,
                "WAVE" + fmt(1, 2, 8000, 16) + chunk("LIST", "INFOISFTLavf") +
                    openChunk("data", 0xFFFFFFFF, samples({10, 20, 30, 40, 50, 60, 70})));
  writeFile(dir / "piped.wav", file);
  const WaveCheck check = inspectWave(dir / "piped.wav");
  ASSERT_TRUE(check.format) << check.problem;
  // Seven samples are 14 bytes, and 14 / 4 leaves three whole frames; the odd sample is dropped
  // and not refused, unlike in a file with a known size.
  EXPECT_EQ(check.format->frames(), 3u);
  WaveReader reader(dir / "piped.wav", *check.format);
  std::int16_t block[8];
  ASSERT_EQ(reader.read(block), 3u);
  EXPECT_EQ(block[0], 15);
  // (50 + 60) / 2, the last whole frame.
  EXPECT_EQ(block[2], 55);
}

TEST(WaveFileTest, FilesSoxWritesWithManyChannelsAreRead) {
  TempDir dir;
  for (const int channels : {3, 4, 6}) {
    SCOPED_TRACE(std::to_string(channels) + " channels");
    const auto path = dir / ("sox-" + std::to_string(channels) + ".wav");
    // Every channel carries the same tone, so the mix-down is the tone itself.
    const std::string command = "sox -n -r 16000 -c " + std::to_string(channels) +
                                " -b 16 -e signed-integer '" + path.string() +
                                "' synth 0.25 sine 440 gain -6 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << "sox is needed";
    const std::string bytes = test::readFile(path);
    // Guards the reads of bytes 20 and 21 below. The format tag stands there when the format chunk
    // comes first: 12 bytes of RIFF header and 8 of chunk header precede it.
    ASSERT_GE(bytes.size(), 22u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[20]) | static_cast<unsigned char>(bytes[21]) << 8,
              0xFFFE)
        << "sox writes WAVE_FORMAT_EXTENSIBLE";
    const WaveCheck check = inspectWave(path);
    ASSERT_TRUE(check.format) << check.problem;
    EXPECT_EQ(check.format->channels, channels);
    // 0.25 s at 16000 Hz, whatever the number of channels.
    EXPECT_EQ(check.format->frames(), 4000u);
    WaveReader reader(path, *check.format);
    std::int16_t block[4000];
    ASSERT_EQ(reader.read(block), 4000u);
    int peak = 0;
    // Widened to int before abs, as 32768, the magnitude of the lowest sample, does not fit 16
    // bits.
    for (const std::int16_t sample : block) peak = std::max(peak, std::abs(int{sample}));
    EXPECT_GT(peak, 10000);  // -6 dB of full scale is about 16400
    EXPECT_LT(peak, 20000);
  }
}

TEST(WaveFileTest, AudioIsJudgedByItsHeaderForItsLengthAndRate) {
  using namespace std::chrono_literals;
  // The longest duration taken, then the lowest sample rate.
  const AudioLimits limits{10min, 16000};
  const auto format = [](std::uint32_t rate, std::uint16_t channels, double seconds) {
    WaveFormat one;
    one.sampleRate = rate;
    one.channels = channels;
    // The frames are cut to a whole number before the bytes are counted: 600.0001 s at 16000 Hz
    // gives 9600001 frames, one over the limit. 2097.152 s at 1000 Hz in mono is 4194304 bytes,
    // the 4 MiB named below.
    one.dataBytes = static_cast<std::uint64_t>(seconds * rate) * 2u * channels;
    return one;
  };
  struct Case {
    const char* name;
    WaveFormat format;
    int status;  // 0: taken
    const char* reason;
  };
  const Case cases[] = {
      {"10 min at 16 kHz", format(16000, 1, 600), 0, ""},
      {"10 min and a frame more", format(16000, 1, 600.0001), 413, "over the limit of 10 min 0 s"},
      // The long low-rate file: 4 MiB at 1000 Hz, 35 min, refused for its rate before its
      // length, from the header alone.
      {"35 min at 1000 Hz", format(1000, 1, 2097.152), 400, "sampled at 1000 Hz"},
      {"35 min of stereo 48 kHz", format(48000, 2, 2100), 413, "lasts 35 min 0 s"},
      {"8 kHz", format(8000, 1, 2), 400, "needs 16000 Hz or more"},
      {"11025 Hz", format(11025, 2, 2), 400, "sampled at 11025 Hz"},
      {"44.1 kHz stereo", format(44100, 2, 30), 0, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const auto refusal = judgeAudio(test.format, limits);
    // No refusal counts as status 0, and as an empty reason below, so taken and refused formats go
    // through the same two checks.
    EXPECT_EQ(refusal ? refusal->status : 0, test.status);
    EXPECT_NE((refusal ? refusal->reason : std::string()).find(test.reason), std::string::npos);
  }
}

}  // namespace
}  // namespace kel::service
