// The HTTP side of kel-speech-service: an event-driven server on a few I/O threads. A
// connection costs a socket and a little memory, never a thread, whatever its client does:
//
// - the whole request head must arrive within headerTimeout, at whatever pace, and is capped in
//   bytes and lines;
// - a body ends when it goes silent for readTimeout, when after bodyGrace it has come slower on
//   average than bodyMinRate, or when it is not whole within bodyTimeout;
// - connections beyond the total cap or the cap per client address are refused at once; a
//   connection counts until it is answered. A connection receiving a body moves to the body
//   slots (maxBodies, and an eighth of maxPerAddress per address), so that clients sending
//   bodies slowly never take the slots of those asking for a status, a result or health. Behind a
//   trusted proxy the client address is the one it forwards (X-Forwarded-For), counted once the
//   head has arrived. A few reserved slots beyond both caps serve only the reserved paths (health
//   and metrics), so that a client at its cap does not shut out the monitoring;
// - one request per connection; the answer is followed by a bounded lingering close, so that a
//   client still sending a refused body reads its answer instead of a reset.
//
// Requests go to a handler on a small pool of blocking-work threads, where it may call a store
// that blocks on disk or network. Whatever a handler throws, there or in the work it leaves to
// run later, ends that request alone: it is answered 500 (HttpFailure) and logged with what was
// thrown; the same for work given to blocking() and for the I/O threads, which go on. A handler
// that waits (a result request) parks its exchange: a timer and a socket, no thread; a client that
// goes away while it waits ends it at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/proxy.h"
#include "service/tls_files.h"

namespace kel::service {

struct HttpLimits {
  std::chrono::milliseconds headerTimeout{10000};  // the whole head, TLS handshake included
  std::chrono::milliseconds readTimeout{5000};     // silence within a body
  std::chrono::milliseconds bodyGrace{10000};      // before the body's rate is judged
  std::uint64_t bodyMinRate = 1024;                // bytes a second on average; 0: no minimum
  std::chrono::milliseconds bodyTimeout{600000};   // the whole body
  std::chrono::milliseconds writeTimeout{10000};   // the whole answer
  std::size_t maxHeadBytes = 32 * 1024;
  std::size_t maxHeadLines = 100;  // the request line and the header lines
  std::size_t maxConnections = 1024;
  std::size_t maxPerAddress = 64;
  std::size_t maxBodies = 256;  // connections receiving a body at once, beside maxConnections
  std::size_t reserved = 8;     // slots beyond the caps for the reserved paths
  std::vector<std::string> reservedPaths;  // "/healthz", "/metrics"
  TrustedProxies trustedProxies;           // peers whose X-Forwarded-For names the client
  unsigned ioThreads = 2;
  unsigned blockingThreads = 4;
};

// The certificate chain and key; an empty certificate serves plain HTTP.
using HttpTls = TlsFiles;

struct HttpRequest {
  std::string method;
  std::string path;    // without the query
  std::string query;   // as sent, without '?'
  std::string remote;  // the client's address: the peer's, or the one a trusted proxy forwards
  std::vector<std::pair<std::string, std::string>> headers;

  // The value of the first header of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // The decoded value of a query parameter, or empty.
  std::string param(std::string_view name) const;
  // Every query parameter, decoded, in the order sent.
  std::vector<std::pair<std::string, std::string>> params() const;
};

struct HttpAnswer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  // Why a 4xx or 5xx was given, for the log; never a key.
  std::string reason;
  // The job an upload made, for the log.
  std::string jobId;
};

// How a body read through readBody ended.
enum class BodyEnd {
  Complete,  // all of it arrived
  Stopped,   // the sink returned false
  Late,      // silent for readTimeout, slower than bodyMinRate or longer than bodyTimeout
  Broken,    // the client went away or sent a malformed body
  Busy,      // every body slot (of the service or of the client's address) is taken
  Draining,  // the service is stopping
};

// A WebSocket connection taken over from a request (HttpExchange::upgrade). Its messages are
// read one at a time: after each, the next is read only once read() is called, so that a
// receiver that cannot keep up holds its client back instead of buffering what it sends.
class WebSocketChannel {
 public:
  virtual ~WebSocketChannel() = default;
  // Sends a text message after those sent before; from any thread, never blocks. A client that
  // leaves more than WebSocketOptions::maxQueued bytes unread is closed.
  virtual void send(std::string text) = 0;
  // Reads the next message.
  virtual void read() = 0;
  // Closes with code and reason once what was sent before has gone.
  virtual void close(std::uint16_t code, std::string reason) = 0;
};

struct WebSocketOptions {
  std::string subprotocol;  // echoed in the handshake; empty for none
  std::size_t maxMessage = 1 << 20;
  std::size_t maxQueued = 1 << 20;               // bytes sent and not yet taken by the client
  std::chrono::milliseconds idleTimeout{30000};  // no message while one is awaited
  std::chrono::milliseconds totalTimeout{3600000};
};

// What a WebSocket's owner is told, each on a blocking-work thread, one at a time. What they
// throw closes that connection alone (1011), and is logged.
struct WebSocketEvents {
  std::function<void(std::string message, bool binary)> message;
  // A bound or the service's drain is about to end the connection: the owner says why to its
  // client and closes it (until stop, which closes it anyway).
  std::function<void(const std::string& why, bool idle, bool draining)> ending;
  // Once, when it has closed, whatever closed it.
  std::function<void()> closed;
};

// One request on its connection. Shared: the handler keeps it as long as it needs it.
class HttpExchange {
 public:
  virtual ~HttpExchange() = default;
  virtual const HttpRequest& request() const = 0;
  // Sends the answer and ends the exchange; once, from any thread.
  virtual void answer(HttpAnswer answer) = 0;
  // Reads the body: sink takes each piece, then done is told how it ended and, unless it ended
  // Complete or Stopped, why (for the answer), one call at a time. The sink runs on the thread
  // that read the piece, which serves other connections too: it may parse and write to a local
  // file, and must not wait on anything else (a store, a lock held long). done runs on a
  // blocking-work thread. A piece is what one read brought (up to 64 KiB), whatever the
  // transfer coding cut it into.
  virtual void readBody(std::function<bool(const char* data, std::size_t length)> sink,
                        std::function<void(BodyEnd, const std::string& why)> done) = 0;
  // Waits until timeout passes, wake is called or the service drains; then resume runs on a
  // blocking-work thread. A wake before the park is not lost.
  virtual void park(std::chrono::milliseconds timeout, std::function<void()> resume) = 0;
  // From any thread; never blocks.
  virtual void wake() = 0;
  // An answer sent while it is made, in the chunked coding: the head, with head.body as the
  // body's first part, now; each part after it as it is given, the last ending the answer.
  // Instead of answer; from any thread, in order. Each write must end within writeTimeout, and
  // parts wait here while one is on its way: the caller bounds what it gives. The client's close
  // is seen at the next write, which then fails: the exchange is closed and woken.
  virtual void beginAnswer(HttpAnswer head) = 0;
  virtual void moreAnswer(std::string part, bool last) = 0;
  // True once the connection is closed (the client went away, a write failed, the service
  // stopped): a parked exchange then resumes at once, and nothing more reaches the client.
  virtual bool closed() const = 0;
  // Answers a WebSocket handshake (101) and makes the connection a WebSocket, which no longer
  // counts towards the connection caps; start is then given its channel and returns what its
  // owner is told. A request that is no WebSocket handshake is answered 400 and start is not
  // called. Ends the exchange.
  virtual void upgrade(WebSocketOptions options,
                       std::function<WebSocketEvents(std::shared_ptr<WebSocketChannel>)> start) = 0;
};

// Called on a blocking-work thread for every request head that passed the limits.
using HttpHandler = std::function<void(std::shared_ptr<HttpExchange>)>;
// The answer to a request whose handling threw (the handler, or the body's sink, the body's end
// or a parked request's resume it gave): a 500 in the request's API's shape. Without one, the
// front end's own {"error"}.
using HttpFailure = std::function<HttpAnswer(const HttpRequest&)>;

enum class LogLevel { Error, Warning, Info, Debug };
using HttpLog = std::function<void(LogLevel, const std::string&)>;

// A request that has ended, answered or not, for the metrics. Told on an I/O thread: keep it
// short.
struct HttpDone {
  const HttpRequest& request;
  int status;  // 499 when the client went away before its answer
  std::uint64_t bodyBytes;
  std::chrono::steady_clock::duration took;  // from the connection's accept
};
using HttpObserver = std::function<void(const HttpDone&)>;
// Sees every answer before it is sent, the front end's own refusals too, and may change it.
// Runs on any thread: keep it short.
using HttpAnswerShaper = std::function<void(const HttpRequest&, HttpAnswer&)>;

struct HttpCounters {
  std::uint64_t open = 0;    // counted towards the caps: not yet answered, no body on its way
  std::uint64_t bodies = 0;  // receiving a body
  std::uint64_t accepted = 0;
  std::uint64_t refusedTotal = 0;    // over the total cap
  std::uint64_t refusedAddress = 0;  // over the cap per address
  std::uint64_t refusedBodies = 0;   // a body over the body slots
  std::uint64_t lateBodies = 0;      // bodies ended as too slow or too long
  std::uint64_t reservedOpen = 0;    // in the reserved slots
  std::uint64_t handshakeFailures = 0;
  std::vector<std::pair<int, std::uint64_t>> answers;  // by status, in status order
};

class HttpFront {
 public:
  HttpFront(HttpLimits limits, HttpTls tls, HttpHandler handler, HttpLog log,
            HttpObserver observer = {}, HttpFailure failure = {});
  ~HttpFront();
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // Binds host:port exclusively (port 0 takes a free one) with a backlog of SOMAXCONN, beside
  // the addresses bound before, and (the first time) loads the TLS certificate; problem tells
  // why not. Nothing is accepted before start.
  bool bind(const std::string& host, int port, std::string& problem);
  int port() const;  // of the first address
  // Every bound address as a URL: http://127.0.0.1:8931, https://[::1]:8443.
  std::vector<std::string> urls() const;
  bool tls() const;
  // Reads the certificate and key again for the connections that follow; a pair that cannot be
  // used leaves the one in use, and the problem says why.
  Outcome<> reloadTls();
  // Given before start: what every answer goes through before it is sent.
  void shapeAnswers(HttpAnswerShaper shaper);
  // Starts the I/O and blocking-work threads and accepting.
  void start();
  // Runs work on a blocking-work thread; what it throws is logged.
  void blocking(std::function<void()> work);
  // Runs work on an I/O thread after delay; stops with the front end.
  void after(std::chrono::milliseconds delay, std::function<void()> work);

  // Stops accepting, closes connections that wait for their head or linger, ends bodies being
  // read and resumes parked exchanges at once. Answers still on their way are left to finish.
  void drain();
  // Waits until every connection has ended or deadline passes.
  void waitIdle(std::chrono::steady_clock::time_point deadline);
  // Closes every connection and ends the threads (after the handler's work in flight).
  void stop();

  HttpCounters counters() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kel::service
