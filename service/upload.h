// The upload of a recording: the multipart form of the library, received straight to disk and
// checked before it becomes a job.
#pragma once

#include <cstdint>
#include <string>

#include "service/api_keys.h"
#include "service/job_store.h"

namespace httplib {
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace kel::service {

inline constexpr const char* kUploadPath = "/1/api/async/recognizespeech/v1";

// The outcome of an upload: a new job, or an HTTP status with the reason.
struct UploadResult {
  int status = 200;
  std::string jobId;
  std::string error;
};

struct UploadLimits {
  std::uint64_t maxBodyBytes = 0;
};

UploadResult receiveUpload(const httplib::Request& request, const httplib::ContentReader& reader,
                           const UploadLimits& limits, const ApiKeys& keys, JobStore& store);

}  // namespace kel::service
