// The HTTP client over WinINet (see http_wininet.h for what it keeps beside WinINet).
#include "platform/http_wininet.h"

#include <windows.h>
#include <wininet.h>
#include <winsock2.h>

#include <algorithm>
#include <cwctype>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_head.h"
#include "platform/win32_text.h"

namespace kel::platform {

namespace {

// Counts what moves through one exchange: fails once at least lowSpeedTime has passed since the
// last check point and fewer bytes moved than seconds passed (below one byte a second). A check
// point is taken whenever lowSpeedTime bytes have moved.
class Progress {
 public:
  void start(std::chrono::seconds window) {
    window_ = static_cast<ULONGLONG>(window.count());
    since_ = ::GetTickCount64();
    moved_ = 0;
  }
  // False when the exchange has been too slow.
  bool add(std::uint64_t bytes) {
    if (window_ == 0) return true;
    const ULONGLONG now = ::GetTickCount64();
    const ULONGLONG elapsed = now - since_;  // milliseconds
    moved_ += bytes;
    if (elapsed >= window_ * 1000 && moved_ * 1000 < elapsed) return false;
    if (moved_ >= window_) {
      since_ = now;
      moved_ = 0;
    }
    return true;
  }

 private:
  ULONGLONG window_ = 0;  // seconds, and the bytes they must move
  ULONGLONG since_ = 0;
  std::uint64_t moved_ = 0;
};

}  // namespace

struct HttpObject {
  HttpObject(HINTERNET internet, HttpScheme objectScheme, HttpLimits objectLimits)
      : handle(internet), scheme(objectScheme), limits(objectLimits) {}
  ~HttpObject() {
    // A handle that cannot be closed has no one left to tell.
    if (handle != nullptr) ::InternetCloseHandle(handle);
    if (connection != nullptr) ::InternetCloseHandle(connection);
  }
  HttpObject(const HttpObject&) = delete;
  HttpObject& operator=(const HttpObject&) = delete;

  HINTERNET handle;
  HINTERNET connection = nullptr;  // of a URL: the connection its request runs on
  HttpScheme scheme;               // of a connection and its requests
  HttpLimits limits;
  LastError lastError;

  // Of a request or URL: its verb, and the answer's body as counted so far.
  bool bodyless = false;  // a HEAD request: no answer has a body
  std::optional<std::uint64_t> length;
  std::uint64_t received = 0;
  bool ended = false;
  Progress progress;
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
constexpr int kMaxRedirects = 10;

// Why the last call of this thread that returned no handle failed.
thread_local LastError unownedError;

LastError windowsError(DWORD error) {
  return {ErrorSource::Windows, static_cast<std::int64_t>(error)};
}

HttpHandle failUnowned(LastError error) {
  unownedError = error;
  return nullptr;
}

// Records error on object; returns false for the caller to return.
bool fail(HttpObject* object, LastError error) {
  object->lastError = error;
  return false;
}
bool failWithLastError(HttpObject* object) {
  return fail(object, windowsError(::GetLastError()));
}

HttpHandle wrap(HINTERNET handle, HttpScheme scheme, const HttpLimits& limits) {
  if (handle == nullptr) return failUnowned(windowsError(::GetLastError()));
  auto* object = new (std::nothrow) HttpObject(handle, scheme, limits);
  if (object == nullptr) {
    // Nothing more to report than the missing memory.
    ::InternetCloseHandle(handle);
    return failUnowned(windowsError(ERROR_NOT_ENOUGH_MEMORY));
  }
  return object;
}

// Sets WinINet's time-outs on handle. They are set on the session and again on each request:
// Wine's WinINet passes only the connect time-out from a session on to its requests.
bool setTimeouts(HINTERNET handle, const HttpLimits& limits) {
  DWORD connect = static_cast<DWORD>(limits.connectTimeout.count());
  DWORD transfer = static_cast<DWORD>(limits.lowSpeedTime.count() * 1000);
  return ::InternetSetOptionW(handle, INTERNET_OPTION_CONNECT_TIMEOUT, &connect, sizeof connect) &&
         ::InternetSetOptionW(handle, INTERNET_OPTION_SEND_TIMEOUT, &transfer, sizeof transfer) &&
         ::InternetSetOptionW(handle, INTERNET_OPTION_RECEIVE_TIMEOUT, &transfer, sizeof transfer);
}

// A header of the answer as text; none when the answer has no such line.
std::optional<std::wstring> queryText(HINTERNET handle, DWORD query, DWORD index = 0) {
  std::wstring value(256, L'\0');
  for (;;) {
    DWORD size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    DWORD at = index;
    if (::HttpQueryInfoW(handle, query, value.data(), &size, &at)) {
      value.resize(size / sizeof(wchar_t));
      return value;
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    value.resize(size / sizeof(wchar_t) + 1);
  }
}

DWORD statusOf(HINTERNET handle) {
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!::HttpQueryInfoW(handle, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size,
                        nullptr)) {
    return 0;
  }
  return status;
}

// The answer's body length when its head can tell it: every Content-Length line readable and
// all of them equal. False when it cannot be known; length stays empty without a line.
bool bodyLength(HINTERNET handle, std::optional<std::uint64_t>& length) {
  ContentLengthCheck check;
  length.reset();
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
    length = parseContentLength(narrowValue);
    if (index == asked) return true;  // the client names no further line
  }
}

bool isChunked(HINTERNET handle) {
  const std::optional<std::wstring> coding = queryText(handle, HTTP_QUERY_TRANSFER_ENCODING);
  if (!coding) return false;
  std::wstring lower = *coding;
  for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(c));
  return lower.find(L"chunked") != std::wstring::npos;
}

// Takes the head WinINet has read as the answer, or refuses it (false, with the cause on
// object): an interim head, a body length that cannot be known, or a body that runs to the
// connection's close and ends at once, which is how WinINet shows a connection closed inside
// the head or before any answer.
bool takeAnswer(HttpObject* object) {
  object->received = 0;
  object->ended = false;
  const DWORD status = statusOf(object->handle);
  if (status == 0) return fail(object, answerError(AnswerFault::HeadCut));
  // WinINet answers a head without a status line with one of its own making and no field: such
  // a head is no answer (a server's own HTTP/1.0 answer without a single field is taken so too).
  if (queryText(object->handle, HTTP_QUERY_RAW_HEADERS_CRLF) == L"HTTP/1.0 200 OK\r\n\r\n") {
    return fail(object, answerError(AnswerFault::HeadCut));
  }
  if (status < 200) return fail(object, answerError(AnswerFault::Interim));
  if (!bodyLength(object->handle, object->length)) {
    return fail(object, answerError(AnswerFault::ContentLength));
  }
  const bool bodyless = object->bodyless || status == 204 || status == 304;
  if (bodyless) object->length = 0;
  if (!object->length && !isChunked(object->handle)) {
    DWORD available = 0;
    if (!::InternetQueryDataAvailable(object->handle, &available, 0, 0)) {
      return failWithLastError(object);
    }
    if (available == 0) return fail(object, answerError(AnswerFault::HeadCut));
  }
  object->progress.start(object->limits.lowSpeedTime);
  return true;
}

// True when url names the http or https scheme.
bool isHttpUrl(const wchar_t* url) {
  URL_COMPONENTSW parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = 1;  // ask for the scheme only
  if (!::InternetCrackUrlW(url, 0, 0, &parts)) return false;
  return parts.nScheme == INTERNET_SCHEME_HTTP || parts.nScheme == INTERNET_SCHEME_HTTPS;
}

bool isRedirect(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// location resolved against base; none when it cannot be.
std::optional<std::wstring> combine(const std::wstring& base, const std::wstring& location) {
  std::wstring url(base.size() + location.size() + 64, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD size = static_cast<DWORD>(url.size());
    if (::InternetCombineUrlW(base.c_str(), location.c_str(), url.data(), &size, 0)) {
      url.resize(size);
      return url;
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
    url.resize(size + 1);
  }
  return std::nullopt;
}

// The text of one part InternetCrackUrlW found.
std::wstring partOf(const wchar_t* text, DWORD length) {
  return text != nullptr ? std::wstring(text, length) : std::wstring();
}

// A GET of url (http or https) on a connection of its own, sent, its head read. This is what
// InternetOpenUrlW does, in steps, so that the request's time-outs can be set before it goes.
HttpHandle openGet(HttpObject* session, const std::wstring& url, DWORD flags) {
  URL_COMPONENTSW parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = 1;
  parts.dwExtraInfoLength = 1;
  if (!::InternetCrackUrlW(url.c_str(), 0, 0, &parts)) {
    return failUnowned(windowsError(::GetLastError()));
  }
  const bool https = parts.nScheme == INTERNET_SCHEME_HTTPS;
  const std::wstring host = partOf(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path = partOf(parts.lpszUrlPath, parts.dwUrlPathLength) +
                      partOf(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  HINTERNET connection = ::InternetConnectW(session->handle, host.c_str(), parts.nPort, nullptr,
                                            nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  if (connection == nullptr) return failUnowned(windowsError(::GetLastError()));
  const wchar_t* accept[] = {L"*/*", nullptr};
  HttpHandle document =
      wrap(::HttpOpenRequestW(connection, L"GET", path.c_str(), nullptr, nullptr, accept,
                              flags | (https ? INTERNET_FLAG_SECURE : 0), 0),
           https ? HttpScheme::Https : HttpScheme::Http, session->limits);
  if (document == nullptr) {
    ::InternetCloseHandle(connection);
    return nullptr;
  }
  document->connection = connection;
  if (!setTimeouts(document->handle, document->limits) ||
      !::HttpSendRequestW(document->handle, nullptr, 0, nullptr, 0)) {
    const DWORD error = ::GetLastError();
    delete document;
    return failUnowned(windowsError(error));
  }
  return document;
}

}  // namespace

HttpHandle WinInetHttp::openSession(const KelChar* agent) {
  HttpHandle session =
      wrap(::InternetOpenW(asWide(agent), INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0),
           HttpScheme::Http, limits_);
  if (session != nullptr && !setTimeouts(session->handle, limits_)) {
    const DWORD error = ::GetLastError();
    close(session);
    return failUnowned(windowsError(error));
  }
  return session;
}

HttpHandle WinInetHttp::connect(HttpHandle session, const KelChar* host, std::uint16_t port,
                                HttpScheme scheme) {
  if (session == nullptr || host == nullptr) {
    return failUnowned(windowsError(ERROR_INVALID_PARAMETER));
  }
  // An IPv6 literal goes to WinINet in brackets, as it stands in a URL: it then connects and
  // names it so on the Host line.
  std::u16string name(host);
  if (name.find(u':') != std::u16string::npos && name.front() != u'[') name = u"[" + name + u"]";
  return wrap(::InternetConnectW(session->handle, asWide(name.c_str()), port, L"", L"",
                                 INTERNET_SERVICE_HTTP, 0, kConnectionContext),
              scheme, session->limits);
}

HttpHandle WinInetHttp::openRequest(HttpHandle connection, const KelChar* verb,
                                    const KelChar* objectPath, const KelChar* const* acceptTypes,
                                    std::uint32_t flags) {
  if (connection == nullptr) return failUnowned(windowsError(ERROR_INVALID_HANDLE));
  // A 3xx answer to a request is its answer, as everywhere else.
  DWORD requestFlags = flags | INTERNET_FLAG_NO_AUTO_REDIRECT;
  if (connection->scheme == HttpScheme::Https) requestFlags |= INTERNET_FLAG_SECURE;
  // WinINet reads the accept-type list and never writes it.
  auto* types = const_cast<LPCWSTR*>(reinterpret_cast<const wchar_t* const*>(acceptTypes));
  HttpHandle request = wrap(::HttpOpenRequestW(connection->handle, asWide(verb), asWide(objectPath),
                                               nullptr, nullptr, types, requestFlags, 0),
                            connection->scheme, connection->limits);
  if (request == nullptr) return nullptr;
  request->bodyless = verb != nullptr && std::u16string_view(verb) == u"HEAD";
  if (!setTimeouts(request->handle, request->limits)) {
    const DWORD error = ::GetLastError();
    close(request);
    return failUnowned(windowsError(error));
  }
  return request;
}

bool WinInetHttp::addHeaders(HttpHandle request, const KelChar* headers) {
  if (request == nullptr) return false;
  return ::HttpAddRequestHeadersW(request->handle, asWide(headers), static_cast<DWORD>(-1),
                                  HTTP_ADDREQ_FLAG_ADD) ||
         failWithLastError(request);
}

bool WinInetHttp::sendRequest(HttpHandle request, std::uint64_t totalLength) {
  if (request == nullptr) return false;
  if (totalLength > MAXDWORD) return fail(request, windowsError(ERROR_INVALID_PARAMETER));
  INTERNET_BUFFERSW body{};
  body.dwStructSize = sizeof body;
  body.dwBufferTotal = static_cast<DWORD>(totalLength);
  if (!::HttpSendRequestExW(request->handle, &body, nullptr, kSendFlags, 0)) {
    return failWithLastError(request);
  }
  request->progress.start(request->limits.lowSpeedTime);
  return true;
}

bool WinInetHttp::write(HttpHandle request, const void* data, std::size_t count) {
  if (request == nullptr) return false;
  const auto* bytes = static_cast<const char*>(data);
  while (count > 0) {
    DWORD put = 0;
    if (!::InternetWriteFile(request->handle, bytes, static_cast<DWORD>(std::min(count, kMaxPiece)),
                             &put)) {
      return failWithLastError(request);
    }
    if (put == 0) return fail(request, windowsError(ERROR_CONNECTION_ABORTED));
    if (!request->progress.add(put)) return fail(request, windowsError(ERROR_INTERNET_TIMEOUT));
    bytes += put;
    count -= put;
  }
  return true;
}

bool WinInetHttp::endRequest(HttpHandle request) {
  if (request == nullptr) return false;
  if (!::HttpEndRequestW(request->handle, nullptr, kEndFlags, 0)) {
    return failWithLastError(request);
  }
  return takeAnswer(request);
}

bool WinInetHttp::read(HttpHandle handle, void* buffer, std::size_t capacity,
                       std::size_t& bytesRead) {
  bytesRead = 0;
  if (handle == nullptr) return false;
  if (buffer == nullptr || capacity == 0) {
    return fail(handle, windowsError(ERROR_INVALID_PARAMETER));
  }
  if (handle->ended) return true;
  // Waiting for what is there, then taking no more, returns as soon as bytes come: each piece
  // can be counted against the limits.
  DWORD available = 0;
  if (!::InternetQueryDataAvailable(handle->handle, &available, 0, 0)) {
    return failWithLastError(handle);
  }
  DWORD got = 0;
  if (available > 0 &&
      !::InternetReadFile(handle->handle, buffer,
                          static_cast<DWORD>(std::min<std::size_t>(
                              {capacity, static_cast<std::size_t>(available), kMaxPiece})),
                          &got)) {
    return failWithLastError(handle);
  }
  if (got == 0) {
    handle->ended = true;
    if (handle->length && handle->received < *handle->length) {
      return fail(handle, answerError(AnswerFault::BodyCut));
    }
    return true;
  }
  handle->received += got;
  if (!handle->progress.add(got)) return fail(handle, windowsError(ERROR_INTERNET_TIMEOUT));
  bytesRead = got;
  return true;
}

HttpHandle WinInetHttp::openUrl(HttpHandle session, const KelChar* url, std::uint32_t flags) {
  if (session == nullptr || url == nullptr || !isHttpUrl(asWide(url))) {
    return failUnowned(windowsError(ERROR_INTERNET_INVALID_URL));
  }
  // Redirects are followed here, so that their number and their schemes can be held.
  const DWORD openFlags = flags | INTERNET_FLAG_NO_AUTO_REDIRECT;
  std::wstring address(asWide(url));
  for (int redirects = 0;; ++redirects) {
    HttpHandle document = openGet(session, address, openFlags);
    if (document == nullptr) return nullptr;
    const DWORD status = statusOf(document->handle);
    const std::optional<std::wstring> location =
        isRedirect(status) ? queryText(document->handle, HTTP_QUERY_LOCATION) : std::nullopt;
    if (!location) {
      if (!takeAnswer(document)) {
        const LastError cause = document->lastError;
        close(document);
        return failUnowned(cause);
      }
      return document;
    }
    // A redirect's head is read as every head is: its length must be one that can be known.
    std::optional<std::uint64_t> length;
    const bool lengthKnown = bodyLength(document->handle, length);
    close(document);
    if (!lengthKnown) return failUnowned(answerError(AnswerFault::ContentLength));
    std::optional<std::wstring> next = combine(address, *location);
    if (redirects == kMaxRedirects || !next || !isHttpUrl(next->c_str())) {
      return failUnowned(answerError(AnswerFault::Redirect));
    }
    address = std::move(*next);
  }
}

void WinInetHttp::close(HttpHandle handle) {
  delete handle;
}

LastError WinInetHttp::lastError(HttpHandle handle) const {
  return handle != nullptr ? handle->lastError : unownedError;
}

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
