// The libcurl client against a raw loopback server: the exact bytes it puts on the wire, how it
// takes every kind of answer, and how it fails.
#include "platform/http_curl.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/raw_http_server.h"
#include "support/wide.h"

namespace kel::platform {
namespace {

using test::RawConnection;
using test::RawHttpServer;
using test::RawRequest;
using test::wide;
using namespace std::chrono_literals;

// A body whose every byte depends on its offset, so that a lost, doubled or moved byte shows.
std::string patternBody(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return body;
}

std::string headerBlock(std::uint16_t port, std::size_t bodyLength) {
  return "Host: 127.0.0.1:" + std::to_string(port) +
         "\r\n"
         "Connection: keep-alive\r\n"
         "Content-Length: " +
         std::to_string(bodyLength) +
         "\r\n"
         "Accept: application/json, text/javascript, */*; q=0.01\r\n"
         "User-Agent: Test Agent/1.0\r\n"
         "Content-Type: multipart/form-data; boundary=----1234\r\n"
         "Accept-Encoding: gzip, deflate\r\n";
}

// Reads handle to its end in reads of readSize bytes; false when a read fails.
bool readAll(Http& http, HttpHandle handle, std::string& answer, std::size_t readSize = 4095) {
  std::vector<char> buffer(readSize);
  for (int reads = 0; reads < 1000000; ++reads) {
    std::size_t got = 0;
    if (!http.read(handle, buffer.data(), buffer.size(), got)) return false;
    if (got == 0) return true;
    EXPECT_LE(got, buffer.size());
    answer.append(buffer.data(), got);
  }
  return false;
}

// What one upload through the client came to.
struct Outcome {
  bool sent = false;
  bool written = false;  // every write succeeded
  bool ended = false;
  bool readToEnd = false;
  std::string answer;
};

class CurlHttpTest : public ::testing::Test {
 protected:
  // Sends body in writes of piece bytes (all of it in one write when piece is 0) with block as
  // the header block, then reads the answer in reads of readSize bytes.
  Outcome upload(std::uint16_t port, const std::string& block, const std::string& body,
                 std::size_t piece = 1024, std::size_t readSize = 4095) {
    Outcome outcome;
    HttpHandle session = http.openSession(u"Upload Agent");
    HttpHandle connection = http.connect(session, u"127.0.0.1", port, HttpScheme::Http);
    const KelChar* accept[] = {u"*/*", nullptr};
    HttpHandle request = http.openRequest(connection, u"POST", u"/upload/v1", accept,
                                          kHttpFlagReload | kHttpFlagPragmaNoCache);
    EXPECT_NE(request, nullptr);
    EXPECT_TRUE(http.addHeaders(request, wide(block).c_str()));
    outcome.sent = http.sendRequest(request, body.size());
    if (outcome.sent) {
      outcome.written = true;
      const std::size_t step = piece == 0 ? body.size() : piece;
      for (std::size_t at = 0; at < body.size() && outcome.written; at += step) {
        outcome.written = http.write(request, body.data() + at, std::min(step, body.size() - at));
      }
      outcome.written = outcome.written && http.write(request, body.data(), 0);
      outcome.ended = http.endRequest(request);
    }
    if (outcome.ended) outcome.readToEnd = readAll(request, outcome.answer, readSize);
    http.close(request);
    http.close(connection);
    http.close(session);
    return outcome;
  }

  bool readAll(HttpHandle handle, std::string& answer, std::size_t readSize = 4095) {
    return platform::readAll(http, handle, answer, readSize);
  }

  // Limits well above what any case needs, so that a fault shows as a failure, not a long hang.
  CurlHttp http{HttpLimits{std::chrono::milliseconds(5000), std::chrono::seconds(5)}};
};

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{\"id\":42}";

TEST_F(CurlHttpTest, SendsExactlyTheRequestLineHeaderBlockAndBodyWhateverTheWriteSizes) {
  // Over 1 MiB: libcurl would announce such a body with Expect: 100-continue of its own.
  const std::string body = patternBody(1536 * 1024 + 17);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{1024}, std::size_t{65536},
                                  std::size_t{100000}, std::size_t{0}}) {
    SCOPED_TRACE("writes of " + std::to_string(piece));
    RawHttpServer server(RawHttpServer::reply(kOk));
    const std::string block = headerBlock(server.port(), body.size());
    const Outcome outcome = upload(server.port(), block, body, piece);
    EXPECT_TRUE(outcome.sent && outcome.written && outcome.ended && outcome.readToEnd);
    EXPECT_EQ(outcome.answer, "{\"id\":42}");
    const std::vector<RawRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].head, "POST /upload/v1 HTTP/1.1\r\n" + block + "\r\n");
    EXPECT_TRUE(requests[0].complete);
    EXPECT_TRUE(requests[0].body == body) << "body differs";
  }
}

TEST_F(CurlHttpTest, AddsNoHeaderOfItsOwnToASparseBlock) {
  // Without Accept, Content-Type or User-Agent in the block, none is sent; Host alone is added,
  // as HTTP/1.1 needs it.
  RawHttpServer server(RawHttpServer::reply(kOk));
  const std::string block = "Content-Length: 5\r\nX-Probe: 1\r\n";
  const Outcome outcome = upload(server.port(), block, "hello");
  EXPECT_TRUE(outcome.ended && outcome.readToEnd);
  const std::vector<RawRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].head, "POST /upload/v1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                                  std::to_string(server.port()) + "\r\n" + block + "\r\n");
  EXPECT_EQ(requests[0].body, "hello");
}

TEST_F(CurlHttpTest, ConnectingMakesNoTrafficAndParentsMayBeClosedFirst) {
  RawHttpServer server(RawHttpServer::reply(kOk));
  HttpHandle session = http.openSession(u"Agent");
  HttpHandle connection = http.connect(session, u"127.0.0.1", server.port(), HttpScheme::Http);
  HttpHandle request = http.openRequest(connection, u"POST", u"/p", nullptr, 0);
  ASSERT_NE(request, nullptr);
  http.close(connection);
  http.close(session);
  EXPECT_EQ(server.connectionCount(), 0u);
  EXPECT_TRUE(http.addHeaders(request, u"Content-Length: 2\r\n"));
  ASSERT_TRUE(http.sendRequest(request, 2));
  EXPECT_TRUE(http.write(request, "ab", 2));
  EXPECT_FALSE(http.write(request, "c", 1)) << "a byte beyond the announced length";
  ASSERT_TRUE(http.endRequest(request));
  std::string answer;
  EXPECT_TRUE(readAll(request, answer));
  EXPECT_EQ(answer, "{\"id\":42}");
  http.close(request);
  EXPECT_EQ(server.connectionCount(), 1u);
}

// The server answers after the first part of a long body, then ends the connection in the
// way the case names. The client keeps writing: nothing fails, the rest is dropped, and the
// answer is what is read. (A server that resets the connection right after such an answer is
// left out: the reset may reach libcurl while it sends, and then the answer is lost to it.)
TEST_F(CurlHttpTest, TakesAnAnswerThatArrivesBeforeTheBodyIsComplete) {
  struct Case {
    const char* name;
    std::string answer;
    enum { Close, KeepOpen } then;  // KeepOpen: the server neither reads nor closes
  };
  const std::string denied =
      "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 18\r\n"
      "\r\n{\"error\":\"apikey\"}";
  const std::vector<Case> cases = {
      {"401, then close", denied, Case::Close},
      {"401 with Connection: close",
       denied.substr(0, 27) + "Connection: close\r\n" + denied.substr(27), Case::Close},
      {"401, connection left open", denied, Case::KeepOpen},
      {"200, then close", "HTTP/1.1 200 OK\r\nContent-Length: 18\r\n\r\n{\"error\":\"apikey\"}",
       Case::Close},
  };
  // Larger than what the sockets' buffers take in, so that the answer comes early indeed.
  const std::string body = patternBody(32 * 1024 * 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer server([&](RawConnection& connection) {
      RawRequest* request = connection.readHead();
      if (request == nullptr || !connection.readBodyPart(*request, 1000)) return;
      connection.send(c.answer);
      if (c.then == Case::KeepOpen) connection.stall(5s);
    });
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = upload(server.port(), headerBlock(server.port(), body.size()), body);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_TRUE(outcome.sent);
    EXPECT_TRUE(outcome.written);
    EXPECT_TRUE(outcome.ended);
    EXPECT_TRUE(outcome.readToEnd);
    EXPECT_EQ(outcome.answer, "{\"error\":\"apikey\"}");
  }
}

TEST_F(CurlHttpTest, ReportsEachWayTheExchangeCanFail) {
  const std::string body = patternBody(3000);
  {
    SCOPED_TRACE("refused");
    test::RefusedPort refused;
    const Outcome outcome = upload(refused.port(), headerBlock(refused.port(), body.size()), body);
    EXPECT_FALSE(outcome.sent);
  }
  {
    SCOPED_TRACE("closed without an answer");
    RawHttpServer server([](RawConnection& connection) { connection.readRequest(); });
    const Outcome outcome = upload(server.port(), headerBlock(server.port(), body.size()), body);
    EXPECT_TRUE(outcome.sent && outcome.written);
    EXPECT_FALSE(outcome.ended);
  }
  {
    SCOPED_TRACE("reset without an answer");
    RawHttpServer server([](RawConnection& connection) {
      if (connection.readRequest() != nullptr) connection.reset();
    });
    const Outcome outcome = upload(server.port(), headerBlock(server.port(), body.size()), body);
    EXPECT_FALSE(outcome.ended);
  }
  {
    SCOPED_TRACE("answer cut short");
    RawHttpServer server(RawHttpServer::reply("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" +
                                              std::string(300, 'x')));
    const Outcome outcome = upload(server.port(), headerBlock(server.port(), body.size()), body);
    EXPECT_TRUE(outcome.ended);
    EXPECT_FALSE(outcome.readToEnd);
    EXPECT_EQ(outcome.answer, std::string(300, 'x'));
  }
}

TEST_F(CurlHttpTest, DeliversTheBodyAsSentLessTheChunks) {
  const std::string gzipBytes(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x07"
      "\x00\x86\xa6\x10\x36\x05\x00\x00\x00",
      25);
  const std::string large = patternBody(1024 * 1024 + 3);
  struct Case {
    const char* name;
    std::string response;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n",
       "Wikipedia"},
      {"gzip kept",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 25\r\n\r\n" + gzipBytes,
       gzipBytes},
      {"until close", "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\nno such job",
       "no such job"},
      {"empty", "HTTP/1.1 204 No Content\r\n\r\n", ""},
      {"1 MiB, held back while unread",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(large.size()) + "\r\n\r\n" + large,
       large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer server(RawHttpServer::reply(c.response));
    const Outcome outcome = upload(server.port(), headerBlock(server.port(), 3), "abc");
    EXPECT_TRUE(outcome.ended && outcome.readToEnd);
    EXPECT_TRUE(outcome.answer == c.body) << outcome.answer.size() << " bytes read";

    HttpHandle session = http.openSession(u"VIR_ad_EVU");
    HttpHandle url = http.openUrl(session, wide(server.url("/doc")).c_str(), kHttpFlagReload);
    ASSERT_NE(url, nullptr);
    std::string answer;
    EXPECT_TRUE(readAll(url, answer, 512));
    EXPECT_TRUE(answer == c.body) << answer.size() << " bytes read";
    http.close(url);
    http.close(session);
  }
}

TEST_F(CurlHttpTest, OpensAUrlWithAGetFollowingRedirects) {
  RawHttpServer server(RawHttpServer::replyByPath({
      {"/a",
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /b?x=1\r\nContent-Length: 5\r\n\r\nmoved"},
      {"/b?x=1", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nresult"},
  }));
  HttpHandle session = http.openSession(u"VIR_ad_EVU");
  HttpHandle url = http.openUrl(session, wide(server.url("/a")).c_str(), kHttpFlagReload);
  ASSERT_NE(url, nullptr);
  std::string answer;
  EXPECT_TRUE(readAll(url, answer, 512));
  EXPECT_EQ(answer, "result");
  http.close(url);
  http.close(session);
  const std::vector<RawRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string rest = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                           "\r\nUser-Agent: VIR_ad_EVU\r\n\r\n";
  EXPECT_EQ(requests[0].bytes(), "GET /a" + rest);
  EXPECT_EQ(requests[1].bytes(), "GET /b?x=1" + rest);
}

TEST_F(CurlHttpTest, TakesNoProxyFromTheEnvironment) {
  RawHttpServer server(RawHttpServer::reply(kOk));
  test::RefusedPort proxy;
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  for (const char* name : {"http_proxy", "ALL_PROXY", "all_proxy"}) {
    ::setenv(name, proxyUrl.c_str(), 1);
  }
  HttpHandle session = http.openSession(u"VIR_ad_EVU");
  HttpHandle url = http.openUrl(session, wide(server.url("/direct")).c_str(), 0);
  EXPECT_NE(url, nullptr);
  http.close(url);
  http.close(session);
  const Outcome outcome = upload(server.port(), headerBlock(server.port(), 2), "ok");
  EXPECT_TRUE(outcome.sent && outcome.ended && outcome.readToEnd);
  for (const char* name : {"http_proxy", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);
  EXPECT_EQ(server.requests().size(), 2u);
}

// Each refusal is recorded with its cause for the thread, as no handle exists to carry it.
TEST_F(CurlHttpTest, RefusesUrlsItCannotOpenWithTheirCause) {
  RawHttpServer server(RawHttpServer::replyByPath({
      {"/loop",
       "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"/ftp", "HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/x\r\nContent-Length: 0\r\n\r\n"},
      {"/lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc"},
  }));
  test::RefusedPort refused;
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const auto curl = [](CURLcode code) { return LastError{ErrorSource::Curl, code}; };
  struct Case {
    std::string url;
    LastError cause;
  };
  const Case cases[] = {
      {"ftp://" + host + "/x", curl(CURLE_URL_MALFORMAT)},
      {"file:///etc/hostname", curl(CURLE_URL_MALFORMAT)},
      {host + "/x", curl(CURLE_URL_MALFORMAT)},  // no scheme
      {"http://", curl(CURLE_URL_MALFORMAT)},
      {"http://exa mple.invalid/", curl(CURLE_URL_MALFORMAT)},
      {"http://127.0.0.1:" + std::to_string(refused.port()) + "/x", curl(CURLE_COULDNT_CONNECT)},
      {"http://no-such-host.invalid/x", curl(CURLE_COULDNT_RESOLVE_HOST)},
      {server.url("/loop"), curl(CURLE_TOO_MANY_REDIRECTS)},   // more than 10 redirects
      {server.url("/ftp"), curl(CURLE_UNSUPPORTED_PROTOCOL)},  // a redirect to another scheme
      {server.url("/lengths"), answerError(AnswerFault::ContentLength)},
  };
  HttpHandle session = http.openSession(u"VIR_ad_EVU");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    HttpHandle handle = http.openUrl(session, wide(c.url).c_str(), 0);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(http.lastError(nullptr), c.cause);
    http.close(handle);
  }
  EXPECT_EQ(http.openUrl(session, u"http://127.0.0.1/\xD800", 0), nullptr) << "unpaired surrogate";
  EXPECT_EQ(http.lastError(nullptr), usageError(UsageFault::BadArgument));
  http.close(session);
  EXPECT_LE(server.connectionCount(), 13u);
}

TEST(CurlHttpLimits, AStalledServerEndsInAFailureWithinTheLimit) {
  CurlHttp http(HttpLimits{std::chrono::milliseconds(2000), std::chrono::seconds(1)});
  // libcurl takes the speed over the last few seconds, so a transfer that moved bytes before it
  // stalled fails some seconds after the limit.
  struct Case {
    const char* name;
    RawHttpServer::Handler handler;
    std::chrono::seconds within;
  };
  const std::vector<Case> cases = {
      {"no answer",
       [](RawConnection& c) {
         if (c.readRequest() != nullptr) c.stall(30s);
       },
       4s},
      {"body stops",
       [](RawConnection& c) {
         if (c.readRequest() == nullptr) return;
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
         c.stall(30s);
       },
       12s},
      // Bytes still come, one every two seconds: below one a second, it fails all the same.
      {"body drips",
       [](RawConnection& c) {
         if (c.readRequest() == nullptr) return;
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
         for (int i = 0; i < 20; ++i) {
           c.stall(2s);
           if (c.closed() || !c.send("d")) return;
         }
       },
       12s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer server(c.handler);
    const auto start = std::chrono::steady_clock::now();
    HttpHandle session = http.openSession(u"VIR_ad_EVU");
    HttpHandle url = http.openUrl(session, wide(server.url("/slow")).c_str(), 0);
    std::string answer;
    if (url != nullptr) {
      EXPECT_FALSE(readAll(http, url, answer, 512));
    }
    http.close(url);
    http.close(session);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 900ms);
    EXPECT_LT(elapsed, c.within);
  }
}

}  // namespace
}  // namespace kel::platform
