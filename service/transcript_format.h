// One renderer of transcripts for every route: plain text, the OpenAI-compatible JSON documents
// (json, verbose_json with segments and words, diarized_json with its one speaker) and captions
// (SRT, WebVTT). Captions and segments
// are the same cues, cut from the recogniser's word timings at pauses and at a readable length.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/recognizer.h"

namespace kel::service {

enum class TranscriptFormat { Json, Text, Srt, Vtt, VerboseJson, DiarizedJson };

// By the names the routes take: json, text, srt, vtt, verbose_json, diarized_json.
std::optional<TranscriptFormat> transcriptFormatNamed(std::string_view name);
const char* transcriptFormatName(TranscriptFormat format);

// Where a cue ends: at a pause this long or longer, before a line would grow past lineChars
// (a cue holds at most two lines), or before it would last longer than maxSeconds.
struct CueRules {
  double pause = 0.6;
  std::size_t lineChars = 42;
  double maxSeconds = 7;
};

struct Cue {
  double start = 0;
  double end = 0;
  std::string text;           // the words, one space between each
  std::size_t firstWord = 0;  // the cue's words in Transcript::words
  std::size_t wordCount = 0;
};

// The words in order, every word in exactly one cue. A caption shows a cue's text on one line,
// or on two split at the space that balances them best.
std::vector<Cue> cutCues(const std::vector<Word>& words, const CueRules& rules = {});

struct RenderRequest {
  TranscriptFormat format = TranscriptFormat::Json;
  bool segments = true;  // verbose_json: the cues as segments
  bool words = false;    // verbose_json: each word with its times
  std::string language = "english";
  std::string task = "transcribe";  // verbose_json's task: transcribe, or translate
  double duration = 0;              // seconds of audio; 0: up to the end of the last word
};

struct RenderedTranscript {
  std::string body;
  std::string contentType;
};

RenderedTranscript renderTranscript(const Transcript& transcript, const RenderRequest& request,
                                    const CueRules& rules = {});

}  // namespace kel::service
