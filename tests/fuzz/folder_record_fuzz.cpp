// The records of an earlier data folder (jobs/<id>/job.json and attempts), as the import reads
// them: a record taken is written back and read again unchanged, its words go into the database
// as the import writes them, and the transcript a client then asks for renders in every format.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "service/job_policy.h"
#include "service/local_files.h"
#include "service/transcript_format.h"

namespace {

bool sameWords(const std::vector<kel::service::Word>& a, const std::vector<kel::service::Word>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].word != b[i].word || a[i].start != b[i].start || a[i].end != b[i].end) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kel::service;
  // The same bytes as an attempts file: a count, or none.
  if (folderAttempts(kel::fuzz::scratchFile("attempts", data, size)) < 0) std::abort();

  const auto document = nlohmann::json::parse(data, data + size, nullptr, false);
  if (document.is_discarded()) return 0;
  const auto record = folderRecordFromJson(document);
  if (!record) return 0;

  const auto again = folderRecordFromJson(folderRecordToJson(*record));
  if (!again || again->id != record->id || !sameDigest(again->owner, record->owner) ||
      again->status != record->status || again->createdMs != record->createdMs ||
      again->endedMs != record->endedMs || again->transcript.text != record->transcript.text ||
      !sameWords(again->transcript.words, record->transcript.words) ||
      again->error != record->error) {
    std::abort();
  }
  const auto stored = nlohmann::json::parse(wordsToJson(record->transcript.words).dump());
  const auto read = wordsFromJson(stored);
  if (!read || !sameWords(*read, record->transcript.words)) std::abort();

  for (const auto format : {TranscriptFormat::Json, TranscriptFormat::Text, TranscriptFormat::Srt,
                            TranscriptFormat::Vtt, TranscriptFormat::VerboseJson}) {
    RenderRequest request;
    request.format = format;
    request.words = true;
    (void)renderTranscript(record->transcript, request);
  }
  return 0;
}
