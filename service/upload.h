// The upload of a recording: the multipart form of the library, received straight to disk and
// checked before it becomes a job. The HTTP side feeds the body piece by piece; nothing holds
// the whole body in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "service/api_keys.h"
#include "service/form_parser.h"
#include "service/job_store.h"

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

// What the upload needs of the request head.
struct UploadHead {
  std::optional<std::string> contentLength;  // the header's value, when given
  std::string transferEncoding;
  std::string contentType;
};

class UploadReceiver {
 public:
  UploadReceiver(UploadLimits limits, JobStore& store);
  ~UploadReceiver();
  UploadReceiver(const UploadReceiver&) = delete;
  UploadReceiver& operator=(const UploadReceiver&) = delete;

  // Checks the head before any of the body is read; a refusal when it cannot be an upload.
  std::optional<UploadResult> begin(const UploadHead& head);
  // Takes the next piece of the body; false once the upload is refused (finish says why).
  bool feed(const char* data, std::size_t length);
  // After the body: complete tells whether it arrived to its end. Checks the key and the file
  // and makes the job.
  UploadResult finish(bool complete, const ApiKeys& keys);

 private:
  bool stop(int status, std::string error);
  UploadResult conclude(bool complete, const ApiKeys& keys);

  class IncomingFile;
  enum class Part { File, Key };

  UploadLimits limits_;
  JobStore& store_;
  std::unique_ptr<IncomingFile> upload_;
  std::unique_ptr<FormParser> form_;
  Part part_ = Part::File;
  bool sawFile_ = false;
  bool sawKey_ = false;
  std::string key_;
  std::uint64_t received_ = 0;
  UploadResult failure_;
};

}  // namespace kel::service
