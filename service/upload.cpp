#include "service/upload.h"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <httplib.h>

#include "service/form_parser.h"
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

bool isChunked(const httplib::Request& request) {
  const std::string coding = request.get_header_value("Transfer-Encoding");
  return coding.find("chunked") != std::string::npos;
}

std::optional<std::uint64_t> parseLength(const std::string& text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [last, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc{} || last != end) return std::nullopt;
  return value;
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

// The upload on its way to disk; removed unless it became a job.
class IncomingFile {
 public:
  explicit IncomingFile(fs::path path) : path_(std::move(path)) {}
  ~IncomingFile() {
    close();
    std::error_code error;
    if (!kept_) fs::remove(path_, error);
  }
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;

  bool open() {
    file_.reset(std::fopen(path_.c_str(), "wb"));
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
  bool kept_ = false;
};

}  // namespace

UploadResult receiveUpload(const httplib::Request& request, const httplib::ContentReader& reader,
                           const UploadLimits& limits, const ApiKeys& keys, JobStore& store) {
  const bool chunked = isChunked(request);
  const bool hasLength = request.has_header("Content-Length");
  if (chunked && hasLength) return refuse(400, "Content-Length and Transfer-Encoding both given");
  if (!chunked && !hasLength) return refuse(400, "the request has no Content-Length");
  if (hasLength) {
    const auto length = parseLength(request.get_header_value("Content-Length"));
    if (!length) return refuse(400, "the Content-Length is not a number");
    if (*length > limits.maxBodyBytes) return refuse(413, "the body is over the size limit");
  }
  const std::string boundary = boundaryOf(request.get_header_value("Content-Type"));
  if (!request.is_multipart_form_data() || boundary.empty() ||
      boundary.size() > kMaxBoundaryLength) {
    return refuse(400, "the body is not a multipart form with a boundary");
  }

  enum class Part { File, Key };
  Part part = Part::File;
  bool sawFile = false;
  bool sawKey = false;
  std::string key;
  UploadResult failure;
  auto stop = [&](int status, std::string error) {
    failure = refuse(status, std::move(error));
    return false;
  };

  IncomingFile upload(store.incomingPath());
  FormParser form(
      boundary,
      [&](const FormPart& header) {
        if (header.name == "file" && !sawFile) {
          sawFile = true;
          part = Part::File;
          if (!upload.open()) return stop(500, "the upload cannot be stored");
          return true;
        }
        if (header.name == "apikey" && !sawKey) {
          sawKey = true;
          part = Part::Key;
          return true;
        }
        if (header.name == "file" || header.name == "apikey") {
          return stop(400, "the form has the part '" + header.name + "' twice");
        }
        return stop(400, "the form has an unknown part");
      },
      [&](const char* data, std::size_t length) {
        if (part == Part::File) {
          if (!upload.write(data, length)) return stop(500, "the upload cannot be stored");
        } else {
          if (key.size() + length > kMaxKeyBytes) return stop(400, "the apikey part is too long");
          key.append(data, length);
        }
        return true;
      });

  // The library would parse a multipart body itself, with no bound on a chunked one; it decides
  // by the request's Content-Type when the body is read. Without it, the raw body comes here and
  // every byte is counted. The request is the library's own non-const object.
  const_cast<httplib::Request&>(request).headers.erase("Content-Type");
  std::uint64_t received = 0;
  const bool read = reader([&](const char* data, std::size_t length) {
    // A chunked body announces no length: it is cut off as soon as it passes the limit.
    received += length;
    if (received > limits.maxBodyBytes) return stop(413, "the body is over the size limit");
    if (!form.feed(data, length)) {
      return failure.error.empty() ? stop(400, "malformed form: " + form.error()) : false;
    }
    return true;
  });
  if (!failure.error.empty()) return failure;
  if (!read) return refuse(400, "the body ended before its Content-Length");
  if (!form.complete()) return refuse(400, "malformed form: the closing boundary is missing");
  if (!sawFile) return refuse(400, "the form has no file part");
  if (!sawKey) return refuse(400, "the form has no apikey part");

  const auto owner = keys.check(key);
  if (!owner) return refuse(401, "unknown API key");

  if (!upload.close()) return refuse(500, "the upload cannot be stored");
  const WaveCheck wave = inspectWave(upload.path());
  if (!wave.format) return refuse(400, "the file is not a 16-bit PCM WAV file: " + wave.problem);

  std::string problem;
  bool unavailable = false;
  const auto id = store.create(upload.path(), *owner, unavailable, problem);
  if (!id) return refuse(unavailable ? 503 : 500, "the job cannot be stored: " + problem);
  upload.keep();
  return UploadResult{200, *id, {}};
}

}  // namespace kel::service
