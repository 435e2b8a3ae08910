// Answers a hostile or broken server gives once it has read a request, and what each call must
// make of them: the status code, what the reply or target file holds afterwards, and the request
// targets the download's server saw. The Linux suite plays them from its raw-socket server, the
// Windows suite from its Winsock server, so that both libraries are held to one table.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kel.h"

namespace kel::test {

struct HostileAnswer {
  // How the server ends the connection once it has answered. KeepOpen: it waits for the client to
  // close it, which the call must do by the time it returns (its answer ends where its framing
  // says, and no connection outlives its call); a client that waits for the close instead meets
  // a reset after kKeepOpenLimit.
  enum class Ending { Close, Reset, KeepOpen };
  // What the calls make of an answer.
  struct Outcome {
    std::int32_t speechCode;
    std::int32_t downloadCode;
    // What the file holds afterwards; none: it is left as it was (absent stays absent, an older
    // file keeps its content).
    std::optional<std::string> stored;
  };

  const char* name;
  std::string bytes;  // sent once the whole request has been read
  Ending ending;
  std::int32_t speechCode;
  std::int32_t downloadCode;
  std::optional<std::string> stored;
  // Where the DLL over WinINet cannot be made to agree (the README's "How it differs" names
  // each of these): what it does instead.
  std::optional<Outcome> overWinInet = std::nullopt;
  // The download's request target, after the server's origin (UTF-8).
  std::string target = "/doc";
  // The targets the download's server saw, in order; none: target alone.
  std::optional<std::vector<std::string>> seen = std::nullopt;
  // The answer to every request after the first (a redirect followed); none: bytes again.
  std::optional<std::string> then = std::nullopt;
  // What the upload stores where it differs from the download: it follows no redirect.
  std::optional<std::string> uploadStored = std::nullopt;
  // The download's server listens on ::1, its URL names [::1].
  bool overIpv6 = false;

  Outcome expected() const { return {speechCode, downloadCode, stored}; }
  Outcome expectedOverWinInet() const { return overWinInet.value_or(expected()); }
  Outcome expectedOfUpload(bool wininet) const {
    Outcome outcome = wininet ? expectedOverWinInet() : expected();
    if (uploadStored) outcome.stored = uploadStored;
    return outcome;
  }
  std::vector<std::string> seenTargets() const { return seen.value_or(std::vector{target}); }
  // The answer to the request-th request (0 the first), "{port}" replaced by the server's port.
  std::string answer(std::size_t request, std::uint16_t port) const {
    std::string out = request == 0 ? bytes : then.value_or(bytes);
    for (std::size_t at; (at = out.find("{port}")) != std::string::npos;) {
      out.replace(at, 6, std::to_string(port));
    }
    return out;
  }
};

// How long a KeepOpen server waits for the client to close the connection.
inline constexpr std::chrono::seconds kKeepOpenLimit{60};

inline std::vector<HostileAnswer> hostileAnswers() {
  using Ending = HostileAnswer::Ending;
  // WinINet skips only 100 Continue and takes any other interim head for the answer; the DLL
  // then refuses it as no usable answer.
  const HostileAnswer::Outcome kInterimRefused{KEL_SPEECH_NO_ANSWER, KEL_DOWNLOAD_URL_FAILED,
                                               std::nullopt};
  // What the DLL makes of a whole answer it cannot tell from a cut head.
  const HostileAnswer::Outcome kNoAnswerOverWinInet{KEL_SPEECH_NO_ANSWER, KEL_DOWNLOAD_URL_FAILED,
                                                    std::nullopt};
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  std::vector<HostileAnswer> answers = {
      {"closed without answering", "", Ending::Close, KEL_SPEECH_NO_ANSWER, KEL_DOWNLOAD_URL_FAILED,
       std::nullopt},
      {"reset without answering", "", Ending::Reset, KEL_SPEECH_NO_ANSWER, KEL_DOWNLOAD_URL_FAILED,
       std::nullopt},
      // A head is an answer only once its blank line has arrived.
      {"head cut after the status line", "HTTP/1.1 200 OK\r\n", Ending::Close, KEL_SPEECH_NO_ANSWER,
       KEL_DOWNLOAD_URL_FAILED, std::nullopt},
      {"head cut after a field", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n", Ending::Close,
       KEL_SPEECH_NO_ANSWER, KEL_DOWNLOAD_URL_FAILED, std::nullopt},
      {"head cut inside a field", "HTTP/1.1 200 OK\r\nContent-Ty", Ending::Close,
       KEL_SPEECH_NO_ANSWER, KEL_DOWNLOAD_URL_FAILED, std::nullopt},
      {"head cut inside the status line", "HTTP/1.1 20", Ending::Close, KEL_SPEECH_NO_ANSWER,
       KEL_DOWNLOAD_URL_FAILED, std::nullopt},
      // WinINet reads a head cut after its length as whole, and the body as broken off.
      {"head cut after its length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", Ending::Close,
       KEL_SPEECH_NO_ANSWER, KEL_DOWNLOAD_URL_FAILED, std::nullopt,
       HostileAnswer::Outcome{KEL_SPEECH_REPLY_READ_FAILED, KEL_DOWNLOAD_READ_FAILED, ""}},
      {"no status line", "hello\r\n\r\n", Ending::Close, KEL_SPEECH_NO_ANSWER,
       KEL_DOWNLOAD_URL_FAILED, std::nullopt},
      {"head cut after the status line, reset", "HTTP/1.1 200 OK\r\n", Ending::Reset,
       KEL_SPEECH_NO_ANSWER, KEL_DOWNLOAD_URL_FAILED, std::nullopt},
      // A body is counted against its length: what arrived is kept.
      {"body cut before its length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello",
       Ending::Close, KEL_SPEECH_REPLY_READ_FAILED, KEL_DOWNLOAD_READ_FAILED, "hello"},
      {"chunks cut before the last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", Ending::Close,
       KEL_SPEECH_REPLY_READ_FAILED, KEL_DOWNLOAD_READ_FAILED, "hello",
       // WinINet ends the body at the close as if the last chunk had come.
       HostileAnswer::Outcome{KEL_SUCCESS, KEL_SUCCESS, "hello"}},
      // Interim heads have no body: their fields say nothing of the answer's length.
      {"an interim 103 with a bad length, then the answer",
       "HTTP/1.1 103 Early Hints\r\nContent-Length: zz\r\nLink: </style.css>\r\n\r\n" + ok,
       Ending::Close, KEL_SUCCESS, KEL_SUCCESS, "hello", kInterimRefused},
      {"an interim 100 with a bad length, then the answer",
       "HTTP/1.1 100 Continue\r\nContent-Length: zz\r\n\r\n" + ok, Ending::Close, KEL_SUCCESS,
       KEL_SUCCESS, "hello"},
      {"interim 100 and 102, then the answer",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + ok, Ending::Close,
       KEL_SUCCESS, KEL_SUCCESS, "hello", kInterimRefused},
      {"an interim head and no answer", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n",
       Ending::Close, KEL_SPEECH_NO_ANSWER, KEL_DOWNLOAD_URL_FAILED, std::nullopt},
      // A whole head with a body that runs to the close and is empty. WinINet shows it as it
      // shows a head cut off, so the DLL cannot take it for an answer.
      {"a whole head, no length, an empty body", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
       Ending::Close, KEL_SUCCESS, KEL_SUCCESS, "", kNoAnswerOverWinInet},
      // A head without a single field is whole once its blank line has come; WinINet makes the
      // same head up for bytes without a status line, so the DLL refuses it.
      {"an HTTP/1.0 head without fields", "HTTP/1.0 200 OK\r\n\r\nhello", Ending::Close,
       KEL_SUCCESS, KEL_SUCCESS, "hello", kNoAnswerOverWinInet},
  };
  // Heads whose body length cannot be known are no usable answer.
  for (const char* head : {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
                           "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 4\r\n\r\n",
                           "HTTP/1.1 401 Unauthorized\r\nContent-Length: five\r\n\r\n"}) {
    answers.push_back({head, std::string(head) + "hello", Ending::Close, KEL_SPEECH_NO_ANSWER,
                       KEL_DOWNLOAD_URL_FAILED, std::nullopt});
  }

  using Outcome = HostileAnswer::Outcome;
  const auto stored = [&](const char* name, std::string bytes, std::string content) {
    return &answers.emplace_back(HostileAnswer{name, std::move(bytes), Ending::KeepOpen,
                                               KEL_SUCCESS, KEL_SUCCESS, std::move(content)});
  };
  const auto broken = [&](const char* name, std::string bytes, std::string content) {
    return &answers.emplace_back(HostileAnswer{name, std::move(bytes), Ending::Close,
                                               KEL_SPEECH_REPLY_READ_FAILED,
                                               KEL_DOWNLOAD_READ_FAILED, std::move(content)});
  };
  const auto refused = [&](const char* name, std::string bytes) {
    return &answers.emplace_back(HostileAnswer{name, std::move(bytes), Ending::KeepOpen,
                                               KEL_SPEECH_NO_ANSWER, KEL_DOWNLOAD_URL_FAILED,
                                               std::nullopt});
  };
  // A redirect from target to location, followed by the download and stored by the upload.
  const auto redirect = [&](const char* name, const char* target, std::string status,
                            const char* location, std::vector<std::string> seen) {
    HostileAnswer* row = stored(
        name,
        "HTTP/1.1 " + status + "\r\nLocation: " + location + "\r\nContent-Length: 5\r\n\r\nmoved",
        "hello");
    row->ending = Ending::Close;
    row->target = target;
    row->seen = std::move(seen);
    row->then = ok;
    row->uploadStored = "moved";
    return row;
  };

  // The body ends where its framing says, whatever follows on the connection.
  stored("a length shorter than what follows", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nhello",
         "hel");
  stored("chunks beside a length: the chunks win",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n0\r\n\r\n",
         "hello");
  stored("a 204 with a body", "HTTP/1.1 204 No Content\r\n\r\nhello", "");
  stored("a 304 with a body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nhello", "");
  // Broken chunk framing is a body that broke off. WinINet takes chunks apart itself and says
  // nothing of framing it cannot read: the DLL stores what WinINet makes of it.
  for (const char* size : {"ffffffffffffffff", "ffffffffffffffffff"}) {
    broken(size,
           std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + size +
               "\r\nhello\r\n0\r\n\r\n",
           "")
        ->overWinInet = Outcome{KEL_SUCCESS, KEL_SUCCESS, "hello\r\n0\r\n\r\n"};
  }
  broken("a chunk size that is no number",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", "")
      ->overWinInet = Outcome{KEL_SUCCESS, KEL_SUCCESS, ""};
  broken("chunk data longer than its size",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n", "hel")
      ->overWinInet = Outcome{KEL_SUCCESS, KEL_SUCCESS, "hel"};
  refused("a transfer coding beside chunked",
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");

  // Heads are bounded: a field line of 100 KiB, a head of 300 KiB.
  const auto withFields = [&](std::size_t count, std::size_t size) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (std::size_t i = 0; i < count; ++i) {
      head += "X-F" + std::to_string(i) + ": " + std::string(size, 'f') + "\r\n";
    }
    return head + "Content-Length: 5\r\n\r\nhello";
  };
  stored("a field line of 90 KiB", withFields(1, 90 * 1024), "hello");
  stored("a head of 250 KiB", withFields(50, 5 * 1024), "hello");
  // WinINet keeps the first 4095 bytes of a longer line and drops the rest unseen.
  refused("a field line over 100 KiB", withFields(1, 110 * 1024))->overWinInet =
      Outcome{KEL_SUCCESS, KEL_SUCCESS, "hello"};
  refused("a head over 300 KiB", withFields(80, 5 * 1024));

  // One URL, one meaning: what the server is asked for.
  HostileAnswer* fragment = stored("a fragment is never sent", ok, "hello");
  fragment->target = "/c/x?a=1#frag";
  fragment->seen = {{"/c/x?a=1"}};
  HostileAnswer* dots = stored("dot segments are removed", ok, "hello");
  dots->target = "/c/./d/../x";
  dots->seen = {{"/c/x"}};
  HostileAnswer* nonAscii =
      stored("outside ASCII: escaped in the path, as is in the query", ok, "hello");
  nonAscii->target = "/c/d\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac?q=\xc3\xbc";
  nonAscii->seen = {{"/c/d%c3%a9/%e6%97%a5%e6%9c%ac?q=\xc3\xbc"}};
  HostileAnswer* spaced = stored("a space in the URL", ok, "hello");
  spaced->target = "/c/a b";
  spaced->downloadCode = KEL_DOWNLOAD_URL_FAILED;
  spaced->stored = std::nullopt;
  spaced->uploadStored = "hello";
  spaced->seen = std::vector<std::string>{};
  redirect("a Location with a fragment", "/c/redir", "302 Found", "/c/x?a=1#frag",
           {"/c/redir", "/c/x?a=1"});
  redirect("a Location of a query alone", "/c/redir", "302 Found", "?q=1",
           {"/c/redir", "/c/redir?q=1"});
  redirect("a Location with dot segments", "/c/d/redir", "301 Moved Permanently", "../t/./u/../v",
           {"/c/d/redir", "/c/t/v"});
  redirect("an absolute Location on IPv6", "/c/redir", "307 Temporary Redirect",
           "http://[::1]:{port}/t/v6", {"/c/redir", "/t/v6"})
      ->overIpv6 = true;
  redirect("a Location outside ASCII", "/c/redir", "302 Found", "/c/d\xc3\xa9?q=\xc3\xbc",
           {"/c/redir", "/c/d%c3%a9?q=%c3%bc"});
  redirect("a Location with a space", "/c/redir", "302 Found", "/c/a b?q=a b",
           {"/c/redir", "/c/a%20b?q=a+b"});
  for (const char* status : {"300 Multiple Choices", "304 Not Modified", "305 Use Proxy",
                             "306 Switch Proxy", "399 Whatever"}) {
    redirect(status, "/c/redir", status, "/c/next", {"/c/redir", "/c/next"})->uploadStored =
        std::string(status).rfind("304", 0) == 0 ? "" : "moved";
  }
  // An empty Location is no redirect: the answer is stored.
  for (const char* body : {"", "moved"}) {
    HostileAnswer* row =
        stored(body[0] == 0 ? "an empty Location, an empty body" : "an empty Location and a body",
               "HTTP/1.1 302 Found\r\nLocation: \r\nContent-Length: " +
                   std::to_string(std::string_view(body).size()) + "\r\n\r\n" + body,
               body);
    row->target = "/c/redir";
  }
  return answers;
}

// One row played by a server, request after request: each answer in turn, each connection ended
// as the row says.
class HostilePlay {
 public:
  explicit HostilePlay(const HostileAnswer& row) : row_(row) {}

  // Answers the request just read on connection (of a server on port).
  template <typename Connection>
  void answer(Connection& connection, std::uint16_t port) {
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      index = started_++;
    }
    connection.send(row_.answer(index, port));
    if (row_.ending == HostileAnswer::Ending::Reset) connection.reset();
    const bool held = row_.ending == HostileAnswer::Ending::KeepOpen &&
                      !connection.waitForPeerClose(kKeepOpenLimit);
    if (held) connection.reset();
    std::lock_guard lock(mutex_);
    held_ = held_ || held;
    ++finished_;
    done_.notify_all();
  }

  // Waits until every answer begun has been played to its end; then true when a KeepOpen
  // connection outlived its call (the client had not closed it).
  bool connectionHeld() {
    std::unique_lock lock(mutex_);
    done_.wait_for(lock, kKeepOpenLimit + std::chrono::seconds(10),
                   [&] { return finished_ == started_; });
    return held_ || finished_ != started_;
  }

 private:
  const HostileAnswer& row_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::size_t started_ = 0;
  std::size_t finished_ = 0;
  bool held_ = false;
};

// The content an older reply or target file has before each call of the table, so that a file
// left alone can be told from one recreated empty.
inline constexpr char kOlderContent[] = "an older file that must be kept";

}  // namespace kel::test
