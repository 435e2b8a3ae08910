// KelSpeechFileDownload: the download job on the system's platform. The job writes the document
// in the pieces the HTTP client hands out; the gathering layer joins small ones into 64 KiB writes
// and passes larger ones on as they are.
#include "download/file_download.h"
#include "kel.h"
#include "platform/files.h"
#include "platform/files_gather.h"
#include "platform/http.h"

extern "C" KEL_API int32_t KEL_CALL KelSpeechFileDownload(const KelChar* url,
                                                          const KelChar* filePath) {
  using namespace kel::platform;
  GatheringFiles files(systemFiles());
  return kel::download::fileDownload({files, systemHttp()}, url, filePath);
}
