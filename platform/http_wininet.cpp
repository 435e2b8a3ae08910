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
// - An IPv6 literal host may come bracketed; WinINet takes it bare.
// - An answer whose head has a Content-Length that cannot be read, overflows, or differs from
//   another is no answer: endRequest fails and openUrl returns null, as with libcurl.
// - Each handle records the Windows error of its last failed call; a call that returns no
//   handle leaves it with the calling thread.
#include <windows.h>
#include <wininet.h>
#include <winsock2.h>

#include <algorithm>
#include <new>
#include <string>

#include "platform/http.h"
#include "platform/http_head.h"
#include "platform/win32_text.h"

namespace kel::platform {

struct HttpObject {
  HINTERNET handle;
  HttpScheme scheme;  // of a connection and its requests
  LastError lastError;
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

// Why the last call of this thread that returned no handle failed.
thread_local LastError unownedError;

LastError windowsError(DWORD error) {
  return {ErrorSource::Windows, static_cast<std::int64_t>(error)};
}

HttpHandle failUnowned(LastError error) {
  unownedError = error;
  return nullptr;
}

// Records the thread's last Windows error on object; returns false for the caller to return.
bool fail(HttpObject* object, LastError error) {
  object->lastError = error;
  return false;
}
bool failWithLastError(HttpObject* object) {
  return fail(object, windowsError(::GetLastError()));
}

HttpHandle wrap(HINTERNET handle, HttpScheme scheme) {
  if (handle == nullptr) return failUnowned(windowsError(::GetLastError()));
  auto* object = new (std::nothrow) HttpObject{handle, scheme, {}};
  if (object == nullptr) {
    // Nothing more to report than the missing memory.
    ::InternetCloseHandle(handle);
    return failUnowned(windowsError(ERROR_NOT_ENOUGH_MEMORY));
  }
  return object;
}

// Whether the answer's head on handle has a body length that can be known: every Content-Length
// line readable and all of them equal.
bool bodyLengthKnown(HINTERNET handle) {
  ContentLengthCheck check;
  for (DWORD index = 0;;) {
    wchar_t value[64];
    DWORD size = sizeof value;
    const DWORD asked = index;
    if (!::HttpQueryInfoW(handle, HTTP_QUERY_CONTENT_LENGTH, value, &size, &index)) {
      // No further line; a line too long for the buffer holds no readable length.
      return ::GetLastError() != ERROR_INSUFFICIENT_BUFFER && !check.malformed();
    }
    std::string narrowValue;
    for (DWORD i = 0; i < size / sizeof(wchar_t); ++i) {
      narrowValue.push_back(value[i] < 0x80 ? static_cast<char>(value[i]) : '?');
    }
    if (!check.add(narrowValue)) return false;
    if (index == asked) return true;  // the client names no further line
  }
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
    if (session == nullptr || host == nullptr) {
      return failUnowned(windowsError(ERROR_INVALID_PARAMETER));
    }
    std::u16string name(host);
    if (name.size() > 2 && name.front() == u'[' && name.back() == u']') {
      name = name.substr(1, name.size() - 2);
    }
    return wrap(::InternetConnectW(session->handle, asWide(name.c_str()), port, L"", L"",
                                   INTERNET_SERVICE_HTTP, 0, kConnectionContext),
                scheme);
  }

  HttpHandle openRequest(HttpHandle connection, const KelChar* verb, const KelChar* objectPath,
                         const KelChar* const* acceptTypes, std::uint32_t flags) override {
    if (connection == nullptr) return failUnowned(windowsError(ERROR_INVALID_HANDLE));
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
                                    HTTP_ADDREQ_FLAG_ADD) ||
           failWithLastError(request);
  }

  bool sendRequest(HttpHandle request, std::uint64_t totalLength) override {
    if (request == nullptr) return false;
    if (totalLength > MAXDWORD) return fail(request, windowsError(ERROR_INVALID_PARAMETER));
    INTERNET_BUFFERSW body{};
    body.dwStructSize = sizeof body;
    body.dwBufferTotal = static_cast<DWORD>(totalLength);
    return ::HttpSendRequestExW(request->handle, &body, nullptr, kSendFlags, 0) ||
           failWithLastError(request);
  }

  bool write(HttpHandle request, const void* data, std::size_t count) override {
    if (request == nullptr) return false;
    const auto* bytes = static_cast<const char*>(data);
    while (count > 0) {
      DWORD put = 0;
      if (!::InternetWriteFile(request->handle, bytes,
                               static_cast<DWORD>(std::min(count, kMaxPiece)), &put)) {
        return failWithLastError(request);
      }
      if (put == 0) return fail(request, windowsError(ERROR_CONNECTION_ABORTED));
      bytes += put;
      count -= put;
    }
    return true;
  }

  bool endRequest(HttpHandle request) override {
    if (request == nullptr) return false;
    if (!::HttpEndRequestW(request->handle, nullptr, kEndFlags, 0)) {
      return failWithLastError(request);
    }
    return bodyLengthKnown(request->handle) ||
           fail(request, answerError(AnswerFault::ContentLength));
  }

  bool read(HttpHandle handle, void* buffer, std::size_t capacity,
            std::size_t& bytesRead) override {
    if (handle == nullptr) return false;
    DWORD got = 0;
    if (!::InternetReadFile(handle->handle, buffer,
                            static_cast<DWORD>(std::min(capacity, kMaxPiece)), &got)) {
      return failWithLastError(handle);
    }
    bytesRead = got;
    return true;
  }

  HttpHandle openUrl(HttpHandle session, const KelChar* url, std::uint32_t flags) override {
    if (session == nullptr || url == nullptr || !isHttpUrl(asWide(url))) {
      return failUnowned(windowsError(ERROR_INTERNET_INVALID_URL));
    }
    HttpHandle document = wrap(
        ::InternetOpenUrlW(session->handle, asWide(url), nullptr, 0, flags, 0), HttpScheme::Http);
    if (document != nullptr && !bodyLengthKnown(document->handle)) {
      close(document);
      return failUnowned(answerError(AnswerFault::ContentLength));
    }
    return document;
  }

  void close(HttpHandle handle) override {
    if (handle == nullptr) return;
    // A handle that cannot be closed has no one left to tell.
    ::InternetCloseHandle(handle->handle);
    delete handle;
  }

  LastError lastError(HttpHandle handle) const override {
    return handle != nullptr ? handle->lastError : unownedError;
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
