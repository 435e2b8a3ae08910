// The HTTP client, in the shape of a classic handle-based client: a session (agent name), a
// connection (host and port) and a request on it, or a URL opened directly from the session.
//
// Upload road:   openSession -> connect -> openRequest -> addHeaders -> sendRequest
//                -> write ... write -> endRequest -> read ... read -> close (each handle)
// Download road: openSession -> openUrl -> read ... read -> close (each handle)
//
// Contract every backend keeps:
// - Nothing goes on the wire but the request line, the caller's header block and the body the
//   caller writes: no header of the client's own where the system's client allows it, no
//   Transfer-Encoding beside the caller's Content-Length, no Expect.
// - Connections are direct: no proxy is taken from the environment.
// - Only http and https are spoken, for URLs and for redirects alike.
// - Bytes are delivered as the server sent them, less the transfer coding (chunks); content
//   coding such as gzip is kept.
// - A stalled connection ends in a failure, never in a hang (connect time-out, low-speed limit).
// - Handles belong to the caller, who closes each one it got, children before parents or not:
//   closing a parent does not close its children.
// - Separate handles share nothing: calls on different threads may run at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "kel.h"
#include "platform/last_error.h"

namespace kel::platform {

struct HttpObject;  // defined by each backend
using HttpHandle = HttpObject*;

// Request flags, passed through to clients that know them.
inline constexpr std::uint32_t kHttpFlagReload = 0x80000000;         // never answer from a cache
inline constexpr std::uint32_t kHttpFlagPragmaNoCache = 0x00000100;  // send a no-cache pragma

enum class HttpScheme { Http, Https };

// Where Http::writeFrom takes body bytes from: it puts them straight into the buffer the client
// offers, so that they are not copied on their way to the wire.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Puts exactly count bytes, the next of the body, into buffer, or points data at where it
  // holds them (valid until the next call); data is buffer unless moved. False when it cannot.
  virtual bool fill(void* buffer, std::size_t count, const void*& data) = 0;
};

// Where Http::readTo delivers the answer's body: each piece where the client holds it.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Takes the next count bytes of the body (count > 0); false when it cannot.
  virtual bool take(const void* data, std::size_t count) = 0;
};

class Http {
 public:
  virtual ~Http() = default;

  // A session with this agent name; null on failure.
  virtual HttpHandle openSession(const KelChar* agent) = 0;
  // A connection object for host:port; no traffic yet. Null on failure.
  virtual HttpHandle connect(HttpHandle session, const KelChar* host, std::uint16_t port,
                             HttpScheme scheme) = 0;
  // A request for verb and objectPath on the connection. acceptTypes is a list closed by a null
  // entry. Null on failure.
  virtual HttpHandle openRequest(HttpHandle connection, const KelChar* verb,
                                 const KelChar* objectPath, const KelChar* const* acceptTypes,
                                 std::uint32_t flags) = 0;
  // Adds a block of header lines, each ending in CR LF, sent exactly as given.
  virtual bool addHeaders(HttpHandle request, const KelChar* headers) = 0;
  // Begins the request: connects and sends the head. The body of exactly totalLength bytes
  // follows through write. False when the server cannot be reached.
  virtual bool sendRequest(HttpHandle request, std::uint64_t totalLength) = 0;
  // Sends count body bytes (0 is allowed and sends nothing). The client may gather writes before
  // they go out. Once the server has answered early, further bytes are accepted and dropped.
  // False on a transport failure.
  virtual bool write(HttpHandle request, const void* data, std::size_t count) = 0;
  // Sends the next count body bytes, which source puts where the client wants them, in pieces of
  // the client's choosing, each asked for once the one before is on its way. buffer, of capacity
  // bytes (at least 1), is the room a client without a buffer of its own to offer fills instead;
  // its pieces are then at most capacity bytes, each passed to write. False when the source
  // failed (it is asked for nothing more, and the request is then unusable) or on a transport
  // failure, as write. A client may stop asking once the server has answered early.
  virtual bool writeFrom(HttpHandle request, BodySource& source, std::uint64_t count, void* buffer,
                         std::size_t capacity);
  // Ends the request: flushes what was written and waits for the answer's head. False when no
  // answer arrived (connection closed or reset, time-out).
  virtual bool endRequest(HttpHandle request) = 0;
  // Reads up to capacity bytes of the answer's body from a request or URL handle; bytesRead is 0
  // at the end. False when the body breaks off.
  virtual bool read(HttpHandle handle, void* buffer, std::size_t capacity,
                    std::size_t& bytesRead) = 0;
  // Reads like read, but may hand out the bytes where the client holds them instead of copying
  // them into buffer (which must still hold capacity bytes): data points at the bytesRead bytes,
  // valid until the next call on the handle. Copied, a piece is at most capacity bytes; handed
  // out, it is as much of the body as the client holds at once, which may be more (at most the
  // client's receive stage). Either way the pieces, joined, are the body read would give.
  virtual bool readView(HttpHandle handle, void* buffer, std::size_t capacity, const void*& data,
                        std::size_t& bytesRead) {
    data = buffer;
    return read(handle, buffer, capacity, bytesRead);
  }
  // Reads the rest of the answer's body from a request or URL handle and hands it to sink piece
  // by piece, the pieces joined being the body read would give. buffer, of capacity bytes (at
  // least 1), is what readView is given by a client that has nowhere of its own to deliver from.
  // False when the body breaks off or sink refuses a piece (nothing more is then handed to it).
  virtual bool readTo(HttpHandle handle, BodySink& sink, void* buffer, std::size_t capacity);
  // Opens url (http or https, redirects followed) and waits for the answer's head. Null when the
  // URL is malformed, of another scheme, or cannot be reached.
  virtual HttpHandle openUrl(HttpHandle session, const KelChar* url, std::uint32_t flags) = 0;
  // Releases a handle; null is ignored.
  virtual void close(HttpHandle handle) = 0;

  // The cause of the last failed call on handle; with a null handle, of this thread's last call
  // that returned no handle (see last_error.h). Clients that record nothing report
  // ErrorSource::None.
  virtual LastError lastError(HttpHandle /*handle*/) const { return {}; }
};

// How long a stalled exchange may go on before it fails. Each backend says how it applies them.
struct HttpLimits {
  // Time allowed to reach the server (name resolution, TCP and TLS handshakes).
  std::chrono::milliseconds connectTimeout{60000};
  // An exchange whose rate stays below one byte a second for this long fails (whole seconds).
  std::chrono::seconds lowSpeedTime{60};
};

// The system's HTTP client with its default time-outs.
Http& systemHttp();

// Starts the system's network layer for the whole process. The library calls it when it is
// loaded and stopNetwork when it is unloaded. The libcurl client also calls it from every
// openSession, so that a session opened without the library's load (a test, a benchmark) finds
// the layer started; there only the first call starts the layer, and later ones report how that
// start went. When the start fails, every session fails to open.
bool startNetwork();
void stopNetwork();

}  // namespace kel::platform
