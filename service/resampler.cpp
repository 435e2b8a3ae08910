#include "service/resampler.h"

#include <array>

#include <soxr.h>

namespace kel::service {

struct Resampler::State {
  soxr_t resampler = nullptr;
  std::array<std::int16_t, 4096> output{};
  ~State() {
    if (resampler != nullptr) soxr_delete(resampler);
  }
};

Resampler::Resampler(double inputRate, double outputRate) : state_(std::make_unique<State>()) {
  if (inputRate == outputRate) return;
  // No dither: it is random, and the same file must give the same samples, and so the same
  // transcript, every time it is decoded.
  soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  io.flags |= SOXR_NO_DITHER;
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t error = nullptr;
  state_->resampler = soxr_create(inputRate, outputRate, 1, &error, &io, &quality, nullptr);
  if (error != nullptr) {
    problem_ = error;
    state_->resampler = nullptr;
  }
}

Resampler::~Resampler() = default;

bool Resampler::process(std::span<const std::int16_t> input, const Sink& sink) {
  if (state_->resampler == nullptr) {
    if (!input.empty()) sink(input);
    return problem_.empty();
  }
  return run(input.data(), input.size(), sink);
}

bool Resampler::finish(const Sink& sink) {
  if (state_->resampler == nullptr) return problem_.empty();
  return run(nullptr, 0, sink);
}

bool Resampler::run(const std::int16_t* input, std::size_t length, const Sink& sink) {
  // soxr takes a null input as the end of the stream and then drains what it holds.
  const bool draining = input == nullptr;
  for (;;) {
    std::size_t used = 0;
    std::size_t produced = 0;
    if (soxr_process(state_->resampler, input, length, &used, state_->output.data(),
                     state_->output.size(), &produced) != nullptr) {
      return false;
    }
    // The span views the state's buffer, which the next turn overwrites, so sink must use or copy
    // the samples before it returns.
    if (produced > 0) sink(std::span<const std::int16_t>(state_->output.data(), produced));
    if (!draining) {
      input += used;
      length -= used;
      // A full buffer may mean that more output waits. If a call uses all the input and produces
      // exactly 4096 samples, the loop runs again with length 0; a call that then produces 100
      // ends it.
      if (length == 0 && produced < state_->output.size()) return true;
    } else if (produced == 0) {
      return true;
    }
  }
}

}  // namespace kel::service
