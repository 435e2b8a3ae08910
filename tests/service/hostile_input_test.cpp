// kel-speech-service as its own process against requests made to hurt it, over loopback: each
// row of the table is one request, with the status and the part of the body it must be
// answered, and what the log must then hold; after each row the same process answers /healthz.
// The whole table runs in each log form, and every line of the log is then one event of that
// form. A new shape of attack is one more row.
//
// Beside the table: what the front end does with a handler that throws at each of its steps (a
// fake handler: the real ones no longer throw), and a transcription's client that goes away.
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>

#include <atomic>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/http_front.h"
#include "service/service_support.h"
#include "support/wide.h"

namespace kel::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBoundary = "hostile-boundary-7d1f";
const std::string kJobId(32, 'a');

// A part of a form: a text field, or a file with its filename.
struct Part {
  std::string name;
  std::string content;
  std::optional<std::string> filename;
};
Part field(std::string name, std::string value) {
  return {std::move(name), std::move(value), std::nullopt};
}
Part file(std::string content, std::string filename = "speech.wav") {
  return {"file", std::move(content), std::move(filename)};
}

std::string formBody(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& part : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" +
            part.name + "\"";
    if (part.filename) body += "; filename=\"" + *part.filename + "\"";
    body += "\r\n\r\n" + part.content + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

std::string post(const std::string& path, const std::string& headers,
                 const std::vector<Part>& parts) {
  const std::string body = formBody(parts);
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
         "Content-Type: multipart/form-data; boundary=" + kBoundary +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The native upload, without a key unless a part gives one.
std::string upload(const std::vector<Part>& parts) {
  return post("/1/api/async/recognizespeech/v1", "", parts);
}

// A short phrase, spoken: a WAV file the front end takes.
const std::string& speech() {
  static const TempDir dir;
  static const std::string wav = readFile(speak(dir.path(), "what time is it", 16000));
  return wav;
}

// A transcription with a good key; the fields come before the file.
std::string transcription(std::vector<Part> parts) {
  parts.insert(parts.begin(), field("model", "whisper-1"));
  parts.push_back(file(speech()));
  return post("/v1/audio/transcriptions",
              std::string("Authorization: Bearer ") + kKeyAlpha + "\r\n", parts);
}

std::string getRequest(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

struct Row {
  const char* name;
  std::string request;
  int status;
  std::string body;         // a part of the answer's body
  std::string logged = {};  // a part of the log after it, when given
};

// Every shape here once stopped the process, or wrote a line of its own into its log.
std::vector<Row> hostileRows() {
  const std::string key = kKeyAlpha;
  return {
      {"a native part named with a byte that is not UTF-8, no key", upload({field("\xff", "x")}),
       400, "a part of the form has a name that is not UTF-8"},
      {"a result's format that is not UTF-8",
       getRequest("/1/job/result/" + kJobId + "?apikey=" + key + "&format=%FF"), 400,
       "the query parameter 'format' is not UTF-8 text"},
      {"a query parameter named with bytes that are not UTF-8",
       getRequest("/1/job/status/" + kJobId + "?%C0%AF=1&apikey=" + key), 400,
       "a query parameter's name is not UTF-8 text"},
      {"a response_format that is not UTF-8", transcription({field("response_format", "\xff")}),
       400, R"("param":"response_format")"},
      {"a language that is not UTF-8", transcription({field("language", "en\xc3")}), 400,
       R"("param":"language")"},
      {"a timestamp granularity that is not UTF-8",
       transcription({field("timestamp_granularities[]", "\xed\xa0\x80")}), 400,
       R"("param":"timestamp_granularities")"},
      {"a transcription's part named with a byte that is not UTF-8",
       transcription({field("\xfe", "x")}), 400, "a part of the form has a name that is not UTF-8"},
      {"phrases that are not UTF-8", transcription({field("phrases", "open the \xff door")}), 400,
       R"("param":"phrases")"},
      {"a file name that is not UTF-8",
       post("/v1/audio/transcriptions", "Authorization: Bearer " + key + "\r\n",
            {field("model", "m"), file("RIFF", "\x80.wav")}),
       400, R"("param":"file")"},

      // Lines forged in the log: each is written escaped, on the request's own line.
      {"a part named with a line break and a journal priority",
       upload({field("p\n<0>FORGED", "x")}), 400, "unknown part 'p\\n<0>FORGED'",
       R"(unknown part 'p\n<0>FORGED')"},
      {"a response_format with a line break",
       transcription({field("response_format", "json\r\n<0>FORGED")}), 400, "is not one of",
       R"('json\r\n<0>FORGED')"},
      {"a language with a C1 control", transcription({field("language", "x\xc2\x85<2>FORGED")}),
       400, "only English", R"(not 'x\u0085<2>FORGED')"},
      {"a timestamp granularity with U+2028",
       transcription({field("timestamp_granularities[]", "\xe2\x80\xa8<1>F")}), 400,
       "is not one of", R"('\u2028<1>F')"},
      {"a path with U+2029 and a C1 control",
       getRequest("/x\xe2\x80\xa9\xc2\x9b"
                  "2J"),
       404, "not found", R"(/x\u2029\u009b2J 404)"},
      {"a path with an escape character", getRequest("/x\x1b[2J"), 400, "bad target"},
  };
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether line is one event of its form: its time and level (text), or its priority (journal).
bool isEvent(std::string_view line, bool journal) {
  if (journal) {
    return line.size() > 3 && line[0] == '<' &&
           std::string_view("3467").find(line[1]) != line.npos && line[2] == '>' && line[3] != '<';
  }
  // 2026-12-18T23:35:18.123Z info ...
  if (line.size() < 25 || line[4] != '-' || line[10] != 'T' || line.substr(23, 2) != "Z ") {
    return false;
  }
  for (const std::string_view level : {"error ", "warning ", "info ", "debug "}) {
    if (line.substr(25).starts_with(level)) return true;
  }
  return false;
}

class HostileInputTest : public ::testing::TestWithParam<const char*> {
 protected:
  ServiceFiles files;
};

TEST_P(HostileInputTest, EachRequestIsAnsweredAndTheSameProcessServesOn) {
  const std::string format = GetParam();
  ServiceProcess service({"--key-file", files.keyFile.string(), "--data-dir",
                          files.dataDir.string(), "--workers", "1", "--log-format", format},
                         files.dir / "service.log");
  for (const Row& row : hostileRows()) {
    SCOPED_TRACE(row.name);
    const Answer answer = roundTrip(service.port(), row.request, true, true);
    EXPECT_EQ(answer.status, row.status) << answer.body;
    EXPECT_NE(answer.body.find(row.body), std::string::npos) << answer.body;
    // An answer in JSON is JSON whatever bytes the request held.
    if (answer.head.find("application/json") != std::string::npos) {
      EXPECT_FALSE(nlohmann::json::parse(answer.body, nullptr, false).is_discarded())
          << answer.body;
    }
    ASSERT_EQ(get(service.port(), "/healthz").status, 200) << "the process serves on";
    if (!row.logged.empty()) {
      EXPECT_TRUE(waitUntil([&] { return service.logged(row.logged); }, 10s)) << service.log();
    }
  }
  const bool journal = format == std::string("journal");
  for (const std::string& line : linesOf(service.log())) {
    EXPECT_TRUE(isEvent(line, journal)) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(LogForms, HostileInputTest, ::testing::Values("text", "journal"),
                         [](const auto& given) { return std::string(given.param); });

// A transcription's client that goes away while its job decodes: the job is deleted at once and
// its worker gives it up, and nothing of it is a warning (any client may do this at will).
TEST(ClientGoneTest, ATranscriptionWhoseClientGoesAwayIsDeletedAndItsDecodeGivenUpWithoutAWarning) {
  ServiceFiles files;
  const std::string wav =
      readFile(speak(files.dir.path(), "turn on the kitchen light", 16000, "repeat 199"));
  ServiceProcess service({"--key-file", files.keyFile.string(), "--data-dir",
                          files.dataDir.string(), "--workers", "1", "--lease", "3s"},
                         files.dir / "service.log");
  const std::size_t started = service.log().size();
  const int fd = connectFrom(service.port());
  sendAll(fd, post("/v1/audio/transcriptions",
                   std::string("Authorization: Bearer ") + kKeyAlpha + "\r\n",
                   {field("model", "whisper-1"), file(wav)}));
  ASSERT_TRUE(waitUntil([&] { return service.logged(" running"); }, 30s)) << service.log();
  ::close(fd);
  // The worker's line says the job was gone while it decoded; the front end's own line that it
  // deleted the job may come before it or just after, as the two threads write them: both are
  // waited for.
  const auto deletedLogged = [&] {
    const auto lines = linesOf(service.log().substr(started));
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find(" deleted") != std::string::npos &&
             line.find(" given up") == std::string::npos;
    });
  };
  ASSERT_TRUE(waitUntil(
      [&] { return service.logged("it was deleted while it was decoded") && deletedLogged(); },
      60s))
      << service.log();
  const std::string log = service.log().substr(started);
  EXPECT_NE(log.find("(the client went away before its answer)"), std::string::npos) << log;
  for (const std::string& line : linesOf(log)) {
    EXPECT_EQ(line.find(" warning "), std::string::npos) << line;
  }
  EXPECT_EQ(get(service.port(), "/healthz").status, 200);
}

// A front end whose handler throws at the step its path names; what it logged.
class ThrowingFront {
 public:
  ThrowingFront() {
    front_.bind("127.0.0.1", 0, problem_);
    front_.start();
  }
  int port() const { return front_.port(); }
  service::HttpFront& front() { return front_; }
  bool logged(const std::string& text) {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static void handle(const std::shared_ptr<service::HttpExchange>& exchange) {
    const std::string& path = exchange->request().path;
    const auto fail = [path] { throw std::runtime_error("thrown at " + path); };
    if (path == "/handler") fail();
    if (path == "/not-an-exception") throw 42;
    if (path == "/sink") {
      exchange->readBody(
          [fail](const char*, std::size_t) -> bool {
            fail();
            return true;
          },
          [](service::BodyEnd, const std::string&) {});
    } else if (path == "/end") {
      exchange->readBody([](const char*, std::size_t) { return true; },
                         [fail](service::BodyEnd, const std::string&) { fail(); });
    } else if (path == "/resume") {
      exchange->park(60s, fail);
      exchange->wake();
    } else {
      service::HttpAnswer answer;
      answer.body = "{}";
      exchange->answer(std::move(answer));
      if (path == "/after-answer") fail();
    }
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::string problem_;
  service::HttpFront front_{service::HttpLimits{},
                            service::HttpTls{},
                            handle,
                            [this](service::LogLevel, const std::string& line) {
                              std::lock_guard lock(mutex_);
                              lines_.push_back(line);
                            },
                            {},
                            [](const service::HttpRequest& request) {
                              service::HttpAnswer answer;
                              answer.status = 500;
                              answer.body = R"({"failed":")" + request.path + R"("})";
                              return answer;
                            }};
};

TEST(RequestBoundaryTest, WhatAHandlerThrowsAtAnyStepEndsThatRequestAloneWithA500AndALogLine) {
  ThrowingFront served;
  for (const std::string step : {"/handler", "/sink", "/end", "/resume", "/not-an-exception"}) {
    SCOPED_TRACE(step);
    const std::string body = "some body";
    const Answer answer =
        roundTrip(served.port(), "POST " + step + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, R"({"failed":")" + step + R"("})") << "the failure answer's shape";
    const std::string thrown = step == "/not-an-exception"
                                   ? "an exception that is not a std::exception"
                                   : "thrown at " + step;
    EXPECT_TRUE(waitUntil([&] { return served.logged("POST " + step + " 500"); }, 10s));
    EXPECT_TRUE(served.logged("the request's handling failed: " + thrown));
    EXPECT_EQ(get(served.port(), "/ok").status, 200) << "the front end serves on";
  }
  EXPECT_EQ(get(served.port(), "/after-answer").status, 200) << "the answer it gave stands";
  EXPECT_TRUE(
      waitUntil([&] { return served.logged("thrown at /after-answer, after its answer"); }, 10s));
  served.front().blocking([] { throw std::runtime_error("a task threw"); });
  std::atomic<bool> ran{false};
  served.front().blocking([&] { ran = true; });
  EXPECT_TRUE(waitUntil([&] { return ran.load(); }, 10s)) << "the blocking-work threads go on";
  EXPECT_TRUE(
      waitUntil([&] { return served.logged("a task of the service failed: a task threw"); }, 10s));
}

}  // namespace
}  // namespace kel::test
