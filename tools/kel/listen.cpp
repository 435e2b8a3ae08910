/*
 * Streams a recording to a transcription service over a WebSocket while it is made, and prints
 * what comes back. open() must succeed first; then samples() sends audio and tick() takes in
 * events while the recording runs, and finish() sends the rest, waits for the outstanding
 * transcripts and closes. Events pass through handle() and serverEvent(), which keep the shared
 * state: ended_ once the socket is done, transcribing_ for utterances still awaited, status_ for
 * the exit status and why_ for the reason to stop recording.
 */
#include "tools/kel/listen.h"

#include <openssl/evp.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "service/resampler.h"
#include "tools/kel/commands.h"
#include "tools/kel/progress.h"
#include "tools/kel/usage.h"

namespace kel::tool {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr double kRecordedRate = 44100;
// The settings sent by open() repeat this rate and kPieceBytes is worked out from it, so the three
// change together.
constexpr double kSessionRate = 24000;
// 100 ms of the session's audio a message.
constexpr std::size_t kPieceBytes = 4800;
// This much audio waiting to be written (about a minute and a half, base64-coded) is more than
// a slow link explains: the service is not taking it.
constexpr std::size_t kLongestBacklog = 8 << 20;
constexpr double kAnswerSeconds = 30;
constexpr double kLastTranscriptSeconds = 60;
constexpr double kCloseSeconds = 10;
// The longest wait on the socket before signals and time limits are looked at again.
constexpr milliseconds kTick{100};
constexpr std::size_t kCaptionBytes = 60;
// The event id of the last commit: an error naming it says the buffer was empty.
constexpr const char* kLastCommit = "kel-last-commit";

std::string base64(std::string_view bytes) {
  // One byte more than the code itself, for the NUL that EVP_EncodeBlock appends; the resize drops
  // it. A piece of 4800 bytes becomes 6400 characters.
  std::string coded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(coded.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
  coded.resize(static_cast<std::size_t>(length));
  return coded;
}

// Text from the service made fit for a terminal and a log line: control characters become
// spaces, and a long text is cut.
std::string shown(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return text.size() <= 300 ? text : text.substr(0, 300) + "...";
}

std::string oneLine(const json& document) {
  // Without the replace handler, dump throws on text that is not valid UTF-8.
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The message of an error document in OpenAI's shape ({"error": {"message": ...}}), or the
// text itself.
std::string errorMessage(const std::string& body) {
  // With exceptions off, text that is not JSON parses to a discarded value, which is no object, so
  // the body is returned as it came.
  const json document = json::parse(body, nullptr, false);
  if (document.is_object() && document.contains("error")) {
    const json& error = document["error"];
    if (error.is_object() && error.contains("message") && error["message"].is_string()) {
      return error["message"].get<std::string>();
    }
    if (error.is_string()) return error.get<std::string>();
  }
  return body;
}

std::string stringField(const json& document, const char* name) {
  // The contains check has to come first: operator[] on a const document is undefined for a
  // missing name.
  return document.contains(name) && document[name].is_string() ? document[name].get<std::string>()
                                                               : std::string();
}

// A second signal while the session finishes.
int quit(const Process& process) {
  StatusLine().say("kel: interrupted again: quitting at once");
  return process.signalExit();
}

bool printLine(const std::string& text) {
  StatusLine::endDrawnLine();
  const std::string line = text + "\n";
  // Flushed line by line, so that a reader on a pipe gets each one at once and a failed write is
  // noticed here.
  return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
         std::fflush(stdout) == 0;
}

}  // namespace

Listener::Listener(const SocketAddress& address, const std::string& key, bool json)
    : socket_(address, key),
      resampler_(std::make_unique<service::Resampler>(kRecordedRate, kSessionRate)),
      json_(json),
      address_(std::string(address.tls ? "wss://" : "ws://") + address.authority + address.target) {
}

// Defined here, where service::Resampler is a complete type, as deleting it through the unique_ptr
// requires.
Listener::~Listener() = default;

// Connects, sends the session's settings and returns 0 only after the service has confirmed them
// with session.updated, so no audio goes out under other settings. Otherwise returns a failure or
// the signal's exit status.
int Listener::open(Process& process) {
  if (!resampler_->problem().empty()) {
    return fail("the audio cannot be converted to 24 kHz: " + resampler_->problem());
  }
  const Stopwatch clock;
  bool configured = false;
  while (!configured) {
    if (process.pause(milliseconds(0))) return process.signalExit();
    const auto event = socket_.next(kTick);
    if (!event) {
      // The time counts from the start of open(), connecting included, but is checked only once
      // the socket has opened; before that, a failed connection is reported by an event.
      if (open_ && clock.seconds() > kAnswerSeconds) {
        return fail("the service did not answer the session's settings within " +
                    formatDuration(kAnswerSeconds));
      }
      continue;
    }
    if (event->kind == SocketEvent::Kind::Opened) {
      open_ = true;
      // A transcription session of 24 kHz PCM; the service decides where utterances end.
      const json update = {{"type", "session.update"},
                           {"session",
                            {{"type", "transcription"},
                             {"audio",
                              {{"input",
                                {{"format", {{"type", "audio/pcm"}, {"rate", 24000}}},
                                 {"transcription", {{"model", "kel-general"}, {"language", "en"}}},
                                 {"turn_detection", {{"type", "server_vad"}}}}}}}}}};
      socket_.send(oneLine(update));
      continue;
    }
    if (event->kind == SocketEvent::Kind::Message) {
      const json document = json::parse(event->text, nullptr, false);
      if (document.is_object() && stringField(document, "type") == "session.updated") {
        configured = true;
      }
    }
    // The confirming event goes through here too, so that JSON output includes it. A status_ other
    // than 0 means that the service answered with an error, perhaps to the settings, and listening
    // does not begin.
    if (!handle(*event) || status_ != 0) return status_;
  }
  StatusLine().note("kel: listening over " + address_);
  return kExitOk;
}

// Converts what was recorded and sends it in pieces of kPieceBytes; a shorter remainder stays in
// pending_ for the next call. With 10000 bytes pending, two pieces go out and 400 bytes stay.
void Listener::samples(std::span<const std::int16_t> recorded) {
  resampler_->process(recorded, [&](std::span<const std::int16_t> converted) {
    for (const std::int16_t sample : converted) {
      // Low byte first whatever the machine's own order: -2 is sent as FE FF.
      pending_ += static_cast<char>(sample & 0xff);
      pending_ += static_cast<char>((sample >> 8) & 0xff);
    }
  });
  std::size_t at = 0;
  for (; pending_.size() - at >= kPieceBytes; at += kPieceBytes) {
    send(std::string_view(pending_).substr(at, kPieceBytes));
  }
  pending_.erase(0, at);
}

void Listener::send(std::string_view pcm) {
  // Audio that still arrives after the session is over is dropped; the reason has been reported
  // already.
  if (ended_) return;
  socket_.send(oneLine({{"type", "input_audio_buffer.append"}, {"audio", base64(pcm)}}));
  if (socket_.backlog() > kLongestBacklog) {
    failWith(kExitFailed, "the service at " + address_ +
                              " does not take the audio as fast as it "
                              "is recorded");
  }
}

// Takes in every event already waiting, without blocking the recording. The text returned is empty
// until failWith() has run; after that it ends the recording.
std::string Listener::tick() {
  while (const auto event = socket_.next(milliseconds(0))) {
    if (!handle(*event)) break;
  }
  return why_;
}

std::string Listener::caption() const {
  // The newest words: at most kCaptionBytes, cut at a space.
  std::string words = shown(partial_);
  if (words.size() > kCaptionBytes) {
    // The cut counts bytes and may land inside a word or a multi-byte character, so the text up to
    // the next space goes too, where there is one.
    words.erase(0, words.size() - kCaptionBytes);
    const auto space = words.find(' ');
    words = "..." + (space == std::string::npos ? words : words.substr(space));
  }
  const auto first = words.find_first_not_of(' ');
  return first == std::string::npos ? "" : "heard: " + words.substr(first);
}

// Called when the recording is over. The order matters: the resampler's tail, then the last piece,
// which may be short, then the commit, since a commit covers only the audio sent before it.
int Listener::finish(Process& process) {
  resampler_->finish([&](std::span<const std::int16_t> converted) {
    for (const std::int16_t sample : converted) {
      pending_ += static_cast<char>(sample & 0xff);
      pending_ += static_cast<char>((sample >> 8) & 0xff);
    }
  });
  for (std::size_t at = 0; at < pending_.size(); at += kPieceBytes) {
    send(std::string_view(pending_).substr(at, kPieceBytes));
  }
  pending_.clear();
  // Without a session the last utterance cannot be transcribed, so this must not count as success
  // even if no status was set.
  if (ended_) return status_ != 0 ? status_ : kExitFailed;

  // The audio since the service last ended an utterance is one more utterance.
  socket_.send(oneLine({{"type", "input_audio_buffer.commit"}, {"event_id", kLastCommit}}));
  lastCommitSent_ = true;
  const Stopwatch clock;
  // Both conditions are needed: the last utterance enters transcribing_ only when its commit is
  // answered, so an empty set before then does not mean that all transcripts are in.
  while (!ended_ && !(lastCommitAnswered_ && transcribing_.empty())) {
    if (process.pause(milliseconds(0))) return quit(process);
    if (clock.seconds() > kLastTranscriptSeconds) {
      failWith(kExitFailed, "no transcript of the last utterance came within " +
                                formatDuration(kLastTranscriptSeconds));
      // The session is still closed in the ordinary way below; status_ already holds the failure.
      break;
    }
    if (const auto event = socket_.next(kTick)) handle(*event);
  }
  if (!ended_) {
    socket_.close();
    const Stopwatch closing;
    // A service that does not complete the close in time changes nothing about the result: the
    // transcripts have been dealt with, and status_ stands.
    while (!ended_ && closing.seconds() < kCloseSeconds) {
      if (process.pause(milliseconds(0))) return quit(process);
      if (const auto event = socket_.next(kTick)) handle(*event);
    }
  }
  return status_;
}

// Acts on one socket event. False means that the connection is over and no further event is worth
// waiting for; ended_ is then set.
bool Listener::handle(const SocketEvent& event) {
  switch (event.kind) {
    case SocketEvent::Kind::Opened:
      // open() deals with this event itself, as the settings have to follow it.
      return true;
    case SocketEvent::Kind::Message:
      serverEvent(event.text);
      return true;
    case SocketEvent::Kind::Refused: {
      const std::string message = shown(errorMessage(event.text));
      ended_ = true;
      failWith(kExitServiceError, "the service refused the session at " + address_ + " (HTTP " +
                                      std::to_string(event.status) + ")" +
                                      (message.empty() ? "" : ": " + message));
      return false;
    }
    case SocketEvent::Kind::Closed:
      ended_ = true;
      // Closed by the service before kel was done: it ended the session.
      if (!(lastCommitAnswered_ && transcribing_.empty())) {
        failWith(status_ != 0 ? status_ : kExitServiceError,
                 "the service closed the session" +
                     (event.text.empty() ? "" : ": " + shown(event.text)));
      }
      return false;
    case SocketEvent::Kind::Failed:
      ended_ = true;
      failWith(kExitFailed,
               (open_ ? "the session with " : "no session with ") + address_ + ": " + event.text);
      return false;
  }
  return false;
}

// Acts on one JSON event from the service. Text that is not an event is reported and skipped
// without touching the exit status.
void Listener::serverEvent(const std::string& text) {
  const json document = json::parse(text, nullptr, false);
  if (!document.is_object() || stringField(document, "type").empty()) {
    StatusLine().say("kel: the service sent a message that is not an event: " + shown(text));
    return;
  }
  // JSON output prints the events themselves, partial ones included, in place of the plain
  // transcripts printed further down.
  if (json_ && !printLine(oneLine(document))) {
    failWith(kExitFailed, "standard output cannot be written");
    return;
  }
  const std::string type = stringField(document, "type");
  if (type == "input_audio_buffer.committed") {
    if (const std::string item = stringField(document, "item_id"); !item.empty()) {
      transcribing_.insert(item);
    }
    if (lastCommitSent_) lastCommitAnswered_ = true;
  } else if (type == "conversation.item.input_audio_transcription.delta") {
    partial_ += stringField(document, "delta");
  } else if (type == "conversation.item.input_audio_transcription.completed") {
    transcribing_.erase(stringField(document, "item_id"));
    // The completed event carries the whole transcript, so the deltas gathered for the caption are
    // done with: "Hel" and "lo" made "Hello" there, and the next utterance starts empty.
    partial_.clear();
    std::string transcript = shown(stringField(document, "transcript"));
    const auto first = transcript.find_first_not_of(' ');
    // Spaces at both ends are trimmed, and a transcript of spaces alone prints no line. For "  hi
    // " the first letter is at 2 and the last at 3, so 2 characters are kept.
    if (!json_ && first != std::string::npos &&
        !printLine(transcript.substr(first, transcript.find_last_not_of(' ') - first + 1))) {
      failWith(kExitFailed, "standard output cannot be written");
    }
  } else if (type == "conversation.item.input_audio_transcription.failed" || type == "error") {
    // An utterance that failed will get no transcript, and finish() would otherwise wait for it
    // until its time ran out. An error without an item_id erases nothing.
    transcribing_.erase(stringField(document, "item_id"));
    const json error = document.contains("error") ? document["error"] : json();
    const std::string message = error.is_object() ? stringField(error, "message") : std::string();
    // The last commit found nothing left to commit: every utterance has been sent on.
    if (type == "error" && error.is_object() && stringField(error, "event_id") == kLastCommit) {
      lastCommitAnswered_ = true;
      // This is an ordinary end, as when a recording closes in silence, so it is neither shown nor
      // counted as a failure.
      return;
    }
    StatusLine().say("kel: the service: " + shown(message.empty() ? oneLine(document) : message));
    // Only the exit status is marked. why_ stays empty, so one failed utterance does not stop the
    // recording.
    if (status_ == 0) status_ = kExitServiceError;
  } else if (type == "input_audio_buffer.speech_started" ||
             type == "input_audio_buffer.speech_stopped") {
    if (verbosity() == Verbosity::Verbose) StatusLine().say("kel: " + type);
  }
}

// Reports the first failure only; later ones usually follow from it. An earlier status from a
// service error is kept. ended_ is left to handle(), because the socket may still be open, as when
// standard output fails.
void Listener::failWith(int status, const std::string& message) {
  if (!why_.empty()) return;
  why_ = "the session with the service ended";
  if (status_ == 0) status_ = status;
  StatusLine().say("kel: " + message);
}

}  // namespace kel::tool
