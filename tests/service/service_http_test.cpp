// The service over loopback: what it refuses, what it recognises, who may see a job, and what
// survives a crash.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <functional>

#include "service/postgres_server.h"
#include "service/service_support.h"

namespace kel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Parsing with exceptions off turns a malformed body into a discarded value, for which is_object()
// is false. Calling value() on that still throws, so a test that may meet a body that is not JSON
// checks is_object() first.
json parsed(const Answer& answer) {
  return json::parse(answer.body, nullptr, false);
}

// An empty string stands for a body that is no JSON object or carries no jobID. Callers use that
// to tell a refusal from an accepted upload.
std::string jobIdOf(const Answer& answer) {
  const json document = parsed(answer);
  return document.is_object() ? document.value("jobID", "") : "";
}

// Overwrites in place: as many bytes go out as come in, so the length and the later offsets stay
// as they were. The offset must lie within the file, or replace() throws.
std::string withWaveHeader(std::string wav, std::size_t offset, std::string bytes) {
  wav.replace(offset, bytes.size(), bytes);
  return wav;
}

// The API, the same on both stores.
class ServiceHttpTest : public ::testing::TestWithParam<StoreBackend> {
 protected:
  // The order of these members matters: the service is built from the paths in files and destroyed
  // before them. Each test gets its own set, so no job carries over from another test.
  ServiceFiles files;
  ServiceRunner service{testOptions(files, GetParam())};
  std::string wav = readFile(speak(files.dir.path(), "what time is it", 44100));
};

// One service takes the cases in turn. As none of them may store anything, the check for an empty
// store holds after each one, and a leftover is reported under the case that caused it.
TEST_P(ServiceHttpTest, EveryRefusalAnswersItsStatusAndErrorAndStoresNothing) {
  const std::string form = libraryForm(wav, kKeyAlpha);
  // A multipart delimiter line is two dashes and the declared boundary. Four dashes and the token
  // here therefore become six dashes and the token in the hand-written bodies below.
  const std::string multipart =
      std::string("Content-Type: multipart/form-data; boundary=----") + kToken + "\r\n";
  // 3u << 20 is 3,145,728 bytes of filler. The two cases that use it expect 413, so this must stay
  // above the limit that testOptions sets.
  const std::string tooLarge = libraryForm(std::string(3u << 20, 'x'), kKeyAlpha);
  // The length is a parameter so that a case can declare something other than the body it sends,
  // such as form.size() - 8, which cuts off the end of the closing boundary.
  auto withLength = [&](std::size_t length) {
    return "Content-Length: " + std::to_string(length) + "\r\n" + multipart;
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* error;
    // Handed to roundTrip. The one case that sets it to false declares the exact form size, so the
    // shortfall behind its 408 comes from the sending and not from the header.
    bool sendAll = true;
  };
  // Some cases lean on the layout of the bytes. "a third part" hides a delimiter and a part header
  // inside the key, so that libraryForm itself produces the extra part. Offset 28 is the WAV byte
  // rate, low byte first: for 16-bit mono at 44100 Hz it is 88200, or 0x15888, and writing 0x01
  // there makes it 0x15801, or 88065, which no longer fits the rate. The chunked case declares no
  // total, so its size shows only as the body arrives.
  const Case cases[] = {
      {"unknown key", uploadRequest(libraryForm(wav, "no-such-key")), 401, "unknown API key"},
      {"empty key", uploadRequest(libraryForm(wav, "")), 401, "unknown API key"},
      {"no Content-Length", uploadHead(multipart) + form, 400, "no Content-Length"},
      {"Content-Length short of the body", uploadHead(withLength(form.size() - 8)) + form, 400,
       "closing boundary"},
      {"Content-Length past the body", uploadHead(withLength(form.size())) + form, 408,
       "nothing of the body arrived", false},
      {"Content-Length not a number", uploadHead("Content-Length: 12x\r\n" + multipart) + form, 400,
       "not a number"},
      {"not multipart",
       uploadHead("Content-Length: " + std::to_string(form.size()) +
                  "\r\nContent-Type: audio/wav\r\n") +
           form,
       400, "not a multipart form"},
      {"another boundary in the body", uploadRequest(libraryForm(wav, kKeyAlpha, "1111")), 400,
       "no line of its boundary"},
      {"no file part",
       uploadRequest(std::string("------") + kToken +
                     "\r\nContent-Disposition: form-data; name=\"apikey\"\r\n\r\n" + kKeyAlpha +
                     "\r\n------" + kToken + "--\r\n"),
       400, "no file part"},
      {"no apikey part",
       uploadRequest(
           std::string("------") + kToken +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"wav.wav\"\r\n\r\n" + wav +
           "\r\n------" + kToken + "--\r\n"),
       400, "no apikey part"},
      {"a third part",
       uploadRequest(
           libraryForm(wav, std::string(kKeyAlpha) + "\r\n------" + kToken +
                                "\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n")),
       400, "unknown part"},
      {"not a WAV file", uploadRequest(libraryForm("just some text", kKeyAlpha)), 400,
       "not a RIFF WAVE file"},
      // A WAV file of another encoding goes to the worker's decoder; a 16-bit one whose header
      // contradicts itself is refused here.
      {"a byte rate that is not the rate times the frame",
       uploadRequest(libraryForm(withWaveHeader(wav, 28, "\x01"), kKeyAlpha)), 400,
       "inconsistent format chunk"},
      {"data chunk longer than the file",
       uploadRequest(libraryForm(withWaveHeader(wav, 40, "\xff\xff\xff\x00"), kKeyAlpha)), 400,
       "longer than the file"},
      {"a recording never stopped: 44 zero bytes",
       uploadRequest(libraryForm(std::string(44, '\0') + wav.substr(44), kKeyAlpha)), 400,
       "not a RIFF WAVE file"},
      {"too large", uploadRequest(tooLarge), 413, "over the size limit"},
      {"chunked and too large",
       uploadHead("Transfer-Encoding: chunked\r\n" + multipart) + chunked(tooLarge, 65536), 413,
       "over the size limit"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const Answer answer = roundTrip(service.port(), test.request, test.sendAll);
    EXPECT_EQ(answer.status, test.status);
    const json document = parsed(answer);
    // An assertion and not an expectation, because value() below throws on anything but an object.
    // A failure here ends the whole test, later cases included.
    ASSERT_TRUE(document.is_object()) << answer.body;
    EXPECT_NE(document.value("error", "").find(test.error), std::string::npos) << answer.body;
    EXPECT_FALSE(document.contains("jobID"));
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(files.storedFiles().empty()) << files.storedFiles().front();
  }
}

// The result is asked for once, without polling, and must already be "finished". The test thus
// relies on the result request being held until the job ends.
TEST_P(ServiceHttpTest, TheLibrarysFormBecomesAJobWhoseResultIsThePhrase) {
  const Answer upload = roundTrip(service.port(), uploadRequest(libraryForm(wav, kKeyAlpha)));
  ASSERT_EQ(upload.status, 200) << upload.body;
  const std::string id = jobIdOf(upload);
  // Other tests build ids that match no job from 32 equal characters. They must keep this length
  // to look like real ones.
  ASSERT_EQ(id.size(), 32u) << upload.body;

  const Answer result = get(service.port(), "/1/job/result/" + id + "?apikey=" + kKeyAlpha);
  ASSERT_EQ(result.status, 200);
  const json document = parsed(result);
  EXPECT_EQ(document.value("jobID", ""), id);
  EXPECT_EQ(document.value("status", ""), "finished");
  EXPECT_EQ(document.value("text", ""), "what time is it");
  const std::vector<std::string> expected{"what", "time", "is", "it"};
  // Stops here on a wrong count, since the loop indexes the words by the expected ones.
  ASSERT_EQ(document["words"].size(), expected.size()) << result.body;
  double previousEnd = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const json& word = document["words"][i];
    EXPECT_EQ(word.value("word", ""), expected[i]);
    // The defaults make a missing field fail: a start of -1 lies below the initial previousEnd of
    // 0, and a missing end gives 0, which is not greater than any start from 0 up. Words may touch
    // but not overlap.
    EXPECT_GE(word.value("start", -1.0), previousEnd);
    EXPECT_GT(word.value("end", 0.0), word.value("start", 0.0));
    previousEnd = word.value("end", 0.0);
  }
  EXPECT_LE(previousEnd, 3.0);  // the phrase is about one and a half seconds long

  const Answer status = get(service.port(), "/1/job/status/" + id + "?apikey=" + kKeyAlpha);
  // Compares the whole object, so an extra field in the status answer fails as well. It also shows
  // that fetching the result does not remove the job.
  EXPECT_EQ(parsed(status), (json{{"jobID", id}, {"status", "finished"}}));
}

// The phrase stays the same while the format varies, so a failure points at the conversion of rate
// or channels, or at how the body was sent. The trace names the rate and the channel count.
TEST_P(ServiceHttpTest, AnyRateAndChannelCountIsRecognisedAndChunkedBodiesWithinTheLimitAreTaken) {
  struct Case {
    int rate;
    int channels;
    bool chunkedBody;
    bool sizesUnknown = false;  // RIFF and data sizes 0xFFFFFFFF, as a writer to a pipe leaves them
  };
  for (const Case test :
       {Case{16000, 2, false}, Case{22050, 1, true}, Case{32000, 1, false}, Case{48000, 2, false},
        Case{16000, 3, false}, Case{44100, 6, true}, Case{24000, 1, false, true}}) {
    SCOPED_TRACE(std::to_string(test.rate) + " Hz, " + std::to_string(test.channels) + " channels");
    std::string speech =
        readFile(speak(files.dir.path(), "open the front door", test.rate, {}, test.channels));
    if (test.sizesUnknown) {
      // sox writes a plain 16-byte format chunk for one channel: the data size is at 40.
      ASSERT_EQ(speech.substr(36, 4), "data");
      // Offset 4 is the RIFF size and offset 40 the data size, four bytes each. The audio behind
      // them is untouched, so the phrase must still be recognised in full.
      speech =
          withWaveHeader(withWaveHeader(speech, 4, "\xff\xff\xff\xff"), 40, "\xff\xff\xff\xff");
    }
    const std::string form = libraryForm(speech, kKeyBeta);
    // A chunked request carries no Content-Length. Chunks of 1000 bytes are cut without regard to
    // the form, so a part header or a boundary may be split between two of them.
    const std::string request =
        test.chunkedBody
            ? uploadHead(
                  std::string("Transfer-Encoding: chunked\r\nContent-Type: multipart/form-data; "
                              "boundary=----") +
                  kToken + "\r\n") +
                  chunked(form, 1000)
            : uploadRequest(form);
    const Answer upload = roundTrip(service.port(), request);
    ASSERT_EQ(upload.status, 200) << upload.body;
    const Answer result =
        get(service.port(), "/1/job/result/" + jobIdOf(upload) + "?apikey=" + kKeyBeta);
    EXPECT_EQ(parsed(result).value("text", ""), "open the front door") << result.body;
  }
}

// The phrase said times times in a row, as the phrase grammar hears a recording of it repeated.
std::string saidTimes(const std::string& phrase, int times) {
  std::string text = phrase;
  for (int i = 1; i < times; ++i) text += ' ' + phrase;
  return text;
}

TEST(ServiceWorkerTest, AResultDoesNotDependOnWhatTheWorkerDecodedBefore) {
  ServiceFiles files;
  service::ServiceOptions options = testOptions(files);
  options.workers = 1;
  options.maxBodyBytes = 16u << 20;
  ServiceRunner service(options);
  const std::string phrase = readFile(speak(files.dir.path(), "open the front door", 44100));
  const std::string other = readFile(speak(files.dir.path(), "turn on the kitchen light", 16000,
                                           "gain -20 lowpass 1000 repeat 20"));
  std::vector<json> results;
  for (const std::string* wav : {&phrase, &other, &phrase}) {
    const Answer upload = roundTrip(service.port(), uploadRequest(libraryForm(*wav, kKeyAlpha)));
    results.push_back(
        parsed(get(service.port(), "/1/job/result/" + jobIdOf(upload) + "?apikey=" + kKeyAlpha)));
  }
  // Muffled and quiet, not all of the 21 repeats are heard; what is heard is only the phrase.
  const std::string muffled = "turn on the kitchen light";
  const std::string heard = results[1].value("text", "");
  const auto repeats = static_cast<int>((heard.size() + 1) / (muffled.size() + 1));
  EXPECT_GE(repeats, 1);
  EXPECT_EQ(heard, saidTimes(muffled, repeats));
  // Twenty seconds of other audio in between would move the timings by a second or more if the
  // decoder's adaptation carried over; what remains is a few frames (measured: up to 20 ms on a
  // quiet machine, 100 ms once on a loaded one).
  EXPECT_EQ(results[0].value("text", ""), "open the front door");
  EXPECT_EQ(results[2].value("text", ""), "open the front door");
  ASSERT_EQ(results[0]["words"].size(), 4u);
  ASSERT_EQ(results[2]["words"].size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const json& first = results[0]["words"][i];
    const json& again = results[2]["words"][i];
    EXPECT_EQ(first["word"], again["word"]);
    EXPECT_NEAR(first.value("start", 0.0), again.value("start", 9.0), 0.25);
    EXPECT_NEAR(first.value("end", 0.0), again.value("end", 9.0), 0.25);
  }
}

// Another client's valid key gets the same 404 and text as an id that does not exist, so the
// answer does not reveal that the job is there. An unknown or absent key gets 401, whether or not
// the job exists.
TEST_P(ServiceHttpTest, AJobIsSeenOnlyWithTheKeyThatCreatedIt) {
  const Answer upload = roundTrip(service.port(), uploadRequest(libraryForm(wav, kKeyAlpha)));
  const std::string id = jobIdOf(upload);
  ASSERT_FALSE(id.empty()) << upload.body;
  struct Case {
    std::string target;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"/1/job/status/" + id + "?apikey=" + kKeyBeta, 404, "no such job"},
      {"/1/job/result/" + id + "?apikey=" + kKeyBeta, 404, "no such job"},
      {"/1/job/status/" + id + "?apikey=wrong", 401, "unknown API key"},
      {"/1/job/result/" + id, 401, "unknown API key"},
      {"/1/job/status/" + std::string(32, '0') + "?apikey=" + kKeyAlpha, 404, "no such job"},
      {"/1/job/status/../../keys?apikey=" + std::string(kKeyAlpha), 404, "not found"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.target);
    const Answer answer = get(service.port(), test.target);
    EXPECT_EQ(answer.status, test.status);
    EXPECT_EQ(parsed(answer), (json{{"error", test.error}}));
  }
  // The counterpart to the refusals: the owner still sees the job, so the 404s above came from the
  // key and not from a job that was lost.
  EXPECT_EQ(get(service.port(), "/1/job/status/" + id + "?apikey=" + kKeyAlpha).status, 200);
}

// Three requests are made: an accepted upload, its result and a refused upload. The marker key
// occurs nowhere else, so finding part of it in the log proves a leak. A '?' in any line would
// mean that a query was logged.
TEST_P(ServiceHttpTest, OneLogLinePerRequestWithNeitherKeyNorQuery) {
  const Answer upload = roundTrip(service.port(), uploadRequest(libraryForm(wav, kKeyAlpha)));
  const std::string id = jobIdOf(upload);
  get(service.port(), "/1/job/result/" + id + "?apikey=" + kKeyAlpha);
  roundTrip(service.port(), uploadRequest(libraryForm(wav, "a-wrong-key-to-be-kept-quiet")));

  std::vector<std::string> requests;
  for (const auto& line : service.logLines()) {
    if (line.find(" /1/") != std::string::npos) requests.push_back(line);
    EXPECT_EQ(line.find(kKeyAlpha), std::string::npos) << line;
    EXPECT_EQ(line.find("a-wrong-key"), std::string::npos) << line;
    EXPECT_EQ(line.find('?'), std::string::npos) << line;
  }
  // Requests are told from job lines by " /1/" in their path. The count must be right before the
  // checks at the end index the first three.
  ASSERT_EQ(requests.size(), 3u);
  // A job's lines in the order its steps happened. The result may be answered before its
  // worker has logged the end: wait for that line.
  std::vector<std::string> steps;
  const std::string job = "job " + id + " ";
  // Each round rebuilds the list from the whole log. Without the clear(), lines seen in an earlier
  // round would be counted again.
  waitUntil(
      [&] {
        steps.clear();
        for (const auto& line : service.logLines()) {
          if (const auto at = line.find(job); at != std::string::npos) {
            const std::string step = line.substr(at + job.size());
            // Keeps the first word after the job id, up to a space or a comma. If neither follows,
            // the rest of the line is the step.
            steps.push_back(step.substr(0, step.find_first_of(" ,")));
          }
        }
        return steps.size() >= 3;
      },
      5s);
  // An exact comparison, so a step that is logged twice or out of order fails too. After a timeout
  // it shows the steps that did arrive.
  EXPECT_EQ(steps, (std::vector<std::string>{"queued", "running", "finished"}));
  EXPECT_NE(requests[0].find("POST /1/api/async/recognizespeech/v1 200"), std::string::npos);
  EXPECT_NE(requests[1].find("GET /1/job/result/" + id + " 200"), std::string::npos);
  EXPECT_NE(requests[2].find("POST /1/api/async/recognizespeech/v1 401"), std::string::npos);
}

TEST(ServiceRestartTest, JobsSurviveACrashAndTheOneThatWasRunningRunsAgain) {
  ServiceFiles files;
  const std::vector<std::string> arguments{
      "--key-file", files.keyFile.string(), "--phrases", files.phraseFile.string(),
      "--data-dir", files.dataDir.string(), "--workers", "1"};
  const std::string shortWav = readFile(speak(files.dir.path(), "play some music", 44100));
  // About 150 seconds of speech keeps the one worker busy for a second or more.
  const std::string longWav =
      readFile(speak(files.dir.path(), "turn on the kitchen light", 16000, "repeat 99"));

  std::string finishedId;
  std::string runningId;
  std::string queuedId;
  {
    ServiceProcess first(arguments, files.dir / "first.log");
    finishedId = jobIdOf(roundTrip(first.port(), uploadRequest(libraryForm(shortWav, kKeyAlpha))));
    ASSERT_EQ(waitForStatus(first.port(), finishedId, kKeyAlpha, {"finished", "failed"}, 20s),
              "finished");
    runningId = jobIdOf(roundTrip(first.port(), uploadRequest(libraryForm(longWav, kKeyBeta))));
    queuedId = jobIdOf(roundTrip(first.port(), uploadRequest(libraryForm(shortWav, kKeyBeta))));
    ASSERT_EQ(waitForStatus(first.port(), runningId, kKeyBeta, {"running", "finished"}, 20s),
              "running");
    first.kill();
  }

  ServiceProcess second(arguments, files.dir / "second.log");
  const struct {
    std::string id;
    const char* key;
    std::string text;
  } jobs[] = {{finishedId, kKeyAlpha, "play some music"},
              {runningId, kKeyBeta, saidTimes("turn on the kitchen light", 100)},
              {queuedId, kKeyBeta, "play some music"}};
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.id);
    const Answer result = get(second.port(), "/1/job/result/" + job.id + "?apikey=" + job.key);
    EXPECT_EQ(parsed(result).value("status", ""), "finished") << result.body;
    EXPECT_EQ(parsed(result).value("text", ""), job.text) << result.body;
  }
  EXPECT_EQ(get(second.port(), "/1/job/status/" + runningId + "?apikey=" + kKeyAlpha).status, 404);
  EXPECT_NE(readFile(files.dir / "second.log").find("2 unfinished jobs queued"), std::string::npos);
}

TEST(ServiceRestartTest, EveryJobAnsweredBeforeAKillDuringDecodingFinishesAfterARestart) {
  ServiceFiles files;
  const std::vector<std::string> arguments{
      "--key-file", files.keyFile.string(), "--phrases", files.phraseFile.string(),
      "--data-dir", files.dataDir.string(), "--workers", "2"};
  // Five times each, half a second apart, about ten seconds: uploads arrive far faster than two
  // workers decode.
  std::vector<std::pair<std::string, std::string>> clips;
  for (const std::string& phrase : kPhrases) {
    clips.emplace_back(saidTimes(phrase, 5),
                       readFile(speak(files.dir.path(), phrase, 16000, "pad 0 0.5 repeat 4")));
  }

  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> answered;  // id, phrase
  {
    ServiceProcess first(arguments, files.dir / "first.log");
    std::vector<std::thread> clients;
    for (std::size_t client = 0; client < 8; ++client) {
      clients.emplace_back([&, client] {
        // Until the service is gone: a request cut off by the kill was never answered.
        for (std::size_t n = client;; n += 8) {
          const auto& [phrase, wav] = clips[n % clips.size()];
          std::string id;
          try {
            id = jobIdOf(roundTrip(first.port(), uploadRequest(libraryForm(wav, kKeyAlpha))));
          } catch (const std::exception&) {
          }
          if (id.empty()) return;
          std::lock_guard lock(mutex);
          answered.emplace_back(id, phrase);
        }
      });
    }
    // Thirty-two answers, or as many as a slow (sanitised, loaded) build gives in 40 s.
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (answered.size() >= 32 || std::chrono::steady_clock::now() > deadline) break;
      }
      std::this_thread::sleep_for(2ms);
    }
    first.kill();  // uploads still arriving, two jobs being decoded, more queued
    for (auto& client : clients) client.join();
  }
  ASSERT_GE(answered.size(), 8u);

  ServiceProcess second(arguments, files.dir / "second.log");
  const std::string log = readFile(files.dir / "second.log");
  const auto at = log.find(" unfinished jobs queued");
  ASSERT_NE(at, std::string::npos) << log;
  const int unfinished = std::atoi(log.c_str() + log.rfind(' ', at - 1) + 1);
  EXPECT_GT(unfinished, 2) << "the kill came while jobs were being decoded and queued";
  for (const auto& [id, phrase] : answered) {
    SCOPED_TRACE(id);
    const Answer result = get(second.port(), "/1/job/result/" + id + "?apikey=" + kKeyAlpha);
    EXPECT_EQ(parsed(result).value("status", ""), "finished") << result.body;
    EXPECT_EQ(parsed(result).value("text", ""), phrase) << result.body;
  }
}

// The first service stays up throughout, so its claim on the folder is live. The second must give
// up before it changes anything, which is checked through the list of files, the half-arrived
// upload and the first service's answers.
TEST(ServiceOwnershipTest, ASecondServiceOnTheDataFolderRefusesToStartAndTouchesNothing) {
  ServiceFiles files;
  const std::vector<std::string> arguments{"--key-file", files.keyFile.string(),
                                           "--phrases",  files.phraseFile.string(),
                                           "--data-dir", files.dataDir.string()};
  ServiceProcess first(arguments, files.dir / "first.log");
  const std::string wav = readFile(speak(files.dir.path(), "play some music", 16000));
  const std::string id =
      jobIdOf(roundTrip(first.port(), uploadRequest(libraryForm(wav, kKeyAlpha))));
  // Waits for the end of the job so that the first service has no work left that could change the
  // files between the two listings.
  ASSERT_EQ(waitForStatus(first.port(), id, kKeyAlpha, {"finished"}, 20s), "finished");
  // An upload on its way in, as the first service would be receiving it.
  writeFile(files.dataDir / "incoming" / "arriving.part", "half an upload");
  const auto before = files.storedFiles();

  EXPECT_EQ(runServiceToEnd(arguments, files.dir / "second.log"), 1);
  const std::string log = readFile(files.dir / "second.log");
  EXPECT_NE(log.find("is in use by another kel-speech-service"), std::string::npos) << log;
  EXPECT_EQ(files.storedFiles(), before);
  // The listing may not show a change in content, so the file is read as well. A start that tidied
  // the incoming folder before claiming it would fail here.
  EXPECT_EQ(readFile(files.dataDir / "incoming" / "arriving.part"), "half an upload");
  EXPECT_EQ(get(first.port(), "/1/job/status/" + id + "?apikey=" + kKeyAlpha).status, 200);
}

// Files an operator may break: each is refused at start with its reason and exit status 1.
TEST(ServiceFilesTest, AKeyPhraseOrGrammarFileThatIsAFolderBinaryOrAbsurdIsRefusedAtStart) {
  ServiceFiles files;
  const fs::path broken = files.dir / "broken";
  struct Case {
    const char* name;
    const char* flag;
    std::function<void()> make;
    const char* reason;
  };
  // Returns a function that writes the file later, when its case runs. The bytes are captured by
  // copy because the parameter is gone by then, while the path outlives the cases and is captured
  // by reference.
  const auto text = [&](std::string bytes) { return [&, bytes] { writeFile(broken, bytes); }; };
  // Contents with a NUL are given with their length, as a plain literal would end there:
  // "alpha\0beta\n" is 5 + 1 + 4 + 1 = 11 bytes. The two long files hit different limits: 2 MiB
  // exceeds the 1024 KiB allowed for a file, while 5000 bytes pass that and exceed the 1024
  // allowed for a line.
  const Case cases[] = {
      {"a key file that is a folder", "--key-file", [&] { fs::create_directory(broken); },
       "cannot be read: it is a folder"},
      {"a missing key file", "--key-file", [] {}, "cannot be read: No such file"},
      {"a key file of binary bytes", "--key-file", text("\x01\x9c\xfe\x02zz\n\x7f\n"),
       "line 1 holds a control character"},
      {"a key file with NUL bytes", "--key-file", text(std::string("alpha\0beta\n", 11)),
       "holds NUL bytes"},
      {"a key file of one 2 MiB line", "--key-file", text(std::string(2u << 20, 'k')),
       "larger than 1024 KiB"},
      {"a key line longer than a key", "--key-file", text(std::string(5000, 'k') + "\n"),
       "line 1 is longer than 1024 bytes"},
      {"a key file of comments only", "--key-file", text("# no key yet\n\n"), "holds no key"},
      {"a phrase list that is a folder", "--phrases", [&] { fs::create_directory(broken); },
       "cannot be read: it is a folder"},
      {"a phrase list of binary bytes", "--phrases", text("open \x01\x02 door\n"),
       "the character 0x01 cannot stand in a phrase"},
      {"a grammar that is a folder", "--grammar", [&] { fs::create_directory(broken); },
       "cannot be read: it is a folder"},
      {"a grammar with NUL bytes", "--grammar", text(std::string("#JSGF V1.0;\0", 12)),
       "holds NUL bytes"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // The cases share one path and leave a file or a folder there. It is cleared first, which the
    // missing file also depends on.
    fs::remove_all(broken);
    test.make();
    std::vector<std::string> arguments{"--key-file", files.keyFile.string(),
                                       "--phrases",  files.phraseFile.string(),
                                       "--data-dir", files.dataDir.string()};
    // Flags and values alternate, hence the step of two. A grammar takes the place of the phrase
    // list, flag and value both, so the service is given one or the other. The other files stay
    // good, so the broken one is the sole reason to refuse.
    for (std::size_t i = 0; i < arguments.size(); i += 2) {
      if (arguments[i] == test.flag) arguments[i + 1] = broken.string();
      if (std::string(test.flag) == "--grammar" && arguments[i] == "--phrases") {
        arguments[i] = "--grammar";
        arguments[i + 1] = broken.string();
      }
    }
    std::string output;
    EXPECT_EQ(runServiceToExit(arguments, output), 1) << output;
    EXPECT_NE(output.find(test.reason), std::string::npos) << output;
    EXPECT_NE(output.find(broken.string()), std::string::npos) << output;
  }
}

TEST(ServiceFilesTest, OnSighupABrokenKeyFileLeavesTheKeysInUseWithAWarning) {
  ServiceFiles files;
  // Set for the owner alone, so that the check further down can expect no warning about a file
  // others may read.
  fs::permissions(files.keyFile, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path log = files.dir / "service.log";
  ServiceProcess service({"--key-file", files.keyFile.string(), "--phrases",
                          files.phraseFile.string(), "--data-dir", files.dataDir.string()},
                         log);
  // Tells whether a key is accepted without needing a job: an accepted key gets 404 for this
  // made-up id, a rejected one 401.
  const std::string status = "/1/job/status/" + std::string(32, '0') + "?apikey=";
  // Waits up to ten seconds until the line stands in the log at least the given number of times.
  // The log keeps growing, so a repeated event is recognised by its count and not by its mere
  // presence.
  const auto logged = [&](const std::string& line, std::size_t times) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      const std::string text = readFile(log);
      std::size_t count = 0;
      for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        ++count;
      }
      if (count >= times || std::chrono::steady_clock::now() > deadline) return count >= times;
      std::this_thread::sleep_for(10ms);
    }
  };
  // These run in order and build on each other: the first leaves a folder, which the second must
  // remove before it can write a file, and the third overwrites that file.
  const std::function<void()> breakings[] = {
      [&] {
        fs::remove(files.keyFile);
        fs::create_directory(files.keyFile);
      },
      [&] {
        fs::remove_all(files.keyFile);
        writeFile(files.keyFile, std::string(2u << 20, 'x'));
      },
      [&] { writeFile(files.keyFile, "\x89PNG\r\n\x1a\n\x00\x00garbage"); },
  };
  std::size_t warnings = 0;
  for (const auto& breaking : breakings) {
    breaking();
    ASSERT_EQ(::kill(service.pid(), SIGHUP), 0);
    // The signal is handled in the service's own time, so the log line is awaited before the keys
    // are tried. The expected count rises from 1 to 3, which keeps an earlier warning from passing
    // for the new one.
    ASSERT_TRUE(logged("keys not reloaded, 2 still accepted", ++warnings)) << readFile(log);
    EXPECT_EQ(get(service.port(), status + kKeyAlpha).status, 404) << "the old keys serve";
  }
  EXPECT_EQ(readFile(log).find("may be read by every user"), std::string::npos);

  // A good file readable by others is taken, with a warning.
  fs::remove_all(files.keyFile);
  writeFile(files.keyFile, "gamma-key-000\n");
  // Set explicitly, so that the warning does not depend on the umask under which the test runs.
  fs::permissions(files.keyFile, fs::perms::owner_read | fs::perms::owner_write |
                                     fs::perms::group_read | fs::perms::others_read);
  ASSERT_EQ(::kill(service.pid(), SIGHUP), 0);
  ASSERT_TRUE(logged("keys reloaded: 1 accepted", 1)) << readFile(log);
  EXPECT_TRUE(logged("may be read by every user of this machine", 1)) << readFile(log);
  EXPECT_EQ(get(service.port(), status + "gamma-key-000").status, 404);
  // A reload replaces the keys and does not add to them: the old key is refused as soon as the new
  // one is accepted.
  EXPECT_EQ(get(service.port(), status + kKeyAlpha).status, 401);
}

// Anyone may ask /healthz: an outage is named there without the host, port, path or library
// message behind it, which the log gives.
TEST(ServiceHealthTest, AStoreOutageIsAnsweredWithoutItsHostPathOrLibraryMessage) {
  // Declared before the service, so it is destroyed after it.
  PostgresServer server;
  ServiceFiles files;
  service::ServiceOptions options = testOptions(files);
  options.store = server.url(server.freshDatabase());
  ServiceRunner service(options);
  ASSERT_EQ(get(service.port(), "/healthz").status, 200);

  server.stop();
  const Answer health = get(service.port(), "/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(parsed(health),
            (json{{"status", "unavailable"}, {"reason", "the job store is unavailable"}}));
  // The outage must not pass for a missing job: 503 says that the store could not be asked, where
  // 404 would say that the id is unknown.
  const Answer status =
      get(service.port(), "/1/job/status/" + std::string(32, 'a') + "?apikey=" + kKeyAlpha);
  EXPECT_EQ(status.status, 503);
  EXPECT_EQ(parsed(status), (json{{"error", "the job store is unavailable"}}));
  bool detailLogged = false;
  for (const std::string& line : service.logLines()) {
    // Both parts must stand in one line. The colon and space after the reason show that the log
    // goes on where the answer ends.
    if (line.find("GET /healthz 503") != std::string::npos &&
        line.find("the job store is unavailable: ") != std::string::npos) {
      detailLogged = true;
    }
  }
  EXPECT_TRUE(detailLogged) << "the log gives what the answer leaves out";

  // The same service object must recover by itself once its database is back, without a restart.
  // Reconnecting may take several tries, hence the polling.
  server.start();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (get(service.port(), "/healthz").status != 200 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  // The loop also ends at the deadline, so the state is asked for once more.
  EXPECT_EQ(get(service.port(), "/healthz").status, 200);
}

// Runs each TEST_P above once per store. The plain TESTs in between run once, with the store they
// set up themselves.
INSTANTIATE_TEST_SUITE_P(Stores, ServiceHttpTest,
                         ::testing::Values(StoreBackend::Folder, StoreBackend::Postgres),
                         backendName);

}  // namespace
}  // namespace kel::test
