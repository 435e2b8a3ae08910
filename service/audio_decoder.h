// Audio as uploads bring it, decoded to what the recogniser takes: mono 16-bit samples at the
// recogniser's rate, handed on in pieces as they are decoded, so no file is ever held whole.
//
// RIFF WAVE of 16-bit PCM is read as it always was (wave_file.*, then resampler.*), so its
// answers do not change; every other container and codec is opened with FFmpeg's libraries
// (libavformat, libavcodec, libswresample): WAV of other widths, float, mu-law or A-law, FLAC,
// MP3, Ogg Vorbis and Opus, WebM, Matroska, M4A/AAC, AIFF, CAF, AMR, WavPack, and the codecs
// they hold. The demuxer is the one the file's first bytes call for (audio_container.h), no
// other; the file is read through the decoder's own I/O callbacks (no protocol, no file name
// probed, no other file, URL or socket opened from inside it); an MP4 file's sample tables are
// judged against its size before they are read; no allocation of FFmpeg's libraries may pass
// 256 MiB (av_max_alloc, set for the whole process at the first decode); and the time spent
// decoding, header parsing included, is bounded apart from the time the sink takes, so a
// hostile file costs a bounded share of one worker.
//
// Runs on the caller's thread; decodeAudio calls share nothing and may run at the same time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace kel::service {

// Why a file was not decoded to its end.
enum class DecodeRefusal {
  None,
  NotAudio,    // not a container or codec that can be read, or no audio stream in it
  Damaged,     // truncated, corrupt, or decodes to nothing
  TooLong,     // over the duration cap, by its header or by what it decoded to
  RateTooLow,  // sampled below the recogniser's rate
  Stopped,     // the sink or the cancel flag ended it
  OverTime,    // decoding took longer than its budget
  Failed,      // the service's own failure (out of memory)
};

// The HTTP status a route answers a refusal with: 415, 400, 413, 503 or 500.
int refusalStatus(DecodeRefusal refusal);

struct DecodeLimits {
  double outputRate = 16000;              // the rate of the samples handed on; also the lowest
                                          // input rate taken
  std::chrono::milliseconds maxAudio{0};  // the longest audio taken; 0: no cap
  // The most time decoding may take, not counting the time spent in the sink.
  std::chrono::milliseconds decodeBudget{30000};
  const std::atomic<bool>* cancel = nullptr;  // decoding ends soon after it becomes true
  // How many bytes from the start of the file are audio; 0: all of them. A file with more
  // after its audio (job_options.h) is always read through FFmpeg's libraries, which can be
  // told where it ends.
  std::uint64_t audioBytes = 0;
};

struct DecodeOutcome {
  DecodeRefusal refusal = DecodeRefusal::None;
  std::string reason;  // why, for the client; empty when decoded
  double seconds = 0;  // the duration decoded, in seconds of the input
  std::string format;  // the container and codec as read, e.g. "ogg/opus"
  bool ok() const { return refusal == DecodeRefusal::None; }
};

// Takes the next piece of samples; returns false to stop decoding (refusal Stopped).
using AudioSink = std::function<bool(std::span<const std::int16_t>)>;

// Whether the file begins as an audio container the decoder opens does (RIFF WAVE, FLAC, MPEG
// audio or AAC behind any ID3 tags, Ogg, Matroska/WebM, MP4/M4A, AIFF, CAF, AMR, WavPack): the
// front end's look at an upload, which decodes nothing. The worker's decoding says whether the
// file really is what it begins as.
bool looksLikeAudio(const std::filesystem::path& path);

// Decodes the file at path and hands its samples to sink.
DecodeOutcome decodeAudio(const std::filesystem::path& path, const DecodeLimits& limits,
                          const AudioSink& sink);

}  // namespace kel::service
