// The HTTP client over WinINet. Each operation is one WinINet call with the caller's arguments;
// the backend adds only what WinINet needs to reach the same server the caller names.
//
// Beside the contract of Http:
// - Sessions are opened with direct access. The named-proxy access type with no proxy name,
//   which older WinINet builds read as "take the proxy from the registry", is refused by today's
//   WinINet and by Wine's (ERROR_INVALID_PARAMETER); direct access is accepted by both and is
//   what the contract asks for.
// - WinINet adds lines of its own beside the caller's header block where it has no switch to
//   leave them out: an Accept line from the accept types, "Pragma: no-cache" from the flag
//   kHttpFlagPragmaNoCache, and a User-Agent line from the session's agent name on a URL opened
//   from the session. The body goes out with the caller's Content-Length: WinINet applies no
//   chunked coding of its own, whatever the send flags say.
// - The time-outs are WinINet's defaults; none is set here.
// - A write fails once the server has closed the connection, also after an early answer; a
//   server that answers early and goes on reading the body has its answer read at the end.
#include <windows.h>
#include <wininet.h>
#include <winsock2.h>

#include <algorithm>
#include <new>

#include "platform/http.h"
#include "platform/win32_text.h"

namespace kel::platform {

struct HttpObject {
  HINTERNET handle;
  HttpScheme scheme;  // of a connection and its requests
};

namespace {

// Context value of a connection; requests and URLs carry 0.
constexpr DWORD_PTR kConnectionContext = 1;
// Begin a request whose body follows through InternetWriteFile and which HttpEndRequestW ends;
// the chunked bit is the request's own way of saying that the body is streamed.
constexpr DWORD kSendFlags = HSR_INITIATE | HSR_CHUNKED;
constexpr DWORD kEndFlags = HSR_INITIATE;
// Largest piece handed to one InternetWriteFile or InternetReadFile.
constexpr std::size_t kMaxPiece = 1u << 30;

HttpHandle wrap(HINTERNET handle, HttpScheme scheme) {
  if (handle == nullptr) return nullptr;
  auto* object = new (std::nothrow) HttpObject{handle, scheme};
  if (object == nullptr) ::InternetCloseHandle(handle);
  return object;
}

// True when url names the http or https scheme.
bool isHttpUrl(const wchar_t* url) {
  URL_COMPONENTSW parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = 1;  // ask for the scheme only
  if (!::InternetCrackUrlW(url, 0, 0, &parts)) return false;
  return parts.nScheme == INTERNET_SCHEME_HTTP || parts.nScheme == INTERNET_SCHEME_HTTPS;
}

class WinInetHttp final : public Http {
 public:
  HttpHandle openSession(const KelChar* agent) override {
    return wrap(::InternetOpenW(asWide(agent), INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0),
                HttpScheme::Http);
  }

  HttpHandle connect(HttpHandle session, const KelChar* host, std::uint16_t port,
                     HttpScheme scheme) override {
    if (session == nullptr || host == nullptr) return nullptr;
    return wrap(::InternetConnectW(session->handle, asWide(host), port, L"", L"",
                                   INTERNET_SERVICE_HTTP, 0, kConnectionContext),
                scheme);
  }

  HttpHandle openRequest(HttpHandle connection, const KelChar* verb, const KelChar* objectPath,
                         const KelChar* const* acceptTypes, std::uint32_t flags) override {
    if (connection == nullptr) return nullptr;
    DWORD requestFlags = flags;
    if (connection->scheme == HttpScheme::Https) requestFlags |= INTERNET_FLAG_SECURE;
    // WinINet reads the accept-type list and never writes it.
    auto* types = const_cast<LPCWSTR*>(reinterpret_cast<const wchar_t* const*>(acceptTypes));
    return wrap(::HttpOpenRequestW(connection->handle, asWide(verb), asWide(objectPath), nullptr,
                                   nullptr, types, requestFlags, 0),
                connection->scheme);
  }

  bool addHeaders(HttpHandle request, const KelChar* headers) override {
    if (request == nullptr) return false;
    return ::HttpAddRequestHeadersW(request->handle, asWide(headers), static_cast<DWORD>(-1),
                                    HTTP_ADDREQ_FLAG_ADD) != FALSE;
  }

  bool sendRequest(HttpHandle request, std::uint64_t totalLength) override {
    if (request == nullptr || totalLength > MAXDWORD) return false;
    INTERNET_BUFFERSW body{};
    body.dwStructSize = sizeof body;
    body.dwBufferTotal = static_cast<DWORD>(totalLength);
    return ::HttpSendRequestExW(request->handle, &body, nullptr, kSendFlags, 0) != FALSE;
  }

  bool write(HttpHandle request, const void* data, std::size_t count) override {
    if (request == nullptr) return false;
    const auto* bytes = static_cast<const char*>(data);
    while (count > 0) {
      DWORD put = 0;
      if (!::InternetWriteFile(request->handle, bytes,
                               static_cast<DWORD>(std::min(count, kMaxPiece)), &put) ||
          put == 0) {
        return false;
      }
      bytes += put;
      count -= put;
    }
    return true;
  }

  bool endRequest(HttpHandle request) override {
    if (request == nullptr) return false;
    return ::HttpEndRequestW(request->handle, nullptr, kEndFlags, 0) != FALSE;
  }

  bool read(HttpHandle handle, void* buffer, std::size_t capacity,
            std::size_t& bytesRead) override {
    if (handle == nullptr) return false;
    DWORD got = 0;
    if (!::InternetReadFile(handle->handle, buffer,
                            static_cast<DWORD>(std::min(capacity, kMaxPiece)), &got)) {
      return false;
    }
    bytesRead = got;
    return true;
  }

  HttpHandle openUrl(HttpHandle session, const KelChar* url, std::uint32_t flags) override {
    if (session == nullptr || url == nullptr || !isHttpUrl(asWide(url))) return nullptr;
    return wrap(::InternetOpenUrlW(session->handle, asWide(url), nullptr, 0, flags, 0),
                HttpScheme::Http);
  }

  void close(HttpHandle handle) override {
    if (handle == nullptr) return;
    ::InternetCloseHandle(handle->handle);
    delete handle;
  }
};

}  // namespace

Http& systemHttp() {
  static WinInetHttp http;
  return http;
}

// The network layer here is Windows Sockets, which WinINet runs on.
bool startNetwork() {
  WSADATA details{};
  return ::WSAStartup(MAKEWORD(2, 2), &details) == 0;
}

void stopNetwork() {
  ::WSACleanup();
}

}  // namespace kel::platform
