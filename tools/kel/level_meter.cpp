/*
 * Follows a growing WAV file by polling: each update() reads the whole samples added since the
 * last one, hands them to the sink and folds them into the peaks and the clip count. samplesRead_
 * marks the place in the file, so a call that finds nothing new leaves the earlier levels
 * standing. dbfs() and levelBar() turn such a peak into text.
 */
#include "tools/kel/level_meter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace kel::tool {
namespace {

constexpr std::uint64_t kHeaderBytes = 44;
constexpr double kFullScale = 32768;
constexpr double kFloorDb = -60;

}  // namespace

LevelMeter::LevelMeter(const std::filesystem::path& wav, SampleSink sink)
    : path_(wav), sink_(std::move(sink)) {}

void LevelMeter::update() {
  std::error_code error;
  // A file that is not there yet is no failure: the next call looks again.
  const auto size = std::filesystem::file_size(path_, error);
  if (error) return;
  fileBytes_ = size;
  if (!in_.is_open()) {
    in_.open(path_, std::ios::binary);
    if (!in_) return;
  }
  // Only whole samples behind the header; the recorder appends a second at a time.
  const std::uint64_t available = size > kHeaderBytes ? (size - kHeaderBytes) / 2 : 0;
  if (available <= samplesRead_) return;
  // A read that ran short leaves the stream failed, and seekg would then do nothing.
  in_.clear();
  in_.seekg(static_cast<std::streamoff>(kHeaderBytes + samplesRead_ * 2));
  std::vector<unsigned char> bytes(static_cast<std::size_t>(available - samplesRead_) * 2);
  in_.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  const auto got = static_cast<std::size_t>(in_.gcount()) / 2;
  if (got == 0) return;
  int peak = 0;
  std::vector<std::int16_t> samples(got);
  for (std::size_t i = 0; i < got; ++i) {
    const auto sample = static_cast<std::int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    if (sample == INT16_MIN || sample == INT16_MAX) ++clipped_;
    // Widened to int because 32768 does not fit 16 bits: a sample of -32768 gives a peak of
    // exactly 1.
    peak = std::max(peak, std::abs(static_cast<int>(sample)));
    samples[i] = sample;
  }
  if (sink_) sink_(samples);
  samplesRead_ += got;
  recentPeak_ = peak / kFullScale;
  overallPeak_ = std::max(overallPeak_, recentPeak_);
}

std::string dbfs(double peak) {
  if (peak <= 0) return "-inf";
  // Rounded to tenths; a peak one step below full scale is 0.0, not -0.0.
  const double db = std::round(20 * std::log10(peak) * 10) / 10;
  char text[16];
  std::snprintf(text, sizeof text, "%.1f", db == 0 ? 0.0 : db);
  return text;
}

std::string levelBar(double peak, int width) {
  // For a width of 30, a peak of 0.1 is -20 dB, two thirds of the way up from -60: 20 characters
  // are filled.
  const double db = peak > 0 ? 20 * std::log10(peak) : kFloorDb;
  const double fraction = std::clamp((db - kFloorDb) / -kFloorDb, 0.0, 1.0);
  const int filled = static_cast<int>(std::lround(fraction * width));
  return std::string(static_cast<std::size_t>(filled), '#') +
         std::string(static_cast<std::size_t>(width - filled), '-');
}

}  // namespace kel::tool
