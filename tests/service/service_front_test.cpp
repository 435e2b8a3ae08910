// The service's HTTP side over loopback: the limits on heads, bodies and connections, methods
// and paths, half-closed clients, result requests that wait without a thread, the health and
// metrics pages, deletion, expiry, key reloading and https.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/job_log.h"
#include "service/service_support.h"

namespace kel::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// With the last argument false a malformed body gives a discarded value instead of an exception.
// Calling value() on anything but an object still throws, so callers that read a field count on a
// JSON object in the answer.
json parsed(const Answer& answer) {
  return json::parse(answer.body, nullptr, false);
}

// Gives an empty string when the body is no JSON object or has no jobID, as with a refused upload.
// Tests check the id or the status first, since an empty id would only build a wrong path.
std::string jobIdOf(const Answer& answer) {
  const json document = parsed(answer);
  return document.is_object() ? document.value("jobID", "") : "";
}

// GoogleTest builds a fresh fixture for every test, so each has its own files, service, counters
// and log. That is why the tests can expect exact metric values such as "1" or "2".
class ServiceFrontTest : public ::testing::Test {
 protected:
  // Declared before service so that it is destroyed after it: members go in reverse order, and the
  // service stops while its key file and data folder still exist.
  ServiceFiles files;
  // Null until startService() has run; port(), logLines() and reload() all go through it.
  std::unique_ptr<ServiceRunner> service;
  // Read once, when startService() builds the options, so a derived fixture has to set it before
  // that.
  StoreBackend backend = StoreBackend::Folder;

  // Starts from the shared test options and lets adjust override single fields before the service
  // is built; changing them later has no effect on this path. Called without an argument, adjust
  // is an empty function and is skipped.
  void startService(const std::function<void(service::ServiceOptions&)>& adjust = {}) {
    service::ServiceOptions options = testOptions(files, backend);
    if (adjust) adjust(options);
    service = std::make_unique<ServiceRunner>(options);
  }
  int port() const { return service->port(); }
};

TEST_F(ServiceFrontTest, HeadsOverTheirLimitsAndWrongMethodsAreRefusedWithTheirReason) {
  startService();
  const std::string id(32, 'a');
  std::string manyLines;
  for (int i = 0; i < 99; ++i) manyLines += "X-Line-" + std::to_string(i) + ": x\r\n";
  std::string fewerLines;
  for (int i = 0; i < 97; ++i) fewerLines += "X-Line-" + std::to_string(i) + ": x\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* error;
    const char* allow = nullptr;
  };
  const Case cases[] = {
      {"a head over 32 KiB",
       "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(33 * 1024, 'b') + "\r\n\r\n",
       431, "over 32 KiB"},
      {"101 lines", "GET /healthz HTTP/1.1\r\nHost: x\r\n" + manyLines + "\r\n", 431,
       "more than 100 lines"},
      {"99 lines is fine", "GET /nowhere HTTP/1.1\r\nHost: x\r\n" + fewerLines + "\r\n", 404,
       "not found"},
      {"not HTTP", "HELLO THERE\r\n\r\n", 400, "malformed request head"},
      {"GET on the upload", "GET /1/api/async/recognizespeech/v1 HTTP/1.1\r\nHost: x\r\n\r\n", 405,
       "POST only", "POST"},
      {"PUT on the upload",
       "PUT /1/api/async/recognizespeech/v1 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405,
       "POST only", "POST"},
      {"POST on a status",
       "POST /1/job/status/" + id + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405,
       "GET, HEAD only", "GET, HEAD"},
      {"GET on a job", "GET /1/job/" + id + " HTTP/1.1\r\nHost: x\r\n\r\n", 405, "DELETE only",
       "DELETE"},
      {"DELETE on the health page", "DELETE /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 405,
       "GET, HEAD only", "GET, HEAD"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Answer answer = roundTrip(port(), test.request);
    EXPECT_EQ(answer.status, test.status) << answer.head;
    EXPECT_NE(parsed(answer).value("error", "").find(test.error), std::string::npos) << answer.body;
    if (test.allow) {
      EXPECT_NE(answer.head.find(std::string("\r\nAllow: ") + test.allow + "\r\n"),
                std::string::npos)
          << answer.head;
    }
  }
  // Each refusal is logged with its reason.
  bool logged = false;
  for (const auto& line : service->logLines())
    logged |= line.find("431 ") != std::string::npos &&
              line.find("more than 100 lines)") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(ServiceFrontTest, AHalfClosedClientIsAnsweredAndItsJobIsMade) {
  startService();
  const std::string wav = readFile(speak(files.dir.path(), "play some music", 16000));
  const Answer upload =
      roundTrip(port(), uploadRequest(libraryForm(wav, kKeyAlpha)), true, /*halfClose=*/true);
  // Stops the test here on a refusal, since the requests below need a real job id.
  ASSERT_EQ(upload.status, 200) << upload.body;
  const std::string id = jobIdOf(upload);
  // A client that half-closes while its result is waited for is taken as gone (as nginx takes
  // it); once the job has ended, its answer comes at once.
  get(port(), "/1/job/result/" + id + "?apikey=" + kKeyAlpha);
  const Answer result = roundTrip(
      port(), "GET /1/job/result/" + id + "?apikey=" + kKeyAlpha + " HTTP/1.1\r\nHost: x\r\n\r\n",
      true, true);
  EXPECT_EQ(parsed(result).value("text", ""), "play some music") << result.body;
}

TEST_F(ServiceFrontTest, AHeadDrippedByteByByteIsCutOffAtTheHeaderTimeout) {
  startService([](service::ServiceOptions& options) { options.headerTimeout = 1s; });
  const int fd = connectFrom(port());
  // No blank line ends this head, so it is never a complete request. It is 31 + 200 = 231 bytes,
  // which at one byte per 50 ms lasts about 11.5 s, far past both the timeout and the 3 s bound
  // below.
  const std::string head = "GET /healthz HTTP/1.1\r\nX-Slow: " + std::string(200, 'z');
  const auto started = Clock::now();
  // A byte every 50 ms: never silent for long, and never done.
  bool closed = false;
  // endsWithin() is also the pacing: it waits up to 50 ms for the service to close, and the next
  // byte goes out only if it has not.
  for (std::size_t i = 0; i < head.size() && !closed; ++i) {
    sendAll(fd, head.substr(i, 1));
    closed = endsWithin(fd, 50ms);
  }
  const auto took = Clock::now() - started;
  EXPECT_TRUE(closed);
  // The clock starts only after the connection is made, so the service's own second may have begun
  // slightly earlier; the bound leaves 100 ms for that. The lower bound shows that the timeout did
  // the cutting and not an earlier refusal.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
  ::close(fd);
  EXPECT_EQ(get(port(), "/healthz").status, 200);
}

TEST_F(ServiceFrontTest, ConnectionsOverACapAreRefusedAtOnceAndOthersAreServed) {
  // The two caps differ so that each can be reached alone: four connections fill one address, and
  // it takes a second address to fill all eight.
  startService([](service::ServiceOptions& options) {
    options.maxConnections = 8;
    options.maxPerAddress = 4;
    options.headerTimeout = 60s;  // the held connections stay for the whole test
  });
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) held.push_back(connectFrom(port(), "127.0.0.2"));
  // The service counts them (with the metrics request itself) before the next one comes.
  const auto openNow = [&] {
    return metricValue(get(port(), "/metrics").body, "kel_http_connections_open");
  };
  ASSERT_TRUE(waitUntil([&] { return openNow() == "5"; }, 5s)) << openNow();
  const int overAddress = connectFrom(port(), "127.0.0.2");
  ASSERT_TRUE(endsWithin(overAddress, 2s));
  // The service has already closed; its answer still waits in the socket's buffer and is read from
  // there.
  const Answer refused = parseAnswer(readToEnd(overAddress));
  ::close(overAddress);
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("connections, its limit"), std::string::npos) << refused.body;
  EXPECT_EQ(get(port(), "/healthz").status, 200);  // another address is served

  // Counted: the held ones and the metrics request itself, not the answered probe.
  EXPECT_EQ(metricValue(get(port(), "/metrics").body, "kel_http_connections_open"), "5");
  // Four more from a second address make 4 + 4 = 8, the total cap, with neither address over its
  // own.
  for (int i = 0; i < 4; ++i) held.push_back(connectFrom(port(), "127.0.0.3"));
  // Once the service counts all eight, the next connection is refused at once (the probes
  // answered before that were never refused), but health and metrics have slots of their own.
  Answer overTotal;
  EXPECT_TRUE(waitUntil(
      [&] {
        // A status path is used because /healthz and /metrics would still be answered at the cap.
        // The job need not exist; until the cap is reached the answer is simply another status
        // than 503.
        overTotal = roundTrip(port(), "GET /1/job/status/x HTTP/1.1\r\nHost: x\r\n\r\n");
        return overTotal.status == 503;
      },
      5s));
  EXPECT_NE(overTotal.body.find("8 connections, its limit"), std::string::npos) << overTotal.body;
  EXPECT_EQ(get(port(), "/healthz").status, 200);
  for (const int fd : held) ::close(fd);
  // The closes are noticed by the service a little later, so this polls until only the metrics
  // request itself is left.
  ASSERT_TRUE(waitUntil([&] { return openNow() == "1"; }, 5s)) << openNow();

  const std::string page = get(port(), "/metrics").body;
  EXPECT_EQ(metricValue(page, "kel_http_connections_refused_total{limit=\"address\"}"), "1")
      << page;
  EXPECT_EQ(metricValue(page, "kel_http_connections_refused_total{limit=\"total\"}"), "1");
}

// A request from source: the answer, read until the service closes.
Answer exchangeFrom(int port, const char* source, const std::string& request,
                    bool halfClose = false) {
  const int fd = connectFrom(port, source);
  sendAll(fd, request);
  // Closes only the sending side: the service sees the end of the request while the answer can
  // still be read.
  if (halfClose) ::shutdown(fd, SHUT_WR);
  const Answer answer = parseAnswer(readToEnd(fd));
  ::close(fd);
  return answer;
}

// Puts the key before the file, the other way round from libraryForm(), so the key can be judged
// before any audio arrives. A delimiter is two dashes plus the boundary; the boundary itself is
// four dashes and kToken, which makes the six dashes here. The last delimiter ends in two more.
std::string formWithKeyFirst(const std::string& wav, const std::string& key) {
  return std::string("------") + kToken +
         "\r\nContent-Disposition: form-data; name=\"apikey\"\r\n\r\n" + key + "\r\n------" +
         kToken + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n\r\n" +
         wav + "\r\n------" + kToken + "--\r\n";
}

// The length is whatever the caller declares and is not measured, so a test can announce more than
// it will ever send.
std::string multipartHead(std::size_t length, const std::string& contentType) {
  return uploadHead("Content-Length: " + std::to_string(length) +
                    "\r\nContent-Type: " + contentType + "\r\n");
}

TEST_F(ServiceFrontTest, EveryRequestIsTakenForWhatItIsAndEveryRefusalNamesWhatWasWrong) {
  startService([](service::ServiceOptions& options) { options.maxAudio = 3s; });
  const auto dir = files.dir.path();
  const std::string wav = readFile(speak(dir, "what time is it", 16000));
  const std::string form = libraryForm(wav, kKeyAlpha);
  // The value as the header carries it, with four dashes; the delimiters in the body have two more
  // in front.
  const std::string boundary = std::string("----") + kToken;
  // Has no Content-Length: the end of the body is known only from its last chunk, which the
  // cut-short case leaves out.
  const std::string chunkedHead = uploadHead(
      "Transfer-Encoding: chunked\r\nContent-Type: multipart/form-data; boundary=" + boundary +
      "\r\n");
  const std::string absolute = "http://127.0.0.1:" + std::to_string(port());
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* said;  // in the error, or the body of a 200
    // Needed where the body is cut short: without the half-close the service could not tell a body
    // that has ended from one still on its way, and would wait for the rest.
    bool halfClose = false;
  };
  // The preamble case adds 21 to the length for its 19 characters and CRLF. The absolute-form
  // upload swaps the start of a normal request for the full address and keeps the rest. In the
  // chunk cases "zz" is no hexadecimal size, and a chunk of size 4 followed by 9 bytes lacks the
  // line end due after the fourth. Cutting at 5000 bytes falls after the first 4096-byte chunk and
  // before the last one.
  const Case cases[] = {
      {"HTTP/1.1 without Host", "GET /healthz HTTP/1.1\r\n\r\n", 400, "no Host header"},
      {"HTTP/1.0 without Host", "GET /healthz HTTP/1.0\r\n\r\n", 200, "serving"},
      {"two Hosts", "GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400,
       "more than one Host"},
      {"absolute form", "GET " + absolute + "/healthz HTTP/1.1\r\nHost: x\r\n\r\n", 200, "serving"},
      {"absolute form, scheme in capitals, a query",
       "GET HTTP://localhost/1/job/status/" + std::string(32, 'a') + "?apikey=" + kKeyAlpha +
           " HTTP/1.1\r\nHost: x\r\n\r\n",
       404, "no such job"},
      {"absolute form upload",
       "POST " + absolute + "/1/api/async/recognizespeech/v1" +
           uploadRequest(form).substr(std::string("POST /1/api/async/recognizespeech/v1").size()),
       200, "jobID"},
      {"BOUNDARY= in capitals",
       multipartHead(form.size(), "multipart/form-data; BOUNDARY=" + boundary) + form, 200,
       "jobID"},
      {"quoted boundary and a charset",
       multipartHead(form.size(),
                     "Multipart/Form-Data; boundary=\"" + boundary + "\"; charset=utf-8") +
           form,
       200, "jobID"},
      {"xboundary= is not the boundary",
       multipartHead(form.size(), "multipart/form-data; xboundary=" + boundary) + form, 400,
       "no boundary"},
      {"a preamble before the first boundary",
       multipartHead(form.size() + 21, "multipart/form-data; boundary=" + boundary) +
           "This is a preamble.\r\n" + form,
       200, "jobID"},
      {"the apikey part first", uploadRequest(formWithKeyFirst(wav, kKeyAlpha)), 200, "jobID"},
      {"one-byte chunks", chunkedHead + chunked(form, 1), 200, "jobID"},
      {"a malformed chunk size", chunkedHead + "zz\r\n" + form, 400, "chunk of the body"},
      {"a chunk longer than its size", chunkedHead + "4\r\n" + form.substr(0, 9) + "\r\n", 400,
       "chunk of the body"},
      {"chunks cut short", chunkedHead + chunked(form, 4096).substr(0, 5000), 400,
       "before its last chunk", true},
      {"Content-Length cut short", uploadRequest(form).substr(0, 2000), 400,
       "of its Content-Length", true},
      {"a wrong key", uploadRequest(libraryForm(wav, "no-such-key")), 401, "unknown API key"},
      {"8 kHz audio",
       uploadRequest(libraryForm(readFile(speak(dir, "play some music", 8000)), kKeyAlpha)), 400,
       "sampled at 8000 Hz; the recogniser needs 16000 Hz"},
      {"11025 Hz audio",
       uploadRequest(libraryForm(readFile(speak(dir, "play some music", 11025)), kKeyAlpha)), 400,
       "sampled at 11025 Hz"},
      {"audio over --max-audio",
       uploadRequest(
           libraryForm(readFile(speak(dir, "what time is it", 16000, "repeat 3")), kKeyAlpha)),
       413, "over the limit of 3.0 s (--max-audio)"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Answer answer = exchangeFrom(port(), "127.0.0.1", test.request, test.halfClose);
    EXPECT_EQ(answer.status, test.status) << answer.body;
    // An accepted request is matched against its raw body, a refusal against the error field
    // alone, so a 400 for the wrong reason still fails.
    const std::string said =
        test.status == 200 ? answer.body : parsed(answer).value("error", std::string());
    EXPECT_NE(said.find(test.said), std::string::npos) << answer.body;
  }
}

TEST_F(ServiceFrontTest, AWrongKeyIsRefusedBeforeTheAudioIsStoredAndItsSpoolGoesAtOnce) {
  // Far longer than the 5 s the test waits for an answer, so a read timeout cannot be what ends
  // the connection.
  startService([](service::ServiceOptions& options) { options.readTimeout = 20s; });
  const std::string wav = readFile(speak(files.dir.path(), "open the front door", 16000));
  struct Case {
    const char* name;
    std::string form;
    std::size_t sent;  // bytes of the form sent before the answer is awaited
  };
  const std::string keyFirst = formWithKeyFirst(wav, "no-such-key");
  const std::string keyLast = libraryForm(wav, "no-such-key");
  // The cut points place the key on either side of the file: in the first case half the form holds
  // the whole key and only part of the audio, in the second the service has taken in all the audio
  // before it meets the key.
  const Case cases[] = {
      // Up to the middle of the file part: refused at the key's end, nothing spooled.
      {"the key before the file", keyFirst, keyFirst.size() / 2},
      // The whole form but its closing dash: refused at the key's end, the file already gone.
      {"the key after the file", keyLast, keyLast.size() - 4},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const int fd = connectFrom(port());
    // Keeps the head and the first test.sent bytes of the form by dropping the unsent tail. With a
    // form of 1000 bytes and sent = 500, the last 500 bytes of the request go.
    sendAll(fd, uploadRequest(test.form).substr(
                    0, uploadRequest(test.form).size() - (test.form.size() - test.sent)));
    // The sending side stays open and the body is incomplete, so an answer here can only come from
    // the key itself.
    ASSERT_TRUE(endsWithin(fd, 5s)) << "no answer before the body's end";
    // Checked as soon as the connection has ended: a spooled file has to be gone by the time the
    // client sees the refusal, not some time later.
    EXPECT_TRUE(files.storedFiles().empty()) << files.storedFiles().front();
    const Answer answer = parseAnswer(readToEnd(fd));
    ::close(fd);
    EXPECT_EQ(answer.status, 401);
    EXPECT_NE(answer.body.find("unknown API key"), std::string::npos) << answer.body;
  }
}

TEST_F(ServiceFrontTest, BodiesTooSlowOrTooLongAreCutOffWithTheirReason) {
  // The grace and the rate catch a slow body, bodyTimeout a steady one that goes on too long.
  // readTimeout is longer than both, so silence on the connection is not what ends either case.
  startService([](service::ServiceOptions& options) {
    options.readTimeout = 5s;
    options.bodyGrace = 300ms;
    options.bodyMinRate = 1000;
    options.bodyTimeout = 1500ms;
  });
  struct Case {
    const char* name;
    std::size_t bytesPerTick;  // every 50 ms
    const char* error;
    // The bounds tell the two rules apart. A drip must last through the 300 ms grace but end
    // before 1400 ms, earlier than the 1500 ms body timeout could act. The long body must reach
    // that timeout, less 100 ms because the clock starts after the head is sent.
    std::chrono::milliseconds least;
    std::chrono::milliseconds most;
  };
  const Case cases[] = {
      // 20 bytes/s: under the rate once the grace is over.
      {"a drip", 1, "under the least rate of 1000 bytes/s", 300ms, 1400ms},
      // 4000 bytes/s: fast enough, never whole.
      {"a long body", 200, "did not arrive whole within 1500 ms", 1400ms, 3s},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const int fd = connectFrom(port());
    // Announces 1048576 bytes; even at 4000 bytes/s that would take over four minutes, so neither
    // body can complete within the test.
    sendAll(fd, multipartHead(1 << 20, std::string("multipart/form-data; boundary=----") + kToken));
    const auto started = Clock::now();
    bool answered = false;
    // The 5 s bound turns a service that never answers into a failed check on the time taken, not
    // an endless loop.
    while (!answered && Clock::now() - started < 5s) {
      sendAll(fd, std::string(test.bytesPerTick, 'x'));
      answered = endsWithin(fd, 50ms);
    }
    const auto took = Clock::now() - started;
    const Answer answer = parseAnswer(readToEnd(fd));
    ::close(fd);
    EXPECT_EQ(answer.status, 408) << answer.body;
    EXPECT_NE(answer.body.find(test.error), std::string::npos) << answer.body;
    EXPECT_GE(took, test.least);
    EXPECT_LT(took, test.most);
  }
  // One late body per case; refusals of other kinds do not belong in this count.
  EXPECT_EQ(metricValue(get(port(), "/metrics").body, "kel_http_bodies_late_total"), "2");
}

TEST_F(ServiceFrontTest, BodiesHaveSlotsOfTheirOwnSoStalledOnesNeitherLockOutProbesNorOthers) {
  startService([](service::ServiceOptions& options) {
    options.maxConnections = 2;
    options.maxPerAddress = 8;  // an eighth of it: one body per address
    options.maxBodies = 2;
    options.readTimeout = 20s;  // the stalled bodies stay for the whole test
  });
  const std::string wav = readFile(speak(files.dir.path(), "play some music", 16000));
  const std::string upload = uploadRequest(libraryForm(wav, kKeyAlpha));
  const std::string stalled = upload.substr(0, upload.size() / 2);
  const int first = connectFrom(port(), "127.0.0.2");
  const int second = connectFrom(port(), "127.0.0.3");
  sendAll(first, stalled);
  sendAll(second, stalled);
  // Once both bodies have their slots, the two general ones are free again: probes are served.
  const auto metric = [&](const std::string& name) {
    return metricValue(get(port(), "/metrics").body, name);
  };
  ASSERT_TRUE(waitUntil([&] { return metric("kel_http_bodies_open") == "2"; }, 5s));
  EXPECT_EQ(get(port(), "/healthz").status, 200);
  EXPECT_EQ(metric("kel_http_connections_open"), "1");  // the metrics request itself

  struct Case {
    const char* name;
    const char* source;
    const char* error;
  };
  const Case cases[] = {
      {"every body slot taken", "127.0.0.4", "receives 2 uploads at once, its limit"},
      {"the address's body slot taken", "127.0.0.2", "the address sends 1 uploads at once"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Answer answer = exchangeFrom(port(), test.source, upload);
    EXPECT_EQ(answer.status, 503);
    EXPECT_NE(answer.body.find(test.error), std::string::npos) << answer.body;
    // Nothing waits to be decoded: trying again in a second may pass.
    EXPECT_NE(answer.head.find("\r\nRetry-After: 1\r\n"), std::string::npos) << answer.head;
  }
  EXPECT_EQ(metric("kel_http_connections_refused_total{limit=\"bodies\"}"), "2");
  int refusalLines = 0;
  for (const std::string& line : service->logLines()) {
    if (line.find(" 503 ") == std::string::npos) continue;
    ++refusalLines;
    EXPECT_NE(line.find(" info "), std::string::npos)
        << "a client's own load is no fault: " << line;
  }
  EXPECT_EQ(refusalLines, 2);
  ::close(first);
  // The slot freed, an upload from another address is taken.
  Answer taken;
  EXPECT_TRUE(waitUntil(
      [&] {
        taken = exchangeFrom(port(), "127.0.0.4", upload);
        return taken.status == 200;
      },
      5s))
      << taken.body;
  ::close(second);
}

// What the API does with the jobs, the same on both stores.
class ServiceApiTest : public ServiceFrontTest, public ::testing::WithParamInterface<StoreBackend> {
 protected:
  // The fixture's constructor runs before the test body, so the store is chosen before
  // startService() reads it.
  ServiceApiTest() { backend = GetParam(); }
};

TEST_P(ServiceApiTest, ResultRequestsWaitWithoutHoldingAThreadAndAreAllWokenAtOnce) {
  // The test holds a thousand sockets open at the same time, which can exceed the usual limit on
  // descriptors per process.
  raiseDescriptorLimit();
  constexpr int kWaiters = 1000;
  // One worker keeps the long job running, and the larger body limit lets its audio in: ten
  // minutes at 16000 Hz is 9.6 million samples. The long resultWait keeps the waiters from being
  // answered by their own timeout before the job is deleted.
  startService([](service::ServiceOptions& options) {
    options.workers = 1;
    options.maxBodyBytes = 64u << 20;
    options.resultWait = 60s;
  });
  // About ten minutes of speech: the one worker is busy with it for the whole test.
  const std::string longWav =
      readFile(speak(files.dir.path(), "turn on the kitchen light", 16000, "repeat 400"));
  const std::string id = jobIdOf(roundTrip(port(), uploadRequest(libraryForm(longWav, kKeyAlpha))));
  ASSERT_FALSE(id.empty());

  std::vector<int> waiters;
  const std::string request =
      "GET /1/job/result/" + id + "?apikey=" + kKeyAlpha + " HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < kWaiters; ++i) {
    // Spread over source addresses: each stays under the cap per address.
    const std::string source = "127.0.1." + std::to_string(1 + i / 50);
    const int fd = connectFrom(port(), source.c_str());
    sendAll(fd, request);
    waiters.push_back(fd);
  }
  const auto deadline = Clock::now() + 60s;
  // All of them must be counted as waiting before the job is deleted. One that arrived later would
  // get its 404 without ever having waited, and the test would prove nothing about waking.
  while (metricValue(get(port(), "/metrics").body, "kel_http_results_waiting") !=
             std::to_string(kWaiters) &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(metricValue(get(port(), "/metrics").body, "kel_http_results_waiting"),
            std::to_string(kWaiters));

  const auto started = Clock::now();
  // Measured while all thousand requests are waiting: if each held a thread, this one could be
  // left without any.
  const Answer status = get(port(), "/1/job/status/" + id + "?apikey=" + kKeyAlpha);
  const auto took = Clock::now() - started;
  EXPECT_EQ(parsed(status).value("status", ""), "running") << status.body;
  // The figure to meet is 50 ms (the benchmark prints it); this bound leaves room for sanitizers.
  EXPECT_LT(took, 1s);

  // Deleting the job wakes every waiter at once: each is told it is gone.
  EXPECT_EQ(roundTrip(port(), "DELETE /1/job/" + id + "?apikey=" + kKeyAlpha +
                                  " HTTP/1.1\r\nHost: x\r\n\r\n")
                .status,
            200);
  int told = 0;
  for (const int fd : waiters) {
    told += parseAnswer(readToEnd(fd)).status == 404;
    ::close(fd);
  }
  EXPECT_EQ(told, kWaiters);
}

TEST_P(ServiceApiTest, HealthMetricsAndDeletionServeTheirOwners) {
  startService();
  const Answer health = get(port(), "/healthz");
  EXPECT_EQ(health.status, 200);
  // Compares the whole object, so an extra field would fail too. The outer parentheses keep the
  // macro from splitting the braces at their comma.
  EXPECT_EQ(parsed(health), (json{{"status", "serving"}}));

  // 22050 Hz is above the 16000 Hz the recogniser needs and is accepted, unlike the lower rates
  // refused elsewhere.
  const std::string wav = readFile(speak(files.dir.path(), "open the front door", 22050));
  const std::string id = jobIdOf(roundTrip(port(), uploadRequest(libraryForm(wav, kKeyAlpha))));
  // The result request waits for the job to end, so no polling is needed before it.
  ASSERT_EQ(parsed(get(port(), "/1/job/result/" + id + "?apikey=" + kKeyAlpha)).value("status", ""),
            "finished");
  // The result may be answered before its worker has counted the decode: wait for that.
  Answer metrics;
  // The outcome of the wait is not used: the last page fetched stays in metrics, and the checks
  // below fail with its text if the decode was never counted.
  waitUntil(
      [&] {
        metrics = get(port(), "/metrics");
        return metricValue(metrics.body, "kel_job_decode_seconds_count") == "1";
      },
      5s);
  EXPECT_NE(metrics.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
  EXPECT_EQ(metricValue(metrics.body, "kel_jobs{state=\"finished\"}"), "1") << metrics.body;
  EXPECT_EQ(metricValue(metrics.body, "kel_job_queue_depth"), "0");
  EXPECT_EQ(metricValue(metrics.body, "kel_job_decode_seconds_count"), "1");
  EXPECT_EQ(metricValue(metrics.body, "kel_job_decode_seconds_bucket{le=\"+Inf\"}"), "1");
  // Only its presence is checked, since the polling above makes the number of answered requests
  // vary.
  EXPECT_NE(metricValue(metrics.body, "kel_http_requests_total{code=\"200\"}"), "");

  const auto remove = [&](const char* key) {
    return roundTrip(port(),
                     "DELETE /1/job/" + id + "?apikey=" + key + " HTTP/1.1\r\nHost: x\r\n\r\n");
  };
  // Another holder's key gets the same 404 as a job that does not exist, so it learns nothing
  // about the job; a key the service does not know gets 401. The status request after these shows
  // that neither attempt removed anything.
  EXPECT_EQ(remove(kKeyBeta).status, 404);
  EXPECT_EQ(remove("nobody").status, 401);
  EXPECT_EQ(get(port(), "/1/job/status/" + id + "?apikey=" + kKeyAlpha).status, 200);
  const Answer removed = remove(kKeyAlpha);
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(get(port(), "/1/job/status/" + id + "?apikey=" + kKeyAlpha).status, 404);
  // Unlike with expiry, the files are expected to be gone as soon as the deletion has been
  // answered.
  EXPECT_TRUE(files.storedFiles().empty()) << files.storedFiles().front();

  // Every job step is logged, with the decode time at its end.
  std::string log;
  for (const auto& line : service->logLines()) log += line + "\n";
  for (const std::string step : {" queued", " running", " finished, decoded in ", " deleted"}) {
    EXPECT_NE(log.find("job " + id + step), std::string::npos) << step << "\n" << log;
  }
}

TEST_P(ServiceApiTest, EndedJobsExpireAfterTheKeepTime) {
  startService([](service::ServiceOptions& options) { options.keep = 1s; });
  const std::string wav = readFile(speak(files.dir.path(), "play some music", 16000));
  const std::string id = jobIdOf(roundTrip(port(), uploadRequest(libraryForm(wav, kKeyBeta))));
  ASSERT_EQ(waitForStatus(port(), id, kKeyBeta, {"finished"}, 20s), "finished");
  const auto deadline = Clock::now() + 10s;
  int status = 200;
  // Any status but 200 ends the loop; the check after it then insists on 404. The deadline allows
  // ten times the keep time.
  while (status == 200 && Clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    status = get(port(), "/1/job/status/" + id + "?apikey=" + kKeyBeta).status;
  }
  EXPECT_EQ(status, 404);
  // The job is forgotten before its files go: they follow within moments (a folder that goes
  // while it is being listed makes the listing throw).
  const auto stillStored = [&] {
    try {
      return !files.storedFiles().empty();
    } catch (const std::filesystem::filesystem_error&) {
      return true;
    }
  };
  while (stillStored() && Clock::now() < deadline + 5s) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(files.storedFiles().empty());
}

// Runs every TEST_P above once per store, with backendName supplying the suffix of the test name.
// The TEST_F tests are not repeated and stay on the folder store.
INSTANTIATE_TEST_SUITE_P(Stores, ServiceApiTest,
                         ::testing::Values(StoreBackend::Folder, StoreBackend::Postgres),
                         backendName);

TEST_F(ServiceFrontTest, ReloadedKeysTakeEffectAndABrokenKeyFileKeepsTheOldOnes) {
  startService();
  // A made-up job: 404 means the key was accepted, 401 that it was not.
  const std::string target = "/1/job/status/" + std::string(32, '0') + "?apikey=";
  // Writing the file changes nothing by itself: the new key is still refused until reload() is
  // called.
  writeFile(files.keyFile, "gamma-key-1111\n");
  EXPECT_EQ(get(port(), target + "gamma-key-1111").status, 401);
  service->reload();
  EXPECT_EQ(get(port(), target + "gamma-key-1111").status, 404);
  // A reload replaces the set of keys and does not add to it, so a key no longer in the file stops
  // working.
  EXPECT_EQ(get(port(), target + kKeyAlpha).status, 401);

  // A missing file stands for one that cannot be read: the reload has to fail as a whole and leave
  // the gamma key accepted.
  std::filesystem::remove(files.keyFile);
  service->reload();
  EXPECT_EQ(get(port(), target + "gamma-key-1111").status, 404);
  std::string log;
  for (const auto& line : service->logLines()) log += line + "\n";
  EXPECT_NE(log.find("keys reloaded: 1 accepted"), std::string::npos) << log;
  EXPECT_NE(log.find("keys not reloaded, 1 still accepted"), std::string::npos) << log;
  // The log may give the number of keys but must not contain a key.
  EXPECT_EQ(log.find("gamma-key"), std::string::npos);
}

TEST_F(ServiceFrontTest, HttpsIsServedWithTheGivenCertificate) {
  const auto tls = makeTestCertificate(files.dir / "tls");
  ASSERT_FALSE(HasFailure());
  const std::string dir = tls.string();
  startService([&](service::ServiceOptions& options) {
    options.tlsCert = tls / "server.pem";
    options.tlsKey = tls / "server.key";
  });
  const std::string url = "https://127.0.0.1:" + std::to_string(port());
  const auto curl = [&](const std::string& arguments) {
    const std::string out = (files.dir / "curl.out").string();
    const int status = std::system(("curl -s -o '" + out + "' -w '%{http_code}' " + arguments +
                                    " > '" + out + ".code' 2>/dev/null")
                                       .c_str());
    return std::make_pair(WEXITSTATUS(status), readFile(out + ".code"));
  };
  EXPECT_EQ(curl("--cacert '" + dir + "/ca.pem' " + url + "/healthz"),
            std::make_pair(0, std::string("200")));
  // Without the test's CA the certificate is not trusted; plain HTTP is not spoken.
  EXPECT_NE(curl(url + "/healthz").first, 0);
  EXPECT_NE(curl("--max-time 5 http://127.0.0.1:" + std::to_string(port()) + "/healthz").second,
            "200");
  const std::string wav = readFile(speak(files.dir.path(), "what time is it", 16000));
  writeFile(files.dir / "upload.wav", wav);
  const auto upload =
      curl("--cacert '" + dir + "/ca.pem' -F file=@'" + (files.dir / "upload.wav").string() +
           "' -F apikey=" + kKeyAlpha + " " + url + "/1/api/async/recognizespeech/v1");
  EXPECT_EQ(upload.second, "200");
}

TEST(RetryAfter, IsTheTimeTheWaitingJobsTakeTheWorkersAtLeastASecond) {
  struct Case {
    std::uint64_t waiting;
    double meanDecode;
    unsigned workers;
    int seconds;
  };
  const Case cases[] = {
      {0, 2.0, 2, 1},         // nothing waits
      {8, 0.03, 1, 1},        // a queue that clears in a blink
      {0, 0.0, 0, 1},         // nothing decoded yet, no workers here
      {10, 1.5, 2, 8},        // 7.5 s, rounded up
      {40, 3.0, 4, 30},       // spread over the workers
      {100000, 60, 1, 3600},  // an hour at most
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::to_string(test.waiting) + " waiting");
    EXPECT_EQ(service::retryAfterSeconds(test.waiting, test.meanDecode, test.workers),
              test.seconds);
  }
}

}  // namespace
}  // namespace kel::test
