// The audio decoder against files made by sox and ffmpeg from one spoken phrase: every format
// recognised as the phrase with a per-request phrase list, every kind of bad file refused
// with its reason, never a crash (the suite also runs under AddressSanitizer); and what it
// opens: each container with the demuxer its bytes call for and nothing else, documents naming
// other files or sockets refused without opening them, MP4 sample tables that declare more than
// their bytes hold refused before an index of them is built. Beside them, the unlisted path a
// phrase list may be searched with.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <thread>

#include "hostile_audio.h"
#include "service/audio_decoder.h"
#include "service/recognizer.h"
#include "service/request_phrases.h"
#include "support/wide.h"

namespace kel::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPhrase = "open the front door";
constexpr const char* kPhraseList =
    "turn on the kitchen light\nwhat time is it\nopen the front door\nplay some music\n";

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a command line with {in} and {out} put in; true when it succeeded.
bool make(std::string command, const fs::path& in, const fs::path& out) {
  for (const auto& [name, path] : {std::pair{"{in}", in}, std::pair{"{out}", out}}) {
    for (std::size_t at; (at = command.find(name)) != std::string::npos;) {
      command.replace(at, std::string(name).size(), quoted(path.string()));
    }
  }
  return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

constexpr const char* kFfmpeg = "ffmpeg -nostdin -loglevel error -y -i {in} ";

// One spoken phrase and the decoder that hears it, made once for the suite.
class AudioDecoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<test::TempDir>();
    speech_ = *dir_ / "speech.wav";
    ASSERT_TRUE(make("espeak-ng -w {out} " + quoted(kPhrase), {}, speech_))
        << "espeak-ng is needed to make test speech";
    quietRecognizerLog();
    recognizer_ = std::make_unique<Recognizer>(
        RecognizerModel{"/usr/share/pocketsphinx/model/en-us/en-us",
                        "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict",
                        "/usr/share/pocketsphinx/model/en-us/en-us.lm.bin",
                        {}});
    ASSERT_TRUE(recognizer_->ready()) << recognizer_->problem();
    std::string problem;
    phrases_ = PhraseCompiler().compile(kPhraseList, problem);
    ASSERT_TRUE(phrases_) << problem;
  }
  static void TearDownTestSuite() {
    recognizer_.reset();
    dir_.reset();
  }

  // A file made from the speech by command; fails the test when the tools are missing.
  static fs::path made(const std::string& name, const std::string& command) {
    const fs::path out = *dir_ / name;
    EXPECT_TRUE(make(command, speech_, out)) << "sox and ffmpeg are needed: " << command;
    return out;
  }

  static inline std::unique_ptr<test::TempDir> dir_;
  static inline fs::path speech_;
  static inline std::unique_ptr<Recognizer> recognizer_;
  static inline std::shared_ptr<const PhraseGrammar> phrases_;
};

// Decodes path, counting what the sink got.
struct Decoded {
  DecodeOutcome outcome;
  std::size_t samples = 0;
};
Decoded decode(const fs::path& path, DecodeLimits limits = {}) {
  Decoded decoded;
  decoded.outcome = decodeAudio(path, limits, [&](std::span<const std::int16_t> samples) {
    decoded.samples += samples.size();
    return true;
  });
  return decoded;
}

std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

long peakResidentKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(AudioDecoderTest, EveryFormatIsHeardAsThePhrase) {
  struct Case {
    const char* name;
    const char* file;
    std::string command;
    const char* format;  // the container and codec the decoder reports
  };
  const std::string ff = kFfmpeg;
  const Case cases[] = {
      {"16-bit PCM WAV, the service's own reader", "s16.wav", "sox {in} -r 44100 -b 16 {out}",
       "wav/pcm_s16le"},
      {"8-bit unsigned WAV", "u8.wav", "sox {in} -r 16000 -b 8 -e unsigned-integer {out}",
       "wav/pcm_u8"},
      {"24-bit WAV", "s24.wav", "sox {in} -r 48000 -b 24 {out}", "wav/pcm_s24le"},
      {"32-bit WAV", "s32.wav", "sox {in} -b 32 -e signed-integer {out}", "wav/pcm_s32le"},
      {"float WAV", "f32.wav", "sox {in} -b 32 -e floating-point {out}", "wav/pcm_f32le"},
      {"mu-law WAV", "mulaw.wav", "sox {in} -r 16000 -e mu-law {out}", "wav/pcm_mulaw"},
      {"A-law WAV", "alaw.wav", "sox {in} -r 16000 -e a-law {out}", "wav/pcm_alaw"},
      {"extensible WAV, 24-bit, 3 channels", "ext.wav", "sox {in} -c 3 -b 24 {out}",
       "wav/pcm_s24le"},
      {"FLAC", "speech.flac", "sox {in} {out}", "flac/flac"},
      {"FLAC, 5.1 at 96 kHz", "surround.flac",
       ff + "-af 'pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0' -ar 96000 -c:a flac {out}",
       "flac/flac"},
      {"MP3, stereo", "speech.mp3", ff + "-ac 2 -ar 44100 -c:a libmp3lame -b:a 96k {out}",
       "mp3/mp3float"},
      {"Ogg Vorbis", "speech.ogg", ff + "-c:a libvorbis {out}", "ogg/vorbis"},
      {"Opus in Ogg", "speech.opus", ff + "-c:a libopus -b:a 32k {out}", "ogg/opus"},
      {"Opus in WebM", "speech.webm", ff + "-c:a libopus {out}", "matroska/opus"},
      {"AAC in M4A", "speech.m4a", ff + "-c:a aac -b:a 64k {out}", "mov/aac"},
      // What a browser's MediaRecorder writes: stereo Opus at 48 kHz in a WebM stream that was
      // never seekable, so without duration, cues or chunk sizes.
      {"WebM as MediaRecorder writes it", "recorded.webm",
       ff + "-ac 2 -ar 48000 -c:a libopus -f webm -live 1 - > {out}", "matroska/opus"},
  };
  const DecodeOutcome reference = decode(speech_).outcome;
  ASSERT_TRUE(reference.ok()) << reference.reason;
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    const fs::path file = made(one.file, one.command);
    RecognitionRequest request;
    request.phrases = phrases_;
    const std::atomic<bool> cancel{false};
    const Recognition heard = recognizer_->recognize(file, request, cancel);
    ASSERT_TRUE(heard.transcript) << heard.error;
    EXPECT_EQ(heard.transcript->text, kPhrase);
    // Codec delay and padding may add a few tens of milliseconds; no more.
    EXPECT_NEAR(heard.transcript->duration, reference.seconds, 0.1);
    EXPECT_EQ(decode(file).outcome.format, one.format);
  }
}

// With the unlisted path beside the request's phrases, speech that is none of them is heard as
// nothing, where without it the nearest phrase is forced on it; a phrase is still itself.
TEST_F(AudioDecoderTest, BesideTheUnlistedPathSpeechOffTheListIsHeardAsNothingAndAPhraseAsItself) {
  const fs::path unlisted = *dir_ / "unlisted.wav";
  ASSERT_TRUE(make("espeak-ng -w {out} 'good morning everyone'", {}, unlisted));
  Recognizer beside(RecognizerModel{"/usr/share/pocketsphinx/model/en-us/en-us",
                                    "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict",
                                    "/usr/share/pocketsphinx/model/en-us/en-us.lm.bin",
                                    {}},
                    1.0);
  ASSERT_TRUE(beside.ready()) << beside.problem();
  RecognitionRequest request;
  request.phrases = phrases_;
  const std::atomic<bool> cancel{false};
  const auto text = [&](Recognizer& recognizer, const fs::path& file) {
    const Recognition heard = recognizer.recognize(file, request, cancel);
    EXPECT_TRUE(heard.transcript) << heard.error;
    return heard.transcript ? heard.transcript->text : "(none)";
  };
  EXPECT_NE(text(*recognizer_, unlisted), "");
  EXPECT_EQ(text(beside, unlisted), "");
  EXPECT_EQ(text(beside, speech_), kPhrase);
}

TEST_F(AudioDecoderTest, BadFilesAreRefusedWithTheirReason) {
  const fs::path flac = made("whole.flac", "sox {in} -r 16000 {out}");
  const std::string bytes = test::readFile(flac);
  std::mt19937 random(7);
  std::string corrupt = bytes.substr(0, 64);  // the header and stream info stay
  while (corrupt.size() < bytes.size()) corrupt += static_cast<char>(random());

  struct Case {
    const char* name;
    std::string content;  // the file; or empty with command set
    std::string command;
    DecodeRefusal refusal;
    const char* reason;
  };
  const Case cases[] = {
      {"a text file named .mp3",
       "This is a shopping list, not audio.\nmilk\nbread\n",
       {},
       DecodeRefusal::NotAudio,
       "not audio"},
      {"random bytes behind a FLAC header", corrupt, {}, DecodeRefusal::Damaged, ""},
      {"a FLAC cut in half",
       bytes.substr(0, bytes.size() / 2),
       {},
       DecodeRefusal::Damaged,
       "ends after"},
      {"an empty file", {}, "true", DecodeRefusal::Damaged, "empty"},
      {"8 kHz FLAC",
       {},
       "sox {in} -r 8000 {out}.flac && mv {out}.flac {out}",
       DecodeRefusal::RateTooLow,
       "8000 Hz, below the 16000 Hz"},
      {"8 kHz 16-bit WAV",
       {},
       "sox {in} -r 8000 -b 16 -t wav {out}",
       DecodeRefusal::RateTooLow,
       "8000 Hz"},
      {"a 16-bit WAV whose data chunk runs past the end",
       {},
       "sox {in} -r 16000 -b 16 {out}.wav && head -c 20000 {out}.wav > {out}",
       DecodeRefusal::Damaged,
       "ends before"},
      {"video without sound",
       {},
       "ffmpeg -nostdin -loglevel error -y -f lavfi -i color=size=64x64:duration=1 -c:v "
       "mpeg4 -f matroska {out}",
       DecodeRefusal::NotAudio,
       "no audio stream"},
      // A playlist naming another file: nothing outside the upload is ever opened.
      {"a playlist naming another file",
       "ffconcat version 1.0\nfile '" + flac.string() + "'\n",
       {},
       DecodeRefusal::NotAudio,
       ""},
  };
  int index = 0;
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    const fs::path file = *dir_ / ("bad-" + std::to_string(++index) + ".mp3");
    if (one.command.empty()) {
      test::writeFile(file, one.content);
    } else {
      test::writeFile(file, "");
      ASSERT_TRUE(make(one.command, speech_, file));
    }
    const Decoded decoded = decode(file);
    EXPECT_EQ(decoded.outcome.refusal, one.refusal) << decoded.outcome.reason;
    EXPECT_NE(decoded.outcome.reason.find(one.reason), std::string::npos) << decoded.outcome.reason;
    EXPECT_FALSE(decoded.outcome.reason.empty());
    const int status = refusalStatus(decoded.outcome.refusal);
    EXPECT_TRUE(status == 400 || status == 415) << status;
    if (one.refusal != DecodeRefusal::Damaged) {
      EXPECT_EQ(decoded.samples, 0u);
    }
  }
}

TEST_F(AudioDecoderTest, TheDurationCapHoldsByHeaderAndByWhatDecodes) {
  // Three seconds of speech: a FLAC says so in its header; a streamed WebM says nothing.
  const fs::path flac = made("long.flac", "sox {in} -r 16000 {out} pad 0 2 trim 0 3");
  const fs::path webm = made("long.webm", std::string(kFfmpeg) +
                                              "-af apad=whole_dur=3 -c:a libopus -f webm -live 1 "
                                              "- > {out}");
  DecodeLimits limits;
  limits.maxAudio = 1000ms;
  const Decoded byHeader = decode(flac, limits);
  EXPECT_EQ(byHeader.outcome.refusal, DecodeRefusal::TooLong) << byHeader.outcome.reason;
  EXPECT_EQ(byHeader.samples, 0u) << "refused before decoding";
  EXPECT_NE(byHeader.outcome.reason.find("longer than the 1 s"), std::string::npos);
  const Decoded byDecoding = decode(webm, limits);
  EXPECT_EQ(byDecoding.outcome.refusal, DecodeRefusal::TooLong) << byDecoding.outcome.reason;
  EXPECT_LE(byDecoding.samples, 16000u + 4096u) << "decoding stops at the cap";
  EXPECT_EQ(refusalStatus(DecodeRefusal::TooLong), 413);
  limits.maxAudio = 4000ms;
  EXPECT_TRUE(decode(flac, limits).outcome.ok());
  EXPECT_TRUE(decode(webm, limits).outcome.ok());
}

TEST_F(AudioDecoderTest, DecodingEndsAtItsBudgetOrWhenCancelled) {
  const fs::path flac = made("budget.flac", "sox {in} -r 48000 {out} repeat 9");
  DecodeLimits limits;
  limits.decodeBudget = 1ms;
  EXPECT_EQ(decode(flac, limits).outcome.refusal, DecodeRefusal::OverTime);
  // Time in the sink is the recogniser's, not the decoder's.
  limits.decodeBudget = 5000ms;
  const DecodeOutcome slowSink = decodeAudio(flac, limits, [](std::span<const std::int16_t>) {
    std::this_thread::sleep_for(2ms);
    return true;
  });
  EXPECT_TRUE(slowSink.ok()) << slowSink.reason;
  const std::atomic<bool> cancel{true};
  limits.cancel = &cancel;
  EXPECT_EQ(decode(flac, limits).outcome.refusal, DecodeRefusal::Stopped);
}

TEST_F(AudioDecoderTest, EachContainerIsOpenedWithTheDemuxerItsBytesCallFor) {
  struct Case {
    const char* name;
    const char* file;
    std::string command;
    const char* format;
  };
  const std::string ff = kFfmpeg;
  const Case cases[] = {
      {"ADTS AAC", "speech.aac", ff + "-c:a aac -f adts {out}", "aac/aac"},
      {"AIFF", "speech.aiff", "sox {in} -r 16000 {out}", "aiff/pcm_s16be"},
      {"CAF", "speech.caf", ff + "-c:a alac -f caf {out}", "caf/alac"},
      {"WavPack", "speech.wv", ff + "-c:a wavpack {out}", "wv/wavpack"},
      {"RF64", "speech.rf64.wav", ff + "-c:a pcm_s24le -rf64 always {out}", "wav/pcm_s24le"},
      {"MP3 behind ffmpeg's ID3 tag", "speech.mp3", ff + "-c:a libmp3lame {out}", "mp3/mp3float"},
      {"MP3 behind an ID3 tag and other bytes", "tagged.mp3",
       ff + "-c:a libmp3lame -id3v2_version 0 {out}.mp3 && (printf 'ID3\\004\\0\\0\\0\\0\\0\\0';"
            " head -c 300 /dev/zero | tr '\\0' x; cat {out}.mp3) > {out}",
       "mp3/mp3float"},
      {"FLAC behind an ID3 tag and padding", "tagged.flac",
       ff + "-c:a flac {out}.flac && (printf 'ID3\\004\\0\\0\\0\\0\\0\\002'; head -c 2 /dev/zero;"
            " cat {out}.flac) > {out}",
       "flac/flac"},
  };
  const DecodeOutcome reference = decode(speech_).outcome;
  ASSERT_TRUE(reference.ok()) << reference.reason;
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    const fs::path file = made(one.file, one.command);
    EXPECT_TRUE(looksLikeAudio(file));
    const DecodeOutcome decoded = decode(file).outcome;
    ASSERT_TRUE(decoded.ok()) << decoded.reason;
    EXPECT_EQ(decoded.format, one.format);
    EXPECT_NEAR(decoded.seconds, reference.seconds, 0.1);
  }
}

TEST_F(AudioDecoderTest, DocumentsNamingOtherFilesOrSocketsOpenNothing) {
  // What they name is speech: had it been opened, it would have decoded. It is named by a path
  // relative to the working folder, as a concatenation script's safe mode takes.
  const fs::path folder = "audio-container-test-" + std::to_string(::getpid());
  fs::create_directory(folder);
  const std::unique_ptr<const fs::path, void (*)(const fs::path*)> removed(
      &folder, [](const fs::path* path) { fs::remove_all(*path); });
  const fs::path secret = folder / "secret.flac";
  ASSERT_TRUE(make("sox {in} {out}", speech_, secret));
  const int port = test::freeUdpPort();
  struct Case {
    const char* name;
    std::string content;
  };
  const std::string tag = test::id3Tag();
  const Case cases[] = {
      {"a concatenation script", test::concatScriptNaming(secret)},
      {"a concatenation script behind an ID3 tag", tag + test::concatScriptNaming(secret)},
      {"an HLS playlist behind an ID3 tag", tag + test::hlsPlaylistNaming(secret)},
      {"a DASH manifest behind an ID3 tag", tag + test::dashManifestNaming(secret)},
      {"a session description behind an ID3 tag", tag + test::sessionDescriptionOn(port)},
      {"a session description", test::sessionDescriptionOn(port)},
  };
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, secret.c_str(), IN_OPEN | IN_ACCESS), 0);
  int index = 0;
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    const fs::path file = *dir_ / ("document-" + std::to_string(++index) + ".mp3");
    test::writeFile(file, one.content);
    EXPECT_FALSE(looksLikeAudio(file)) << "the front end lets in only what the worker opens";
    const std::size_t descriptors = openDescriptors();
    const Decoded decoded = decode(file);
    EXPECT_EQ(decoded.outcome.refusal, DecodeRefusal::NotAudio) << decoded.outcome.reason;
    EXPECT_NE(decoded.outcome.reason.find("not audio in a format the service reads"),
              std::string::npos)
        << decoded.outcome.reason;
    EXPECT_EQ(decoded.samples, 0u);
    EXPECT_EQ(openDescriptors(), descriptors);
    EXPECT_TRUE(test::udpPortFree(port) && test::udpPortFree(port + 1))
        << "a socket was left bound";
    char event[sizeof(inotify_event) + 256];
    EXPECT_EQ(::read(watch, event, sizeof event), -1) << "the named file was opened";
    EXPECT_EQ(errno, EAGAIN);
  }
  ::close(watch);
}

TEST_F(AudioDecoderTest, SampleTablesThatCannotBeWhatTheyClaimAreRefusedBeforeTheirIndex) {
  const fs::path original = made("tables.m4a", std::string(kFfmpeg) + "-c:a aac {out}");
  const std::string m4a = test::readFile(original);
  ASSERT_TRUE(decode(original).outcome.ok());
  struct Case {
    const char* name;
    std::string content;
    const char* reason;
  };
  const Case cases[] = {
      // Without the judgement: an index of 4 million entries built and filled, about 100 MB.
      {"4 million one-byte samples in one chunk", test::withOneByteSamples(m4a, 4'000'000),
       "bytes of samples, more than its"},
      {"80 million one-byte samples", test::withOneByteSamples(m4a, 80'000'000),
       "bytes of samples, more than its"},
      {"32 tracks, each of samples that would fit alone",
       test::withTracks(test::withOneByteSamples(m4a, static_cast<std::uint32_t>(m4a.size() / 4)),
                        32),
       "bytes of samples, more than its"},
      {"a sample-size table longer than its box", test::withSizeTableOf(m4a, 80'000'000),
       "runs past its box"},
      {"uncompressed audio of 4 billion samples a chunk", test::withChunksOf(m4a, 0xFFFFFFFF),
       "whose index would take more than 64 MiB"},
      {"a fragment run of 80 million samples", test::withFragmentRunOf(m4a, 80'000'000),
       "bytes of samples, more than its"},
      {"a compressed header", test::withCompressedHeader(m4a), "compressed"},
  };
  const long before = peakResidentKiB();
  int index = 0;
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    const fs::path file = *dir_ / ("tables-" + std::to_string(++index) + ".m4a");
    test::writeFile(file, one.content);
    EXPECT_TRUE(looksLikeAudio(file));
    const Decoded decoded = decode(file);
    EXPECT_EQ(decoded.outcome.refusal, DecodeRefusal::Damaged) << decoded.outcome.reason;
    EXPECT_NE(decoded.outcome.reason.find(one.reason), std::string::npos) << decoded.outcome.reason;
    EXPECT_EQ(decoded.samples, 0u);
  }
  EXPECT_LT(peakResidentKiB() - before, 64 * 1024) << "KiB more at the peak";
}

}  // namespace
}  // namespace kel::service

// The recogniser's library (libsphinxbase) keeps a few bytes of its model to the end of the
// process; that is the library's, not the service's.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libsphinxbase.so\n";
}
