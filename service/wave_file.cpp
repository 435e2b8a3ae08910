/*
 * Reads 16-bit PCM from RIFF WAVE files in three steps that share a WaveFormat. inspectWave walks
 * the chunks and fills the format in, judgeAudio compares it with the limits without opening the
 * file, and WaveReader seeks to its data offset and hands out mono samples block by block. The
 * later steps divide by the channel count and sample rate without checking them, so they rely on a
 * format that inspectWave has accepted.
 */
#include "service/wave_file.h"

#include <sys/types.h>
#include <array>
#include <cstring>
#include <vector>

namespace kel::service {
namespace {

constexpr std::uint16_t kFormatPcm = 1;
// WAVE_FORMAT_EXTENSIBLE: the format is the GUID of the extension (sox writes it for 3 or more
// channels, ffmpeg for 4 or more); KSDATAFORMAT_SUBTYPE_PCM is PCM.
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// 16 bytes of basic fields, 2 of cbSize and the 22 that cbSize counts.
constexpr std::size_t kExtensibleFormatSize = 40;
constexpr unsigned char kSubtypePcm[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                           0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// A size field a writer that cannot seek back leaves as it is: the chunk goes to the end of the
// file (ffmpeg writing to a pipe puts 0xFFFFFFFF in both the RIFF and the data size).
constexpr std::uint32_t kSizeUnknownZero = 0;
constexpr std::uint32_t kSizeUnknownAllOnes = 0xFFFFFFFF;
constexpr std::uint16_t kBitsPerSample = 16;
constexpr std::uint32_t kMinSampleRate = 1000;
constexpr std::uint32_t kMaxSampleRate = 768000;
// With at most 8 channels the sum of one frame in WaveReader::read stays within 8 x 32768 =
// 262144, far inside 32 bits.
constexpr std::uint16_t kMaxChannels = 8;

// Built byte by byte, so the result does not depend on the host's byte order; the casts keep the
// top byte from being shifted into the sign bit of an int.
std::uint32_t le32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}
std::uint16_t le16(const unsigned char* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

WaveCheck fail(std::string problem) {
  return WaveCheck{std::nullopt, std::move(problem), false};
}
// A sound RIFF WAVE file that this reader does not take, but the audio decoder may.
WaveCheck otherEncoding(std::string problem) {
  return WaveCheck{std::nullopt, std::move(problem), true};
}

}  // namespace

// Returns at the first data chunk, so the format chunk has to come before it; chunks of other
// kinds are skipped by their size.
WaveCheck inspectWave(const std::filesystem::path& path) {
  std::error_code error;
  const std::uint64_t fileSize = std::filesystem::file_size(path, error);
  if (error) return fail("the file cannot be read");
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return fail("the file cannot be read");

  std::array<unsigned char, 12> riff{};
  if (std::fread(riff.data(), 1, riff.size(), file.get()) != riff.size() ||
      std::memcmp(riff.data(), "RIFF", 4) != 0 || std::memcmp(riff.data() + 8, "WAVE", 4) != 0) {
    return fail("not a RIFF WAVE file");
  }
  const std::uint32_t riffSize = le32(riff.data() + 4);
  // The RIFF size leaves out its own 8-byte header: a 44-byte file states 36. The sum is made in
  // 64 bits so that a size near 0xFFFFFFFF cannot wrap and pass. Bytes after the RIFF chunk are
  // tolerated.
  if (riffSize != kSizeUnknownZero && riffSize != kSizeUnknownAllOnes &&
      std::uint64_t{riffSize} + 8 > fileSize) {
    return fail("the RIFF chunk is longer than the file");
  }

  std::optional<WaveFormat> format;
  std::uint64_t position = riff.size();
  while (position + 8 <= fileSize) {
    std::array<unsigned char, 8> chunk{};
    if (fseeko(file.get(), static_cast<off_t>(position), SEEK_SET) != 0 ||
        std::fread(chunk.data(), 1, chunk.size(), file.get()) != chunk.size()) {
      return fail("the file cannot be read");
    }
    std::uint64_t chunkSize = le32(chunk.data() + 4);
    const std::uint64_t body = position + chunk.size();
    const bool isData = std::memcmp(chunk.data(), "data", 4) == 0;
    if (isData && (chunkSize == kSizeUnknownZero || chunkSize == kSizeUnknownAllOnes)) {
      // The samples run to the end of the file; a last frame cut short is left out.
      if (!format) return fail("the data chunk comes before the format chunk");
      // Channels cannot be 0 here, as such a format is refused below before it is stored. With
      // stereo and 1003 bytes left, 1003 / 4 * 4 keeps 1000.
      const std::uint64_t frameBytes = 2u * format->channels;
      chunkSize = (fileSize - body) / frameBytes * frameBytes;
    }
    if (body + chunkSize > fileSize) return fail("a chunk is longer than the file");

    if (std::memcmp(chunk.data(), "fmt ", 4) == 0) {
      std::array<unsigned char, kExtensibleFormatSize> fmt{};
      // A longer format chunk is read only up to the 40 bytes used here; the seek at the top of
      // the loop skips the rest.
      const std::size_t fmtSize = chunkSize < fmt.size() ? chunkSize : fmt.size();
      if (chunkSize < 16 || std::fread(fmt.data(), 1, fmtSize, file.get()) != fmtSize) {
        return fail("the format chunk is too short");
      }
      WaveFormat found;
      std::uint16_t tag = le16(fmt.data());
      found.channels = le16(fmt.data() + 2);
      found.sampleRate = le32(fmt.data() + 4);
      const std::uint32_t byteRate = le32(fmt.data() + 8);
      const std::uint16_t blockAlign = le16(fmt.data() + 12);
      const std::uint16_t bits = le16(fmt.data() + 14);
      if (tag == kFormatExtensible) {
        // cbSize, valid bits per sample, channel mask, then the subformat's GUID.
        if (fmtSize < kExtensibleFormatSize || le16(fmt.data() + 16) < 22) {
          return fail("the extensible format chunk is too short");
        }
        const std::uint16_t validBits = le16(fmt.data() + 18);
        // Samples that fill only part of their container, such as 12 valid bits in 16, are left to
        // the decoder too.
        if (std::memcmp(fmt.data() + 24, kSubtypePcm, sizeof kSubtypePcm) != 0 ||
            validBits != bits) {
          return otherEncoding("not 16-bit PCM");
        }
        // From here on the extensible form passes the same checks as the plain one, including the
        // one for 16 bits.
        tag = kFormatPcm;
      }
      if (tag != kFormatPcm || bits != kBitsPerSample) return otherEncoding("not 16-bit PCM");
      if (found.channels == 0) return fail("unsupported channel count");
      if (found.channels > kMaxChannels) return otherEncoding("unsupported channel count");
      if (found.sampleRate < kMinSampleRate || found.sampleRate > kMaxSampleRate) {
        return fail("unsupported sample rate");
      }
      // Mono at 16000 Hz must state 2 and 32000. Block align is compared first, so the product is
      // at most 768000 x 16 and cannot overflow.
      if (blockAlign != 2u * found.channels || byteRate != found.sampleRate * blockAlign) {
        return fail("inconsistent format chunk");
      }
      format = found;
    } else if (isData) {
      if (!format) return fail("the data chunk comes before the format chunk");
      // Only a stated size can fail here, since one worked out above is already whole frames.
      if (chunkSize % (2u * format->channels) != 0) return fail("the data ends inside a frame");
      format->dataOffset = body;
      format->dataBytes = chunkSize;
      return WaveCheck{format, {}};
    }
    // A chunk of 5 bytes takes up 6, and the pad byte is not in its size.
    position = body + chunkSize + (chunkSize & 1);  // chunks are padded to even sizes
  }
  return fail(format ? "no data chunk" : "no format chunk");
}

namespace {

// A duration in words: "35 min 2 s", "12.5 s".
std::string spoken(double seconds) {
  char text[48];
  if (seconds < 60) {
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  } else {
    const auto whole = static_cast<long long>(seconds);
    std::snprintf(text, sizeof text, "%lld min %lld s", whole / 60, whole % 60);
  }
  return text;
}

}  // namespace

// The rate is judged first: audio both too slow and too long gets the 400.
std::optional<AudioRefusal> judgeAudio(const WaveFormat& format, const AudioLimits& limits) {
  if (format.sampleRate < limits.minSampleRate) {
    return AudioRefusal{400, "the audio is sampled at " + std::to_string(format.sampleRate) +
                                 " Hz; the recogniser needs " +
                                 std::to_string(limits.minSampleRate) + " Hz or more"};
  }
  const double seconds =
      static_cast<double>(format.frames()) / static_cast<double>(format.sampleRate);
  const double most = std::chrono::duration<double>(limits.maxDuration).count();
  // Audio of exactly the limit is taken: at 16000 Hz and 15 minutes, 14400000 frames pass and one
  // more is refused.
  if (seconds > most) {
    return AudioRefusal{413, "the audio lasts " + spoken(seconds) + ", over the limit of " +
                                 spoken(most) + " (--max-audio)"};
  }
  return std::nullopt;
}

// A failed open or seek leaves file_ empty, which isOpen reports and read answers with 0.
WaveReader::WaveReader(const std::filesystem::path& path, const WaveFormat& format)
    : file_(std::fopen(path.c_str(), "rb")), format_(format), framesLeft_(format.frames()) {
  if (file_ && fseeko(file_.get(), static_cast<off_t>(format.dataOffset), SEEK_SET) != 0) {
    file_.reset();
  }
}

std::size_t WaveReader::read(std::span<std::int16_t> out) {
  if (!file_ || framesLeft_ == 0 || out.empty()) return 0;
  const std::size_t channels = format_.channels;
  std::size_t frames = out.size();
  // Stops at the end of the data chunk, so that chunks after it are not read as samples.
  if (frames > framesLeft_) frames = static_cast<std::size_t>(framesLeft_);

  std::vector<unsigned char> raw(frames * channels * 2);
  // One fread item is a whole frame, so the count returned leaves out a frame cut short.
  frames = std::fread(raw.data(), channels * 2, frames, file_.get());
  // Reading nothing, at an early end or on an error, ends the data for good: later calls return 0.
  framesLeft_ = frames == 0 ? 0 : framesLeft_ - frames;
  for (std::size_t frame = 0; frame < frames; ++frame) {
    std::int32_t sum = 0;
    for (std::size_t channel = 0; channel < channels; ++channel) {
      const unsigned char* sample = raw.data() + (frame * channels + channel) * 2;
      // The cast brings the sign back: 0xFFFF becomes -1.
      sum += static_cast<std::int16_t>(le16(sample));
    }
    // The mean of the channels, rounded toward zero: 100 and -103 give -1. The divisor is made
    // signed because dividing by a size_t would turn a negative sum into a huge unsigned one.
    out[frame] = static_cast<std::int16_t>(sum / static_cast<std::int32_t>(channels));
  }
  return frames;
}

}  // namespace kel::service
