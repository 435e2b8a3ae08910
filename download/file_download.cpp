#include "download/file_download.h"

#include "platform/handles.h"

namespace kel::download {
namespace {

// The file the body is written to.
class BodyFile final : public platform::BodySink {
 public:
  BodyFile(platform::Files& files, platform::FileHandle file) : files_(files), file_(file) {}

  bool take(const void* data, std::size_t count) override {
    failed_ = !files_.write(file_, data, count);
    return !failed_;
  }
  bool failed() const { return failed_; }

 private:
  platform::Files& files_;
  platform::FileHandle file_;
  bool failed_ = false;
};

}  // namespace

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

  // The client hands the body over piece by piece, each where it holds it (its own buffer, or the
  // piece buffer here), and each piece is written as it came. A body that breaks off leaves in
  // the file what arrived before.
  BodyFile sink(files, file.get());
  unsigned char piece[kDownloadPiece];
  if (!http.readTo(document.get(), sink, piece, sizeof piece)) {
    return sink.failed() ? KEL_DOWNLOAD_WRITE_FAILED : KEL_DOWNLOAD_READ_FAILED;
  }
  // The file layer may still hold the last writes: only a flush tells whether they arrived.
  if (!files.flush(file.get())) return KEL_DOWNLOAD_WRITE_FAILED;
  return KEL_SUCCESS;
}

}  // namespace kel::download
