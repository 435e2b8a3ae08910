#include "support/raw_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kel::test {
namespace {

constexpr std::size_t kReadPiece = 64 * 1024;
// Checked before each further read, so the buffer can pass it by up to one piece. It bounds a head
// that never ends and, in readLine, a chunk-size or trailer line.
constexpr std::size_t kMaxHead = 1024 * 1024;
// An orderly close drops what the peer still sends until it has been quiet this long.
constexpr std::chrono::milliseconds kDrainQuiet{200};
constexpr std::chrono::milliseconds kDrainLimit{2000};

using Clock = std::chrono::steady_clock;

// A deadline already past gives 0, because poll takes a negative timeout as "wait forever". The
// cap of 60000 ms keeps the value within int; a caller with a longer wait has to loop, as stall
// does.
int pollTimeout(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60000));
}

// The cast to unsigned char matters: tolower is undefined for negative values, which a plain char
// holds for bytes above 0x7F where char is signed.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into text, so it must not outlive the string behind it; header copies it
// into a new string before returning.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Reads errno, so it has to be called straight after the call that failed, before anything else
// can overwrite it.
[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

// --- RawRequest -------------------------------------------------------------------------------

std::string RawRequest::requestLine() const {
  // With no CR LF in a head that was cut short, find gives npos and substr returns the whole head.
  return head.substr(0, head.find("\r\n"));
}

std::string RawRequest::path() const {
  const std::string line = requestLine();
  const std::size_t start = line.find(' ');
  if (start == std::string::npos) return {};
  const std::size_t end = line.find(' ', start + 1);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so this takes 6 - 3 - 1 = 2 characters from
  // index 4: "/a". Without a second space the rest of the line is taken. A query string stays part
  // of the result.
  return line.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

std::vector<std::string> RawRequest::headerLines() const {
  std::vector<std::string> lines;
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    const std::size_t next = head.find("\r\n", at + 2);
    // Two CR LF in a row mark the blank line that ends the head. In "GET / HTTP/1.1\r\nHost:
    // x\r\n\r\n" the breaks are at 14, 23 and 25: the first pass takes the 7 characters from 16,
    // the second stops because 25 is 23 + 2. A last line with no CR LF is left out.
    if (next == std::string::npos || next == at + 2) break;
    lines.push_back(head.substr(at + 2, next - at - 2));
    at = next;
  }
  return lines;
}

std::optional<std::string> RawRequest::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const std::string& line : headerLines()) {
    const std::size_t colon = line.find(':');
    // A line without a colon is passed over, so a malformed header does not hide the ones after
    // it.
    if (colon == std::string::npos) continue;
    if (lower(trim(std::string_view(line).substr(0, colon))) == wanted) {
      return std::string(trim(std::string_view(line).substr(colon + 1)));
    }
  }
  return std::nullopt;
}

// --- RawConnection ----------------------------------------------------------------------------

RawConnection::RawConnection(int socket, int wakeFd) : socket_(socket), wakeFd_(wakeFd) {}

RawConnection::~RawConnection() {
  if (socket_ >= 0) ::close(socket_);
}

bool RawConnection::waitReadable(std::chrono::milliseconds limit) {
  // The deadline is fixed once, so a poll interrupted by a signal resumes with the time left
  // rather than the full limit.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, pollTimeout(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // The wake-up is looked at before the socket, so a stopping server ends the read even while
    // the peer keeps sending.
    if (ready <= 0 || (fds[1].revents & POLLIN) != 0) return false;
    // A hang-up or error counts as readable too: the recv that follows then reports it at once,
    // and the caller does not wait out the limit.
    return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  }
}

bool RawConnection::fill() {
  // The silence limit starts anew with each piece, so it bounds the gap between bytes and not the
  // length of the whole request.
  if (socket_ < 0 || !waitReadable(kSilenceLimit)) return false;
  char piece[kReadPiece];
  const ssize_t got = ::recv(socket_, piece, sizeof piece, 0);
  if (got <= 0) return false;
  buffer_.append(piece, static_cast<std::size_t>(got));
  return true;
}

bool RawConnection::waitForPeerClose(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (socket_ >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !waitReadable(left)) return false;
    char piece[kReadPiece];
    const ssize_t got = ::recv(socket_, piece, sizeof piece, 0);
    if (got == 0) return true;
    if (got < 0) return errno == ECONNRESET;
  }
  return false;
}

RawRequest* RawConnection::readHead() {
  std::size_t end = buffer_.find("\r\n\r\n");
  while (end == std::string::npos) {
    if (buffer_.size() > kMaxHead || !fill()) {
      if (!buffer_.empty()) {  // a head that never ended is still worth showing
        requests_.push_back(RawRequest{std::move(buffer_), {}, 0, false});
        // A moved-from string has an unspecified value, so it is cleared to make the buffer
        // certainly empty.
        buffer_.clear();
      }
      return nullptr;
    }
    end = buffer_.find("\r\n\r\n");
  }
  // requests_ is a list, so adding later requests does not move this one and the pointer handed to
  // the handler stays good until takeRequests.
  RawRequest& request = requests_.emplace_back();
  request.head = buffer_.substr(0, end + 4);
  // Bytes past the blank line stay in buffer_: they are the start of the body, or of the next
  // request, and the next read takes them first.
  buffer_.erase(0, end + 4);
  return &request;
}

// Takes what is already in buffer_ before touching the socket, which keeps the bytes in order.
// bodyLength grows with each piece, so after a failure it still tells how much came.
bool RawConnection::readExactly(RawRequest& request, std::uint64_t count, bool keep) {
  while (count > 0) {
    if (!buffer_.empty()) {
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer_.size()));
      if (keep) request.body.append(buffer_, 0, take);
      buffer_.erase(0, take);
      request.bodyLength += take;
      count -= take;
      continue;
    }
    if (keep) {
      if (!fill()) return false;
      continue;
    }
    // Counted, not kept: read straight into a scratch buffer.
    if (socket_ < 0 || !waitReadable(kSilenceLimit)) return false;
    char piece[kReadPiece];
    // Asking for no more than count leaves whatever follows the body in the socket for the next
    // read.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof piece));
    const ssize_t got = ::recv(socket_, piece, want, 0);
    if (got <= 0) return false;
    request.bodyLength += static_cast<std::uint64_t>(got);
    count -= static_cast<std::uint64_t>(got);
  }
  return true;
}

bool RawConnection::readLine(std::string& line, std::string& copy, bool keep) {
  std::size_t end = buffer_.find("\r\n");
  while (end == std::string::npos) {
    if (buffer_.size() > kMaxHead || !fill()) return false;
    end = buffer_.find("\r\n");
  }
  line = buffer_.substr(0, end);
  // The copy includes the CR LF that line leaves out, so the stored body matches the wire.
  if (keep) copy.append(buffer_, 0, end + 2);
  buffer_.erase(0, end + 2);
  return true;
}

bool RawConnection::readBody(RawRequest& request, bool keep) {
  const std::optional<std::string> length = request.header("Content-Length");
  const std::optional<std::string> coding = request.header("Transfer-Encoding");
  // Chunked coding is tested first and wins over a Content-Length in the same head.
  if (coding && lower(*coding).find("chunked") != std::string::npos) {
    for (;;) {
      std::string line;
      const std::size_t before = request.body.size();
      if (!readLine(line, request.body, keep)) return false;
      // Framing counts towards bodyLength, and both branches give the same number. The body
      // "5\r\nhello\r\n0\r\n\r\n" counts 3 + 7 + 3 + 2 = 15, whether kept or not.
      request.bodyLength += keep ? request.body.size() - before : line.size() + 2;
      char* end = nullptr;
      const unsigned long long size = std::strtoull(line.c_str(), &end, 16);
      // No hexadecimal digit was found, so the line is not a chunk size. Parsing stops at the
      // first other character, which lets a chunk extension after ";" pass.
      if (end == line.c_str()) return false;
      if (size == 0) break;
      if (!readExactly(request, size + 2, keep)) return false;  // data and its CR LF
    }
    for (;;) {  // trailer lines, through the empty line
      std::string line;
      const std::size_t before = request.body.size();
      if (!readLine(line, request.body, keep)) return false;
      request.bodyLength += keep ? request.body.size() - before : line.size() + 2;
      if (line.empty()) break;
    }
  } else if (length) {
    const std::uint64_t total = std::strtoull(length->c_str(), nullptr, 10);
    // Bytes already taken by readBodyPart count against the total: after 1000 of 5000, only 4000
    // more are awaited.
    if (total > request.bodyLength && !readExactly(request, total - request.bodyLength, keep)) {
      return false;
    }
  }
  request.complete = true;
  return true;
}

bool RawConnection::readBodyPart(RawRequest& request, std::size_t count) {
  return readExactly(request, count, true);
}

RawRequest* RawConnection::readRequest(bool keep) {
  RawRequest* request = readHead();
  if (request == nullptr || !readBody(*request, keep)) return nullptr;
  return request;
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty() && socket_ >= 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process. MSG_DONTWAIT moves the waiting into the poll below, where the wake-up can
    // end it.
    const ssize_t sent = ::send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd fds[2] = {{socket_, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, static_cast<int>(kSilenceLimit.count()));
      if (ready <= 0 || (fds[1].revents & POLLIN) != 0) return false;
      continue;
    }
    return false;
  }
  return bytes.empty();
}

void RawConnection::stall(std::chrono::milliseconds duration) {
  const auto deadline = Clock::now() + duration;
  while (socket_ >= 0 && Clock::now() < deadline) {
    // Only the peer's end (or the server's stop) cuts the stall short; bytes it sends wait.
    pollfd fds[2] = {{socket_, POLLRDHUP, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, pollTimeout(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // Zero means only that this poll timed out, which happens before the deadline when the stall
    // is longer than the 60 s cap, so the loop goes on.
    if (ready != 0) return;
  }
}

void RawConnection::reset() {
  if (socket_ < 0) return;
  // Linger switched on with a time of zero makes close discard unsent data and send a reset.
  const linger abort{1, 0};
  ::setsockopt(socket_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(socket_);
  socket_ = -1;
}

void RawConnection::close() {
  if (socket_ < 0) return;
  ::shutdown(socket_, SHUT_WR);
  const auto deadline = Clock::now() + kDrainLimit;
  char piece[kReadPiece];
  // Closing with unread bytes in the socket can make the kernel send a reset, which may cost the
  // peer the answer. The loop ends when the peer closes, falls quiet or the limit passes,
  // whichever is first.
  while (Clock::now() < deadline &&
         waitReadable(std::min(kDrainQuiet, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                deadline - Clock::now())))) {
    if (::recv(socket_, piece, sizeof piece, 0) <= 0) break;
  }
  ::close(socket_);
  socket_ = -1;
}

// Invalidates the pointers readHead gave out, so serve calls it only after the handler is done.
std::vector<RawRequest> RawConnection::takeRequests() {
  std::vector<RawRequest> taken(std::make_move_iterator(requests_.begin()),
                                std::make_move_iterator(requests_.end()));
  requests_.clear();
  return taken;
}

// --- RawHttpServer ----------------------------------------------------------------------------

RawHttpServer::RawHttpServer(Handler handler, Loopback loopback)
    : handler_(std::move(handler)), loopback_(loopback) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) fail("eventfd");
  const bool v6 = loopback == Loopback::V6;
  listener_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) fail("socket");
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Zeroed, so the port is 0 and bind lets the kernel choose a free one; getsockname then reads it
  // back into port_.
  sockaddr_storage address{};
  socklen_t size = 0;
  if (v6) {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    size = sizeof in6;
  } else {
    auto& in4 = reinterpret_cast<sockaddr_in&>(address);
    in4.sin_family = AF_INET;
    in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof in4;
  }
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0) fail("bind");
  if (::listen(listener_, 128) != 0) fail("listen");
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                   : reinterpret_cast<sockaddr_in&>(address).sin_port);
  // Started last, because the loop uses listener_ and wakeFd_ as soon as it runs.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

RawHttpServer::~RawHttpServer() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
  acceptor_.join();
  // The acceptor has stopped, so the list of connection threads no longer grows.
  for (std::thread& connection : connections_) connection.join();
  ::close(listener_);
  ::close(wakeFd_);
}

std::string RawHttpServer::url(std::string_view path) const {
  const char* host = loopback_ == Loopback::V6 ? "[::1]" : "127.0.0.1";
  return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

void RawHttpServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[1].revents & POLLIN) != 0) return;
    // Taken and counted under the lock, so that requests() sees a connection either waiting to
    // be taken or running, never neither.
    std::lock_guard lock(mutex_);
    const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) continue;
    const std::size_t index = accepted_++;
    ++running_;
    connections_.emplace_back([this, socket, index] { serve(socket, index); });
  }
}

void RawHttpServer::serve(int socket, std::size_t index) {
  RawConnection connection(socket, wakeFd_);
  try {
    handler_(connection);
  } catch (...) {
    // A handler that throws has scripted its last step; the connection ends like any other.
  }
  connection.close();
  std::vector<RawRequest> requests = connection.takeRequests();
  std::lock_guard lock(mutex_);
  // The requests are published under the same lock that lowers running_, so a waiter that sees 0
  // also sees them.
  finished_.emplace_back(index, std::move(requests));
  --running_;
  idle_.notify_all();
}

std::vector<RawRequest> RawHttpServer::requests(std::chrono::milliseconds limit) const {
  // A client that has connected but is not yet taken counts as running too.
  const auto waiting = [this] {
    pollfd listening{listener_, POLLIN, 0};
    return ::poll(&listening, 1, 0) > 0;
  };
  std::unique_lock lock(mutex_);
  idle_.wait_for(lock, limit, [&] { return running_ == 0 && !waiting(); });
  auto byConnection = finished_;
  lock.unlock();
  std::sort(byConnection.begin(), byConnection.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<RawRequest> all;
  for (auto& [index, requests] : byConnection) {
    for (RawRequest& request : requests) all.push_back(std::move(request));
  }
  return all;
}

RawHttpServer::Handler RawHttpServer::reply(std::string response) {
  return [response = std::move(response)](RawConnection& connection) {
    if (connection.readRequest() != nullptr) connection.send(response);
  };
}

RawHttpServer::Handler RawHttpServer::replyByPath(
    std::map<std::string, std::string, std::less<>> responses) {
  return [responses = std::move(responses)](RawConnection& connection) {
    const RawRequest* request = connection.readRequest();
    if (request == nullptr) return;
    const auto found = responses.find(request->path());
    // The view points into the map owned by this handler, which outlives the send.
    connection.send(found != responses.end()
                        ? std::string_view(found->second)
                        : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  };
}

RawHttpServer::Handler RawHttpServer::sink(std::string response) {
  return [response = std::move(response)](RawConnection& connection) {
    if (connection.readRequest(false) != nullptr) connection.send(response);
  };
}

// --- RefusedPort ------------------------------------------------------------------------------

RefusedPort::RefusedPort() {
  socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 again asks the kernel for a free port, and the open socket holds it until the
  // destructor.
  if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  socklen_t size = sizeof address;
  ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size);
  port_ = ntohs(address.sin_port);
}

RefusedPort::~RefusedPort() {
  ::close(socket_);
}

}  // namespace kel::test
