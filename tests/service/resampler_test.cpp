// The stream resampler: length and pitch survive the change of rate, whatever the block sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "service/resampler.h"

namespace kel::service {
namespace {

// The peak of 12000 stays well inside the 16-bit range, which leaves room for overshoot in the
// filter.
std::vector<std::int16_t> tone(double frequency, double rate, std::size_t count) {
  std::vector<std::int16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = static_cast<std::int16_t>(
        12000 * std::sin(2 * M_PI * frequency * static_cast<double>(i) / rate));
  }
  return samples;
}

// Upward zero crossings per second over the middle of the signal.
double pitch(const std::vector<std::int16_t>& samples, double rate) {
  // Only the middle half counts, which keeps the edges of the signal out of the measurement.
  const std::size_t from = samples.size() / 4;
  const std::size_t to = samples.size() * 3 / 4;
  int crossings = 0;
  for (std::size_t i = from + 1; i < to; ++i) crossings += samples[i - 1] < 0 && samples[i] >= 0;
  // For 16000 samples at 16000 Hz the window is 8000 long: 220 crossings give 440 Hz, and one
  // crossing more or less shifts the result by 2 Hz.
  return crossings * rate / static_cast<double>(to - from);
}

TEST(ResamplerTest, LengthAndPitchSurviveTheChangeOfRate) {
  for (const double rate : {8000.0, 11025.0, 22050.0, 44100.0, 48000.0, 16000.0}) {
    // Single samples, a size that leaves a short last block (8000 is ten times 777 and 230), and
    // one larger than any input here.
    for (const std::size_t block : {std::size_t{1}, std::size_t{777}, std::size_t{100000}}) {
      SCOPED_TRACE(std::to_string(rate) + " Hz in blocks of " + std::to_string(block));
      const auto input = tone(440, rate, static_cast<std::size_t>(rate));  // one second
      Resampler resampler(rate, 16000);
      ASSERT_EQ(resampler.problem(), "");
      std::vector<std::int16_t> output;
      const Resampler::Sink sink = [&](std::span<const std::int16_t> samples) {
        output.insert(output.end(), samples.begin(), samples.end());
      };
      for (std::size_t at = 0; at < input.size(); at += block) {
        const std::size_t count = std::min(block, input.size() - at);
        ASSERT_TRUE(resampler.process(std::span(input).subspan(at, count), sink));
      }
      // Finishing may still deliver samples to the sink, so length and pitch are measured only
      // afterwards.
      ASSERT_TRUE(resampler.finish(sink));
      EXPECT_NEAR(static_cast<double>(output.size()), 16000.0, 2.0);
      EXPECT_NEAR(pitch(output, 16000), 440.0, 5.0);
    }
  }
}

}  // namespace
}  // namespace kel::service
