// Live transcription over GET /v1/realtime against the service on loopback: the session's
// events, what it refuses and goes on after, who gets no session, and the bounds that end one or
// hold its client back.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/service/realtime_client.h"
#include "tests/service/service_support.h"

namespace kel::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kRate = 24000;

std::vector<std::int16_t> silence(double seconds) {
  return std::vector<std::int16_t>(static_cast<std::size_t>(seconds * kRate), 0);
}

std::vector<std::int16_t> joined(std::initializer_list<std::vector<std::int16_t>> parts) {
  std::vector<std::int16_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Appends samples in pieces of 100 ms, as a client recording them would.
void appendInPieces(RealtimeClient& client, const std::vector<std::int16_t>& samples) {
  const std::span<const std::int16_t> all(samples);
  for (std::size_t at = 0; at < all.size(); at += kRate / 10) {
    client.append(all.subspan(at, std::min<std::size_t>(kRate / 10, all.size() - at)));
  }
}

json transcriptionSession(json turnDetection) {
  return {{"type", "session.update"},
          {"session",
           {{"type", "transcription"},
            {"audio",
             {{"input",
               {{"format", {{"type", "audio/pcm"}, {"rate", 24000}}},
                {"transcription", {{"model", "gpt-4o-transcribe"}, {"language", "en"}}},
                {"turn_detection", std::move(turnDetection)}}}}}}}};
}

std::vector<std::string> typesOf(const std::vector<json>& events) {
  std::vector<std::string> types;
  for (const auto& event : events) types.push_back(event["type"]);
  return types;
}

class RealtimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_ = testOptions(files_);
    options_.liveSessions = 1;
    options_.liveIdleTimeout = 60s;
  }
  void start() { service_ = std::make_unique<ServiceRunner>(options_); }
  int port() const { return service_->port(); }
  std::string metric(const std::string& name) {
    return metricValue(get(port(), "/metrics").body, name);
  }
  RealtimeConnect withKey() const { return {kKeyAlpha}; }
  std::vector<std::int16_t> speech(const std::string& phrase) {
    return waveSamples(speak(files_.dir.path(), phrase, kRate));
  }

  ServiceFiles files_;
  service::ServiceOptions options_;
  std::unique_ptr<ServiceRunner> service_;
};

TEST_F(RealtimeTest, UtterancesEndAtPausesWithServerVadAndAtCommitsWithout) {
  start();
  RealtimeClient client(port(), withKey());
  ASSERT_TRUE(client.opened()) << client.refusedStatus() << " " << client.refusedBody();
  const json created = client.until("session.created").back();
  EXPECT_EQ(created["session"]["type"], "transcription");
  EXPECT_EQ(created["session"]["audio"]["input"]["format"]["rate"], 24000);

  client.send(transcriptionSession({{"type", "server_vad"}, {"silence_duration_ms", 500}}));
  client.until("session.updated");
  const auto door = speech("open the front door");
  appendInPieces(client, joined({silence(0.3), door, silence(1.5)}));
  auto events = client.until("conversation.item.input_audio_transcription.completed");
  EXPECT_EQ(typesOf(events),
            (std::vector<std::string>{
                "input_audio_buffer.speech_started", "input_audio_buffer.speech_stopped",
                "input_audio_buffer.committed", "conversation.item.input_audio_transcription.delta",
                "conversation.item.input_audio_transcription.completed"}));
  const json& completed = events.back();
  EXPECT_EQ(completed["transcript"], "open the front door");
  EXPECT_EQ(events[3]["delta"], "open the front door");
  const std::string item = completed["item_id"];
  for (const auto& event : events) EXPECT_EQ(event["item_id"], item) << event.dump();
  // On the audio's own clock: the speech began after the 0.3 s of silence sent first, and
  // stopped before the silence after it ended.
  const double started = events[0]["audio_start_ms"].get<double>() / 1000;
  const double stopped = events[1]["audio_end_ms"].get<double>() / 1000;
  const double spoken = static_cast<double>(door.size()) / kRate;
  EXPECT_GE(started, 0.0);
  EXPECT_LT(started, 0.3 + spoken / 2);
  EXPECT_GT(stopped, 0.3 + spoken / 2);
  EXPECT_LE(stopped, 0.3 + spoken + 0.1);
  EXPECT_EQ(completed["words"].size(), 4u);

  // Without turn detection the same audio waits for a commit: nothing of it comes before.
  client.send(transcriptionSession(nullptr));
  EXPECT_TRUE(client.until("session.updated")
                  .back()["session"]["audio"]["input"]["turn_detection"]
                  .is_null());
  const auto time = speech("what time is it");
  appendInPieces(client, joined({silence(0.3), time, silence(1.5)}));
  client.send({{"type", "input_audio_buffer.commit"}});
  events = client.until("conversation.item.input_audio_transcription.completed");
  EXPECT_EQ(typesOf(events),
            (std::vector<std::string>{"input_audio_buffer.committed",
                                      "conversation.item.input_audio_transcription.delta",
                                      "conversation.item.input_audio_transcription.completed"}));
  EXPECT_EQ(events.back()["transcript"], "what time is it");
  EXPECT_EQ(events[0]["previous_item_id"], item);

  // A commit of nothing is refused; a clear drops what waits, which no commit then hears.
  client.send({{"type", "input_audio_buffer.commit"}, {"event_id", "empty-commit"}});
  const json empty = client.until("error").back();
  EXPECT_EQ(empty["error"]["code"], "input_audio_buffer_commit_empty");
  EXPECT_EQ(empty["error"]["event_id"], "empty-commit");
  appendInPieces(client, joined({silence(0.3), door, silence(0.5)}));
  client.send({{"type", "input_audio_buffer.clear"}});
  client.until("input_audio_buffer.cleared");
  client.send({{"type", "input_audio_buffer.commit"}});
  EXPECT_EQ(client.until("error").back()["error"]["code"], "input_audio_buffer_commit_empty");
  EXPECT_GE(std::stod(metric("kel_live_audio_seconds_total")), 1.0);
}

TEST_F(RealtimeTest, RefusedEventsAreAnsweredWithErrorEventsAndTheSessionGoesOn) {
  start();
  RealtimeClient client(port(), withKey());
  ASSERT_TRUE(client.opened());
  client.until("session.created");
  struct Case {
    std::string message;
    bool binary;
    std::string code;
    std::string param;
  };
  const auto update = [](json input) {
    return json{{"type", "session.update"},
                {"event_id", "the-client's"},
                {"session", {{"type", "transcription"}, {"audio", {{"input", input}}}}}}
        .dump();
  };
  const std::vector<Case> cases = {
      {"{\"type\": \"session.update\", ", false, "invalid_json", ""},
      {"[1, 2, 3]", false, "invalid_json", ""},
      {R"({"type": "input_audio_buffer.append", "audio": "AAAA"})", true, "invalid_message", ""},
      {R"({"event_id": "the-client's"})", false, "missing_required_parameter", "type"},
      {R"({"type": "response.create", "event_id": "the-client's"})", false, "invalid_value",
       "type"},
      {R"({"type": "input_audio_buffer.append", "audio": "not base64!"})", false, "invalid_value",
       "audio"},
      {R"({"type": "input_audio_buffer.append", "audio": 12})", false, "missing_required_parameter",
       "audio"},
      {R"({"type": "session.update", "session": {"type": "realtime"}})", false, "invalid_value",
       "session.type"},
      {update({{"format", {{"type", "audio/pcmu"}}}}), false, "invalid_value",
       "session.audio.input.format.type"},
      {update({{"format", {{"type", "audio/pcm"}, {"rate", 16000}}}}), false, "invalid_value",
       "session.audio.input.format.rate"},
      {update({{"transcription", {{"language", "fr"}}}}), false, "invalid_value",
       "session.audio.input.transcription.language"},
      {update({{"transcription", {{"phrases", {"open the front door", 7}}}}}), false,
       "invalid_value", "session.audio.input.transcription.phrases"},
      {update({{"turn_detection", {{"type", "semantic_vad"}}}}), false, "invalid_value",
       "session.audio.input.turn_detection.type"},
      {update({{"turn_detection", {{"type", "server_vad"}, {"silence_duration_ms", -1}}}}), false,
       "invalid_value", "session.audio.input.turn_detection.silence_duration_ms"},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.message);
    client.sendText(one.message, one.binary);
    const auto event = client.next();
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["type"], "error");
    const json& error = (*event)["error"];
    EXPECT_EQ(error["type"], "invalid_request_error");
    EXPECT_EQ(error["code"], one.code);
    EXPECT_EQ(error["param"], one.param.empty() ? json(nullptr) : json(one.param));
    if (one.message.find("the-client's") != std::string::npos) {
      EXPECT_EQ(error["event_id"], "the-client's");
    }
    EXPECT_TRUE((*event)["event_id"].is_string());
  }
  // A phrase the dictionary lacks is refused too.
  client.sendText(update({{"transcription", {{"phrases", {"open the zqxjv door"}}}}}));
  const json unknownWord = client.until("error").back();
  EXPECT_EQ(unknownWord["error"]["param"], "session.audio.input.transcription.phrases")
      << unknownWord.dump();

  // After all of them the session goes on, and hears the phrases it is given, which the
  // service's own list lacks.
  client.sendText(
      update({{"transcription", {{"phrases", {"close the garage", "open the door"}}}}}));
  json updated;
  do {
    updated = client.until("session.updated").back();
  } while (!updated["session"]["audio"]["input"]["transcription"].contains("phrases") &&
           !::testing::Test::HasFailure());
  EXPECT_EQ(updated["session"]["audio"]["input"]["transcription"]["phrases"],
            "close the garage\nopen the door\n");
  appendInPieces(client, joined({silence(0.3), speech("close the garage"), silence(1.5)}));
  EXPECT_EQ(
      client.until("conversation.item.input_audio_transcription.completed").back()["transcript"],
      "close the garage");
}

TEST_F(RealtimeTest, NoSessionWithoutAGoodKeyOrBeyondTheLimitAndAFreedDecoderIsTakenAgain) {
  start();
  struct Case {
    const char* what;
    RealtimeConnect connect;
    int status;
  };
  const std::vector<Case> refused = {
      {"no key", {""}, 401},
      {"a wrong key", {"not-a-key-0123456789"}, 401},
      {"a wrong key as the subprotocol", {"not-a-key-0123456789", true}, 401},
      {"another intent", {kKeyAlpha, false, "intent=conversation"}, 400},
  };
  for (const Case& one : refused) {
    SCOPED_TRACE(one.what);
    RealtimeClient client(port(), one.connect);
    EXPECT_FALSE(client.opened());
    EXPECT_EQ(client.refusedStatus(), one.status);
    EXPECT_NE(client.refusedBody().find("\"error\""), std::string::npos) << client.refusedBody();
  }
  // Not a WebSocket handshake at all.
  EXPECT_EQ(roundTrip(port(), "GET /v1/realtime HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                  std::string(kKeyAlpha) + "\r\n\r\n")
                .status,
            400);
  EXPECT_EQ(metric("kel_live_sessions_open"), "0");

  // The browser's way: the key as a subprotocol; the answer names realtime, never the key.
  auto first = std::make_unique<RealtimeClient>(port(), RealtimeConnect{kKeyBeta, true});
  ASSERT_TRUE(first->opened()) << first->refusedBody();
  EXPECT_EQ(first->subprotocol(), "realtime");
  first->until("session.created");
  EXPECT_EQ(metric("kel_live_sessions_open"), "1");

  RealtimeClient second(port(), withKey());
  EXPECT_FALSE(second.opened());
  EXPECT_EQ(second.refusedStatus(), 503);
  EXPECT_NE(second.refusedBody().find("session_limit"), std::string::npos);
  EXPECT_EQ(metric("kel_live_sessions_refused_total"), "1");

  // A client that goes away without a close gives its decoder back.
  first->drop();
  ASSERT_TRUE(waitUntil([&] { return metric("kel_live_sessions_open") == "0"; }, 30s));
  RealtimeClient third(port(), withKey());
  ASSERT_TRUE(third.opened()) << third.refusedBody();
  third.until("session.created");
}

TEST_F(RealtimeTest, ASilentSessionEndsAtItsIdleBound) {
  options_.liveIdleTimeout = 300ms;
  start();
  RealtimeClient silent(port(), withKey());
  ASSERT_TRUE(silent.opened());
  const auto events = silent.until("error");
  EXPECT_EQ(events.back()["error"]["code"], "session_idle");
  EXPECT_EQ(silent.waitClose(), 1000);
  ASSERT_TRUE(waitUntil([&] { return metric("kel_live_sessions_open") == "0"; }, 30s));
}

// With the default idle bound, so that a loaded machine's slow sending is not taken for idling.
TEST_F(RealtimeTest, AnOverSizedEventClosesItsSession) {
  start();
  RealtimeClient big(port(), withKey());
  ASSERT_TRUE(big.opened());
  big.until("session.created");
  big.sendText(
      json{{"type", "input_audio_buffer.append"}, {"audio", std::string(1536 * 1024, 'A')}}.dump());
  // The service closes with 1009 (message too big). The client may still be writing the rest
  // of the event then, and its connection may be reset before it reads the close frame: a
  // close is waited for, and its code checked when the frame came.
  const int code = big.waitClose();
  ASSERT_TRUE(big.closed()) << "the session outlived its over-size event";
  if (code != 0) {
    EXPECT_EQ(code, 1009);
  }
  ASSERT_TRUE(waitUntil([&] { return metric("kel_live_sessions_open") == "0"; }, 30s));
  // The service goes on: the next session is served.
  RealtimeClient next(port(), withKey());
  ASSERT_TRUE(next.opened());
  next.until("session.created");
}

// A client that appends far faster than real time is read only as fast as its audio is
// decoded: when each utterance's transcript arrives, the client has got no further ahead of it
// than the service's queue and the sockets' buffers allow, far less than all it had to send.
TEST_F(RealtimeTest, AClientAppendingFasterThanRealTimeIsHeldBack) {
  start();
  RealtimeConnect connect = withKey();
  connect.sendBuffer = 64 * 1024;
  RealtimeClient client(port(), connect);
  ASSERT_TRUE(client.opened());
  client.until("session.created");
  const auto phrase = speech("what time is it");
  // Mostly silence, which the decoder's voice activity passes over quickly.
  const auto one = joined({silence(0.5), phrase, silence(8.0)});
  const double oneSeconds = static_cast<double>(one.size()) / kRate;
  constexpr int kRepeats = 60;               // 10 minutes of audio, 37 MB of events
  const std::size_t perMessage = kRate / 5;  // 200 ms an append
  std::vector<double> upTo;                  // the audio sent with each message, in seconds
  double total = 0;
  for (int repeat = 0; repeat < kRepeats; ++repeat) {
    for (std::size_t at = 0; at < one.size(); at += perMessage) {
      const std::size_t count = std::min(perMessage, one.size() - at);
      client.sendQueued(json{{"type", "input_audio_buffer.append"},
                             {"audio", pcmBase64(std::span(one).subspan(at, count))}}
                            .dump());
      total += static_cast<double>(count) / kRate;
      upTo.push_back(total);
    }
  }
  // How far ahead of the decoder the client got: the audio it had sent when a transcript came,
  // beyond where that utterance ended.
  double furthest = 0;
  int transcripts = 0;
  while (transcripts < kRepeats && client.queued() > 0 && !client.closed()) {
    auto event = client.next(60s);
    ASSERT_TRUE(event) << "no event within 60 s";
    if ((*event)["type"] != "conversation.item.input_audio_transcription.completed") continue;
    ++transcripts;
    EXPECT_EQ((*event)["transcript"], "what time is it");
    const double sent = client.written() == 0 ? 0 : upTo[client.written() - 1];
    furthest = std::max(furthest, sent - (*event)["audio_end_ms"].get<double>() / 1000);
  }
  ASSERT_GT(transcripts, 10);
  // The queue takes 5 s; loopback's socket buffers hold at most some 6 MB, 100 s of audio as
  // events. Read without end, the whole 10 minutes would have gone at once.
  EXPECT_LT(furthest, 300.0) << "of " << total << " s sent, " << oneSeconds << " s an utterance";
}

// Without pauses or commits an utterance would grow, and its decoder's memory with it, as long
// as the session lasts: it ends at two minutes of audio.
TEST_F(RealtimeTest, AnUtteranceThatIsNeverCommittedEndsAtItsLongest) {
  start();
  RealtimeClient client(port(), withKey());
  ASSERT_TRUE(client.opened());
  client.send(transcriptionSession(nullptr));
  client.until("session.updated");
  const auto phrase = speech("what time is it");
  std::vector<std::int16_t> talk;
  while (talk.size() < 125u * kRate) talk.insert(talk.end(), phrase.begin(), phrase.end());
  for (std::size_t at = 0; at < talk.size(); at += kRate) {
    client.append(std::span(talk).subspan(at, std::min<std::size_t>(kRate, talk.size() - at)));
  }
  const json completed =
      client.until("conversation.item.input_audio_transcription.completed", 120s).back();
  EXPECT_NEAR(completed["usage"]["seconds"].get<double>(), 120.0, 1.0);
  EXPECT_NE(completed["transcript"].get<std::string>().find("what time is it"), std::string::npos);
}

TEST_F(RealtimeTest, AStopHearsOutTheUtteranceUnderWayAndClosesTheSession) {
  start();
  RealtimeClient client(port(), withKey());
  ASSERT_TRUE(client.opened());
  client.until("session.created");
  client.send(transcriptionSession({{"type", "server_vad"}, {"silence_duration_ms", 5000}}));
  client.until("session.updated");
  appendInPieces(client, joined({silence(0.3), speech("open the front door"), silence(0.2)}));
  // Once the session has said it is updated, it has read and decoded all the audio before.
  client.send(transcriptionSession({{"type", "server_vad"}, {"silence_duration_ms", 5000}}));
  const auto before = client.until("session.updated");
  EXPECT_EQ(before.front()["type"], "input_audio_buffer.speech_started");
  std::thread stopping([&] { service_.reset(); });
  const auto events = client.until("error");
  const int closeCode = client.waitClose();
  stopping.join();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back()["error"]["code"], "server_stopping");
  const auto completed = std::find_if(events.begin(), events.end(), [](const json& event) {
    return event["type"] == "conversation.item.input_audio_transcription.completed";
  });
  ASSERT_NE(completed, events.end());
  EXPECT_EQ((*completed)["transcript"], "open the front door");
  EXPECT_EQ(closeCode, 1001);
}

}  // namespace
}  // namespace kel::test
