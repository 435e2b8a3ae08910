// GET /v1/realtime: live transcription over a WebSocket, in the transcription session of the
// OpenAI Realtime API. The client sends session.update, input_audio_buffer.append (base64 PCM16
// mono at 24 kHz), .commit and .clear; the service answers session.created and
// session.updated, speech_started and speech_stopped (with server_vad), committed, each
// utterance's words as a transcription delta and its completed transcript, and an error event
// for each event it refuses, after which the session goes on.
//
// A session holds one decoder of the live pool (live_decoder.h) while it is open. Its audio is
// decoded as fast as the decoder goes; while more than kMaxQueuedAudio seconds wait, nothing
// more is read from the client's socket. A session ends when its client closes or goes away,
// when nothing arrives for the idle bound, at its longest time, and when the service drains;
// the last three tell the client why in an error event first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "service/api_keys.h"
#include "service/live_decoder.h"
#include "service/log.h"
#include "service/metrics.h"
#include "service/request_phrases.h"
#include "service/routes.h"

namespace kel::service {

// The audio rate of a session: the API's one PCM rate.
inline constexpr double kRealtimeRate = 24000;
// The audio a session may have waiting for its decoder, in seconds.
inline constexpr double kMaxQueuedAudio = 5;

struct RealtimeLimits {
  std::chrono::milliseconds idleTimeout{30000};  // no event from the client this long
  std::chrono::milliseconds maxDuration{3600000};
  std::size_t maxMessage = 1 << 20;  // the largest event, in bytes
};

struct RealtimeParts {
  KeyHolder& keys;
  LiveDecoderPool& decoders;
  PhraseCompiler& phrases;
  const std::atomic<bool>& draining;
  Log& log;
  RealtimeLimits limits;
};

class RealtimeApi {
 public:
  explicit RealtimeApi(RealtimeParts parts);
  ~RealtimeApi();
  std::vector<Route> routes();
  void writeMetrics(MetricsWriter& out) const;

  struct Session;

 private:
  void open(const RouteCall& call);

  RealtimeParts parts_;
};

}  // namespace kel::service
