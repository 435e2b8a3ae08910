// What the decoder opens: each container the service reads with the demuxer its bytes call for,
// and nothing else. Documents naming other files or sockets are refused whatever tag stands in
// front of them, and nothing they name is opened; MP4 files whose sample tables declare more
// than their bytes hold are refused before the demuxer builds an index of them.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "hostile_audio.h"
#include "service/audio_decoder.h"
#include "support/wide.h"

namespace kel::service {
namespace {

namespace fs = std::filesystem;

// Wraps text as one shell word. Nothing can be escaped inside single quotes, so each quote in the
// text closes the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs command with {in} and {out} put in; true when it succeeded.
bool run(std::string command, const fs::path& in, const fs::path& out) {
  // Each search starts again from the front, so repeated placeholders are all replaced; a path
  // must therefore not contain a placeholder itself. The replacement is quoted, and the shell
  // joins what follows it: {out}.flac becomes '/dir/x'.flac, one word.
  for (const auto& [name, path] : {std::pair{"{in}", in}, std::pair{"{out}", out}}) {
    for (std::size_t at; (at = command.find(name)) != std::string::npos;) {
      command.replace(at, std::string(name).size(), quoted(path.string()));
    }
  }
  // The parentheses make the redirection cover a whole chain such as a && b, not just its last
  // command. A command's own "> {out}" inside them still wins.
  return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

constexpr const char* kFfmpeg = "ffmpeg -nostdin -loglevel error -y -i {in} ";

// Adds to *samples without resetting it, so the caller starts the count at zero.
DecodeOutcome decode(const fs::path& path, std::size_t* samples = nullptr) {
  return decodeAudio(path, DecodeLimits{}, [&](std::span<const std::int16_t> piece) {
    if (samples != nullptr) *samples += piece.size();
    return true;
  });
}

// The iteration holds a descriptor of its own that is listed too, so the number is only good for
// comparing with another call.
std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

// A high-water mark, which Linux gives in KiB: it never falls, so the difference of two calls
// shows only growth beyond the earlier peak.
long peakResidentKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The speech and its M4A form are made once and shared by the tests, which write their own files
// into the same folder. Those need names of their own, or they would overwrite speech_ or m4a_ for
// the tests after them.
class AudioContainerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<test::TempDir>();
    speech_ = *dir_ / "speech.wav";
    ASSERT_TRUE(run("espeak-ng -w {out} 'open the front door'", {}, speech_))
        << "espeak-ng is needed to make test speech";
    m4a_ = *dir_ / "speech.m4a";
    ASSERT_TRUE(run(std::string(kFfmpeg) + "-c:a aac {out}", speech_, m4a_)) << "ffmpeg is needed";
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static inline std::unique_ptr<test::TempDir> dir_;
  static inline fs::path speech_;
  static inline fs::path m4a_;
};

TEST_F(AudioContainerTest, EachContainerIsOpenedWithTheDemuxerItsBytesCallFor) {
  struct Case {
    const char* name;
    const char* file;
    std::string command;
    const char* format;
  };
  const std::string ff = kFfmpeg;
  // In the tagged FLAC, the ten-byte ID3 header ends in its size, four bytes of seven bits each:
  // 0, 0, 0, 2. That covers the two zero bytes after it, so the FLAC stream starts at byte 12.
  const Case cases[] = {
      {"ADTS AAC", "speech.aac", ff + "-c:a aac -f adts {out}", "aac/aac"},
      {"AIFF", "speech.aiff", "sox {in} -r 16000 {out}", "aiff/pcm_s16be"},
      {"CAF", "speech.caf", ff + "-c:a alac -f caf {out}", "caf/alac"},
      {"WavPack", "speech.wv", ff + "-c:a wavpack {out}", "wv/wavpack"},
      {"RF64", "speech.rf64.wav", ff + "-c:a pcm_s24le -rf64 always {out}", "wav/pcm_s24le"},
      {"MP3 behind ffmpeg's ID3 tag", "speech.mp3", ff + "-c:a libmp3lame {out}", "mp3/mp3float"},
      {"FLAC behind an ID3 tag and padding", "tagged.flac",
       ff + "-c:a flac {out}.flac && (printf 'ID3\\004\\0\\0\\0\\0\\0\\002'; head -c 2 /dev/zero;"
            " cat {out}.flac) > {out}",
       "flac/flac"},
  };
  const DecodeOutcome reference = decode(speech_);
  ASSERT_TRUE(reference.ok()) << reference.reason;
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    const fs::path file = *dir_ / one.file;
    ASSERT_TRUE(run(one.command, speech_, file)) << one.command;
    EXPECT_TRUE(looksLikeAudio(file));
    const DecodeOutcome decoded = decode(file);
    ASSERT_TRUE(decoded.ok()) << decoded.reason;
    EXPECT_EQ(decoded.format, one.format);
    // Lossy encoders pad to whole frames: an AAC frame of 1024 samples lasts 64 ms at 16 kHz,
    // which the tolerance has to allow.
    EXPECT_NEAR(decoded.seconds, reference.seconds, 0.1);
  }
}

TEST_F(AudioContainerTest, DocumentsNamingOtherFilesOrSocketsOpenNothing) {
  // What they name is speech: had it been opened, it would have decoded. It is named by a path
  // relative to the working folder, as a concatenation script's safe mode takes.
  const fs::path folder = "audio-container-test-" + std::to_string(::getpid());
  fs::create_directory(folder);
  // A scope guard: the deleter removes the folder, not the path object, and also runs when an
  // ASSERT leaves the test early. It is declared after folder, so it is destroyed while the path
  // still exists.
  const std::unique_ptr<const fs::path, void (*)(const fs::path*)> removed(
      &folder, [](const fs::path* path) { fs::remove_all(*path); });
  const fs::path secret = folder / "secret.flac";
  ASSERT_TRUE(run("sox {in} {out}", speech_, secret));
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
      {"Ogg behind an ID3 tag", tag + test::readFile(secret).replace(0, 4, "OggS")},
  };
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Added only after the cases are built, because building them reads the secret file and would
  // leave events in the queue.
  ASSERT_GE(::inotify_add_watch(watch, secret.c_str(), IN_OPEN | IN_ACCESS), 0);
  int index = 0;
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    // The name claims MP3 each time, so a refusal has to come from the content.
    const fs::path file = *dir_ / ("document-" + std::to_string(++index) + ".mp3");
    test::writeFile(file, one.content);
    EXPECT_FALSE(looksLikeAudio(file)) << "the front end lets in only what the worker opens";
    // Counted with the inotify descriptor already open, so only what decoding leaves behind can
    // change the number.
    const std::size_t descriptors = openDescriptors();
    std::size_t samples = 0;
    const DecodeOutcome decoded = decode(file, &samples);
    EXPECT_EQ(decoded.refusal, DecodeRefusal::NotAudio) << decoded.reason;
    EXPECT_NE(decoded.reason.find("not audio in a format the service reads"), std::string::npos)
        << decoded.reason;
    EXPECT_EQ(samples, 0u);
    EXPECT_EQ(openDescriptors(), descriptors);
    // RTP conventionally takes a port and the next one up for its control packets, hence both are
    // tried.
    EXPECT_TRUE(test::udpPortFree(port) && test::udpPortFree(port + 1))
        << "a socket was left bound";
    // Room for one event with the longest file name; with too small a buffer read fails with
    // EINVAL even when an event is waiting.
    char event[sizeof(inotify_event) + 256];
    EXPECT_EQ(::read(watch, event, sizeof event), -1) << "the named file was opened";
    // A result of -1 alone could be any failure; EAGAIN shows that the non-blocking queue was
    // empty.
    EXPECT_EQ(errno, EAGAIN);
  }
  ::close(watch);
}

TEST_F(AudioContainerTest, SampleTablesThatCannotBeWhatTheyClaimAreRefusedBeforeTheirIndex) {
  const std::string m4a = test::readFile(m4a_);
  // The unaltered file decodes, so the refusals below come from the edits made to it.
  ASSERT_TRUE(decode(m4a_).ok());
  struct Case {
    const char* name;
    std::string content;
    const char* reason;
  };
  // In the 32-track case each track claims a quarter of the original file's size, which passes by
  // itself; together they claim eight times that size. Only a sum over the tracks catches it.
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
  // Taken after the cases are built, so that the memory their contents needed is already in the
  // peak.
  const long before = peakResidentKiB();
  int index = 0;
  for (const Case& one : cases) {
    SCOPED_TRACE(one.name);
    const fs::path file = *dir_ / ("tables-" + std::to_string(++index) + ".m4a");
    test::writeFile(file, one.content);
    // The quick look accepts these files, so the refusal has to come from the decoder.
    EXPECT_TRUE(looksLikeAudio(file));
    std::size_t samples = 0;
    const DecodeOutcome decoded = decode(file, &samples);
    EXPECT_EQ(decoded.refusal, DecodeRefusal::Damaged) << decoded.reason;
    // Ties each refusal to the intended check, since another kind of damage would give the same
    // refusal code.
    EXPECT_NE(decoded.reason.find(one.reason), std::string::npos) << decoded.reason;
    EXPECT_EQ(samples, 0u);
  }
  // One bound of 65536 KiB, or 64 MiB, for the whole loop: a single index of the size described
  // above would exceed it.
  EXPECT_LT(peakResidentKiB() - before, 64 * 1024) << "KiB more at the peak";
}

}  // namespace
}  // namespace kel::service
