// The DLL's functions against real servers on loopback: the upload on the service port built
// into the DLL, downloads from a server on a free port, and the recorder without an audio device.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "library.h"
#include "support/hostile_answers.h"
#include "support/loopback_server.h"
#include "support/wide.h"

namespace {

using kel::test::HostileAnswer;
using kel::test::readFile;
using kel::test::TempDir;
using kel::test::writeFile;
using kel::wintest::exported;
using kel::wintest::LoopbackConnection;
using kel::wintest::LoopbackServer;
using kel::wintest::RecordedRequest;

// Calls the DLL's exported functions against servers in the test process and checks the bytes
// sent, the return codes and the files left on disk. Upload tests take the boundary token from the
// recorded request, rebuild the expected header lines and body from it and compare them with what
// arrived; download tests compare the stored file with the served body. Upload servers must take
// the port built into the DLL, while downloads can use whichever port the server got. One table of
// bad answers is played to both functions, and the last test covers a recorder start that finds no
// device.
std::string narrow(const std::wstring& wide) {
  // WideCharToMultiByte treats a length of 0 as an error, so an empty string has to return before
  // the call.
  if (wide.empty()) return {};
  // With a null buffer and size 0 the call only measures. Passing the length instead of -1 keeps
  // the terminator out of the count.
  const int size = ::WideCharToMultiByte(CP_ACP, 0, wide.c_str(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_ACP, 0, wide.c_str(), static_cast<int>(wide.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

// UTF-8 to UTF-16.
std::wstring utf16(const std::string& text) {
  std::wstring out(text.size(), L'\0');
  out.resize(static_cast<std::size_t>(
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                            static_cast<int>(out.size()))));
  return out;
}

// Gives the same bytes for the same arguments, with values from 0 to 250. Seed 7 starts with 7,
// 138, 18, the last being 269 - 251. The pattern repeats after 251 bytes, which does not divide
// pieces of 1024, so a piece that is lost, doubled or swapped changes the content.
std::string patterned(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed) % 251);
  return bytes;
}

// The block of header lines the upload composes, for a body of bodyLength bytes.
std::vector<std::string> uploadHeaderBlock(std::size_t bodyLength, const std::string& token) {
  std::string host = KEL_TEST_SERVICE_HOST;
  // Port 80 is the default for http and is left out of the Host line; another port follows after a
  // colon.
  if (KEL_TEST_SERVICE_PORT != 80) host += ":" + std::to_string(KEL_TEST_SERVICE_PORT);
  const std::string website = KEL_TEST_SERVICE_WEBSITE;
  // The order counts, because expectUpload compares the lines as a list.
  return {
      "Host: " + host,
      "Connection: keep-alive",
      "Content-Length: " + std::to_string(bodyLength),
      "Accept: application/json, text/javascript, */*; q=0.01",
      "Origin: https://" + website,
      "User-Agent: Mozilla/5.0 (Windows NT 5.1) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/43.0.2357.124 Safari/537.36",
      "Content-Type: multipart/form-data; boundary=----" + token,
      "Referer: https://" + website + "/developer/apis/recognizespeech",
      "Accept-Encoding: gzip, deflate",
      "Accept-Language: en-US,en;q=0.8",
  };
}

// The Content-Type line declares four hyphens plus the token as the boundary. A delimiter in the
// body has two more in front, hence six here, and the closing one has two behind it. With a token
// of 19 digits the form text is 228 bytes, so a wave of 1500 and a key of 12 make 1740.
std::string uploadBody(const std::string& token, const std::string& wave, const std::string& key) {
  return "------" + token +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"wav.wav\"\r\n"
         "Content-Type: audio/wav\r\n\r\n" +
         wave + "\r\n------" + token +
         "\r\nContent-Disposition: form-data; name=\"apikey\"\r\n\r\n" + key + "\r\n------" +
         token + "--\r\n";
}

// The lines WinINet puts beside the caller's header block: its Accept line from the accept
// types and the no-cache pragma from the request flags.
bool isClientLine(const std::string& line) {
  // Whole lines are compared, so the upload's own Accept line, with its other order and its q
  // value, is not mistaken for WinINet's.
  return line == "Accept: */*, application/json, text/javascript" || line == "Pragma: no-cache";
}

// The boundary token of an upload: from its Content-Type line.
std::string tokenOf(const RecordedRequest& request) {
  // The prefix includes the four hyphens, so the result is the bare token. A missing or different
  // Content-Type gives an empty string, which expectUpload rejects by its length.
  const std::string prefix = "multipart/form-data; boundary=----";
  const std::string type = request.header("Content-Type").value_or("");
  return type.rfind(prefix, 0) == 0 ? type.substr(prefix.size()) : std::string();
}

// Checks one upload as it arrived: request line, the header block in its order with nothing but
// WinINet's own lines beside it, the body byte for byte.
void expectUpload(const RecordedRequest& request, const std::string& wave, const std::string& key,
                  const SYSTEMTIME& before, const SYSTEMTIME& after) {
  EXPECT_EQ(request.requestLine(), "POST /1/api/async/recognizespeech/v1 HTTP/1.1");
  const std::string token = tokenOf(request);
  // Nothing below can be built without a valid token, hence ASSERT. It leaves only this function;
  // the calling test goes on.
  ASSERT_EQ(token.size(), 19u) << request.head;
  for (char c : token) ASSERT_TRUE(c >= '0' && c <= '9') << token;
  // Year, month, day of the week and day of the month lead the token.
  if (before.wDay == after.wDay) {
    // The two times enclose the call. Had midnight passed between them, the token could carry
    // either day, so the date is compared only when both agree. Four digits for the year and two
    // for each other part make the 10 compared below; the day of the week counts from Sunday as
    // 00.
    char date[16];
    std::snprintf(date, sizeof date, "%04u%02u%02u%02u", before.wYear, before.wMonth,
                  before.wDayOfWeek, before.wDay);
    EXPECT_EQ(token.substr(0, 10), date);
  }

  const std::string body = uploadBody(token, wave, key);
  EXPECT_EQ(request.body.size(), body.size());
  // Compared inside EXPECT_TRUE, so that a mismatch prints this message and not two bodies of up
  // to hundreds of kilobytes.
  EXPECT_TRUE(request.body == body) << "the body differs from prefix + file + suffix";

  const std::vector<std::string> expected = uploadHeaderBlock(body.size(), token);
  std::vector<std::string> ours;
  for (const std::string& line : request.headerLines()) {
    // WinINet's lines are dropped wherever they stand. What remains must equal the expected list
    // exactly, so an extra, missing or moved line fails.
    if (!isClientLine(line)) ours.push_back(line);
  }
  EXPECT_EQ(ours, expected) << request.head;
  // The body must be delimited by its Content-Length alone, and the client must not ask for a
  // go-ahead before sending it.
  EXPECT_FALSE(request.header("Transfer-Encoding").has_value());
  EXPECT_FALSE(request.header("Expect").has_value());
}

class WindowsUpload : public ::testing::Test {
 protected:
  kel::wintest::SpeechFunction speech = exported<kel::wintest::SpeechFunction>("KelSpeech");
  // Has to stay above the two paths: members are initialised in the order of their declaration,
  // and both paths are built from it.
  TempDir dir;
  std::wstring wavePath = (dir / "in.wav").wstring();
  std::wstring replyPath = (dir / "reply.json").wstring();
};

TEST_F(WindowsUpload, SendsTheFormAndStoresTheReply) {
  struct Case {
    std::size_t waveSize;
    std::string status;
    std::string reply;
  };
  // The sizes cover a short last piece (1500 = 1024 + 476), whole pieces (2048), an empty file and
  // a body of many pieces. The 401 row shows that the HTTP status does not change the return code.
  const Case cases[] = {
      {1500, "200 OK", "{\"job\":\"42\"}"},
      {2048, "200 OK", patterned(10000, 7)},               // read back in several pieces
      {0, "401 Unauthorized", "{\"error\":\"bad key\"}"},  // stored like any other reply
      {300000, "200 OK", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("WAV of " + std::to_string(c.waveSize) + " bytes");
    const std::string wave = patterned(c.waveSize, static_cast<unsigned>(c.waveSize));
    writeFile(dir / "in.wav", wave);
    writeFile(dir / "reply.json", "an older and longer reply that must be replaced entirely");

    // While the call runs, the WAV file may be read by others, not written.
    DWORD writeOpenError = 0;
    bool readOpened = false;
    LoopbackServer server(
        [&](const RecordedRequest&) {
          // Runs in the server's handler before the answer is returned, so the call under test is
          // still waiting with its file open. Both attempts grant read and write sharing
          // themselves.
          HANDLE writer =
              ::CreateFileW(wavePath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
          // GetLastError is read at once, before another call can replace the value.
          writeOpenError = writer == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
          if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
          HANDLE reader =
              ::CreateFileW(wavePath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
          readOpened = reader != INVALID_HANDLE_VALUE;
          if (readOpened) ::CloseHandle(reader);
          return LoopbackServer::answer(c.status, c.reply);
        },
        KEL_TEST_SERVICE_PORT);

    SYSTEMTIME before{};
    SYSTEMTIME after{};
    ::GetLocalTime(&before);
    EXPECT_EQ(speech(wavePath.c_str(), L"test-key-123", replyPath.c_str()), KEL_SUCCESS);
    ::GetLocalTime(&after);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The times taken around the call bound the moment at which the token was made.
    expectUpload(requests[0], wave, "test-key-123", before, after);
    EXPECT_EQ(readFile(dir / "reply.json"), c.reply);
    EXPECT_EQ(writeOpenError, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(readOpened);

    // No handle is left open: the file can be written again.
    HANDLE writer = ::CreateFileW(wavePath.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    // Share mode 0 asks for exclusive use, so a handle still held for reading would make this open
    // fail.
    EXPECT_NE(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
  }
}

TEST_F(WindowsUpload, KeyGoesOutInTheAnsiCodePageAndTheLengthCountsItsBytes) {
  // An accented letter most ANSI code pages have, and one most of them lack.
  const std::wstring key = L"cl\u00e9-\u0436-key";
  const std::string wave = patterned(700, 3);
  writeFile(dir / "in.wav", wave);
  LoopbackServer server(
      [](const RecordedRequest&) { return LoopbackServer::answer("200 OK", "ok"); },
      KEL_TEST_SERVICE_PORT);
  SYSTEMTIME before{};
  SYSTEMTIME after{};
  ::GetLocalTime(&before);
  EXPECT_EQ(speech(wavePath.c_str(), key.c_str(), replyPath.c_str()), KEL_SUCCESS);
  ::GetLocalTime(&after);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Converted at run time with the code page of the machine, because that decides the bytes. Under
  // 1252 the accented letter becomes the byte E9 and the letter it lacks becomes a question mark,
  // so 9 characters give 9 bytes. In other code pages the count may differ, and the expected
  // Content-Length follows it.
  const std::string sentKey = narrow(key);
  if (::GetACP() == 1252) {
    EXPECT_EQ(sentKey, "cl\xe9-?-key");
  }
  expectUpload(requests[0], wave, sentKey, before, after);
}

TEST_F(WindowsUpload, AnEarlyAnswerIsStoredWhileTheServerStillTakesTheBody) {
  // 2 MiB, so that much of the body is still to be sent when the answer goes out after the head.
  const std::string wave = patterned(2 * 1024 * 1024, 9);
  writeFile(dir / "in.wav", wave);
  LoopbackServer server(
      [](const RecordedRequest&) {
        return LoopbackServer::answer("401 Unauthorized", "{\"error\":\"unknown key\"}");
      },
      KEL_TEST_SERVICE_PORT, LoopbackServer::Answer::AfterHead);
  EXPECT_EQ(speech(wavePath.c_str(), L"key", replyPath.c_str()), KEL_SUCCESS);
  EXPECT_EQ(readFile(dir / "reply.json"), "{\"error\":\"unknown key\"}");
  // Waits for the request to be complete: as the answer precedes the body, the return of the call
  // does not show that the server has finished recording.
  const auto requests = server.waitForRequests(1);
  ASSERT_EQ(requests.size(), 1u);
  // The fallback "0" makes a missing Content-Length fail the comparison instead of throwing.
  EXPECT_EQ(requests[0].bodyBytes, std::stoull(requests[0].header("Content-Length").value_or("0")));
}

TEST_F(WindowsUpload, CallsOnSeveralThreadsShareNothing) {
  constexpr int kCalls = 4;
  std::vector<std::string> waves;
  for (int i = 0; i < kCalls; ++i) {
    // Sizes of 5000 to 8000 bytes, each filled with its own letter from a to d, so no wave occurs
    // inside another and the handler's search finds one match. The list is complete before the
    // server and the threads start and is only read after that.
    waves.push_back(std::string(5000 + 1000 * i, static_cast<char>('a' + i)));
    writeFile(dir / ("in" + std::to_string(i) + ".wav"), waves.back());
  }
  // Each answer names the file that came, so that each call can find its own reply.
  LoopbackServer server(
      [&](const RecordedRequest& request) {
        for (int i = 0; i < kCalls; ++i) {
          if (request.body.find(waves[i]) != std::string::npos) {
            return LoopbackServer::answer("200 OK", "reply " + std::to_string(i));
          }
        }
        return LoopbackServer::answer("400 Bad Request", "unknown file");
      },
      KEL_TEST_SERVICE_PORT);
  std::vector<std::thread> threads;
  std::int32_t results[kCalls] = {};
  for (int i = 0; i < kCalls; ++i) {
    // i is captured by value, since the loop changes it while the thread may still be starting.
    // Each thread writes its own element of results, so no lock is needed.
    threads.emplace_back([&, i] {
      const std::wstring wave = (dir / ("in" + std::to_string(i) + ".wav")).wstring();
      const std::wstring reply = (dir / ("reply" + std::to_string(i))).wstring();
      results[i] = speech(wave.c_str(), L"key", reply.c_str());
    });
  }
  // The results and the reply files may be read only after the joins.
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(results[i], KEL_SUCCESS) << i;
    EXPECT_EQ(readFile(dir / ("reply" + std::to_string(i))), "reply " + std::to_string(i));
  }
  EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(kCalls));
}

TEST_F(WindowsUpload, MissingWaveFileFailsBeforeAnyTraffic) {
  writeFile(dir / "reply.json", "previous");
  // Listens only to notice a request that must not come.
  LoopbackServer server(
      [](const RecordedRequest&) { return LoopbackServer::answer("200 OK", "x"); },
      KEL_TEST_SERVICE_PORT);
  EXPECT_EQ(speech((dir / "missing.wav").wstring().c_str(), L"key", replyPath.c_str()),
            KEL_SPEECH_WAVE_OPEN_FAILED);
  EXPECT_EQ(readFile(dir / "reply.json"), "previous");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(WindowsUpload, NoServerFailsAtSending) {
  writeFile(dir / "in.wav", "RIFF");
  // Needs the service port to be unused during the test. WinINet does not contact the server when
  // the connection handle is made, so the refusal appears at sending and not as a connect error.
  EXPECT_EQ(speech(wavePath.c_str(), L"key", replyPath.c_str()), KEL_SPEECH_SEND_FAILED);
  EXPECT_FALSE(std::filesystem::exists(dir / "reply.json"));
}

// Plays a row of the hostile-server table: each connection's answer once its request has been
// read.
LoopbackServer::Script play(kel::test::HostilePlay& hostile, const LoopbackServer* const& server) {
  return [&hostile, &server](LoopbackConnection& connection, const RecordedRequest&) {
    hostile.answer(connection, server->port());
  };
}

// The request target of a request line: between the verb and the version.
std::string targetOf(const RecordedRequest& request) {
  const std::string line = request.requestLine();
  const std::size_t from = line.find(' ') + 1;
  return line.substr(from, line.rfind(' ') - from);
}

// What a call of the table must leave: the stored bytes, or the file as it was.
void expectFile(const HostileAnswer::Outcome& outcome, const std::filesystem::path& path,
                bool older) {
  // A stored outcome comes first: it replaces older content, even when the stored text is empty.
  // Otherwise the file must be exactly what it was before the call, either the older content or
  // absent.
  if (outcome.stored) {
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(readFile(path), *outcome.stored);
  } else if (older) {
    EXPECT_EQ(readFile(path), kel::test::kOlderContent);
  } else {
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST_F(WindowsUpload, HostileAnswersGiveTheirCodesAndLeaveTheReplyFileAsPromised) {
  writeFile(dir / "in.wav", patterned(1500, 1));
  for (const HostileAnswer& hostile : kel::test::hostileAnswers()) {
    for (const bool older : {false, true}) {
      SCOPED_TRACE(std::string(hostile.name) + (older ? ", older reply file" : ", no reply file"));
      std::filesystem::remove(dir / "reply.json");
      if (older) writeFile(dir / "reply.json", kel::test::kOlderContent);
      kel::test::HostilePlay played(hostile);
      const LoopbackServer* self = nullptr;
      LoopbackServer server(play(played, self), KEL_TEST_SERVICE_PORT);
      self = &server;
      const HostileAnswer::Outcome expected = hostile.expectedOfUpload(true);
      EXPECT_EQ(speech(wavePath.c_str(), L"key", replyPath.c_str()), expected.speechCode);
      EXPECT_FALSE(played.connectionHeld()) << "a connection outlived its call";
      expectFile(expected, dir / "reply.json", older);
    }
  }
}

class WindowsDownload : public ::testing::Test {
 protected:
  kel::wintest::DownloadFunction download =
      exported<kel::wintest::DownloadFunction>("KelSpeechFileDownload");
  TempDir dir;
  std::wstring filePath = (dir / "document").wstring();

  // Widens the text character by character, which is right only for ASCII, so targets must not
  // hold other characters.
  static std::wstring url(const LoopbackServer& server, const std::string& target) {
    const std::string text = "http://127.0.0.1:" + std::to_string(server.port()) + target;
    return std::wstring(text.begin(), text.end());
  }
};

TEST_F(WindowsDownload, StoresTheBodyAsServed) {
  struct Case {
    const char* what;
    std::string answer;
    std::string stored;
  };
  const std::string document = patterned(1300, 11);
  const std::string gzipped = "\x1f\x8b\x08\x00 not inflated";
  // The 404 row expects success and the page's text: the status does not decide the result. In the
  // chunked row the sizes 5 and 6 are framing and must not reach the file, which gets the 11 bytes
  // of "hello world".
  const Case cases[] = {
      {"a document", LoopbackServer::answer("200 OK", document), document},
      {"an empty document", LoopbackServer::answer("200 OK", ""), ""},
      {"an error page", LoopbackServer::answer("404 Not Found", "no such job"), "no such job"},
      {"chunks, joined",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       "hello world"},
      {"a coded body, kept coded",
       LoopbackServer::answer("200 OK", gzipped, "Content-Encoding: gzip\r\n"), gzipped},
      {"a large document", LoopbackServer::answer("200 OK", patterned(200000, 5)),
       patterned(200000, 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Longer than the largest document of 200000 bytes, so in each case an overwrite without
    // truncation would leave a tail of the old letters.
    writeFile(dir / "document", std::string(300000, 'o'));  // truncated by the download
    LoopbackServer server([&](const RecordedRequest&) { return c.answer; });
    EXPECT_EQ(download(url(server, "/result/abc?format=json").c_str(), filePath.c_str()),
              KEL_SUCCESS);
    // Compared as a boolean, so that a mismatch does not print up to 200000 bytes.
    EXPECT_TRUE(readFile(dir / "document") == c.stored);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].requestLine(), "GET /result/abc?format=json HTTP/1.1");
    // WinINet's own lines only: the session's agent name, the host, its default accept type.
    const std::vector<std::string> lines = {"Accept: */*",
                                            "Host: 127.0.0.1:" + std::to_string(server.port()),
                                            "User-Agent: VIR_ad_EVU"};
    EXPECT_EQ(requests[0].headerLines(), lines);
  }
}

TEST_F(WindowsDownload, UrlThatCannotBeOpenedLeavesTheFileAlone) {
  // A port that was just free: nothing listens on it.
  std::uint16_t closedPort = 0;
  {
    LoopbackServer probe([](const RecordedRequest&) { return std::string(); });
    closedPort = probe.port();
  }
  const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort) + "/x";
  // A refused connection, two schemes other than http and a text without a scheme share one code.
  // In each case the address must fail to open before the target file is created.
  const std::wstring urls[] = {
      std::wstring(refused.begin(), refused.end()),
      L"ftp://127.0.0.1/x",
      L"file:///C:/windows/win.ini",
      L"not a url",
  };
  for (const std::wstring& u : urls) {
    SCOPED_TRACE(std::string(u.begin(), u.end()));
    EXPECT_EQ(download(u.c_str(), filePath.c_str()), KEL_DOWNLOAD_URL_FAILED);
    EXPECT_FALSE(std::filesystem::exists(dir / "document"));
  }
}

// A head whose body length cannot be known is no usable answer: no file is created.
TEST_F(WindowsDownload, AnAnswerWithoutAUsableLengthLeavesTheFileAlone) {
  // The first length has 20 digits and exceeds the largest 64-bit number, the second head gives
  // two lengths that disagree, and the third has a letter after the digit.
  const char* const heads[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\nConnection: close\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 3\r\nConnection: close\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\nConnection: close\r\n\r\n",
  };
  for (const char* head : heads) {
    SCOPED_TRACE(head);
    // Five bytes of body do follow, so the refusal has to come from the head and not from missing
    // data.
    LoopbackServer server([&](const RecordedRequest&) { return std::string(head) + "hello"; });
    EXPECT_EQ(download(url(server, "/doc").c_str(), filePath.c_str()), KEL_DOWNLOAD_URL_FAILED);
    EXPECT_FALSE(std::filesystem::exists(dir / "document"));
  }
}

TEST_F(WindowsDownload, HostileAnswersGiveTheirCodesAndLeaveTheFileAsPromised) {
  for (const HostileAnswer& hostile : kel::test::hostileAnswers()) {
    for (const bool older : {false, true}) {
      SCOPED_TRACE(std::string(hostile.name) + (older ? ", older file" : ", no file"));
      std::filesystem::remove(dir / "document");
      if (older) writeFile(dir / "document", kel::test::kOlderContent);
      kel::test::HostilePlay played(hostile);
      const LoopbackServer* self = nullptr;
      LoopbackServer server(
          play(played, self), 0, LoopbackServer::Answer::AfterBody,
          hostile.overIpv6 ? LoopbackServer::Loopback::V6 : LoopbackServer::Loopback::V4);
      self = &server;
      const std::string origin = (hostile.overIpv6 ? "http://[::1]:" : "http://127.0.0.1:") +
                                 std::to_string(server.port());
      const HostileAnswer::Outcome expected = hostile.expectedOverWinInet();
      EXPECT_EQ(download(utf16(origin + hostile.target).c_str(), filePath.c_str()),
                expected.downloadCode);
      EXPECT_FALSE(played.connectionHeld()) << "a connection outlived its call";
      std::vector<std::string> seen;
      for (const RecordedRequest& request : server.requests()) seen.push_back(targetOf(request));
      EXPECT_EQ(seen, hostile.seenTargets());
      expectFile(expected, dir / "document", older);
    }
  }
}

// Redirects are followed at most 10 times and only to http or https; any other leaves the file
// as it was.
TEST_F(WindowsDownload, RedirectsAreFollowedTenTimesAtMostAndOnlyToHttp) {
  // "/hop/N" sends to "/hop/N-1", "/hop/0" answers; "/to/S" sends to scheme S.
  LoopbackServer server([](const RecordedRequest& request) {
    const std::string line = request.requestLine();
    // For "GET /hop/3 HTTP/1.1" the search starts after "GET " at position 4 and stops at the next
    // space, which gives "/hop/3".
    const std::string target = line.substr(4, line.find(' ', 4) - 4);
    // The redirect has a body of its own, "moved", which must not end up in the file.
    auto redirect = [](const std::string& location) {
      return "HTTP/1.1 302 Found\r\nLocation: " + location +
             "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved";
    };
    // Has to be tested before the prefix below, or "/hop/0" would redirect to "/hop/-1".
    if (target == "/hop/0") return LoopbackServer::answer("200 OK", "arrived");
    if (target.rfind("/hop/", 0) == 0) {
      // A path without scheme and host, which the client resolves against the address it has just
      // requested.
      return redirect("/hop/" + std::to_string(std::stoi(target.substr(5)) - 1));
    }
    if (target == "/loop") return redirect("/loop");
    // Removes "/to/" and sends the rest back unchanged as the new location.
    if (target.rfind("/to/", 0) == 0) return redirect(target.substr(4));
    return LoopbackServer::answer("404 Not Found", "");
  });
  writeFile(dir / "document", kel::test::kOlderContent);
  EXPECT_EQ(download(url(server, "/hop/10").c_str(), filePath.c_str()), KEL_SUCCESS);
  EXPECT_EQ(readFile(dir / "document"), "arrived");
  // Ten redirects, from "/hop/10" down to "/hop/1", and the final answer of "/hop/0".
  EXPECT_EQ(server.requests().size(), 11u);

  // "/hop/11" needs one redirect more than allowed, and "/loop" would go on without end if the
  // number were not limited. The others leave http after a single redirect.
  const std::string refused[] = {"/hop/11",
                                 "/loop",
                                 "/to/ftp://127.0.0.1/x",
                                 "/to/file:///C:/windows/win.ini",
                                 "/to/gopher://127.0.0.1/x",
                                 "/to/data:text/plain,hello",
                                 "/to/mailto:someone@example.com"};
  for (const std::string& target : refused) {
    SCOPED_TRACE(target);
    // One server serves the whole test and its list keeps growing, so the requests of one target
    // are found as a difference.
    const std::size_t before = server.requests().size();
    writeFile(dir / "document", kel::test::kOlderContent);
    EXPECT_EQ(download(url(server, target).c_str(), filePath.c_str()), KEL_DOWNLOAD_URL_FAILED);
    EXPECT_EQ(readFile(dir / "document"), kel::test::kOlderContent);
    // 11 is the first request plus the 10 redirects that may be followed.
    EXPECT_LE(server.requests().size() - before, 11u);
  }
}

// A download from IPv6 loopback, named in brackets.
TEST_F(WindowsDownload, ReachesIpv6Loopback) {
  LoopbackServer server(
      [](LoopbackConnection& connection, const RecordedRequest&) {
        connection.send(LoopbackServer::answer("200 OK", "over v6"));
      },
      0, LoopbackServer::Answer::AfterBody, LoopbackServer::Loopback::V6);
  // The brackets separate the colons of the address from the one before the port. The Host line
  // checked below must keep them.
  const std::string text = "http://[::1]:" + std::to_string(server.port()) + "/doc";
  EXPECT_EQ(download(std::wstring(text.begin(), text.end()).c_str(), filePath.c_str()),
            KEL_SUCCESS);
  EXPECT_EQ(readFile(dir / "document"), "over v6");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Host"), "[::1]:" + std::to_string(server.port()));
}

TEST(WindowsRecorder, WithoutAnAudioDeviceStartFailsAndStopLeavesAnEmptyRecording) {
  auto start = exported<kel::wintest::StartFunction>("KelSoundRecorderStart");
  auto stop = exported<kel::wintest::StopFunction>("KelSoundRecorderStop");
  TempDir dir;
  const std::wstring path = (dir / "take.wav").wstring();
  // Needs an environment without audio input. The start fails, yet the checks below find a
  // complete WAV header in the file.
  EXPECT_EQ(start(path.c_str()), KEL_RECORDER_DEVICE_OPEN_FAILED);
  EXPECT_EQ(stop(), 0);

  const std::string header = readFile(dir / "take.wav");
  ASSERT_EQ(header.size(), 44u);
  // Both readers rely on the size check above: the last read, 4 bytes at offset 40, ends exactly
  // at 44.
  auto u32 = [&](std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, header.data() + at, 4);
    return value;
  };
  auto u16 = [&](std::size_t at) {
    std::uint16_t value = 0;
    std::memcpy(&value, header.data() + at, 2);
    return value;
  };
  EXPECT_EQ(header.substr(0, 4), "RIFF");
  // The 44 bytes of the header less the first 8; with no data nothing is added.
  EXPECT_EQ(u32(4), 36u);
  EXPECT_EQ(header.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(16), 16u);
  EXPECT_EQ(u16(20), 1);
  EXPECT_EQ(u16(22), 1);
  EXPECT_EQ(u32(24), 44100u);
  // 44100 samples a second of one channel with 16 bits, or 2 bytes, give 88200 bytes a second. The
  // 2 at offset 32 is the size of one such sample.
  EXPECT_EQ(u32(28), 88200u);
  EXPECT_EQ(u16(32), 2);
  EXPECT_EQ(u16(34), 16);
  EXPECT_EQ(header.substr(36, 4), "data");
  EXPECT_EQ(u32(40), 0u);
}

}  // namespace
