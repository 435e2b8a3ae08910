// RIFF WAVE files of 16-bit PCM, as uploads bring them: the header is checked once when the upload
// arrives and read again when the job runs; the samples are read from disk in blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kel::service {

struct WaveFormat {
  std::uint32_t sampleRate = 0;
  std::uint16_t channels = 0;
  std::uint64_t dataOffset = 0;  // where the first sample byte is in the file
  std::uint64_t dataBytes = 0;   // the length of the data chunk
  std::uint64_t frames() const { return dataBytes / (2u * channels); }
};

// The format of the file at path, or the reason it is not a RIFF WAVE file of 16-bit PCM.
struct WaveCheck {
  std::optional<WaveFormat> format;
  std::string problem;
  bool otherEncoding = false;  // a sound RIFF WAVE file of another encoding (audio_decoder.h)
};
WaveCheck inspectWave(const std::filesystem::path& path);

// What audio the recogniser takes: no longer than maxDuration (--max-audio), and sampled at
// minSampleRate at least (the model's rate: slower audio has lost the band it listens to).
struct AudioLimits {
  std::chrono::milliseconds maxDuration{15 * 60 * 1000};
  std::uint32_t minSampleRate = 16000;
};
struct AudioRefusal {
  int status = 0;  // 413 too long, 400 sampled too slowly
  std::string reason;
};
// Why audio of format is refused, judged from its header before anything is decoded; nothing
// when it is taken.
std::optional<AudioRefusal> judgeAudio(const WaveFormat& format, const AudioLimits& limits);

// Reads the samples of a checked file, mixed down to mono.
class WaveReader {
 public:
  WaveReader(const std::filesystem::path& path, const WaveFormat& format);
  bool isOpen() const { return file_ != nullptr; }
  // Fills out with up to out.size() mono samples; returns how many, 0 at the end of the data.
  std::size_t read(std::span<std::int16_t> out);

 private:
  struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::unique_ptr<std::FILE, FileCloser> file_;
  WaveFormat format_;
  std::uint64_t framesLeft_ = 0;
};

}  // namespace kel::service
