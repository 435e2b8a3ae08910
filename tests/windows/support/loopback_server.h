// A scripted HTTP server on 127.0.0.1 for the Windows tests, over Winsock: it records each
// request byte for byte and answers with the bytes the test's responder returns.
//
// Connections are served one at a time on the server's thread: read the head, read the body its
// Content-Length announces (or, without one, whatever arrives until the client goes quiet), call
// the responder, send its answer and close, reading what the client still sends. Every wait is
// bounded: a read gives up after kSilenceLimit without bytes, and destroying the server ends the
// thread.
#pragma once

#include <winsock2.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kel::wintest {

inline constexpr std::chrono::milliseconds kSilenceLimit{10000};

struct RecordedRequest {
  std::string head;  // request line and header lines, through the blank line
  std::string body;  // the body bytes as they came (before the answer, when answering early)
  std::size_t bodyBytes = 0;  // all the body bytes that came, also those after an early answer

  std::string requestLine() const;
  // The header lines without their CR LF, in order (the request line left out).
  std::vector<std::string> headerLines() const;
  // The value of the first header named name (case-insensitive), trimmed.
  std::optional<std::string> header(std::string_view name) const;
};

class LoopbackServer;

// The server's side of one connection, for a script: what it sends, and how it ends.
class LoopbackConnection {
 public:
  LoopbackConnection(SOCKET socket, LoopbackServer& server) : socket_(socket), server_(server) {}
  // Sends bytes exactly as given. False when the peer is gone.
  bool send(std::string_view bytes);
  // Does nothing for duration, or less when the server is being destroyed.
  void stall(std::chrono::milliseconds duration);
  // Reads and drops what the peer sends until it closes the connection: true then, false when
  // limit passes first or the server is being destroyed.
  bool waitForPeerClose(std::chrono::milliseconds limit);
  // Ends the connection with a reset (SO_LINGER 0) instead of an orderly close.
  void reset() { reset_ = true; }
  bool resetAsked() const { return reset_; }

 private:
  SOCKET socket_;
  LoopbackServer& server_;
  bool reset_ = false;
};

class LoopbackServer {
 public:
  using Responder = std::function<std::string(const RecordedRequest&)>;
  // Plays one connection once its request has been read (with Answer::AfterHead, its head only:
  // the body is then left unread).
  using Script = std::function<void(LoopbackConnection&, const RecordedRequest&)>;

  // When the server answers: once the body has arrived, or as soon as the head has (it then
  // reads and counts the rest of the body after answering, as a server that rejects a request
  // early does).
  enum class Answer { AfterBody, AfterHead };

  // Listens on 127.0.0.1:port (0: a free port). Throws when the port cannot be had.
  explicit LoopbackServer(Responder responder, std::uint16_t port = 0,
                          Answer answer = Answer::AfterBody);
  // The loopback address a server listens on: 127.0.0.1 or ::1.
  enum class Loopback { V4, V6 };

  explicit LoopbackServer(Script script, std::uint16_t port = 0, Answer answer = Answer::AfterBody,
                          Loopback loopback = Loopback::V4);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<RecordedRequest> requests();
  // The requests once count of them have been recorded, or those there are after kSilenceLimit.
  // (A server that answers early records a request only after it has read the rest of it.)
  std::vector<RecordedRequest> waitForRequests(std::size_t count);

  // An answer with this status line and body, and a Content-Length.
  static std::string answer(std::string_view status, std::string_view body,
                            std::string_view extraHeaders = {});

  // Waits up to duration, or until the server is being destroyed; true in the latter case.
  bool waitForStop(std::chrono::milliseconds duration);

 private:
  void start(std::uint16_t port, Loopback loopback);
  void serve();
  void serveConnection(SOCKET connection);

  Responder responder_;
  Script script_;
  Answer answer_;
  SOCKET listener_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable recorded_;
  std::condition_variable stopped_;
  std::vector<RecordedRequest> requests_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kel::wintest
