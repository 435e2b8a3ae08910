/*
 * Turns a transcript into the body and content type of the format a request names.
 * renderTranscript settles the duration first, then picks the builder for the format. Captions,
 * verbose segments and diarized segments all take their cues from transcriptCues, so with the same
 * transcript, duration and rules they break at the same words. Nothing is kept between calls.
 */
#include "service/transcript_format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "service/json_text.h"

namespace kel::service {
namespace {

using json = nlohmann::ordered_json;

struct FormatName {
  TranscriptFormat format;
  const char* name;
};
// Searched both by name and by value. A new format needs a row here, or its name is not recognised
// and transcriptFormatName calls it json.
constexpr FormatName kFormats[] = {{TranscriptFormat::Json, "json"},
                                   {TranscriptFormat::Text, "text"},
                                   {TranscriptFormat::Srt, "srt"},
                                   {TranscriptFormat::Vtt, "vtt"},
                                   {TranscriptFormat::VerboseJson, "verbose_json"},
                                   {TranscriptFormat::DiarizedJson, "diarized_json"}};

// HH:MM:SS followed by separator and milliseconds, as SRT (',') and WebVTT ('.') write times.
// A time no audio reaches (a record's, read back from disk) is shown as this one, whose count of
// milliseconds still fits the clock's arithmetic.
constexpr double kLatestClockTime = 1e15;

// Rounds once, to whole milliseconds, and takes every field from that count, so carries run
// through: 59.9996 s is 60000 ms and gives 00:01:00, not a 60th second. Negative times become 0,
// and so does NaN, because std::max keeps its first argument when the comparison fails. Hours past
// 99 take more digits.
std::string clockTime(double seconds, char separator) {
  const long long ms = std::llround(std::min(std::max(0.0, seconds), kLatestClockTime) * 1000);
  char text[40];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld%c%03lld", ms / 3600000, ms / 60000 % 60,
                ms / 1000 % 60, separator, ms % 1000);
  return text;
}

// The cue's text on one line, or on two when it is longer than a line.
std::string captionLines(const std::string& text, std::size_t lineChars) {
  // Lengths are in bytes, so a letter outside ASCII counts as more than one.
  if (text.size() <= lineChars) return text;
  std::size_t best = std::string::npos;
  std::size_t bestLongest = text.size();
  // Keeps the space whose longer side is shortest. In "aaaa bb cccc" the spaces at 4 and 7 both
  // leave a longer side of 7, and the strict comparison keeps the first.
  for (std::size_t at = text.find(' '); at != std::string::npos; at = text.find(' ', at + 1)) {
    const std::size_t longest = std::max(at, text.size() - at - 1);
    if (longest < bestLongest) {
      best = at;
      bestLongest = longest;
    }
  }
  // One long word has no space to split at and stays whole.
  if (best == std::string::npos) return text;
  return text.substr(0, best) + '\n' + text.substr(best + 1);
}

// Cues for a transcript: from its words, or its text over the whole audio when it has none.
std::vector<Cue> transcriptCues(const Transcript& transcript, double duration,
                                const CueRules& rules) {
  if (!transcript.words.empty()) return cutCues(transcript.words, rules);
  if (transcript.text.empty()) return {};
  return {Cue{0, duration, transcript.text, 0, 0}};
}

// Only SRT numbers its cues, from 1. Without cues the SRT body is empty, while WebVTT still has
// its header.
std::string captions(const std::vector<Cue>& cues, const CueRules& rules, bool webVtt) {
  std::string out = webVtt ? "WEBVTT\n\n" : "";
  std::size_t number = 0;
  for (const Cue& cue : cues) {
    const char separator = webVtt ? '.' : ',';
    if (!webVtt) out += std::to_string(++number) + '\n';
    out += clockTime(cue.start, separator) + " --> " + clockTime(cue.end, separator) + '\n';
    out += captionLines(cue.text, rules.lineChars) + "\n\n";
  }
  return out;
}

// ordered_json writes members in the order they were added, so the order here is the order in the
// document.
json verboseJson(const Transcript& transcript, const RenderRequest& request, double duration,
                 const CueRules& rules) {
  json body{{"task", request.task},
            {"language", request.language},
            {"duration", duration},
            {"text", transcript.text}};
  if (request.segments) {
    json segments = json::array();
    std::size_t id = 0;
    for (const Cue& cue : transcriptCues(transcript, duration, rules)) {
      // The fields of the reference's segment; what this recogniser has no measure of is
      // given its neutral value.
      segments.push_back({{"id", id++},
                          {"seek", 0},
                          {"start", cue.start},
                          {"end", cue.end},
                          {"text", cue.text},
                          {"tokens", json::array()},
                          {"temperature", 0.0},
                          {"avg_logprob", 0.0},
                          {"compression_ratio", 1.0},
                          {"no_speech_prob", 0.0}});
    }
    body["segments"] = std::move(segments);
  }
  // Independent of the segments: a transcript with text but no words gives an empty array here.
  if (request.words) {
    json words = json::array();
    for (const Word& word : transcript.words) {
      words.push_back({{"word", word.word}, {"start", word.start}, {"end", word.end}});
    }
    body["words"] = std::move(words);
  }
  return body;
}

// The cues as the segments of the reference's diarized document, every one the same speaker's:
// the recogniser tells no voices apart.
json diarizedJson(const Transcript& transcript, double duration, const CueRules& rules) {
  json segments = json::array();
  std::size_t id = 0;
  for (const Cue& cue : transcriptCues(transcript, duration, rules)) {
    segments.push_back({{"type", "transcript.text.segment"},
                        {"id", "seg_" + std::to_string(id++)},
                        {"start", cue.start},
                        {"end", cue.end},
                        {"text", cue.text},
                        {"speaker", "A"}});
  }
  // The usage counts whole seconds, rounded up: 12.3 s is 13.
  return {
      {"task", "transcribe"},
      {"duration", duration},
      {"text", transcript.text},
      {"segments", std::move(segments)},
      {"usage", {{"type", "duration"}, {"seconds", static_cast<long long>(std::ceil(duration))}}}};
}

}  // namespace

std::optional<TranscriptFormat> transcriptFormatNamed(std::string_view name) {
  for (const auto& known : kFormats) {
    if (name == known.name) return known.format;
  }
  return std::nullopt;
}

const char* transcriptFormatName(TranscriptFormat format) {
  for (const auto& known : kFormats) {
    if (format == known.format) return known.name;
  }
  return "json";
}

// One greedy pass: a word joins the last cue unless one of the three rules forbids it, and then
// opens the next. The words must come in time order, as nothing here sorts them.
std::vector<Cue> cutCues(const std::vector<Word>& words, const CueRules& rules) {
  std::vector<Cue> cues;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const Word& word = words[i];
    if (!cues.empty()) {
      Cue& open = cues.back();
      // Times are sums of frame lengths: a pause a rounding error short of the rule is one.
      const bool pause = word.start - open.end >= rules.pause - 1e-9;
      // The 1 is the joining space. With lineChars 42 the limit is 84: a cue of 80 bytes still
      // takes a word of 3, but not one of 4.
      const bool tooWide = open.text.size() + 1 + word.word.size() > 2 * rules.lineChars;
      const bool tooLong = word.end - open.start > rules.maxSeconds;
      if (!pause && !tooWide && !tooLong) {
        open.text += ' ' + word.word;
        // A word that ends before its predecessor must not shorten the cue.
        open.end = std::max(open.end, word.end);
        ++open.wordCount;
        continue;
      }
    }
    // The rules are tested only against an open cue, so a word that breaks them by itself still
    // gets a cue of its own.
    cues.push_back(Cue{word.start, word.end, word.word, i, 1});
  }
  return cues;
}

RenderedTranscript renderTranscript(const Transcript& transcript, const RenderRequest& request,
                                    const CueRules& rules) {
  // The request's duration wins, then the transcript's, then the end of the last word. With none
  // of them it stays 0 or below.
  double duration = request.duration > 0 ? request.duration : transcript.duration;
  if (duration <= 0 && !transcript.words.empty()) duration = transcript.words.back().end;
  switch (request.format) {
    case TranscriptFormat::Json:
      return {jsonText(json{{"text", transcript.text}}), "application/json"};
    case TranscriptFormat::Text:
      return {transcript.text + '\n', "text/plain; charset=utf-8"};
    case TranscriptFormat::Srt:
      return {captions(transcriptCues(transcript, duration, rules), rules, false),
              "text/plain; charset=utf-8"};
    case TranscriptFormat::Vtt:
      return {captions(transcriptCues(transcript, duration, rules), rules, true),
              "text/vtt; charset=utf-8"};
    case TranscriptFormat::VerboseJson:
      return {jsonText(verboseJson(transcript, request, duration, rules)), "application/json"};
    case TranscriptFormat::DiarizedJson:
      return {jsonText(diarizedJson(transcript, duration, rules)), "application/json"};
  }
  return {};
}

}  // namespace kel::service
