// The HTTP client over WinINet (see http_wininet.h for what it keeps beside WinINet).
#include "platform/http_wininet.h"

#include <windows.h>
#include <wininet.h>
#include <winsock2.h>

#include <algorithm>
#include <cctype>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_head.h"
#include "platform/url.h"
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
  bool exchange = false;  // a request or URL: its connection goes when it is closed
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

// What the backend reads off an answer's head itself, in one pass over WinINet's copy of it.
struct Head {
  std::optional<AnswerFault> fault;  // why the head is no usable answer
  std::optional<std::uint64_t> length;
  bool chunked = false;
  std::optional<std::string> location;  // of a 3xx answer, when not empty (its bytes)
};

// The narrow form of WinINet's wide copy of the answer's bytes: the inverse of how it widened
// them (the ANSI code page).
std::string narrowed(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(size, 0)), '\0');
  if (size > 0) {
    ::WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                          nullptr, nullptr);
  }
  return out;
}

// Reads the head line by line, once: its bounds, its framing and its Location. WinINet keeps only
// the first 4095 bytes of a longer line: the bounds are those of what it kept.
Head readHead(HINTERNET handle, DWORD status) {
  Head head;
  const std::string raw = narrowed(queryText(handle, HTTP_QUERY_RAW_HEADERS_CRLF).value_or(L""));
  if (raw.size() > kMaxHead) {
    head.fault = AnswerFault::HeadTooLarge;
    return head;
  }
  ContentLengthCheck length;
  std::string_view rest(raw);
  bool statusLine = true;
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::size_t lineSize = end == std::string_view::npos ? rest.size() : end + 2;
    const std::string_view line = rest.substr(0, lineSize);
    rest.remove_prefix(lineSize);
    if (line.size() > kMaxHeadLine) {
      head.fault = AnswerFault::HeadTooLarge;
      return head;
    }
    if (statusLine) {
      statusLine = false;
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view value = line.substr(colon + 1);
    if (startsWithNoCase(line, "Content-Length:")) {
      if (!length.add(value)) head.fault = AnswerFault::ContentLength;
      head.length = parseContentLength(value);
    } else if (startsWithNoCase(line, "Transfer-Encoding:")) {
      if (!isChunkedAlone(value) && !head.fault) head.fault = AnswerFault::Coding;
      head.chunked = true;
    } else if (startsWithNoCase(line, "Location:") && status / 100 == 3) {
      const std::size_t first = value.find_first_not_of(" \t\r\n");
      if (first != std::string_view::npos) {
        const std::size_t last = value.find_last_not_of(" \t\r\n");
        head.location = std::string(value.substr(first, last - first + 1));
      }
    }
  }
  // A chunked body ends with its last chunk, whatever a length says (RFC 9112, 6.3).
  if (head.chunked) head.length.reset();
  return head;
}

// Takes the head WinINet has read as the answer, or refuses it (false, with the cause on
// object): an interim head, a head out of bounds, a body whose length or coding cannot be
// known, or a body that runs to the connection's close and ends at once, which is how WinINet
// shows a connection closed inside the head or before any answer.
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
  const Head head = readHead(object->handle, status);
  if (head.fault == AnswerFault::HeadTooLarge) return fail(object, answerError(*head.fault));
  if (status < 200) return fail(object, answerError(AnswerFault::Interim));
  if (head.fault) return fail(object, answerError(*head.fault));
  object->length = head.length;
  // No answer to a HEAD request has a body, nor has a 204 or a 304.
  if (object->bodyless || status == 204 || status == 304) object->length = 0;
  if (!object->length && !head.chunked) {
    DWORD available = 0;
    if (!::InternetQueryDataAvailable(object->handle, &available, 0, 0)) {
      return failWithLastError(object);
    }
    if (available == 0) return fail(object, answerError(AnswerFault::HeadCut));
  }
  object->progress.start(object->limits.lowSpeedTime);
  return true;
}

// The request target as WinINet must be given it for these bytes to reach the wire: it sends
// the target in the ANSI code page. Where that code page cannot carry a byte as it is, the byte
// goes %-escaped.
std::wstring wireTarget(const std::string& target) {
  std::wstring wide(target.size(), L'\0');
  const int size = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, target.data(),
                                         static_cast<int>(target.size()), wide.data(),
                                         static_cast<int>(wide.size()));
  wide.resize(static_cast<std::size_t>(std::max(size, 0)));
  if (size > 0 && narrowed(wide) == target) return wide;
  const std::string escaped = escapeOutsideAscii(target);
  return std::wstring(escaped.begin(), escaped.end());
}

// Closes the connections WinINet keeps idle for reuse, those of the whole process: a call's
// connection is its own, and an idle one the server closes just as a request goes out on it
// would fail that request. WinINet keeps a connection when the answer allows it, whatever the
// request's flags say; this is the one call that lets it go.
void dropIdleConnections() {
  // Without idle connections there is nothing to fail.
  ::InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
}

// A GET of url on a connection of its own, sent, its head read. This is what InternetOpenUrlW
// does, in steps, so that the request's time-outs can be set before it goes and the target is
// the one the URL names.
HttpHandle openGet(HttpObject* session, const HttpUrl& url, DWORD flags) {
  // Host names are ASCII on the wire.
  std::wstring host;
  for (const char c : url.host) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return failUnowned(windowsError(ERROR_INTERNET_INVALID_URL));
    }
    host.push_back(static_cast<wchar_t>(c));
  }
  HINTERNET connection = ::InternetConnectW(session->handle, host.c_str(), url.port, nullptr,
                                            nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  if (connection == nullptr) return failUnowned(windowsError(::GetLastError()));
  const wchar_t* accept[] = {L"*/*", nullptr};
  HttpHandle document =
      wrap(::HttpOpenRequestW(connection, L"GET", wireTarget(url.target).c_str(), nullptr, nullptr,
                              accept, flags | (url.https ? INTERNET_FLAG_SECURE : 0), 0),
           url.https ? HttpScheme::Https : HttpScheme::Http, session->limits);
  if (document == nullptr) {
    ::InternetCloseHandle(connection);
    return nullptr;
  }
  document->connection = connection;
  document->exchange = true;
  dropIdleConnections();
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
  request->exchange = true;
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
  dropIdleConnections();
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
  // A length ends the body: what follows is not read, nor is the connection's close awaited.
  std::uint64_t left = kMaxPiece;
  if (handle->length) {
    left = *handle->length - handle->received;
    if (left == 0) {
      handle->ended = true;
      return true;
    }
  }
  // Waiting for what is there, then taking no more, returns as soon as bytes come: each piece
  // can be counted against the limits.
  DWORD available = 0;
  if (!::InternetQueryDataAvailable(handle->handle, &available, 0, 0)) {
    return failWithLastError(handle);
  }
  DWORD got = 0;
  if (available > 0 &&
      !::InternetReadFile(handle->handle, buffer,
                          static_cast<DWORD>(std::min<std::uint64_t>(
                              {capacity, available, left, std::uint64_t{kMaxPiece}})),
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
  // The URL is read by the library's own rules, those of its libcurl backend: WinINet's would
  // send the fragment, the path in the ANSI code page, and resolve Locations its own way.
  std::optional<std::string> address =
      url != nullptr ? utf8Of(std::u16string_view(url)) : std::nullopt;
  std::optional<HttpUrl> parsed = address ? parseHttpUrl(*address) : std::nullopt;
  if (session == nullptr || !parsed) return failUnowned(windowsError(ERROR_INTERNET_INVALID_URL));
  // Redirects are followed here, so that their number and their schemes can be held.
  const DWORD openFlags = flags | INTERNET_FLAG_NO_AUTO_REDIRECT;
  for (int redirects = 0;; ++redirects) {
    HttpHandle document = openGet(session, *parsed, openFlags);
    if (document == nullptr) return nullptr;
    const Head head = readHead(document->handle, statusOf(document->handle));
    if (!head.location) {
      if (!takeAnswer(document)) {
        const LastError cause = document->lastError;
        close(document);
        return failUnowned(cause);
      }
      return document;
    }
    // A redirect's head is read as every head is: within bounds, its length one that can be known.
    close(document);
    if (head.fault) return failUnowned(answerError(*head.fault));
    std::optional<std::string> next = resolveReference(*address, escapeLocation(*head.location));
    parsed = next ? parseHttpUrl(*next) : std::nullopt;
    if (redirects == kMaxRedirects || !parsed) {
      return failUnowned(answerError(AnswerFault::Redirect));
    }
    address = std::move(next);
  }
}

void WinInetHttp::close(HttpHandle handle) {
  const bool exchange = handle != nullptr && handle->exchange;
  delete handle;
  if (exchange) dropIdleConnections();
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
