// The HTTP client over WinINet. systemHttp() is one of these with the default limits; tests make
// their own with shorter ones.
#pragma once

#include "platform/http.h"

namespace kel::platform {

// Each operation is the WinINet call of its name with the caller's arguments; around it the
// backend keeps what WinINet does not of the contract and of the library's codes:
// - Sessions are opened with direct access. The named-proxy access type with no proxy name,
//   which older WinINet builds read as "take the proxy from the registry", is refused by today's
//   WinINet and by Wine's (ERROR_INVALID_PARAMETER); direct access is accepted by both and is
//   what the contract asks for.
// - WinINet adds lines of its own beside the caller's header block where it has no switch to
//   leave them out: an Accept line from the accept types, "Pragma: no-cache" from the flag
//   kHttpFlagPragmaNoCache, and a User-Agent line from the session's agent name on a URL opened
//   from the session. The body goes out with the caller's Content-Length: WinINet applies no
//   chunked coding of its own, whatever the send flags say.
// - Time-outs: the session sets WinINet's connect time-out to limits.connectTimeout and its send
//   and receive time-outs to limits.lowSpeedTime, so that one socket operation that moves nothing
//   for that long fails. Beside them, a request or URL whose body moves fewer than lowSpeedTime
//   bytes in lowSpeedTime seconds fails (checked at each write and each read: a body that drips
//   slower than a byte a second fails within that time of the drip's start).
// - WinINet follows no redirect: a request's 3xx answer is the answer, and a URL's redirects are
//   followed here, at most 10 and only to http and https. A URL is taken apart, and a Location
//   resolved, by url.h's rules (those of the libcurl backend), not WinINet's; every 3xx with a
//   Location that is not empty is a redirect.
// - A request or URL has a connection of its own: WinINet keeps idle connections for reuse
//   whenever an answer allows it, so they are closed before each request goes out and when a
//   request or URL is closed.
// - An answer counts only with a whole head, as far as WinINet lets it be told: a head whose
//   status is interim (1xx) is no answer (WinINet itself skips 100 Continue), nor is one whose
//   body length cannot be known, nor one whose body runs to the close of the connection and
//   ends at once (how WinINet presents a connection that closed inside the head, or before any
//   answer), nor WinINet's stand-in for a head without a status line (HTTP/1.0 200 OK, no
//   field), nor one out of the bounds of http_head.h (as far as WinINet shows a line: its first
//   4095 bytes), nor one whose transfer coding is other than chunked alone.
// - A body ends where its framing says: chunks win over a Content-Length; a length ends the body
//   and nothing after it is read; 204, 304 and HEAD answers have none. A body that ends short of
//   its length fails the read that finds its end, after the bytes that came. WinINet presents
//   chunks cut short, and chunk framing it cannot read, as a complete body.
// - A write fails once the server has closed the connection, also after an early answer; a
//   server that answers early and goes on reading the body has its answer read at the end.
// - An IPv6 literal host may come bracketed; WinINet takes it bare.
// - Each handle records the Windows error of its last failed call (or the AnswerFault of an
//   answer refused here); a call that returns no handle leaves it with the calling thread.
class WinInetHttp final : public Http {
 public:
  explicit WinInetHttp(HttpLimits limits = {}) : limits_(limits) {}

  HttpHandle openSession(const KelChar* agent) override;
  HttpHandle connect(HttpHandle session, const KelChar* host, std::uint16_t port,
                     HttpScheme scheme) override;
  HttpHandle openRequest(HttpHandle connection, const KelChar* verb, const KelChar* objectPath,
                         const KelChar* const* acceptTypes, std::uint32_t flags) override;
  bool addHeaders(HttpHandle request, const KelChar* headers) override;
  bool sendRequest(HttpHandle request, std::uint64_t totalLength) override;
  bool write(HttpHandle request, const void* data, std::size_t count) override;
  bool endRequest(HttpHandle request) override;
  bool read(HttpHandle handle, void* buffer, std::size_t capacity, std::size_t& bytesRead) override;
  HttpHandle openUrl(HttpHandle session, const KelChar* url, std::uint32_t flags) override;
  void close(HttpHandle handle) override;
  LastError lastError(HttpHandle handle) const override;

 private:
  HttpLimits limits_;
};

}  // namespace kel::platform
