// KelSpeech: the upload job on the system's platform and the built-in endpoint.
#include "kel.h"
#include "module/endpoint.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/http.h"

extern "C" KEL_API int32_t KEL_CALL KelSpeech(const KelChar* wavePath, const KelChar* apiKey,
                                              const KelChar* replyPath) {
  using namespace kel::platform;
  return kel::upload::speechUpload({systemClock(), systemFiles(), systemHttp()},
                                   kel::module::kServiceEndpoint, wavePath, apiKey, replyPath);
}
