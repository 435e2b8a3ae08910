/*
 * Takes uploads, reports a job's status and result, and deletes jobs. Status, result and deletion
 * first check the API key, then give its digest to the store along with the job's id; an upload
 * leaves the keys to its receiver. For these three a job not found becomes a 404 and a store out
 * of reach a 503. A result request for a job still under way may be parked, and a callback then
 * looks the job up again and answers.
 */
#include "service/routes_native.h"

#include <nlohmann/json.hpp>

#include "service/json_text.h"
#include "service/transcript_format.h"
#include "service/upload.h"
#include "service/utf8.h"

namespace kel::service {
namespace {

using json = nlohmann::ordered_json;

HttpAnswer document(const json& body) {
  return jsonAnswer(200, jsonText(body));
}

json wordsJson(const std::vector<Word>& words) {
  json list = json::array();
  for (const auto& word : words) {
    list.push_back({{"word", word.word}, {"start", word.start}, {"end", word.end}});
  }
  return list;
}

HttpAnswer noSuchJob() {
  return errorAnswer(404, "no such job");
}

// format: the ?format= of the request; json (or none) is the job's own document.
HttpAnswer resultAnswer(JobStore& store, StoreResult found, const JobRecord& job,
                        std::optional<TranscriptFormat> format) {
  if (found == StoreResult::NotFound) return noSuchJob();
  if (found == StoreResult::Unavailable) return storeUnavailable(store);
  // Only a finished job is rendered in the format asked for. In any other state the client gets
  // the JSON document even if it asked for srt, since that carries the status.
  if (format && *format != TranscriptFormat::Json && job.status == JobStatus::Finished) {
    RenderRequest render;
    render.format = *format;
    render.words = true;
    RenderedTranscript rendered = renderTranscript(job.transcript, render);
    HttpAnswer answer;
    answer.body = std::move(rendered.body);
    answer.contentType = std::move(rendered.contentType);
    return answer;
  }
  json body{{"jobID", job.id},
            {"status", statusName(job.status)},
            {"text", job.transcript.text},
            {"words", wordsJson(job.transcript.words)},
            {"duration", job.transcript.duration}};
  if (job.status == JobStatus::Failed) body["error"] = job.error;
  return document(body);
}

}  // namespace

HttpAnswer storeUnavailable(JobStore& store) {
  // Asks the store for the cause, which is added to the reason for the log and not to the client's
  // message. If the store has recovered in the meantime, there is no cause to add.
  const auto healthy = store.health();
  HttpAnswer answer = errorAnswer(503, "the job store is unavailable");
  if (!healthy) answer.reason += ": " + healthy.problem().forLog();
  return answer;
}

// The handlers, and the callback of a parked request, hold this, so the object must outlive the
// routes and the parked exchanges.
std::vector<Route> NativeApi::routes() {
  return {
      {"POST", kUploadPath, [this](const RouteCall& call) { upload(call); }},
      {"GET", "/1/job/status/{id}", [this](const RouteCall& call) { status(call); }},
      {"GET", "/1/job/result/{id}", [this](const RouteCall& call) { result(call); }},
      {"DELETE", "/1/job/{id}", [this](const RouteCall& call) { remove(call); }},
  };
}

// When it returns nothing it has already answered 401, so the caller must return without answering
// again.
std::optional<KeyDigest> NativeApi::owner(const RouteCall& call) {
  auto owner = parts_.keys.current()->check(call.request().param("apikey"));
  if (!owner) call.answer(errorAnswer(401, "unknown API key"));
  return owner;
}

void NativeApi::upload(const RouteCall& call) {
  if (parts_.draining) return call.answer(errorAnswer(503, "the service is stopping"));
  const HttpRequest& request = call.request();
  UploadLimits limits{parts_.maxBodyBytes, AudioLimits{}};
  limits.audio.maxDuration = parts_.maxAudio;
  // The job's "queued" line comes before any worker's line of it: the store tells it before a
  // worker of this process can take the job.
  UploadForm form;
  // Takes the compiler's own limit on the text, so that the two cannot drift apart.
  form.fields = {{"phrases", parts_.phrases.limits().maxBytes}};
  form.accept = [&phrases = parts_.phrases](
                    const FormFields& fields) -> std::variant<JobOptions, UploadResult> {
    JobOptions options;
    for (const auto& [name, value] : fields) {
      if (name != "phrases") continue;
      std::string problem;
      // Compiled here to check the list, which also leaves it in the compiler's cache. The grammar
      // itself is not used: the job carries the text as it was sent.
      if (!phrases.compile(value, problem)) return UploadResult{400, {}, problem, 0, {}};
      options.phrases = value;
    }
    return options;
  };
  // Shared because both callbacks given to readBody hold it, and they can run after this method
  // has returned.
  auto receiver = std::make_shared<UploadReceiver>(
      limits, parts_.store, parts_.keys.current(), parts_.unverified,
      [this, peer = request.remote](const std::string& id) { parts_.jobs.queued(id, peer); },
      std::move(form));
  // A request refused on its head alone is answered before readBody is called.
  if (const auto refusal = receiver->begin(uploadHead(request))) {
    return call.answer(errorAnswer(refusal->status, refusal->error));
  }
  // The first callback passes each piece on and returns what feed says of it; the second closes
  // the upload and gives the one answer.
  call.exchange->readBody(
      [receiver](const char* data, std::size_t length) { return receiver->feed(data, length); },
      [receiver, exchange = call.exchange](BodyEnd end, const std::string& why) {
        UploadResult result = receiver->finish(end, why);
        if (result.status != 200) {
          // A 503's Retry-After is the front end's: from what is waiting.
          return exchange->answer(errorAnswer(result.status, result.error));
        }
        HttpAnswer answer = document(json{{"jobID", result.jobId}});
        answer.jobId = result.jobId;
        exchange->answer(std::move(answer));
      });
}

void NativeApi::status(const RouteCall& call) {
  const auto key = owner(call);
  if (!key) return;
  JobRecord job;
  // Both failures return from within the switch, so job is read below only after Done.
  switch (parts_.store.find(call.id, *key, job)) {
    case StoreResult::NotFound:
      return call.answer(noSuchJob());
    case StoreResult::Unavailable:
      return call.answer(storeUnavailable(parts_.store));
    case StoreResult::Done:
      break;
  }
  json body{{"jobID", job.id}, {"status", statusName(job.status)}};
  if (job.status == JobStatus::Failed) body["error"] = job.error;
  call.answer(document(body));
}

void NativeApi::result(const RouteCall& call) {
  const auto key = owner(call);
  if (!key) return;
  std::optional<TranscriptFormat> format;
  // A missing or empty format leaves the variable unset, which resultAnswer treats as JSON.
  if (const std::string name = call.request().param("format"); !name.empty()) {
    format = transcriptFormatNamed(name);
    if (!format) {
      // The name is the client's own text and may be long, so only its beginning is quoted.
      return call.answer(
          errorAnswer(400, "the format '" + std::string(utf8Prefix(name, 32)) +
                               "' is not one of json, text, srt, vtt, verbose_json"));
    }
  }
  const auto& exchange = call.exchange;
  const std::string& id = call.id;
  // Listed before the look-up, so that an end between the two is not missed.
  parts_.waiters.add(id, exchange);
  JobRecord job;
  const StoreResult found = parts_.store.find(id, *key, job);
  // Waits only for a job that was found and has not ended, while the service is not stopping and
  // waiting is turned on. With a resultWait of 0 a running job is answered at once with its
  // present status.
  if (found == StoreResult::Done && !hasEnded(job.status) && !parts_.draining &&
      parts_.resultWait.count() > 0) {
    // Counted before parking, so that the callback's resumed() cannot come first and take the
    // count below zero.
    parts_.waiters.parked();
    // The exchange, id and key are captured as copies, because the references used here end with
    // this method.
    exchange->park(parts_.resultWait, [this, exchange, id, key = *key, format] {
      parts_.waiters.resumed();
      parts_.waiters.remove(id, exchange.get());
      JobRecord later;
      // The job may have ended, been deleted or still be running by now, so it is looked up
      // afresh. Whatever is found is the answer; there is no second wait.
      const StoreResult again = parts_.store.find(id, key, later);
      exchange->answer(resultAnswer(parts_.store, again, later, format));
    });
    return;
  }
  // The request did not park, so its entry in the list must be taken back here.
  parts_.waiters.remove(id, exchange.get());
  call.answer(resultAnswer(parts_.store, found, job, format));
}

void NativeApi::remove(const RouteCall& call) {
  const auto key = owner(call);
  if (!key) return;
  switch (parts_.store.remove(call.id, *key)) {
    case StoreResult::NotFound:
      return call.answer(noSuchJob());
    case StoreResult::Unavailable:
      return call.answer(storeUnavailable(parts_.store));
    case StoreResult::Done:
      break;
  }
  parts_.jobs.deleted(call.id);
  // Woken after the store has removed the job, so that a parked result request looks it up again
  // now and does not sit out its wait.
  parts_.waiters.wake(call.id);
  call.answer(document(json{{"jobID", call.id}, {"status", "deleted"}}));
}

}  // namespace kel::service
