#include "download/file_download.h"

#include "platform/handles.h"

namespace kel::download {

std::int32_t fileDownload(const DownloadPlatform& platform, const KelChar* url,
                          const KelChar* filePath) {
  using namespace platform;
  Files& files = platform.files;
  Http& http = platform.http;

  if (url == nullptr) return KEL_DOWNLOAD_URL_FAILED;
  if (filePath == nullptr) return KEL_DOWNLOAD_FILE_CREATE_FAILED;

  ScopedHttp session(http, http.openSession(kDownloadAgent));
  if (!session) return KEL_DOWNLOAD_SESSION_FAILED;

  ScopedHttp document(http, http.openUrl(session.get(), url, kHttpFlagReload));
  if (!document) return KEL_DOWNLOAD_URL_FAILED;

  // Created only now, so that a URL that cannot be opened leaves the file as it was. A file that
  // cannot be created leaves the document unread; the owners release it.
  ScopedFile file(files, files.open(filePath, FileAccess::ReadWrite, FileShare::ReadWrite,
                                    FileCreation::CreateAlways));
  if (!file) return KEL_DOWNLOAD_FILE_CREATE_FAILED;

  // A client that holds the body may hand each piece out where it lies (readView), as large as
  // it holds it; the piece is then written from there, whole, instead of being copied into the
  // buffer first.
  unsigned char piece[kDownloadPiece];
  for (;;) {
    std::size_t got = 0;
    const void* bytes = nullptr;
    // A body that breaks off leaves in the file what arrived before.
    if (!http.readView(document.get(), piece, sizeof piece, bytes, got)) {
      return KEL_DOWNLOAD_READ_FAILED;
    }
    if (got == 0) break;
    if (!files.write(file.get(), bytes, got)) return KEL_DOWNLOAD_WRITE_FAILED;
  }
  // The file layer may still hold the last writes: only a flush tells whether they arrived.
  if (!files.flush(file.get())) return KEL_DOWNLOAD_WRITE_FAILED;
  return KEL_SUCCESS;
}

}  // namespace kel::download
