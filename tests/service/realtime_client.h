// A client of the service's live transcription (GET /v1/realtime) for tests and benchmarks: a
// Boost.Beast WebSocket over loopback, driven from the calling thread alone. Every wait has a
// ceiling and returns what arrived; nothing waits on the clock itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kel::test {

// The samples of a mono 16-bit WAV file (as speak() makes them).
std::vector<std::int16_t> waveSamples(const std::filesystem::path& wav);
// Little-endian PCM16 as base64, as input_audio_buffer.append carries it.
std::string pcmBase64(std::span<const std::int16_t> samples);

struct RealtimeConnect {
  std::string key;             // empty: none
  bool keyAsProtocol = false;  // in the openai-insecure-api-key. subprotocol, beside realtime
  std::string query = "intent=transcription";
  int sendBuffer = 0;  // SO_SNDBUF of the client's socket, when not 0
};

class RealtimeClient {
 public:
  // Connects and asks for the upgrade; opened() tells whether the service took it.
  RealtimeClient(int port, const RealtimeConnect& connect);
  ~RealtimeClient();
  RealtimeClient(const RealtimeClient&) = delete;
  RealtimeClient& operator=(const RealtimeClient&) = delete;

  bool opened() const { return opened_; }
  int refusedStatus() const { return refusedStatus_; }  // the HTTP status when not opened
  const std::string& refusedBody() const { return refusedBody_; }
  const std::string& subprotocol() const { return subprotocol_; }

  void send(const nlohmann::json& event) { sendText(event.dump()); }
  void sendText(const std::string& text, bool binary = false);
  void append(std::span<const std::int16_t> samples);
  // Sends text without waiting for it to go; written() tells how many such sends have gone.
  void sendQueued(std::string text);
  std::size_t written() const { return written_; }
  std::size_t queued() const { return outgoing_.size(); }

  // The next event, waiting up to limit; nothing when none came or the socket closed.
  std::optional<nlohmann::json> next(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Events up to and including the first of type; fails the test when it does not come.
  std::vector<nlohmann::json> until(const std::string& type,
                                    std::chrono::milliseconds limit = std::chrono::seconds(30));
  bool closed() const { return closed_; }
  int closeCode() const { return closeCode_; }
  // Waits up to limit for the service to close; the close code, or 0.
  int waitClose(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Drops the connection without a close frame, as a client that goes away.
  void drop();

 private:
  void startRead();
  void startWrite();

  struct Parts;
  std::unique_ptr<Parts> parts_;
  bool opened_ = false;
  int refusedStatus_ = 0;
  std::string refusedBody_;
  std::string subprotocol_;
  bool reading_ = false;
  bool writing_ = false;
  bool closed_ = false;
  int closeCode_ = 0;
  std::deque<nlohmann::json> events_;
  std::deque<std::string> outgoing_;
  std::size_t written_ = 0;
};

}  // namespace kel::test
