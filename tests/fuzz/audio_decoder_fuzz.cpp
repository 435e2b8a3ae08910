// The audio decoder over any upload: the front end's look at the file, then the worker's decode
// with a cap on the audio and a budget on the time, as a job runs it. The samples handed on come
// at the output rate and never past the cap.
//
// The harness's process has no network: a file must not make it reach anywhere, and a fuzzer
// must not send traffic off the machine while looking for one that does.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

extern "C" {
#include <libavutil/mem.h>
}

#include "fuzz_support.h"
#include "service/audio_decoder.h"

extern "C" int socket(int domain, int type, int protocol) {
  if (domain != AF_UNIX) {
    errno = EACCES;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_socket, domain, type, protocol));
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A small file may not make a decode allocate more than this at once.
  av_max_alloc(64u << 20);
  // A name a file gives is looked up in a folder of nothing but the harness's own files.
  if (::chdir(kel::fuzz::scratchFolder().c_str()) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kel::service;
  const auto path = kel::fuzz::scratchFile("upload", data, size);
  (void)looksLikeAudio(path);

  DecodeLimits limits;
  limits.maxAudio = std::chrono::seconds(60);
  limits.decodeBudget = std::chrono::seconds(10);
  std::uint64_t samples = 0;
  const DecodeOutcome outcome = decodeAudio(path, limits, [&](std::span<const std::int16_t> piece) {
    samples += piece.size();
    return true;
  });
  if (!std::isfinite(outcome.seconds) || outcome.seconds < 0) std::abort();
  if (outcome.ok() != outcome.reason.empty()) std::abort();
  // What was handed on is at most the cap's worth, give or take a decoded frame.
  if (static_cast<double>(samples) > (60.0 + 1.0) * limits.outputRate) std::abort();
  return 0;
}
