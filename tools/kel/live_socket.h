// kel's WebSocket to the service's live transcription: ws:// for an http service, wss:// (TLS,
// the certificate verified against OpenSSL's default store, which SSL_CERT_FILE and
// SSL_CERT_DIR name) for an https one. Boost.Beast on a thread of its own: the caller sends text
// messages from its thread and takes what came, in order, from a queue, waiting as long as it
// chooses; nothing it does blocks on the network.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace kel::tool {

// What happened on the socket, in the order it happened.
struct SocketEvent {
  enum class Kind {
    Opened,   // the session is open: messages may be sent
    Message,  // a text message from the service, in text
    Refused,  // the service answered the upgrade with an HTTP status (in status) and body (text)
    Closed,   // the socket is closed: by the service (its reason in text) or after close()
    Failed,   // the connection failed or broke off; why in text
  };
  Kind kind = Kind::Failed;
  std::string text;
  int status = 0;
};

// Where a service URL's live transcription is: the parts of ws[s]://host[:port]/prefix/v1/...
struct SocketAddress {
  bool tls = false;
  std::string host;       // as it goes to the resolver and into SNI: an IPv6 literal unbracketed
  std::string port;       // the URL's, or the scheme's own
  std::string authority;  // the Host header: host[:port] as the URL has it
  std::string target;     // the path and query of the request
};

// The address of path (which starts with "/") below the service at url (http or https, with an
// optional path of its own); nothing when url is not such a URL.
std::optional<SocketAddress> socketAddress(const std::string& url, const std::string& path);

class LiveSocket {
 public:
  // Starts connecting at once; bearer goes in the Authorization header of the upgrade.
  LiveSocket(const SocketAddress& address, const std::string& bearer);
  ~LiveSocket();
  LiveSocket(const LiveSocket&) = delete;
  LiveSocket& operator=(const LiveSocket&) = delete;

  // Queues a text message; sent once the session is open, in order.
  void send(std::string text);
  // Closes the socket normally once what is queued has been sent.
  void close();
  // The next event, waiting up to wait for one.
  std::optional<SocketEvent> next(std::chrono::milliseconds wait);
  // Bytes queued and not yet written: the service is slower than what is sent.
  std::size_t backlog() const;

  // Its parts, in live_socket.cpp.
  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace kel::tool
