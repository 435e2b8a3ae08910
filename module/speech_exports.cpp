// KelSpeech: the upload job on the system's platform and the built-in endpoint. The job reads the
// WAV file in pieces of 1024 bytes; the read-ahead layer takes them from the file system in
// larger ones.
#include "kel.h"
#include "module/built_in_endpoint.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/files_readahead.h"
#include "platform/http.h"
#include "upload/speech_upload.h"

extern "C" KEL_API int32_t KEL_CALL KelSpeech(const KelChar* wavePath, const KelChar* apiKey,
                                              const KelChar* replyPath) {
  using namespace kel::platform;
  ReadAheadFiles files(systemFiles());
  return kel::upload::speechUpload({systemClock(), files, systemHttp()},
                                   kel::module::kBuiltInEndpoint, wavePath, apiKey, replyPath);
}
