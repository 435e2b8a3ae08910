// kel listen's session with the service: the recording, as it grows, goes out over the live
// socket as the transcription session of OpenAI's Realtime API has it (session.update, then
// input_audio_buffer.append with base64 PCM16 mono at 24 kHz), and each utterance the service
// hears is printed when it comes: its transcript on a line of its own, or (--json) every event
// of the service as one JSON line. At the end the audio not yet committed is committed and the
// session waits for its transcript before it closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>

#include "tools/kel/live_socket.h"
#include "tools/kel/process.h"

namespace kel::service {
class Resampler;
}

namespace kel::tool {

class Listener {
 public:
  // json: print the service's events rather than the transcripts.
  Listener(const SocketAddress& address, const std::string& key, bool json);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the session to open and configures it. Returns 0 or the failure's exit status.
  int open(Process& process);
  // Samples of the recording (mono, 44100 Hz), in order.
  void samples(std::span<const std::int16_t> recorded);
  // Prints what came; returns why the session cannot go on ("" while it can).
  std::string tick();
  // The words heard so far of the utterance not yet completed, its newest ones last.
  std::string caption() const;
  // After the recording: sends the rest, waits for the last transcript, closes. Returns 0 or
  // the failure's exit status (the service's error, a broken connection).
  int finish(Process& process);
  // The exit status of the session so far: 0, or why it went wrong.
  int status() const { return status_; }

 private:
  void send(std::string_view pcm);
  // Takes one event from the socket; false once the socket is done.
  bool handle(const SocketEvent& event);
  void serverEvent(const std::string& text);
  void failWith(int status, const std::string& message);

  LiveSocket socket_;
  std::unique_ptr<service::Resampler> resampler_;
  bool json_;
  std::string address_;  // what messages name: ws://host:port/...
  bool open_ = false;
  bool ended_ = false;  // the socket is closed, or broke off
  int status_ = 0;
  std::string why_;                // why the session cannot go on
  std::string partial_;            // the deltas of the utterance being heard
  std::string pending_;            // converted audio not yet sent: sent in pieces of kPieceBytes
  std::uint64_t uncommitted_ = 0;  // bytes appended since the service last committed the buffer
  std::set<std::string> transcribing_;  // items committed, their transcript not yet come
  bool lastCommitSent_ = false;
  bool lastCommitAnswered_ = false;
};

}  // namespace kel::tool
