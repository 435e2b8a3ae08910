// The speech upload: sends a WAV file and an API key to the recognition service as a multipart
// form and stores the service's reply in a file.
#pragma once

#include <cstdint>

#include "kel.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/http.h"
#include "upload/endpoint.h"

namespace kel::upload {

// The platform services the upload uses.
struct UploadPlatform {
  platform::Clock& clock;
  platform::Files& files;
  platform::Http& http;
};

inline constexpr KelChar kUploadAgent[] = u"Tavrix - Kel Voice Upload";

// Sends the file at wavePath with apiKey to the endpoint and stores the answer's body at
// replyPath. Returns KEL_SUCCESS or the KelSpeechStatus of the step that failed.
std::int32_t speechUpload(const UploadPlatform& platform, const Endpoint& endpoint,
                          const KelChar* wavePath, const KelChar* apiKey, const KelChar* replyPath);

}  // namespace kel::upload
