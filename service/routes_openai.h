// The OpenAI-compatible API, so that clients and SDKs made for it work unchanged:
//
//   POST /v1/audio/transcriptions   Authorization: Bearer <key>; multipart form: file, model,
//                                   language, prompt, response_format (json, text, srt, vtt,
//                                   verbose_json), temperature, timestamp_granularities[] (word,
//                                   segment), stream, and this service's own phrases
//   POST /v1/audio/translations     the same form without language, timestamp_granularities
//                                   and stream: English speech, whose translation is its
//                                   transcript
//   GET  /v1/models                 the models served
//   GET  /v1/models/{name}          any model name, each served by the service's model
//
// A transcription is synchronous to its client and a job underneath: it is queued in the job
// store like any upload (so it waits its turn, is decoded by any worker of a shared store and
// survives a drain), the request waits parked (no thread) until the job ends, and the job is
// deleted once answered. Errors have the API's shape, {"error": {"message", "type", "param",
// "code"}}. Where this service departs from the reference is said in docs/service.md.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/api_keys.h"
#include "service/job_log.h"
#include "service/job_store.h"
#include "service/request_phrases.h"
#include "service/result_waiters.h"
#include "service/routes.h"
#include "service/upload.h"

namespace kel::service {

// The model every request is served by: free dictation, or the configured phrase set.
inline constexpr const char* kGeneralModel = "kel-general";
inline constexpr const char* kPhraseModel = "kel-phrases";

struct OpenAiParts {
  JobStore& store;
  KeyHolder& keys;
  ResultWaiters& waiters;
  JobLog& jobs;
  UnverifiedSpool& unverified;  // unused by bearer uploads, whose key is known before the body
  const std::atomic<bool>& draining;
  std::uint64_t maxBodyBytes;
  std::chrono::milliseconds maxAudio;
  std::chrono::milliseconds syncWait;  // the longest a transcription waits for its job
  bool phraseModel;                    // the service decodes against a phrase set or grammar
  PhraseCompiler& phrases;             // checks the phrases of requests
};

class OpenAiApi {
 public:
  explicit OpenAiApi(OpenAiParts parts) : parts_(parts) {}
  std::vector<Route> routes();

 private:
  // A translation is a transcription: the one model hears English, whose translation into
  // English is its transcript.
  void transcribe(const RouteCall& call, bool translation);
  void models(const RouteCall& call);

  OpenAiParts parts_;
};

// Every answer of a /v1 path as the API's clients read it: a native error ({"error": "why"},
// from the router or the front end) in the API's shape, and a 401 with WWW-Authenticate.
void shapeApiAnswer(const HttpRequest& request, HttpAnswer& answer);
// The key of an "Authorization: Bearer <key>" header, the scheme in any case; empty when the
// header holds none.
std::string bearerKey(const HttpRequest& request);
// English as a language tag (BCP 47: "en", "en-US", "EN", "en-GB-oxendict") or by its name.
bool isEnglish(std::string_view value);

// The API's error shape: {"error": {"message", "type", "param", "code"}}.
HttpAnswer openAiError(int status, const std::string& message, const std::string& param = {},
                       const std::string& code = {});

}  // namespace kel::service
