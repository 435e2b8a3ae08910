#include "service/routes_openai.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <memory>
#include <span>

#include <nlohmann/json.hpp>

#include "service/json_text.h"
#include "service/transcript_format.h"
#include "service/utf8.h"

namespace kel::service {
namespace {

using json = nlohmann::ordered_json;

// RFC 9110 11.1: the scheme's name is case-insensitive.
constexpr std::string_view kBearer = "bearer ";
// The text parts a transcription takes, with the most bytes of each.
constexpr std::size_t kShortField = 64;
constexpr std::size_t kPromptBytes = 8192;

// What a transcription asked, read from its form.
struct TranscriptionAsk {
  RenderRequest render;
  bool stream = false;
  bool translation = false;  // the translations route
  // With stream: the job followed from when the store has kept it, so that the words its
  // worker hears reach the reply.
  std::unique_ptr<ResultWaiters::Following> following;
};

// A transcription streamed: what it has sent of its job's words, until when it waits.
struct TranscriptStream {
  std::shared_ptr<HttpExchange> exchange;
  std::string id;
  KeyDigest key;
  std::shared_ptr<TranscriptionAsk> ask;
  std::chrono::steady_clock::time_point deadline;
  std::vector<std::string> sent;  // the words sent as deltas
  bool begun = false;             // the answer's head has gone
};

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

}  // namespace

// The key of an "Authorization: Bearer <key>" header, the scheme in any case; empty when the
// header holds none.
std::string bearerKey(const HttpRequest& request) {
  const std::string header = request.header("Authorization");
  if (header.size() <= kBearer.size() || lowered(header.substr(0, kBearer.size())) != kBearer) {
    return {};
  }
  const auto key = header.find_first_not_of(' ', kBearer.size());
  return key == std::string::npos ? std::string() : header.substr(key);
}

// English as a language tag (BCP 47: "en", "en-US", "EN", "en-GB-oxendict") or by its name.
bool isEnglish(std::string_view value) {
  const std::string tag = lowered(value);
  if (tag == "english") return true;
  if (!tag.starts_with("en") || (tag.size() > 2 && tag[2] != '-')) return false;
  // Each subtag after the primary one: 1 to 8 letters or digits.
  std::size_t length = 0;
  for (std::size_t i = 3; i < tag.size(); ++i) {
    if (tag[i] == '-') {
      if (length == 0) return false;
      length = 0;
    } else if (((tag[i] >= 'a' && tag[i] <= 'z') || (tag[i] >= '0' && tag[i] <= '9')) &&
               length < 8) {
      ++length;
    } else {
      return false;
    }
  }
  return tag.size() == 2 || length > 0;
}

namespace {

// A boolean as clients spell it: true/false in any case (Python's requests sends True), 1/0.
std::optional<bool> booleanNamed(std::string_view value) {
  const std::string word = lowered(value);
  if (word == "true" || word == "1") return true;
  if (word == "false" || word == "0") return false;
  return std::nullopt;
}

// 401, 413 and 415 all count as the client's error; 500 and 503 are the server's.
const char* errorType(int status) {
  return status >= 500 ? "server_error" : "invalid_request_error";
}

json nullable(const std::string& text) {
  return text.empty() ? json(nullptr) : json(text);
}

HttpAnswer refusalAnswer(const UploadResult& refused) {
  std::string param;
  if (!refused.field.empty()) {
    // "timestamp_granularities[]" is the parameter timestamp_granularities.
    param = refused.field.ends_with("[]") ? refused.field.substr(0, refused.field.size() - 2)
                                          : refused.field;
  } else if (refused.status == 413 || refused.status == 415 ||
             refused.error.find("file") != std::string::npos) {
    param = "file";
  }
  // A 503's Retry-After is the front end's: from what is waiting (service.cpp).
  return openAiError(refused.status, refused.error, param);
}

// The fields' values, checked; a refusal of the upload when one is wrong.
std::variant<JobOptions, UploadResult> readAsk(const FormFields& fields, TranscriptionAsk& ask,
                                               PhraseCompiler& phrases) {
  const auto refuse = [](std::string param, std::string message) {
    // The parameter's name leads the message: openAiError puts it in "param" too.
    return UploadResult{400, {}, param + ": " + message, 0, {}};
  };
  bool sawModel = false;
  bool wordsAsked = false;
  bool segmentsAsked = false;
  JobOptions options;
  for (const auto& [name, value] : fields) {
    if (name == "model") {
      sawModel = !value.empty();
    } else if (name == "response_format") {
      const auto format = transcriptFormatNamed(value);
      if (!format || (ask.translation && *format == TranscriptFormat::DiarizedJson)) {
        return refuse(name, "'" + std::string(utf8Prefix(value, 32)) +
                                "' is not one of json, text, srt, " + "verbose_json, vtt" +
                                (ask.translation ? "" : ", diarized_json"));
      }
      ask.render.format = *format;
    } else if (name == "language") {
      if (!value.empty() && !isEnglish(value)) {
        return refuse(name, "only English ('en') is recognised here, not '" +
                                std::string(utf8Prefix(value, 16)) + "'");
      }
    } else if (name == "temperature") {
      double temperature = 0;
      const auto [end, error] =
          std::from_chars(value.data(), value.data() + value.size(), temperature);
      if (error != std::errc{} || end != value.data() + value.size() || temperature < 0 ||
          temperature > 1) {
        return refuse(name, "must be a number from 0 to 1");
      }
    } else if (name == "timestamp_granularities[]" || name == "timestamp_granularities") {
      if (value == "word") {
        wordsAsked = true;
      } else if (value == "segment") {
        segmentsAsked = true;
      } else {
        return refuse("timestamp_granularities",
                      "'" + std::string(utf8Prefix(value, 16)) + "' is not one of word, segment");
      }
    } else if (name == "stream") {
      const auto stream = booleanNamed(value);
      if (!stream) return refuse(name, "must be true or false");
      ask.stream = *stream;
    } else if (name == "phrases") {
      std::string problem;
      if (!phrases.compile(value, problem)) return refuse(name, problem);
      options.phrases = value;
    }
  }
  if (!sawModel) return refuse("model", "you must give a model (any name: see GET /v1/models)");
  if (wordsAsked && ask.render.format != TranscriptFormat::VerboseJson) {
    return refuse("timestamp_granularities",
                  "word timestamps come only with response_format verbose_json");
  }
  ask.render.words = wordsAsked;
  ask.render.segments = segmentsAsked || !wordsAsked;
  ask.render.task = ask.translation ? "translate" : "transcribe";
  return options;
}

// A Server-Sent Event named by its data's type.
std::string streamEvent(const json& data) {
  return "event: " + data["type"].get<std::string>() + "\ndata: " + jsonText(data) + "\n\n";
}

// The words, each a delta; the transcript's first without a space before it.
std::string deltaEvents(std::span<const Word> words, bool atStart) {
  std::string events;
  for (const Word& word : words) {
    events += streamEvent(
        {{"type", "transcript.text.delta"}, {"delta", (atStart ? "" : " ") + word.word}});
    atStart = false;
  }
  return events;
}

std::string doneEvent(const Transcript& transcript) {
  return streamEvent({{"type", "transcript.text.done"}, {"text", transcript.text}});
}

HttpAnswer streamAnswer(std::string events) {
  HttpAnswer answer;
  answer.body = std::move(events);
  answer.contentType = "text/event-stream";
  answer.headers.emplace_back("Cache-Control", "no-cache");
  return answer;
}

// The transcript as the client asked for it; with stream, as Server-Sent Events: the words,
// each a delta, then the whole text, as the reference's stream sends them.
HttpAnswer transcriptAnswer(const JobRecord& job, const TranscriptionAsk& ask) {
  if (ask.stream) {
    return streamAnswer(deltaEvents(job.transcript.words, true) + doneEvent(job.transcript));
  }
  HttpAnswer answer;
  RenderedTranscript rendered = renderTranscript(job.transcript, ask.render);
  answer.body = std::move(rendered.body);
  answer.contentType = std::move(rendered.contentType);
  return answer;
}

HttpAnswer endedAnswer(const OpenAiParts& parts, StoreResult found, const JobRecord& job,
                       const TranscriptionAsk& ask) {
  if (found == StoreResult::Unavailable) return openAiError(503, "the job store is unavailable");
  if (found == StoreResult::NotFound)
    return openAiError(500, "the transcription's job was deleted");
  if (job.status == JobStatus::Finished) return transcriptAnswer(job, ask);
  if (job.status == JobStatus::Failed) {
    // The part at fault: the phrases when the decoder refused them, else the audio.
    const int status = failureStatus(job.error);
    const std::string param = status >= 500                            ? ""
                              : job.error.starts_with("bad phrases: ") ? "phrases"
                                                                       : "file";
    return openAiError(status, job.error, param);
  }
  return openAiError(
      503, parts.draining ? "the service is stopping" : "the transcription took too long");
}

// Sends the words the job's worker has heard since the last call, and waits for more; once the
// job has ended (or the wait is over), the words not yet sent and the whole text. Nothing is sent
// before the first words: a job refused or failed by then is answered with its status, as
// without stream, and one decoded by another process is answered whole at its end.
void followStream(OpenAiParts& parts, const std::shared_ptr<TranscriptStream>& stream) {
  TranscriptStream& sending = *stream;
  const std::vector<Word> heard = parts.waiters.wordsFrom(sending.id, sending.sent.size());
  if (!heard.empty()) {
    std::string events = deltaEvents(heard, sending.sent.empty());
    for (const Word& word : heard) sending.sent.push_back(word.word);
    if (!sending.begun) {
      sending.exchange->beginAnswer(streamAnswer(std::move(events)));
      sending.begun = true;
    } else {
      sending.exchange->moreAnswer(std::move(events), false);
    }
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      sending.deadline - std::chrono::steady_clock::now());
  const bool mayWait = !sending.exchange->closed() && !parts.draining && left.count() > 0;
  // New words tell that the job is still being decoded: the store is asked only without them.
  JobRecord job;
  const StoreResult found = heard.empty() || !mayWait
                                ? parts.store.find(sending.id, sending.key, job)
                                : StoreResult::Done;
  if (mayWait && (!heard.empty() || (found == StoreResult::Done && !hasEnded(job.status)))) {
    parts.waiters.parked();
    sending.exchange->park(left, [&parts, stream] {
      parts.waiters.resumed();
      followStream(parts, stream);
    });
    return;
  }
  parts.waiters.remove(sending.id, sending.exchange.get());
  sending.ask->following.reset();
  HttpAnswer answer = endedAnswer(parts, found, job, *sending.ask);
  if (!sending.begun) {
    sending.exchange->answer(std::move(answer));
  } else if (found == StoreResult::Done && job.status == JobStatus::Finished) {
    // The words not sent yet, unless what was sent is not where the transcript begins (it was
    // decoded again, differently): the whole text says what was heard.
    const std::vector<Word>& words = job.transcript.words;
    const bool prefix =
        sending.sent.size() <= words.size() &&
        std::equal(sending.sent.begin(), sending.sent.end(), words.begin(),
                   [](const std::string& sent, const Word& word) { return sent == word.word; });
    std::span<const Word> rest;
    if (prefix) rest = std::span<const Word>(words).subspan(sending.sent.size());
    sending.exchange->moreAnswer(
        deltaEvents(rest, sending.sent.empty()) + doneEvent(job.transcript), true);
  } else {
    // An error event in the API's shape ({"error": {...}}), which the SDKs throw.
    sending.exchange->moreAnswer("event: error\ndata: " + answer.body + "\n\n", true);
  }
  if (parts.store.remove(sending.id, sending.key) == StoreResult::Done) {
    parts.jobs.deleted(sending.id);
  }
}

}  // namespace

HttpAnswer openAiError(int status, const std::string& message, const std::string& param,
                       const std::string& code) {
  std::string paramName = param;
  if (paramName.empty()) {
    // "model: you must give a model": the leading name is the parameter.
    const auto colon = message.find(": ");
    const std::string lead = colon == std::string::npos ? "" : message.substr(0, colon);
    for (const char* known : {"model", "response_format", "language", "temperature",
                              "timestamp_granularities", "stream", "phrases"}) {
      if (lead == known) paramName = lead;
    }
  }
  json body{{"error",
             {{"message", message},
              {"type", errorType(status)},
              {"param", nullable(paramName)},
              {"code", nullable(code)}}}};
  return jsonAnswer(status, jsonText(body), message);
}

void shapeApiAnswer(const HttpRequest& request, HttpAnswer& answer) {
  if (request.path != "/v1" && !request.path.starts_with("/v1/")) return;
  if (answer.status == 401) answer.headers.emplace_back("WWW-Authenticate", "Bearer");
  if (answer.status < 400) return;
  const json native = json::parse(answer.body, nullptr, false);
  if (!native.is_object() || !native.contains("error") || !native["error"].is_string()) return;
  std::string message = native["error"].get<std::string>();
  std::string code;
  if (answer.status == 404) {
    // The reference's words for a path it does not serve; the path as sent when it is plain.
    const bool plain =
        request.path.size() <= 200 && std::all_of(request.path.begin(), request.path.end(),
                                                  [](char c) { return c > ' ' && c < 0x7f; });
    message = "Invalid URL (" + request.method + " " + (plain ? request.path : "/v1/...") + ")";
  } else if (answer.status == 405) {
    code = "method_not_allowed";
  }
  HttpAnswer shaped = openAiError(answer.status, message, {}, code);
  answer.body = std::move(shaped.body);
  answer.contentType = std::move(shaped.contentType);
}

std::vector<Route> OpenAiApi::routes() {
  return {
      {"POST", "/v1/audio/transcriptions",
       [this](const RouteCall& call) { transcribe(call, false); }},
      {"POST", "/v1/audio/translations", [this](const RouteCall& call) { transcribe(call, true); }},
      {"GET", "/v1/models", [this](const RouteCall& call) { models(call); }},
      {"GET", "/v1/models/{name}", [this](const RouteCall& call) { models(call); }},
  };
}

// The list of the models served, or (with a name) one of them: any name is served by the
// service's model, so any name the path can hold is found.
void OpenAiApi::models(const RouteCall& call) {
  if (!parts_.keys.current()->check(bearerKey(call.request()))) {
    return call.answer(openAiError(401, "Incorrect API key provided", {}, "invalid_api_key"));
  }
  const auto model = [](const std::string& id) {
    return json{
        {"id", id}, {"object", "model"}, {"created", 0}, {"owned_by", "kel-speech-service"}};
  };
  if (!call.id.empty()) return call.answer(jsonAnswer(200, jsonText(model(call.id))));
  json data = json::array();
  data.push_back(model(parts_.phraseModel ? kPhraseModel : kGeneralModel));
  call.answer(jsonAnswer(200, jsonText(json{{"object", "list"}, {"data", data}})));
}

void OpenAiApi::transcribe(const RouteCall& call, bool translation) {
  if (parts_.draining) return call.answer(openAiError(503, "the service is stopping"));
  const HttpRequest& request = call.request();
  // The key is in the head: a wrong one is refused before any of the body is read.
  const std::string key = bearerKey(request);
  if (key.empty()) {
    return call.answer(openAiError(401,
                                   "no API key: give it as the header Authorization: Bearer <key>",
                                   {}, "invalid_api_key"));
  }
  const auto owner = parts_.keys.current()->check(key);
  if (!owner) {
    return call.answer(openAiError(401, "Incorrect API key provided", {}, "invalid_api_key"));
  }

  auto ask = std::make_shared<TranscriptionAsk>();
  ask->translation = translation;
  UploadForm form;
  form.fields = {{"model", kShortField},
                 {"language", kShortField},
                 {"prompt", kPromptBytes},
                 {"response_format", kShortField},
                 {"temperature", kShortField},
                 {"timestamp_granularities[]", kShortField},
                 {"timestamp_granularities", kShortField},
                 {"stream", kShortField},
                 {"phrases", parts_.phrases.limits().maxBytes}};
  form.ignoreOtherFields = true;
  form.owner = owner;
  form.notAudioStatus = 415;
  form.accept = [ask, &phrases = parts_.phrases](const FormFields& fields) {
    return readAsk(fields, *ask, phrases);
  };
  UploadLimits limits{parts_.maxBodyBytes, AudioLimits{}};
  limits.audio.maxDuration = parts_.maxAudio;
  auto receiver = std::make_shared<UploadReceiver>(
      limits, parts_.store, parts_.keys.current(), parts_.unverified,
      [this, ask, peer = request.remote](const std::string& id) {
        if (ask->stream) ask->following = parts_.waiters.follow(id);
        parts_.jobs.queued(id, peer);
      },
      std::move(form));
  if (const auto refusal = receiver->begin(uploadHead(request)))
    return call.answer(refusalAnswer(*refusal));

  call.exchange->readBody(
      [receiver](const char* data, std::size_t length) { return receiver->feed(data, length); },
      [this, receiver, ask, key = *owner, exchange = call.exchange](BodyEnd end,
                                                                    const std::string& why) {
        const UploadResult result = receiver->finish(end, why);
        if (result.status != 200) return exchange->answer(refusalAnswer(result));
        const std::string id = result.jobId;
        // Answers the ended job (or why there is none) and deletes it: a transcription's job
        // lives only as long as its request.
        const auto conclude = [this, exchange, ask, id, key](StoreResult found,
                                                             const JobRecord& job) {
          exchange->answer(endedAnswer(parts_, found, job, *ask));
          if (parts_.store.remove(id, key) == StoreResult::Done) parts_.jobs.deleted(id);
        };
        parts_.waiters.add(id, exchange);
        if (ask->stream) {
          return followStream(
              parts_,
              std::make_shared<TranscriptStream>(TranscriptStream{
                  exchange, id, key, ask, std::chrono::steady_clock::now() + parts_.syncWait, {}}));
        }
        JobRecord job;
        const StoreResult found = parts_.store.find(id, key, job);
        if (found == StoreResult::Done && !hasEnded(job.status) && !parts_.draining) {
          parts_.waiters.parked();
          exchange->park(parts_.syncWait, [this, exchange, id, key, conclude] {
            parts_.waiters.resumed();
            parts_.waiters.remove(id, exchange.get());
            JobRecord later;
            const StoreResult again = parts_.store.find(id, key, later);
            conclude(again, later);
          });
          return;
        }
        parts_.waiters.remove(id, exchange.get());
        conclude(found, job);
      });
}

}  // namespace kel::service
