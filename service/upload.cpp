#include "service/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>

#include "service/wave_file.h"

namespace kel::service {
namespace {

namespace fs = std::filesystem;

// Room for any key the library can send (890 bytes) and then some.
constexpr std::size_t kMaxKeyBytes = 1024;
// The multipart boundary may be 1 to 70 characters long.
constexpr std::size_t kMaxBoundaryLength = 70;

UploadResult refuse(int status, std::string error) {
  return UploadResult{status, {}, std::move(error)};
}

std::optional<std::uint64_t> parseLength(const std::string& text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [last, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc{} || last != end) return std::nullopt;
  return value;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// The boundary parameter of a multipart/form-data Content-Type line, or empty.
std::string boundaryOf(const std::string& contentType) {
  const auto at = contentType.find("boundary=");
  if (at == std::string::npos) return {};
  std::string boundary = contentType.substr(at + 9);
  if (const auto end = boundary.find(';'); end != std::string::npos) boundary.resize(end);
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
    boundary = boundary.substr(1, boundary.size() - 2);
  }
  return boundary;
}

}  // namespace

// The upload on its way to disk, readable by the service's user only; removed unless it became
// a job.
class UploadReceiver::IncomingFile {
 public:
  explicit IncomingFile(fs::path path) : path_(std::move(path)) {}
  ~IncomingFile() {
    close();
    std::error_code error;
    if (opened_ && !kept_) fs::remove(path_, error);
  }
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;

  bool open() {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    opened_ = true;
    file_.reset(::fdopen(fd, "wb"));
    if (!file_) ::close(fd);
    return file_ != nullptr;
  }
  bool write(const char* data, std::size_t length) {
    return file_ && std::fwrite(data, 1, length, file_.get()) == length;
  }
  bool close() { return !file_ || std::fclose(file_.release()) == 0; }
  void keep() { kept_ = true; }
  const fs::path& path() const { return path_; }

 private:
  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  fs::path path_;
  std::unique_ptr<std::FILE, Closer> file_;
  bool opened_ = false;
  bool kept_ = false;
};

UploadReceiver::UploadReceiver(UploadLimits limits, JobStore& store)
    : limits_(limits), store_(store) {}

UploadReceiver::~UploadReceiver() = default;

bool UploadReceiver::stop(int status, std::string error) {
  failure_ = refuse(status, std::move(error));
  return false;
}

std::optional<UploadResult> UploadReceiver::begin(const UploadHead& head) {
  const bool chunked = head.transferEncoding.find("chunked") != std::string::npos;
  const bool hasLength = head.contentLength.has_value();
  if (chunked && hasLength) return refuse(400, "Content-Length and Transfer-Encoding both given");
  if (!chunked && !hasLength) return refuse(400, "the request has no Content-Length");
  if (hasLength) {
    const auto length = parseLength(*head.contentLength);
    if (!length) return refuse(400, "the Content-Length is not a number");
    if (*length > limits_.maxBodyBytes) return refuse(413, "the body is over the size limit");
  }
  const std::string boundary = boundaryOf(head.contentType);
  if (!startsWithNoCase(head.contentType, "multipart/form-data") || boundary.empty() ||
      boundary.size() > kMaxBoundaryLength) {
    return refuse(400, "the body is not a multipart form with a boundary");
  }

  upload_ = std::make_unique<IncomingFile>(store_.incomingPath());
  form_ = std::make_unique<FormParser>(
      boundary,
      [this](const FormPart& header) {
        if (header.name == "file" && !sawFile_) {
          sawFile_ = true;
          part_ = Part::File;
          if (!upload_->open()) return stop(500, "the upload cannot be stored");
          return true;
        }
        if (header.name == "apikey" && !sawKey_) {
          sawKey_ = true;
          part_ = Part::Key;
          return true;
        }
        if (header.name == "file" || header.name == "apikey") {
          return stop(400, "the form has the part '" + header.name + "' twice");
        }
        return stop(400, "the form has an unknown part");
      },
      [this](const char* data, std::size_t length) {
        if (part_ == Part::File) {
          if (!upload_->write(data, length)) return stop(500, "the upload cannot be stored");
        } else {
          if (key_.size() + length > kMaxKeyBytes) {
            return stop(400, "the apikey part is too long");
          }
          key_.append(data, length);
        }
        return true;
      });
  return std::nullopt;
}

bool UploadReceiver::feed(const char* data, std::size_t length) {
  if (!failure_.error.empty()) return false;
  // A chunked body announces no length: it is cut off as soon as it passes the limit.
  received_ += length;
  if (received_ > limits_.maxBodyBytes) return stop(413, "the body is over the size limit");
  if (!form_->feed(data, length)) {
    return failure_.error.empty() ? stop(400, "malformed form: " + form_->error()) : false;
  }
  return true;
}

UploadResult UploadReceiver::finish(bool complete, const ApiKeys& keys) {
  UploadResult result = conclude(complete, keys);
  // A refused upload is gone before its answer leaves.
  if (result.status != 200) upload_.reset();
  return result;
}

UploadResult UploadReceiver::conclude(bool complete, const ApiKeys& keys) {
  if (!failure_.error.empty()) return failure_;
  if (!complete) return refuse(400, "the body ended before its Content-Length");
  if (!form_->complete()) return refuse(400, "malformed form: the closing boundary is missing");
  if (!sawFile_) return refuse(400, "the form has no file part");
  if (!sawKey_) return refuse(400, "the form has no apikey part");

  const auto owner = keys.check(key_);
  if (!owner) return refuse(401, "unknown API key");

  if (!upload_->close()) return refuse(500, "the upload cannot be stored");
  const WaveCheck wave = inspectWave(upload_->path());
  if (!wave.format) return refuse(400, "the file is not a 16-bit PCM WAV file: " + wave.problem);

  std::string problem;
  bool unavailable = false;
  const auto id = store_.create(upload_->path(), *owner, unavailable, problem);
  if (!id) {
    return refuse(unavailable ? 503 : 500, "the job cannot be stored: " + problem);
  }
  upload_->keep();
  return UploadResult{200, *id, {}};
}

}  // namespace kel::service
