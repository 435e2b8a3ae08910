// The OpenAI-compatible API and the native one over loopback, with formats beyond WAV and
// per-request phrases: what each answers, in which shape, and that a transcription's job is
// gone once it is answered. (The npm openai package's own client is run by the end-to-end leg.)
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>

#include "service/service_support.h"
#include "service/wave_file.h"

namespace kel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The bare boundary as the Content-Type header names it. Inside a body each delimiter is this text
// with "--" in front, and the closing one has "--" behind it too, so the text must not turn up in
// the uploaded bytes.
constexpr const char* kBoundary = "kel-test-boundary";
// One phrase to a line. The spoken "open the front door" stands beside "close the back door", so a
// right answer shows the recogniser choosing among phrases and not just echoing the only one it
// was given.
constexpr const char* kPhraseList = "open the front door\nclose the back door\nwhat time is it\n";

// A multipart form: text fields, then the file part.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields,
                 const std::string& file, const std::string& fileName = "speech.flac") {
  std::string body;
  // Pairs in a vector, not a map, keep the order given and let a name repeat, which a form needs
  // to send timestamp_granularities[] twice.
  for (const auto& [name, value] : fields) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
            "\"\r\n\r\n" + value + "\r\n";
  }
  // The file goes last, so the service has read the other fields by the time the audio arrives.
  // The line break before the closing delimiter belongs to the delimiter and not to the file, so
  // the file's bytes arrive unchanged.
  body += std::string("--") + kBoundary +
          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName +
          "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + file + "\r\n--" + kBoundary +
          "--\r\n";
  return body;
}

// The headers argument is either empty or whole lines that each end in a line break, as bearer
// makes them, because Content-Type is joined straight onto it. Content-Length is counted from the
// finished body, so the body must be complete before this is called.
std::string post(const std::string& target, const std::string& headers, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
         "Content-Type: multipart/form-data; boundary=" + kBoundary +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string bearer(const std::string& key) {
  return "Authorization: Bearer " + key + "\r\n";
}

// The value starts 14 characters after the match, the length of "Content-Type: ". The search for
// the end of the line finds one even for the last header, since parseAnswer leaves that header's
// line break in the head. An answer without the header gives an empty string, which fails a
// comparison with a real type.
std::string contentType(const Answer& answer) {
  const auto at = answer.head.find("Content-Type: ");
  return at == std::string::npos
             ? ""
             : answer.head.substr(at + 14, answer.head.find('\r', at) - at - 14);
}

// googletest builds a new fixture for every test, so each test has its own running service and
// makes its own FLAC and WebM copies of one spoken phrase. The service is reached only over its
// port, through roundTrip and get, while the files object gives the tests a view of what it has
// stored on disk.
class ServiceOpenAiTest : public ::testing::Test {
 protected:
  ServiceOpenAiTest() {
    const fs::path wav = speak(files.dir.path(), "open the front door", 22050);
    const fs::path flacFile = files.dir / "speech.flac";
    const fs::path webmFile = files.dir / "speech.webm";
    // An EXPECT and not an ASSERT, because the fatal macros return from the function and cannot be
    // used in a constructor. The two conversions are joined with &&, so a failure of either one
    // gives a status other than 0.
    EXPECT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y -i " + wav.string() + " " +
                           flacFile.string() + " && ffmpeg -nostdin -loglevel error -y -i " +
                           wav.string() + " -c:a libopus " + webmFile.string())
                              .c_str()),
              0)
        << "ffmpeg is needed";
    flac = readFile(flacFile);
    webm = readFile(webmFile);
  }

  // Adds no field of its own, so a test has to pass the model, and the phrases as well where it
  // wants the upload limited to its own list.
  Answer transcribe(const std::vector<std::pair<std::string, std::string>>& fields,
                    const std::string& file, const std::string& key = kKeyAlpha) {
    return roundTrip(service.port(),
                     post("/v1/audio/transcriptions", bearer(key), form(fields, file)));
  }

  // Must be declared before service: members are built in this order, and testOptions reads the
  // paths in files. Destruction runs the other way round, so the service has stopped before the
  // files object goes.
  ServiceFiles files;
  ServiceRunner service{testOptions(files)};
  std::string flac;
  std::string webm;
};

TEST_F(ServiceOpenAiTest, EveryResponseFormatAnswersThePhraseAndTheJobIsGoneOnceAnswered) {
  struct Case {
    const char* format;
    const char* contentType;
    const char* expected;  // what the body holds
  };
  // The expected texts are searched for in the raw body, so for JSON the order of keys and the
  // lack of spaces count as well. The first row spells out the whole object; the others name a
  // mark of their format, such as the arrow between two cue times in SRT.
  const Case cases[] = {
      {"json", "application/json", R"({"text":"open the front door"})"},
      {"text", "text/plain; charset=utf-8", "open the front door\n"},
      {"srt", "text/plain; charset=utf-8", " --> "},
      {"vtt", "text/vtt; charset=utf-8", "WEBVTT\n\n"},
      {"verbose_json", "application/json", R"("task":"transcribe")"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.format);
    // An unknown model name is served by the service's model.
    const Answer answer = transcribe(
        {{"model", "whisper-1"}, {"response_format", one.format}, {"phrases", kPhraseList}}, flac);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(contentType(answer), one.contentType);
    EXPECT_NE(answer.body.find(one.expected), std::string::npos) << answer.body;
    // Checked beside the format's own mark, because an empty SRT or VTT answer could have the
    // right type and still lack the words.
    EXPECT_NE(answer.body.find("open the front door"), std::string::npos) << answer.body;
  }
  // The same name sent twice asks for both kinds of timestamps at once. The prompt field is
  // accepted without an error, and this request is also the one in this test that sends Opus in
  // WebM instead of FLAC.
  const Answer words = transcribe({{"model", "kel-general"},
                                   {"response_format", "verbose_json"},
                                   {"timestamp_granularities[]", "word"},
                                   {"timestamp_granularities[]", "segment"},
                                   {"prompt", "ignored"},
                                   {"phrases", kPhraseList}},
                                  webm);
  // Fatal, because the lines below parse the body and reach into it, which would only bury the
  // real message if the service had refused the request.
  ASSERT_EQ(words.status, 200) << words.body;
  const json document = json::parse(words.body);
  // "open the front door" has four words, so the last one is at index 3, and a single phrase makes
  // a single segment.
  EXPECT_EQ(document["words"].size(), 4u);
  EXPECT_EQ(document["segments"].size(), 1u);
  // The audio's duration where the store kept it, else up to the end of the last word.
  EXPECT_GE(document["duration"].get<double>(), document["words"][3]["end"].get<double>());
  // Every transcription's job was deleted once it was answered.
  for (const auto& name : files.storedFiles())
    EXPECT_EQ(name.rfind("jobs/", 0), std::string::npos) << name;
}

TEST_F(ServiceOpenAiTest, RefusalsHaveTheApisShapeAndStatus) {
  struct Case {
    const char* name;
    // A std::string, because the requests are joined together at run time and the table has to own
    // them; the other texts are literals that outlive it.
    std::string request;
    int status;
    const char* param;  // "" for null
    const char* message;
  };
  const std::string phrases = kPhraseList;
  // Each row is meant to fail for one reason, so that status, param and message can be tied to it.
  // The oversized row sends only a head: it declares 99999999999 bytes against the 2097152 that
  // testOptions allows, so the refusal has to come from the declared length without waiting for a
  // body. Half a FLAC file is still known as FLAC and gets 400, while 64 good bytes followed by
  // 20000 bytes of 0x5a get 415. The wrong method gets 405 even without a key.
  const Case cases[] = {
      {"no key", post("/v1/audio/transcriptions", "", form({{"model", "m"}}, flac)), 401, "",
       "no API key"},
      {"a wrong key",
       post("/v1/audio/transcriptions", bearer("wrong-key"), form({{"model", "m"}}, flac)), 401, "",
       "Incorrect API key"},
      {"no model", post("/v1/audio/transcriptions", bearer(kKeyAlpha), form({}, flac)), 400,
       "model", "must give a model"},
      {"an unknown response format",
       post("/v1/audio/transcriptions", bearer(kKeyAlpha),
            form({{"model", "m"}, {"response_format", "xml"}}, flac)),
       400, "response_format", "not one of"},
      {"word timestamps without verbose_json",
       post("/v1/audio/transcriptions", bearer(kKeyAlpha),
            form({{"model", "m"}, {"timestamp_granularities[]", "word"}}, flac)),
       400, "timestamp_granularities", "verbose_json"},
      {"another language",
       post("/v1/audio/transcriptions", bearer(kKeyAlpha),
            form({{"model", "m"}, {"language", "fr"}}, flac)),
       400, "language", "only English"},
      {"a phrase list with grammar in it",
       post("/v1/audio/transcriptions", bearer(kKeyAlpha),
            form({{"model", "m"}, {"phrases", "open <door> | close"}}, flac)),
       400, "phrases", "cannot stand in a phrase"},
      {"a body over --max-body",
       "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: x\r\n" + bearer(kKeyAlpha) +
           "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 99999999999\r\n\r\n",
       413, "file", "over the size limit"},
      {"a text file named .mp3",
       post("/v1/audio/transcriptions", bearer(kKeyAlpha),
            form({{"model", "m"}}, "a shopping list\nmilk\n", "notes.mp3")),
       415, "file", "not audio"},
      {"a FLAC cut short",
       post("/v1/audio/transcriptions", bearer(kKeyAlpha),
            form({{"model", "m"}}, flac.substr(0, flac.size() / 2))),
       400, "file", "bad audio: the file ends after"},
      {"FLAC bytes gone bad",
       post("/v1/audio/transcriptions", bearer(kKeyAlpha),
            form({{"model", "m"}}, flac.substr(0, 64) + std::string(20000, '\x5a'))),
       415, "file", "unsupported audio: the file is not audio"},
      {"a tag of another language",
       post("/v1/audio/transcriptions", bearer(kKeyAlpha),
            form({{"model", "m"}, {"language", "fr-CA"}}, flac)),
       400, "language", "only English"},
      {"a boolean spelled otherwise",
       post("/v1/audio/transcriptions", bearer(kKeyAlpha),
            form({{"model", "m"}, {"stream", "yes"}}, flac)),
       400, "stream", "must be true or false"},
      {"a translation with speakers",
       post("/v1/audio/translations", bearer(kKeyAlpha),
            form({{"model", "m"}, {"response_format", "diarized_json"}}, flac)),
       400, "response_format", "not one of"},
      {"a path the API lacks", "GET /v1/engines HTTP/1.1\r\nHost: x\r\n\r\n", 404, "",
       "Invalid URL (GET /v1/engines)"},
      {"a model name no path holds", "GET /v1/models/a%20b HTTP/1.1\r\nHost: x\r\n\r\n", 404, "",
       "Invalid URL"},
      {"a path of another method", "GET /v1/audio/translations HTTP/1.1\r\nHost: x\r\n\r\n", 405,
       "", "takes POST only"},
      {"a model asked with a wrong key",
       "GET /v1/models/whisper-1 HTTP/1.1\r\nHost: x\r\n" + bearer("wrong-key") + "\r\n", 401, "",
       "Incorrect API key"},
      {"words the dictionary lacks",
       post("/v1/audio/transcriptions", bearer(kKeyAlpha),
            form({{"model", "m"}, {"phrases", "open the zzqxv door"}}, flac)),
       400, "phrases", "missing from the dictionary: zzqxv"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    const Answer answer = roundTrip(service.port(), one.request);
    EXPECT_EQ(answer.status, one.status) << answer.body;
    // Parsing with exceptions turned off gives a discarded value for a body that is not JSON. That
    // value contains no "error", so the next line fails with the body printed instead of an
    // exception ending the test.
    const json document = json::parse(answer.body, nullptr, false);
    ASSERT_TRUE(document.contains("error")) << answer.body;
    const json& error = document["error"];
    EXPECT_NE(error.value("message", "").find(one.message), std::string::npos) << answer.body;
    // The statuses in the table are all below 500, so each row expects "invalid_request_error"
    // here; the other branch would serve a row for a failure inside the service.
    EXPECT_EQ(error["type"], one.status >= 500 ? "server_error" : "invalid_request_error");
    // An empty param in the table stands for a JSON null, which is not the same as an empty string
    // or a missing key. Refusals that concern the key, path or method have no field to name and
    // use it.
    if (*one.param == '\0') {
      EXPECT_TRUE(error["param"].is_null()) << answer.body;
    } else {
      EXPECT_EQ(error["param"], one.param) << answer.body;
    }
    // Only the presence of the key is asked for, so a null code passes.
    EXPECT_TRUE(error.contains("code"));
    // RFC 9110 11.6.1: a 401 says which scheme it takes.
    EXPECT_EQ(answer.head.find("\r\nWWW-Authenticate: Bearer\r\n") != std::string::npos,
              one.status == 401)
        << answer.head;
  }
  // The list shows the service's own model even though requests under other names were accepted
  // above.
  const Answer models = roundTrip(
      service.port(), "GET /v1/models HTTP/1.1\r\nHost: x\r\n" + bearer(kKeyAlpha) + "\r\n");
  ASSERT_EQ(models.status, 200);
  EXPECT_EQ(json::parse(models.body)["data"][0]["id"], "kel-phrases");
}

TEST_F(ServiceOpenAiTest, WhatTheApisClientsSendIsServed) {
  struct Case {
    const char* name;
    const char* path;
    std::string authorization;
    std::vector<std::pair<std::string, std::string>> fields;
    const char* expected;  // what the body holds
  };
  const std::string key = kKeyAlpha;
  // Each row varies one habit of a client: the case of the scheme, the spelling of the language or
  // of a boolean, or the endpoint. The streamed row looks for the event that closes the stream,
  // and the translation rows for the same English words, with "translate" as the task in the full
  // format.
  const Case cases[] = {
      {"the scheme in lower case",
       "/v1/audio/transcriptions",
       "Authorization: bearer " + key + "\r\n",
       {{"model", "whisper-1"}},
       R"({"text":"open the front door"})"},
      {"a region's tag",
       "/v1/audio/transcriptions",
       bearer(key),
       {{"model", "m"}, {"language", "en-US"}},
       "open the front door"},
      {"the tag in capitals",
       "/v1/audio/transcriptions",
       bearer(key),
       {{"model", "m"}, {"language", "EN"}},
       "open the front door"},
      {"the language's name",
       "/v1/audio/transcriptions",
       bearer(key),
       {{"model", "m"}, {"language", "English"}},
       "open the front door"},
      {"Python's spelling of true",
       "/v1/audio/transcriptions",
       bearer(key),
       {{"model", "m"}, {"stream", "True"}},
       R"("type":"transcript.text.done")"},
      {"speakers asked for",
       "/v1/audio/transcriptions",
       bearer(key),
       {{"model", "gpt-4o-transcribe-diarize"},
        {"response_format", "diarized_json"},
        {"chunking_strategy", "auto"}},
       R"("type":"transcript.text.segment","id":"seg_0")"},
      {"a translation",
       "/v1/audio/translations",
       bearer(key),
       {{"model", "whisper-1"}},
       R"({"text":"open the front door"})"},
      {"a translation in full",
       "/v1/audio/translations",
       bearer(key),
       {{"model", "whisper-1"}, {"response_format", "verbose_json"}},
       R"({"task":"translate")"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    // A copy, since the table is const. The phrase list is added here so that every row is heard
    // against the same three phrases and the rows show only what they vary.
    std::vector<std::pair<std::string, std::string>> fields = one.fields;
    fields.emplace_back("phrases", kPhraseList);
    const Answer answer =
        roundTrip(service.port(), post(one.path, one.authorization, form(fields, flac)));
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_NE(answer.body.find(one.expected), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find("open the front door"), std::string::npos) << answer.body;
  }
  const Answer speakers = transcribe(
      {{"model", "m"}, {"response_format", "diarized_json"}, {"phrases", kPhraseList}}, flac);
  ASSERT_EQ(speakers.status, 200) << speakers.body;
  const json diarized = json::parse(speakers.body);
  // Fatal, because indexing a const JSON array beyond its end is undefined, and the next lines
  // read element 0.
  ASSERT_EQ(diarized["segments"].size(), 1u);
  EXPECT_EQ(diarized["segments"][0]["speaker"], "A");
  // The duration may equal the end of the last segment. Subtracting 1e-9 lets equal values pass a
  // strict comparison: with both at 1.5, 1.5 is greater than 1.499999999.
  EXPECT_GT(diarized["duration"].get<double>(),
            diarized["segments"][0]["end"].get<double>() - 1e-9);

  // Any model name is served, so any is found; the list's own first.
  for (const std::string name : {"whisper-1", "kel-phrases", "gpt-4o-transcribe"}) {
    const Answer model =
        roundTrip(service.port(),
                  "GET /v1/models/" + name + " HTTP/1.1\r\nHost: x\r\n" + bearer(key) + "\r\n");
    ASSERT_EQ(model.status, 200) << model.body;
    // Compares the whole object, so a key too many fails just as a wrong value does. The id echoes
    // the name that was asked for, whichever model does the work.
    EXPECT_EQ(json::parse(model.body), json({{"id", name},
                                             {"object", "model"},
                                             {"created", 0},
                                             {"owned_by", "kel-speech-service"}}));
  }
}

TEST_F(ServiceOpenAiTest, HeadIsAnsweredWhereGetIsWithGetsHeadAndNoBody) {
  for (const std::string target : {"/v1/models", "/v1/models/whisper-1", "/healthz"}) {
    SCOPED_TRACE(target);
    // Both requests share everything after the method and the target, so a difference between the
    // answers can only come from the method.
    const std::string rest = " HTTP/1.1\r\nHost: x\r\n" + bearer(kKeyAlpha) + "\r\n";
    const Answer got = roundTrip(service.port(), "GET " + target + rest);
    const Answer head = roundTrip(service.port(), "HEAD " + target + rest);
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    // HEAD has to announce the size of the body that GET sends while sending none itself, so the
    // length is taken from the GET answer and not from the empty body here.
    EXPECT_NE(head.head.find("\r\nContent-Length: " + std::to_string(got.body.size()) + "\r\n"),
              std::string::npos)
        << head.head;
  }
  // A path that takes only POST refuses HEAD as it refuses GET, and an error's body is left out as
  // well.
  const Answer refused =
      roundTrip(service.port(), "HEAD /v1/audio/transcriptions HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.body, "");
}

TEST_F(ServiceOpenAiTest, TheNativeUploadTakesOtherFormatsAndPhrasesAndAnswersInEveryFormat) {
  // The native API takes its key as a form field, so the request below goes out without an
  // Authorization header.
  const std::string body = form({{"apikey", kKeyAlpha}, {"phrases", kPhraseList}}, webm);
  const Answer upload =
      roundTrip(service.port(), post("/1/api/async/recognizespeech/v1", "", body));
  ASSERT_EQ(upload.status, 200) << upload.body;
  const std::string id = json::parse(upload.body).value("jobID", "");
  const std::string result = std::string("/1/job/result/") + id + "?apikey=" + kKeyAlpha;
  // Asked for straight after the upload, with no polling of the job's status, so the result
  // request itself has to wait until the job is done. The job also outlasts its first reading: the
  // same URL is fetched again below in other formats, unlike a transcription, whose job is deleted
  // with the answer.
  const Answer native = get(service.port(), result);
  EXPECT_EQ(json::parse(native.body).value("text", ""), "open the front door") << native.body;
  const Answer srt = get(service.port(), result + "&format=srt");
  // The text must start with cue number 1 and a time in the first minute; matching from position 0
  // rules out anything before the first cue.
  EXPECT_EQ(srt.body.rfind("1\n00:00:", 0), 0u) << srt.body;
  EXPECT_NE(srt.body.find("open the front door"), std::string::npos);
  EXPECT_EQ(get(service.port(), result + "&format=text").body, "open the front door\n");
  EXPECT_EQ(get(service.port(), result + "&format=xml").status, 400);
  // Not audio at all: refused at the upload, as a WAV file with a broken header is.
  const Answer text = roundTrip(service.port(), post("/1/api/async/recognizespeech/v1", "",
                                                     form({{"apikey", kKeyAlpha}}, "not audio\n")));
  // The native API answers 400 here, where the OpenAI one answers 415 to a text file.
  EXPECT_EQ(text.status, 400);
  EXPECT_NE(text.body.find("not audio"), std::string::npos) << text.body;
}

// The truth table: speech placed at known times (a lead-in, pauses, several phrases), at the
// rates and in the formats a caller sends, each heard as its phrases, each word timed where it
// was said, the audio's own length as its duration, and the same answer every time.
TEST_F(ServiceOpenAiTest, SpeechPlacedAtKnownTimesIsTimedWhereItWasSaidInEveryFormatAndRate) {
  struct Piece {
    double pause;  // seconds of silence before the phrase
    std::string phrase;
  };
  struct Row {
    const char* name;
    std::vector<Piece> pieces;
    int rate;
    const char* encoder;  // ffmpeg's options and the file's extension; none: the WAV itself
    const char* extension;
  };
  // These four must also be in kPhrases. The recordings and word times below are made from that
  // list, and looking up a phrase outside it would quietly give an empty path and no words to
  // check.
  const std::string front = "open the front door";
  const std::string light = "turn on the kitchen light";
  const std::string music = "play some music";
  const std::string time = "what time is it";
  // A null encoder sends the WAV itself, while an empty one still runs ffmpeg and leaves the
  // choice of codec to the file's extension. The pauses count from the end of the previous phrase,
  // or from the start of the file for the first one.
  const std::vector<Row> rows = {
      {"one phrase", {{0, front}}, 16000, nullptr, "wav"},
      {"three seconds before it", {{3, front}}, 16000, nullptr, "wav"},
      {"two phrases, two seconds apart", {{0, front}, {2, light}}, 16000, nullptr, "wav"},
      {"four phrases with pauses",
       {{0.5, music}, {1, front}, {1.5, time}, {0.7, light}},
       22050,
       nullptr,
       "wav"},
      {"MP3 as ffmpeg makes it", {{0, front}, {2, light}}, 16000, "", "mp3"},
      {"MP3 at 24 kbit/s", {{0, front}, {2, light}}, 16000, "-b:a 24k", "mp3"},
      {"FLAC at 44.1 kHz", {{1, light}, {1, music}}, 44100, "", "flac"},
      {"Ogg Vorbis at 48 kHz", {{0.5, music}, {1.5, front}}, 48000, "-c:a libvorbis", "ogg"},
      {"Opus in WebM", {{0.5, front}, {1, time}}, 48000, "-c:a libopus", "webm"},
      {"AAC in M4A", {{0, light}, {2, front}}, 44100, "-c:a aac -b:a 64k", "m4a"},
  };
  std::string phraseList;
  for (const auto& phrase : kPhrases) phraseList += phrase + "\n";
  const auto transcribed = [&](const std::string& file) {
    return transcribe({{"model", "m"},
                       {"response_format", "verbose_json"},
                       {"timestamp_granularities[]", "word"},
                       {"phrases", phraseList}},
                      file);
  };
  // Wraps without escaping, so a path or phrase that goes through the shell here must not hold a
  // single quote.
  const auto quoted = [](const fs::path& path) { return "'" + path.string() + "'"; };
  // The cast comes before the division, as whole numbers would cut the length down to full
  // seconds. A file that cannot be read is reported and counts as 0.0; a fatal check cannot stand
  // here because the lambda returns a value.
  const auto seconds = [](const fs::path& wav) {
    const auto format = service::inspectWave(wav).format;
    EXPECT_TRUE(format) << wav;
    return format ? static_cast<double>(format->frames()) / format->sampleRate : 0.0;
  };

  // Each phrase as espeak-ng says it, and where its words start when it is heard alone.
  std::map<std::string, fs::path> spoken;
  std::map<std::string, std::vector<double>> wordStarts;
  for (const auto& phrase : kPhrases) {
    // The map grows by one with each phrase, so its size gives every recording a name of its own.
    spoken[phrase] = files.dir / ("said-" + std::to_string(spoken.size()) + ".wav");
    ASSERT_EQ(std::system(("espeak-ng -w " + quoted(spoken[phrase]) + " '" + phrase + "'").c_str()),
              0);
    const Answer alone = transcribed(readFile(speak(files.dir.path(), phrase, 16000)));
    ASSERT_EQ(alone.status, 200) << alone.body;
    const json heard = json::parse(alone.body);
    // The offsets are worth something only if the right words were heard, so a phrase misheard on
    // its own stops the test before any row is compared with it.
    ASSERT_EQ(heard.value("text", ""), phrase) << alone.body;
    for (const json& word : heard["words"]) wordStarts[phrase].push_back(word.value("start", 0.0));
  }

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The phrases one after another, each pause inserted where its phrase begins: sox's pad
    // counts those places on the input's clock, and the new rate dithers the silence as a
    // recording's is.
    std::string inputs;
    std::string pads;
    std::string text;
    std::vector<std::pair<double, std::string>> placed;  // where each phrase begins
    double input = 0;
    double output = 0;
    for (const Piece& piece : row.pieces) {
      inputs += " " + quoted(spoken[piece.phrase]);
      // Has to be written before input grows by this phrase's length, or the pause would land
      // after the phrase instead of before it.
      pads += " " + std::to_string(piece.pause) + "@" + std::to_string(input);
      output += piece.pause;
      placed.emplace_back(output, piece.phrase);
      const double length = seconds(spoken[piece.phrase]);
      input += length;
      output += length;
      text += (text.empty() ? "" : " ") + piece.phrase;
    }
    // The row's distance from the start of the vector is its index, which keeps the file names of
    // different rows apart.
    const fs::path wav =
        files.dir / (std::string("row-") + std::to_string(&row - rows.data()) + ".wav");
    // sox joins several inputs end to end, and -R makes its dither repeatable, so a rerun builds
    // the same audio.
    ASSERT_EQ(std::system(("sox -R" + inputs + " -r " + std::to_string(row.rate) + " -b 16 " +
                           quoted(wav) + " pad" + pads)
                              .c_str()),
              0);
    fs::path file = wav;
    if (row.encoder != nullptr) {
      file.replace_extension(row.extension);
      ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y -i " + quoted(wav) + " " +
                             row.encoder + " " + quoted(file))
                                .c_str()),
                0);
    }
    // Measured on the WAV even when an encoded copy is sent, so that the service's duration is
    // held against what was made and not against what a codec reports. The check below allows 0.05
    // s either way.
    const double length = seconds(wav);
    const std::string audio = readFile(file);

    const Answer first = transcribed(audio);
    ASSERT_EQ(first.status, 200) << first.body;
    const json heard = json::parse(first.body);
    EXPECT_EQ(heard.value("text", ""), text) << first.body;
    EXPECT_NEAR(heard.value("duration", 0.0), length, 0.05) << first.body;
    const json& words = heard["words"];
    // Runs on through the words of all phrases in the row, as the answer lists them in one array
    // and not by phrase.
    std::size_t next = 0;
    for (const auto& [start, phrase] : placed) {
      for (const double offset : wordStarts[phrase]) {
        SCOPED_TRACE(phrase + " at " + std::to_string(start));
        ASSERT_LT(next, words.size()) << first.body;
        // A word is expected at its phrase's place plus its offset when heard alone. With a phrase
        // at 3.4 s and an offset of 0.3 s, a start from 3.6 to 3.8 s passes. A word without a
        // start counts as -1.0 and fails.
        EXPECT_NEAR(words[next].value("start", -1.0), start + offset, 0.1) << first.body;
        ++next;
      }
    }
    // The loop catches a word too few; this catches words left over, such as speech heard in a
    // pause.
    EXPECT_EQ(next, words.size()) << first.body;
    ASSERT_FALSE(words.empty());
    EXPECT_LE(words.back().value("end", 0.0), length) << first.body;
    // The file is sent again as a new job and the bodies are compared byte for byte, so a verbose
    // answer must not hold anything that changes from job to job, such as an id or the time of
    // day.
    EXPECT_EQ(transcribed(audio).body, first.body) << "the same file, the same answer";
  }
}

}  // namespace
}  // namespace kel::test
