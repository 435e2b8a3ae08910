// The native API: upload a recording, then ask for its job's status and result, or delete it.
//
//   POST   /1/api/async/recognizespeech/v1    multipart form: file (RIFF WAVE, 16-bit PCM,
//                                             16 kHz or more) and apikey; answers {"jobID"}
//   GET    /1/job/status/{id}?apikey=<key>    {"jobID", "status"}
//   GET    /1/job/result/{id}?apikey=<key>    waits a bounded time for the job, then
//                                             {"jobID", "status", "text", "words"}; with
//                                             ?format= text, srt, vtt or verbose_json, a
//                                             finished job's transcript in that format
//   DELETE /1/job/{id}?apikey=<key>           deletes the job, its audio and its result
//
// Errors are {"error": "<why>"}. A job is seen only with the key that created it: another key
// gets 404, as a job that does not exist.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "service/api_keys.h"
#include "service/job_log.h"
#include "service/job_store.h"
#include "service/request_phrases.h"
#include "service/result_waiters.h"
#include "service/routes.h"
#include "service/upload.h"

namespace kel::service {

// What the native routes use.
struct NativeApiParts {
  JobStore& store;
  KeyHolder& keys;
  ResultWaiters& waiters;
  JobLog& jobs;
  UnverifiedSpool& unverified;        // the spool of uploads whose key has not arrived
  PhraseCompiler& phrases;            // checks the phrases an upload brings
  const std::atomic<bool>& draining;  // the service is stopping: no new uploads
  std::uint64_t maxBodyBytes;
  std::chrono::milliseconds maxAudio;    // the longest audio taken
  std::chrono::milliseconds resultWait;  // longest wait of a result request
};

class NativeApi {
 public:
  explicit NativeApi(NativeApiParts parts) : parts_(parts) {}
  std::vector<Route> routes();

 private:
  void upload(const RouteCall& call);
  void status(const RouteCall& call);
  void result(const RouteCall& call);
  void remove(const RouteCall& call);

  // The digest of the request's key; nothing after answering 401.
  std::optional<KeyDigest> owner(const RouteCall& call);

  NativeApiParts parts_;
};

// The answer to a request the job store could not serve now: 503, its cause in the log only.
HttpAnswer storeUnavailable(JobStore& store);

}  // namespace kel::service
