// What a job asks beyond its audio (the phrases to decode against), carried with the audio file
// itself, so that every store keeps and moves it as it keeps and moves the audio. The options
// follow the audio as a trailer:
//
//   <audio bytes> <options as JSON> <JSON length, 8 bytes little-endian> "KELOPTS1"
//
// A job without options is its audio alone, byte for byte as uploaded. The worker reads the
// trailer and decodes only the audio bytes before it; it checks the options as the front end
// did (they come from a file, and a file may be made to end like a trailer).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "service/problem.h"
#include "service/recognizer.h"
#include "service/request_phrases.h"

namespace kel::service {

struct JobOptions {
  std::string phrases;  // a phrase list, one phrase a line; empty: the service's own model
  bool empty() const { return phrases.empty(); }
};

// Appends the options to the upload's file, when there are any.
Outcome<> appendJobOptions(const std::filesystem::path& file, const JobOptions& options);

struct JobAudio {
  JobOptions options;
  std::uint64_t audioBytes = 0;  // the audio's length; the whole file when it has no trailer
  bool hasTrailer = false;
};
// The options of the job's file and where its audio ends; a trailer that cannot be read is a
// problem (the file was damaged on its way).
Outcome<JobAudio> readJobOptions(const std::filesystem::path& file);

// How a worker decodes jobs: the duration cap and the compiled phrase lists of requests.
struct JobDecoding {
  std::chrono::milliseconds maxAudio{0};
  PhraseCompiler phrases;
};

// Recognises a claimed job's audio file with the options it carries; onUtterance, when given,
// is told the transcript so far after each utterance (RecognitionRequest).
Recognition recognizeJob(Recognizer& recognizer, const std::filesystem::path& audio,
                         JobDecoding& decoding, const std::atomic<bool>& cancel,
                         std::function<void(const Transcript& soFar)> onUtterance = {});

}  // namespace kel::service
