#include "service/http_front.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace kel::service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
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

std::string jsonError(std::string_view error) {
  std::string out = "{\"error\":\"";
  for (const char c : error) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out + "\"}";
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

std::string seconds(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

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
  std::string_view rest = query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    const auto eq = pair.find('=');
    if (percentDecoded(pair.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string{} : percentDecoded(pair.substr(eq + 1));
  }
  return {};
}

// What the front end keeps of each connection, to drain and stop them.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void onDrain() = 0;
  virtual void forceClose() = 0;
};

struct HttpFront::Impl {
  Impl(HttpLimits givenLimits, HttpTls givenTls, HttpHandler givenHandler, HttpLog givenLog)
      : limits(givenLimits),
        tlsFiles(std::move(givenTls)),
        handler(std::move(givenHandler)),
        log(std::move(givenLog)),
        io(static_cast<int>(limits.ioThreads)),
        acceptor(asio::make_strand(io)),
        pool(limits.blockingThreads) {}

  void accept();
  void admit(tcp::socket socket);
  void refuse(tcp::socket& socket, const std::string& address, const std::string& reason);
  void release(const std::string& address);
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
  std::atomic<bool> draining{false};

  mutable std::mutex mutex;
  std::condition_variable idle;
  std::unordered_map<std::string, std::size_t> perAddress;
  std::map<std::uint64_t, std::weak_ptr<SessionBase>> sessions;
  std::map<int, std::uint64_t> answers;
  std::uint64_t nextId = 1;
  std::size_t open = 0;
  std::uint64_t accepted = 0;
  std::uint64_t refusedTotal = 0;
  std::uint64_t refusedAddress = 0;

  // Destroyed before the bookkeeping above: the sessions it holds unregister themselves.
  std::optional<ssl::context> tlsContext;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  tcp::acceptor acceptor;
  std::vector<std::thread> threads;
  asio::thread_pool pool;
  bool stopped = false;
};

namespace {

template <class Stream>
constexpr bool kIsTls = !std::is_same_v<Stream, beast::tcp_stream>;

template <class Stream>
class Session final : public SessionBase,
                      public HttpExchange,
                      public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(HttpFront::Impl& front, tcp::socket socket, std::string address, std::uint64_t id)
      : front_(front),
        stream_(makeStream(front, std::move(socket))),
        parkTimer_(stream_.get_executor()),
        bodyTimer_(stream_.get_executor()),
        address_(std::move(address)),
        id_(id),
        buffer_(front.limits.maxHeadBytes + 8192),
        piece_(kPieceBytes) {
    request_.remote = address_;
  }
  ~Session() override {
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
          if (error) return self->dropped("the TLS handshake failed", error);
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
                std::function<void(BodyEnd)> done) override {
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
               });
  }

  void wake() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->woken_ = true;
      self->resumeNow();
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

  static Stream makeStream(HttpFront::Impl& front, tcp::socket socket) {
    if constexpr (kIsTls<Stream>) {
      return Stream(std::move(socket), *front.tlsContext);
    } else {
      return Stream(std::move(socket));
    }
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

    const auto& head = parser_->get();
    request_.method = std::string(head.method_string());
    const std::string_view target(head.target().data(), head.target().size());
    const auto question = target.find('?');
    request_.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos)
      request_.query = std::string(target.substr(question + 1));
    for (const auto& field : head) {
      request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (request_.headers.size() + 1 > front_.limits.maxHeadLines) {
      return refuse(431, "the request head has more than " +
                             std::to_string(front_.limits.maxHeadLines) + " lines");
    }
    phase_ = Phase::Handling;
    beast::get_lowest_layer(stream_).expires_never();
    asio::post(front_.pool, [self = this->shared_from_this()] { self->front_.handler(self); });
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
    if (draining_ || phase_ == Phase::Closed) return endBody(BodyEnd::Draining);
    phase_ = Phase::Body;
    bodyParser_.emplace(std::move(*parser_));
    parser_.reset();
    bodyParser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // Beast reads no more than the buffer's free capacity (at least 512 bytes), and the head
    // left it small: without room for a whole piece, a body would arrive in hundreds of tiny
    // reads, each with its timer and its trip to the blocking pool. The head's cap is no longer
    // needed; the body's memory stays one buffer and one piece.
    buffer_.max_size(std::max(buffer_.max_size(), kPieceBytes));
    buffer_.reserve(kPieceBytes);
    if (beast::iequals(request_.header("Expect"), "100-continue")) {
      beast::get_lowest_layer(stream_).expires_after(front_.limits.writeTimeout);
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = this->shared_from_this()](error_code error, std::size_t) {
                          beast::get_lowest_layer(self->stream_).expires_never();
                          if (error) return self->endBody(BodyEnd::Broken);
                          self->readPiece();
                        });
      return;
    }
    readPiece();
  }

  void readPiece() {
    if (draining_) return endBody(BodyEnd::Draining);
    if (bodyParser_->is_done()) return endBody(BodyEnd::Complete);
    auto& body = bodyParser_->get().body();
    body.data = piece_.data();
    body.size = piece_.size();
    const std::uint64_t generation = ++readGeneration_;
    stalled_ = false;
    bodyTimer_.expires_after(front_.limits.readTimeout);
    bodyTimer_.async_wait([self = this->shared_from_this(), generation](error_code error) {
      if (error || generation != self->readGeneration_) return;
      self->stalled_ = true;
      beast::get_lowest_layer(self->stream_).cancel();
    });
    http::async_read_some(
        stream_, buffer_, *bodyParser_,
        [self = this->shared_from_this()](error_code error, std::size_t) { self->onPiece(error); });
  }

  void onPiece(error_code error) {
    ++readGeneration_;
    bodyTimer_.cancel();
    if (error == http::error::need_buffer) error = {};
    if (error) {
      if (stalled_) return endBody(BodyEnd::Stalled);
      if (draining_) return endBody(BodyEnd::Draining);
      return endBody(BodyEnd::Broken);
    }
    const std::size_t got = piece_.size() - bodyParser_->get().body().size;
    if (got == 0) return readPiece();
    asio::post(front_.pool, [self = this->shared_from_this(), got] {
      const bool more = self->sink_(self->piece_.data(), got);
      asio::post(self->stream_.get_executor(), [self, more] {
        if (!more) return self->endBody(BodyEnd::Stopped);
        self->readPiece();
      });
    });
  }

  void endBody(BodyEnd end) {
    phase_ = phase_ == Phase::Closed ? Phase::Closed : Phase::Handling;
    auto done = std::move(bodyDone_);
    sink_ = nullptr;
    if (!done) return;
    asio::post(front_.pool,
               [self = this->shared_from_this(), done = std::move(done), end] { done(end); });
  }

  void resumeNow() {
    if (!resume_) return;
    auto resume = std::move(resume_);
    resume_ = nullptr;
    parkTimer_.cancel();
    if (phase_ == Phase::Parked) phase_ = Phase::Handling;
    asio::post(front_.pool, std::move(resume));
  }

  void send(HttpAnswer answer) {
    if (answered_) return;
    answered_ = true;
    front_.counted(answer.status);
    std::string line = address_ + ' ' + (request_.method.empty() ? "-" : request_.method) + ' ' +
                       (request_.path.empty() ? "-" : request_.path) + ' ' +
                       std::to_string(answer.status) + ' ' + std::to_string(answer.body.size());
    if (answer.status >= 400 && !answer.reason.empty()) line += " (" + answer.reason + ")";
    front_.say(answer.status >= 500 ? LogLevel::Warning : LogLevel::Info, line);
    if (phase_ == Phase::Closed) return;

    response_.emplace(static_cast<http::status>(answer.status), 11);
    response_->set(http::field::content_type, answer.contentType);
    response_->set(http::field::connection, "close");
    for (const auto& [name, value] : answer.headers) response_->set(name, value);
    response_->body() = std::move(answer.body);
    response_->prepare_payload();
    phase_ = Phase::Writing;
    releaseSlot();
    beast::get_lowest_layer(stream_).expires_after(front_.limits.writeTimeout);
    http::async_write(stream_, *response_,
                      [self = this->shared_from_this()](error_code error, std::size_t) {
                        if (error) return self->dropped("the answer could not be sent", error);
                        self->linger();
                      });
  }

  // An answered connection no longer counts towards the caps: only its writing and closing are
  // left, both bounded in time.
  void releaseSlot() {
    if (slotReleased_) return;
    slotReleased_ = true;
    front_.release(address_);
  }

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

  void discard() {
    stream_.async_read_some(asio::buffer(piece_), [self = this->shared_from_this()](
                                                      error_code error, std::size_t length) {
      if (error || length >= self->lingerBudget_) return self->close();
      self->lingerBudget_ -= length;
      self->discard();
    });
  }

  void close() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    auto& lowest = beast::get_lowest_layer(stream_);
    error_code ignored;
    lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest.close();
    bodyTimer_.cancel();
  }

  HttpFront::Impl& front_;
  Stream stream_;
  asio::steady_timer parkTimer_;
  asio::steady_timer bodyTimer_;
  const std::string address_;
  const std::uint64_t id_;
  beast::flat_buffer buffer_;
  std::vector<char> piece_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::optional<http::request_parser<http::buffer_body>> bodyParser_;
  std::optional<http::response<http::string_body>> response_;
  HttpRequest request_;
  Phase phase_ = Phase::Head;
  bool answered_ = false;
  bool woken_ = false;
  bool draining_ = false;
  bool stalled_ = false;
  std::uint64_t readGeneration_ = 0;
  std::size_t lingerBudget_ = std::numeric_limits<std::size_t>::max();
  bool slotReleased_ = false;
  std::function<bool(const char*, std::size_t)> sink_;
  std::function<void(BodyEnd)> bodyDone_;
  std::function<void()> resume_;
};

}  // namespace

void HttpFront::Impl::accept() {
  acceptor.async_accept(asio::make_strand(io), [this](error_code error, tcp::socket socket) {
    if (error == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (error) {
      // Out of descriptors, most likely: try again shortly rather than spin.
      say(LogLevel::Warning, "cannot accept a connection: " + error.message());
      auto timer = std::make_shared<asio::steady_timer>(acceptor.get_executor(),
                                                        std::chrono::milliseconds(50));
      timer->async_wait([this, timer](error_code) {
        if (acceptor.is_open()) accept();
      });
      return;
    }
    admit(std::move(socket));
    accept();
  });
}

void HttpFront::Impl::admit(tcp::socket socket) {
  error_code error;
  const auto remote = socket.remote_endpoint(error);
  if (error) return;
  std::string address = remote.address().to_string();
  std::string refusal;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex);
    if (draining) {
      refusal = "the service is stopping";
    } else if (open >= limits.maxConnections) {
      ++refusedTotal;
      refusal = "the service holds " + std::to_string(open) + " connections, its limit";
    } else if (perAddress[address] >= limits.maxPerAddress) {
      ++refusedAddress;
      refusal =
          "the address holds " + std::to_string(limits.maxPerAddress) + " connections, its limit";
    } else {
      ++open;
      ++perAddress[address];
      ++accepted;
      id = nextId++;
    }
  }
  if (!refusal.empty()) return refuse(socket, address, refusal);

  socket.set_option(tcp::no_delay(true), error);
  std::shared_ptr<SessionBase> session;
  if (tlsContext) {
    auto one = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
        *this, std::move(socket), address, id);
    session = one;
    {
      std::lock_guard lock(mutex);
      sessions[id] = session;
    }
    one->begin();
  } else {
    auto one = std::make_shared<Session<beast::tcp_stream>>(*this, std::move(socket), address, id);
    session = one;
    {
      std::lock_guard lock(mutex);
      sessions[id] = session;
    }
    one->begin();
  }
}

void HttpFront::Impl::refuse(tcp::socket& socket, const std::string& address,
                             const std::string& reason) {
  // At once and without waiting on the client: one try at a short answer, then the socket goes.
  if (!tlsContext) {
    const std::string body = jsonError(reason);
    const std::string answer =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; charset=utf-8\r\n"
        "Connection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    error_code error;
    socket.non_blocking(true, error);
    socket.send(asio::buffer(answer), 0, error);
    socket.shutdown(tcp::socket::shutdown_send, error);
  }
  error_code ignored;
  socket.close(ignored);
  say(LogLevel::Debug, address + " refused: " + reason);
}

void HttpFront::Impl::release(const std::string& address) {
  std::lock_guard lock(mutex);
  if (auto at = perAddress.find(address); at != perAddress.end() && --at->second == 0) {
    perAddress.erase(at);
  }
  --open;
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

HttpFront::HttpFront(HttpLimits limits, HttpTls tls, HttpHandler handler, HttpLog log)
    : impl_(std::make_shared<Impl>(limits, std::move(tls), std::move(handler), std::move(log))) {}

HttpFront::~HttpFront() {
  stop();
}

bool HttpFront::bind(const std::string& host, int port, std::string& problem) {
  Impl& impl = *impl_;
  const std::string where = host + ":" + std::to_string(port);
  if (!impl.tlsFiles.certificateFile.empty()) {
    impl.tlsContext.emplace(ssl::context::tls_server);
    auto& context = *impl.tlsContext;
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                        ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                        ssl::context::single_dh_use);
    error_code error;
    context.use_certificate_chain_file(impl.tlsFiles.certificateFile, error);
    if (error) {
      problem = "the TLS certificate " + impl.tlsFiles.certificateFile +
                " cannot be used: " + error.message();
      return false;
    }
    context.use_private_key_file(impl.tlsFiles.keyFile, ssl::context::pem, error);
    if (error) {
      problem = "the TLS key " + impl.tlsFiles.keyFile + " cannot be used: " + error.message();
      return false;
    }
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
  impl.acceptor.open(endpoint.protocol(), error);
  if (!error) impl.acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) impl.acceptor.bind(endpoint, error);
  if (!error) impl.acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    problem = "cannot listen on " + where + ": " + error.message();
    error_code ignored;
    impl.acceptor.close(ignored);
    return false;
  }
  return true;
}

int HttpFront::port() const {
  error_code error;
  const auto endpoint = impl_->acceptor.local_endpoint(error);
  return error ? -1 : endpoint.port();
}

bool HttpFront::tls() const {
  return impl_->tlsContext.has_value();
}

void HttpFront::start() {
  Impl& impl = *impl_;
  impl.keepRunning.emplace(impl.io.get_executor());
  asio::dispatch(impl.acceptor.get_executor(), [&impl] { impl.accept(); });
  for (unsigned i = 0; i < std::max(1u, impl.limits.ioThreads); ++i) {
    impl.threads.emplace_back([&impl] { impl.io.run(); });
  }
}

void HttpFront::blocking(std::function<void()> work) {
  asio::post(impl_->pool, std::move(work));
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
  asio::dispatch(impl.acceptor.get_executor(), [&impl] {
    error_code ignored;
    impl.acceptor.close(ignored);
  });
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
  counters.accepted = impl_->accepted;
  counters.refusedTotal = impl_->refusedTotal;
  counters.refusedAddress = impl_->refusedAddress;
  counters.answers.assign(impl_->answers.begin(), impl_->answers.end());
  return counters;
}

}  // namespace kel::service
