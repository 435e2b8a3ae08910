#include "service/http_front.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "service/http_head.h"
#include "service/json_text.h"
#include "service/log.h"

namespace kel::service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// How long an answered connection may go on sending what it had started (a refused body)
// before it is closed; reading it to the end keeps the client from a reset that would lose the
// answer.
constexpr std::chrono::milliseconds kLingerTime{2000};
// What a connection refused for its head may still send before it is closed: enough for a
// client to finish a modest request and read the answer, not a flood.
constexpr std::size_t kHeadRefusalLinger = 1 << 20;
// One piece of a body handed to the sink.
constexpr std::size_t kPieceBytes = 64 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// How long a connection over a cap may take to send its head before it is refused, when it
// might ask for a reserved path.
constexpr std::chrono::milliseconds kReserveLook{100};

std::string jsonError(std::string_view error) {
  return jsonText(nlohmann::ordered_json{{"error", error}});
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) << 4 | hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool quietEnd(const error_code& error) {
  return error == http::error::end_of_stream || error == asio::error::eof ||
         error == asio::error::operation_aborted || error == asio::error::connection_reset ||
         error == asio::error::broken_pipe || error == ssl::error::stream_truncated;
}

// A URL's host: an IPv6 address in brackets.
std::string urlHost(const asio::ip::address& address) {
  return address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
}

// Where the authority of an absolute-form target (http://host:port/path) begins; npos for the
// origin form (/path).
std::size_t absoluteFormAuthority(std::string_view target) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && beast::iequals(target.substr(0, scheme.size()), scheme)) {
      return scheme.size();
    }
  }
  return std::string_view::npos;
}

void countDown(std::unordered_map<std::string, std::size_t>& counts, const std::string& address) {
  if (auto at = counts.find(address); at != counts.end() && --at->second == 0) counts.erase(at);
}

std::string seconds(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

std::optional<HeadRefusal> takeHead(const http::request_header<>& head, std::size_t maxHeadLines,
                                    HttpRequest& request) {
  request.method = std::string(head.method_string());
  std::string_view target(head.target().data(), head.target().size());
  // RFC 9112 3.2: an HTTP/1.1 request has exactly one Host; a server takes the absolute form
  // (scheme://authority/path), which proxies send, as well as the origin form.
  const std::size_t hosts = head.count(http::field::host);
  if (head.version() >= 11 && hosts == 0) {
    return HeadRefusal{400, "the request has no Host header, which HTTP/1.1 requires"};
  }
  if (hosts > 1) return HeadRefusal{400, "the request has more than one Host header"};
  if (const auto authority = absoluteFormAuthority(target); authority != std::string_view::npos) {
    const auto slash = target.find_first_of("/?", authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.front() == '?') return HeadRefusal{400, "the request target has no path"};
  }
  const auto question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  for (const auto& field : head) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  if (request.headers.size() + 1 > maxHeadLines) {
    return HeadRefusal{431,
                       "the request head has more than " + std::to_string(maxHeadLines) + " lines"};
  }
  return std::nullopt;
}

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (beast::iequals(field, name)) return value;
  }
  return {};
}

bool HttpRequest::hasHeader(std::string_view name) const {
  for (const auto& entry : headers) {
    if (beast::iequals(entry.first, name)) return true;
  }
  return false;
}

std::string HttpRequest::param(std::string_view name) const {
  for (auto& [given, value] : params()) {
    if (given == name) return std::move(value);
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> HttpRequest::params() const {
  std::vector<std::pair<std::string, std::string>> all;
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    all.emplace_back(percentDecoded(pair.substr(0, eq)), eq == std::string_view::npos
                                                             ? std::string{}
                                                             : percentDecoded(pair.substr(eq + 1)));
  }
  return all;
}

// What the front end keeps of each connection, to drain and stop them.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void onDrain() = 0;
  virtual void forceClose() = 0;
};

// Buffers of kPieceBytes, kept between the connections that read bodies into them: a body
// costs no allocation of its own. Beyond kShelved the spare ones are freed.
class PieceShelf {
 public:
  using Piece = std::unique_ptr<char[]>;
  Piece take() {
    {
      std::lock_guard lock(mutex_);
      if (!spare_.empty()) {
        Piece piece = std::move(spare_.back());
        spare_.pop_back();
        return piece;
      }
    }
    return std::make_unique_for_overwrite<char[]>(kPieceBytes);
  }
  void give(Piece piece) {
    if (!piece) return;
    std::lock_guard lock(mutex_);
    if (spare_.size() < kShelved) spare_.push_back(std::move(piece));
  }

 private:
  static constexpr std::size_t kShelved = 64;
  std::mutex mutex_;
  std::vector<Piece> spare_;
};

struct HttpFront::Impl {
  Impl(HttpLimits givenLimits, HttpTls givenTls, HttpHandler givenHandler, HttpLog givenLog,
       HttpObserver givenObserver, HttpFailure givenFailure)
      : limits(std::move(givenLimits)),
        tlsFiles(std::move(givenTls)),
        handler(std::move(givenHandler)),
        log(std::move(givenLog)),
        observer(std::move(givenObserver)),
        failure(std::move(givenFailure)),
        io(static_cast<int>(limits.ioThreads)),
        pool(limits.blockingThreads) {}

  enum class Cap { Total, Address };
  // A connection's claim on the caps: which slot it holds, released once.
  struct Slot {
    std::string address;    // the per-address count it is in; empty when in none
    bool reserved = false;  // one of the reserved slots, beyond the caps
    Cap over = Cap::Total;  // the cap a reserved slot is beyond
    bool body = false;      // moved to the body slots
    bool released = false;
  };

  void accept(tcp::acceptor& acceptor);
  void admit(tcp::socket socket);
  // A connection over a cap (plain HTTP): a reserved slot if it has sent, at once or within a
  // moment, a whole head for a reserved path; refused otherwise.
  void judgeReserved(std::shared_ptr<tcp::socket> socket, asio::ip::address peer, Cap over,
                     bool waited);
  void serve(tcp::socket socket, const asio::ip::address& peer, Slot slot, bool fromProxy,
             std::shared_ptr<ssl::context> tls, std::uint64_t id);
  void refuse(tcp::socket& socket, const std::string& address, const std::string& reason);
  std::string capReason(Cap cap) const {
    return cap == Cap::Total ? "the service holds " + std::to_string(limits.maxConnections) +
                                   " connections, its limit"
                             : "the address holds " + std::to_string(limits.maxPerAddress) +
                                   " connections, its limit";
  }
  // Counts a connection refused at a cap, and tells it (at most once a second).
  void refusedAt(Cap cap, const std::string& address);
  // A connection from a trusted proxy, its head arrived: moves it to its client's count, or to
  // a reserved slot for a reserved path; the cap it is over otherwise.
  std::optional<Cap> forwarded(Slot& slot, const std::string& client, bool reservable);
  std::size_t countOf(const std::string& address) const {
    const auto at = perAddress.find(address);
    return at == perAddress.end() ? 0 : at->second;
  }
  void release(Slot& slot);
  bool reservable(const std::string& path) const {
    return std::find(limits.reservedPaths.begin(), limits.reservedPaths.end(), path) !=
           limits.reservedPaths.end();
  }
  std::shared_ptr<ssl::context> currentTls() {
    std::lock_guard lock(mutex);
    return tlsContext;
  }
  // Moves a connection from the general slots to the body slots; why not, or empty.
  std::string takeBodySlot(Slot& slot);
  // Moves it back once its body has ended: what follows (a wait for its job, its answer) costs
  // what any other request costs.
  void giveBackBodySlot(Slot& slot);
  void countLate() {
    std::lock_guard lock(mutex);
    ++lateBodies;
  }
  void ended(std::uint64_t id);
  void counted(int status);
  std::vector<std::shared_ptr<SessionBase>> liveSessions();
  void say(LogLevel level, const std::string& line) {
    if (log) log(level, line);
  }

  const HttpLimits limits;
  const HttpTls tlsFiles;
  const HttpHandler handler;
  const HttpLog log;
  const HttpObserver observer;
  const HttpFailure failure;
  HttpAnswerShaper shaper;  // set before start, read only after
  std::atomic<bool> draining{false};
  // Refusals at a cap and failed handshakes are told at most once a second each.
  LogThrottle refusals{std::chrono::seconds(1)};
  LogThrottle handshakes{std::chrono::seconds(1)};

  mutable std::mutex mutex;
  std::condition_variable idle;
  std::unordered_map<std::string, std::size_t> perAddress;
  std::unordered_map<std::string, std::size_t> bodiesPerAddress;
  std::map<std::uint64_t, std::weak_ptr<SessionBase>> sessions;
  std::map<int, std::uint64_t> answers;
  std::uint64_t nextId = 1;
  std::size_t open = 0;
  std::size_t bodies = 0;
  std::uint64_t accepted = 0;
  std::uint64_t refusedTotal = 0;
  std::uint64_t refusedAddress = 0;
  std::size_t reservedOpen = 0;
  std::uint64_t handshakeFailures = 0;
  // The context new connections get; each connection keeps the one it began with.
  std::shared_ptr<ssl::context> tlsContext;
  bool servesTls = false;
  std::uint64_t refusedBodies = 0;
  std::uint64_t lateBodies = 0;
  // The pieces of the bodies being read, kept for the next ones rather than made for each.
  PieceShelf pieces;

  // Destroyed before the bookkeeping above: the sessions it holds unregister themselves.
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::thread> threads;
  asio::thread_pool pool;
  bool stopped = false;
};

namespace {

template <class Stream>
constexpr bool kIsTls = !std::is_same_v<Stream, beast::tcp_stream>;

// A connection after its upgrade to a WebSocket. Reads a message when its owner asks for one;
// writes one at a time from a queue bounded in bytes. The idle bound runs only while a message
// is awaited, so that a client held back by its owner is not taken for a silent one.
template <class Stream>
class WebSocketSession final : public SessionBase,
                               public WebSocketChannel,
                               public std::enable_shared_from_this<WebSocketSession<Stream>> {
 public:
  WebSocketSession(HttpFront::Impl& front, Stream stream, std::shared_ptr<ssl::context> tls,
                   std::string address, WebSocketOptions options, std::uint64_t id)
      : front_(front),
        tls_(std::move(tls)),
        socket_(std::move(stream)),
        idleTimer_(socket_.get_executor()),
        totalTimer_(socket_.get_executor()),
        writeTimer_(socket_.get_executor()),
        strand_(asio::make_strand(front.pool)),
        address_(std::move(address)),
        options_(std::move(options)),
        id_(id) {}
  ~WebSocketSession() override { front_.ended(id_); }

  void begin(http::request<http::empty_body> request,
             std::function<WebSocketEvents(std::shared_ptr<WebSocketChannel>)> start) {
    beast::get_lowest_layer(socket_).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = front_.limits.writeTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    socket_.set_option(timeouts);
    socket_.read_message_max(options_.maxMessage);
    socket_.set_option(websocket::stream_base::decorator(
        [subprotocol = options_.subprotocol](websocket::response_type& response) {
          if (!subprotocol.empty()) response.set(http::field::sec_websocket_protocol, subprotocol);
        }));
    request_ = std::move(request);
    socket_.async_accept(request_, [self = this->shared_from_this(),
                                    start = std::move(start)](error_code error) mutable {
      if (error) {
        self->front_.say(LogLevel::Debug,
                         self->address_ + " WebSocket handshake failed: " + error.message());
        self->open_ = false;
        return;
      }
      self->totalTimer_.expires_after(self->options_.totalTimeout);
      self->totalTimer_.async_wait([self](error_code waited) {
        if (!waited) self->end("the session has lasted its longest time", false, false);
      });
      self->onEvents([self, start = std::move(start)] { self->events_ = start(self); });
    });
  }

  // -- WebSocketChannel
  void send(std::string text) override {
    asio::post(socket_.get_executor(),
               [self = this->shared_from_this(), text = std::move(text)]() mutable {
                 if (!self->open_ || self->closing_) return;
                 self->queuedBytes_ += text.size();
                 if (self->queuedBytes_ > self->options_.maxQueued) {
                   self->front_.say(LogLevel::Info, self->address_ +
                                                        " WebSocket closed: the client does not "
                                                        "read what it is sent");
                   return self->shut();
                 }
                 self->queue_.push_back(std::move(text));
                 self->writeNext();
               });
  }

  void read() override {
    asio::post(socket_.get_executor(), [self = this->shared_from_this()] {
      if (!self->open_ || self->reading_ || self->closing_) return;
      self->reading_ = true;
      self->idleTimer_.expires_after(self->options_.idleTimeout);
      self->idleTimer_.async_wait([self](error_code error) {
        if (!error && self->reading_) {
          self->end("nothing arrived for " + seconds(self->options_.idleTimeout), true, false);
        }
      });
      self->incoming_.clear();
      self->socket_.async_read(self->incoming_, [self](error_code error, std::size_t) {
        self->reading_ = false;
        self->idleTimer_.cancel();
        if (error) return self->lost(error);
        auto text = beast::buffers_to_string(self->incoming_.data());
        self->incoming_.clear();
        self->incoming_.shrink_to_fit();
        const bool binary = !self->socket_.got_text();
        self->onEvents([self, text = std::move(text), binary]() mutable {
          if (self->events_.message) self->events_.message(std::move(text), binary);
        });
      });
    });
  }

  void close(std::uint16_t code, std::string reason) override {
    asio::post(socket_.get_executor(),
               [self = this->shared_from_this(), code, reason = std::move(reason)]() mutable {
                 if (!self->open_ || self->closing_) return;
                 self->closing_ = true;
                 self->closeReason_.code = code;
                 self->closeReason_.reason = reason.substr(0, 120);
                 self->writeNext();
               });
  }

  // -- SessionBase
  void onDrain() override {
    asio::post(socket_.get_executor(), [self = this->shared_from_this()] {
      self->end("the service is stopping", false, true);
    });
  }

  void forceClose() override {
    asio::post(socket_.get_executor(), [self = this->shared_from_this()] { self->shut(); });
  }

 private:
  // Runs work on a blocking-work thread, after the owner's work before it. What it throws
  // closes this connection alone.
  template <class Work>
  void onEvents(Work work) {
    asio::post(strand_, [self = this->shared_from_this(), work = std::move(work)]() mutable {
      try {
        work();
      } catch (...) {
        self->front_.say(
            LogLevel::Error,
            self->address_ + " WebSocket closed: its handling failed: " + thrownReason());
        self->close(websocket::close_code::internal_error, "the service failed");
      }
    });
  }

  void end(const std::string& why, bool idle, bool draining) {
    if (!open_ || closing_ || endingTold_) return;
    endingTold_ = true;
    onEvents([self = this->shared_from_this(), why, idle, draining] {
      if (self->events_.ending) {
        self->events_.ending(why, idle, draining);
      } else {
        self->close(websocket::close_code::going_away, why);
      }
    });
  }

  void writeNext() {
    if (!open_ || writing_) return;
    if (queue_.empty()) {
      if (closing_) {
        writing_ = true;
        armWrite();
        socket_.async_close(closeReason_, [self = this->shared_from_this()](error_code) {
          self->writeTimer_.cancel();
          self->shut();
        });
      }
      return;
    }
    writing_ = true;
    socket_.text(true);
    armWrite();
    socket_.async_write(asio::buffer(queue_.front()),
                        [self = this->shared_from_this()](error_code error, std::size_t) {
                          self->writing_ = false;
                          self->writeTimer_.cancel();
                          if (error) return self->lost(error);
                          self->queuedBytes_ -= self->queue_.front().size();
                          self->queue_.pop_front();
                          self->writeNext();
                        });
  }

  void armWrite() {
    writeTimer_.expires_after(front_.limits.writeTimeout);
    writeTimer_.async_wait([self = this->shared_from_this()](error_code error) {
      if (!error) self->shut();
    });
  }

  void lost(const error_code& error) {
    if (open_ && error != websocket::error::closed && !quietEnd(error)) {
      front_.say(LogLevel::Debug, address_ + " WebSocket ended: " + error.message());
    }
    shut();
  }

  // Closes the socket at once and tells the owner, once.
  void shut() {
    if (!open_) return;
    open_ = false;
    idleTimer_.cancel();
    totalTimer_.cancel();
    writeTimer_.cancel();
    auto& lowest = beast::get_lowest_layer(socket_);
    error_code ignored;
    lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest.close();
    onEvents([self = this->shared_from_this()] {
      auto events = std::move(self->events_);
      self->events_ = {};
      if (events.closed) events.closed();
    });
  }

  HttpFront::Impl& front_;
  const std::shared_ptr<ssl::context> tls_;  // before the stream, which uses it
  websocket::stream<Stream> socket_;
  asio::steady_timer idleTimer_;
  asio::steady_timer totalTimer_;
  asio::steady_timer writeTimer_;
  // The owner's events run one at a time, in the order given, on the blocking-work threads.
  asio::strand<asio::thread_pool::executor_type> strand_;
  const std::string address_;
  const WebSocketOptions options_;
  const std::uint64_t id_;
  http::request<http::empty_body> request_;
  beast::flat_buffer incoming_;
  std::deque<std::string> queue_;
  std::size_t queuedBytes_ = 0;
  websocket::close_reason closeReason_;
  bool open_ = true;
  bool reading_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool endingTold_ = false;
  WebSocketEvents events_;  // used on strand_ alone
};

template <class Stream>
class Session final : public SessionBase,
                      public HttpExchange,
                      public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(HttpFront::Impl& front, tcp::socket socket, asio::ip::address peer,
          HttpFront::Impl::Slot slot, std::shared_ptr<ssl::context> tls, std::uint64_t id)
      : front_(front),
        tls_(std::move(tls)),
        stream_(makeStream(*this, std::move(socket))),
        parkTimer_(stream_.get_executor()),
        bodyTimer_(stream_.get_executor()),
        peer_(std::move(peer)),
        address_(peer_.to_string()),
        slot_(std::move(slot)),
        id_(id),
        began_(std::chrono::steady_clock::now()),
        buffer_(front.limits.maxHeadBytes + 8192) {
    request_.remote = address_;
  }
  ~Session() override {
    front_.pieces.give(std::move(piece_));
    releaseSlot();
    front_.ended(id_);
  }

  void begin() {
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] {
      auto& lowest = beast::get_lowest_layer(self->stream_);
      // The one deadline covers the handshake and the whole head.
      lowest.expires_after(self->front_.limits.headerTimeout);
      if constexpr (kIsTls<Stream>) {
        self->phase_ = Phase::Head;
        self->stream_.async_handshake(ssl::stream_base::server, [self](error_code error) {
          if (error) return self->handshakeFailed(error);
          self->readHead();
        });
      } else {
        self->readHead();
      }
    });
  }

  // -- HttpExchange
  const HttpRequest& request() const override { return request_; }

  void answer(HttpAnswer answer) override {
    asio::post(stream_.get_executor(),
               [self = this->shared_from_this(), answer = std::move(answer)]() mutable {
                 self->send(std::move(answer));
               });
  }

  void readBody(std::function<bool(const char*, std::size_t)> sink,
                std::function<void(BodyEnd, const std::string&)> done) override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), sink = std::move(sink),
                                        done = std::move(done)]() mutable {
      self->sink_ = std::move(sink);
      self->bodyDone_ = std::move(done);
      self->startBody();
    });
  }

  void park(std::chrono::milliseconds timeout, std::function<void()> resume) override {
    asio::post(stream_.get_executor(),
               [self = this->shared_from_this(), timeout, resume = std::move(resume)]() mutable {
                 self->resume_ = std::move(resume);
                 if (self->woken_ || self->draining_ || self->phase_ == Phase::Closed) {
                   return self->resumeNow();
                 }
                 self->phase_ = Phase::Parked;
                 self->parkTimer_.expires_after(timeout);
                 self->parkTimer_.async_wait([self](error_code) { self->resumeNow(); });
                 // A streamed answer's writes tell when its client has gone.
                 if (!self->streamed_) self->watchPeer();
               });
  }

  void wake() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->woken_ = true;
      self->resumeNow();
    });
  }

  void beginAnswer(HttpAnswer head) override {
    asio::post(stream_.get_executor(),
               [self = this->shared_from_this(), head = std::move(head)]() mutable {
                 self->beginStream(std::move(head));
               });
  }

  void moreAnswer(std::string part, bool last) override {
    asio::post(stream_.get_executor(),
               [self = this->shared_from_this(), part = std::move(part), last]() mutable {
                 self->streamPart(std::move(part), last);
               });
  }

  bool closed() const override { return closed_; }

  void upgrade(WebSocketOptions options,
               std::function<WebSocketEvents(std::shared_ptr<WebSocketChannel>)> start) override {
    asio::post(stream_.get_executor(),
               [self = this->shared_from_this(), options = std::move(options),
                start = std::move(start)]() mutable {
                 self->becomeWebSocket(std::move(options), std::move(start));
               });
  }

  // -- SessionBase
  void onDrain() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->draining_ = true;
      switch (self->phase_) {
        case Phase::Head:
        case Phase::Lingering:
          self->close();
          break;
        case Phase::Body:
          beast::get_lowest_layer(self->stream_).cancel();
          break;
        case Phase::Parked:
          self->resumeNow();
          break;
        default:
          break;
      }
    });
  }

  void forceClose() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->draining_ = true;
      self->close();
      self->resume_ = nullptr;
      self->parkTimer_.cancel();
      self->bodyTimer_.cancel();
    });
  }

 private:
  enum class Phase { Head, Handling, Body, Parked, Writing, Lingering, Closed };
  // What the connection counts towards: the general slots, the body slots, or nothing more
  // once answered.
  enum class Late { Silent, Slow, Long };

  static Stream makeStream(Session& session, tcp::socket socket) {
    if constexpr (kIsTls<Stream>) {
      return Stream(std::move(socket), *session.tls_);
    } else {
      return Stream(std::move(socket));
    }
  }

  void handshakeFailed(const error_code& error) {
    {
      std::lock_guard lock(front_.mutex);
      ++front_.handshakeFailures;
    }
    // A port scanner or a client that does not trust the certificate: worth a warning, but
    // not one per connection.
    if (quietEnd(error) || error == beast::error::timeout) {
      return dropped("the client closed during the TLS handshake", error);
    }
    std::uint64_t unsaid = 0;
    if (front_.handshakes.allow(unsaid)) {
      front_.say(LogLevel::Warning,
                 address_ + " TLS handshake failed: " + error.message() +
                     (unsaid ? " (and " + std::to_string(unsaid) + " more since the last line)"
                             : std::string()));
    }
    close();
  }

  // While a result request waits, the client's close or reset ends it: the socket is watched
  // for readiness, and what made it ready is looked at without being taken.
  void watchPeer() {
    if (watching_) return;
    watching_ = true;
    beast::get_lowest_layer(stream_).socket().async_wait(
        tcp::socket::wait_read,
        [self = this->shared_from_this()](error_code error) { self->onPeerReady(error); });
  }

  void onPeerReady(error_code error) {
    watching_ = false;
    if (phase_ != Phase::Parked || error) return;
    auto& socket = beast::get_lowest_layer(stream_).socket();
    char byte = 0;
    const ssize_t peeked = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return watchPeer();
    }
    if (peeked <= 0) return peerGone();
    // Bytes after the request: over TLS most likely the close_notify of a client that is going,
    // which only a read can tell; over plain HTTP a client that sends more than one request,
    // left to wait for its answer.
    if constexpr (kIsTls<Stream>) {
      watchReading_ = true;
      stream_.async_read_some(asio::buffer(watchBuffer_),
                              [self = this->shared_from_this()](error_code readError, std::size_t) {
                                self->watchReading_ = false;
                                if (self->phase_ == Phase::Parked && readError)
                                  return self->peerGone();
                                if (self->deferred_) {
                                  auto deferred = std::move(*self->deferred_);
                                  self->deferred_.reset();
                                  self->answered_ = false;
                                  if (self->streamed_)
                                    return self->beginStream(std::move(deferred));
                                  return self->send(std::move(deferred));
                                }
                              });
    }
  }

  void peerGone() {
    front_.say(LogLevel::Debug, address_ + " went away while waiting for " + request_.path);
    gone_ = true;
    close();
    resumeNow();
  }

  void readHead() {
    phase_ = Phase::Head;
    if (draining_) return close();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(front_.limits.maxHeadBytes));
    // Bodies are counted and cut off by the handler, which gives the reason. (An empty limit
    // compares as exceeded in some Boost versions, hence the largest one.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](error_code error, std::size_t) { self->onHead(error); });
  }

  void onHead(error_code error) {
    if (error == http::error::header_limit) {
      return refuse(431, "the request head is over " +
                             std::to_string(front_.limits.maxHeadBytes / 1024) + " KiB");
    }
    if (error == beast::error::timeout) {
      return dropped(
          "the request head did not arrive within " + seconds(front_.limits.headerTimeout), {});
    }
    if (error && quietEnd(error)) return dropped("the client closed before a whole head", {});
    if (error == http::error::bad_content_length) {
      return refuse(400, "the Content-Length is not a number");
    }
    if (error) return refuse(400, "malformed request head: " + error.message());

    if (auto refused = takeHead(parser_->get(), front_.limits.maxHeadLines, request_)) {
      return refuse(refused->status, std::move(refused->reason));
    }
    const bool reservable = front_.reservable(request_.path);
    if (fromProxy_) {
      const std::string client =
          front_.limits.trustedProxies.client(peer_, request_.header("X-Forwarded-For"));
      address_ = client;
      request_.remote = client;
      if (const auto over = front_.forwarded(slot_, client, reservable)) {
        front_.refusedAt(*over, client);
        atCap_ = true;
        return refuse(503, front_.capReason(*over));
      }
    } else if (slot_.reserved && !reservable) {
      front_.refusedAt(slot_.over, address_);
      atCap_ = true;
      return refuse(503, front_.capReason(slot_.over));
    }
    phase_ = Phase::Handling;
    beast::get_lowest_layer(stream_).expires_never();
    asio::post(front_.pool, [self = this->shared_from_this()] {
      self->guarded([&] { self->front_.handler(self); });
    });
  }

  // Runs a step of the request's handling on a blocking-work thread. What it throws ends the
  // request alone: answered as the front end's failure answer (a 500), its line in the log
  // telling what was thrown (or, when it had its answer already, a line of its own).
  template <class Work>
  void guarded(Work&& work) {
    try {
      work();
    } catch (...) {
      HttpAnswer failed;
      if (front_.failure) {
        failed = front_.failure(request_);
      } else {
        failed.status = 500;
        failed.body = jsonError("the service failed to handle the request");
      }
      failed.reason = "the request's handling failed: " + thrownReason();
      // After any answer the handler gave before it threw: then the line alone.
      asio::post(stream_.get_executor(),
                 [self = this->shared_from_this(), failed = std::move(failed)]() mutable {
                   if (!self->answered_) return self->send(std::move(failed));
                   self->front_.say(LogLevel::Error, self->address_ + ' ' + self->request_.method +
                                                         ' ' + self->request_.path + ": " +
                                                         failed.reason + ", after its answer");
                   // A streamed answer begun ends here: nothing more will be given to it.
                   if (self->streamed_) self->streamPart({}, true);
                 });
    }
  }

  // An answer the front end gives itself, before any handler saw the request.
  void refuse(int status, std::string reason) {
    HttpAnswer answer;
    answer.status = status;
    answer.body = jsonError(reason);
    answer.reason = std::move(reason);
    phase_ = Phase::Handling;
    lingerBudget_ = kHeadRefusalLinger;
    send(std::move(answer));
  }

  // A connection that ends without an answer.
  void dropped(const std::string& why, const error_code& error) {
    front_.say(LogLevel::Debug, address_ + " closed: " + why +
                                    (error ? " (" + error.message() + ")" : std::string()));
    close();
  }

  void startBody() {
    if (draining_ || phase_ == Phase::Closed) {
      return endBody(BodyEnd::Draining, "the service is stopping");
    }
    if (std::string busy = front_.takeBodySlot(slot_); !busy.empty()) {
      bodiesFull_ = true;
      return endBody(BodyEnd::Busy, busy);
    }
    phase_ = Phase::Body;
    bodyParser_.emplace(std::move(*parser_));
    parser_.reset();
    bodyParser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    chunked_ = bodyParser_->chunked();
    if (const auto length = bodyParser_->content_length()) announced_ = *length;
    // Beast's own reads take no more than the buffer's free capacity, and the head left it
    // small. The body is read here in pieces of up to kPieceBytes, each parsed at once: the
    // head's cap is no longer needed, and the body's memory stays one buffer and one piece.
    buffer_.max_size(std::max(buffer_.max_size(), kPieceBytes));
    buffer_.reserve(kPieceBytes);
    holdPiece();
    bodyStarted_ = std::chrono::steady_clock::now();
    if (beast::iequals(request_.header("Expect"), "100-continue")) {
      beast::get_lowest_layer(stream_).expires_after(front_.limits.writeTimeout);
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = this->shared_from_this()](error_code error, std::size_t) {
                          beast::get_lowest_layer(self->stream_).expires_never();
                          if (error) {
                            return self->endBody(BodyEnd::Broken,
                                                 "the client went away before its body");
                          }
                          self->bodyStarted_ = std::chrono::steady_clock::now();
                          self->nextPiece();
                        });
      return;
    }
    nextPiece();
  }

  // Parses what the buffer holds into the piece: every chunk of it in one pass, however small
  // the chunks are. Hands each piece on, then reads more.
  void nextPiece() {
    for (;;) {
      if (draining_) return endBody(BodyEnd::Draining, "the service is stopping");
      auto& body = bodyParser_->get().body();
      body.data = piece_.get();
      body.size = kPieceBytes;
      while (buffer_.size() > 0 && !bodyParser_->is_done() && body.size > 0) {
        error_code error;
        const std::size_t used = bodyParser_->put(buffer_.data(), error);
        buffer_.consume(used);
        if (error == http::error::need_more || error == http::error::need_buffer) break;
        if (error) return endBody(BodyEnd::Broken, malformed(error));
        if (used == 0) break;
      }
      const std::size_t got = kPieceBytes - body.size;
      if (got == 0) break;
      if (!deliver(got)) return;
    }
    if (bodyParser_->is_done()) return endBody(BodyEnd::Complete, {});
    readMore();
  }

  void readMore() {
    // One timer for the three bounds of a body: silence, its average rate after the grace, and
    // its whole time.
    const auto now = std::chrono::steady_clock::now();
    const auto& limits = front_.limits;
    auto deadline = now + limits.readTimeout;
    late_ = Late::Silent;
    if (const auto whole = bodyStarted_ + limits.bodyTimeout; whole < deadline) {
      deadline = whole;
      late_ = Late::Long;
    }
    if (limits.bodyMinRate > 0) {
      const auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(static_cast<double>(received_) /
                                        static_cast<double>(limits.bodyMinRate)));
      if (const auto rate = bodyStarted_ + limits.bodyGrace + earned; rate < deadline) {
        deadline = rate;
        late_ = Late::Slow;
      }
    }
    stalled_ = false;
    reading_ = true;
    readDeadline_ = deadline;
    // Deadlines only move later as the body arrives: most reads leave the timer as it is set,
    // and one that goes off before the read's own deadline is set on to it.
    if (!timerSet_ || deadline < timerAt_) setBodyTimer(deadline);
    const std::size_t room = std::min(kPieceBytes, buffer_.max_size() - buffer_.size());
    stream_.async_read_some(buffer_.prepare(room), [self = this->shared_from_this()](
                                                       error_code error, std::size_t length) {
      self->onRead(error, length);
    });
  }

  void setBodyTimer(std::chrono::steady_clock::time_point at) {
    timerSet_ = true;
    timerAt_ = at;
    const std::uint64_t generation = ++timerGeneration_;
    bodyTimer_.expires_at(at);
    bodyTimer_.async_wait([self = this->shared_from_this(), generation](error_code error) {
      if (error || generation != self->timerGeneration_) return;
      self->timerSet_ = false;
      if (!self->reading_) return;
      if (std::chrono::steady_clock::now() < self->readDeadline_) {
        return self->setBodyTimer(self->readDeadline_);
      }
      self->stalled_ = true;
      beast::get_lowest_layer(self->stream_).cancel();
    });
  }

  void stopBodyTimer() {
    if (!timerSet_) return;
    timerSet_ = false;
    ++timerGeneration_;
    bodyTimer_.cancel();
  }

  void onRead(error_code error, std::size_t length) {
    reading_ = false;
    buffer_.commit(length);
    if (stalled_) {
      front_.countLate();
      return endBody(BodyEnd::Late, lateReason());
    }
    if (draining_) return endBody(BodyEnd::Draining, "the service is stopping");
    if (error) return endBody(BodyEnd::Broken, cutShort());
    nextPiece();
  }

  // The sink takes the piece here, where it was read: it parses and writes to a local file,
  // which costs less than handing the piece to another thread and waiting for it to come back.
  // False when the body is read no further: the sink stopped it, or threw (and its request was
  // answered for that).
  bool deliver(std::size_t got) {
    received_ += got;
    bool threw = true;
    bool more = false;
    guarded([&] {
      more = sink_(piece_.get(), got);
      threw = false;
    });
    if (threw) {
      stopBodyTimer();
      return false;
    }
    if (!more) endBody(BodyEnd::Stopped, {});
    return more;
  }

  std::string lateReason() const {
    const auto& limits = front_.limits;
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - bodyStarted_).count();
    switch (late_) {
      case Late::Silent:
        return "nothing of the body arrived for " + seconds(limits.readTimeout);
      case Late::Long:
        return "the body did not arrive whole within " + seconds(limits.bodyTimeout);
      case Late::Slow:
        break;
    }
    char rate[64];
    std::snprintf(rate, sizeof rate, "%.0f", took > 0 ? static_cast<double>(received_) / took : 0);
    return "the body came at " + std::string(rate) + " bytes/s, under the least rate of " +
           std::to_string(limits.bodyMinRate) + " bytes/s";
  }

  // Why a body ended before its end, in the words of its framing.
  std::string cutShort() const {
    if (chunked_) return "the body ended before its last chunk";
    return "the body ended after " + std::to_string(received_) + " of the " +
           std::to_string(announced_) + " bytes of its Content-Length";
  }

  static std::string malformed(const error_code& error) {
    return "a chunk of the body is malformed (" + error.message() + ")";
  }

  void endBody(BodyEnd end, std::string why) {
    stopBodyTimer();
    // A piece no read may still fill goes back to the shelf now, not with the connection.
    if (phase_ == Phase::Body) front_.pieces.give(std::move(piece_));
    phase_ = phase_ == Phase::Closed ? Phase::Closed : Phase::Handling;
    front_.giveBackBodySlot(slot_);
    auto done = std::move(bodyDone_);
    sink_ = nullptr;
    if (!done) return;
    asio::post(front_.pool, [self = this->shared_from_this(), done = std::move(done), end,
                             why = std::move(why)] { self->guarded([&] { done(end, why); }); });
  }

  void resumeNow() {
    if (!resume_) return;
    auto resume = std::move(resume_);
    resume_ = nullptr;
    // A wake is spent by the resume it caused; one after it is kept for the next park.
    woken_ = false;
    parkTimer_.cancel();
    if (phase_ == Phase::Parked) phase_ = Phase::Handling;
    asio::post(front_.pool, [self = this->shared_from_this(), resume = std::move(resume)] {
      self->guarded(resume);
    });
  }

  void send(HttpAnswer answer) {
    if (answered_) return;
    answered_ = true;
    if (watchReading_) {
      // The TLS stream takes one read at a time and is reading for the watch: the answer goes
      // once that read has been called off.
      deferred_ = std::move(answer);
      beast::get_lowest_layer(stream_).socket().cancel();
      return;
    }
    if (watching_) beast::get_lowest_layer(stream_).socket().cancel();
    if (front_.shaper) front_.shaper(request_, answer);
    account(gone_ ? 499 : answer.status, gone_ ? 0 : answer.body.size(), answer.jobId,
            gone_                  ? "the client went away before its answer"
            : answer.status >= 400 ? answer.reason
                                   : std::string());
    if (phase_ == Phase::Closed) return;

    response_.emplace(static_cast<http::status>(answer.status), 11);
    response_->set(http::field::content_type, answer.contentType);
    response_->set(http::field::connection, "close");
    for (const auto& [name, value] : answer.headers) response_->set(name, value);
    response_->body() = std::move(answer.body);
    response_->prepare_payload();
    if (request_.method == "HEAD") {
      // GET's head, its Content-Length included, and no body (RFC 9110 9.3.2).
      response_->body().clear();
    }
    phase_ = Phase::Writing;
    releaseSlot();
    beast::get_lowest_layer(stream_).expires_after(front_.limits.writeTimeout);
    http::async_write(stream_, *response_,
                      [self = this->shared_from_this()](error_code error, std::size_t) {
                        if (error) return self->dropped("the answer could not be sent", error);
                        self->linger();
                      });
  }

  // The answer counted, observed and logged, once it is sent or given up.
  void account(int status, std::size_t bytes, const std::string& jobId, const std::string& why) {
    const auto took = std::chrono::steady_clock::now() - began_;
    front_.counted(status);
    if (front_.observer) front_.observer(HttpDone{request_, status, received_, took});
    std::string line =
        address_ + ' ' + (request_.method.empty() ? "-" : request_.method) + ' ' +
        (request_.path.empty() ? "-" : request_.path) + ' ' + std::to_string(status) + ' ' +
        std::to_string(bytes) + ' ' +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
        "ms body " + std::to_string(received_);
    if (!jobId.empty()) line += " job " + jobId;
    if (!why.empty()) line += " (" + why + ")";
    // A refusal at a cap has been told already, at most once a second. One at the body slots
    // is the client's own doing (or its address's), as a client that goes away is: no fault.
    front_.say(atCap_                                    ? LogLevel::Debug
               : status >= 500 && !gone_ && !bodiesFull_ ? LogLevel::Warning
                                                         : LogLevel::Info,
               line);
  }

  // A streamed answer: its head, then its parts as they come, each a chunk. The connection
  // keeps its slot until the answer ends, as a request waiting for its job does.
  void beginStream(HttpAnswer head) {
    if (answered_) return;
    answered_ = true;
    streamed_ = true;
    if (watchReading_) {
      deferred_ = std::move(head);
      beast::get_lowest_layer(stream_).socket().cancel();
      return;
    }
    if (watching_) beast::get_lowest_layer(stream_).socket().cancel();
    if (front_.shaper) front_.shaper(request_, head);
    streamStatus_ = head.status;
    streamJob_ = head.jobId;
    if (phase_ == Phase::Closed) {
      streamStatus_ = 499;
      return endStream("the client went away before its answer");
    }
    streamHead_.emplace(static_cast<http::status>(head.status), 11);
    streamHead_->set(http::field::content_type, head.contentType);
    streamHead_->set(http::field::connection, "close");
    for (const auto& [name, value] : head.headers) streamHead_->set(name, value);
    streamHead_->chunked(true);
    streamSerializer_.emplace(*streamHead_);
    // Before any part given while the head waited for a read of the client's to be called off.
    unsent_.insert(0, chunk(head.body));
    writing_ = true;
    beast::get_lowest_layer(stream_).expires_after(front_.limits.writeTimeout);
    http::async_write_header(
        stream_, *streamSerializer_,
        [self = this->shared_from_this()](error_code error, std::size_t) { self->wrote(error); });
  }

  // A part as a chunk of the chunked coding; nothing for an empty part, which would end it.
  std::string chunk(const std::string& part) {
    if (part.empty()) return {};
    streamBytes_ += part.size();
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    return size + part + "\r\n";
  }

  void streamPart(std::string part, bool last) {
    if (!streamed_ || streamLast_) return;
    unsent_ += chunk(part);
    if (last) {
      unsent_ += "0\r\n\r\n";
      streamLast_ = true;
    }
    writeStream();
  }

  void writeStream() {
    if (writing_ || deferred_ || phase_ == Phase::Closed) return;
    if (unsent_.empty()) {
      if (streamLast_) {
        endStream({});
        linger();
      }
      return;
    }
    sending_ = std::exchange(unsent_, {});
    writing_ = true;
    beast::get_lowest_layer(stream_).expires_after(front_.limits.writeTimeout);
    asio::async_write(
        stream_, asio::buffer(sending_),
        [self = this->shared_from_this()](error_code error, std::size_t) { self->wrote(error); });
  }

  void wrote(error_code error) {
    writing_ = false;
    beast::get_lowest_layer(stream_).expires_never();
    if (error) {
      // The client is gone, or reads slower than the answer is made: a handler waiting for
      // more words hears it at once.
      endStream("the client went away during its answer");
      dropped("the answer could not be sent", error);
      return resumeNow();
    }
    writeStream();
  }

  void endStream(const std::string& why) {
    if (streamEnded_) return;
    streamEnded_ = true;
    releaseSlot();
    account(streamStatus_, streamBytes_, streamJob_, why);
  }

  void becomeWebSocket(WebSocketOptions options,
                       std::function<WebSocketEvents(std::shared_ptr<WebSocketChannel>)> start) {
    if (answered_ || phase_ == Phase::Closed) return;
    HttpAnswer refused;
    refused.status = 400;
    if (draining_) {
      refused.status = 503;
      refused.reason = "the service is stopping";
    } else if (!parser_ || !websocket::is_upgrade(parser_->get())) {
      refused.reason = "the path takes a WebSocket handshake";
    } else if (buffer_.size() > 0) {
      refused.reason = "bytes arrived before the WebSocket handshake was answered";
    }
    if (!refused.reason.empty()) {
      refused.body = jsonError(refused.reason);
      return send(std::move(refused));
    }
    answered_ = true;
    const auto took = std::chrono::steady_clock::now() - began_;
    front_.counted(101);
    if (front_.observer) front_.observer(HttpDone{request_, 101, 0, took});
    front_.say(LogLevel::Info, address_ + " GET " + request_.path + " 101 WebSocket");
    releaseSlot();
    // From here the stream is the WebSocket's: this connection touches it no more.
    phase_ = Phase::Closed;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(front_.mutex);
      id = front_.nextId++;
    }
    auto socket = std::make_shared<WebSocketSession<Stream>>(front_, std::move(stream_), tls_,
                                                             address_, std::move(options), id);
    {
      std::lock_guard lock(front_.mutex);
      front_.sessions[id] = socket;
    }
    socket->begin(parser_->release(), std::move(start));
    parser_.reset();
  }

  // An answered connection no longer counts towards the caps: only its writing and closing are
  // left, both bounded in time.
  void releaseSlot() { front_.release(slot_); }

  void linger() {
    phase_ = Phase::Lingering;
    if (draining_) return close();
    auto& lowest = beast::get_lowest_layer(stream_);
    lowest.expires_after(kLingerTime);
    if constexpr (kIsTls<Stream>) {
      stream_.async_shutdown([self = this->shared_from_this()](error_code) { self->close(); });
    } else {
      error_code ignored;
      lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
      discard();
    }
  }

  void holdPiece() {
    if (!piece_) piece_ = front_.pieces.take();
  }

  void discard() {
    holdPiece();
    stream_.async_read_some(
        asio::buffer(piece_.get(), kPieceBytes),
        [self = this->shared_from_this()](error_code error, std::size_t length) {
          if (error || length >= self->lingerBudget_) return self->close();
          self->lingerBudget_ -= length;
          self->discard();
        });
  }

  void close() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    closed_ = true;
    if (streamed_) endStream("the connection closed during its answer");
    releaseSlot();
    auto& lowest = beast::get_lowest_layer(stream_);
    error_code ignored;
    lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest.close();
    bodyTimer_.cancel();
  }

  HttpFront::Impl& front_;
  const std::shared_ptr<ssl::context> tls_;  // before the stream, which uses it
  Stream stream_;
  asio::steady_timer parkTimer_;
  asio::steady_timer bodyTimer_;
  const asio::ip::address peer_;
  std::string address_;  // the client's: the peer's, or forwarded by a trusted proxy
  HttpFront::Impl::Slot slot_;
  const std::uint64_t id_;
  const std::chrono::steady_clock::time_point began_;
  beast::flat_buffer buffer_;
  PieceShelf::Piece piece_;  // while a body is read or a refused one discarded
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::optional<http::request_parser<http::buffer_body>> bodyParser_;
  std::optional<http::response<http::string_body>> response_;
  HttpRequest request_;
  Phase phase_ = Phase::Head;
  bool answered_ = false;
  bool woken_ = false;
  bool draining_ = false;
  bool stalled_ = false;
  // The body's timer: the deadline of the read under way, and what the timer is set for.
  bool reading_ = false;
  std::chrono::steady_clock::time_point readDeadline_{};
  bool timerSet_ = false;
  std::chrono::steady_clock::time_point timerAt_{};
  std::uint64_t timerGeneration_ = 0;
  std::size_t lingerBudget_ = std::numeric_limits<std::size_t>::max();
  bool fromProxy_ = false;
  bool watching_ = false;      // the socket is watched for the client's close
  bool watchReading_ = false;  // a TLS read of that watch is on its way
  bool gone_ = false;          // the client went away while its request waited
  bool atCap_ = false;         // refused at a cap once its head told its client or path
  bool bodiesFull_ = false;    // its body found every body slot (of all, or its address's) taken
  std::array<char, 64> watchBuffer_{};
  std::optional<HttpAnswer> deferred_;
  std::atomic<bool> closed_{false};
  // A streamed answer (beginAnswer): its head, the parts not yet written and the one being
  // written.
  bool streamed_ = false;
  bool writing_ = false;
  bool streamLast_ = false;   // the last part was given
  bool streamEnded_ = false;  // counted and logged
  int streamStatus_ = 499;    // until its head is on its way
  std::string streamJob_;
  std::uint64_t streamBytes_ = 0;
  std::optional<http::response<http::empty_body>> streamHead_;
  std::optional<http::response_serializer<http::empty_body>> streamSerializer_;
  std::string unsent_;
  std::string sending_;
  Late late_ = Late::Silent;
  bool chunked_ = false;
  std::uint64_t announced_ = 0;  // the Content-Length
  std::uint64_t received_ = 0;   // body bytes handed on
  std::chrono::steady_clock::time_point bodyStarted_;
  std::function<bool(const char*, std::size_t)> sink_;
  std::function<void(BodyEnd, const std::string&)> bodyDone_;
  std::function<void()> resume_;

 public:
  void setFromProxy() { fromProxy_ = true; }
};

}  // namespace

void HttpFront::Impl::accept(tcp::acceptor& acceptor) {
  acceptor.async_accept(
      asio::make_strand(io), [this, &acceptor](error_code error, tcp::socket socket) {
        if (error == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (error) {
          // Out of descriptors, most likely: try again shortly rather than spin.
          say(LogLevel::Warning, "cannot accept a connection: " + error.message());
          auto timer = std::make_shared<asio::steady_timer>(acceptor.get_executor(),
                                                            std::chrono::milliseconds(50));
          timer->async_wait([this, timer, &acceptor](error_code) {
            if (acceptor.is_open()) accept(acceptor);
          });
          return;
        }
        admit(std::move(socket));
        accept(acceptor);
      });
}

void HttpFront::Impl::refusedAt(Cap cap, const std::string& address) {
  std::uint64_t unsaid = 0;
  {
    std::lock_guard lock(mutex);
    ++(cap == Cap::Total ? refusedTotal : refusedAddress);
  }
  if (!refusals.allow(unsaid)) return;
  say(LogLevel::Info, address + " refused: " + capReason(cap) +
                          (unsaid ? " (and " + std::to_string(unsaid) +
                                        " more refusals at a cap since the last line)"
                                  : std::string()));
}

void HttpFront::Impl::admit(tcp::socket socket) {
  error_code error;
  const auto remote = socket.remote_endpoint(error);
  if (error) return;
  // On an IPv6 socket an IPv4 client is counted and logged by its IPv4 address, as it is when a
  // proxy forwards it.
  const asio::ip::address peer = plainAddress(remote.address());
  std::string address = peer.to_string();
  // A trusted proxy speaks for many clients: it is counted by the client it names, once its
  // head has arrived.
  const bool fromProxy = limits.trustedProxies.trusts(peer);
  std::optional<Cap> refusedOver;
  bool stopping = false;
  Slot slot;
  std::uint64_t id = 0;
  std::shared_ptr<ssl::context> tls;
  {
    std::lock_guard lock(mutex);
    const bool overTotal = open >= limits.maxConnections;
    const bool overAddress = !fromProxy && countOf(address) >= limits.maxPerAddress;
    if (draining) {
      stopping = true;
    } else if (overTotal || overAddress) {
      refusedOver = overTotal ? Cap::Total : Cap::Address;
    } else {
      ++open;
      if (!fromProxy) {
        ++perAddress[address];
        slot.address = address;
      }
    }
    if (!stopping && !refusedOver) {
      ++accepted;
      id = nextId++;
      tls = tlsContext;
    }
  }
  if (stopping) return refuse(socket, address, "the service is stopping");
  if (refusedOver) {
    if (!servesTls && !limits.reservedPaths.empty()) {
      return judgeReserved(std::make_shared<tcp::socket>(std::move(socket)), peer, *refusedOver,
                           false);
    }
    refusedAt(*refusedOver, address);
    return refuse(socket, address, capReason(*refusedOver));
  }
  serve(std::move(socket), peer, std::move(slot), fromProxy, std::move(tls), id);
}

void HttpFront::Impl::judgeReserved(std::shared_ptr<tcp::socket> socket, asio::ip::address peer,
                                    Cap over, bool waited) {
  // What the client has sent, left in place for the session.
  std::array<char, 4096> head{};
  const ssize_t got =
      ::recv(socket->native_handle(), head.data(), head.size(), MSG_PEEK | MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !waited) {
    // Connected, and its request not yet here: a moment for it.
    auto timer = std::make_shared<asio::steady_timer>(socket->get_executor(), kReserveLook);
    timer->async_wait([socket](error_code error) {
      if (!error) socket->cancel();
    });
    socket->async_wait(tcp::socket::wait_read, [this, socket, peer, over, timer](error_code) {
      timer->cancel();
      judgeReserved(socket, peer, over, true);
    });
    return;
  }
  const std::string_view sent(head.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
  // A whole head for a reserved path, as a monitor sends it; a head still dripping is not.
  bool reservable = sent.find("\r\n\r\n") != std::string_view::npos && sent.starts_with("GET ");
  if (reservable) {
    const std::string_view target = sent.substr(4, sent.find_first_of(" ?", 4) - 4);
    reservable = this->reservable(std::string(target));
  }
  Slot slot;
  slot.reserved = true;
  slot.over = over;
  std::uint64_t id = 0;
  if (reservable) {
    std::lock_guard lock(mutex);
    reservable = !draining && reservedOpen < limits.reserved;
    if (reservable) {
      ++reservedOpen;
      ++accepted;
      id = nextId++;
    }
  }
  if (!reservable) {
    refusedAt(over, peer.to_string());
    return refuse(*socket, peer.to_string(), capReason(over));
  }
  serve(std::move(*socket), peer, std::move(slot), limits.trustedProxies.trusts(peer), nullptr, id);
}

void HttpFront::Impl::serve(tcp::socket socket, const asio::ip::address& peer, Slot slot,
                            bool fromProxy, std::shared_ptr<ssl::context> tls, std::uint64_t id) {
  error_code error;
  socket.set_option(tcp::no_delay(true), error);
  const auto begin = [&](auto one) {
    if (fromProxy) one->setFromProxy();
    {
      std::lock_guard lock(mutex);
      sessions[id] = one;
    }
    one->begin();
  };
  if (tls) {
    begin(std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
        *this, std::move(socket), peer, std::move(slot), std::move(tls), id));
  } else {
    begin(std::make_shared<Session<beast::tcp_stream>>(*this, std::move(socket), peer,
                                                       std::move(slot), nullptr, id));
  }
}

std::optional<HttpFront::Impl::Cap> HttpFront::Impl::forwarded(Slot& slot,
                                                               const std::string& client,
                                                               bool reservable) {
  std::lock_guard lock(mutex);
  if (slot.reserved) return reservable ? std::nullopt : std::optional(slot.over);
  if (countOf(client) < limits.maxPerAddress) {
    ++perAddress[client];
    slot.address = client;
    return std::nullopt;
  }
  if (reservable && reservedOpen < limits.reserved) {
    // From the counted slots to a reserved one.
    --open;
    ++reservedOpen;
    slot.reserved = true;
    return std::nullopt;
  }
  return Cap::Address;
}

void HttpFront::Impl::refuse(tcp::socket& socket, const std::string& address,
                             const std::string& reason) {
  // At once and without waiting on the client: one try at a short answer, then the socket goes.
  counted(503);
  if (!currentTls()) {
    HttpAnswer shaped;
    shaped.status = 503;
    shaped.body = jsonError(reason);
    if (shaper) shaper(HttpRequest{}, shaped);
    std::string answer = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: " + shaped.contentType +
                         "\r\nConnection: close\r\n";
    for (const auto& [name, value] : shaped.headers) answer += name + ": " + value + "\r\n";
    answer += "Content-Length: " + std::to_string(shaped.body.size()) + "\r\n\r\n" + shaped.body;
    error_code error;
    socket.non_blocking(true, error);
    socket.send(asio::buffer(answer), 0, error);
    socket.shutdown(tcp::socket::shutdown_send, error);
  }
  error_code ignored;
  socket.close(ignored);
  say(LogLevel::Debug, address + " refused: " + reason);
}

void HttpFront::Impl::release(Slot& slot) {
  if (slot.released) return;
  slot.released = true;
  std::lock_guard lock(mutex);
  if (slot.reserved) {
    --reservedOpen;
    return;
  }
  if (!slot.address.empty()) countDown(perAddress, slot.address);
  if (slot.body) {
    countDown(bodiesPerAddress, slot.address);
    --bodies;
  } else {
    --open;
  }
}

std::string HttpFront::Impl::takeBodySlot(Slot& slot) {
  if (slot.reserved) return "a reserved connection takes no upload";
  // An address may hold an eighth of its connections in bodies: a few addresses dripping bodies
  // leave room for the uploads of others.
  const std::size_t perAddressBodies = std::max<std::size_t>(1, limits.maxPerAddress / 8);
  const std::string& address = slot.address;
  std::lock_guard lock(mutex);
  auto& mine = bodiesPerAddress[address];
  if (mine >= perAddressBodies) {
    ++refusedBodies;
    return "the address sends " + std::to_string(mine) + " uploads at once, its limit";
  }
  if (bodies >= limits.maxBodies) {
    ++refusedBodies;
    if (mine == 0) bodiesPerAddress.erase(address);
    return "the service receives " + std::to_string(bodies) + " uploads at once, its limit";
  }
  ++mine;
  ++bodies;
  --open;
  slot.body = true;
  return {};
}

void HttpFront::Impl::giveBackBodySlot(Slot& slot) {
  if (!slot.body || slot.released) return;
  std::lock_guard lock(mutex);
  countDown(bodiesPerAddress, slot.address);
  --bodies;
  ++open;
  slot.body = false;
}

void HttpFront::Impl::ended(std::uint64_t id) {
  std::lock_guard lock(mutex);
  sessions.erase(id);
  if (sessions.empty()) idle.notify_all();
}

void HttpFront::Impl::counted(int status) {
  std::lock_guard lock(mutex);
  ++answers[status];
}

std::vector<std::shared_ptr<SessionBase>> HttpFront::Impl::liveSessions() {
  std::vector<std::shared_ptr<SessionBase>> live;
  std::lock_guard lock(mutex);
  for (const auto& [id, weak] : sessions) {
    if (auto session = weak.lock()) live.push_back(std::move(session));
  }
  return live;
}

HttpFront::HttpFront(HttpLimits limits, HttpTls tls, HttpHandler handler, HttpLog log,
                     HttpObserver observer, HttpFailure failure)
    : impl_(std::make_shared<Impl>(std::move(limits), std::move(tls), std::move(handler),
                                   std::move(log), std::move(observer), std::move(failure))) {}

HttpFront::~HttpFront() {
  stop();
}

bool HttpFront::bind(const std::string& host, int port, std::string& problem) {
  Impl& impl = *impl_;
  const std::string where = host + ":" + std::to_string(port);
  if (!impl.tlsFiles.certificateFile.empty() && !impl.servesTls) {
    auto made = makeTlsContext(impl.tlsFiles);
    if (!made) {
      problem = made.problem().forLog();
      return false;
    }
    std::lock_guard lock(impl.mutex);
    impl.tlsContext = std::move(*made);
    impl.servesTls = true;
  }

  error_code error;
  tcp::endpoint endpoint;
  const auto address = asio::ip::make_address(host, error);
  if (!error) {
    endpoint = tcp::endpoint(address, static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(impl.io);
    const auto found = resolver.resolve(host, std::to_string(port), error);
    if (error || found.empty()) {
      problem = "cannot listen on " + where + ": the host is not known";
      return false;
    }
    endpoint = found.begin()->endpoint();
  }
  // SO_REUSEADDR only lets a restarted service bind beside its old connections in TIME_WAIT;
  // unlike SO_REUSEPORT it does not let a second listener share the port.
  auto acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(impl.io));
  acceptor->open(endpoint.protocol(), error);
  if (!error) acceptor->set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor->bind(endpoint, error);
  if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    problem = "cannot listen on " + where + ": " + error.message();
    return false;
  }
  impl.acceptors.push_back(std::move(acceptor));
  return true;
}

int HttpFront::port() const {
  if (impl_->acceptors.empty()) return -1;
  error_code error;
  const auto endpoint = impl_->acceptors.front()->local_endpoint(error);
  return error ? -1 : endpoint.port();
}

std::vector<std::string> HttpFront::urls() const {
  std::vector<std::string> urls;
  for (const auto& acceptor : impl_->acceptors) {
    error_code error;
    const auto endpoint = acceptor->local_endpoint(error);
    if (error) continue;
    urls.push_back(std::string(tls() ? "https" : "http") + "://" + urlHost(endpoint.address()) +
                   ":" + std::to_string(endpoint.port()));
  }
  return urls;
}

bool HttpFront::tls() const {
  return impl_->servesTls;
}

Outcome<> HttpFront::reloadTls() {
  Impl& impl = *impl_;
  if (!impl.servesTls) return {};
  auto made = makeTlsContext(impl.tlsFiles);
  if (!made) return made.problem();
  std::lock_guard lock(impl.mutex);
  impl.tlsContext = std::move(*made);
  return {};
}

void HttpFront::shapeAnswers(HttpAnswerShaper shaper) {
  impl_->shaper = std::move(shaper);
}

void HttpFront::start() {
  Impl& impl = *impl_;
  impl.keepRunning.emplace(impl.io.get_executor());
  for (const auto& acceptor : impl.acceptors) {
    asio::dispatch(acceptor->get_executor(), [&impl, &one = *acceptor] { impl.accept(one); });
  }
  for (unsigned i = 0; i < std::max(1u, impl.limits.ioThreads); ++i) {
    impl.threads.emplace_back([&impl] {
      // What a step on an I/O thread throws ends that step; the thread serves on.
      for (;;) {
        try {
          impl.io.run();
          return;
        } catch (...) {
          impl.say(LogLevel::Error, "a step of the HTTP front end failed: " + thrownReason());
        }
      }
    });
  }
}

void HttpFront::blocking(std::function<void()> work) {
  asio::post(impl_->pool, [&impl = *impl_, work = std::move(work)] {
    try {
      work();
    } catch (...) {
      impl.say(LogLevel::Error, "a task of the service failed: " + thrownReason());
    }
  });
}

void HttpFront::after(std::chrono::milliseconds delay, std::function<void()> work) {
  auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
  timer->async_wait([timer, work = std::move(work)](error_code error) {
    if (!error) work();
  });
}

void HttpFront::drain() {
  Impl& impl = *impl_;
  impl.draining = true;
  for (const auto& acceptor : impl.acceptors) {
    asio::dispatch(acceptor->get_executor(), [&one = *acceptor] {
      error_code ignored;
      one.close(ignored);
    });
  }
  for (const auto& session : impl.liveSessions()) session->onDrain();
}

void HttpFront::waitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(impl_->mutex);
  impl_->idle.wait_until(lock, deadline, [&] { return impl_->sessions.empty(); });
}

void HttpFront::stop() {
  Impl& impl = *impl_;
  if (impl.stopped) return;
  impl.stopped = true;
  drain();
  for (const auto& session : impl.liveSessions()) session->forceClose();
  // The handler's work in flight ends first: it may still answer on a closed connection.
  impl.pool.join();
  waitIdle(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  impl.keepRunning.reset();
  impl.io.stop();
  for (auto& thread : impl.threads) thread.join();
  impl.threads.clear();
}

HttpCounters HttpFront::counters() const {
  std::lock_guard lock(impl_->mutex);
  HttpCounters counters;
  counters.open = impl_->open;
  counters.bodies = impl_->bodies;
  counters.refusedBodies = impl_->refusedBodies;
  counters.lateBodies = impl_->lateBodies;
  counters.accepted = impl_->accepted;
  counters.refusedTotal = impl_->refusedTotal;
  counters.refusedAddress = impl_->refusedAddress;
  counters.reservedOpen = impl_->reservedOpen;
  counters.handshakeFailures = impl_->handshakeFailures;
  counters.answers.assign(impl_->answers.begin(), impl_->answers.end());
  return counters;
}

}  // namespace kel::service
