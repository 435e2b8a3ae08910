// stream=true on the transcriptions route over loopback: each utterance's words reach the client
// as soon as its worker has heard them, not when the job ends; plain and over TLS, with either
// store. And the words kept for a streamed job: a decode begun again adds no word twice.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "service/result_waiters.h"
#include "service/service_support.h"

namespace kel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Far beyond what a decode takes on a loaded machine; reached only when the stream is broken.
constexpr auto kCeiling = 60s;

// Holds a job's decode after its first utterance until the test lets it go. Let go by itself at
// the ceiling, which a working stream never reaches: the words arrive while it holds.
class UtteranceGate {
 public:
  void operator()(const std::string&) {
    std::unique_lock lock(mutex_);
    if (entered_) return;
    entered_ = true;
    changed_.notify_all();
    if (!changed_.wait_for(lock, kCeiling, [&] { return released_; })) lapsed_ = true;
  }
  // True while no job can have gone past its first utterance: the gate has been neither let go
  // nor passed at its ceiling. The words of that utterance may be sent before its job reaches
  // the gate.
  bool holding() {
    std::lock_guard lock(mutex_);
    return !released_ && !lapsed_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
  bool lapsed_ = false;
};

struct StreamCase {
  const char* name;
  StoreBackend backend;
  bool tls;
};

class TranscriptionStreamTest : public ::testing::TestWithParam<StreamCase> {
 protected:
  ~TranscriptionStreamTest() override { gate.release(); }

  void startService() {
    service::ServiceOptions options = testOptions(files, GetParam().backend);
    options.afterUtterance = [this](const std::string& job) { gate(job); };
    if (GetParam().tls) {
      const fs::path tls = makeTestCertificate(files.dir / "tls");
      options.tlsCert = tls / "server.pem";
      options.tlsKey = tls / "server.key";
      curlTls = "--cacert " + (tls / "ca.pem").string() + " ";
    }
    service = std::make_unique<ServiceRunner>(options);
  }

  // curl's command that streams the transcription of audio into out (its status code in
  // out.code); curl's own exit status is the command's.
  std::string transcription(const fs::path& audio, const fs::path& out) const {
    return "curl -sS -N --max-time 180 " + curlTls + "-o " + out.string() + " -w '%{http_code}' " +
           "-H 'Authorization: Bearer " + kKeyAlpha + "' -F model=whisper-1 -F stream=true " +
           "-F file=@" + audio.string() + " " + (GetParam().tls ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(service->port()) + "/v1/audio/transcriptions > " +
           out.string() + ".code 2>" + out.string() + ".err";
  }

  UtteranceGate gate;  // outlives the service, whose workers call it
  ServiceFiles files;
  std::string curlTls;
  std::unique_ptr<ServiceRunner> service;
};

// What a file holds so far; nothing before it is made.
std::string contents(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error) ? readFile(path) : std::string();
}

// The events of a Server-Sent Events body, each its name and its data.
std::vector<std::pair<std::string, json>> events(const std::string& body) {
  std::vector<std::pair<std::string, json>> out;
  std::size_t at = 0;
  while (at < body.size()) {
    const auto end = body.find("\n\n", at);
    const std::string event = body.substr(at, end - at);
    at = end == std::string::npos ? body.size() : end + 2;
    const auto data = event.find("\ndata: ");
    if (!event.starts_with("event: ") || data == std::string::npos) {
      ADD_FAILURE() << "not an event: " << event;
      continue;
    }
    out.emplace_back(event.substr(7, data - 7),
                     json::parse(event.substr(data + 7), nullptr, false));
  }
  return out;
}

TEST_P(TranscriptionStreamTest, TheFirstUtterancesWordsArriveWhileTheSecondIsStillBeingDecoded) {
  startService();
  const fs::path first = speak(files.dir.path(), "open the front door", 16000, "pad 0 1.5");
  const fs::path second = speak(files.dir.path(), "what time is it", 16000);
  const fs::path audio = files.dir / "two.wav";
  ASSERT_EQ(
      std::system(("sox " + first.string() + " " + second.string() + " " + audio.string()).c_str()),
      0);
  const fs::path out = files.dir / "stream.out";
  int curlStatus = -1;
  std::jthread client([&] { curlStatus = std::system(transcription(audio, out).c_str()); });

  const bool delta = waitUntil(
      [&] { return contents(out).find("\"transcript.text.delta\"") != std::string::npos; },
      kCeiling + 30s);
  const bool whileHeld = gate.holding();
  const std::string early = contents(out);
  gate.release();
  client.join();

  EXPECT_TRUE(delta);
  EXPECT_TRUE(whileHeld) << "the first words came only once the job had ended";
  EXPECT_EQ(early.find("transcript.text.done"), std::string::npos) << early;
  EXPECT_EQ(curlStatus, 0) << readFile(out.string() + ".err");
  EXPECT_EQ(readFile(out.string() + ".code"), "200");
  // Each word a delta, in order, then the whole text; the deltas add up to it.
  std::string deltas;
  std::string done;
  for (const auto& [name, data] : events(readFile(out))) {
    ASSERT_TRUE(data.is_object()) << name;
    EXPECT_EQ(name, data.value("type", "")) << data;
    EXPECT_TRUE(done.empty()) << "an event after the done: " << data;
    if (name == "transcript.text.delta") deltas += data.value("delta", "");
    if (name == "transcript.text.done") done = data.value("text", "");
  }
  EXPECT_EQ(done, "open the front door what time is it");
  EXPECT_EQ(deltas, done);
  // The job went with its answer.
  EXPECT_TRUE(waitUntil(
      [&] {
        for (const auto& name : files.storedFiles()) {
          if (name.starts_with("jobs/")) return false;
        }
        return true;
      },
      kCeiling))
      << "the streamed transcription's job was kept";
}

// Before its first words a stream has sent nothing: a refused job is answered with its status
// and the API's error, as without stream.
TEST_P(TranscriptionStreamTest, AJobRefusedBeforeItsFirstWordsIsAnsweredWithItsStatus) {
  startService();
  const fs::path notAudio = files.dir / "notes.txt";
  writeFile(notAudio, std::string(4096, 'x'));
  const fs::path out = files.dir / "refused.out";
  EXPECT_EQ(std::system(transcription(notAudio, out).c_str()), 0)
      << readFile(out.string() + ".err");
  EXPECT_EQ(readFile(out.string() + ".code"), "415");
  const json error = json::parse(readFile(out), nullptr, false);
  ASSERT_TRUE(error.is_object()) << readFile(out);
  EXPECT_EQ(error["error"]["param"], "file") << error;
}

INSTANTIATE_TEST_SUITE_P(Stores, TranscriptionStreamTest,
                         ::testing::Values(StreamCase{"Folder", StoreBackend::Folder, false},
                                           StreamCase{"FolderOverTls", StoreBackend::Folder, true},
                                           StreamCase{"Postgres", StoreBackend::Postgres, false}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(HeardWords, AreKeptOnlyForAFollowedJobAndADecodeBegunAgainAddsNoneTwice) {
  service::ResultWaiters waiters;
  const auto words = [](std::vector<const char*> list) {
    std::vector<service::Word> out;
    for (const char* word : list) out.push_back(service::Word{word, 0, 0});
    return out;
  };
  const auto text = [](const std::vector<service::Word>& list) {
    std::string out;
    for (const auto& word : list) out += (out.empty() ? "" : " ") + word.word;
    return out;
  };
  waiters.heard("unfollowed", words({"open"}));
  EXPECT_TRUE(waiters.wordsFrom("unfollowed", 0).empty());

  auto following = waiters.follow("job");
  auto again = waiters.follow("job");
  waiters.heard("job", words({"open", "the"}));
  // The lease was lost; the job's next decode hears its first utterance again, then more.
  waiters.heard("job", words({"open"}));
  waiters.heard("job", words({"open", "the"}));
  waiters.heard("job", words({"open", "the", "front", "door"}));
  EXPECT_EQ(text(waiters.wordsFrom("job", 0)), "open the front door");
  EXPECT_EQ(text(waiters.wordsFrom("job", 2)), "front door");
  EXPECT_TRUE(waiters.wordsFrom("job", 4).empty());
  // Kept while any request follows the job, and gone with the last.
  again.reset();
  EXPECT_EQ(text(waiters.wordsFrom("job", 0)), "open the front door");
  following.reset();
  EXPECT_TRUE(waiters.wordsFrom("job", 0).empty());
  waiters.heard("job", words({"open"}));
  EXPECT_TRUE(waiters.wordsFrom("job", 0).empty());
}

}  // namespace
}  // namespace kel::test
