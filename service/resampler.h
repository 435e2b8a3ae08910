// Converts mono 16-bit audio from the upload's sample rate to the recogniser's, as a stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace kel::service {

class Resampler {
 public:
  using Sink = std::function<void(std::span<const std::int16_t>)>;

  // A pass-through when both rates are equal.
  Resampler(double inputRate, double outputRate);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // Empty when the resampler is ready; otherwise why it could not be made.
  const std::string& problem() const { return problem_; }
  // Converts input and hands what is ready to sink.
  bool process(std::span<const std::int16_t> input, const Sink& sink);
  // Hands the rest to sink at the end of the input.
  bool finish(const Sink& sink);

 private:
  bool run(const std::int16_t* input, std::size_t length, const Sink& sink);

  struct State;
  std::unique_ptr<State> state_;
  std::string problem_;
};

}  // namespace kel::service
