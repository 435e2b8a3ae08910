// The socket's parts: a session template over the plain and the TLS stream, run on one I/O
// thread; every operation of a session happens on that thread, so the session needs no lock.
// Only the event queue and the backlog count are shared with the caller's thread.
#include "tools/kel/live_socket.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "kel.h"

namespace kel::tool {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// The connection, the TLS handshake and the upgrade each get this long; an open session that
// hears nothing for this long pings the service, and gives up after as long again.
constexpr std::chrono::seconds kStepTimeout{30};
// The longest message taken from the service: its events are small JSON documents.
constexpr std::size_t kLongestMessage = 1 << 20;

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

// Splits the URL by hand into scheme, authority and prefix, and refuses what it cannot place. With
// https, a rest of "h:8443/api/" and the path "/v1/x", it yields host "h", port "8443", authority
// "h:8443" and target "/api/v1/x".
std::optional<SocketAddress> socketAddress(const std::string& url, const std::string& path) {
  SocketAddress address;
  std::string rest;
  if (url.rfind("http://", 0) == 0) {
    rest = url.substr(7);
  } else if (url.rfind("https://", 0) == 0) {
    address.tls = true;
    rest = url.substr(8);
  } else {
    return std::nullopt;
  }
  const auto slash = rest.find('/');
  address.authority = rest.substr(0, slash);
  std::string prefix = slash == std::string::npos ? "" : rest.substr(slash);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  // The path is appended to the prefix, so a query or fragment here would swallow it.
  if (prefix.find_first_of("?#") != std::string::npos) return std::nullopt;
  const std::string& authority = address.authority;
  // User information is refused: "u:p@h" would otherwise split at its first colon into host "u"
  // and port "p@h".
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
  std::string portText;
  // An IPv6 literal has colons of its own, so the port is looked for only after the bracket:
  // "[::1]:8080" gives host "::1" and port "8080", while the authority keeps the brackets.
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    address.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      portText = authority.substr(close + 2);
    }
  } else {
    const auto colon = authority.find(':');
    address.host = authority.substr(0, colon);
    if (colon != std::string::npos) portText = authority.substr(colon + 1);
  }
  if (address.host.empty()) return std::nullopt;
  if (!portText.empty()) {
    // The order of these tests matters: at most five characters, all of them digits, means
    // std::stoi can neither throw nor overflow.
    if (portText.size() > 5 ||
        !std::all_of(portText.begin(), portText.end(),
                     [](unsigned char c) { return std::isdigit(c); }) ||
        std::stoi(portText) == 0 || std::stoi(portText) > 65535) {
      return std::nullopt;
    }
  }
  address.port = !portText.empty() ? portText : address.tls ? "443" : "80";
  address.target = prefix + path;
  return address;
}

// Owned by LiveSocket and reached by both threads. The mutex guards events and backlog; the
// session is built before the thread starts and destroyed after it is joined, and in between only
// the I/O thread touches it.
struct LiveSocket::State {
  net::io_context io;
  net::ssl::context tls{net::ssl::context::tls_client};
  std::thread thread;

  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<SocketEvent> events;
  std::size_t backlog = 0;

  // The session, on the I/O thread only.
  struct Session {
    virtual ~Session() = default;
    virtual void send(std::string text) = 0;
    virtual void close() = 0;
  };
  std::unique_ptr<Session> session;

  void push(SocketEvent event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
    arrived.notify_all();
  }
  void written(std::size_t bytes) {
    std::lock_guard lock(mutex);
    // The count is unsigned, so the subtraction is capped to keep it from wrapping below zero.
    backlog -= std::min(backlog, bytes);
  }
};

namespace {

// Each step starts the next from its completion handler: resolve, connect, secure, upgrade,
// opened, then a read that renews itself beside one write at a time. Any failure leads to end().
// The handlers hold a bare this, so the session must outlive the running of the I/O context.
template <class Socket>
class Session final : public LiveSocket::State::Session {
 public:
  Session(LiveSocket::State& state, SocketAddress address, std::string bearer)
      : state_(state),
        address_(std::move(address)),
        bearer_(std::move(bearer)),
        resolver_(state.io),
        socket_(make(state)) {
    resolver_.async_resolve(address_.host, address_.port,
                            [this](beast::error_code error, tcp::resolver::results_type found) {
                              if (error) return fail("the host name does not resolve", error);
                              connect(found);
                            });
  }

  // Beast allows one write at a time, so a text sent before the session opens or during a write
  // only joins the queue; opened() or the write's handler picks it up.
  void send(std::string text) override {
    writes_.push_back(std::move(text));
    if (open_ && !writing_) writeNext();
  }

  // Only records the wish while the session is opening or a write is under way; opened() or the
  // last write's handler then calls closeNow(), so the queue goes out first.
  void close() override {
    closing_ = true;
    if (open_ && !writing_) closeNow();
  }

 private:
  static Socket make(LiveSocket::State& state) {
    if constexpr (std::is_same_v<Socket, TlsSocket>) {
      return Socket(state.io, state.tls);
    } else {
      return Socket(state.io);
    }
  }

  void connect(const tcp::resolver::results_type& found) {
    beast::get_lowest_layer(socket_).expires_after(kStepTimeout);
    beast::get_lowest_layer(socket_).async_connect(
        found, [this](beast::error_code error, const tcp::endpoint&) {
          if (error) return fail("no connection", error);
          secure();
        });
  }

  void secure() {
    if constexpr (std::is_same_v<Socket, TlsSocket>) {
      auto& tls = socket_.next_layer();
      // The name the certificate must carry, and the name sent for the service to pick one by.
      if (::SSL_set_tlsext_host_name(tls.native_handle(), address_.host.c_str()) != 1) {
        // This failure comes from OpenSSL rather than Asio, so there is no error code to pass and
        // fail() reports the text alone.
        return fail("the host name cannot be sent in TLS", {});
      }
      tls.set_verify_mode(net::ssl::verify_peer);
      // verify_peer alone would accept a valid certificate issued for any other host; this
      // callback also ties it to the name that was asked for.
      tls.set_verify_callback(net::ssl::host_name_verification(address_.host));
      // Replaces the deadline set for the connect, so the handshake gets a full term of its own.
      beast::get_lowest_layer(socket_).expires_after(kStepTimeout);
      tls.async_handshake(net::ssl::stream_base::client, [this](beast::error_code error) {
        if (error) return fail("the TLS handshake failed", error);
        upgrade();
      });
    } else {
      upgrade();
    }
  }

  void upgrade() {
    // The WebSocket stream keeps its own timeouts from here on; the deadline left from the step
    // before would otherwise cut off the open session.
    beast::get_lowest_layer(socket_).expires_never();
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = kStepTimeout;
    timeout.idle_timeout = kStepTimeout;
    timeout.keep_alive_pings = true;
    socket_.set_option(timeout);
    socket_.read_message_max(kLongestMessage);
    socket_.set_option(websocket::stream_base::decorator([this](websocket::request_type& request) {
      request.set(http::field::authorization, "Bearer " + bearer_);
      request.set(http::field::user_agent, "kel/" KEL_VERSION_STRING);
    }));
    // The service's answer is kept in response_, so that a refused upgrade, a 401 for example, can
    // hand its status and body to the caller.
    socket_.async_handshake(response_, address_.authority, address_.target,
                            [this](beast::error_code error) {
                              if (error == websocket::error::upgrade_declined) {
                                return end({SocketEvent::Kind::Refused, response_.body(),
                                            static_cast<int>(response_.result_int())});
                              }
                              if (error) return fail("the WebSocket handshake failed", error);
                              opened();
                            });
  }

  void opened() {
    open_ = true;
    socket_.text(true);
    // Pushed before the first read starts, so that Opened comes ahead of every Message in the
    // queue.
    state_.push({SocketEvent::Kind::Opened, {}, 101});
    read();
    if (!writes_.empty()) {
      writeNext();
    } else if (closing_) {
      closeNow();
    }
  }

  // Keeps one read outstanding for as long as the session lasts. Beast also handles pings and the
  // service's close frame inside it, so it has to run even when no message is expected.
  void read() {
    socket_.async_read(received_, [this](beast::error_code error, std::size_t) {
      if (error == websocket::error::closed) {
        return end({SocketEvent::Kind::Closed, std::string(socket_.reason().reason.c_str()), 0});
      }
      if (error) return fail("the connection broke off", error);
      state_.push({SocketEvent::Kind::Message, beast::buffers_to_string(received_.data()), 0});
      // The buffer appends, so without this the next message would arrive joined to this one.
      received_.consume(received_.size());
      read();
    });
  }

  // The buffer refers to the front of the queue without copying it, so that text must stay in
  // place until the handler pops it. Its size is taken before the pop and leaves the backlog even
  // when the write failed.
  void writeNext() {
    writing_ = true;
    socket_.async_write(net::buffer(writes_.front()), [this](beast::error_code error, std::size_t) {
      writing_ = false;
      state_.written(writes_.front().size());
      writes_.pop_front();
      if (error) return fail("sending failed", error);
      if (!writes_.empty()) {
        writeNext();
      } else if (closing_) {
        closeNow();
      }
    });
  }

  void closeNow() {
    if (closeSent_) return;
    closeSent_ = true;
    socket_.async_close(websocket::close_code::normal, [this](beast::error_code error) {
      if (error) return fail("closing failed", error);
      end({SocketEvent::Kind::Closed, {}, 0});
    });
  }

  // An empty error code yields just the text; otherwise the system's message follows it, as in "no
  // connection: Connection refused".
  void fail(const std::string& what, beast::error_code error) {
    end({SocketEvent::Kind::Failed, error ? what + ": " + error.message() : what, 0});
  }

  // The one last event of the session; what completes after it says nothing new.
  void end(SocketEvent event) {
    // During a close both the pending read and the close itself complete; whichever comes first
    // supplies the event. Clearing open_ keeps send() and close() from starting new operations
    // afterwards.
    if (ended_) return;
    ended_ = true;
    open_ = false;
    state_.push(std::move(event));
  }

  LiveSocket::State& state_;
  SocketAddress address_;
  std::string bearer_;
  tcp::resolver resolver_;
  Socket socket_;
  websocket::response_type response_;
  beast::flat_buffer received_;
  // A deque, because adding at the back leaves the front element, which a write may be using,
  // where it is.
  std::deque<std::string> writes_;
  bool open_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool closeSent_ = false;
  bool ended_ = false;
};

}  // namespace

// The session's constructor already starts the name lookup, but handlers run only inside io.run().
// Starting the thread last therefore means that state_->session is set before any handler or
// posted call can use it.
LiveSocket::LiveSocket(const SocketAddress& address, const std::string& bearer)
    : state_(std::make_unique<State>()) {
  state_->tls.set_default_verify_paths();
  if (address.tls) {
    state_->session = std::make_unique<Session<TlsSocket>>(*state_, address, bearer);
  } else {
    state_->session = std::make_unique<Session<PlainSocket>>(*state_, address, bearer);
  }
  state_->thread = std::thread([state = state_.get()] {
    // Keeps run() from returning when no operation is pending, so that later posts are still
    // carried out.
    auto work = net::make_work_guard(state->io);
    state->io.run();
  });
}

// The order is required: stop, join so that no handler is running, then destroy the session while
// its I/O context still exists. Texts still queued are dropped; to have them sent, call close()
// and wait for the last event first.
LiveSocket::~LiveSocket() {
  state_->io.stop();
  state_->thread.join();
  state_->session.reset();
}

void LiveSocket::send(std::string text) {
  {
    std::lock_guard lock(state_->mutex);
    // Counted before the post, so backlog() includes the text from the moment send() returns, even
    // while the session is still opening.
    state_->backlog += text.size();
  }
  net::post(state_->io, [state = state_.get(), text = std::move(text)]() mutable {
    state->session->send(std::move(text));
  });
}

void LiveSocket::close() {
  // Posted behind earlier sends, and one thread runs the posts in order, so those texts are all in
  // the session's queue when the close is seen.
  net::post(state_->io, [state = state_.get()] { state->session->close(); });
}

std::optional<SocketEvent> LiveSocket::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(state_->mutex);
  // The predicate absorbs spurious wakeups and returns at once when an event is already queued; a
  // wait of zero just polls. An empty result means that nothing came in time, not that the socket
  // is closed.
  if (!state_->arrived.wait_for(lock, wait, [&] { return !state_->events.empty(); })) {
    return std::nullopt;
  }
  SocketEvent event = std::move(state_->events.front());
  state_->events.pop_front();
  return event;
}

std::size_t LiveSocket::backlog() const {
  std::lock_guard lock(state_->mutex);
  return state_->backlog;
}

}  // namespace kel::tool
