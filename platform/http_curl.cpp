// The HTTP client over libcurl's multi interface. A request is pushed by the caller (send the
// head, write the body piece by piece, end, read the answer) while libcurl pulls its body through
// a read callback and pushes the answer through a write callback; the two meet in two stages,
// and libcurl's pause lets either side wait for the other. Nothing runs between the caller's
// calls: each call drives the transfer until what it needs has happened.
//
// The parts of one exchange, each on its own below:
// - SendStage: the body the caller wrote and libcurl has not taken yet;
// - ReceiveStage: the answer's body libcurl delivered and the caller has not read yet;
// - AnswerHead: reads the heads libcurl passes on, to tell the final answer from interim ones
//   and redirects, and to refuse a head whose body length or coding cannot be known or that is
//   out of bounds;
// - DriveLoop: the multi handle that runs libcurl, only inside the caller's calls, until a
//   condition holds or the transfer ends;
// - Transfer: the easy handle, its options and the road of calls (send, write, end; open; read),
//   each of which drives the loop until what it needs has happened.
#include "platform/http_curl.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/http_head.h"
#include "platform/text.h"

namespace kel::platform {

struct HttpObject {
  enum class Kind { Session, Connection, Transfer };
  explicit HttpObject(Kind objectKind) : kind(objectKind) {}
  virtual ~HttpObject() = default;
  HttpObject(const HttpObject&) = delete;
  HttpObject& operator=(const HttpObject&) = delete;
  const Kind kind;
  LastError lastError;  // the cause of the last failed call on this handle
};

namespace {

// Writes are gathered into a stage of this size before libcurl sees them: one send and one poll
// per 1024-byte write would cost ten times the time of the transfer itself. libcurl's own buffers
// have the same size, so that one drive round moves a whole stage.
constexpr std::size_t kSendStageSize = 512 * 1024;
constexpr long kUploadBufferSize = 512 * 1024;
// The answer's body is staged in this much; libcurl receives up to kReceiveBufferSize at once.
constexpr std::size_t kReceiveStageSize = kCurlReceiveStage;
constexpr long kReceiveBufferSize = 512 * 1024;
constexpr long kMaxRedirects = 10;
constexpr int kPollMilliseconds = 1000;
constexpr char kProtocols[] = "http,https";

std::once_flag networkOnce;
std::atomic<bool> networkReady{false};

// Why the last call of this thread that returned no handle failed.
thread_local LastError unownedError;

HttpHandle failUnowned(LastError error) {
  unownedError = error;
  return nullptr;
}

LastError curlError(CURLcode code) {
  return {ErrorSource::Curl, static_cast<std::int64_t>(code)};
}
LastError curlMultiError(CURLMcode code) {
  return {ErrorSource::CurlMulti, static_cast<std::int64_t>(code)};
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

// The body written by the caller and not yet taken by libcurl. The caller fills it; libcurl's
// read callback empties it; once it is empty the stage starts again at its beginning.
class SendStage {
 public:
  bool allocate() {
    bytes_.reset(new (std::nothrow) unsigned char[kSendStageSize]);
    return bytes_ != nullptr;
  }
  // Copies as much of data as fits; the count copied.
  std::size_t fill(const unsigned char* data, std::size_t count) {
    const std::size_t take = std::min(kSendStageSize - filled_, count);
    std::memcpy(bytes_.get() + filled_, data, take);
    filled_ += take;
    return take;
  }
  // Moves up to capacity staged bytes into libcurl's buffer; the count moved.
  std::size_t take(char* buffer, std::size_t capacity) {
    const std::size_t count = std::min(capacity, filled_ - taken_);
    std::memcpy(buffer, bytes_.get() + taken_, count);
    taken_ += count;
    return count;
  }
  bool full() const { return filled_ == kSendStageSize; }
  bool drained() const { return taken_ == filled_; }
  void restart() { filled_ = taken_ = 0; }

 private:
  std::unique_ptr<unsigned char[]> bytes_;
  std::size_t filled_ = 0;  // bytes staged
  std::size_t taken_ = 0;   // of which libcurl has taken
};

// The answer's body as libcurl delivered it, until the caller reads it.
class ReceiveStage {
 public:
  bool allocate() {
    bytes_.reset(new (std::nothrow) unsigned char[kReceiveStageSize]);
    capacity_ = bytes_ != nullptr ? kReceiveStageSize : 0;
    return bytes_ != nullptr;
  }
  // Stores the whole piece, or nothing when it does not fit beside what is held (libcurl then
  // holds it back until resumed). A piece larger than the whole stage grows it.
  bool store(const char* data, std::size_t length) {
    if (end_ + length > capacity_) {
      std::memmove(bytes_.get(), bytes_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (end_ + length > capacity_) {
        if (end_ != 0) return false;
        std::unique_ptr<unsigned char[]> larger(new (std::nothrow) unsigned char[length]);
        if (larger == nullptr) return false;
        bytes_ = std::move(larger);
        capacity_ = length;
      }
    }
    std::memcpy(bytes_.get() + end_, data, length);
    end_ += length;
    return true;
  }
  // Hands out up to capacity held bytes where they lie; they stay valid until the next store.
  std::size_t view(std::size_t capacity, const unsigned char*& data) {
    const std::size_t count = std::min(capacity, end_ - begin_);
    data = bytes_.get() + begin_;
    begin_ += count;
    if (begin_ == end_) begin_ = end_ = 0;
    return count;
  }
  bool empty() const { return begin_ == end_; }

 private:
  std::unique_ptr<unsigned char[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Reads the header lines libcurl passes on, one head after another (interim answers, redirects
// that are followed, the final answer), and tells when the final answer's head is complete. An
// interim (1xx) head is skipped whole: it has no body, so its fields say nothing of the answer's.
class AnswerHead {
 public:
  enum class Line { Taken, Final, Malformed };

  explicit AnswerHead(bool followRedirects) : followRedirects_(followRedirects) {}

  Line take(std::string_view line) {
    headSize_ += line.size();
    if (line.size() > kMaxHeadLine || headSize_ > kMaxHead) {
      fault_ = AnswerFault::HeadTooLarge;
      return Line::Malformed;
    }
    if (startsWithNoCase(line, "HTTP/")) {
      status_ = statusOf(line);
      location_ = false;
      length_.reset();
      headSize_ = line.size();
    } else if (line == "\r\n" || line == "\n") {
      const bool followed = followRedirects_ && status_ / 100 == 3 && location_;
      if (status_ >= 200 && !followed) return Line::Final;
    } else if (status_ / 100 == 1) {
      // A field of an interim head: unread.
    } else if (startsWithNoCase(line, "Location:")) {
      // libcurl follows no empty Location: such an answer is the final one.
      location_ = line.find_first_not_of(" \t\r\n", 9) != std::string_view::npos;
    } else if (startsWithNoCase(line, "Content-Length:")) {
      if (!length_.add(line.substr(std::string_view("Content-Length:").size()))) {
        fault_ = AnswerFault::ContentLength;
        return Line::Malformed;
      }
    } else if (startsWithNoCase(line, "Transfer-Encoding:") &&
               !isChunkedAlone(line.substr(std::string_view("Transfer-Encoding:").size()))) {
      fault_ = AnswerFault::Coding;
      return Line::Malformed;
    }
    return Line::Taken;
  }
  // Why the last Malformed line was refused.
  AnswerFault fault() const { return fault_; }

 private:
  static int statusOf(std::string_view line) {
    const std::size_t space = line.find(' ');
    int status = 0;
    for (std::size_t i = space + 1; space != std::string_view::npos && i < line.size() &&
                                    i < space + 4 && line[i] >= '0' && line[i] <= '9';
         ++i) {
      status = status * 10 + (line[i] - '0');
    }
    return status;
  }

  bool followRedirects_;
  int status_ = 0;
  bool location_ = false;
  ContentLengthCheck length_;
  std::size_t headSize_ = 0;  // of the current head, its lines so far
  AnswerFault fault_ = AnswerFault::ContentLength;
};

// Appends line to list; false when libcurl cannot grow it.
bool appendHeaderLine(curl_slist*& list, const char* line) {
  curl_slist* grown = curl_slist_append(list, line);
  if (grown == nullptr) return false;
  list = grown;
  return true;
}

// The request's header list: the caller's block line by line, and an empty entry for each header
// libcurl would add of its own that the block does not carry, which keeps libcurl from sending
// it. False when libcurl cannot grow the list.
bool appendRequestHeaders(std::string_view block, bool hasBody, curl_slist*& list) {
  bool hasAccept = false, hasContentType = false, hasExpect = false;
  while (!block.empty()) {
    const std::size_t end = block.find("\r\n");
    const std::string line(block.substr(0, end));
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + 2);
    if (line.empty()) continue;
    hasAccept = hasAccept || startsWithNoCase(line, "Accept:");
    hasContentType = hasContentType || startsWithNoCase(line, "Content-Type:");
    hasExpect = hasExpect || startsWithNoCase(line, "Expect:");
    if (!appendHeaderLine(list, line.c_str())) return false;
  }
  return (hasAccept || appendHeaderLine(list, "Accept:")) &&
         (!hasBody || hasContentType || appendHeaderLine(list, "Content-Type:")) &&
         (hasExpect || appendHeaderLine(list, "Expect:"));
}

// Runs one easy handle in a multi handle of its own, and only inside the caller's calls: run()
// performs and polls until the caller's condition holds or the transfer has ended.
class DriveLoop {
 public:
  DriveLoop() = default;
  ~DriveLoop() {
    remove();
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }
  DriveLoop(const DriveLoop&) = delete;
  DriveLoop& operator=(const DriveLoop&) = delete;

  bool create() {
    multi_ = curl_multi_init();
    return multi_ != nullptr;
  }
  // Starts easy; false, with the cause, when libcurl refuses.
  bool add(CURL* easy, LastError& cause) {
    const CURLMcode result = curl_multi_add_handle(multi_, easy);
    if (result != CURLM_OK) {
      cause = curlMultiError(result);
      return false;
    }
    easy_ = easy;
    return true;
  }
  // Takes the handle out again; before the easy handle is cleaned up.
  void remove() {
    // Taking the handle out cannot fail in a way left to act on here.
    if (easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
    easy_ = nullptr;
  }

  bool ended() const { return ended_; }
  CURLcode result() const { return result_; }
  LastError cause() const { return cause_; }  // why a transfer that failed ended

  // Ends the transfer from outside the loop (a pause libcurl refused).
  void end(CURLcode result, LastError cause) {
    if (ended_) return;
    ended_ = true;
    result_ = result;
    cause_ = cause;
  }

  // Runs rounds until done() holds (true). False when the transfer ended first or libcurl
  // failed. beforeRound runs ahead of each round; when it returns false it has ended the
  // transfer.
  template <typename Done, typename BeforeRound>
  [[nodiscard]] bool run(Done done, BeforeRound beforeRound) {
    while (!done()) {
      if (ended_ || !beforeRound()) return done();
      int running = 0;
      const CURLMcode performed = curl_multi_perform(multi_, &running);
      if (performed != CURLM_OK) {
        end(CURLE_RECV_ERROR, curlMultiError(performed));
        return done();
      }
      collect();
      if (done()) return true;
      if (ended_) return false;
      const CURLMcode polled = curl_multi_poll(multi_, nullptr, 0, kPollMilliseconds, nullptr);
      if (polled != CURLM_OK) {
        end(CURLE_RECV_ERROR, curlMultiError(polled));
        return done();
      }
    }
    return true;
  }

 private:
  void collect() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE) end(message->data.result, curlError(message->data.result));
    }
  }

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;  // while added
  bool ended_ = false;
  CURLcode result_ = CURLE_OK;
  LastError cause_;
};

// One exchange: a request opened on a connection, or a URL opened from a session.
class Transfer final : public HttpObject {
 public:
  Transfer(const HttpLimits& limits, bool followRedirects)
      : HttpObject(Kind::Transfer), limits_(limits), head_(followRedirects) {}

  ~Transfer() override {
    loop_.remove();
    if (easy_ != nullptr) curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
  }

  // Creates the handles and sets what every exchange shares. False when libcurl cannot.
  bool init(const std::string& url) {
    easy_ = curl_easy_init();
    if (easy_ == nullptr || !loop_.create() || !received_.allocate()) {
      return fail(curlError(CURLE_OUT_OF_MEMORY));
    }
    return setOption(CURLOPT_URL, url.c_str()) && setOption(CURLOPT_NOSIGNAL, 1L) &&
           setOption(CURLOPT_PROXY, "") &&  // a direct connection, whatever the environment says
           setOption(CURLOPT_PROTOCOLS_STR, kProtocols) &&
           setOption(CURLOPT_REDIR_PROTOCOLS_STR, kProtocols) &&
           setOption(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
           setOption(CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(limits_.connectTimeout.count())) &&
           setOption(CURLOPT_LOW_SPEED_LIMIT, 1L) &&
           setOption(CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.lowSpeedTime.count())) &&
           setOption(CURLOPT_BUFFERSIZE, kReceiveBufferSize) &&
           setOption(CURLOPT_PREREQFUNCTION, &Transfer::onConnected) &&
           setOption(CURLOPT_PREREQDATA, this) &&
           setOption(CURLOPT_HEADERFUNCTION, &Transfer::onHeader) &&
           setOption(CURLOPT_HEADERDATA, this) &&
           setOption(CURLOPT_WRITEFUNCTION, &Transfer::onBody) &&
           setOption(CURLOPT_WRITEDATA, this);
  }

  // --- the request road ------------------------------------------------------------------------

  bool prepareRequest(std::string verb) {
    verb_ = std::move(verb);
    // The object path goes into the request line exactly as given.
    return setOption(CURLOPT_PATH_AS_IS, 1L);
  }

  void addHeaderBlock(std::string_view block) { headerBlock_.append(block); }

  bool send(std::uint64_t totalLength) {
    if (started_ || verb_.empty()) return fail(usageError(UsageFault::WrongOrder));
    total_ = totalLength;
    if (!setRequestHeaders() || !setVerb() || !start()) return false;
    const bool bodyless = !hasBody();
    // Connected and libcurl has taken the head (it asks for the body once the head is out).
    if (!drive([&] { return answered_ || (connected_ && (readAsked_ || bodyless)); })) {
      return answered_;  // ended at once: only an answer (an early one) makes it a success
    }
    return true;
  }

  bool write(const unsigned char* data, std::size_t count) {
    if (!started_) return fail(usageError(UsageFault::WrongOrder));
    if (answered_) return true;       // the server has answered early: the rest is dropped
    if (loop_.ended()) return false;  // the cause is recorded
    if (count > total_ - written_) return fail(usageError(UsageFault::PastLength));
    while (count > 0) {
      const std::size_t taken = sent_.fill(data, count);
      written_ += taken;
      data += taken;
      count -= taken;
      if (sent_.full() && !flush()) return false;
    }
    return true;
  }

  bool end() {
    if (!started_) return fail(usageError(UsageFault::WrongOrder));
    if (!answered_) {
      if (written_ < total_) return fail(usageError(UsageFault::PastLength));
      if (!flush()) return false;
    }
    return drive([&] { return answered_; });
  }

  // --- the URL road ----------------------------------------------------------------------------

  bool open(const std::string& agent) {
    const bool ok = setOption(CURLOPT_FOLLOWLOCATION, 1L) &&
                    setOption(CURLOPT_MAXREDIRS, kMaxRedirects) && setOption(CURLOPT_HTTPGET, 1L) &&
                    (agent.empty() || setOption(CURLOPT_USERAGENT, agent.c_str())) &&
                    // Remove libcurl's own "Accept: */*".
                    appendHeader("Accept:") && setOption(CURLOPT_HTTPHEADER, headers_);
    if (!ok || !start()) return false;
    return drive([&] { return answered_; });
  }

  // --- the answer ------------------------------------------------------------------------------

  // Hands out up to capacity bytes of the body where they lie in the receive stage.
  bool view(std::size_t capacity, const unsigned char*& data, std::size_t& bytesRead) {
    bytesRead = 0;
    if (!started_) return fail(usageError(UsageFault::WrongOrder));
    if (!answered_ && !drive([&] { return answered_; })) return false;
    for (;;) {
      if (!received_.empty()) {
        bytesRead = received_.view(capacity, data);
        return true;
      }
      if (loop_.ended()) return loop_.result() == CURLE_OK;
      if (!resumeReceiving()) return false;
      // Ended or not, the loop looks again: the last round may have staged bytes.
      if (!drive([&] { return !received_.empty(); }) && received_.empty()) {
        return loop_.result() == CURLE_OK;
      }
    }
  }

 private:
  bool hasBody() const { return verb_ != "GET" && verb_ != "HEAD"; }

  // Records the cause of a failure; returns false for the caller to return.
  bool fail(LastError error) {
    lastError = error;
    return false;
  }

  template <typename Value>
  bool setOption(CURLoption option, Value value) {
    const CURLcode result = curl_easy_setopt(easy_, option, value);
    return result == CURLE_OK || fail(curlError(result));
  }

  bool setRequestHeaders() {
    if (!appendRequestHeaders(headerBlock_, hasBody(), headers_)) {
      return fail(curlError(CURLE_OUT_OF_MEMORY));
    }
    return setOption(CURLOPT_HTTPHEADER, headers_);
  }

  bool appendHeader(const char* line) {
    return appendHeaderLine(headers_, line) || fail(curlError(CURLE_OUT_OF_MEMORY));
  }

  bool setVerb() {
    if (verb_ == "GET") return setOption(CURLOPT_HTTPGET, 1L);
    if (verb_ == "HEAD") return setOption(CURLOPT_NOBODY, 1L);
    if (!sent_.allocate()) return fail(curlError(CURLE_OUT_OF_MEMORY));
    // A known length: libcurl then uses the block's Content-Length and no chunked coding.
    return setOption(CURLOPT_POST, 1L) &&
           setOption(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(total_)) &&
           setOption(CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize) &&
           setOption(CURLOPT_READFUNCTION, &Transfer::onBodyWanted) &&
           setOption(CURLOPT_READDATA, this) &&
           (verb_ == "POST" || setOption(CURLOPT_CUSTOMREQUEST, verb_.c_str()));
  }

  bool start() {
    LastError cause;
    if (!loop_.add(easy_, cause)) return fail(cause);
    started_ = true;
    return true;
  }

  // Hands the staged body to libcurl and waits until it has taken all of it, or the server has
  // answered (what is left is then dropped). False when the transfer ended without an answer.
  bool flush() {
    if (!sent_.drained()) {
      if (!resumeSending()) return false;
      if (!drive([&] { return sent_.drained() || answered_; }) && !answered_) return false;
    }
    sent_.restart();
    return true;
  }

  // --- pausing ---------------------------------------------------------------------------------

  bool setPause() {
    const CURLcode result =
        curl_easy_pause(easy_, (sendPaused_ ? CURLPAUSE_SEND : CURLPAUSE_SEND_CONT) |
                                   (recvPaused_ ? CURLPAUSE_RECV : CURLPAUSE_RECV_CONT));
    if (result == CURLE_OK) return true;
    loop_.end(result, curlError(result));
    noteEnd();
    return false;
  }
  bool resumeSending() {
    if (!sendPaused_) return true;
    sendPaused_ = false;
    return setPause();
  }
  // libcurl may hand over the bytes it held back from within this call.
  bool resumeReceiving() {
    if (!recvPaused_) return true;
    recvPaused_ = false;
    return setPause();
  }

  // --- driving -------------------------------------------------------------------------------

  // Runs the transfer until done() holds. False when the transfer ended first, or libcurl
  // failed; lastError then tells why.
  template <typename Done>
  [[nodiscard]] bool drive(Done done) {
    // After an early answer libcurl must hear that the body ends, so that the transfer can.
    const bool reached = loop_.run(done, [&] { return !answered_ || resumeSending(); });
    if (!loop_.ended()) return reached;
    noteEnd();
    return reached || done();
  }

  // What the transfer's end says when no answer has come: the cause of the failure (unless the
  // head was refused here, which recorded its own cause).
  // A transfer libcurl calls complete is an answer only once the final head's end has arrived:
  // a connection closed inside the head leaves none.
  void noteEnd() {
    if (malformed_ || answered_) return;
    lastError = loop_.result() == CURLE_OK ? answerError(AnswerFault::HeadCut) : loop_.cause();
  }

  // --- libcurl's callbacks ---------------------------------------------------------------------

  static int onConnected(void* self, char*, char*, int, int) {
    static_cast<Transfer*>(self)->connected_ = true;
    return CURL_PREREQFUNC_OK;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
    auto& self = *static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    if (self.answered_) return length;  // trailers
    switch (self.head_.take(std::string_view(data, length))) {
      case AnswerHead::Line::Taken:
        break;
      case AnswerHead::Line::Final:
        self.answered_ = true;
        break;
      case AnswerHead::Line::Malformed:
        // No usable answer (a body whose length or coding cannot be known, a head out of
        // bounds). libcurl ends the transfer.
        self.malformed_ = true;
        self.lastError = answerError(self.head_.fault());
        return 0;
    }
    return length;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto& self = *static_cast<Transfer*>(context);
    const std::size_t length = size * count;
    self.answered_ = true;
    if (!self.received_.store(data, length)) {
      self.recvPaused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    return length;
  }

  static std::size_t onBodyWanted(char* buffer, std::size_t size, std::size_t count,
                                  void* context) {
    auto& self = *static_cast<Transfer*>(context);
    // Once answered, the body ends here: what the caller still writes is dropped.
    if (self.answered_) return 0;
    self.readAsked_ = true;
    if (self.sent_.drained()) {
      self.sendPaused_ = true;
      return CURL_READFUNC_PAUSE;
    }
    return self.sent_.take(buffer, size * count);
  }

  HttpLimits limits_;
  CURL* easy_ = nullptr;
  DriveLoop loop_;
  curl_slist* headers_ = nullptr;

  std::string verb_;
  std::string headerBlock_;
  AnswerHead head_;

  bool started_ = false;
  bool connected_ = false;
  bool readAsked_ = false;  // libcurl has asked for body bytes: the head is out
  bool answered_ = false;   // the final answer's head has arrived
  bool malformed_ = false;  // a head whose body length cannot be known ended the transfer

  std::uint64_t total_ = 0;
  std::uint64_t written_ = 0;
  SendStage sent_;
  bool sendPaused_ = false;
  ReceiveStage received_;
  bool recvPaused_ = false;
};

template <typename T>
T* as(HttpHandle handle) {
  constexpr HttpObject::Kind kind = std::is_same_v<T, Session>      ? HttpObject::Kind::Session
                                    : std::is_same_v<T, Connection> ? HttpObject::Kind::Connection
                                                                    : HttpObject::Kind::Transfer;
  return handle != nullptr && handle->kind == kind ? static_cast<T*>(handle) : nullptr;
}

// The failure of a transfer that is given up before its handle reaches the caller: its cause
// stays with the thread.
HttpHandle abandon(std::unique_ptr<Transfer> transfer) {
  return failUnowned(transfer ? transfer->lastError : curlError(CURLE_OUT_OF_MEMORY));
}

}  // namespace

HttpHandle CurlHttp::openSession(const KelChar* agent) {
  if (!startNetwork()) return failUnowned(curlError(CURLE_FAILED_INIT));
  std::optional<std::string> agentName = narrow(agent);
  if (!agentName) return failUnowned(usageError(UsageFault::BadArgument));
  HttpHandle session = new (std::nothrow) Session(std::move(*agentName), limits_);
  return session != nullptr ? session : failUnowned(curlError(CURLE_OUT_OF_MEMORY));
}

HttpHandle CurlHttp::connect(HttpHandle session, const KelChar* host, std::uint16_t port,
                             HttpScheme scheme) {
  const Session* parent = as<Session>(session);
  if (parent == nullptr) return failUnowned(usageError(UsageFault::WrongHandle));
  std::optional<std::string> hostName = narrow(host);
  if (!hostName || hostName->empty()) return failUnowned(usageError(UsageFault::BadArgument));
  const bool https = scheme == HttpScheme::Https;
  if (port == 0) port = https ? 443 : 80;
  // An IPv6 literal may come bracketed or bare; the URL needs it in brackets.
  const bool bareIpv6 = hostName->find(':') != std::string::npos && hostName->front() != '[';
  std::string origin = std::string(https ? "https://" : "http://") + (bareIpv6 ? "[" : "") +
                       *hostName + (bareIpv6 ? "]" : "") + ":" + std::to_string(port);
  if (!isHttpUrl(origin + "/")) return failUnowned(curlError(CURLE_URL_MALFORMAT));
  HttpHandle connection = new (std::nothrow) Connection(std::move(origin), parent->limits);
  return connection != nullptr ? connection : failUnowned(curlError(CURLE_OUT_OF_MEMORY));
}

HttpHandle CurlHttp::openRequest(HttpHandle connection, const KelChar* verb,
                                 const KelChar* objectPath, const KelChar* const*, std::uint32_t) {
  const Connection* parent = as<Connection>(connection);
  if (parent == nullptr) return failUnowned(usageError(UsageFault::WrongHandle));
  std::optional<std::string> method = narrow(verb, "GET");
  std::optional<std::string> path = narrow(objectPath, "/");
  if (!method || method->empty() || !path || path->empty() || path->front() != '/') {
    return failUnowned(usageError(UsageFault::BadArgument));
  }
  const std::string url = parent->origin + *path;
  if (!isHttpUrl(url)) return failUnowned(curlError(CURLE_URL_MALFORMAT));
  auto request = std::unique_ptr<Transfer>(new (std::nothrow) Transfer(parent->limits, false));
  if (!request || !request->init(url) || !request->prepareRequest(std::move(*method))) {
    return abandon(std::move(request));
  }
  return request.release();
}

bool CurlHttp::addHeaders(HttpHandle request, const KelChar* headers) {
  Transfer* transfer = as<Transfer>(request);
  if (transfer == nullptr) return false;
  std::optional<std::string> block = narrow(headers);
  if (headers == nullptr || !block) {
    transfer->lastError = usageError(UsageFault::BadArgument);
    return false;
  }
  transfer->addHeaderBlock(*block);
  return true;
}

bool CurlHttp::sendRequest(HttpHandle request, std::uint64_t totalLength) {
  Transfer* transfer = as<Transfer>(request);
  return transfer != nullptr && transfer->send(totalLength);
}

bool CurlHttp::write(HttpHandle request, const void* data, std::size_t count) {
  Transfer* transfer = as<Transfer>(request);
  if (transfer == nullptr) return false;
  if (data == nullptr && count != 0) {
    transfer->lastError = usageError(UsageFault::BadArgument);
    return false;
  }
  return transfer->write(static_cast<const unsigned char*>(data), count);
}

bool CurlHttp::endRequest(HttpHandle request) {
  Transfer* transfer = as<Transfer>(request);
  return transfer != nullptr && transfer->end();
}

namespace {

// Hands out up to limit bytes of the body where they lie in the receive stage; capacity is the
// room of the caller's buffer, which must be there even when nothing is copied into it.
bool viewBody(HttpHandle handle, const void* buffer, std::size_t capacity, std::size_t limit,
              const unsigned char*& data, std::size_t& bytesRead) {
  bytesRead = 0;
  data = nullptr;
  Transfer* transfer = as<Transfer>(handle);
  if (transfer == nullptr) return false;
  // No room is an error, not the end of the body.
  if (buffer == nullptr || capacity == 0) {
    transfer->lastError = usageError(UsageFault::BadArgument);
    return false;
  }
  return transfer->view(limit, data, bytesRead);
}

}  // namespace

bool CurlHttp::read(HttpHandle handle, void* buffer, std::size_t capacity, std::size_t& bytesRead) {
  const unsigned char* staged = nullptr;
  if (!viewBody(handle, buffer, capacity, capacity, staged, bytesRead)) return false;
  if (bytesRead > 0) std::memcpy(buffer, staged, bytesRead);
  return true;
}

bool CurlHttp::readView(HttpHandle handle, void* buffer, std::size_t capacity, const void*& data,
                        std::size_t& bytesRead) {
  data = buffer;
  const unsigned char* staged = nullptr;
  // Whatever the stage holds goes out in one piece: the caller writes it as it came.
  if (!viewBody(handle, buffer, capacity, kReceiveStageSize, staged, bytesRead)) return false;
  if (bytesRead > 0) data = staged;
  return true;
}

HttpHandle CurlHttp::openUrl(HttpHandle session, const KelChar* url, std::uint32_t) {
  const Session* parent = as<Session>(session);
  if (parent == nullptr) return failUnowned(usageError(UsageFault::WrongHandle));
  std::optional<std::string> address = narrow(url);
  if (url == nullptr || !address) return failUnowned(usageError(UsageFault::BadArgument));
  if (!isHttpUrl(*address)) return failUnowned(curlError(CURLE_URL_MALFORMAT));
  auto transfer = std::unique_ptr<Transfer>(new (std::nothrow) Transfer(parent->limits, true));
  if (!transfer || !transfer->init(*address) || !transfer->open(parent->agent)) {
    return abandon(std::move(transfer));
  }
  return transfer.release();
}

void CurlHttp::close(HttpHandle handle) {
  delete handle;
}

LastError CurlHttp::lastError(HttpHandle handle) const {
  return handle != nullptr ? handle->lastError : unownedError;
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
