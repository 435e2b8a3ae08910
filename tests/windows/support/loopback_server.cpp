#include "support/loopback_server.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace kel::wintest {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values, which a plain char above 0x7F can be, hence the cast
  // to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

// Winsock, started once for the test program.
struct Sockets {
  Sockets() {
    WSADATA details{};
    if (::WSAStartup(MAKEWORD(2, 2), &details) != 0) throw std::runtime_error("WSAStartup");
  }
  ~Sockets() { ::WSACleanup(); }
};

// True when the socket has bytes (or a closed peer) within the limit.
bool readable(SOCKET socket, std::chrono::milliseconds limit) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(socket, &set);
  // Splits the limit into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval wait{static_cast<long>(limit.count() / 1000),
               static_cast<long>(limit.count() % 1000 * 1000)};
  // Winsock ignores the first argument. A timeout gives 0 and an error a negative value, and both
  // count as not readable.
  return ::select(0, &set, nullptr, nullptr, &wait) > 0;
}

}  // namespace

std::string RecordedRequest::requestLine() const {
  return head.substr(0, head.find("\r\n"));
}

std::vector<std::string> RecordedRequest::headerLines() const {
  std::vector<std::string> lines;
  std::size_t at = head.find("\r\n");
  // at stands on the CR LF that ends the previous line. For "GET / HTTP/1.1", "Host: a" and the
  // blank line, at is 14 and next 23, giving the 7 characters from 16; then next is 25, at + 2,
  // which is the blank line and ends the walk.
  while (at != std::string::npos) {
    const std::size_t next = head.find("\r\n", at + 2);
    if (next == std::string::npos || next == at + 2) break;
    lines.push_back(head.substr(at + 2, next - at - 2));
    at = next;
  }
  return lines;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const std::string& line : headerLines()) {
    const std::size_t colon = line.find(':');
    // Lines without a colon are passed over, and the first match wins when a header is repeated.
    if (colon != std::string::npos && lower(trim(line.substr(0, colon))) == wanted) {
      return trim(std::string_view(line).substr(colon + 1));
    }
  }
  return std::nullopt;
}

bool LoopbackConnection::send(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take fewer bytes than offered, so the loop goes on from what was taken. Pieces of
    // at most 1 MiB also keep the length within an int.
    const int put =
        ::send(socket_, bytes.data() + sent,
               static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 1 << 20)), 0);
    if (put <= 0) return false;
    sent += static_cast<std::size_t>(put);
  }
  return true;
}

bool LoopbackConnection::waitForPeerClose(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Short polls, so that the server's destruction is noticed promptly.
    if (left.count() <= 0 || server_.waitForStop(std::chrono::milliseconds(0))) return false;
    if (!readable(socket_, std::min(left, std::chrono::milliseconds(50)))) continue;
    char piece[16384];
    const int got = ::recv(socket_, piece, sizeof piece, 0);
    if (got == 0) return true;
    if (got < 0) return ::WSAGetLastError() == WSAECONNRESET;
  }
}

void LoopbackConnection::stall(std::chrono::milliseconds duration) {
  server_.waitForStop(duration);
}

LoopbackServer::LoopbackServer(Responder responder, std::uint16_t port, Answer answer)
    : responder_(std::move(responder)), answer_(answer) {
  start(port, Loopback::V4);
}

LoopbackServer::LoopbackServer(Script script, std::uint16_t port, Answer answer, Loopback loopback)
    : script_(std::move(script)), answer_(answer) {
  start(port, loopback);
}

bool LoopbackServer::waitForStop(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  // The predicate is checked under the lock before waiting, so a stop that came earlier returns
  // true at once.
  return stopped_.wait_for(lock, duration, [&] { return stopping_; });
}

void LoopbackServer::start(std::uint16_t port, Loopback loopback) {
  // Constructed by the first server to start and kept until the program ends, so Winsock outlasts
  // each single server.
  static Sockets sockets;
  const bool v6 = loopback == Loopback::V6;
  listener_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener_ == INVALID_SOCKET) throw std::runtime_error("socket");
  // Keeps another socket from binding the same port while this one holds it; it has to be set
  // before bind.
  BOOL exclusive = TRUE;
  ::setsockopt(listener_, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_storage address{};
  int length = 0;
  if (v6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    in6.sin6_port = htons(port);
    length = sizeof in6;
  } else {
    auto& in4 = reinterpret_cast<sockaddr_in&>(address);
    in4.sin_family = AF_INET;
    in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in4.sin_port = htons(port);
    length = sizeof in4;
  }
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener_, 8) != 0) {
    ::closesocket(listener_);
    // A constructor that throws gets no destructor call, so the socket was closed just above.
    throw std::runtime_error("cannot listen on loopback port " + std::to_string(port));
  }
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  // With port 0 the system picks the port at bind; getsockname has replaced the address with the
  // real one.
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                   : reinterpret_cast<sockaddr_in&>(address).sin_port);
  // Started last, because the thread reads the listener and the answer settings without a lock.
  thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  // Returns within one poll when idle; a connection in progress is finished first, though a
  // stalled script is woken early.
  thread_.join();
  ::closesocket(listener_);
}

std::vector<RecordedRequest> LoopbackServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> LoopbackServer::waitForRequests(std::size_t count) {
  std::unique_lock lock(mutex_);
  // On a timeout the result simply holds fewer than count requests, so callers should check its
  // size.
  recorded_.wait_for(lock, kSilenceLimit, [&] { return requests_.size() >= count; });
  return requests_;
}

std::string LoopbackServer::answer(std::string_view status, std::string_view body,
                                   std::string_view extraHeaders) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  // Inserted as given, so each extra header needs its own CR LF; otherwise it runs into the
  // Connection line.
  out += extraHeaders;
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

void LoopbackServer::serve() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    // Short polls, so that destruction is noticed promptly.
    if (!readable(listener_, std::chrono::milliseconds(50))) continue;
    SOCKET connection = ::accept(listener_, nullptr, nullptr);
    if (connection == INVALID_SOCKET) continue;
    serveConnection(connection);
    ::closesocket(connection);
  }
}

void LoopbackServer::serveConnection(SOCKET connection) {
  RecordedRequest request;
  std::string received;
  char piece[16384];
  auto receive = [&](std::chrono::milliseconds limit) {
    if (!readable(connection, limit)) return false;
    const int got = ::recv(connection, piece, sizeof piece, 0);
    if (got <= 0) return false;
    received.assign(piece, static_cast<std::size_t>(got));
    return true;
  };
  std::string head;
  std::size_t headEnd;
  // The whole head is searched again after each piece, since the blank line's four bytes may be
  // split between two. A client that goes silent or closes before it leaves no record and gets no
  // answer.
  while ((headEnd = head.find("\r\n\r\n")) == std::string::npos) {
    if (!receive(kSilenceLimit)) return;
    head += received;
  }
  request.head = head.substr(0, headEnd + 4);
  // The last piece may run past the blank line; those bytes already belong to the body and count
  // towards its length.
  request.body = head.substr(headEnd + 4);
  request.bodyBytes = request.body.size();
  const std::optional<std::string> length = request.header("Content-Length");
  const std::size_t expected = length ? std::stoull(*length) : 0;
  // Reads the rest of the body: up to its announced length, or while the client sends.
  auto readBody = [&](bool keep) {
    // With a Content-Length, stops once that many bytes are counted or the client falls silent for
    // kSilenceLimit; without one, after 500 ms of quiet or when the peer closes.
    while (length ? request.bodyBytes < expected : true) {
      if (!receive(length ? kSilenceLimit : std::chrono::milliseconds(500))) break;
      request.bodyBytes += received.size();
      if (keep) request.body += received;
    }
  };
  // A request such as a GET without a length is taken to have no body, which spares it the 500 ms
  // wait.
  const bool hasBody = length.has_value() || request.requestLine().rfind("POST", 0) == 0;
  if (answer_ == Answer::AfterBody && hasBody) readBody(true);
  auto record = [&] {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    recorded_.notify_all();
  };
  if (script_) {
    // Recorded before the script plays, so a test can see the request even while the script
    // stalls.
    record();
    LoopbackConnection played(connection, *this);
    script_(played, request);
    if (played.resetAsked()) {
      // Lingering switched on with a time of 0 makes closesocket reset the connection. Returning
      // at once skips the orderly shutdown and the final reads below.
      const linger abrupt{1, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abrupt),
                   sizeof abrupt);
      return;  // the caller's close now resets the connection
    }
  }
  // A script has already sent what it wanted, so the empty reply makes the send loop do nothing.
  const std::string reply = script_ ? std::string() : responder_(request);
  // Recorded before the answer goes out, so that a client that has its answer finds its request
  // recorded; after an early answer, only once the rest has been read.
  if (answer_ == Answer::AfterBody && !script_) record();
  std::size_t sent = 0;
  while (sent < reply.size()) {
    const int put =
        ::send(connection, reply.data() + sent,
               static_cast<int>(std::min<std::size_t>(reply.size() - sent, 1 << 20)), 0);
    if (put <= 0) break;
    sent += static_cast<std::size_t>(put);
  }
  if (answer_ == Answer::AfterHead && !script_) {
    // The late body is counted in bodyBytes but not kept, so body holds only what arrived together
    // with the head.
    if (hasBody) readBody(false);
    record();
  }
  ::shutdown(connection, SD_SEND);
  // Let the client read the answer to its end before the socket goes.
  while (readable(connection, std::chrono::milliseconds(200)) &&
         ::recv(connection, piece, sizeof piece, 0) > 0) {
  }
}

}  // namespace kel::wintest
