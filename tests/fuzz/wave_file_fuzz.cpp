// The WAV inspection an upload passes and the reader a job reads its samples with: a header the
// inspection takes must describe samples that lie inside the file, and the reader hands on
// exactly the frames it names.
#include <array>
#include <cstdlib>

#include "fuzz_support.h"
#include "service/wave_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kel::service;
  const auto path = kel::fuzz::scratchFile("upload.wav", data, size);
  const WaveCheck check = inspectWave(path);
  if (!check.format) {
    if (check.problem.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  const WaveFormat& format = *check.format;
  if (format.channels == 0 || format.sampleRate == 0) std::abort();
  if (format.dataOffset > size || format.dataBytes > size - format.dataOffset) std::abort();
  (void)judgeAudio(format, AudioLimits{});

  WaveReader reader(path, format);
  if (!reader.isOpen()) std::abort();
  std::array<std::int16_t, 4096> block{};
  std::uint64_t frames = 0;
  for (std::size_t got; (got = reader.read(block)) > 0;) frames += got;
  if (frames != format.frames()) std::abort();
  return 0;
}
