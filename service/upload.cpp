/*
 * Receives a multipart upload piece by piece, writes its file part to disk as it arrives and at
 * the end hands it to the store as a job. begin checks the request's head and builds the form
 * parser, whose three callbacks (part starts, data, part ends) share part_ to know where bytes
 * belong; feed drives the parser, and finish gives the answer. begin must have accepted the head
 * before feed is called, since feed uses the parser. A refusal inside a callback is kept in
 * failure_ and returned by finish. Receivers given the same UnverifiedSpool share its limit on
 * file bytes whose key has not arrived.
 */
#include "service/upload.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "service/audio_decoder.h"
#include "service/job_policy.h"
#include "service/utf8.h"

namespace kel::service {
namespace {

namespace fs = std::filesystem;

// Room for any key the library can send (890 bytes) and then some.
constexpr std::size_t kMaxKeyBytes = 1024;
// The multipart boundary may be 1 to 70 characters long.
constexpr std::size_t kMaxBoundaryLength = 70;
// When a 503 may be tried again: a full spool or disk, or every upload slot taken.
constexpr int kRetrySeconds = 10;
// A text part that no rule names is read, and left, up to this many bytes.
constexpr std::size_t kMaxOtherFieldBytes = 4096;

UploadResult refuse(int status, std::string error, int retryAfter = 0, std::string field = {}) {
  return UploadResult{status, {}, std::move(error), retryAfter, std::move(field)};
}

// The whole text must be digits: from_chars takes no leading space or sign, "12a" stops before the
// end, and a number too large for 64 bits sets the error.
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

// Rounds down: 1.5 MiB is shown as 1 MiB.
std::string mib(std::uint64_t bytes) {
  return std::to_string(bytes >> 20) + " MiB";
}

// A write to the spool that failed: a full disk may pass, anything else is the service's fault.
UploadResult spoolFailure(int error) {
  if (error == ENOSPC || error == EDQUOT) {
    return refuse(503, "the upload cannot be stored: the disk is full", kRetrySeconds);
  }
  return refuse(500, std::string("the upload cannot be stored: ") + std::strerror(error));
}

}  // namespace

// All or nothing, without a lock. A failed exchange reloads now, so the limit is tested again on
// the fresh value: with a limit of 100 and 90 held, two callers taking 10 at once end with one at
// 100 and the other refused.
bool UnverifiedSpool::take(std::uint64_t bytes) {
  std::uint64_t now = held_.load();
  do {
    if (now + bytes > limit_) return false;
  } while (!held_.compare_exchange_weak(now, now + bytes));
  return true;
}

// The upload on its way to disk, readable by the service's user only; removed unless it became
// a job.
class UploadReceiver::IncomingFile {
 public:
  explicit IncomingFile(fs::path path) : path_(std::move(path)) {}
  // opened_ keeps a failed open from removing a file this object never had open. Removal takes an
  // error_code so that the destructor does not throw.
  ~IncomingFile() {
    close();
    std::error_code error;
    if (opened_ && !kept_) fs::remove(path_, error);
  }
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;

  bool open() {
    file_ = FileDescriptor(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!file_.valid()) return failed();
    opened_ = true;
    return true;
  }
  // Straight to the file, each piece as it comes, but for the few bytes around a piece's edge
  // that the form reader hands on alone: those wait for the next piece and go with it in one call.
  bool write(const char* data, std::size_t length) {
    if (!file_.valid()) return false;
    // With 10 bytes held, a piece of 200 is only copied, making 210; a further 100 would pass 256,
    // so the held bytes and the new piece go out together, held bytes first to keep the order.
    if (held_ + length <= small_.size()) {
      std::memcpy(small_.data() + held_, data, length);
      held_ += length;
      return true;
    }
    // iovec has no const form; writev only reads from the memory.
    iovec pieces[2] = {{small_.data(), held_}, {const_cast<char*>(data), length}};
    held_ = 0;
    return writeAll(pieces, 2);
  }
  // Writes out the held bytes, then closes the descriptor even if that write failed. The write's
  // error is the one kept; otherwise an error from closing is reported, as a file system may tell
  // of a failed write only then.
  bool close() {
    if (!file_.valid()) return true;
    iovec rest{small_.data(), held_};
    held_ = 0;
    const bool written = writeAll(&rest, 1);
    const int error = file_.reset();
    if (!written) return false;
    if (error == 0) return true;
    error_ = error;
    return false;
  }
  void keep() { kept_ = true; }
  const fs::path& path() const { return path_; }
  int error() const { return error_; }

 private:
  bool failed() {
    error_ = errno;
    return false;
  }
  // Repeats until every piece is written, as writev may take only part. With pieces of 10 and 300
  // and 110 written, the first is used up and the second moves on by 100, leaving 200. The array
  // is changed on the way.
  bool writeAll(iovec* pieces, int count) {
    while (count > 0) {
      if (pieces->iov_len == 0) {
        ++pieces;
        --count;
        continue;
      }
      const ssize_t wrote = ::writev(file_.get(), pieces, count);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) {
        // A return of 0 sets no errno, so one is supplied for failed() to record.
        if (wrote == 0) errno = EIO;
        return failed();
      }
      for (auto left = static_cast<std::size_t>(wrote); left > 0;) {
        const std::size_t taken = std::min(left, pieces->iov_len);
        pieces->iov_base = static_cast<char*>(pieces->iov_base) + taken;
        pieces->iov_len -= taken;
        left -= taken;
        // Moves on only while bytes remain to be accounted for, so it never steps past the last
        // piece; a piece used up exactly is skipped at the top of the outer loop.
        if (pieces->iov_len == 0 && left > 0) {
          ++pieces;
          --count;
        }
      }
    }
    return true;
  }

  fs::path path_;
  FileDescriptor file_;
  // Not initialised: only the first held_ bytes mean anything.
  std::array<char, 256> small_;
  std::size_t held_ = 0;
  bool opened_ = false;
  bool kept_ = false;
  int error_ = 0;
};

// owner_ reads formRules_, as form has been moved from by then, so formRules_ must be declared
// before owner_ in the class. An owner given by the form means that no key is needed and no bytes
// count as unverified.
UploadReceiver::UploadReceiver(UploadLimits limits, FrontDesk& store,
                               std::shared_ptr<const ApiKeys> keys, UnverifiedSpool& spool,
                               std::function<void(const std::string&)> stored, UploadForm form)
    : limits_(limits),
      store_(store),
      stored_(std::move(stored)),
      keys_(std::move(keys)),
      spool_(spool),
      formRules_(std::move(form)),
      owner_(formRules_.owner) {}

// Sets up the state the data callback works with. A name that comes twice adds a second entry
// rather than replacing the first. False means that no rule takes the part, and the caller refuses
// it.
bool UploadReceiver::fieldStarts(const std::string& name) {
  for (const auto& [field, maxBytes] : formRules_.fields) {
    if (field == name) {
      part_ = Part::Field;
      fieldKept_ = true;
      fieldLimit_ = maxBytes;
      fields_.emplace_back(name, std::string());
      return true;
    }
  }
  if (!formRules_.ignoreOtherFields) return false;
  part_ = Part::Field;
  fieldKept_ = false;
  fieldLimit_ = kMaxOtherFieldBytes;
  return true;
}

// Returns what this upload still holds of the shared allowance; keyEnded sets the count to 0 so
// that nothing is given back twice.
UploadReceiver::~UploadReceiver() {
  spool_.give(unverified_);
}

bool UploadReceiver::stop(int status, std::string error, int retryAfter) {
  return stop(refuse(status, std::move(error), retryAfter));
}

// Returns false so that callbacks can end with it, also after ||. The refusal needs a text,
// because feed and conclude recognise a failure by a non-empty error. upload_ is null afterwards.
bool UploadReceiver::stop(UploadResult refusal) {
  failure_ = std::move(refusal);
  // A refused upload's file goes at once, not when its body has ended.
  upload_.reset();
  return false;
}

std::optional<UploadResult> UploadReceiver::begin(const UploadHead& head) {
  const bool chunked = head.transferEncoding.find("chunked") != std::string::npos;
  const bool hasLength = head.contentLength.has_value();
  if (chunked && hasLength) return refuse(400, "Content-Length and Transfer-Encoding both given");
  if (!chunked && !hasLength) {
    return refuse(400, "the request has no Content-Length and no chunked body");
  }
  if (hasLength) {
    const auto length = parseLength(*head.contentLength);
    if (!length) return refuse(400, "the Content-Length is not a number");
    // An announced length over the limit is refused before any of the body is handled or a file
    // opened.
    if (*length > limits_.maxBodyBytes) {
      return refuse(413, "the body of " + std::to_string(*length) +
                             " bytes is over the size limit of " +
                             std::to_string(limits_.maxBodyBytes));
    }
  }
  if (!startsWithNoCase(head.contentType, "multipart/form-data")) {
    return refuse(400, "the body is not a multipart form (multipart/form-data)");
  }
  const std::string boundary = headerParameter(head.contentType, "boundary").value_or("");
  if (boundary.empty() || boundary.size() > kMaxBoundaryLength) {
    return refuse(400, "the form's Content-Type has no boundary of 1 to 70 characters");
  }

  // Only the path is settled here; the file is opened when the file part starts.
  upload_ = std::make_unique<IncomingFile>(store_.incomingPath());
  form_ = std::make_unique<FormParser>(
      boundary,
      [this](const FormPart& header) {
        // Names are echoed in refusals and logged: they are text, or the form is refused.
        if (!isUtf8(header.name)) {
          return stop(400, "a part of the form has a name that is not UTF-8 text");
        }
        if (!isUtf8(header.filename)) {
          return stop(
              refuse(400, "the filename of the form's part '" + header.name + "' is not UTF-8 text",
                     0, header.name));
        }
        if (header.name == "file" && !sawFile_) {
          sawFile_ = true;
          part_ = Part::File;
          return upload_->open() || stop(spoolFailure(upload_->error()));
        }
        // fieldStarts comes last because it changes state. A part with a filename is not taken as
        // a text field and ends as an unknown part.
        if (header.name != "file" && header.name != "apikey" && header.filename.empty() &&
            fieldStarts(header.name)) {
          return true;
        }
        if (header.name == "apikey" && !sawKey_ && !formRules_.owner) {
          sawKey_ = true;
          part_ = Part::Key;
          return true;
        }
        if (header.name == "file" || header.name == "apikey") {
          return stop(400, "the form has the part '" + header.name + "' twice");
        }
        std::string takes = formRules_.owner ? "'file'" : "'file', 'apikey'";
        for (const auto& field : formRules_.fields) takes += ", '" + field.first + "'";
        return stop(400, "the form has an unknown part '" +
                             std::string(utf8Prefix(header.name, 64)) + "'; it takes " + takes);
      },
      [this](const char* data, std::size_t length) {
        if (part_ == Part::File) return spool(data, length);
        if (part_ == Part::Field) {
          // Tested before the subtraction, which would otherwise wrap around. From 4096, a piece
          // of 4000 leaves 96, and a following piece of 100 is refused.
          if (length > fieldLimit_) {
            return stop(400, "the form's part '" +
                                 (fieldKept_ ? fields_.back().first : std::string("?")) +
                                 "' is too long");
          }
          fieldLimit_ -= length;
          if (fieldKept_) fields_.back().second.append(data, length);
          return true;
        }
        if (key_.size() + length > kMaxKeyBytes) return stop(400, "the apikey part is too long");
        key_.append(data, length);
        return true;
      },
      [this] {
        if (part_ == Part::Key) return keyEnded();
        // Checked once the value is whole, since a character may be split between two pieces.
        if (part_ == Part::Field && fieldKept_ && !isUtf8(fields_.back().second)) {
          const std::string& name = fields_.back().first;
          return stop(refuse(400, "the form's part '" + name + "' is not UTF-8 text", 0, name));
        }
        return true;
      });
  return std::nullopt;
}

// The key is checked as soon as its part ends: a wrong key stops the upload before the file
// part (when that comes later) or the rest of it reaches the disk.
bool UploadReceiver::keyEnded() {
  owner_ = keys_->check(key_);
  if (!owner_) return stop(401, "unknown API key");
  spool_.give(unverified_);
  unverified_ = 0;
  return true;
}

bool UploadReceiver::spool(const char* data, std::size_t length) {
  // The allowance is taken before the bytes are written and added to unverified_ only when
  // granted, so the amount given back is the amount taken. Once the owner is known, neither
  // happens.
  if (!owner_ && !spool_.take(length)) {
    return stop(503,
                "uploads whose key has not arrived hold " + mib(spool_.limit()) +
                    " of spool, the limit; an apikey part before the file part is never held back",
                kRetrySeconds);
  }
  if (!owner_) unverified_ += length;
  return upload_->write(data, length) || stop(spoolFailure(upload_->error()));
}

bool UploadReceiver::feed(const char* data, std::size_t length) {
  if (!failure_.error.empty()) return false;
  // A chunked body announces no length: it is cut off as soon as it passes the limit.
  received_ += length;
  // Counts the whole body, boundaries and part headers included, not just the file.
  if (received_ > limits_.maxBodyBytes) {
    return stop(413, "the body is over the size limit of " + std::to_string(limits_.maxBodyBytes) +
                         " bytes");
  }
  if (!form_->feed(data, length)) {
    // The parser also fails when a callback stopped it; that refusal is already in failure_ and
    // must not be replaced by the general one.
    return failure_.error.empty() ? stop(400, "malformed form: " + form_->error()) : false;
  }
  return true;
}

UploadResult UploadReceiver::finish(BodyEnd end, const std::string& why) {
  UploadResult result = conclude(end, why);
  // A refused upload is gone before its answer leaves.
  if (result.status != 200) upload_.reset();
  return result;
}

// The ends that return at once outrank a refusal kept in failure_. The checks after them run from
// the form's shape to the key, then to the audio, and the job is created last.
UploadResult UploadReceiver::conclude(BodyEnd end, const std::string& why) {
  switch (end) {
    case BodyEnd::Complete:
    case BodyEnd::Stopped:
      break;
    case BodyEnd::Late:
      return refuse(408, why);
    case BodyEnd::Broken:
      return refuse(400, why);
    case BodyEnd::Busy:
      return refuse(503, why, kRetrySeconds);
    case BodyEnd::Draining:
      return refuse(503, "the service is stopping");
  }
  // Has to come before any use of upload_, which stop() has emptied.
  if (!failure_.error.empty()) return failure_;
  if (!form_->opened()) return refuse(400, "malformed form: the body has no line of its boundary");
  if (!form_->complete()) return refuse(400, "malformed form: the closing boundary is missing");
  if (!sawFile_) return refuse(400, "the form has no file part");
  if (!sawKey_ && !formRules_.owner) return refuse(400, "the form has no apikey part");
  if (!owner_) return refuse(401, "unknown API key");

  // Up to 256 bytes may still be held in memory; without closing first, the checks below would
  // read a file lacking its end.
  if (!upload_->close()) return spoolFailure(upload_->error());
  // A 16-bit PCM WAV file is judged by its header here, as it always was; a WAV file of another
  // encoding and every other container go to the worker, whose decoder says what they are.
  const WaveCheck wave = inspectWave(upload_->path());
  // Three ways on: a format found is judged against the limits, a damaged WAV file is refused, and
  // a file that is no WAV must look like audio. Another WAV encoding passes all three. The
  // comparison depends on the exact wording of wave.problem: were it changed, FLAC or MP3 files
  // would be refused as bad WAV files.
  if (wave.format) {
    if (const auto refusal = judgeAudio(*wave.format, limits_.audio)) {
      return refuse(refusal->status, refusal->reason);
    }
  } else if (!wave.otherEncoding && wave.problem != "not a RIFF WAVE file") {
    return refuse(400, "the file is not a 16-bit PCM WAV file: " + wave.problem);
  } else if (!wave.otherEncoding && !looksLikeAudio(upload_->path())) {
    return refuse(formRules_.notAudioStatus,
                  "the file is not audio in a format the service reads: not a RIFF WAVE file, "
                  "nor FLAC, MP3, Ogg, WebM, Matroska or MP4");
  }
  // Runs after the audio checks, so the options are appended to a file already inspected, and
  // before create, which is given the same path.
  if (formRules_.accept) {
    auto accepted = formRules_.accept(fields_);
    if (auto* refusal = std::get_if<UploadResult>(&accepted)) return *refusal;
    if (const auto stored = appendJobOptions(upload_->path(), std::get<JobOptions>(accepted));
        !stored) {
      return refuse(500, stored.problem().reason);
    }
  }

  const auto id = store_.create(upload_->path(), *owner_, stored_);
  if (!id) {
    const std::string error = "the job cannot be stored: " + id.problem().reason;
    if (id.problem().retryLater) return refuse(503, error, kRetrySeconds);
    return refuse(500, error);
  }
  // Only after create has succeeded: on each earlier return the file is still unkept, and finish
  // removes it.
  upload_->keep();
  return UploadResult{200, *id, {}, 0, {}};
}

}  // namespace kel::service
