// The level of a recording, read from the WAV file the recorder writes while it grows: 16-bit
// mono samples after a 44-byte header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>

namespace kel::tool {

class LevelMeter {
 public:
  using SampleSink = std::function<void(std::span<const std::int16_t>)>;

  // sink, when given, is handed every sample read, in order, once.
  explicit LevelMeter(const std::filesystem::path& wav, SampleSink sink = {});

  // Reads what the recorder has added since the last call.
  void update();

  std::uint64_t fileBytes() const { return fileBytes_; }
  // The peak of the samples read by the last update that found any (the newest audio), and of
  // every sample so far, as a fraction of full scale (0 to 1).
  double recentPeak() const { return recentPeak_; }
  double overallPeak() const { return overallPeak_; }
  // Samples at full scale (-32768 or 32767) so far.
  std::uint64_t clipped() const { return clipped_; }

 private:
  std::filesystem::path path_;
  SampleSink sink_;
  std::ifstream in_;
  std::uint64_t fileBytes_ = 0;
  std::uint64_t samplesRead_ = 0;
  double recentPeak_ = 0;
  double overallPeak_ = 0;
  std::uint64_t clipped_ = 0;
};

// 20 log10(peak), "-inf" for silence: "-6.0".
std::string dbfs(double peak);
// A bar of width characters for a peak from -60 dBFS (empty) to 0 dBFS (full).
std::string levelBar(double peak, int width);

}  // namespace kel::tool
