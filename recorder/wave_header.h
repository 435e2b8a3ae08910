// The 44-byte RIFF WAVE header of the recorder's files: uncompressed PCM, 44100 Hz, 16-bit mono.
// It is written twice per recording: as a placeholder when the file is created, and with the
// final sizes over that placeholder when the recording stops.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/stream.h"

namespace kel::recorder {

inline constexpr std::size_t kWaveHeaderBytes = 44;

// The capture format, which is also the format the header announces.
inline constexpr std::uint16_t kWaveChannels = 1;
inline constexpr std::uint32_t kWaveSampleRate = 44100;
inline constexpr std::uint16_t kWaveBitsPerSample = 16;
inline constexpr std::uint16_t kWaveBlockAlign = kWaveChannels * kWaveBitsPerSample / 8;  // 2
inline constexpr std::uint32_t kWaveByteRate = kWaveSampleRate * kWaveBlockAlign;         // 88200

// Bytes of the file that follow the RIFF size field itself, besides the samples.
inline constexpr std::uint32_t kRiffSizeOverhead = kWaveHeaderBytes - 8;  // 36
// The most sample bytes a header can announce: the RIFF size must fit 32 bits, and the samples
// are whole 16-bit frames.
inline constexpr std::uint32_t kMaxWaveDataBytes =
    (UINT32_MAX - kRiffSizeOverhead) / kWaveBlockAlign * kWaveBlockAlign;

// The header record. A record that was never finalised is all zeros.
struct WaveFileHeader {
  std::array<char, 4> riffId;
  std::uint32_t riffSize;
  std::array<char, 4> formType;
  std::array<char, 4> formatId;
  std::uint32_t formatSize;
  std::uint16_t formatTag;
  std::uint16_t channels;
  std::uint32_t samplesPerSecond;
  std::uint32_t bytesPerSecond;
  std::uint16_t blockAlign;
  std::uint16_t bitsPerSample;
  std::array<char, 4> dataId;
  std::uint32_t dataSize;
};

using WaveHeaderBytes = std::array<unsigned char, kWaveHeaderBytes>;

// The record as it goes into the file: little-endian, field by field, whatever the host.
WaveHeaderBytes serialiseHeader(const WaveFileHeader& header);

// Fills every field of the record for a file of dataBytes sample bytes.
void fillHeader(WaveFileHeader& header, std::uint32_t dataBytes);

// Writes the record as it stands, as one item of 44 bytes: the first bytes of a new file.
// False when the file did not take them.
bool writePlaceholder(platform::Streams& streams, platform::StreamHandle stream,
                      const WaveFileHeader& header);

// Fills the record for dataBytes, writes it over the placeholder at the start of the file and
// closes the stream.
void finaliseFile(platform::Streams& streams, platform::StreamHandle stream, WaveFileHeader& header,
                  std::uint32_t dataBytes);

}  // namespace kel::recorder
