// The HTTP client over libcurl's multi interface. A request is pushed by the caller (send the
// head, write the body piece by piece, end, read the answer) while libcurl pulls its body through
// a read callback and pushes the answer through a write callback; the two meet in two stages,
// and libcurl's pause lets either side wait for the other. Nothing runs between the caller's
// calls: each call drives the transfer until what it needs has happened.
#include "platform/http_curl.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/text.h"

namespace kel::platform {

struct HttpObject {
  enum class Kind { Session, Connection, Transfer };
  explicit HttpObject(Kind objectKind) : kind(objectKind) {}
  virtual ~HttpObject() = default;
  HttpObject(const HttpObject&) = delete;
  HttpObject& operator=(const HttpObject&) = delete;
  const Kind kind;
};

namespace {

// Writes are gathered into a stage of this size before libcurl sees them: one send and one poll
// per 1024-byte write would cost ten times the time of the transfer itself.
constexpr std::size_t kStageSize = 64 * 1024;
constexpr long kMaxRedirects = 10;
constexpr int kPollMilliseconds = 1000;
constexpr char kProtocols[] = "http,https";

std::once_flag networkOnce;
std::atomic<bool> networkReady{false};

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto a = static_cast<unsigned char>(text[i]);
    const auto b = static_cast<unsigned char>(prefix[i]);
    if (std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

// The narrow (UTF-8) form of a wide string; an absent string gives fallback.
std::optional<std::string> narrow(const KelChar* text, std::string_view fallback = {}) {
  if (text == nullptr) return std::string(fallback);
  return toNarrow(text);
}

// True when url parses as an absolute http or https URL.
bool isHttpUrl(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return false;
  bool ok = false;
  char* scheme = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    ok = std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0;
  }
  curl_free(scheme);
  curl_url_cleanup(parsed);
  return ok;
}

// The value of a Content-Length line (what follows the colon): digits, or a list of equal
// values separated by commas. None when it cannot be read or does not fit 63 bits.
std::optional<std::uint64_t> contentLength(std::string_view value) {
  std::optional<std::uint64_t> length;
  while (true) {
    const std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t' || item.back() == '\r' ||
                             item.back() == '\n')) {
      item.remove_suffix(1);
    }
    if (item.empty()) return std::nullopt;
    std::uint64_t number = 0;
    for (const char digit : item) {
      if (digit < '0' || digit > '9') return std::nullopt;
      if (number > (std::uint64_t{INT64_MAX} - static_cast<std::uint64_t>(digit - '0')) / 10) {
        return std::nullopt;
      }
      number = number * 10 + static_cast<std::uint64_t>(digit - '0');
    }
    if (length && *length != number) return std::nullopt;
    length = number;
    if (comma == std::string_view::npos) return length;
    value.remove_prefix(comma + 1);
  }
}

struct Session final : HttpObject {
  Session(std::string agentName, HttpLimits transferLimits)
      : HttpObject(Kind::Session), agent(std::move(agentName)), limits(transferLimits) {}
  std::string agent;
  HttpLimits limits;
};

// Children copy what they need from their parent, so that a parent may be closed first.
struct Connection final : HttpObject {
  Connection(std::string serverOrigin, HttpLimits transferLimits)
      : HttpObject(Kind::Connection), origin(std::move(serverOrigin)), limits(transferLimits) {}
  std::string origin;  // "http://host:port"
  HttpLimits limits;
};

// One exchange: a request opened on a connection, or a URL opened from a session.
class Transfer final : public HttpObject {
 public:
  explicit Transfer(const HttpLimits& limits) : HttpObject(Kind::Transfer), limits_(limits) {}

  ~Transfer() override {
    if (easy_ != nullptr && multi_ != nullptr && added_) curl_multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
  }

  // Creates the handles and sets what every exchange shares. False when libcurl cannot.
  bool init(const std::string& url) {
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (easy_ == nullptr || multi_ == nullptr) return false;
    bool ok = true;
    auto set = [&](CURLoption option, auto value) {
      ok = ok && curl_easy_setopt(easy_, option, value) == CURLE_OK;
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROXY, "");  // a direct connection, whatever the environment says
    set(CURLOPT_PROTOCOLS_STR, kProtocols);
    set(CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connectTimeout.count()));
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.lowSpeedTime.count()));
    set(CURLOPT_PREREQFUNCTION, &Transfer::onConnected);
    set(CURLOPT_PREREQDATA, this);
    set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    set(CURLOPT_WRITEDATA, this);
    recvStage_.resize(kStageSize);
    return ok;
  }

  // --- request ---------------------------------------------------------------------------------

  bool prepareRequest(std::string verb) {
    verb_ = std::move(verb);
    // The object path goes into the request line exactly as given.
    return curl_easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK;
  }

  void addHeaderBlock(std::string_view block) { headerBlock_.append(block); }

  bool send(std::uint64_t totalLength) {
    if (started_ || verb_.empty()) return false;
    total_ = totalLength;
    if (!setRequestHeaders() || !setVerb()) return false;
    if (!start()) return false;
    const bool bodyless = !hasBody();
    // Connected and libcurl has taken the head (it asks for the body once the head is out).
    drive([&] { return answered_ || (connected_ && (readAsked_ || bodyless)); });
    return answered_ || (connected_ && !failed());
  }

  bool write(const unsigned char* data, std::size_t count) {
    if (!started_) return false;
    if (answered_) return true;  // the server has answered early: the rest is dropped
    if (finished_) return false;
    if (count > total_ - written_) return false;
    while (count > 0) {
      const std::size_t take = std::min(kStageSize - sendFill_, count);
      std::memcpy(sendStage_.get() + sendFill_, data, take);
      sendFill_ += take;
      written_ += take;
      data += take;
      count -= take;
      if (sendFill_ == kStageSize && !flush()) return false;
    }
    return true;
  }

  bool end() {
    if (!started_) return false;
    if (!answered_) {
      if (written_ < total_) return false;
      flush();
    }
    drive([&] { return answered_; });
    return answered_;
  }

  // --- URL -------------------------------------------------------------------------------------

  bool open(const std::string& agent) {
    followRedirects_ = true;
    bool ok = curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
              curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
              curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    if (ok && !agent.empty()) {
      ok = curl_easy_setopt(easy_, CURLOPT_USERAGENT, agent.c_str()) == CURLE_OK;
    }
    // Remove libcurl's own "Accept: */*".
    headers_ = curl_slist_append(headers_, "Accept:");
    ok = ok && headers_ != nullptr &&
         curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_) == CURLE_OK;
    if (!ok || !start()) return false;
    drive([&] { return answered_; });
    return answered_;
  }

  // --- answer ----------------------------------------------------------------------------------

  bool read(unsigned char* buffer, std::size_t capacity, std::size_t& bytesRead) {
    bytesRead = 0;
    if (!started_) return false;
    if (!answered_) drive([&] { return answered_; });
    if (!answered_) return false;
    for (;;) {
      if (readStaged(buffer, capacity, bytesRead)) return true;
      if (finished_) return !failed();
      resumeReceiving();
      drive([&] { return recvEnd_ > recvBegin_; });
    }
  }

 private:
  bool hasBody() const { return verb_ != "GET" && verb_ != "HEAD"; }
  bool failed() const { return finished_ && result_ != CURLE_OK; }

  // The caller's block, line by line, and an empty entry for each header libcurl would add of
  // its own that the block does not carry, which keeps libcurl from sending it.
  bool setRequestHeaders() {
    bool hasAccept = false, hasContentType = false, hasExpect = false;
    std::string_view rest = headerBlock_;
    while (!rest.empty()) {
      const std::size_t end = rest.find("\r\n");
      const std::string line(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
      if (line.empty()) continue;
      hasAccept = hasAccept || startsWithNoCase(line, "Accept:");
      hasContentType = hasContentType || startsWithNoCase(line, "Content-Type:");
      hasExpect = hasExpect || startsWithNoCase(line, "Expect:");
      if (!appendHeader(line.c_str())) return false;
    }
    if (!hasAccept && !appendHeader("Accept:")) return false;
    if (hasBody() && !hasContentType && !appendHeader("Content-Type:")) return false;
    if (!hasExpect && !appendHeader("Expect:")) return false;
    return curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_) == CURLE_OK;
  }

  bool appendHeader(const char* line) {
    curl_slist* grown = curl_slist_append(headers_, line);
    if (grown == nullptr) return false;
    headers_ = grown;
    return true;
  }

  bool setVerb() {
    if (verb_ == "GET") return curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    if (verb_ == "HEAD") return curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L) == CURLE_OK;
    sendStage_ = std::make_unique<unsigned char[]>(kStageSize);
    // A known length: libcurl then uses the block's Content-Length and no chunked coding.
    return curl_easy_setopt(easy_, CURLOPT_POST, 1L) == CURLE_OK &&
           curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(total_)) ==
               CURLE_OK &&
           curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Transfer::onBodyWanted) == CURLE_OK &&
           curl_easy_setopt(easy_, CURLOPT_READDATA, this) == CURLE_OK &&
           (verb_ == "POST" ||
            curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, verb_.c_str()) == CURLE_OK);
  }

  bool start() {
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return false;
    added_ = true;
    started_ = true;
    return true;
  }

  // Hands the staged body to libcurl and waits until it has taken all of it.
  bool flush() {
    if (sendTaken_ < sendFill_) {
      resumeSending();
      drive([&] { return sendTaken_ == sendFill_ || answered_; });
    }
    const bool taken = sendTaken_ == sendFill_ || answered_;
    sendFill_ = sendTaken_ = 0;
    return taken;
  }

  bool readStaged(unsigned char* buffer, std::size_t capacity, std::size_t& bytesRead) {
    if (recvEnd_ == recvBegin_ || capacity == 0) return false;
    const std::size_t take = std::min(capacity, recvEnd_ - recvBegin_);
    std::memcpy(buffer, recvStage_.data() + recvBegin_, take);
    recvBegin_ += take;
    if (recvBegin_ == recvEnd_) recvBegin_ = recvEnd_ = 0;
    bytesRead = take;
    return true;
  }

  void setPause() {
    curl_easy_pause(easy_, (sendPaused_ ? CURLPAUSE_SEND : CURLPAUSE_SEND_CONT) |
                               (recvPaused_ ? CURLPAUSE_RECV : CURLPAUSE_RECV_CONT));
  }
  void resumeSending() {
    if (!sendPaused_) return;
    sendPaused_ = false;
    setPause();
  }
  // libcurl may hand over the bytes it held back from within this call.
  void resumeReceiving() {
    if (!recvPaused_) return;
    recvPaused_ = false;
    setPause();
  }

  // Runs the transfer until done() holds or the transfer has ended. False when it ended first.
  template <typename Done>
  bool drive(Done done) {
    while (!done()) {
      if (finished_) return false;
      // After an early answer libcurl must hear that the body ends, so that the transfer can.
      if (answered_) resumeSending();
      int running = 0;
      if (curl_multi_perform(multi_, &running) != CURLM_OK) {
        finish(CURLE_RECV_ERROR);
        return done();
      }
      collect();
      if (done()) return true;
      if (finished_) return false;
      curl_multi_poll(multi_, nullptr, 0, kPollMilliseconds, nullptr);
    }
    return true;
  }

  void collect() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE) finish(message->data.result);
    }
  }

  void finish(CURLcode result) {
    finished_ = true;
    result_ = result;
    if (result == CURLE_OK) answered_ = true;
  }

  // --- libcurl's callbacks ------------------------------------------------------------------

  static int onConnected(void* self, char*, char*, int, int) {
    static_cast<Transfer*>(self)->connected_ = true;
    return CURL_PREREQFUNC_OK;
  }

  // Tells the final answer's head from interim heads (1xx) and redirects that will be followed,
  // and ends the transfer on a head whose body length cannot be known.
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
    auto& self = *static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    if (self.answered_) return length;  // trailers
    const std::string_view line(data, length);
    if (startsWithNoCase(line, "Content-Length:")) {
      const std::optional<std::uint64_t> value = contentLength(line.substr(15));
      if (!value || (self.contentLength_ && *self.contentLength_ != *value)) {
        self.malformed_ = true;
        return 0;  // libcurl ends the transfer with a write error
      }
      self.contentLength_ = value;
    }
    if (startsWithNoCase(line, "HTTP/")) {
      self.contentLength_.reset();
      const std::size_t space = line.find(' ');
      self.status_ = 0;
      for (std::size_t i = space + 1; space != std::string_view::npos && i < line.size() &&
                                      i < space + 4 && line[i] >= '0' && line[i] <= '9';
           ++i) {
        self.status_ = self.status_ * 10 + (line[i] - '0');
      }
      self.location_ = false;
    } else if (startsWithNoCase(line, "Location:")) {
      self.location_ = true;
    } else if (line == "\r\n" || line == "\n") {
      const bool followed = self.followRedirects_ && self.status_ / 100 == 3 && self.location_;
      if (self.status_ >= 200 && !followed) self.answered_ = true;
    }
    return length;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto& self = *static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    self.answered_ = true;
    if (self.recvEnd_ + length > self.recvStage_.size()) {
      std::memmove(self.recvStage_.data(), self.recvStage_.data() + self.recvBegin_,
                   self.recvEnd_ - self.recvBegin_);
      self.recvEnd_ -= self.recvBegin_;
      self.recvBegin_ = 0;
      if (self.recvEnd_ + length > self.recvStage_.size()) {
        if (self.recvEnd_ != 0) {
          self.recvPaused_ = true;
          return CURL_WRITEFUNC_PAUSE;
        }
        self.recvStage_.resize(length);  // a piece larger than the whole stage
      }
    }
    std::memcpy(self.recvStage_.data() + self.recvEnd_, data, length);
    self.recvEnd_ += length;
    return length;
  }

  static std::size_t onBodyWanted(char* buffer, std::size_t size, std::size_t count,
                                  void* context) {
    auto& self = *static_cast<Transfer*>(context);
    // Once answered, the body ends here: what the caller still writes is dropped.
    if (self.answered_) return 0;
    self.readAsked_ = true;
    if (self.sendTaken_ == self.sendFill_) {
      self.sendPaused_ = true;
      return CURL_READFUNC_PAUSE;
    }
    const std::size_t take = std::min(size * count, self.sendFill_ - self.sendTaken_);
    std::memcpy(buffer, self.sendStage_.get() + self.sendTaken_, take);
    self.sendTaken_ += take;
    return take;
  }

  HttpLimits limits_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headers_ = nullptr;
  bool added_ = false;

  std::string verb_;
  std::string headerBlock_;
  bool followRedirects_ = false;

  bool started_ = false;
  bool connected_ = false;
  bool readAsked_ = false;  // libcurl has asked for body bytes: the head is out
  bool answered_ = false;   // the final answer's head has arrived
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
  int status_ = 0;
  bool location_ = false;
  std::optional<std::uint64_t> contentLength_;  // of the head being read
  bool malformed_ = false;                      // a head whose body length cannot be known

  std::uint64_t total_ = 0;
  std::uint64_t written_ = 0;
  std::unique_ptr<unsigned char[]> sendStage_;
  std::size_t sendFill_ = 0;   // bytes staged
  std::size_t sendTaken_ = 0;  // of which libcurl has taken
  bool sendPaused_ = false;

  std::vector<unsigned char> recvStage_;
  std::size_t recvBegin_ = 0;
  std::size_t recvEnd_ = 0;
  bool recvPaused_ = false;
};

template <typename T>
T* as(HttpHandle handle) {
  constexpr HttpObject::Kind kind = std::is_same_v<T, Session>      ? HttpObject::Kind::Session
                                    : std::is_same_v<T, Connection> ? HttpObject::Kind::Connection
                                                                    : HttpObject::Kind::Transfer;
  return handle != nullptr && handle->kind == kind ? static_cast<T*>(handle) : nullptr;
}

}  // namespace

HttpHandle CurlHttp::openSession(const KelChar* agent) {
  if (!startNetwork()) return nullptr;
  std::optional<std::string> agentName = narrow(agent);
  if (!agentName) return nullptr;
  return new (std::nothrow) Session(std::move(*agentName), limits_);
}

HttpHandle CurlHttp::connect(HttpHandle session, const KelChar* host, std::uint16_t port,
                             HttpScheme scheme) {
  const Session* parent = as<Session>(session);
  if (parent == nullptr || host == nullptr) return nullptr;
  std::optional<std::string> hostName = toNarrow(host);
  if (!hostName || hostName->empty()) return nullptr;
  const bool https = scheme == HttpScheme::Https;
  if (port == 0) port = https ? 443 : 80;
  // An IPv6 literal may come bracketed or bare; the URL needs it in brackets.
  const bool bareIpv6 = hostName->find(':') != std::string::npos && hostName->front() != '[';
  std::string origin = std::string(https ? "https://" : "http://") + (bareIpv6 ? "[" : "") +
                       *hostName + (bareIpv6 ? "]" : "") + ":" + std::to_string(port);
  if (!isHttpUrl(origin + "/")) return nullptr;
  return new (std::nothrow) Connection(std::move(origin), parent->limits);
}

HttpHandle CurlHttp::openRequest(HttpHandle connection, const KelChar* verb,
                                 const KelChar* objectPath, const KelChar* const*, std::uint32_t) {
  const Connection* parent = as<Connection>(connection);
  if (parent == nullptr) return nullptr;
  std::optional<std::string> method = narrow(verb, "GET");
  std::optional<std::string> path = narrow(objectPath, "/");
  if (!method || method->empty() || !path || path->empty() || path->front() != '/') return nullptr;
  const std::string url = parent->origin + *path;
  if (!isHttpUrl(url)) return nullptr;
  auto request = std::unique_ptr<Transfer>(new (std::nothrow) Transfer(parent->limits));
  if (!request || !request->init(url) || !request->prepareRequest(std::move(*method))) {
    return nullptr;
  }
  return request.release();
}

bool CurlHttp::addHeaders(HttpHandle request, const KelChar* headers) {
  Transfer* transfer = as<Transfer>(request);
  if (transfer == nullptr || headers == nullptr) return false;
  std::optional<std::string> block = toNarrow(headers);
  if (!block) return false;
  transfer->addHeaderBlock(*block);
  return true;
}

bool CurlHttp::sendRequest(HttpHandle request, std::uint64_t totalLength) {
  Transfer* transfer = as<Transfer>(request);
  return transfer != nullptr && transfer->send(totalLength);
}

bool CurlHttp::write(HttpHandle request, const void* data, std::size_t count) {
  Transfer* transfer = as<Transfer>(request);
  if (transfer == nullptr || (data == nullptr && count != 0)) return false;
  return transfer->write(static_cast<const unsigned char*>(data), count);
}

bool CurlHttp::endRequest(HttpHandle request) {
  Transfer* transfer = as<Transfer>(request);
  return transfer != nullptr && transfer->end();
}

bool CurlHttp::read(HttpHandle handle, void* buffer, std::size_t capacity, std::size_t& bytesRead) {
  bytesRead = 0;
  Transfer* transfer = as<Transfer>(handle);
  // No room is an error, not the end of the body.
  if (transfer == nullptr || buffer == nullptr || capacity == 0) return false;
  return transfer->read(static_cast<unsigned char*>(buffer), capacity, bytesRead);
}

HttpHandle CurlHttp::openUrl(HttpHandle session, const KelChar* url, std::uint32_t) {
  const Session* parent = as<Session>(session);
  if (parent == nullptr || url == nullptr) return nullptr;
  std::optional<std::string> address = toNarrow(url);
  if (!address || !isHttpUrl(*address)) return nullptr;
  auto transfer = std::unique_ptr<Transfer>(new (std::nothrow) Transfer(parent->limits));
  if (!transfer || !transfer->init(*address) || !transfer->open(parent->agent)) return nullptr;
  return transfer.release();
}

void CurlHttp::close(HttpHandle handle) {
  delete handle;
}

Http& systemHttp() {
  static CurlHttp http;
  return http;
}

bool startNetwork() {
  std::call_once(networkOnce,
                 [] { networkReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return networkReady;
}

void stopNetwork() {
  if (networkReady.exchange(false)) curl_global_cleanup();
}

}  // namespace kel::platform
