// The download job through the system's HTTP client and files against scripted servers on
// loopback: what is stored for each kind of answer, and what each failure returns and leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download/file_download.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/http_curl.h"
#include "support/hostile_answers.h"
#include "support/raw_http_server.h"
#include "support/recording_files.h"
#include "support/wide.h"

namespace kel::download {
namespace {

using test::RawConnection;
using test::RawHttpServer;
using test::RecordingFiles;
using test::TempDir;

// The bytes follow from position and seed alone, so a test can rebuild the expected content
// instead of keeping it. The i / 97 term shifts the pattern by one more every 97 bytes, so it does
// not simply repeat every 256. Two seeds less than 256 apart differ in every byte, because 131 is
// odd: seeds 0 and 1 are 131 apart (mod 256) at each position.
std::string document(std::size_t bytes, std::size_t seed = 0) {
  std::string body(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) body[i] = static_cast<char>((i + seed) * 131 + i / 97);
  return body;
}

// Content-Length is taken from body, so these answers are consistent; the malformed ones are
// written out by hand in the tests. Each line in extraHeaders must bring its own \r\n, since the
// blank line that ends the head follows it directly.
std::string answer(const std::string& status, const std::string& body,
                   const std::string& extraHeaders = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extraHeaders + "\r\n" + body;
}
std::string ok(const std::string& body, const std::string& extraHeaders = "") {
  return answer("200 OK", body, extraHeaders);
}

// A gzip stream of a small JSON text, sent with Content-Encoding: gzip.
const char kGzipBytes[] =
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x2a\x2e\x49\x2c\x29\x2d\x56\xb2\x52\x4a"
    "\xc9\xcf\x4b\x55\xaa\xe5\xaa\x1e\x15\xa1\x81\x08\x00\x16\xcb\x19\x6e\x68\x01\x00\x00";
// The length is given because the stream contains zero bytes: built from the pointer alone, the
// string would end at the first of them. The - 1 leaves out the literal's terminator.
const std::string kGzip(kGzipBytes, sizeof kGzipBytes - 1);

const std::string kDocument = document(1300);

class FileDownloadOverHttp : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, so the network is started before any test
  // creates its threads.
  static void SetUpTestSuite() { ASSERT_TRUE(platform::startNetwork()); }

  // Runs the job with the real HTTP client, and with files supplied by the caller, who can then
  // check what was opened, written and closed. The two wide strings are named locals so that their
  // c_str() pointers stay valid through the call.
  std::int32_t download(const std::string& url, const std::filesystem::path& path,
                        RecordingFiles& files) {
    const std::u16string wideUrl = test::wide(url);
    const std::u16string widePath = test::widePath(path);
    return fileDownload({files, platform::systemHttp()}, wideUrl.c_str(), widePath.c_str());
  }

  // GoogleTest builds a new fixture for each test, so tests do not see each other's files; cases
  // within one test do share the directory.
  TempDir dir;
};

TEST_F(FileDownloadOverHttp, StoresWhatTheServerSent) {
  // Announces 1000 bytes but carries 600, so the body ends 400 bytes early.
  const std::string cutShort =
      "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + kDocument.substr(0, 600);
  RawHttpServer server(RawHttpServer::replyByPath({
      {"/doc", ok(kDocument)},
      {"/empty", ok("")},
      {"/short", ok("new")},
      {"/missing", answer("404 Not Found", "<h1>no such page</h1>", "Content-Type: text/html\r\n")},
      {"/old", "HTTP/1.1 302 Found\r\nLocation: /doc\r\nContent-Length: 0\r\n\r\n"},
      {"/chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n1\r\n,\r\n6\r\n world\r\n0\r\n\r\n"},
      {"/gzip", ok(kGzip, "Content-Encoding: gzip\r\nContent-Type: application/json\r\n")},
      {"/cut", cutShort},
      {"/repeated-length",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5, 5\r\n\r\nhello"},
  }));

  struct Case {
    const char* path;
    std::optional<std::string> existing;  // the file's content before the call
    std::string stored;
  };
  // A 404 counts as a success here and its page is stored like any other body, and the gzip body
  // is stored still coded. /cut is left out because its call does not return KEL_SUCCESS; it is
  // checked after the loop.
  const Case cases[] = {
      {"/doc", std::nullopt, kDocument},
      {"/empty", std::nullopt, ""},
      {"/short", document(5000, 7), "new"},  // truncated, not overwritten in place
      {"/missing", std::nullopt, "<h1>no such page</h1>"},
      {"/old", std::nullopt, kDocument},
      {"/chunked", std::nullopt, "hello, world"},
      {"/gzip", std::nullopt, kGzip},
      {"/repeated-length", std::nullopt, "hello"},  // the same length twice is one length
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto path = dir / "stored.bin";
    // The cases share one file name, so what the case before stored must go first, or a call that
    // wrote nothing could pass on old content.
    std::filesystem::remove(path);
    if (c.existing) test::writeFile(path, *c.existing);
    RecordingFiles files(platform::systemFiles());
    ASSERT_EQ(download(server.url(c.path), path, files), KEL_SUCCESS);
    EXPECT_EQ(test::readFile(path), c.stored);
    EXPECT_EQ(files.openFiles, 0);
    // A write may be as large as the client's receive stage but not larger, so no write gathers
    // several full stages into one.
    for (std::size_t size : files.writeSizes) EXPECT_LE(size, platform::kCurlReceiveStage);
  }

  // A body that ends before its Content-Length: the file keeps what arrived.
  RecordingFiles cutFiles(platform::systemFiles());
  EXPECT_EQ(download(server.url("/cut"), dir / "cut.bin", cutFiles), KEL_DOWNLOAD_READ_FAILED);
  EXPECT_EQ(test::readFile(dir / "cut.bin"), kDocument.substr(0, 600));
  EXPECT_EQ(cutFiles.openFiles, 0);

  // The redirect was followed by a second request; nothing asked for a coded body.
  bool redirected = false;
  for (const auto& request : server.requests()) {
    EXPECT_FALSE(request.header("Accept-Encoding").has_value()) << request.head;
    redirected |= request.path() == "/old";
  }
  EXPECT_TRUE(redirected);
}

// The URL is opened before the file is, so a failure at the URL must neither create a file nor
// truncate one that is there.
TEST_F(FileDownloadOverHttp, AUrlThatCannotBeOpenedLeavesTheFileAlone) {
  test::RefusedPort refused;
  RawHttpServer server(RawHttpServer::replyByPath({
      {"/to-file",
       "HTTP/1.1 302 Found\r\nLocation: file:///etc/hostname\r\nContent-Length: 0"
       "\r\n\r\n"},
      {"/loop", "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n"},
      // Heads whose body length cannot be known are no usable answer.
      {"/overflowing", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nhello"},
      {"/two-lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 3\r\n\r\nhello"},
      {"/unreadable", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello"},
      {"/negative", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello"},
  }));
  struct Case {
    std::string url;
    bool existing;  // whether the file is there before the call, with content "keep"
  };
  // The ftp case uses the port of the running server, so a refused connection cannot be what makes
  // it fail. The existing flag varies between cases to cover both promises: an older file keeps
  // its content, and a missing one stays missing.
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(refused.port()) + "/doc", false},
      {"http://127.0.0.1:" + std::to_string(refused.port()) + "/doc", true},
      {"file:///etc/hostname", false},
      {"ftp://127.0.0.1:" + std::to_string(server.port()) + "/doc", false},
      {"not a url", true},
      {server.url("/to-file"), false},  // redirects, too, stay on http and https
      {server.url("/loop"), false},     // redirects are followed only so far
      {server.url("/overflowing"), true},
      {server.url("/two-lengths"), false},
      {server.url("/unreadable"), false},
      {server.url("/negative"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto path = dir / "untouched.bin";
    std::filesystem::remove(path);
    if (c.existing) test::writeFile(path, "keep");
    RecordingFiles files(platform::systemFiles());
    EXPECT_EQ(download(c.url, path, files), KEL_DOWNLOAD_URL_FAILED);
    // Stricter than looking at the file afterwards: it shows that the job did not even try to open
    // it.
    EXPECT_TRUE(files.openings.empty());
    if (c.existing) {
      EXPECT_EQ(test::readFile(path), "keep");
    } else {
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
  // The redirect loop ended after a bounded number of requests.
  std::size_t loops = 0;
  for (const auto& request : server.requests()) loops += request.path() == "/loop";
  // Two requests at least show that the redirect was followed at all. Eleven at most are the first
  // request and ten redirects.
  EXPECT_GE(loops, 2u);
  EXPECT_LE(loops, 11u);
}

// The body is written in the pieces libcurl hands over, not cut to the job's read buffer.
TEST_F(FileDownloadOverHttp, WritesThePiecesAsTheyArrive) {
  // The 17 bytes over 3 MiB keep the size from being a multiple of a power-of-two buffer, so a
  // short last piece has to be written too.
  const std::string large = document(3 * 1024 * 1024 + 17, 5);
  RawHttpServer server(RawHttpServer::reply(ok(large)));
  RecordingFiles files(platform::systemFiles());
  ASSERT_EQ(download(server.url("/large"), dir / "large.bin", files), KEL_SUCCESS);
  EXPECT_EQ(test::readFile(dir / "large.bin"), large);
  // Must be an ASSERT: it ends the test on an empty list, where max_element would return end() and
  // the next line would dereference it.
  ASSERT_FALSE(files.writeSizes.empty());
  const std::size_t largest = *std::max_element(files.writeSizes.begin(), files.writeSizes.end());
  // Only the largest write is compared, since the network may also deliver small pieces. One write
  // above kDownloadPiece is enough to show that pieces are not cut to that size.
  EXPECT_GT(largest, kDownloadPiece);
  EXPECT_LE(largest, platform::kCurlReceiveStage);
}

// Every answer of the hostile-server table, with and without an older file: the code, and what
// the file holds afterwards.
TEST_F(FileDownloadOverHttp, HostileAnswersGiveTheirCodesAndLeaveTheFileAsPromised) {
  for (const test::HostileAnswer& hostile : test::hostileAnswers()) {
    for (const bool older : {false, true}) {
      SCOPED_TRACE(std::string(hostile.name) + (older ? ", older file" : ", no file"));
      const auto path = dir / "target.bin";
      std::filesystem::remove(path);
      if (older) test::writeFile(path, test::kOlderContent);
      // Declared before the server, whose handler refers to it: locals are destroyed in reverse
      // order, so play outlives the server.
      test::HostilePlay play(hostile);
      // A new server for each run keeps its request list to this one call, which the comparison
      // with seenTargets() relies on. The handler names server inside its own initialiser; that
      // works because it runs on a connection, and the client learns the port only after
      // construction.
      RawHttpServer server(
          [&](RawConnection& connection) {
            while (connection.readRequest(false) != nullptr) {
              play.answer(connection, server.port());
              // Only a KeepOpen answer goes back to wait for another request on the same
              // connection; any other ending leaves the handler after one answer.
              if (connection.closed() || hostile.ending != test::HostileAnswer::Ending::KeepOpen) {
                return;
              }
            }
          },
          hostile.overIpv6 ? test::Loopback::V6 : test::Loopback::V4);
      RecordingFiles files(platform::systemFiles());
      EXPECT_EQ(download(server.url(hostile.target), path, files), hostile.downloadCode);
      EXPECT_FALSE(play.connectionHeld()) << "a connection outlived its call";
      std::vector<std::string> seen;
      for (const test::RawRequest& request : server.requests()) seen.push_back(request.path());
      EXPECT_EQ(seen, hostile.seenTargets());
      // An answer without stored content is one for which the file must not be opened at all, so
      // an older file keeps its content and a missing one is not created.
      if (hostile.stored) {
        EXPECT_EQ(test::readFile(path), *hostile.stored);
      } else {
        EXPECT_TRUE(files.openings.empty());
        if (older) {
          EXPECT_EQ(test::readFile(path), test::kOlderContent);
        } else {
          EXPECT_FALSE(std::filesystem::exists(path));
        }
      }
    }
  }
}

// Redirects are followed at most 10 times and only to http or https; any other leaves the file
// as it was.
TEST_F(FileDownloadOverHttp, RedirectsAreFollowedTenTimesAtMostAndOnlyToHttp) {
  // The path tells the server what to do: /hop/N redirects to /hop/N-1 until /hop/0 answers 200,
  // and /to/X redirects to X as it stands. /hop/3 therefore takes three redirects and four
  // requests.
  RawHttpServer server([](RawConnection& connection) {
    for (;;) {
      test::RawRequest* request = connection.readRequest();
      if (request == nullptr) return;
      const std::string target = request->path();
      auto redirect = [](const std::string& location) {
        // The redirect has a body of its own, five bytes to match its Content-Length; comparing
        // the file with exactly "arrived" shows that none of it was stored.
        return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 5\r\n\r\nmoved";
      };
      std::string reply = answer("404 Not Found", "");
      // Tested before the /hop/ prefix, which it also matches: there it would redirect to /hop/-1
      // and the chain would not end.
      if (target == "/hop/0") {
        reply = ok("arrived");
      } else if (target.rfind("/hop/", 0) == 0) {
        reply = redirect("/hop/" + std::to_string(std::stoi(target.substr(5)) - 1));
      } else if (target.rfind("/to/", 0) == 0) {
        reply = redirect(target.substr(4));
      }
      if (!connection.send(reply)) return;
    }
  });
  const auto path = dir / "target.bin";
  RecordingFiles files(platform::systemFiles());
  test::writeFile(path, test::kOlderContent);
  // From /hop/10 to /hop/0 is exactly ten redirects, the most that are followed; /hop/11 below
  // needs one more and fails.
  EXPECT_EQ(download(server.url("/hop/10"), path, files), KEL_SUCCESS);
  EXPECT_EQ(test::readFile(path), "arrived");
  for (const std::string target :
       {"/hop/11", "/to/ftp://127.0.0.1/x", "/to/file:///etc/hostname", "/to/gopher://127.0.0.1/x",
        "/to/data:text/plain,hello", "/to/mailto:someone@example.com"}) {
    SCOPED_TRACE(target);
    // Written again for each target, so that a file damaged in one case does not fail the cases
    // after it.
    test::writeFile(path, test::kOlderContent);
    EXPECT_EQ(download(server.url(target), path, files), KEL_DOWNLOAD_URL_FAILED);
    EXPECT_EQ(test::readFile(path), test::kOlderContent);
  }
}

TEST_F(FileDownloadOverHttp, FileFailuresAreReported) {
  RawHttpServer server(RawHttpServer::reply(ok(kDocument)));

  // The file cannot be created: the URL was opened, and released unread.
  RecordingFiles missingDir(platform::systemFiles());
  EXPECT_EQ(download(server.url("/doc"), dir / "no-such-dir" / "doc.bin", missingDir),
            KEL_DOWNLOAD_FILE_CREATE_FAILED);
  EXPECT_TRUE(missingDir.writeSizes.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "no-such-dir"));
  // One request although the file could not be created: the URL is opened first, so a bad path
  // still costs a request.
  EXPECT_EQ(server.requests().size(), 1u);

  // A full disk.
  RecordingFiles full(platform::systemFiles());
  // /dev/full can be opened, but writes to it fail for lack of space, so the failure comes at the
  // write and not at the creation.
  EXPECT_EQ(download(server.url("/doc"), "/dev/full", full), KEL_DOWNLOAD_WRITE_FAILED);
  // The first failed write ends the job; it is not tried again. The file must still be closed.
  EXPECT_EQ(full.writeSizes.size(), 1u);
  EXPECT_EQ(full.openFiles, 0);
}

TEST_F(FileDownloadOverHttp, SixteenDownloadsRunAtOnce) {
  constexpr std::size_t kThreads = 16;
  constexpr std::size_t kBytes = 300 * 1024;
  std::map<std::string, std::string, std::less<>> answers;
  for (std::size_t i = 0; i < kThreads; ++i) {
    // Each path gets its own seed, so a body that reached the wrong download would differ from the
    // expected one in every byte.
    answers["/doc/" + std::to_string(i)] = ok(document(kBytes, i));
  }
  RawHttpServer server(RawHttpServer::replyByPath(answers));

  std::latch start(kThreads);
  // Sized before the threads start: each writes only its own element, so no lock is needed, and
  // the codes are read after the joins.
  std::vector<std::int32_t> codes(kThreads, 0);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it; what is captured by reference
    // lives until the threads are joined.
    threads.emplace_back([&, i] {
      RecordingFiles files(platform::systemFiles());
      // No thread goes on until all sixteen have arrived, so the downloads overlap instead of
      // running as the threads happen to start.
      start.arrive_and_wait();
      codes[i] = download(server.url("/doc/" + std::to_string(i)),
                          dir / ("doc-" + std::to_string(i)), files);
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < kThreads; ++i) {
    SCOPED_TRACE("download " + std::to_string(i));
    EXPECT_EQ(codes[i], KEL_SUCCESS);
    EXPECT_EQ(test::readFile(dir / ("doc-" + std::to_string(i))), document(kBytes, i));
  }
  // Sixteen connections for sixteen downloads: none was reused for another call.
  EXPECT_EQ(server.connectionCount(), kThreads);
}

}  // namespace
}  // namespace kel::download
