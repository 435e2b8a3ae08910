// The upload call over a fake platform: the exact sequence of operations, and what every failing
// step returns and leaves behind.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/fake_platform.h"
#include "support/recording_files.h"
#include "upload/speech_upload.h"

namespace kel::upload {
namespace {

using test::FakePlatform;

// Runs the upload call against a fake clock, file system and HTTP layer, and checks the order of
// calls, the lengths, the return codes and what is left behind. Each upload starts from a fresh
// fake; afterwards the test reads back the recorded calls, the announced length, the sent body and
// the fake's files. The failure test takes a clean run as its reference and then repeats it with
// one call failing at a time. The last test puts a wrapper in front of the fake's files that
// reports a size different from the real one.
const Endpoint kEndpoint{u"api.speech.test", 80, platform::HttpScheme::Http, u"www.speech.test"};

// One fake plays all three parts, so their calls land in a single ordered list. The defaults of
// run are the valid case, and a test passes only the argument it wants to spoil.
struct Upload {
  FakePlatform fake;
  std::int32_t run(const KelChar* wave = u"in.wav", const KelChar* key = u"key",
                   const KelChar* reply = u"reply.json") {
    return speechUpload({fake, fake, fake}, kEndpoint, wave, key, reply);
  }
};

// The name stored here must match run's default wave argument, or the upload ends at opening the
// file.
Upload withWave(std::size_t bytes) {
  Upload upload;
  std::string wave(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) wave[i] = static_cast<char>(i * 7);
  upload.fake.files["in.wav"] = wave;
  upload.fake.answerBody = R"({"jobID":"42"})";
  return upload;
}

TEST(SpeechUploadCall, RunsTheOperationsInOrder) {
  Upload upload = withWave(1500);
  ASSERT_EQ(upload.run(), KEL_SUCCESS);
  // The wave file is opened before the first HTTP call, so a missing one causes no traffic. The
  // reply file is opened only after http.endRequest, so a failure before that leaves an older
  // reply alone. The second http.read finds nothing left and ends the loop. The releases mirror
  // the opens: a file, three HTTP handles, a file.
  const std::vector<std::string> expected = {
      "clock.localTime", "files.open",      "http.openSession", "http.connect", "http.openRequest",
      "files.size",      "http.addHeaders", "http.sendRequest", "http.write",   "files.read",
      "http.write",      "files.read",      "http.write",       "http.write",   "http.endRequest",
      "files.open",      "http.read",       "files.write",      "http.read",    "files.close",
      "http.close",      "http.close",      "http.close",       "files.close"};
  EXPECT_EQ(upload.fake.operations(), expected);

  // The indices below are positions in the list above, so a call added to the sequence shifts
  // them: 8 is the first http.write, 13 the last, 16 the first http.read.
  const auto calls = upload.fake.plan.calls();
  EXPECT_EQ(calls[1].detail, "in.wav");
  EXPECT_EQ(calls[2].detail, "Tavrix - Kel Voice Upload");
  EXPECT_EQ(calls[3].detail, "http://api.speech.test:80");
  EXPECT_EQ(calls[4].detail,
            "POST /1/api/async/recognizespeech/v1 accept=*/*;application/json;text/javascript; "
            "flags=0x80000100");
  // Prefix in one write, the file in reads of 1024 and 476, the suffix in one write.
  EXPECT_EQ(calls[8].detail, "119");
  EXPECT_EQ(calls[9].detail, "1024");
  EXPECT_EQ(calls[11].detail, "476");
  EXPECT_EQ(calls[13].detail, "112");
  EXPECT_EQ(calls[16].detail, "4095");

  // The suffix carries the key: 109 bytes of form text plus the 3 letters of the default key make
  // 112. Another key length changes this sum.
  EXPECT_EQ(upload.fake.announcedLength, 119u + 1500u + 112u);
  EXPECT_EQ(upload.fake.sentBody.size(), upload.fake.announcedLength);
  EXPECT_EQ(upload.fake.sentBody.substr(119, 1500), upload.fake.files["in.wav"]);
  EXPECT_EQ(upload.fake.files["reply.json"], R"({"jobID":"42"})");
  EXPECT_EQ(upload.fake.openHandles(), 0u);
}

// The announced size is read and sent, and nothing after it: no read at the end of the file.
TEST(SpeechUploadCall, FileOfWholePiecesIsReadNoFurtherThanItsSize) {
  Upload upload = withWave(2048);
  ASSERT_EQ(upload.run(), KEL_SUCCESS);
  std::vector<std::string> reads;
  std::vector<std::string> writes;
  for (const auto& call : upload.fake.plan.calls()) {
    if (call.operation == "files.read") reads.push_back(call.detail);
    if (call.operation == "http.write") writes.push_back(call.detail);
  }
  EXPECT_EQ(reads, (std::vector<std::string>{"1024", "1024"}));
  EXPECT_EQ(writes, (std::vector<std::string>{"119", "1024", "1024", "112"}));
  EXPECT_EQ(upload.fake.announcedLength, 119u + 2048u + 112u);
}

TEST(SpeechUploadCall, LongReplyIsStoredWholeInReadsOfAtMost4095) {
  Upload upload = withWave(10);
  // With at most 4095 bytes a read, 10000 bytes need at least three: 4095, 4095 and 1810.
  upload.fake.answerBody.assign(10000, 'r');
  ASSERT_EQ(upload.run(), KEL_SUCCESS);
  EXPECT_EQ(upload.fake.files["reply.json"], upload.fake.answerBody);
}

// Fails each operation of a successful run in turn. The code a failing step returns comes from
// the table, by its operation and, where one operation serves several steps, by its occurrence
// ("http.write#0" is the prefix). After a failed step only releases follow, and the reply file
// exists only once it was created.
TEST(SpeechUploadCall, EachFailingStepReturnsItsCodeAndOnlyReleasesFollow) {
  const std::map<std::string, std::int32_t> codeOf = {
      {"files.open#0", KEL_SPEECH_WAVE_OPEN_FAILED},
      {"files.open#1", KEL_SPEECH_REPLY_CREATE_FAILED},
      {"http.openSession", KEL_SPEECH_SESSION_FAILED},
      {"http.connect", KEL_SPEECH_CONNECT_FAILED},
      {"http.openRequest", KEL_SPEECH_REQUEST_FAILED},
      {"files.size", KEL_SPEECH_WAVE_READ_FAILED},
      {"http.sendRequest", KEL_SPEECH_SEND_FAILED},
      {"http.write#0", KEL_SPEECH_PREFIX_WRITE_FAILED},
      {"files.read", KEL_SPEECH_WAVE_READ_FAILED},
      {"http.write#1", KEL_SPEECH_WAVE_WRITE_FAILED},
      {"http.write#2", KEL_SPEECH_WAVE_WRITE_FAILED},
      {"http.write#3", KEL_SPEECH_SUFFIX_WRITE_FAILED},
      {"http.endRequest", KEL_SPEECH_NO_ANSWER},
      {"http.read", KEL_SPEECH_REPLY_READ_FAILED},
      {"files.write", KEL_SPEECH_REPLY_WRITE_FAILED},
      // Not examined: the clock cannot fail, a refused header block shows in the answer, and
      // releasing reports nothing.
      {"clock.localTime", KEL_SUCCESS},
      {"http.addHeaders", KEL_SUCCESS},
      {"files.close", KEL_SUCCESS},
      {"http.close", KEL_SUCCESS},
  };
  // The size fixes the numbering in the table: 1500 bytes make two data pieces, so http.write#1
  // and #2 are data and #3 is the suffix. A size with another number of pieces would move the
  // suffix.
  Upload reference = withWave(1500);
  ASSERT_EQ(reference.run(), KEL_SUCCESS);
  const std::vector<std::string> operations = reference.fake.operations();
  std::map<std::string, std::size_t> seen;
  // Starts past the last index, so that n > replyOpen stays false until the second files.open has
  // been met.
  std::size_t replyOpen = operations.size();
  std::set<std::string> failedSteps;
  for (std::size_t n = 0; n < operations.size(); ++n) {
    // The counter is used and then raised, so the first occurrence gets #0.
    const std::string step = operations[n] + "#" + std::to_string(seen[operations[n]]++);
    if (step == "files.open#1") replyOpen = n;
    // A row with an occurrence wins over the bare name. "files.read#1" has no row of its own and
    // falls back to "files.read", while "http.write#3" is found directly.
    const auto entry = codeOf.contains(step) ? codeOf.find(step) : codeOf.find(operations[n]);
    ASSERT_NE(entry, codeOf.end()) << step;
    SCOPED_TRACE("failing call " + std::to_string(n) + ": " + step);

    Upload upload = withWave(1500);
    upload.fake.plan.failCall(n);
    EXPECT_EQ(upload.run(), entry->second);
    EXPECT_EQ(upload.fake.openHandles(), 0u);
    const std::vector<std::string> after = upload.fake.operations();
    ASSERT_GT(after.size(), n);
    // The run must equal the reference up to and including the failed call; otherwise call n would
    // have been a different step from the one looked up.
    EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + n + 1),
              std::vector<std::string>(operations.begin(), operations.begin() + n + 1));
    if (entry->second != KEL_SUCCESS) {
      // Stores the table's key, not the step, so that both file reads count as "files.read" and
      // the set can be compared with the table at the end.
      failedSteps.insert(entry->first);
      for (std::size_t k = n + 1; k < after.size(); ++k) {
        EXPECT_TRUE(after[k] == "files.close" || after[k] == "http.close") << after[k];
      }
    }
    // Strictly greater, because at n == replyOpen the create itself failed and leaves no file.
    EXPECT_EQ(upload.fake.files.contains("reply.json"),
              entry->second == KEL_SUCCESS || n > replyOpen);
  }
  // Every step with a code of its own was reached.
  std::set<std::string> withCodes;
  // A row that no failing call matched, for example after an operation was renamed, shows up here
  // as a difference.
  for (const auto& [step, code] : codeOf) {
    if (code != KEL_SUCCESS) withCodes.insert(step);
  }
  EXPECT_EQ(failedSteps, withCodes);
}

TEST(SpeechUploadCall, ArgumentsRefusedBeforeAnythingIsOpened) {
  struct Case {
    const KelChar* wave;
    const KelChar* key;
    const KelChar* reply;
    std::int32_t expected;
  };
  // A key of 891 characters must be refused, so the longest accepted one has at most 890.
  const std::u16string longKey(891, u'k');
  // The last key holds a low surrogate without its high half, which is not valid UTF-16.
  const Case cases[] = {
      {nullptr, u"key", u"reply.json", KEL_SPEECH_WAVE_OPEN_FAILED},
      {u"in.wav", u"key", nullptr, KEL_SPEECH_REPLY_CREATE_FAILED},
      {u"in.wav", nullptr, u"reply.json", KEL_SPEECH_API_KEY_INVALID},
      {u"in.wav", longKey.c_str(), u"reply.json", KEL_SPEECH_API_KEY_INVALID},
      {u"in.wav", u"k\xDC00y", u"reply.json", KEL_SPEECH_API_KEY_INVALID},
  };
  for (const auto& c : cases) {
    Upload upload = withWave(10);
    EXPECT_EQ(upload.run(c.wave, c.key, c.reply), c.expected);
    for (const auto& call : upload.fake.plan.calls()) {
      // Reading the clock is permitted; another recorded call would mean that something was
      // touched before the arguments were checked. rfind from position 0 is a test for the prefix.
      EXPECT_EQ(call.operation.rfind("clock.", 0), 0u) << call.operation;
    }
  }
}

TEST(SpeechUploadCall, MissingWaveLeavesTheReplyUntouched) {
  // Built without withWave, so the fake holds no in.wav.
  Upload upload;
  upload.fake.files["reply.json"] = "previous";
  EXPECT_EQ(upload.run(), KEL_SPEECH_WAVE_OPEN_FAILED);
  EXPECT_EQ(upload.fake.files["reply.json"], "previous");
  EXPECT_EQ(upload.fake.openHandles(), 0u);
}

TEST(SpeechUploadCall, BodyAlwaysHasTheAnnouncedLength) {
  struct Case {
    std::size_t actual;
    std::uint64_t reported;
    std::int32_t expected;
  };
  const Case cases[] = {
      {1500, 2000, KEL_SPEECH_WAVE_READ_FAILED},  // the file shrank after its size was read
      {1000, 2048, KEL_SPEECH_WAVE_READ_FAILED},
      {3000, 2048, KEL_SUCCESS},  // it grew: only the announced bytes are sent
      {3000, 1500, KEL_SUCCESS},
  };
  for (const auto& c : cases) {
    Upload upload = withWave(c.actual);
    test::RecordingFiles files(upload.fake);
    files.reportedSize = c.reported;
    const std::int32_t result = speechUpload({upload.fake, files, upload.fake}, kEndpoint,
                                             u"in.wav", u"key", u"reply.json");
    EXPECT_EQ(result, c.expected) << c.actual << " vs " << c.reported;
    EXPECT_EQ(upload.fake.announcedLength, 119u + c.reported + 112u);
    if (c.expected == KEL_SUCCESS) {
      EXPECT_EQ(upload.fake.sentBody.size(), upload.fake.announcedLength);
    } else {
      EXPECT_LT(upload.fake.sentBody.size(), upload.fake.announcedLength);
      EXPECT_FALSE(upload.fake.files.contains("reply.json"));
    }
    EXPECT_EQ(upload.fake.openHandles(), 0u);
  }
}

}  // namespace
}  // namespace kel::upload
