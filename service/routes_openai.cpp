#include "service/routes_openai.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <memory>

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

// The transcript as the client asked for it; with stream, as Server-Sent Events.
HttpAnswer transcriptAnswer(const JobRecord& job, const TranscriptionAsk& ask) {
  HttpAnswer answer;
  if (ask.stream) {
    // The transcript's words, each a delta, then the whole text: the events of the reference's
    // stream, sent once the job has ended.
    std::string events;
    const auto event = [&](const json& data) {
      events += "event: " + data["type"].get<std::string>() + "\ndata: " + jsonText(data) + "\n\n";
    };
    bool first = true;
    for (const Word& word : job.transcript.words) {
      event({{"type", "transcript.text.delta"}, {"delta", (first ? "" : " ") + word.word}});
      first = false;
    }
    event({{"type", "transcript.text.done"}, {"text", job.transcript.text}});
    answer.body = std::move(events);
    answer.contentType = "text/event-stream";
    answer.headers.emplace_back("Cache-Control", "no-cache");
    return answer;
  }
  RenderedTranscript rendered = renderTranscript(job.transcript, ask.render);
  answer.body = std::move(rendered.body);
  answer.contentType = std::move(rendered.contentType);
  return answer;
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
      [this, peer = request.remote](const std::string& id) { parts_.jobs.queued(id, peer); },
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
          if (found == StoreResult::Unavailable) {
            exchange->answer(openAiError(503, "the job store is unavailable"));
          } else if (found == StoreResult::NotFound) {
            exchange->answer(openAiError(500, "the transcription's job was deleted"));
          } else if (job.status == JobStatus::Finished) {
            exchange->answer(transcriptAnswer(job, *ask));
          } else if (job.status == JobStatus::Failed) {
            // The part at fault: the phrases when the decoder refused them, else the audio.
            const int status = failureStatus(job.error);
            const std::string param = status >= 500                            ? ""
                                      : job.error.starts_with("bad phrases: ") ? "phrases"
                                                                               : "file";
            exchange->answer(openAiError(status, job.error, param));
          } else {
            exchange->answer(openAiError(503, parts_.draining ? "the service is stopping"
                                                              : "the transcription took too long"));
          }
          if (parts_.store.remove(id, key) == StoreResult::Done) parts_.jobs.deleted(id);
        };
        parts_.waiters.add(id, exchange);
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
