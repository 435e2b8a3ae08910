/*
 * Writes a job's options behind its audio and reads them back before decoding. appendJobOptions()
 * adds JSON and a fixed-size footer to the file; readJobOptions() starts from that footer at the
 * end and works back to where the audio stops. recognizeJob() turns the result into a request for
 * the recognizer, or into a refusal without calling it.
 */
#include "service/job_options.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "service/json_text.h"

namespace kel::service {
namespace {

constexpr char kMagic[] = "KELOPTS1";
// The array also holds a closing NUL; this count leaves it out, so the NUL is neither written nor
// compared.
constexpr std::size_t kMagicBytes = 8;
constexpr std::size_t kFooterBytes = 8 + kMagicBytes;
constexpr std::uint64_t kMaxOptionsBytes = 1 << 20;

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

}  // namespace

Outcome<> appendJobOptions(const std::filesystem::path& file, const JobOptions& options) {
  if (options.empty()) return {};
  const std::string json = jsonText(nlohmann::json{{"phrases", options.phrases}});
  unsigned char footer[kFooterBytes];
  std::uint64_t length = json.size();
  // Lowest byte first, whatever the machine's order: a length of 300 (0x12C) is stored as 2C 01
  // and six zero bytes.
  for (std::size_t i = 0; i < 8; ++i) footer[i] = static_cast<unsigned char>(length >> (8 * i));
  std::memcpy(footer + 8, kMagic, kMagicBytes);
  File out(std::fopen(file.c_str(), "ab"), std::fclose);
  // Buffered bytes may fail only when they are flushed, so the result of fclose counts too.
  // release() gives up the stream first, or the deleter would close it a second time.
  if (!out || std::fwrite(json.data(), 1, json.size(), out.get()) != json.size() ||
      std::fwrite(footer, 1, sizeof footer, out.get()) != sizeof footer ||
      std::fclose(out.release()) != 0) {
    return Problem::passing("the job's options cannot be stored", file.string());
  }
  return {};
}

Outcome<JobAudio> readJobOptions(const std::filesystem::path& file) {
  std::error_code error;
  const std::uint64_t size = std::filesystem::file_size(file, error);
  if (error) return Problem::lasting("the job's audio cannot be read", file.string());
  JobAudio audio;
  audio.audioBytes = size;
  // Too short for a footer, so all of it is audio; this also keeps the subtractions of
  // kFooterBytes below from wrapping.
  if (size < kFooterBytes) return audio;
  File in(std::fopen(file.c_str(), "rb"), std::fclose);
  unsigned char footer[kFooterBytes];
  if (!in || fseeko(in.get(), static_cast<off_t>(size - kFooterBytes), SEEK_SET) != 0 ||
      std::fread(footer, 1, sizeof footer, in.get()) != sizeof footer) {
    return Problem::lasting("the job's audio cannot be read", file.string());
  }
  if (std::memcmp(footer + 8, kMagic, kMagicBytes) != 0) return audio;
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < 8; ++i) length |= std::uint64_t{footer[i]} << (8 * i);
  // The length comes from the file, so it is bounded before memory is taken for it, and it must
  // fit before the footer or the offset would wrap. In a file of 1000 bytes with 40 of JSON, the
  // audio ends at 1000 - 16 - 40 = 944.
  if (length > kMaxOptionsBytes || length > size - kFooterBytes) {
    return Problem::lasting("the job's options are damaged");
  }
  std::string json(static_cast<std::size_t>(length), '\0');
  const std::uint64_t at = size - kFooterBytes - length;
  if (fseeko(in.get(), static_cast<off_t>(at), SEEK_SET) != 0 ||
      std::fread(json.data(), 1, json.size(), in.get()) != json.size()) {
    return Problem::lasting("the job's audio cannot be read", file.string());
  }
  // With exceptions off, bad JSON gives a discarded value, which is no object and fails the next
  // check, as a missing phrases key does by its null default.
  const auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (!parsed.is_object() || !parsed.value("phrases", nlohmann::json()).is_string()) {
    return Problem::lasting("the job's options are damaged");
  }
  audio.options.phrases = parsed["phrases"].get<std::string>();
  audio.audioBytes = at;
  audio.hasTrailer = true;
  return audio;
}

Recognition recognizeJob(Recognizer& recognizer, const std::filesystem::path& audio,
                         JobDecoding& decoding, const std::atomic<bool>& cancel,
                         std::function<void(const Transcript& soFar)> onUtterance) {
  const auto job = readJobOptions(audio);
  if (!job) {
    Recognition failed;
    failed.refusal = DecodeRefusal::Damaged;
    failed.error = job.problem().reason;
    return failed;
  }
  RecognitionRequest request;
  request.audio.maxAudio = decoding.maxAudio;
  // Without a trailer audioBytes keeps the request's default.
  if (job->hasTrailer) request.audio.audioBytes = job->audioBytes;
  if (!job->options.phrases.empty()) {
    std::string problem;
    // A list that does not compile refuses the job with phrasesRefused set, which tells it apart
    // from a damaged file.
    request.phrases = decoding.phrases.compile(job->options.phrases, problem);
    if (!request.phrases) {
      Recognition refused;
      refused.phrasesRefused = true;
      refused.error = problem;
      return refused;
    }
  }
  request.onUtterance = std::move(onUtterance);
  return recognizer.recognize(audio, request, cancel);
}

}  // namespace kel::service
