// The cost of a container beside recognition: the same 30 s of speech as a 16-bit WAV file (the
// service's own reader) and as FLAC (FFmpeg's libraries), recognised one job after the other,
// alternating, with the phrase grammar the service runs with. Beside them, the decoding alone
// of each file into a sink that only counts (what decoding costs with no recogniser behind it),
// and the bare read of the WAV's bytes (the floor for touching the audio at all).
//
//   audio_format_bench [rounds] [dictation]
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "service/audio_decoder.h"
#include "service/grammar.h"
#include "service/recognizer.h"

namespace {

namespace fs = std::filesystem;
using namespace kel::service;

double threadCpu() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
double wall() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Sample {
  double wall = 0;
  double cpu = 0;
};
struct Figures {
  std::vector<Sample> runs;
  double medianWall() {
    std::vector<double> w;
    for (auto& r : runs) w.push_back(r.wall);
    std::sort(w.begin(), w.end());
    return w[w.size() / 2];
  }
  double leastCpu() {
    double least = runs.front().cpu;
    for (auto& r : runs) least = std::min(least, r.cpu);
    return least;
  }
  double medianCpu() {
    std::vector<double> c;
    for (auto& r : runs) c.push_back(r.cpu);
    std::sort(c.begin(), c.end());
    return c[c.size() / 2];
  }
};

template <class F>
Sample timed(F&& run) {
  const double w = wall();
  const double c = threadCpu();
  run();
  return Sample{wall() - w, threadCpu() - c};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const fs::path dir = fs::temp_directory_path() / ("kel-audio-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path wav = dir / "speech.wav";
  const fs::path flac = dir / "speech.flac";
  const std::string phrase = "turn on the kitchen light";
  // 30 s: the phrase with a pause after it, again and again.
  const std::string make =
      "espeak-ng -w " + (dir / "one.wav").string() + " '" + phrase + "' && sox " +
      (dir / "one.wav").string() + " -r 44100 -b 16 " + wav.string() +
      " pad 0 0.5 repeat 20 trim 0 30 && ffmpeg -nostdin -loglevel error -y -i " + wav.string() +
      " " + flac.string();
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "espeak-ng, sox and ffmpeg are needed\n");
    return 1;
  }
  quietRecognizerLog();
  PhraseList phrases = parsePhrases(phrase + "\nwhat time is it\nopen the front door\n");
  // With "dictation", the language model of free dictation instead of the phrase grammar.
  const bool dictation = argc > 2 && std::string(argv[2]) == "dictation";
  Recognizer recognizer(
      RecognizerModel{"/usr/share/pocketsphinx/model/en-us/en-us",
                      "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict",
                      dictation ? "/usr/share/pocketsphinx/model/en-us/en-us.lm.bin" : "",
                      dictation ? std::string() : phraseGrammar(phrases)});
  if (!recognizer.ready()) {
    std::fprintf(stderr, "%s\n", recognizer.problem().c_str());
    return 1;
  }
  std::printf("30 s of speech, %s: WAV %ju bytes, FLAC %ju bytes; %d rounds, alternating\n",
              dictation ? "free dictation" : "the phrase grammar",
              static_cast<std::uintmax_t>(fs::file_size(wav)),
              static_cast<std::uintmax_t>(fs::file_size(flac)), rounds);

  Figures jobs[2], decodes[2], bareRead;
  const fs::path files[2] = {wav, flac};
  const char* names[2] = {"WAV (service's reader)", "FLAC (FFmpeg)"};
  std::size_t words[2] = {0, 0};
  const std::atomic<bool> cancel{false};
  for (int round = 0; round < rounds; ++round) {
    for (int which = 0; which < 2; ++which) {
      std::string error;
      jobs[which].runs.push_back(timed([&] {
        const auto transcript = recognizer.recognize(files[which], cancel, error);
        words[which] = transcript ? transcript->words.size() : 0;
      }));
      std::size_t samples = 0;
      decodes[which].runs.push_back(timed([&] {
        decodeAudio(files[which], DecodeLimits{}, [&](std::span<const std::int16_t> piece) {
          samples += piece.size();
          return true;
        });
      }));
    }
    bareRead.runs.push_back(timed([&] {
      std::ifstream in(wav, std::ios::binary);
      std::vector<char> block(1 << 16);
      while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
      }
    }));
  }

  // The recogniser does the same work on both when they decode to the same samples.
  std::vector<std::int16_t> decoded[2];
  for (int which = 0; which < 2; ++which) {
    decodeAudio(files[which], DecodeLimits{}, [&](std::span<const std::int16_t> piece) {
      decoded[which].insert(decoded[which].end(), piece.begin(), piece.end());
      return true;
    });
  }
  std::size_t differ = 0;
  int most = 0;
  for (std::size_t i = 0; i < std::min(decoded[0].size(), decoded[1].size()); ++i) {
    const int gap = std::abs(decoded[0][i] - decoded[1][i]);
    differ += gap != 0;
    most = std::max(most, gap);
  }
  std::printf("samples at 16 kHz: WAV %zu, FLAC %zu; %zu differ, by at most %d\n",
              decoded[0].size(), decoded[1].size(), differ, most);
  // CPU seconds of this thread: the median, and the least (the cost with the least interference
  // from the rest of a shared machine).
  std::printf("\n%-24s %8s %18s %18s %10s %6s\n", "", "jobs/s", "CPU s/job med/min",
              "decode CPU med/min", "decode/job", "words");
  for (int which = 0; which < 2; ++which) {
    std::printf("%-24s %8.2f %9.4f/%-8.4f %9.4f/%-8.4f %9.2f%% %6zu\n", names[which],
                1 / jobs[which].medianWall(), jobs[which].medianCpu(), jobs[which].leastCpu(),
                decodes[which].medianCpu(), decodes[which].leastCpu(),
                100 * decodes[which].leastCpu() / jobs[which].leastCpu(), words[which]);
  }
  const double container = decodes[1].leastCpu() - decodes[0].leastCpu();
  const double recognition = jobs[0].leastCpu() - decodes[0].leastCpu();
  std::printf(
      "\nFLAC's container decode beyond the WAV reader: %.4f s CPU a job, %.2f%% of the "
      "recognition (%.4f s)\n",
      container, 100 * container / recognition, recognition);
  std::printf("job CPU, FLAC minus WAV (least): %+.4f s\n",
              jobs[1].leastCpu() - jobs[0].leastCpu());
  std::printf("bare read of the WAV's bytes: %.5f s\n", bareRead.medianWall());
  fs::remove_all(dir);
  return 0;
}
