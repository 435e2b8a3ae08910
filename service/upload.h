// The upload of a recording: the multipart form of the library, received straight to disk and
// checked before it becomes a job. The HTTP side feeds the body piece by piece; nothing holds
// the whole body in memory.
//
// What an upload may cost before its key is known: when the apikey part comes before the file
// part, a wrong key is refused before any audio is stored. When it comes after (the library's
// order), the file is spooled while the key is unknown: one such upload at most --max-body, and
// all of them together at most the UnverifiedSpool's bound (4 x --max-body); an upload that would
// pass it is refused with 503 and Retry-After. A refused upload's file is removed before its
// answer leaves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "service/api_keys.h"
#include "service/form_parser.h"
#include "service/http_front.h"
#include "service/job_options.h"
#include "service/job_store.h"
#include "service/wave_file.h"

namespace kel::service {

inline constexpr const char* kUploadPath = "/1/api/async/recognizespeech/v1";

// The outcome of an upload: a new job, or an HTTP status with the reason.
struct UploadResult {
  int status = 200;
  std::string jobId;
  std::string error;
  int retryAfter = 0;  // nonzero for a 503 when trying again may pass (the answer's Retry-After
                       // is the front end's, from what is waiting)
  std::string field;   // the form's part at fault, when one is ("language")
};

// The spool that uploads whose key is not yet checked hold at once, shared by the uploads of
// one service.
class UnverifiedSpool {
 public:
  explicit UnverifiedSpool(std::uint64_t limit) : limit_(limit) {}
  std::uint64_t limit() const { return limit_; }
  std::uint64_t held() const { return held_.load(); }
  // Takes bytes of the bound; false (taking nothing) when they would pass it.
  bool take(std::uint64_t bytes);
  void give(std::uint64_t bytes) { held_ -= bytes; }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> held_{0};
};

struct UploadLimits {
  std::uint64_t maxBodyBytes = 0;
  AudioLimits audio;
};

// The text parts of a form, by name in the order they came (a name may come more than once).
using FormFields = std::vector<std::pair<std::string, std::string>>;

// What a form holds beside its file part, and where its key comes from. The library's form
// (the default) is a file and an apikey part, nothing else.
struct UploadForm {
  // Text parts taken, each with the most bytes it may hold.
  std::vector<std::pair<std::string, std::size_t>> fields;
  bool ignoreOtherFields = false;  // other text parts are read (bounded) and left unused
  // The key came in the request head: the form has no apikey part.
  std::optional<KeyDigest> owner;
  int notAudioStatus = 400;  // the answer to a file that begins as no audio container does
  // Once the form has arrived, before it becomes a job: the job's options from the fields, or
  // the refusal of the upload.
  std::function<std::variant<JobOptions, UploadResult>(const FormFields&)> accept;
};

// What the upload needs of the request head.
struct UploadHead {
  std::optional<std::string> contentLength;  // the header's value, when given
  std::string transferEncoding;
  std::string contentType;
};

class UploadReceiver {
 public:
  // keys are those in force when the upload began; spool bounds it until its key is checked.
  // stored is called with the new job's id once the store keeps it (see FrontDesk::create).
  UploadReceiver(UploadLimits limits, FrontDesk& store, std::shared_ptr<const ApiKeys> keys,
                 UnverifiedSpool& spool, std::function<void(const std::string& id)> stored = {},
                 UploadForm form = {});
  ~UploadReceiver();
  UploadReceiver(const UploadReceiver&) = delete;
  UploadReceiver& operator=(const UploadReceiver&) = delete;

  // Checks the head before any of the body is read; a refusal when it cannot be an upload.
  std::optional<UploadResult> begin(const UploadHead& head);
  // Takes the next piece of the body; false once the upload is refused (finish says why).
  bool feed(const char* data, std::size_t length);
  // After the body, told how it ended (and why, from the HTTP side): checks the key and the
  // file and makes the job.
  UploadResult finish(BodyEnd end, const std::string& why);

 private:
  bool stop(int status, std::string error, int retryAfter = 0);
  bool stop(UploadResult refusal);
  bool spool(const char* data, std::size_t length);
  bool keyEnded();
  UploadResult conclude(BodyEnd end, const std::string& why);

  class IncomingFile;
  bool fieldStarts(const std::string& name);
  enum class Part { None, File, Key, Field };

  UploadLimits limits_;
  FrontDesk& store_;
  std::function<void(const std::string& id)> stored_;
  std::shared_ptr<const ApiKeys> keys_;
  UnverifiedSpool& spool_;
  std::unique_ptr<IncomingFile> upload_;
  std::unique_ptr<FormParser> form_;
  Part part_ = Part::None;
  bool sawFile_ = false;
  bool sawKey_ = false;
  std::string key_;
  UploadForm formRules_;
  FormFields fields_;
  std::size_t fieldLimit_ = 0;      // the bytes the current field part may still take
  bool fieldKept_ = false;          // the current field part is one of formRules_.fields
  std::optional<KeyDigest> owner_;  // once the key part has ended and its key is accepted
  std::uint64_t unverified_ = 0;    // spool taken of the UnverifiedSpool
  std::uint64_t received_ = 0;
  UploadResult failure_;
};

}  // namespace kel::service
