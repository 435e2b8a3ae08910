// How well a phrase list tells a phrase heard from speech that is none of its phrases, with and
// without the recogniser's unlisted path (recognizer.h), and what the path costs. People's
// recordings (Debian's alsa-utils sounds) and espeak-ng speech, on and off a 16-phrase list, each
// answer counted as missed (a phrase of the list not heard as itself) or accepted (speech off
// the list heard as a phrase). The path's cost is chosen on other voices saying other phrases
// than those the figures are given for. Then the recordings in free dictation, and CPU a job
// with the path and without, alternating, beside decoding the audio alone.
//
//   confidence_bench [rounds]
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "service/audio_decoder.h"
#include "service/grammar.h"
#include "service/recognizer.h"

namespace {

namespace fs = std::filesystem;
using namespace kel::service;

constexpr const char* kModel = "/usr/share/pocketsphinx/model/en-us/en-us";
constexpr const char* kDictionary = "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict";
constexpr const char* kLanguageModel = "/usr/share/pocketsphinx/model/en-us/en-us.lm.bin";
constexpr const char* kSounds = "/usr/share/sounds/alsa/";

struct Said {
  fs::path file;
  std::string phrase;
};

// The ALSA recordings and what each says.
const std::vector<std::string> kRecordings = {"Front_Center", "Front_Left", "Front_Right",
                                              "Rear_Center",  "Rear_Left",  "Rear_Right",
                                              "Side_Left",    "Side_Right"};
// Phrases on the list beside the recordings', and phrases that are not on it: the first half
// of each for choosing the cost, the second for the figures.
const std::vector<std::string> kListed = {
    "turn on the kitchen light", "what time is it",        "open the front door",
    "play some music",           "close the back door",    "switch off the radio",
    "lock the garage",           "call my sister",         "set an alarm for seven",
    "turn the heating down",     "read my messages",       "stop the music",
    "show me the weather",       "dim the bedroom lights", "start the washing machine",
    "what is on my calendar"};
const std::vector<std::string> kUnlisted = {
    "the weather is nice today", "where are my keys",      "please send the report",
    "how far is the station",    "my coffee is cold",      "the train leaves at noon",
    "good morning everyone",     "we need more paper",     "the dog is barking again",
    "can you help me with this", "i lost my umbrella",     "the meeting starts at ten",
    "bring me a glass of water", "this road is very long", "she plays the piano",
    "our flight was delayed"};

std::string phraseOf(const std::string& recording) {
  std::string phrase;
  for (const char c : recording) {
    phrase += c == '_' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return phrase;
}

double threadCpu() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Heard {
  std::string text;
};

Heard hear(Recognizer& recognizer, const fs::path& file) {
  const std::atomic<bool> cancel{false};
  std::string error;
  const auto transcript = recognizer.recognize(file, cancel, error);
  Heard heard;
  if (!transcript) return heard;
  heard.text = transcript->text;
  return heard;
}

// Speech and whether what it says is on the list it is heard against.
struct Case {
  Said said;
  bool listed;
  int list;  // which of the lists
};

struct Tally {
  int right = 0, missed = 0, falseAccepts = 0, rejected = 0;
  void add(const Case& one, const Heard& heard) {
    if (one.listed) {
      (heard.text == one.said.phrase ? right : missed)++;
    } else {
      (heard.text.empty() ? rejected : falseAccepts)++;
    }
  }
  int errors() const { return missed + falseAccepts; }
};

std::unique_ptr<Recognizer> makeRecognizer(const std::vector<std::string>& list, double cost) {
  PhraseList phrases;
  for (const auto& phrase : list) phrases.phrases.push_back(parsePhrases(phrase).phrases.front());
  RecognizerModel model{kModel, kDictionary, "", phraseGrammar(phrases)};
  model.grammar.phrases = phrases.phrases;
  return std::make_unique<Recognizer>(model, cost);
}

std::vector<std::string> part(const std::vector<std::string>& all, std::size_t from,
                              std::size_t count) {
  return {all.begin() + static_cast<std::ptrdiff_t>(from),
          all.begin() + static_cast<std::ptrdiff_t>(from + count)};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const fs::path dir =
      fs::temp_directory_path() / ("kel-confidence-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  quietRecognizerLog();
  int made = 0;
  const auto speak = [&](const std::string& phrase, const std::string& voice) {
    const fs::path said = dir / ("said-" + std::to_string(++made) + ".wav");
    const fs::path file = dir / ("speech-" + std::to_string(made) + ".wav");
    const std::string command = "espeak-ng -v " + voice + " -w '" + said.string() + "' '" + phrase +
                                "' && sox -R '" + said.string() + "' -r 16000 -b 16 '" +
                                file.string() + "' pad 0.3 0.3";
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "espeak-ng and sox are needed\n");
      std::exit(1);
    }
    return Said{file, phrase};
  };

  // The lists: the recordings' eight phrases and eight others; the same eight others alone;
  // and, for choosing the cost, the recordings' phrases and eight more.
  std::vector<std::string> recorded;
  for (const auto& name : kRecordings) recorded.push_back(phraseOf(name));
  std::vector<std::vector<std::string>> lists(3, recorded);
  lists[0].insert(lists[0].end(), kListed.begin(), kListed.begin() + 8);
  lists[1] = part(kListed, 0, 8);
  lists[2].insert(lists[2].end(), kListed.begin() + 8, kListed.end());
  // Choosing: other voices saying other phrases, on and off their list.
  std::vector<Case> choosing;
  for (const char* voice : {"en-us", "en-gb-x-rp", "en-us-nyc"}) {
    for (const auto& phrase : part(kListed, 8, 8))
      choosing.push_back({speak(phrase, voice), true, 2});
    for (const auto& phrase : part(kUnlisted, 8, 8)) {
      choosing.push_back({speak(phrase, voice), false, 2});
    }
  }
  // The figures: people's recordings on and off the list, and the voice the tests speak in.
  std::vector<Case> people;
  for (const auto& name : kRecordings) {
    people.push_back({{fs::path(kSounds) / (name + ".wav"), phraseOf(name)}, true, 0});
  }
  for (const auto& name : kRecordings) {
    people.push_back({{fs::path(kSounds) / (name + ".wav"), phraseOf(name)}, false, 1});
  }
  std::vector<Case> voice;
  for (const auto& phrase : part(kListed, 0, 8)) voice.push_back({speak(phrase, "en"), true, 0});
  for (const auto& phrase : part(kUnlisted, 0, 8)) {
    voice.push_back({speak(phrase, "en"), false, 0});
  }

  const auto tally = [&](double cost, const std::vector<Case>& cases, Tally& listed,
                         Tally& unlisted) {
    std::vector<std::unique_ptr<Recognizer>> recognizers;
    for (const auto& list : lists) recognizers.push_back(makeRecognizer(list, cost));
    for (const Case& one : cases) {
      (one.listed ? listed : unlisted)
          .add(one, hear(*recognizers[static_cast<std::size_t>(one.list)], one.said.file));
    }
  };
  std::printf(
      "the cost a phone of the path for speech not on the list, chosen on %zu files of "
      "three other voices and other phrases\n\n",
      choosing.size());
  std::printf("%6s %18s %18s\n", "cost", "missed of listed", "accepted of not");
  double chosen = 0;
  int fewest = 1 << 30;
  for (const double cost : {0.0, 1.0, 2.0, 3.0, 4.0, 6.0, 8.0, 10.0, 14.0, 20.0}) {
    Tally listed, unlisted;
    tally(cost, choosing, listed, unlisted);
    std::printf("%6.1f %12d of %-3d %12d of %-3d\n", cost, listed.missed,
                listed.right + listed.missed, unlisted.falseAccepts,
                unlisted.falseAccepts + unlisted.rejected);
    // A phrase of the list lost is the worse error: of equal counts, the dearer path.
    if (cost > 0 && listed.errors() + unlisted.errors() <= fewest) {
      fewest = listed.errors() + unlisted.errors();
      chosen = cost;
    }
  }
  std::printf("\nchosen: %.1f (the service runs with %.1f)\n\n", chosen, kUnlistedPhoneCost);

  std::printf("%-44s %10s %10s\n", "", "missed", "accepted");
  for (const double cost : {0.0, chosen}) {
    for (const auto* cases : {&people, &voice}) {
      Tally listed, unlisted;
      tally(cost, *cases, listed, unlisted);
      char name[80];
      std::snprintf(name, sizeof name, "%s, cost %.1f", cases == &people ? "people" : "espeak-ng",
                    cost);
      std::printf("%-44s %4d of %-3d %4d of %-3d\n", name, listed.missed,
                  listed.right + listed.missed, unlisted.falseAccepts,
                  unlisted.falseAccepts + unlisted.rejected);
    }
  }
  std::printf("\neach answer at the chosen cost:\n");
  {
    std::vector<std::unique_ptr<Recognizer>> recognizers;
    for (const auto& list : lists) recognizers.push_back(makeRecognizer(list, chosen));
    for (const auto* cases : {&people, &voice}) {
      for (const Case& one : *cases) {
        const Heard heard = hear(*recognizers[static_cast<std::size_t>(one.list)], one.said.file);
        std::printf("  %-8s %-26s -> %s\n", one.listed ? "listed" : "unlisted",
                    one.said.phrase.c_str(), heard.text.c_str());
      }
    }
  }

  // Free dictation of the recordings: the words heard right, in order, of the words said.
  {
    Recognizer dictation(RecognizerModel{kModel, kDictionary, kLanguageModel, {}});
    std::size_t right = 0;
    std::size_t said = 0;
    std::printf("\nfree dictation of the recordings:\n");
    for (const Case& one : people) {
      if (!one.listed) continue;
      const std::string text = hear(dictation, one.said.file).text;
      const auto words = [](const std::string& line) {
        std::vector<std::string> list;
        for (std::size_t at = 0; at < line.size();) {
          const std::size_t space = std::min(line.find(' ', at), line.size());
          if (space > at) list.push_back(line.substr(at, space - at));
          at = space + 1;
        }
        return list;
      };
      // The longest common subsequence of the words said and the words heard.
      const auto expected = words(one.said.phrase);
      const auto got = words(text);
      std::vector<std::vector<std::size_t>> common(expected.size() + 1,
                                                   std::vector<std::size_t>(got.size() + 1));
      for (std::size_t i = 1; i <= expected.size(); ++i) {
        for (std::size_t j = 1; j <= got.size(); ++j) {
          common[i][j] = expected[i - 1] == got[j - 1]
                             ? common[i - 1][j - 1] + 1
                             : std::max(common[i - 1][j], common[i][j - 1]);
        }
      }
      right += common[expected.size()][got.size()];
      said += expected.size();
      std::printf("  %-26s -> %s\n", one.said.phrase.c_str(), text.c_str());
    }
    std::printf("  %zu of %zu words right\n", right, said);
  }

  // CPU a job, with the path and without, alternating, beside decoding the audio alone: 30 s
  // of the recordings one after the other.
  const fs::path joined = dir / "joined.wav";
  std::string inputs;
  for (int i = 0; i < 3; ++i) {
    for (const auto& name : kRecordings) inputs += std::string(" ") + kSounds + name + ".wav";
  }
  if (std::system(("sox -R" + inputs + " -r 16000 '" + joined.string() + "' pad 0 0.3").c_str()) !=
      0) {
    return 1;
  }
  const auto with = makeRecognizer(lists[0], chosen);
  const auto without = makeRecognizer(lists[0], 0);
  std::vector<double> cpu[3];
  std::string texts[2];
  for (int round = 0; round < rounds; ++round) {
    for (int which = 0; which < 3; ++which) {
      const double start = threadCpu();
      if (which == 2) {
        decodeAudio(joined, DecodeLimits{}, [](std::span<const std::int16_t>) { return true; });
      } else {
        texts[which] = hear(which == 0 ? *with : *without, joined).text;
      }
      cpu[which].push_back(threadCpu() - start);
    }
  }
  const char* names[3] = {"with the path", "without", "decoding alone"};
  std::printf("\nCPU s a job of %.1f s of speech, least of %d rounds, alternating:\n",
              static_cast<double>(fs::file_size(joined) - 44) / 32000, rounds);
  for (int which = 0; which < 3; ++which) {
    std::printf("  %-16s %.3f\n", names[which],
                *std::min_element(cpu[which].begin(), cpu[which].end()));
  }
  std::printf("  the same text with and without: %s\n", texts[0] == texts[1] ? "yes" : "no");
  fs::remove_all(dir);
  return 0;
}
