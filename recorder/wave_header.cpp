/*
 * Builds the WAV header of a recording and puts it into the file. Both writes share one
 * serialiser: the placeholder goes out with whatever the record holds, the final header after the
 * record has been filled for the byte count. The record stays filled, so using it again makes the
 * previous sizes the next placeholder.
 */
#include "recorder/wave_header.h"

#include "platform/wave_in.h"

namespace kel::recorder {
namespace {

// Appends at a running position without a bounds check, so the calls in serialiseHeader must add
// up to exactly 44 bytes.
class HeaderWriter {
 public:
  explicit HeaderWriter(WaveHeaderBytes& out) : out_(out) {}
  void id(const std::array<char, 4>& text) {
    for (char c : text) out_[at_++] = static_cast<unsigned char>(c);
  }
  void u16(std::uint16_t value) {
    out_[at_++] = static_cast<unsigned char>(value & 0xFF);
    out_[at_++] = static_cast<unsigned char>(value >> 8);
  }
  void u32(std::uint32_t value) {
    // Lowest byte first: 88200, or 0x00015888, goes out as 88 58 01 00.
    for (int shift = 0; shift < 32; shift += 8) {
      out_[at_++] = static_cast<unsigned char>((value >> shift) & 0xFF);
    }
  }

 private:
  WaveHeaderBytes& out_;
  std::size_t at_ = 0;
};

}  // namespace

WaveHeaderBytes serialiseHeader(const WaveFileHeader& header) {
  WaveHeaderBytes bytes{};
  HeaderWriter out(bytes);
  out.id(header.riffId);
  out.u32(header.riffSize);
  out.id(header.formType);
  out.id(header.formatId);
  out.u32(header.formatSize);
  out.u16(header.formatTag);
  out.u16(header.channels);
  out.u32(header.samplesPerSecond);
  out.u32(header.bytesPerSecond);
  out.u16(header.blockAlign);
  out.u16(header.bitsPerSample);
  out.id(header.dataId);
  out.u32(header.dataSize);
  return bytes;
}

void fillHeader(WaveFileHeader& header, std::uint32_t dataBytes) {
  header.riffId = {'R', 'I', 'F', 'F'};
  // Above kMaxWaveDataBytes this sum could wrap; one second, 88200 bytes, gives 88236.
  header.riffSize = dataBytes + kRiffSizeOverhead;
  header.formType = {'W', 'A', 'V', 'E'};
  header.formatId = {'f', 'm', 't', ' '};
  header.formatSize = 16;
  header.formatTag = platform::kWaveFormatPcm;
  header.channels = kWaveChannels;
  header.samplesPerSecond = kWaveSampleRate;
  header.bytesPerSecond = kWaveByteRate;
  header.blockAlign = kWaveBlockAlign;
  header.bitsPerSample = kWaveBitsPerSample;
  header.dataId = {'d', 'a', 't', 'a'};
  header.dataSize = dataBytes;
}

bool writePlaceholder(platform::Streams& streams, platform::StreamHandle stream,
                      const WaveFileHeader& header) {
  const WaveHeaderBytes bytes = serialiseHeader(header);
  return streams.write(bytes.data(), bytes.size(), 1, stream) == 1;
}

void finaliseFile(platform::Streams& streams, platform::StreamHandle stream, WaveFileHeader& header,
                  std::uint32_t dataBytes) {
  fillHeader(header, dataBytes);
  const WaveHeaderBytes bytes = serialiseHeader(header);
  // Without the seek the header would land wherever the last write ended, behind the samples.
  streams.seek(stream, 0);
  streams.write(bytes.data(), 1, bytes.size(), stream);
  streams.close(stream);
}

}  // namespace kel::recorder
