// The upload over the real HTTP client against a scripted server on loopback: the exact bytes on
// the wire, and what is stored for every kind of answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/http.h"
#include "support/hostile_answers.h"
#include "support/raw_http_server.h"
#include "support/recording_files.h"
#include "support/wide.h"
#include "upload/speech_upload.h"

namespace kel::upload {
namespace {

using test::RawConnection;
using test::RawHttpServer;
using test::RawRequest;
using test::RecordingFiles;
using test::TempDir;
using test::widePath;

std::string waveBytes(std::size_t size) {
  std::string bytes(size, '\0');
  // The pattern differs between neighbouring 1024-byte blocks (offset 0 holds 0, offset 1024 holds
  // 3968 & 0xFF = 128), so a block that is lost, repeated or swapped with its neighbour changes
  // the body. It repeats only after 2048 bytes.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31) >> 3);
  return bytes;
}

// extraHeaders goes straight before the blank line, so each header in it must end with its own
// CRLF.
std::string ok(std::string_view body, std::string_view extraHeaders = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extraHeaders) + "\r\n" + std::string(body);
}

// Each test gets a fresh folder and runs the real clock and HTTP client against a loopback port.
// upload writes in.wav and hands over to uploadFile, which tests call directly when they need
// another host or their own input file. Both use wave and reply, so a test can redirect the reply
// by assigning that member first.
class SpeechUploadOverHttp : public testing::Test {
 protected:
  // The network must be started before the first request, once for the whole suite.
  static void SetUpTestSuite() { ASSERT_TRUE(platform::startNetwork()); }

  // Uploads a WAV file of waveSize bytes to the server and returns the status.
  std::int32_t upload(const RawHttpServer& server, std::size_t waveSize,
                      platform::Files& files = platform::systemFiles()) {
    test::writeFile(dir / "in.wav", waveBytes(waveSize));
    return uploadFile(server.port(), files);
  }
  std::int32_t uploadFile(std::uint16_t port, platform::Files& files = platform::systemFiles(),
                          const KelChar* host = u"127.0.0.1") {
    const Endpoint endpoint{host, port, platform::HttpScheme::Http, u"www.speech.test"};
    return speechUpload({platform::systemClock(), files, platform::systemHttp()}, endpoint,
                        wave.c_str(), u"the-key", reply.c_str());
  }

  // dir must stay declared first: the initialisers of wave and reply use it, and members are built
  // in declaration order.
  TempDir dir;
  std::u16string wave = widePath(dir / "in.wav");
  std::u16string reply = widePath(dir / "reply.json");
};

TEST_F(SpeechUploadOverHttp, SendsExactlyTheRequestAndStoresTheAnswer) {
  for (std::size_t size : {0, 1500, 2048}) {
    SCOPED_TRACE(size);
    RawHttpServer server(RawHttpServer::reply(ok(R"({"jobID":"7"})")));
    RecordingFiles files(platform::systemFiles());
    ASSERT_EQ(upload(server, size, files), KEL_SUCCESS);

    const std::vector<RawRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RawRequest& request = requests[0];
    EXPECT_EQ(request.requestLine(), "POST /1/api/async/recognizespeech/v1 HTTP/1.1");
    const std::string contentType = request.header("Content-Type").value_or("");
    const std::string prefix = "multipart/form-data; boundary=----";
    ASSERT_EQ(contentType.rfind(prefix, 0), 0u) << contentType;
    const std::string token = contentType.substr(prefix.size());
    EXPECT_EQ(token.size(), 19u);

    const std::string body =
        "------" + token +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"wav.wav\"\r\n"
        "Content-Type: audio/wav\r\n\r\n" +
        waveBytes(size) + "\r\n------" + token +
        "\r\nContent-Disposition: form-data; name=\"apikey\"\r\n\r\nthe-key\r\n------" + token +
        "--\r\n";
    const std::vector<std::string> expectedHeaders = {
        "Host: 127.0.0.1:" + std::to_string(server.port()),
        "Connection: keep-alive",
        "Content-Length: " + std::to_string(body.size()),
        "Accept: application/json, text/javascript, */*; q=0.01",
        "Origin: https://www.speech.test",
        "User-Agent: Mozilla/5.0 (Windows NT 5.1) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/43.0.2357.124 Safari/537.36",
        "Content-Type: multipart/form-data; boundary=----" + token,
        "Referer: https://www.speech.test/developer/apis/recognizespeech",
        "Accept-Encoding: gzip, deflate",
        "Accept-Language: en-US,en;q=0.8",
    };
    EXPECT_EQ(request.headerLines(), expectedHeaders);
    EXPECT_TRUE(request.complete);
    EXPECT_EQ(request.body, body);
    EXPECT_EQ(test::readFile(dir / "reply.json"), R"({"jobID":"7"})");

    // The file is read to its size and no further, in pieces as large as libcurl asks for.
    EXPECT_EQ(std::accumulate(files.readSizes.begin(), files.readSizes.end(), std::size_t{0}),
              size);
    EXPECT_EQ(std::count(files.readSizes.begin(), files.readSizes.end(), 0u), 0);
  }
}

// The file is read straight into libcurl's upload buffer, in its pieces, and the body carries
// exactly the announced bytes: a file that shrank, or a read that fails at the n-th piece, ends
// the request before its body is whole; a file that grew is sent to its announced size.
TEST_F(SpeechUploadOverHttp, BodyFromTheFileHasExactlyTheAnnouncedBytes) {
  constexpr std::size_t kSize = 8 * 1024 * 1024 + 300;  // several of libcurl's upload buffers
  struct Case {
    const char* name;
    std::uint64_t reported;
    std::optional<std::size_t> failingRead;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"whole", kSize, std::nullopt, KEL_SUCCESS},
      {"grew", kSize - 1000, std::nullopt, KEL_SUCCESS},
      {"shrank", kSize + 1, std::nullopt, KEL_SPEECH_WAVE_READ_FAILED},
      {"second read fails", kSize, 1, KEL_SPEECH_WAVE_READ_FAILED},
  };
  const std::string bytes = waveBytes(kSize);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer server(RawHttpServer::reply(ok(R"({"jobID":"8"})")));
    std::filesystem::remove(dir / "reply.json");
    test::writeFile(dir / "in.wav", bytes);
    RecordingFiles files(platform::systemFiles());
    files.reportedSize = c.reported;
    if (c.failingRead) files.plan.failCall("read", *c.failingRead);
    EXPECT_EQ(uploadFile(server.port(), files), c.expected);
    EXPECT_EQ(files.openFiles, 0);

    ASSERT_FALSE(files.readSizes.empty());
    EXPECT_GT(*std::max_element(files.readSizes.begin(), files.readSizes.end()), 64u * 1024);
    const std::vector<RawRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& body = requests[0].body;
    const std::size_t announced = std::stoul(requests[0].header("Content-Length").value_or("0"));
    const std::size_t prefixEnd = body.find("\r\n\r\n") + 4;
    if (c.expected == KEL_SUCCESS) {
      EXPECT_TRUE(requests[0].complete);
      EXPECT_EQ(body.size(), announced);
      const auto reported = static_cast<std::size_t>(c.reported);
      EXPECT_EQ(body.substr(prefixEnd, reported), bytes.substr(0, reported));
      EXPECT_EQ(body.find("\r\n------", prefixEnd), prefixEnd + reported);
      EXPECT_EQ(test::readFile(dir / "reply.json"), R"({"jobID":"8"})");
    } else {
      EXPECT_FALSE(requests[0].complete);
      EXPECT_LT(body.size(), announced);
      EXPECT_EQ(body.substr(prefixEnd), bytes.substr(0, body.size() - prefixEnd));
      EXPECT_FALSE(std::filesystem::exists(dir / "reply.json"));
    }
  }
}

// An IPv6 literal, bracketed or bare, is reached and named in brackets on the Host line.
TEST_F(SpeechUploadOverHttp, ReachesAnIpv6HostAndNamesItInBrackets) {
  for (const KelChar* host : {u"::1", u"[::1]"}) {
    RawHttpServer server(RawHttpServer::reply(ok("{}")), test::Loopback::V6);
    test::writeFile(dir / "in.wav", waveBytes(1500));
    ASSERT_EQ(uploadFile(server.port(), platform::systemFiles(), host), KEL_SUCCESS);
    const std::vector<RawRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Host"), "[::1]:" + std::to_string(server.port()));
    EXPECT_TRUE(requests[0].complete);
    EXPECT_EQ(test::readFile(dir / "reply.json"), "{}");
  }
}

TEST_F(SpeechUploadOverHttp, StoresEveryKindOfAnswerAsDelivered) {
  // The length is given because the bytes contain NULs, at which a plain C string would end.
  const std::string gzipBody(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xcb\x48\xcd\xc9\xc9\x07\x00"
      "\x86\xa6\x10\x36\x05\x00\x00\x00",
      25);
  const std::string large = waveBytes(10000);
  struct Case {
    const char* name;
    std::string response;
    std::string stored;
  };
  // Only the transfer framing is removed: the chunks of 5 and 6 bytes join to "hello world", while
  // gzip content stays coded. A 401 still returns KEL_SUCCESS, as the code tells of the transfer,
  // not of the service's verdict.
  const Case cases[] = {
      {"10000 bytes", ok(large), large},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
       "world\r\n0\r\n\r\n",
       "hello world"},
      {"gzip kept as sent", ok(gzipBody, "Content-Encoding: gzip\r\n"), gzipBody},
      {"error answer",
       "HTTP/1.1 401 Unauthorized\r\nContent-Length: 21\r\n\r\n{\"error\":\"bad key\"}\r\n",
       "{\"error\":\"bad key\"}\r\n"},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nno length", "no length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer server(RawHttpServer::reply(c.response));
    EXPECT_EQ(upload(server, 3000), KEL_SUCCESS);
    // All cases write the same reply file, so a short answer after the 10000 bytes shows that the
    // older content is replaced, not overwritten in part.
    EXPECT_EQ(test::readFile(dir / "reply.json"), c.stored);
  }
}

TEST_F(SpeechUploadOverHttp, AnswerBeforeTheBodyIsCompleteIsStored) {
  RawHttpServer server([](RawConnection& connection) {
    RawRequest* request = connection.readHead();
    if (request == nullptr) return;
    // The server asks for only a part of the 4 MiB body before it answers, so the client gets the
    // answer while it still has data to send.
    connection.readBodyPart(*request, 1000);
    connection.send(
        "HTTP/1.1 401 Unauthorized\r\nContent-Length: 9\r\nConnection: close\r\n\r\nrejected!");
  });
  EXPECT_EQ(upload(server, 4 << 20), KEL_SUCCESS);
  EXPECT_EQ(test::readFile(dir / "reply.json"), "rejected!");
}

// A connection reset while the file is on its way is a failed write, not a failed read: the
// file's reads all succeeded. The body is far larger than what the sockets can buffer.
TEST_F(SpeechUploadOverHttp, AResetInTheMiddleOfTheFileIsAFailedWrite) {
  RawHttpServer server([](RawConnection& connection) {
    RawRequest* request = connection.readHead();
    if (request == nullptr) return;
    connection.readBodyPart(*request, 100000);
    connection.reset();
  });
  RecordingFiles files(platform::systemFiles());
  EXPECT_EQ(upload(server, 64 << 20, files), KEL_SPEECH_WAVE_WRITE_FAILED);
  EXPECT_EQ(files.openFiles, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "reply.json"));
}

// Every answer of the hostile-server table, with and without an older reply file: the code, and
// what the reply file holds afterwards.
TEST_F(SpeechUploadOverHttp, HostileAnswersGiveTheirCodesAndLeaveTheReplyFileAsPromised) {
  for (const test::HostileAnswer& hostile : test::hostileAnswers()) {
    for (const bool older : {false, true}) {
      SCOPED_TRACE(std::string(hostile.name) + (older ? ", older reply file" : ", no reply file"));
      std::filesystem::remove(dir / "reply.json");
      if (older) test::writeFile(dir / "reply.json", test::kOlderContent);
      test::HostilePlay play(hostile);
      RawHttpServer server([&](RawConnection& connection) {
        if (connection.readRequest(false) != nullptr) play.answer(connection, server.port());
      });
      const test::HostileAnswer::Outcome expected = hostile.expectedOfUpload(false);
      EXPECT_EQ(upload(server, 1500), expected.speechCode);
      EXPECT_FALSE(play.connectionHeld()) << "a connection outlived its call";
      if (expected.stored) {
        EXPECT_EQ(test::readFile(dir / "reply.json"), *expected.stored);
      } else if (older) {
        EXPECT_EQ(test::readFile(dir / "reply.json"), test::kOlderContent);
      } else {
        EXPECT_FALSE(std::filesystem::exists(dir / "reply.json"));
      }
    }
  }
}

TEST_F(SpeechUploadOverHttp, ARefusedConnectionFailsAtSending) {
  test::RefusedPort refused;
  // The input exists, so the failure cannot come from opening it.
  test::writeFile(dir / "in.wav", "RIFF");
  EXPECT_EQ(uploadFile(refused.port()), KEL_SPEECH_SEND_FAILED);
  EXPECT_FALSE(std::filesystem::exists(dir / "reply.json"));
}

TEST_F(SpeechUploadOverHttp, ReplyFileFailures) {
  RawHttpServer server(RawHttpServer::reply(ok("{}")));
  reply = widePath(dir / "missing" / "reply.json");
  EXPECT_EQ(upload(server, 100), KEL_SPEECH_REPLY_CREATE_FAILED);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  // /dev/full opens normally but fails each write for lack of space, which separates the write
  // failure from the create failure above.
  reply = u"/dev/full";
  EXPECT_EQ(upload(server, 100), KEL_SPEECH_REPLY_WRITE_FAILED);
  EXPECT_EQ(server.requests().size(), 2u);  // both requests were sent whole
}

TEST_F(SpeechUploadOverHttp, ConcurrentCallsShareNothing) {
  RawHttpServer server([](RawConnection& connection) {
    RawRequest* request = connection.readRequest();
    if (request == nullptr) return;
    // Echo the file's size back, so each call can check it got its own answer.
    const std::string size = request->header("Content-Length").value_or("?");
    connection.send(ok(size));
  });
  constexpr int kThreads = 16;
  // Sized in advance so that each thread writes its own element and no vector is reallocated
  // meanwhile.
  std::vector<std::int32_t> results(kThreads);
  std::vector<std::string> stored(kThreads);
  std::vector<std::size_t> expectedLength(kThreads);
  {
    // The jthreads join when this block ends, so the results are complete before they are checked.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        const auto wavePath = dir / ("in" + std::to_string(i) + ".wav");
        const auto replyPath = dir / ("reply" + std::to_string(i) + ".json");
        const std::size_t size = 1000 + static_cast<std::size_t>(i) * 4099;
        test::writeFile(wavePath, waveBytes(size));
        // Framing and file: 119 before it, then 109 + 7 for the-key. Sizes step by 4099, so every
        // call expects a different number: 1235 for thread 0, 5334 for thread 1.
        expectedLength[i] = 119 + size + 116;
        const Endpoint endpoint{u"127.0.0.1", server.port(), platform::HttpScheme::Http, u"w"};
        results[i] = speechUpload(
            {platform::systemClock(), platform::systemFiles(), platform::systemHttp()}, endpoint,
            widePath(wavePath).c_str(), u"the-key", widePath(replyPath).c_str());
        stored[i] = test::readFile(replyPath);
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[i], KEL_SUCCESS) << i;
    EXPECT_EQ(stored[i], std::to_string(expectedLength[i])) << i;
  }
}

}  // namespace
}  // namespace kel::upload
