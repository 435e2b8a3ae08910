/*
 * Serves live transcription over a WebSocket at /v1/realtime, with events in the shape of OpenAI's
 * realtime API. open() checks the request and its key, takes a decoder lease and upgrades the
 * connection to a Session. Client events go from onMessage(), on the front end's threads, through
 * a queue guarded by mutex_ to work(), which runs them in order on the session's strand and sends
 * back what the decoder finds. Settings are held twice: asked_ changes as soon as an update is
 * accepted, applied_ when the queue reaches it. The next message is read once the last has been
 * handled, and reading stops while too much undecoded audio waits.
 */
#include "service/realtime.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/string.hpp>
#include <nlohmann/json.hpp>

#include "service/json_text.h"
#include "service/routes_openai.h"
#include "service/utf8.h"

namespace kel::service {
namespace {

namespace asio = boost::asio;
using json = nlohmann::ordered_json;

// What follows this prefix in an offered subprotocol is the API key itself; open() cuts the prefix
// off by its length.
constexpr std::string_view kKeyProtocol = "openai-insecure-api-key.";
// The one subprotocol open() names back to the client; an offered key is read but not echoed.
constexpr std::string_view kRealtimeProtocol = "realtime";
// The least audio a commit takes, as the API has it.
constexpr double kLeastCommit = 0.1;
// Also what a session.update gets when it asks for server_vad without silence_duration_ms.
constexpr int kDefaultSilence = 500;  // ms of pause that end an utterance, as the API's default
constexpr int kMostSilence = 10000;
// In bytes. The name is kept just to be shown back in session events, so this bounds what is
// stored and echoed.
constexpr std::size_t kMostModelName = 64;
// Compared with the decoder's pending audio after each piece, so an utterance may run over by the
// length of the piece that crossed the line.
constexpr double kLongestUtterance = 120;  // seconds

// The subprotocols a browser offered, as the Sec-WebSocket-Protocol header lists them.
std::vector<std::string> offeredProtocols(const HttpRequest& request) {
  // The header may come more than once and each may hold a comma-separated list, so names are
  // gathered across all of them in the order sent.
  std::vector<std::string> offered;
  for (const auto& [name, value] : request.headers) {
    if (!boost::beast::iequals(name, "Sec-WebSocket-Protocol")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string_view one = rest.substr(0, comma);
      // Without a comma the rest becomes empty, which ends the loop; with one, reading goes on
      // just past it.
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
      while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
      // Empty entries, as in "a,,b", are dropped. The text is copied because the views point into
      // the request's headers.
      if (!one.empty()) offered.emplace_back(one);
    }
  }
  return offered;
}

// Base64 (RFC 4648, with its padding) to bytes; nothing when text is not base64.
std::optional<std::string> base64Decoded(std::string_view text) {
  // Padding is required, so "QUI" is refused where "QUI=" is taken. Empty text passes and decodes
  // to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  // The six-bit value of a character, or -1. '=' gives -1 too, so padding anywhere but at the very
  // end is refused.
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    // Only the last group of four may be padded: "QUI=" has one and gives two bytes, "QQ==" has
    // two and gives one.
    const int padding = last ? (text[at + 3] == '=') + (text[at + 2] == '=') : 0;
    // A '=' in third place followed by another character, as in "QQ=A", counts as one but is not
    // padding.
    if (padding == 1 && text[at + 2] == '=') return std::nullopt;
    std::uint32_t group = 0;
    for (int i = 0; i < 4; ++i) {
      // Padded places count as zero bits, so the shifts below are the same for full and short
      // groups. "QUI=" has the digits 16, 20, 8 and 0, which make 0x414200 and so the bytes 0x41
      // and 0x42.
      const int digit = i >= 4 - padding ? 0 : value(text[at + static_cast<std::size_t>(i)]);
      if (digit < 0) return std::nullopt;
      group = group << 6 | static_cast<std::uint32_t>(digit);
    }
    out += static_cast<char>(group >> 16 & 0xff);
    if (padding < 2) out += static_cast<char>(group >> 8 & 0xff);
    if (padding < 1) out += static_cast<char>(group & 0xff);
  }
  return out;
}

// What a session does with the audio, as its client asked.
struct Settings {
  // Not used to pick a decoder: it is checked for length and shown back in the session events.
  std::string model = "whisper-1";
  std::string language;
  std::optional<int> silence = kDefaultSilence;  // server_vad's pause; nothing: commits only
  std::string phraseText;                        // our own field, one phrase a line
  // Compiled from phraseText; null when there are none. The two change together, as described()
  // shows the text while the decoder uses the grammar.
  std::shared_ptr<const PhraseGrammar> phrases;
};

// A refusal of a client event, in the shape of the API's error event.
struct Refusal {
  std::string message;
  std::string param;
  std::string code = "invalid_value";
};

}  // namespace

// One live session: its socket, its decoder and the events between them. The client's events
// are checked as they arrive (on a blocking-work thread of the front end) and queued; the queue
// is worked through in order on the session's strand of the live pool's threads.
struct RealtimeApi::Session : std::enable_shared_from_this<Session> {
  // One append's whole samples; it may be empty when the append brought less than two bytes.
  struct Audio {
    std::vector<std::int16_t> samples;
  };
  // The full settings after the update, not the changes alone, so the strand can apply them
  // without looking at asked_.
  struct Update {
    Settings settings;
    std::string eventId;
  };
  struct Commit {
    std::string eventId;
  };
  struct Clear {};
  // Why the channel is ending the session. run() looks at draining first, then idle; with neither
  // set the client is told that the session expired.
  struct End {
    std::string why;
    bool idle;
    bool draining;
  };
  using Command = std::variant<Audio, Update, Commit, Clear, End>;

  // parts_ is kept by reference, so the RealtimeApi that owns it must outlive its sessions. Call
  // start() and events() only once a shared_ptr owns the session, as both the callbacks and post()
  // need shared_from_this().
  Session(RealtimeParts& parts, std::shared_ptr<LiveDecoderPool::Lease> lease, std::string address,
          std::shared_ptr<WebSocketChannel> channel)
      : parts_(parts),
        lease_(std::move(lease)),
        address_(std::move(address)),
        channel_(std::move(channel)),
        strand_(asio::make_strand(parts.decoders.threads())),
        id_(newApiKey().substr(0, 20)) {}

  ~Session() {
    // Hands over the last part of a second that countHeard() was still holding back, so the
    // metric's total comes out whole.
    parts_.decoders.heard(unheard_);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", heard_);
    parts_.log.info(address_ + " live session " + id_ + " ended: " + seconds + " s of audio, " +
                    std::to_string(utterances_) + " utterances");
  }

  // Each callback holds a share of the session, which keeps it alive while the callbacks exist
  // even when no work is queued.
  WebSocketEvents events() {
    auto self = shared_from_this();
    return {[self](std::string message, bool binary) { self->onMessage(message, binary); },
            [self](const std::string& why, bool idle, bool draining) {
              self->push(End{why, idle, draining});
            },
            [self] { self->onClosed(); }};
  }

  void start() {
    parts_.log.info(address_ + " live session " + id_ + " opened");
    // Sent before the first read, so session.created goes out ahead of the answer to anything the
    // client says.
    send(json{{"type", "session.created"},
              {"event_id", nextEventId()},
              {"session", described(settings())}});
    read();
  }

  // -- on the front end's threads, one event at a time

  void onMessage(const std::string& message, bool binary) {
    if (binary) {
      refuse({"binary messages are not events: send JSON text", "", "invalid_message"});
      return read();
    }
    // With exceptions off, text that does not parse comes back as a discarded value, which the
    // next check turns into a refusal.
    const json event = json::parse(message, nullptr, false);
    if (event.is_discarded() || !event.is_object()) {
      refuse({"the message is not a JSON object", "", "invalid_json"});
      return read();
    }
    std::string eventId;
    if (const auto at = event.find("event_id"); at != event.end() && at->is_string()) {
      // The client's own id, cut short since it is echoed in errors. It stays empty when missing
      // or not a string, and errors then show null.
      eventId = std::string(utf8Prefix(at->get<std::string>(), 64));
    }
    const auto type = event.find("type");
    if (type == event.end() || !type->is_string()) {
      refuse({"the event has no type", "type", "missing_required_parameter"}, eventId);
      return read();
    }
    const std::string& name = type->get_ref<const std::string&>();
    std::optional<Refusal> refused;
    if (name == "input_audio_buffer.append") {
      refused = append(event);
    } else if (name == "input_audio_buffer.commit") {
      push(Commit{eventId});
    } else if (name == "input_audio_buffer.clear") {
      push(Clear{});
    } else if (name == "session.update") {
      // Starts from the settings last asked for, not those last applied. An update of the language
      // followed at once by one of the pause thus keeps both, even if the first is still queued.
      Update update{settings(), eventId};
      refused = readSession(event, update.settings);
      if (!refused) {
        {
          std::lock_guard lock(mutex_);
          // Stored only once the whole update has been read without a refusal, so a bad field
          // leaves the earlier settings as they were. No update is lost between the copy and this,
          // since messages come one at a time.
          asked_ = update.settings;
        }
        push(std::move(update));
      }
    } else {
      refused = Refusal{"the event type '" + std::string(utf8Prefix(name, 64)) +
                            "' is not served: a transcription session takes session.update, "
                            "input_audio_buffer.append, .commit and .clear",
                        "type"};
    }
    if (refused) refuse(*refused, eventId);
    read();
  }

  std::optional<Refusal> append(const json& event) {
    const auto audio = event.find("audio");
    if (audio == event.end() || !audio->is_string()) {
      return Refusal{"the audio is missing: base64 PCM16 mono at 24 kHz", "audio",
                     "missing_required_parameter"};
    }
    auto bytes = base64Decoded(audio->get_ref<const std::string&>());
    if (!bytes) return Refusal{"the audio is not base64", "audio"};
    Audio piece;
    std::unique_lock lock(mutex_);
    // An odd byte waits for its other half in the next append.
    std::string whole = std::move(oddByte_) + std::move(*bytes);
    oddByte_.clear();
    if (whole.size() % 2 != 0) {
      // Three bytes 01 02 03 make one sample, 0x0201 or 513, and leave 03 as the low byte of the
      // next.
      oddByte_ = whole.substr(whole.size() - 1);
      whole.pop_back();
    }
    piece.samples.resize(whole.size() / 2);
    for (std::size_t i = 0; i < piece.samples.size(); ++i) {
      const auto low = static_cast<unsigned char>(whole[2 * i]);
      const auto high = static_cast<unsigned char>(whole[2 * i + 1]);
      // Low byte first. The step through an unsigned 16-bit value brings the sign out right: FE FF
      // is 0xFFFE, which is -2.
      piece.samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(high << 8 | low));
    }
    // Counted here and taken off after decoding, so read() sees the audio that still has to be
    // worked through.
    queuedSamples_ += piece.samples.size();
    queue_.emplace_back(std::move(piece));
    const bool go = claimWork();
    lock.unlock();
    // Posted after the lock is released, as work() takes the same mutex.
    if (go) post();
    return std::nullopt;
  }

  // Reads a session.update's session into settings; a refusal names the field at fault.
  std::optional<Refusal> readSession(const json& event, Settings& settings) {
    const auto session = event.find("session");
    if (session == event.end() || !session->is_object()) {
      return Refusal{"the session is missing", "session", "missing_required_parameter"};
    }
    // The type may be left out, but when given it has to be this one; null is refused as well.
    if (const auto type = session->find("type"); type != session->end()) {
      if (!type->is_string() || *type != "transcription") {
        return Refusal{"only sessions of type 'transcription' are served", "session.type"};
      }
    }
    const auto audio = session->find("audio");
    if (audio == session->end() || audio->is_null()) return std::nullopt;
    if (!audio->is_object()) return Refusal{"the audio must be an object", "session.audio"};
    const auto input = audio->find("input");
    if (input == audio->end() || input->is_null()) return std::nullopt;
    if (!input->is_object()) {
      return Refusal{"the input must be an object", "session.audio.input"};
    }
    if (const auto format = input->find("format"); format != input->end() && !format->is_null()) {
      const auto type = format->is_object() ? format->find("type") : format->end();
      // A format without a type is taken as audio/pcm, while a format that is not an object is
      // refused under the type's name.
      if (!format->is_object() || (type != format->end() && *type != "audio/pcm")) {
        return Refusal{"only audio/pcm is taken", "session.audio.input.format.type"};
      }
      if (const auto rate = format->find("rate");
          rate != format->end() && (!rate->is_number() || *rate != 24000)) {
        return Refusal{"only 24000 Hz is taken", "session.audio.input.format.rate"};
      }
    }
    if (const auto transcription = input->find("transcription");
        transcription != input->end() && !transcription->is_null()) {
      if (auto refused = readTranscription(*transcription, settings)) return refused;
    }
    if (const auto turns = input->find("turn_detection"); turns != input->end()) {
      // Null is a choice, not an omission: pauses no longer end utterances, and the client ends
      // them with commits. Leaving the field out keeps the current turn detection.
      if (turns->is_null()) {
        settings.silence.reset();
      } else {
        const auto type = turns->is_object() ? turns->find("type") : turns->end();
        // Unlike the format's, this type must be present: an object without one is refused.
        if (type == turns->end() || *type != "server_vad") {
          return Refusal{"turn detection is server_vad or null",
                         "session.audio.input.turn_detection.type"};
        }
        // Naming server_vad anew goes back to 500 ms unless a pause is given with it, so an
        // earlier 800 does not carry over.
        settings.silence = kDefaultSilence;
        if (const auto silence = turns->find("silence_duration_ms"); silence != turns->end()) {
          // The range is checked on the JSON number before it becomes an int, so a huge value is
          // refused rather than cut down. 500.0 is refused too, as it is not an integer in JSON's
          // terms here.
          if (!silence->is_number_integer() || *silence < 0 || *silence > kMostSilence) {
            return Refusal{
                "silence_duration_ms is a whole number from 0 to " + std::to_string(kMostSilence),
                "session.audio.input.turn_detection.silence_duration_ms"};
          }
          settings.silence = silence->get<int>();
        }
      }
    }
    return std::nullopt;
  }

  std::optional<Refusal> readTranscription(const json& transcription, Settings& settings) {
    const std::string at = "session.audio.input.transcription";
    if (!transcription.is_object()) return Refusal{"the transcription must be an object", at};
    if (const auto model = transcription.find("model"); model != transcription.end()) {
      if (!model->is_string() || model->get_ref<const std::string&>().size() > kMostModelName) {
        return Refusal{"the model is a name of up to 64 bytes", at + ".model"};
      }
      settings.model = model->get<std::string>();
    }
    if (const auto language = transcription.find("language");
        language != transcription.end() && !language->is_null()) {
      // An empty language passes as not given. Whatever passes is shown back and does not change
      // the decoding.
      if (!language->is_string() || (!language->get_ref<const std::string&>().empty() &&
                                     !isEnglish(language->get_ref<const std::string&>()))) {
        return Refusal{"only English ('en') is recognised here", at + ".language"};
      }
      settings.language = language->get<std::string>();
    }
    // A missing field keeps the phrases; null, an empty string or an empty list removes them.
    if (const auto phrases = transcription.find("phrases"); phrases != transcription.end()) {
      std::string text;
      if (phrases->is_string()) {
        text = phrases->get<std::string>();
      } else if (phrases->is_array()) {
        for (const auto& phrase : *phrases) {
          if (!phrase.is_string()) return Refusal{"each phrase is a string", at + ".phrases"};
          // A list becomes the one-a-line text that a plain string already is, so ["red", "blue"]
          // compiles as "red\nblue\n".
          text += phrase.get<std::string>() + "\n";
        }
      } else if (!phrases->is_null()) {
        return Refusal{"the phrases are a list of strings, or one a line", at + ".phrases"};
      }
      if (text.empty()) {
        settings.phrases = nullptr;
        settings.phraseText.clear();
      } else {
        std::string problem;
        // Compiled while the message is handled, not on the strand, so phrases that do not compile
        // refuse the whole update before it is queued.
        settings.phrases = parts_.phrases.compile(text, problem);
        if (!settings.phrases) return Refusal{problem, at + ".phrases"};
        settings.phraseText = text;
      }
    }
    return std::nullopt;
  }

  // -- on the session's strand

  void work() {
    Command command;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty() || closed_) {
        // Cleared under the same lock that found the queue empty: a command pushed just after sees
        // false and starts the work again, so none is left lying.
        running_ = false;
        return;
      }
      // Moved out so that it runs without the lock, which the run() functions and send() take
      // themselves.
      command = std::move(queue_.front());
      queue_.pop_front();
    }
    // The decoder is made when the first command needs it. An End does not need one, so a session
    // that sent nothing closes without loading it.
    if (!decoder_ && !std::holds_alternative<End>(command) && !prepare()) return;
    std::visit([this](auto& one) { run(one); }, command);
    // Posted even when the queue may be empty; the next work() finds that out and clears running_.
    post();
  }

  // Makes the decoder, or tells the client, closes the session and returns false. On failure
  // work() stops without posting again, so running_ is cleared here.
  bool prepare() {
    std::string problem;
    Recognizer* recognizer = lease_->recognizer(problem);
    if (recognizer != nullptr) {
      decoder_ = std::make_unique<LiveDecoder>(*recognizer, kRealtimeRate);
      // The pause is certain to be set: applied_ still has its defaults, as it changes only in
      // run(Update&), which comes after this.
      decoder_->endAtPauses(std::chrono::milliseconds(*applied_.silence));
      return true;
    }
    parts_.log(LogLevel::Error, "live session " + id_ + ": " + problem);
    sendError("server_error", "the decoder could not be loaded", {}, "decoder_unavailable", {});
    closeWith(1011, "the decoder could not be loaded");
    std::lock_guard lock(mutex_);
    closed_ = true;
    running_ = false;
    return false;
  }

  void run(Audio& audio) {
    // The time heard is taken as a difference, so a piece the decoder took only in part, or failed
    // on, counts for what it did hear.
    const double before = decoder_->heard();
    const bool ok = decoder_->feed(audio.samples, listener());
    countHeard(decoder_->heard() - before);
    // The decoder's memory grows with its utterance: one that goes on without a pause or a
    // commit ends at its longest.
    if (ok && decoder_->pending() >= kLongestUtterance) endUtterance();
    {
      std::lock_guard lock(mutex_);
      queuedSamples_ -= audio.samples.size();
      // Reading resumes at half the amount that stopped it. The gap keeps the socket from being
      // stopped and started at every piece around the limit.
      if (paused_ && static_cast<double>(queuedSamples_) <= kMaxQueuedAudio * kRealtimeRate / 2) {
        paused_ = false;
        channelRead();
      }
    }
    if (!ok) failDecoder();
  }

  // Applies an update in its place in the queue, so audio sent before it has been fed under the
  // old settings.
  void run(Update& update) {
    std::string error;
    // Compares the grammars by pointer, so an update that leaves the phrases alone does not set
    // them again.
    if (update.settings.phrases != applied_.phrases &&
        !decoder_->usePhrases(update.settings.phrases, error)) {
      sendError("invalid_request_error", error, "session.audio.input.transcription.phrases",
                "invalid_value", update.eventId);
      // Only the phrases fall back. The rest of the update still applies, and session.updated
      // shows the phrases really in use.
      update.settings.phrases = applied_.phrases;
      update.settings.phraseText = applied_.phraseText;
    }
    applied_ = update.settings;
    decoder_->endAtPauses(applied_.silence
                              ? std::optional(std::chrono::milliseconds(*applied_.silence))
                              : std::nullopt);
    send(json{{"type", "session.updated"},
              {"event_id", nextEventId()},
              {"session", described(applied_)}});
  }

  void run(Commit& commit) {
    // A refused commit leaves the decoder as it was, so the audio counts towards the next one: 60
    // ms refused and 60 ms more make 120 ms, which is taken.
    if (decoder_->pending() < kLeastCommit) {
      sendError("invalid_request_error",
                "the buffer holds less than 100 ms of audio: nothing to commit", {},
                "input_audio_buffer_commit_empty", commit.eventId);
      return;
    }
    endUtterance();
  }

  // Ends the utterance under way now, as a commit does.
  void endUtterance() {
    // Read before end() finishes the utterance. Speech under turn detection has been announced
    // with the id in item_, which is kept and followed by speech_stopped; otherwise the client has
    // seen no id, so a new one is made.
    const bool announced = decoder_->inSpeech() && applied_.silence.has_value();
    LiveUtterance utterance = decoder_->end();
    if (!announced) item_ = newItem();
    if (announced) stopped(utterance);
    completed(std::move(utterance));
  }

  void run(Clear&) {
    decoder_->clear();
    // The announced item is dropped with its audio, so it gets no committed or completed event.
    item_.clear();
    send(json{{"type", "input_audio_buffer.cleared"}, {"event_id", nextEventId()}});
  }

  // Sends the reason as an error event and then closes, since a close frame alone carries little.
  // The decoder may not exist yet.
  void run(End& end) {
    // What was said before the service stops is heard out.
    if (end.draining && decoder_ && decoder_->inSpeech()) {
      LiveUtterance utterance = decoder_->end();
      if (!item_.empty() && applied_.silence) stopped(utterance);
      if (item_.empty()) item_ = newItem();
      completed(std::move(utterance));
    }
    sendError(end.draining ? "server_error" : "invalid_request_error", end.why, {},
              end.draining ? "server_stopping"
              : end.idle   ? "session_idle"
                           : "session_expired",
              {});
    // 1001 is WebSocket's code for an end that is going away, 1000 for a normal close.
    closeWith(end.draining ? 1001 : 1000, end.why);
    std::lock_guard lock(mutex_);
    // Stops further work and reads. work() still posts once more after this and there clears
    // running_.
    closed_ = true;
  }

  // Built anew for each piece from applied_, so a change of turn detection holds from the next
  // piece. Without a pause set it has no callbacks, and utterances end by commit or at their
  // longest.
  LiveDecoder::Listener listener() {
    LiveDecoder::Listener listener;
    if (!applied_.silence) return listener;
    listener.speechStarted = [this](double start) {
      item_ = newItem();
      send(json{{"type", "input_audio_buffer.speech_started"},
                {"event_id", nextEventId()},
                {"audio_start_ms", std::lround(start * 1000)},
                {"item_id", item_}});
    };
    listener.ended = [this](LiveUtterance utterance) {
      if (item_.empty()) item_ = newItem();
      stopped(utterance);
      completed(std::move(utterance));
    };
    return listener;
  }

  void stopped(const LiveUtterance& utterance) {
    send(json{{"type", "input_audio_buffer.speech_stopped"},
              {"event_id", nextEventId()},
              {"audio_end_ms", std::lround(utterance.end * 1000)},
              {"item_id", item_}});
  }

  // The utterance's item committed, its words as one delta (the decoder's words are final only
  // once the utterance has ended), and its transcript.
  void completed(LiveUtterance utterance) {
    ++utterances_;
    send(json{{"type", "input_audio_buffer.committed"},
              {"event_id", nextEventId()},
              {"previous_item_id", previousItem_.empty() ? json(nullptr) : json(previousItem_)},
              {"item_id", item_}});
    const std::string& text = utterance.transcript.text;
    // An utterance without words sends no delta, but still gets its completed event with an empty
    // transcript.
    if (!text.empty()) {
      send(json{{"type", "conversation.item.input_audio_transcription.delta"},
                {"event_id", nextEventId()},
                {"item_id", item_},
                {"content_index", 0},
                {"delta", text}});
    }
    json words = json::array();
    for (const Word& word : utterance.transcript.words) {
      words.push_back({{"word", word.word}, {"start", word.start}, {"end", word.end}});
    }
    send(json{{"type", "conversation.item.input_audio_transcription.completed"},
              {"event_id", nextEventId()},
              {"item_id", item_},
              {"content_index", 0},
              {"transcript", text},
              {"usage", {{"type", "duration"}, {"seconds", utterance.transcript.duration}}},
              {"words", std::move(words)},
              {"audio_start_ms", std::lround(utterance.start * 1000)},
              {"audio_end_ms", std::lround(utterance.end * 1000)}});
    previousItem_ = std::move(item_);
    // A string that was moved from has no promised content, and other code reads an empty item_ as
    // nothing announced.
    item_.clear();
  }

  void failDecoder() {
    // The error goes first, as nothing can be sent after the close.
    sendError("server_error", "the decoder failed", {}, "decoder_failed", {});
    closeWith(1011, "the decoder failed");
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

  // -- anywhere

  void push(Command command) {
    bool go = false;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(command));
      go = claimWork();
    }
    if (go) post();
  }

  // Whether the queue is to be worked through, which is not under way; with mutex_ held.
  bool claimWork() {
    // Taking the flag and queueing happen under one lock, so two pushes at once cannot both start
    // the work.
    if (running_ || closed_) return false;
    running_ = true;
    return true;
  }

  void post() {
    // The handler holds a share of the session, so queued work can finish after the channel has
    // let go of it.
    asio::post(strand_, [self = shared_from_this()] { self->work(); });
  }

  // Reads the next event unless too much audio waits: then the decoder reads it when it has
  // caught up.
  void read() {
    std::lock_guard lock(mutex_);
    // The limit is in seconds, turned into samples by the rate. While paused no message comes in,
    // so the queue can only shrink, and run(Audio&) starts the reading again.
    if (static_cast<double>(queuedSamples_) > kMaxQueuedAudio * kRealtimeRate) {
      paused_ = true;
      return;
    }
    channelRead();
  }

  // Call with mutex_ held, as it looks at closed_ and channel_.
  void channelRead() {
    if (!closed_ && channel_) channel_->read();
  }

  // Drops the waiting commands and the session's share of the channel. A command already running
  // goes on, but what it sends from here on goes nowhere.
  void onClosed() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
    channel_.reset();
  }

  Settings settings() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  // The session as session.created and session.updated show it: the first with the settings asked
  // for, the second with those applied.
  json described(const Settings& now) {
    json transcription{{"model", now.model}, {"language", now.language}};
    if (!now.phraseText.empty()) transcription["phrases"] = now.phraseText;
    return json{{"type", "transcription"},
                {"id", "sess_" + id_},
                {"object", "realtime.transcription_session"},
                {"audio",
                 {{"input",
                   {{"format", {{"type", "audio/pcm"}, {"rate", 24000}}},
                    {"transcription", std::move(transcription)},
                    {"turn_detection", now.silence ? json{{"type", "server_vad"},
                                                          {"silence_duration_ms", *now.silence}}
                                                   : json(nullptr)},
                    {"noise_reduction", nullptr}}}}},
                {"include", json::array()}};
  }

  void refuse(const Refusal& refusal, const std::string& eventId = {}) {
    sendError("invalid_request_error", refusal.message, refusal.param, refusal.code, eventId);
  }

  void sendError(const std::string& type, const std::string& message, const std::string& param,
                 const std::string& code, const std::string& eventId) {
    // Empty fields are sent as null, so the error object has the same keys whatever went wrong.
    const auto nullable = [](const std::string& text) {
      return text.empty() ? json(nullptr) : json(text);
    };
    send(json{{"type", "error"},
              {"event_id", nextEventId()},
              {"error",
               {{"type", type},
                {"code", nullable(code)},
                {"message", message},
                {"param", nullable(param)},
                {"event_id", nullable(eventId)}}}});
  }

  void send(const json& event) {
    std::shared_ptr<WebSocketChannel> channel;
    {
      std::lock_guard lock(mutex_);
      // Copied under the lock and used outside it: onClosed() may reset channel_ meanwhile, and
      // the copy keeps the channel alive for this call.
      channel = channel_;
    }
    if (channel) channel->send(jsonText(event));
  }

  void closeWith(std::uint16_t code, const std::string& why) {
    std::shared_ptr<WebSocketChannel> channel;
    {
      std::lock_guard lock(mutex_);
      channel = channel_;
    }
    if (channel) channel->close(code, why);
  }

  void countHeard(double seconds) {
    heard_ += seconds;
    unheard_ += seconds;
    // The metric counts in steps of a second or so, not at every piece.
    if (unheard_ >= 1) {
      parts_.decoders.heard(unheard_);
      unheard_ = 0;
    }
  }

  std::string nextEventId() { return "event_" + id_ + "_" + std::to_string(++events_); }
  std::string newItem() { return "item_" + id_ + "_" + std::to_string(++items_); }

  RealtimeParts& parts_;
  // Declared before decoder_ and so destroyed after it, which keeps the recognizer leased for as
  // long as the decoder refers to it.
  const std::shared_ptr<LiveDecoderPool::Lease> lease_;
  const std::string address_;
  // Guards channel_, queue_, queuedSamples_, running_, paused_, closed_, asked_ and oddByte_,
  // which the front end's threads and the strand share.
  std::mutex mutex_;
  std::shared_ptr<WebSocketChannel> channel_;  // until it has closed
  std::deque<Command> queue_;
  std::size_t queuedSamples_ = 0;
  bool running_ = false;  // the strand works through the queue
  bool paused_ = false;   // the client's socket is not read until the queue shrinks
  // Once set it stays set: no new work is claimed and no further message is read.
  bool closed_ = false;
  Settings asked_;       // as the client's last session.update left them
  std::string oddByte_;  // half a sample, waiting for the next append
  asio::strand<asio::thread_pool::executor_type> strand_;
  // Part of the session's event and item ids and of its log lines, so one can be traced to the
  // other.
  const std::string id_;
  // Atomic because refusals are sent from the front end's threads while results are sent from the
  // strand; items_ is counted on the strand alone.
  std::atomic<std::uint64_t> events_{0};
  // On the strand only:
  std::unique_ptr<LiveDecoder> decoder_;
  Settings applied_;
  std::string item_;          // of the utterance under way, once announced
  std::string previousItem_;  // of the last one committed
  std::uint64_t items_ = 0;
  std::uint64_t utterances_ = 0;
  double heard_ = 0;
  double unheard_ = 0;  // heard and not yet in the metric
};

RealtimeApi::RealtimeApi(RealtimeParts parts) : parts_(std::move(parts)) {}

RealtimeApi::~RealtimeApi() = default;

std::vector<Route> RealtimeApi::routes() {
  // The route keeps a pointer to this object, which therefore has to outlive the table of routes.
  return {{"GET", "/v1/realtime", [this](const RouteCall& call) { open(call); }}};
}

void RealtimeApi::open(const RouteCall& call) {
  const HttpRequest& request = call.request();
  // The checks run from cheapest to dearest, with the decoder taken last, so a request refused
  // before then holds no place.
  if (parts_.draining) return call.answer(openAiError(503, "the service is stopping"));
  if (const std::string intent = request.param("intent");
      !intent.empty() && intent != "transcription") {
    return call.answer(openAiError(400,
                                   "only transcription sessions are served (intent=" +
                                       std::string(utf8Prefix(intent, 32)) + ")",
                                   "intent"));
  }
  // The key as a Bearer header, or as the subprotocol a browser, which cannot set headers on a
  // WebSocket, offers; the realtime subprotocol, when offered, is taken.
  std::string key = bearerKey(request);
  std::string subprotocol;
  for (const std::string& offered : offeredProtocols(request)) {
    // A Bearer header wins over an offered key, and the first offered key over later ones. A bare
    // prefix leaves the key empty and is refused below.
    if (offered.starts_with(kKeyProtocol) && key.empty()) {
      key = offered.substr(kKeyProtocol.size());
    } else if (offered == kRealtimeProtocol) {
      subprotocol = offered;
    }
  }
  if (key.empty()) {
    return call.answer(openAiError(401,
                                   "no API key: give it as the header Authorization: Bearer <key> "
                                   "or the subprotocol openai-insecure-api-key.<key>",
                                   {}, "invalid_api_key"));
  }
  // Checked once, when the session opens; an open session does not look at its key again.
  if (!parts_.keys.current()->check(key)) {
    return call.answer(openAiError(401, "Incorrect API key provided", {}, "invalid_api_key"));
  }
  auto lease = parts_.decoders.take();
  if (!lease) {
    return call.answer(openAiError(503,
                                   "the service holds " +
                                       std::to_string(parts_.decoders.sessions()) +
                                       " live sessions, its limit: try again later",
                                   {}, "session_limit"));
  }
  WebSocketOptions options;
  options.subprotocol = subprotocol;
  // These limits are left to the channel, which reports a timeout through the ending callback that
  // pushes an End.
  options.maxMessage = parts_.limits.maxMessage;
  options.idleTimeout = parts_.limits.idleTimeout;
  options.totalTimeout = parts_.limits.maxDuration;
  // The lease is held in a shared_ptr so that the callback can be copied. It passes to the session
  // when the upgrade succeeds, and is given up with the callback if that never runs.
  call.exchange->upgrade(
      options, [this, lease = std::shared_ptr<LiveDecoderPool::Lease>(std::move(lease)),
                address = request.remote](std::shared_ptr<WebSocketChannel> channel) mutable {
        auto session = std::make_shared<Session>(parts_, std::move(lease), std::move(address),
                                                 std::move(channel));
        session->start();
        return session->events();
      });
}

void RealtimeApi::writeMetrics(MetricsWriter& out) const {
  const LiveCounters counters = parts_.decoders.counters();
  out.gauge("kel_live_sessions_open", "Live transcription sessions open now.", counters.open);
  out.counter("kel_live_sessions_total", "Live transcription sessions opened.", counters.opened);
  out.counter("kel_live_sessions_refused_total",
              "Live transcription sessions refused: every decoder of --live-sessions was taken.",
              counters.refused);
  out.family("kel_live_audio_seconds_total", "counter",
             "Seconds of audio the live sessions have heard.");
  // Runs behind by less than a second for each open session, the part countHeard() keeps until it
  // reaches one second or the session ends.
  out.sample("kel_live_audio_seconds_total", {}, counters.seconds);
}

}  // namespace kel::service
