// A scripted HTTP/1.1 server on 127.0.0.1 for tests: it records the exact bytes of every request
// and answers with exact bytes the test chooses, so a test sees precisely what a client put on
// the wire and can make the answer anything, malformed or cut short included.
//
// The server listens on an ephemeral port and runs each accepted connection on its own thread
// through the test's handler, so many clients may talk to it at once. Every wait in it is
// bounded: a read gives up after kSilenceLimit without bytes, and destroying the server wakes
// every handler that is reading or stalling and joins all threads.
//
//   RawHttpServer server(RawHttpServer::reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
//   ... client talks to server.port() ...
//   std::vector<RawRequest> requests = server.requests();  // what arrived, byte for byte
//
// A handler scripts one connection:
//
//   RawHttpServer server([](RawConnection& connection) {
//     RawRequest* request = connection.readHead();            // request line and headers
//     if (request == nullptr) return;
//     connection.readBodyPart(*request, 1000);               // part of the body only
//     connection.send("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
//   });                                                       // returning closes gracefully
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kel::test {

// How long a read waits for the next byte before it gives up.
inline constexpr std::chrono::milliseconds kSilenceLimit{10000};

// One request as it arrived.
struct RawRequest {
  std::string head;              // request line and header lines, through the blank line
  std::string body;              // body bytes as they came on the wire (chunk framing kept)
  std::uint64_t bodyLength = 0;  // body bytes read, also those discarded
  bool complete = false;         // the body was read to the end its head announces

  std::string bytes() const { return head + body; }  // the request, byte for byte
  std::string requestLine() const;                   // without its CR LF
  std::string path() const;                          // the request target
  // The value of the first header named name (case-insensitive), spaces around it trimmed.
  std::optional<std::string> header(std::string_view name) const;
  // The header lines, each without its CR LF, in order (request line and blank line left out).
  std::vector<std::string> headerLines() const;
};

// The server side of one connection, handed to a handler on the connection's own thread.
class RawConnection {
 public:
  RawConnection(int socket, int wakeFd);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Reads the next request's head. Null when the peer closed or went silent first. The request
  // is recorded on the server when the handler returns; the reference stays valid until then.
  RawRequest* readHead();
  // Reads the body the head announces: Content-Length bytes, or the chunks through the last
  // chunk and its trailer; nothing when the head announces neither. With keep false the bytes
  // are counted, not stored (large uploads). False when the peer closed or went silent first.
  bool readBody(RawRequest& request, bool keep = true);
  // Reads count further body bytes, whatever the head announces (for answering before the body
  // is complete). False when the peer closed or went silent before count bytes came.
  bool readBodyPart(RawRequest& request, std::size_t count);
  // readHead, then readBody. Null when either fails (a partial request is still recorded).
  RawRequest* readRequest(bool keep = true);

  // Sends bytes exactly as given. False when the peer is gone.
  bool send(std::string_view bytes);
  // Does nothing for duration, or less when the server is being destroyed or the peer closes.
  void stall(std::chrono::milliseconds duration);
  // Reads and drops what the peer sends until it closes the connection: true then, false when
  // limit passes first or the server is being destroyed.
  bool waitForPeerClose(std::chrono::milliseconds limit);
  // Ends the connection with a reset (SO_LINGER 0): the peer sees ECONNRESET, not an orderly end.
  void reset();
  // Ends the connection in order: shuts down sending, reads and drops what the peer still sends
  // (bounded), then closes, so that an answer sent before the body was complete still reaches
  // the peer. A handler that returns does this itself.
  void close();

  bool closed() const { return socket_ < 0; }
  std::vector<RawRequest> takeRequests();

 private:
  // Waits until the socket is readable; false on wake-up, silence or error.
  bool waitReadable(std::chrono::milliseconds limit);
  // Makes at least one more byte available in buffer_; false when none came.
  bool fill();
  bool readLine(std::string& line, std::string& copy, bool keep);
  bool readExactly(RawRequest& request, std::uint64_t count, bool keep);

  int socket_;
  int wakeFd_;
  std::string buffer_;  // bytes received and not yet taken
  std::list<RawRequest> requests_;
};

// The loopback address a server listens on.
enum class Loopback { V4, V6 };  // 127.0.0.1, ::1

class RawHttpServer {
 public:
  using Handler = std::function<void(RawConnection&)>;

  // Listens on the loopback address on an ephemeral port and serves every connection through
  // handler.
  explicit RawHttpServer(Handler handler, Loopback loopback = Loopback::V4);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" (or "http://[::1]:<port>") followed by path.
  std::string url(std::string_view path = "/") const;

  // The requests of every finished connection, in the order the connections were accepted and,
  // within one, the order they came. Waits up to limit for running connections to finish first.
  std::vector<RawRequest> requests(
      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
  // Connections accepted so far.
  std::size_t connectionCount() const { return accepted_.load(); }

  // Ready-made handlers. Each reads one whole request, sends its answer and closes.
  static Handler reply(std::string response);
  // The answer for the request's path; "HTTP/1.1 404 Not Found" with an empty body for others.
  static Handler replyByPath(std::map<std::string, std::string, std::less<>> responses);
  // Reads the request, counting the body without keeping it, and answers: a sink for uploads.
  static Handler sink(std::string response);

 private:
  void acceptLoop();
  void serve(int socket, std::size_t index);

  Handler handler_;
  int listener_ = -1;
  int wakeFd_ = -1;  // an eventfd made readable when the server stops
  std::uint16_t port_ = 0;
  Loopback loopback_;
  std::atomic<std::size_t> accepted_{0};
  std::thread acceptor_;

  mutable std::mutex mutex_;
  mutable std::condition_variable idle_;
  std::size_t running_ = 0;
  std::vector<std::thread> connections_;
  std::vector<std::pair<std::size_t, std::vector<RawRequest>>> finished_;  // by connection
};

// A loopback port where nothing listens: the socket is bound (so no one else takes the port)
// but never listens, so every connection to it is refused.
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int socket_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace kel::test
