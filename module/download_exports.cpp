// KelSpeechFileDownload: the download job on the system's platform. The job writes the document
// in pieces of at most 512 bytes; the gathering layer passes them to the file system in larger
// ones.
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
