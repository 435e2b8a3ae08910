#include "upload/speech_upload.h"

#include "platform/handles.h"
#include "upload/message.h"

namespace kel::upload {
namespace {

constexpr std::size_t kWavePiece = 1024;    // pieces of the WAV file, unless the client offers room
constexpr std::size_t kReplyBuffer = 4096;  // of which at most kReplyBuffer - 1 per read

// The WAV file as the body's source. Each piece is read in one call, which returns it whole
// unless the file ends first: a short read means the file shrank.
class WaveSource final : public platform::BodySource {
 public:
  WaveSource(platform::Files& files, platform::FileHandle wave) : files_(files), wave_(wave) {}

  bool fill(void* buffer, std::size_t count, const void*& data) override {
    std::size_t got = 0;
    // A layer that holds the file's bytes may hand the piece out where it lies.
    failed_ = !files_.readView(wave_, buffer, count, data, got) || got != count;
    return !failed_;
  }
  bool failed() const { return failed_; }

 private:
  platform::Files& files_;
  platform::FileHandle wave_;
  bool failed_ = false;
};

}  // namespace

std::int32_t speechUpload(const UploadPlatform& platform, const Endpoint& endpoint,
                          const KelChar* wavePath, const KelChar* apiKey,
                          const KelChar* replyPath) {
  using namespace platform;
  Files& files = platform.files;
  Http& http = platform.http;

  if (wavePath == nullptr) return KEL_SPEECH_WAVE_OPEN_FAILED;
  if (replyPath == nullptr) return KEL_SPEECH_REPLY_CREATE_FAILED;

  // The message is composed before anything is opened, so that a key that cannot be sent is
  // refused before any traffic.
  UploadMessage message;
  formatBoundary(platform.clock.localTime(), message.token);
  if (!composeBody(apiKey, message)) return KEL_SPEECH_API_KEY_INVALID;

  ScopedFile wave(
      files, files.open(wavePath, FileAccess::Read, FileShare::Read, FileCreation::OpenExisting));
  if (!wave) return KEL_SPEECH_WAVE_OPEN_FAILED;

  ScopedHttp session(http, http.openSession(kUploadAgent));
  if (!session) return KEL_SPEECH_SESSION_FAILED;

  ScopedHttp connection(http,
                        http.connect(session.get(), endpoint.host, endpoint.port, endpoint.scheme));
  if (!connection) return KEL_SPEECH_CONNECT_FAILED;

  ScopedHttp request(
      http, http.openRequest(connection.get(), kUploadVerb, kUploadObjectPath, kUploadAcceptTypes,
                             kHttpFlagReload | kHttpFlagPragmaNoCache));
  if (!request) return KEL_SPEECH_REQUEST_FAILED;

  std::uint64_t waveSize = 0;
  if (!files.size(wave.get(), waveSize)) return KEL_SPEECH_WAVE_READ_FAILED;
  if (!composeHeaders(endpoint, waveSize, message)) return KEL_SPEECH_REQUEST_FAILED;

  // Not examined: a block the client refused shows in the answer, which is stored as any other.
  static_cast<void>(http.addHeaders(request.get(), message.headers.c_str()));

  if (!http.sendRequest(request.get(), message.bodyLength)) return KEL_SPEECH_SEND_FAILED;

  if (!http.write(request.get(), message.narrowPrefix, message.narrowPrefixLength)) {
    return KEL_SPEECH_PREFIX_WRITE_FAILED;
  }

  // Stream the file: the client asks for it piece by piece, and each piece is read where the
  // client wants it (its own buffer, or the piece buffer here). The body carries exactly the
  // announced waveSize bytes: a file that shrank is an error, bytes beyond the announced size (a
  // file that grew) are not sent.
  WaveSource source(files, wave.get());
  unsigned char piece[kWavePiece];
  if (!http.writeFrom(request.get(), source, waveSize, piece, sizeof piece)) {
    return source.failed() ? KEL_SPEECH_WAVE_READ_FAILED : KEL_SPEECH_WAVE_WRITE_FAILED;
  }

  if (!http.write(request.get(), message.narrowSuffix, message.narrowSuffixLength)) {
    return KEL_SPEECH_SUFFIX_WRITE_FAILED;
  }

  if (!http.endRequest(request.get())) return KEL_SPEECH_NO_ANSWER;

  ScopedFile reply(
      files, files.open(replyPath, FileAccess::Write, FileShare::None, FileCreation::CreateAlways));
  if (!reply) return KEL_SPEECH_REPLY_CREATE_FAILED;

  unsigned char replyBuffer[kReplyBuffer];
  for (;;) {
    std::size_t got = 0;
    if (!http.read(request.get(), replyBuffer, sizeof replyBuffer - 1, got)) {
      return KEL_SPEECH_REPLY_READ_FAILED;
    }
    if (got == 0) break;
    if (!files.write(reply.get(), replyBuffer, got)) return KEL_SPEECH_REPLY_WRITE_FAILED;
  }
  return KEL_SUCCESS;
}

}  // namespace kel::upload
