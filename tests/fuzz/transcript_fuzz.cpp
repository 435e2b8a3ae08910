// The transcript renderers over any words a job can hold: every word falls in exactly one cue,
// in order; the JSON documents parse; each caption's times are clock times.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include <nlohmann/json.hpp>

#include "service/transcript_format.h"

namespace {

// Text reaches a renderer from the decoder or from a record read back as JSON: always UTF-8.
bool isUtf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

// A word is one token of a dictionary: UTF-8 without white space, control characters or the
// arrow that separates a caption's times.
bool isWord(const std::string& word) {
  for (const char c : word) {
    if (std::isspace(static_cast<unsigned char>(c)) || std::iscntrl(static_cast<unsigned char>(c)))
      return false;
  }
  return !word.empty() && word.find("-->") == std::string::npos && isUtf8(word);
}

double time(FuzzedDataProvider& input) {
  // Mostly the times of speech; now and then any finite number a record may hold.
  return input.ConsumeBool() ? input.ConsumeFloatingPointInRange<double>(-1, 4000)
                             : input.ConsumeFloatingPoint<double>();
}

void checkCaptions(const std::string& body) {
  static const std::regex timing(
      R"(^\d\d+:[0-5]\d:[0-5]\d[,.]\d{3} --> \d\d+:[0-5]\d:[0-5]\d[,.]\d{3}$)");
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t end = body.find('\n', at);
    const std::string line = body.substr(at, end - at);
    at = end == std::string::npos ? body.size() : end + 1;
    if (line.find("-->") == std::string::npos) continue;
    if (!std::regex_match(line, timing)) {
      std::fprintf(stderr, "not a caption's times: %s\n", line.c_str());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kel::service;
  FuzzedDataProvider input(data, size);
  Transcript transcript;
  const std::size_t count = input.ConsumeIntegralInRange<std::size_t>(0, 64);
  const bool withTimes = input.ConsumeBool();
  for (std::size_t i = 0; withTimes && i < count && input.remaining_bytes() > 0; ++i) {
    Word word;
    word.word = input.ConsumeRandomLengthString(24);
    word.start = time(input);
    word.end = input.ConsumeBool() ? word.start + input.ConsumeFloatingPointInRange<double>(0, 2)
                                   : time(input);
    if (!isWord(word.word)) return 0;
    transcript.words.push_back(std::move(word));
  }
  transcript.duration = time(input);
  // The text is the words, or (a transcript without timings) words of its own.
  for (std::size_t i = 0; !withTimes && i < count && input.remaining_bytes() > 0; ++i) {
    const std::string word = input.ConsumeRandomLengthString(24);
    if (!isWord(word)) return 0;
    transcript.text += (transcript.text.empty() ? "" : " ") + word;
  }
  for (const Word& word : transcript.words) {
    transcript.text += (transcript.text.empty() ? "" : " ") + word.word;
  }
  CueRules rules;
  rules.lineChars = input.ConsumeIntegralInRange<std::size_t>(1, 80);

  const std::vector<Cue> cues = cutCues(transcript.words, rules);
  std::size_t next = 0;
  for (const Cue& cue : cues) {
    if (cue.firstWord != next || cue.wordCount == 0) std::abort();
    next += cue.wordCount;
  }
  if (next != transcript.words.size()) std::abort();

  for (const auto format : {TranscriptFormat::Json, TranscriptFormat::Text, TranscriptFormat::Srt,
                            TranscriptFormat::Vtt, TranscriptFormat::VerboseJson}) {
    RenderRequest request;
    request.format = format;
    request.words = true;
    const RenderedTranscript rendered = renderTranscript(transcript, request, rules);
    if (format == TranscriptFormat::Json || format == TranscriptFormat::VerboseJson) {
      if (nlohmann::json::parse(rendered.body, nullptr, false).is_discarded()) std::abort();
    } else if (format != TranscriptFormat::Text) {
      checkCaptions(rendered.body);
    }
  }
  return 0;
}
