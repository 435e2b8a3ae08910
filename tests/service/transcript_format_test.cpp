// The transcript renderer: cues cut at pauses and at a readable length, and each format as its
// readers take it (SRT through python3-srt, WebVTT through python3-webvtt).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "service/request_phrases.h"
#include "service/search_cache.h"
#include "service/transcript_format.h"
#include "support/wide.h"

namespace kel::service {
namespace {

// Words of the given lengths in letters, each 0.3 s long, after the given gaps.
Transcript spoken(const std::vector<std::pair<std::string, double>>& wordsAfterGaps) {
  Transcript transcript;
  // Running clock in seconds. Each gap counts from the end of the word before, so gaps 0, 0.1 and
  // 0.59 put the words at 0, 0.4 and 1.29.
  double at = 0;
  for (const auto& [word, gap] : wordsAfterGaps) {
    at += gap;
    transcript.words.push_back(Word{word, at, at + 0.3});
    at += 0.3;
    transcript.text += (transcript.text.empty() ? "" : " ") + word;
  }
  // Half a second of silence follows the last word, so a duration taken from the last word's end
  // would not match this one.
  transcript.duration = at + 0.5;
  return transcript;
}

std::vector<std::string> cueTexts(const std::vector<Cue>& cues) {
  std::vector<std::string> texts;
  for (const auto& cue : cues) texts.push_back(cue.text);
  return texts;
}

// Each input reaches one limit and stays clear of the others: the wide words are over in about
// three seconds, and the steady ones reach the time limit well before the width limit.
TEST(TranscriptFormatTest, CuesEndAtPausesAtTwoLinesAndAtSevenSeconds) {
  // A pause of 0.6 s or more ends a cue; shorter ones do not.
  EXPECT_EQ(
      cueTexts(cutCues(spoken({{"open", 0}, {"the", 0.1}, {"door", 0.59}, {"now", 0.6}}).words)),
      (std::vector<std::string>{"open the door", "now"}));
  // Words of ten letters: eight fit the 84 characters of two lines, the ninth opens a cue.
  std::vector<std::pair<std::string, double>> wide(9, {"abcdefghij", 0.05});
  const auto wideCues = cutCues(spoken(wide).words);
  // The next check indexes the first cue, so a wrong count has to stop the test here.
  ASSERT_EQ(wideCues.size(), 2u);
  EXPECT_EQ(wideCues[0].wordCount, 7u);  // 7 * 10 + 6 spaces = 76; an eighth makes 87
  // Short words without pauses: a cue lasts at most seven seconds.
  std::vector<std::pair<std::string, double>> steady(30, {"go", 0.05});
  // The 30 words span 30 * 0.3 + 29 * 0.05 = 10.45 s, too long for one cue. Twenty of them last
  // 6.95 s and take only 59 characters, while a twenty-first would reach 7.3 s, so time decides
  // the cut.
  for (const Cue& cue : cutCues(spoken(steady).words)) EXPECT_LE(cue.end - cue.start, 7.0);
  EXPECT_TRUE(cutCues({}).empty());
}

// Runs a Python check on the file and returns what it prints.
std::string python(const std::string& script, const std::filesystem::path& file) {
  // The script stands between single quotes for the shell, so it must hold none itself; its double
  // quotes and backslashes reach Python unchanged. The path goes in bare and so must have no
  // spaces. Standard error joins the output, which lets a failed check show Python's own message.
  const std::string command = "/usr/bin/python3 -c '" + script + "' " + file.string() + " 2>&1";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
      out.append(buffer, got);
    }
    // The exit status is dropped: a script that fails shows only through output that does not
    // match.
    pclose(pipe);
  }
  return out;
}

TEST(TranscriptFormatTest, CaptionsParseAndTheirCuesHoldTheWordsInOrder) {
  std::vector<std::pair<std::string, double>> words;
  const char* text[] = {"turn", "on",   "the",     "kitchen", "light", "and",  "then",
                        "what", "time", "is",      "it",      "open",  "the",  "front",
                        "door", "and",  "play",    "some",    "music", "very", "loudly",
                        "in",   "the",  "evening", "please",  "thank", "you"};
  // Every fifth word comes after a pause of 0.8 s, long enough to end a cue. The 27 words have
  // five such pauses (before words 4, 9, 14, 19 and 24, counted from 0), which makes six cues.
  for (std::size_t i = 0; i < std::size(text); ++i)
    words.push_back({text[i], i % 5 == 4 ? 0.8 : 0.05});
  const Transcript transcript = spoken(words);
  // Joined from the array itself rather than taken from the transcript, so the expectation does
  // not rest on the helper that built it.
  std::string all;
  for (const auto* word : text) all += std::string(all.empty() ? "" : " ") + word;

  test::TempDir dir;
  // Each reader prints the cues' words, one line, and each cue's start and end in ms.
  const std::string srtCheck =
      "import srt,sys\n"
      "cues=list(srt.parse(open(sys.argv[1]).read()))\n"
      "print(\" \".join(c.content.replace(\"\\n\",\" \") for c in cues))\n"
      "for c in cues: print(int(c.start.total_seconds()*1000), int(c.end.total_seconds()*1000))\n";
  const std::string vttCheck =
      "import webvtt,sys\n"
      "cues=webvtt.read(sys.argv[1])\n"
      "print(\" \".join(c.text.replace(\"\\n\",\" \") for c in cues))\n"
      "for c in cues: print(int(round(c.start_in_seconds*1000)), "
      "int(round(c.end_in_seconds*1000)))\n";
  for (const auto& [format, script] :
       {std::pair{TranscriptFormat::Srt, srtCheck}, std::pair{TranscriptFormat::Vtt, vttCheck}}) {
    SCOPED_TRACE(transcriptFormatName(format));
    RenderRequest request;
    request.format = format;
    const RenderedTranscript rendered = renderTranscript(transcript, request);
    const auto file = dir / (std::string("captions.") + transcriptFormatName(format));
    test::writeFile(file, rendered.body);
    const std::string out = python(script, file);
    // The first line holds the words and the rest the times. Without the right words the times
    // mean nothing, so the test stops and prints all the output, a Python error included.
    ASSERT_EQ(out.substr(0, out.find('\n')), all) << out;
    // Cues in order, each after the last, each covering its own words.
    const auto cues = cutCues(transcript.words);
    std::string expected;
    // A cue may reach beyond its words in time but must not cut into them. firstWord and wordCount
    // index the transcript's words, so the last one is at their sum less one.
    for (const Cue& cue : cues) {
      EXPECT_LE(cue.start, transcript.words[cue.firstWord].start);
      EXPECT_GE(cue.end, transcript.words[cue.firstWord + cue.wordCount - 1].end);
      expected += std::to_string(std::lround(cue.start * 1000)) + " " +
                  std::to_string(std::lround(cue.end * 1000)) + "\n";
    }
    EXPECT_GT(cues.size(), 3u);
    // Comparing all the lines at once also catches a missing, extra or misplaced cue.
    EXPECT_EQ(out.substr(out.find('\n') + 1), expected);
  }
}

// A word's times as a caption shows them: rounded to the millisecond, never before the start,
// and a clock time whatever a stored record says.
TEST(TranscriptFormatTest, CaptionTimesAreClockTimesWhateverTheWordsSay) {
  struct Case {
    double start, end;
    const char* srt;
  };
  // In the first case 1234.4 ms rounds down and 1234.6 ms up. In the second a negative start
  // becomes zero, and 3599999.6 ms rounds up and carries through seconds and minutes into the
  // hour. In the third the end is held at 10^15 s, since 277777777777 * 3600 + 46 * 60 + 40 is
  // exactly that.
  const Case cases[] = {
      {1.2344, 1.2346, "00:00:01,234 --> 00:00:01,235"},
      {-2, 3599.9996, "00:00:00,000 --> 01:00:00,000"},
      {0, 1e300, "00:00:00,000 --> 277777777777:46:40,000"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.srt);
    Transcript transcript;
    transcript.text = "far";
    transcript.words = {{"far", test.start, test.end}};
    RenderRequest request;
    request.format = TranscriptFormat::Srt;
    EXPECT_EQ(renderTranscript(transcript, request).body,
              std::string("1\n") + test.srt + "\nfar\n\n");
    request.format = TranscriptFormat::Vtt;
    std::string vtt = test.srt;
    // The same times serve both formats, which differ here in the decimal mark, the WEBVTT header
    // and the cue number.
    std::replace(vtt.begin(), vtt.end(), ',', '.');
    EXPECT_EQ(renderTranscript(transcript, request).body, "WEBVTT\n\n" + vtt + "\nfar\n\n");
  }
}

TEST(TranscriptFormatTest, JsonTextAndVerboseJsonCarryTheTranscript) {
  const Transcript transcript = spoken({{"what", 0.2}, {"time", 0.05}, {"is", 0.05}, {"it", 0.05}});
  RenderRequest request;
  // No format has been set yet, so this also pins the default of a request: JSON with the text
  // alone.
  EXPECT_EQ(renderTranscript(transcript, request).body, R"({"text":"what time is it"})");
  request.format = TranscriptFormat::Text;
  EXPECT_EQ(renderTranscript(transcript, request).body, "what time is it\n");

  request.format = TranscriptFormat::VerboseJson;
  auto body = nlohmann::json::parse(renderTranscript(transcript, request).body);
  EXPECT_EQ(body["task"], "transcribe");
  EXPECT_EQ(body["language"], "english");
  EXPECT_DOUBLE_EQ(body["duration"].get<double>(), transcript.duration);
  // Gaps of 0.05 s end no cue, so the four words make one segment, starting at 0.2 after the first
  // gap.
  ASSERT_EQ(body["segments"].size(), 1u);
  EXPECT_EQ(body["segments"][0]["text"], "what time is it");
  EXPECT_DOUBLE_EQ(body["segments"][0]["start"].get<double>(), 0.2);
  EXPECT_FALSE(body.contains("words"));
  // Words and segments are switched separately: by default only segments are present, and here
  // only words.
  request.words = true;
  request.segments = false;
  body = nlohmann::json::parse(renderTranscript(transcript, request).body);
  EXPECT_FALSE(body.contains("segments"));
  ASSERT_EQ(body["words"].size(), 4u);
  EXPECT_EQ(body["words"][3]["word"], "it");
  EXPECT_DOUBLE_EQ(body["words"][3]["end"].get<double>(), transcript.words[3].end);

  for (const char* name : {"json", "text", "srt", "vtt", "verbose_json"}) {
    // Checked before the next line dereferences the result, which is empty for an unknown name.
    ASSERT_TRUE(transcriptFormatNamed(name));
    EXPECT_STREQ(transcriptFormatName(*transcriptFormatNamed(name)), name);
  }
  EXPECT_FALSE(transcriptFormatNamed("xml"));
}

TEST(RequestPhrasesTest, ListsAreCappedCheckedAndCompiledOnce) {
  PhraseLimits limits;
  limits.maxBytes = 200;
  limits.maxPhrases = 3;
  limits.maxWordsPerPhrase = 4;
  constexpr std::size_t kBudget = 4096;
  PhraseCompiler compiler(limits, kBudget);
  std::string problem;
  const auto first = compiler.compile("open the door\nclose the door\n", problem);
  ASSERT_TRUE(first) << problem;
  // The words of all phrases come out sorted and without repeats: six words spoken, four listed.
  EXPECT_EQ(first->words, (std::vector<std::string>{"close", "door", "open", "the"}));
  // Equality here means the same compiled object, not equal contents; the last check on this list
  // relies on that too.
  EXPECT_EQ(compiler.compile("open the door\nclose the door\n", problem), first) << "cached";
  // Distinct lists without end: what is kept stays within its bytes.
  for (int n = 0; n < 1000; ++n) {
    std::string word;
    // Writes n + 1 in base 26, lowest digit first: 1 gives "b", 26 gives "ab", 1000 gives "mmb".
    // Starting from 1 avoids an empty word, and as the last letter is never 'a', no two numbers
    // share a word.
    for (int rest = n + 1; rest > 0; rest /= 26) word += static_cast<char>('a' + rest % 26);
    ASSERT_TRUE(compiler.compile("say " + word + "\n", problem)) << problem;
    ASSERT_LE(compiler.bytes(), kBudget) << "after " << n << " lists";
  }
  // A cache that kept nothing would pass the bound in the loop, so it must also be more than half
  // full.
  EXPECT_GT(compiler.bytes(), kBudget / 2) << "the cache is used";
  EXPECT_NE(compiler.compile("open the door\nclose the door\n", problem), first)
      << "the least recently used list left the cache";

  // Each text breaks one rule and keeps the others. The last shows that blank lines and lines
  // starting with # do not count as phrases.
  const std::pair<std::string, const char*> refused[] = {
      {std::string(201, 'a'), "longer than 200 bytes"},
      {"a\nb\nc\nd\n", "more than 3 phrases"},
      {"one two three four five\n", "more than 4 words"},
      {"open <door>\n", "cannot stand in a phrase"},
      {"\n# nothing\n", "holds no phrase"},
  };
  for (const auto& [text, reason] : refused) {
    SCOPED_TRACE(text);
    // Cleared so that the reason left by the case before cannot satisfy the search below.
    problem.clear();
    EXPECT_FALSE(compiler.compile(text, problem));
    EXPECT_NE(problem.find(reason), std::string::npos) << problem;
  }
}

TEST(SearchCacheTest, TheLeastRecentlyUsedGoOnceTheBudgetIsPassedButNeverTheNewest) {
  std::vector<std::string> dropped;
  // The callback receives the stored name ("b"), not the key it was added under ("list b").
  SearchCache cache(10, [&](const std::string& name) { dropped.push_back(name); });
  cache.add("list a", "a", 4);
  cache.add("list b", "b", 4);
  // Finding an entry counts as using it. This makes "a" newer than "b", so when "c" brings the
  // total to 12, over the budget of 10, "b" goes and 8 remain.
  ASSERT_NE(cache.find("list a"), nullptr);
  EXPECT_EQ(*cache.find("list a"), "a");
  cache.add("list c", "c", 4);
  EXPECT_EQ(dropped, (std::vector<std::string>{"b"})) << "b was used least recently";
  EXPECT_EQ(cache.find("list b"), nullptr);
  EXPECT_EQ(cache.bytes(), 8u);
  cache.add("list big", "big", 25);
  // At 25 the new entry is over the budget by itself, so the others all go, oldest use first, and
  // it stays as the newest.
  EXPECT_EQ(dropped, (std::vector<std::string>{"b", "a", "c"}));
  ASSERT_NE(cache.find("list big"), nullptr) << "a search over the budget alone is still kept";
  EXPECT_EQ(cache.bytes(), 25u);
  cache.add("list d", "d", 1);
  // Once a newer entry arrives the oversized one loses that protection: 25 + 1 is over 10, so it
  // goes and only "d" is left.
  EXPECT_EQ(dropped.back(), "big");
  EXPECT_EQ(cache.size(), 1u);
}

}  // namespace
}  // namespace kel::service
