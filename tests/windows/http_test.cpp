// The WinINet backend under the library's own HTTP interface, with short limits, against scripted
// servers on loopback: stalled and dripping servers end in failures within the limits, and IPv6
// loopback is reached.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/http_wininet.h"
#include "support/loopback_server.h"

namespace {

using namespace kel::platform;
using kel::wintest::LoopbackConnection;
using kel::wintest::LoopbackServer;
using kel::wintest::RecordedRequest;
using Clock = std::chrono::steady_clock;

// Far longer than the latest failure the tests accept, 2 s of limit plus 6 s of slack. A failure
// inside that bound therefore comes from the client's own limits and not from the server giving
// up.
constexpr auto kStall = std::chrono::seconds(30);
// Limits short enough for a test: two seconds to connect, to move a byte, and for the rate.
const HttpLimits kLimits{std::chrono::milliseconds(2000), std::chrono::seconds(2)};
// How late past the limit a failure may come (WinINet's and Wine's own slack).
constexpr auto kSlack = std::chrono::seconds(6);

// Widens one char at a time with no decoding, so the result is right only for ASCII, which is all
// the URLs and numbers here contain.
std::u16string wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

// GoogleTest builds a new fixture for each test, so each gets its own client with kLimits, while
// the network is started and stopped once around the whole suite.
class WindowsHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(startNetwork()); }
  static void TearDownTestSuite() { stopNetwork(); }

  std::u16string url(const LoopbackServer& server, const std::string& host = "127.0.0.1") {
    return wide("http://" + host + ":" + std::to_string(server.port()) + "/doc");
  }

  // Reads the body to its end; false when a read failed.
  bool readAll(HttpHandle handle, std::string& body) {
    char buffer[512];
    for (;;) {
      std::size_t got = 0;
      // On failure body keeps what earlier reads appended, and the stalled-server test compares
      // exactly that part.
      if (!http.read(handle, buffer, sizeof buffer, got)) return false;
      if (got == 0) return true;
      body.append(buffer, got);
    }
  }

  WinInetHttp http{kLimits};
};

TEST_F(WindowsHttp, StalledAndDrippingServersFailWithinTheLimits) {
  struct Case {
    const char* name;
    LoopbackServer::Script script;
    std::string arrived;  // what the reads delivered before the failure
  };
  // Builds a script that sends head at once, waits before each byte of body, then holds the
  // connection open. The values are captured by copy because the script runs after this call has
  // returned. A failed send ends the script early.
  const auto drip = [](std::string head, std::string body, std::chrono::milliseconds every) {
    return [head, body, every](LoopbackConnection& connection, const RecordedRequest&) {
      connection.send(head);
      for (char c : body) {
        connection.stall(every);
        if (!connection.send(std::string(1, c))) return;
      }
      connection.stall(kStall);
    };
  };
  std::vector<Case> cases;
  cases.push_back(
      {"no answer",
       [](LoopbackConnection& connection, const RecordedRequest&) { connection.stall(kStall); },
       ""});
  // The head promises 100 bytes and two arrive, so the body can't end normally and a read has to
  // fail.
  cases.push_back({"a head, then nothing",
                   drip("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhe", "", {}), "he"});
  // Two bytes in three seconds: slower than a byte a second, though bytes keep coming.
  cases.push_back({"a body dripping slower than a byte a second",
                   drip("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", std::string(20, 'd'),
                        std::chrono::milliseconds(1500)),
                   std::string(20, 'd')});
  // Each case gets a fresh server and session, so a connection left hanging by one can't affect
  // the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(c.script);
    HttpHandle session = http.openSession(u"test");
    ASSERT_NE(session, nullptr);
    const auto start = Clock::now();
    HttpHandle document = http.openUrl(session, url(server).c_str(), kHttpFlagReload);
    std::string body;
    // With a silent server the failure may already show as a null document. The reads are then
    // skipped and body stays empty, which the prefix check below accepts.
    if (document != nullptr) {
      EXPECT_FALSE(readAll(document, body));
      EXPECT_EQ(http.lastError(document).source, ErrorSource::Windows);
    }
    // Taken before the handles are closed, so time spent closing doesn't count against the limit.
    const auto took = Clock::now() - start;
    // What arrived must be a prefix of what was sent: for "he", an empty body or "h" also passes.
    // A longer body fails, since substr stops at the end of arrived.
    EXPECT_EQ(c.arrived.substr(0, body.size()), body);
    // The lower bound, 1.5 s, shows that the limit ended the request and not an immediate error
    // such as a refused connection.
    EXPECT_GE(took, kLimits.lowSpeedTime - std::chrono::milliseconds(500));
    EXPECT_LT(took, kLimits.lowSpeedTime + kSlack);
    http.close(document);
    http.close(session);
  }
}

// Twelve bytes at 300 ms each take about 3.6 s, longer than the 2 s limit, yet arrive at roughly
// three a second. The test would fail if the limit capped the total time instead of the rate.
TEST_F(WindowsHttp, ABodyFasterThanAByteASecondIsNotCutOff) {
  const std::string body = "twelve bytes";
  LoopbackServer server([&](LoopbackConnection& connection, const RecordedRequest&) {
    connection.send("HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\n");
    for (char c : body) {
      connection.stall(std::chrono::milliseconds(300));
      connection.send(std::string(1, c));
    }
  });
  HttpHandle session = http.openSession(u"test");
  HttpHandle document = http.openUrl(session, url(server).c_str(), kHttpFlagReload);
  ASSERT_NE(document, nullptr);
  std::string got;
  EXPECT_TRUE(readAll(document, got));
  EXPECT_EQ(got, body);
  http.close(document);
  http.close(session);
}

// A server that reads the head of an upload and never its body: a write fails within the limits.
TEST_F(WindowsHttp, AnUploadTheServerNeverReadsFailsWithinTheLimits) {
  LoopbackServer server(
      [](LoopbackConnection& connection, const RecordedRequest&) { connection.stall(kStall); }, 0,
      LoopbackServer::Answer::AfterHead);
  // 64 MiB is meant to exceed what the socket buffers along the way can absorb, so that writes
  // stop being accepted. It is also a multiple of the 1024-byte piece, so a full run of the loop
  // sends exactly the declared length.
  constexpr std::size_t kBody = 64u << 20;
  HttpHandle session = http.openSession(u"test");
  HttpHandle connection = http.connect(session, u"127.0.0.1", server.port(), HttpScheme::Http);
  HttpHandle request = http.openRequest(connection, u"POST", u"/upload", nullptr, 0);
  ASSERT_NE(request, nullptr);
  const std::u16string headers = u"Content-Length: " + wide(std::to_string(kBody)) + u"\r\n";
  ASSERT_TRUE(http.addHeaders(request, headers.c_str()));
  const auto start = Clock::now();
  // This has to succeed although the body will never be read; the failure is expected from the
  // writes that follow.
  ASSERT_TRUE(http.sendRequest(request, kBody));
  const std::string piece(1024, 'w');
  bool failed = false;
  for (std::size_t sent = 0; sent < kBody && !failed; sent += piece.size()) {
    failed = !http.write(request, piece.data(), piece.size());
  }
  // If buffering swallowed every write, the failure must show up here instead, while waiting for
  // the answer.
  if (!failed) failed = !http.endRequest(request);
  EXPECT_TRUE(failed);
  EXPECT_LT(Clock::now() - start, kLimits.lowSpeedTime + kSlack);
  http.close(request);
  http.close(connection);
  http.close(session);
}

// A server that reads the whole upload and never answers: ending the request fails within the
// limits.
TEST_F(WindowsHttp, AnUploadThatIsNeverAnsweredFailsWithinTheLimits) {
  LoopbackServer server(
      [](LoopbackConnection& connection, const RecordedRequest&) { connection.stall(kStall); });
  HttpHandle session = http.openSession(u"test");
  HttpHandle connection = http.connect(session, u"127.0.0.1", server.port(), HttpScheme::Http);
  HttpHandle request = http.openRequest(connection, u"POST", u"/upload", nullptr, 0);
  ASSERT_NE(request, nullptr);
  ASSERT_TRUE(http.addHeaders(request, u"Content-Length: 5\r\n"));
  const auto start = Clock::now();
  ASSERT_TRUE(http.sendRequest(request, 5));
  ASSERT_TRUE(http.write(request, "hello", 5));
  // All five declared bytes have been written, so only the wait for an answer remains, and that
  // wait must run into the limit.
  EXPECT_FALSE(http.endRequest(request));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, kLimits.lowSpeedTime - std::chrono::milliseconds(500));
  EXPECT_LT(took, kLimits.lowSpeedTime + kSlack);
  http.close(request);
  http.close(connection);
  http.close(session);
}

// Makes three requests to one IPv6 server: an upload with the host in brackets, one with it bare,
// and a plain URL fetch. All three must arrive with the same Host header.
TEST_F(WindowsHttp, ReachesIpv6LoopbackBracketedOrBare) {
  LoopbackServer server(
      [](LoopbackConnection& connection, const RecordedRequest&) {
        connection.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nv6");
      },
      0, LoopbackServer::Answer::AfterBody, LoopbackServer::Loopback::V6);
  const std::string port = std::to_string(server.port());
  for (const char16_t* host : {u"[::1]", u"::1"}) {
    SCOPED_TRACE(std::string(host, host + std::char_traits<char16_t>::length(host)));
    HttpHandle session = http.openSession(u"test");
    HttpHandle connection = http.connect(session, host, server.port(), HttpScheme::Http);
    HttpHandle request = http.openRequest(connection, u"POST", u"/upload", nullptr, 0);
    ASSERT_NE(request, nullptr);
    ASSERT_TRUE(http.addHeaders(request, u"Content-Length: 5\r\n"));
    ASSERT_TRUE(http.sendRequest(request, 5));
    ASSERT_TRUE(http.write(request, "hello", 5));
    ASSERT_TRUE(http.endRequest(request));
    std::string answer;
    // After endRequest the request handle is read just like a document from openUrl.
    EXPECT_TRUE(readAll(request, answer));
    EXPECT_EQ(answer, "v6");
    http.close(request);
    http.close(connection);
    http.close(session);
  }
  HttpHandle session = http.openSession(u"test");
  // Inside a URL the brackets are required, because the colons of a bare address would run into
  // the one before the port.
  HttpHandle document = http.openUrl(session, url(server, "[::1]").c_str(), kHttpFlagReload);
  ASSERT_NE(document, nullptr);
  std::string answer;
  EXPECT_TRUE(readAll(document, answer));
  EXPECT_EQ(answer, "v6");
  http.close(document);
  http.close(session);

  const auto requests = server.requests();
  // Fatal on a mismatch, so that requests[0] below is not indexed in an empty list.
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) {
    // The bare "::1" must gain brackets on the way: on port 50000 the header reads "[::1]:50000"
    // for both spellings.
    EXPECT_EQ(request.header("Host"), "[::1]:" + port);
  }
  EXPECT_EQ(requests[0].body, "hello");
}

}  // namespace
