/*
 * Carries out the commands of the kel tool: recording sound, uploading a WAV file, downloading a
 * document, and asking for a job's status or transcript. A transcription runs through most of it:
 * the recorder writes a WAV file, the upload stores a reply, the reply names a job, and that job
 * is polled until its result can be printed. The steps pass files to each other in a WorkFolder,
 * which must be ready() before paths are built from it. Process runs the blocking calls and
 * remembers a signal, which the steps look at between calls. Steps return kExitOk to go on or an
 * exit status that callers hand up unchanged, with the message already printed where the failure
 * was found.
 */
#include "tools/kel/commands.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "kel.h"
#include "tools/kel/fetch.h"
#include "tools/kel/level_meter.h"
#include "tools/kel/listen.h"
#include "tools/kel/progress.h"
#include "tools/kel/reply.h"
#include "tools/kel/status_messages.h"
#include "tools/kel/text.h"
#include "tools/kel/usage.h"

namespace kel::tool {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;

// How often the recording loop wakes to stream samples, redraw the meter and look for Enter; a
// given length is therefore overrun by about this much at most when the other steps are quick.
constexpr milliseconds kTick{100};
// Where the status line is not on a terminal, the meter is printed as separate lines this far
// apart.
constexpr double kPlainLineSeconds = 5;
// Used by transcribe when no wait was given; the result command falls back to 0 instead, which
// means asking once.
constexpr double kDefaultResultWait = 120;
// 44100 mono samples a second of 2 bytes each, the format waveHeader() describes. It is a double
// so that dividing a byte count by it keeps the fraction.
constexpr double kBytesPerSecond = 88200;
// 12 bytes of RIFF and WAVE, 24 of the "fmt " chunk and 8 that open the "data" chunk: samples
// start at offset 44.
constexpr std::uint64_t kHeaderBytes = 44;
// The recorder appends a second at a time: a file that has not grown for longer than this has
// stopped growing.
constexpr double kStalledSeconds = 1.6;

}  // namespace

// Hands code back so that a caller can report and leave in one statement, as in return fail(...).
int fail(int code, const std::string& message) {
  std::fprintf(stderr, "kel: %s\n", message.c_str());
  return code;
}
int fail(const std::string& message) {
  return fail(kExitFailed, message);
}

namespace {

// Empty when the path is not valid UTF-8, which callers must check before they take c_str().
std::optional<KelString> kelPath(const fs::path& path) {
  return toKel(path.string());
}

// Only a file that cannot be opened gives nullopt; an empty file gives an empty string.
std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes text to path whole or not at all: into a new file beside it, renamed over it once
// written. Returns the reason of a failure, or an empty string.
std::string writeFileWhole(const fs::path& path, const std::string& text) {
  // The new file has to be on the same file system as path, because rename() cannot cross from one
  // to another. A bare name such as "reply.json" has no parent, so the current folder stands in.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // mkstemp() replaces the six X in place, so pattern holds the real name afterwards. For
  // "out/reply.json" it starts as "out/.reply.json.kel-XXXXXX".
  std::string pattern = (folder / ("." + path.filename().string() + ".kel-XXXXXX")).string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return std::strerror(errno);
  std::size_t done = 0;
  int error = 0;
  while (done < text.size() && error == 0) {
    const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write leaves done and error as they were, so the loop simply tries again; a
    // short write moves done on by what was taken.
    if (put < 0 && errno != EINTR) error = errno;
    if (put > 0) done += static_cast<std::size_t>(put);
  }
  // The new file gets the mode a newly created one would have.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // mkstemp() creates the file with mode 0600. With a umask of 022 this makes it 0644. The mask
  // can only be read by setting one, hence the two umask() calls.
  if (error == 0 && ::fchmod(fd, 0666 & ~mask) != 0) error = errno;
  // Closed whatever happened before, but the first error is the one kept. A file system may report
  // a failed write only here, so the rename has to wait for it.
  if (::close(fd) != 0 && error == 0) error = errno;
  // Replaces an older file in one step. After any earlier error this is skipped, and the older
  // file stays as it was.
  if (error == 0 && ::rename(pattern.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(pattern.c_str());
    // Uses the saved number, since unlink() may have changed errno.
    return std::strerror(error);
  }
  return {};
}

// Flushes as well, so that a full disk or a closed pipe is noticed while the exit status can still
// tell of it.
bool writeStdout(const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
         std::fflush(stdout) == 0;
}

// Keeps a message short when a service answers with a long page: the first 200 bytes, then dots.
std::string excerpt(const std::string& text) {
  return text.size() <= 200 ? text : text.substr(0, 200) + "...";
}

void verbose(const std::string& text) {
  if (verbosity() == Verbosity::Verbose) StatusLine().say("kel: " + text);
}

// The numbers are those POSIX ties to these names; another signal is shown by its number.
std::string signalName(int signal) {
  switch (signal) {
    case 1:
      return "SIGHUP";
    case 2:
      return "SIGINT";
    case 15:
      return "SIGTERM";
    default:
      return "signal " + std::to_string(signal);
  }
}

// A folder of the tool's own for the files of one command, removed unless kept, and removed
// by a quick exit too.
class WorkFolder {
 public:
  // An empty keep asks for a temporary folder that is removed at the end. Otherwise keep itself is
  // used, made if needed, and neither registered with process nor removed.
  WorkFolder(Process& process, const fs::path& keep) : process_(process), kept_(!keep.empty()) {
    if (kept_) {
      // A folder that exists already is no error. If it cannot be made, path_ stays empty and
      // ready() tells the caller.
      std::error_code error;
      fs::create_directories(keep, error);
      if (!error) path_ = keep;
      return;
    }
    std::string pattern = (fs::temp_directory_path() / "kel-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    process_.ownFolder(path_);
  }
  ~WorkFolder() {
    if (kept_ || path_.empty()) return;
    // The registration is cleared before the removal, so that process is not left holding the path
    // of a folder that is gone.
    process_.ownFolder({});
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // A copy would remove the same folder a second time, perhaps while the first is still in use.
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  // To be checked before operator/ is used: with an empty path_, joining a name gives a bare
  // relative path, and files would land in the current folder.
  bool ready() const { return !path_.empty(); }
  fs::path operator/(const char* name) const { return path_ / name; }

 private:
  Process& process_;
  fs::path path_;
  bool kept_;
};

// True when a line (Enter) or the end of a terminal's input has arrived.
bool enterPressed() {
  // Polls with a timeout of 0, so the recording loop is never held up by a person who types
  // nothing.
  pollfd input{STDIN_FILENO, POLLIN, 0};
  if (::poll(&input, 1, 0) <= 0 || (input.revents & (POLLIN | POLLHUP)) == 0) return false;
  char buffer[256];
  const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
  // End of input, such as Ctrl-D on an empty line, counts as Enter.
  if (got <= 0) return true;
  // What was read is used up: text without a line break is dropped, and the next tick looks at
  // what follows.
  return std::find(buffer, buffer + got, '\n') != buffer + got;
}

// The meter line, longest form first: "0:03.2  281.3 KiB  peak -6.0 dBFS [#####-----]  clipped 0".
// While the file has not grown for a while, what it shows is that, not a level.
std::vector<std::string> meterForms(double elapsed, const LevelMeter& meter, double stalled) {
  const std::string time = formatDuration(elapsed, true);
  const std::string size = formatBytes(static_cast<double>(meter.fileBytes()));
  // The peak is left out here because it would describe sound from before the stall.
  if (stalled >= kStalledSeconds) {
    const std::string stall = "no new audio for " + formatDuration(stalled, true);
    return {"recording " + time + "  " + size + "  " + stall, time + " " + size + " " + stall};
  }
  const std::string peak = dbfs(meter.recentPeak());
  const std::string clipped = std::to_string(meter.clipped());
  // The forms differ in the length of the bar (20, 10, none) and then in the wording. record()
  // takes the first and the last of them, so the list must not be empty.
  return {
      "recording " + time + "  " + size + "  peak " + peak + " dBFS [" +
          levelBar(meter.recentPeak(), 20) + "]  clipped " + clipped,
      "recording " + time + "  " + size + "  peak " + peak + " dBFS [" +
          levelBar(meter.recentPeak(), 10) + "]  clipped " + clipped,
      "recording " + time + "  " + size + "  peak " + peak + " dBFS  clipped " + clipped,
      time + " " + size + " " + peak + " dBFS clip " + clipped,
  };
}

// The same facts as meterForms() in one fixed form, for output where no line can be redrawn.
std::string plainMeter(double elapsed, const LevelMeter& meter, double stalled) {
  std::string text = formatDuration(elapsed, true) + "  " +
                     formatBytes(static_cast<double>(meter.fileBytes())) + "  ";
  if (stalled >= kStalledSeconds) return text + "no new audio for " + formatDuration(stalled, true);
  return text + "peak " + dbfs(meter.recentPeak()) + " dBFS  clipped " +
         std::to_string(meter.clipped());
}

// Less room than a second of audio is left where the file is.
bool fileSystemFull(const fs::path& file) {
  struct statvfs info {};
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  // A file system that cannot be asked counts as not full, so a failed query never ends a
  // recording.
  if (::statvfs(folder.c_str(), &info) != 0) return false;
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize. With 4096-byte
  // blocks, 21 free ones are 86016 bytes and count as full, while 22 are 90112 and do not.
  return static_cast<double>(info.f_bavail) * static_cast<double>(info.f_frsize) < kBytesPerSecond;
}

// Builds the header for mono 16-bit PCM at 44100 Hz. The sizes are parameters because a stream
// starts with unknown ones and gets the real ones at the end.
std::array<unsigned char, kHeaderBytes> waveHeader(std::uint32_t riffBytes,
                                                   std::uint32_t dataBytes) {
  std::array<unsigned char, kHeaderBytes> header{};
  auto put = [&](std::size_t at, std::uint32_t value, int bytes) {
    // WAV numbers are stored lowest byte first whatever the machine's own order: 44100 is 0xAC44
    // and becomes 44 AC 00 00.
    for (int i = 0; i < bytes; ++i) header[at + i] = static_cast<unsigned char>(value >> (8 * i));
  };
  std::memcpy(header.data(), "RIFF", 4);
  put(4, riffBytes, 4);
  std::memcpy(header.data() + 8, "WAVEfmt ", 8);
  // The size of the "fmt " chunk's body, which is the fields from offset 20 to 35.
  put(16, 16, 4);
  put(20, 1, 2);  // PCM
  put(22, 1, 2);  // mono
  put(24, 44100, 4);
  // Bytes per second: 44100 samples of 2 bytes. It has to agree with the rate above and the sample
  // size below.
  put(28, 88200, 4);
  // Bytes per frame, then bits per sample.
  put(32, 2, 2);
  put(34, 16, 2);
  std::memcpy(header.data() + 36, "data", 4);
  put(40, dataBytes, 4);
  return header;
}

// write() may take less than it was given, above all on a pipe, so this goes on until all is out.
// Callers read errno straight after a false.
bool writeAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t put = ::write(fd, bytes, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

// A recording streamed to standard output as it grows, as arecord does: a header whose sizes
// cannot be known yet (0xFFFFFFFF), then the samples as the recorder appends them. Where
// standard output is a file that can be written in place, the header is made right at the end.
class WaveStream {
 public:
  // Sends the provisional header at once, so a reader at the other end of a pipe can start before
  // any sample exists. A failure is kept in error_ and shows at the first pump().
  explicit WaveStream(const fs::path& file) : file_(file) {
    struct stat info {};
    const off_t at = ::lseek(STDOUT_FILENO, 0, SEEK_CUR);
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    // The header can be rewritten only in a regular file with a known position. Files opened for
    // appending are left out because Linux lets pwrite() append there whatever offset it is given.
    inPlace_ = ::fstat(STDOUT_FILENO, &info) == 0 && S_ISREG(info.st_mode) && at >= 0 &&
               flags >= 0 && (flags & O_APPEND) == 0;
    // The header need not be at offset 0: standard output may already hold what an earlier command
    // of the same shell redirection wrote.
    start_ = at;
    const auto header = waveHeader(0xFFFFFFFF, 0xFFFFFFFF);
    if (!writeAll(STDOUT_FILENO, header.data(), header.size())) error_ = errno;
  }

  // Copies what the recorder added, up to limit sample bytes; false once standard output fails.
  bool pump(std::uint64_t limit = UINT64_MAX) {
    // A failure is final: once error_ is set nothing more is written, so the output never has a
    // gap in the middle.
    if (error_ != 0) return false;
    std::error_code ignored;
    const auto size = fs::file_size(file_, ignored);
    // A file that is not there yet or holds just its header is no failure; there is nothing to
    // copy so far.
    if (ignored || size <= kHeaderBytes) return true;
    // Rounds down to whole 2-byte samples, as the recorder may be caught in the middle of one: a
    // file of 1047 bytes has 1003 after the header, and 1002 are sent.
    const std::uint64_t available = std::min<std::uint64_t>((size - kHeaderBytes) & ~1ULL, limit);
    if (!in_.is_open()) in_.open(file_, std::ios::binary);
    std::vector<char> buffer(65536);
    while (sent_ < available) {
      // A read that met the end of the file leaves the stream in a failed state, in which the seek
      // and the read would do nothing.
      in_.clear();
      // sent_ alone decides where reading goes on, so each call continues exactly after the last
      // byte written out.
      in_.seekg(static_cast<std::streamoff>(kHeaderBytes + sent_));
      in_.read(buffer.data(), static_cast<std::streamsize>(
                                  std::min<std::uint64_t>(buffer.size(), available - sent_)));
      const auto got = static_cast<std::size_t>(in_.gcount());
      // The size promised more than could be read; the rest is left for the next call.
      if (got == 0) break;
      if (!writeAll(STDOUT_FILENO, buffer.data(), got)) {
        error_ = errno;
        return false;
      }
      sent_ += got;
    }
    return true;
  }

  // After Stop: the rest of the recording of dataBytes, then the header made right if it can be.
  bool finish(std::uint32_t dataBytes) {
    // The limit is the byte count Stop returned, so nothing beyond the finished recording is
    // copied.
    if (!pump(dataBytes)) return false;
    if (inPlace_) {
      // Uses what was really sent rather than dataBytes, so the header matches the output. The
      // RIFF size leaves out its own first 8 bytes: 88200 sample bytes give 88236.
      const auto header =
          waveHeader(36 + static_cast<std::uint32_t>(sent_), static_cast<std::uint32_t>(sent_));
      // pwrite() leaves the file position alone, so whatever writes to the same output next still
      // lands after the samples.
      if (::pwrite(STDOUT_FILENO, header.data(), header.size(), start_) !=
          static_cast<ssize_t>(header.size())) {
        error_ = errno;
        return false;
      }
    }
    return true;
  }

  // Has a meaning only after pump() or finish() returned false.
  std::string failure() const { return std::strerror(error_); }

 private:
  fs::path file_;
  std::ifstream in_;
  std::uint64_t sent_ = 0;
  bool inPlace_ = false;
  off_t start_ = 0;
  int error_ = 0;
};

}  // namespace

// Starts the recorder, watches the growing file until a length, Enter, a signal or a fault ends
// it, then stops the recorder and judges what was captured. A fault gives a failure even though
// sound was stored. A signal gives the signal's exit status, unless mode.transcribe is set: then
// it only ends the recording, and kExitOk lets the caller go on.
int record(Process& process, const fs::path& out, const Settings& settings, RecordMode mode) {
  const auto path = kelPath(out);
  if (!path) return fail("the path " + out.string() + " is not valid UTF-8");
  const std::int32_t started =
      process.run([&] { return KelSoundRecorderStart(path->c_str()); }, {}, {});
  if (started != KEL_SUCCESS) {
    process.run([] { return KelSoundRecorderStop(); }, {}, {});  // the file stays open otherwise
    return fail("recording failed: " + describeStatus(Call::Recorder, started));
  }
  std::optional<WaveStream> stream;
  // Made only after the recorder has started, so a failed start puts no header on standard output.
  if (mode.toStdout) stream.emplace(out);
  const std::string shownName = mode.toStdout ? "standard output" : out.string();

  // Enter stops a recording only when no length was given and a person is at a terminal; a
  // script without one records until the length or a signal.
  const bool enterStops = !settings.seconds && ::isatty(STDIN_FILENO) != 0;
  StatusLine line;
  const std::string next = mode.live ? "finishing the last utterance" : "uploading it";
  const std::string then =
      mode.transcribe
          ? " (then " + std::string(mode.live ? "finishes the last utterance" : "uploads it") +
                "; a second signal quits)"
          : "";
  const std::string until = settings.seconds ? "for " + formatDuration(*settings.seconds, true)
                            : enterStops     ? "until Enter or Ctrl-C" + then
                                             : "until a signal (Ctrl-C, SIGTERM, SIGHUP)" + then;
  line.note(mode.live ? "kel: listening " + until
                      : "kel: recording into " + shownName + " " + until);
  // In live mode the meter is given the sink that passes samples on to the listener; otherwise it
  // gets an empty one.
  LevelMeter meter(out, mode.live ? mode.live->samples : LevelMeter::SampleSink());
  // Starts after the recorder did, so the time spent opening the audio input does not count
  // towards the length.
  const Stopwatch clock;
  double nextPlainLine = kPlainLineSeconds;
  std::uint64_t lastSize = 0;
  double lastGrowth = 0;
  std::string cause;  // why the recording stopped before it was told to
  // Updates the meter and returns the seconds since the file last grew. If it last grew at 4.0 s,
  // the answer at 5.7 s is 1.7, which is past kStalledSeconds. The meter is brought up to date
  // here, so this has to come before its values are shown.
  auto stalledFor = [&](double elapsed) {
    meter.update();
    if (meter.fileBytes() != lastSize) {
      lastSize = meter.fileBytes();
      lastGrowth = elapsed;
    }
    return elapsed - lastGrowth;
  };
  for (;;) {
    // Doubles as the loop's delay and its check for a signal; process.interrupted() is asked again
    // after the loop.
    if (process.pause(kTick)) break;
    const double elapsed = clock.seconds();
    const double stalled = stalledFor(elapsed);
    if (stream && !stream->pump()) {
      cause = "standard output cannot be written (" + stream->failure() + ")";
      break;
    }
    // Free space is looked at only once the file has stalled, so a nearly full disk does not end a
    // recording that still grows.
    if (stalled >= kStalledSeconds && fileSystemFull(out)) {
      cause = "the file system holding " + out.string() + " is full";
      break;
    }
    if (mode.live) {
      // An empty string means the live session goes on; any other text is the reason to stop.
      cause = mode.live->tick();
      if (!cause.empty()) break;
    }
    std::vector<std::string> forms = meterForms(elapsed, meter, stalled);
    if (const std::string words = mode.live ? mode.live->caption() : ""; !words.empty()) {
      // The caption goes in front of the longest and the shortest meter, and stands alone where
      // neither fits.
      forms = {words + "  | " + forms.front(), words + "  | " + forms.back(), words};
    }
    line.show(forms);
    if (!line.terminal() && verbosity() != Verbosity::Quiet && elapsed >= nextPlainLine) {
      line.say("kel: recording " + plainMeter(elapsed, meter, stalled));
      // Adds to the planned time, not to elapsed, so small delays do not build up: after a line at
      // 5.08 s the next is due at 10, not 10.08.
      nextPlainLine += kPlainLineSeconds;
    }
    // With a length given, Enter is not looked at; without one, standard input is read only if
    // enterStops allows it, so a script's input is left alone.
    if (settings.seconds ? elapsed >= *settings.seconds : enterStops && enterPressed()) break;
  }
  // Taken before the recorder is stopped, so the time Stop needs counts neither as recording nor
  // as a stall.
  const double elapsed = clock.seconds();
  const double stalled = stalledFor(elapsed);
  if (process.interrupted()) {
    line.note("kel: " + signalName(process.signal()) +
              (mode.transcribe ? ": ending the recording and " + next + "; a second signal quits"
                               : ": stopping the recording"));
  }
  // Stop returns the count of sample bytes; it is read as unsigned so that the largest recordings
  // do not turn negative.
  const auto bytes =
      static_cast<std::uint32_t>(process.run([] { return KelSoundRecorderStop(); }, {}, {}));
  // Takes in what was written up to Stop, so the peak and clip count in the summary cover the
  // whole recording.
  meter.update();
  if (cause.empty() && stream && !stream->finish(bytes)) {
    cause = "standard output cannot be written (" + stream->failure() + ")";
  }
  // A file that stopped growing well before the end holds less than the time that passed.
  const double recorded = bytes / kBytesPerSecond;
  // Both signs are needed: no growth at the end, and more than 1.5 s missing. Stopped at 10.0 s
  // with 661500 bytes (7.5 s) and a stall of 2.4 s, 2.5 s are missing and the recording counts as
  // cut short. An earlier cause or a signal already explains the end.
  if (cause.empty() && !process.interrupted() && stalled >= kStalledSeconds &&
      elapsed - recorded > 1.5) {
    cause = fileSystemFull(out) ? "the file system holding " + out.string() + " is full"
                                : "the audio input stopped delivering sound";
  }
  char summary[160];
  std::snprintf(summary, sizeof summary,
                "kel: recorded %.1f s (%u bytes, peak %s dBFS, %llu clipped)", recorded, bytes,
                dbfs(meter.overallPeak()).c_str(),
                static_cast<unsigned long long>(meter.clipped()));
  const std::string where = mode.live ? "" : " into " + shownName;
  if (cause.empty()) {
    line.note(summary + where);
  } else {
    line.say(summary + where);
  }
  if (!cause.empty()) {
    // The file is left where it is, so what was captured up to the fault can still be used.
    return fail("the recording stopped early, after " + formatDuration(elapsed, true) + ": " +
                cause);
  }
  if (process.interrupted()) {
    if (!mode.transcribe) return process.signalExit();
    // The signal has done its work by ending the recording. Without this, the later steps would
    // take it for a request to quit.
    process.rearm();
  }
  // Reached only when no fault or plain interrupt has already settled the exit status.
  if (bytes == 0) return fail("nothing was recorded: is the audio input delivering sound?");
  return kExitOk;
}

namespace {

// Reads a document the library stored: decoded, parsed, and refused with its exit status when
// it is an error document or not one at all. what names it in messages ("the upload's reply").
int readDocument(const fs::path& file, const std::string& what, json& document,
                 std::string* text = nullptr) {
  const auto raw = readFile(file);
  if (!raw) return fail(what + " cannot be read from " + file.string());
  const auto decoded = decodedBody(*raw);
  if (!decoded) return fail(kExitBadReply, what + " is coded (gzip or deflate) but broken");
  // Handed out before the checks below, so that a caller can keep the text of a reply even when
  // this function refuses it.
  if (text != nullptr) *text = *decoded;
  // The false turns exceptions off: broken JSON gives a discarded value, which is not an object
  // and is refused by the next check.
  document = json::parse(*decoded, nullptr, false);
  if (!document.is_object()) {
    return fail(kExitBadReply, what + " is not a JSON document: " + excerpt(*decoded));
  }
  // The mere presence of the member decides, whatever its value or the HTTP status.
  if (document.contains("error")) {
    const json& error = document["error"];
    return fail(kExitServiceError,
                "the service answered with an error: " +
                    (error.is_string() ? error.get<std::string>() : error.dump()));
  }
  return kExitOk;
}

// A WAV file read from standard input into file, as a pipe brings it (sox, arecord): sizes
// that could not be known (0xFFFFFFFF) or that run past the end are made those of what came.
int waveFromStdin(const fs::path& file) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  std::vector<char> buffer(65536);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(std::string("standard input cannot be read: ") + std::strerror(errno));
    if (got == 0) break;
    out.write(buffer.data(), got);
    total += static_cast<std::uint64_t>(got);
  }
  out.close();
  // A stream stays failed after a failed write, so one check after close() covers all the writes
  // and the last flush.
  if (!out) return fail("the recording from standard input cannot be stored in " + file.string());
  if (total == 0) return fail("standard input holds no WAV file (it is empty)");
  // Opened for reading and writing without truncation, so that the size fields can be changed in
  // place.
  std::fstream wave(file, std::ios::binary | std::ios::in | std::ios::out);
  auto u32 = [](const unsigned char* at) {
    // The top byte is widened first, since shifting an int by 24 could reach its sign bit.
    return static_cast<std::uint32_t>(at[0] | at[1] << 8 | at[2] << 16) |
           static_cast<std::uint32_t>(at[3]) << 24;
  };
  auto putU32 = [&](std::uint64_t at, std::uint64_t value) {
    // The field has 32 bits, so a larger size is stored as the largest value instead of wrapping
    // to a small one.
    const auto v = static_cast<std::uint32_t>(std::min<std::uint64_t>(value, 0xFFFFFFFF));
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    wave.seekp(static_cast<std::streamoff>(at));
    wave.write(reinterpret_cast<const char*>(bytes), 4);
  };
  unsigned char head[12];
  if (!wave.read(reinterpret_cast<char*>(head), 12) || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "WAVE", 4) != 0) {
    return kExitOk;  // not RIFF WAVE: the service says what is wrong with it
  }
  // The RIFF size counts everything after its own 8 bytes: 1036 for a file of 1044. At least 12
  // bytes were read above, so the subtraction cannot wrap.
  if (u32(head + 4) != total - 8) putU32(4, total - 8);
  // The chunks up to "data"; its size is what follows it.
  std::uint64_t at = 12;
  // Stops when no whole chunk header is left, and after 64 chunks in any case, so a file of
  // countless tiny chunks cannot hold the command up.
  for (int chunks = 0; chunks < 64 && at + 8 <= total; ++chunks) {
    unsigned char chunk[8];
    wave.seekg(static_cast<std::streamoff>(at));
    if (!wave.read(reinterpret_cast<char*>(chunk), 8)) break;
    const std::uint32_t size = u32(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) {
      const std::uint64_t left = total - at - 8;
      // Only a size that runs past the end is changed; a smaller one may be right, with other
      // chunks after the samples. In a file of 1045 bytes with "data" at 36, 1001 bytes are left
      // and 1000 are entered, which is whole samples.
      if (size > left) putU32(at + 4, left & ~1ULL);
      break;
    }
    // Chunks start at even offsets, so an odd size is followed by a padding byte. A "fmt " chunk
    // of 16 bytes at 12 leads to 36; one of 5 bytes would lead to 26.
    at += 8 + static_cast<std::uint64_t>(size) + (size & 1);
  }
  wave.close();
  if (!wave) return fail("the recording from standard input cannot be stored in " + file.string());
  return kExitOk;
}

// Works out the stage of an upload from outside, since KelSpeech reports nothing until it returns:
// the file not opened yet, being read, or read to its end.
std::vector<std::string> uploadForms(const fs::path& wav, std::uint64_t total, FileReadWatch& watch,
                                     const ConnectionWatch& connection, TransferRate& rate,
                                     const Stopwatch& clock, const std::string& service) {
  const double elapsed = clock.seconds();
  const std::string name = wav.filename().string();
  const std::string size = formatBytes(static_cast<double>(total));
  // What the service acknowledged, less nothing for the header lines and the form's framing (a
  // few hundred bytes); the read position of the file where no connection can be seen.
  const auto read = watch.position();
  const auto acked = read ? connection.acknowledged() : std::nullopt;
  // The acknowledged bytes include the header lines and framing, so they can exceed the file's
  // size and are capped at it.
  const auto sent = acked ? std::min<std::uint64_t>(*acked, total) : read;
  std::string progress;
  std::string brief;
  if (sent && *sent < total) {
    rate.sample(elapsed, *sent);
    progress = formatBytes(static_cast<double>(*sent)) + " sent";
    brief = formatBytes(static_cast<double>(*sent)) + " of " + size;
    // Until there is a rate, no time left is shown, which also avoids a division by zero. With
    // 1000000 bytes to go at 50000 a second, it says 20 seconds.
    if (rate.bytesPerSecond() > 0) {
      const std::string more =
          ", " + formatBytes(rate.bytesPerSecond()) + "/s, " +
          formatDuration(static_cast<double>(total - *sent) / rate.bytesPerSecond()) + " left";
      progress += more;
      brief += more;
    }
  } else if (sent || watch.seenOpen()) {
    progress = brief = "sent, waiting for the answer";
  } else {
    progress = brief = "connecting";
  }
  const std::string time = ", " + formatDuration(elapsed);
  return {"uploading " + name + " (" + size + ") to " + service + ": " + progress + time,
          "uploading " + name + ": " + brief + time, "upload: " + brief + time};
}

// KelSpeech with progress on a terminal. Returns 0 or the failure's exit status; the reply is
// in reply as the library stored it.
int upload(Process& process, const fs::path& wav, const fs::path& reply, const std::string& key) {
  const auto wavePath = kelPath(wav);
  const auto replyPath = kelPath(reply);
  const auto apiKey = toKel(key);
  if (!wavePath || !replyPath) return fail("a path is not valid UTF-8");
  if (!apiKey) return fail("the API key is not valid UTF-8");
  const std::string service = builtInService();
  std::error_code error;
  const std::uint64_t total = fs::file_size(wav, error);
  StatusLine line;
  // Set up before the call, so that the library's opening of the file can be seen.
  FileReadWatch watch(wav);
  const ConnectionWatch connection;
  TransferRate rate;
  const Stopwatch clock;
  // The first function does the blocking work, the second redraws the progress meanwhile, and the
  // third answers a signal. The strings and paths they refer to live until run() returns.
  const std::int32_t status = process.run(
      [&] { return KelSpeech(wavePath->c_str(), apiKey->c_str(), replyPath->c_str()); },
      [&] {
        if (line.terminal()) {
          line.show(uploadForms(wav, total, watch, connection, rate, clock, service));
        }
      },
      [&] {
        line.say(
            "kel: " + signalName(process.signal()) +
            ": the upload cannot be cancelled and ends first; interrupt again to quit at once");
      });
  line.finish();
  const std::string target = service + "/1/api/async/recognizespeech/v1";
  if (status != KEL_SUCCESS) {
    verbose("POST " + target + ": " + describeStatus(Call::Speech, status));
    std::string why = describeStatus(Call::Speech, status);
    // Other failures have a description that says enough; only this one is worth a second
    // connection.
    if (status == KEL_SPEECH_SEND_FAILED) {
      // The library names no reason: a connection of kel's own tells a service that is not
      // running from one whose certificate is not trusted.
      const FetchResult probe = probeConnection(service);
      // Any other finding of the probe leaves the library's own description in place, as the
      // service may have changed between the two connections.
      if (probe.outcome == FetchResult::Outcome::Untrusted ||
          probe.outcome == FetchResult::Outcome::UnknownHost) {
        why = "KEL_SPEECH_SEND_FAILED (52222): the request could not be sent: " +
              describeFailure(probe);
      }
    }
    return fail("upload to " + service + " failed: " + why);
  }
  std::error_code ignored;
  verbose("POST " + target + ": the reply is stored (" +
          std::to_string(fs::file_size(reply, ignored)) + " bytes, " +
          formatDuration(clock.seconds(), true) + "); the library keeps no HTTP status");
  return kExitOk;
}

// The HTTP status of an answer, such as "503", or in its absence the reason why none came.
std::string statusText(const FetchResult& result) {
  return result.answered() ? std::to_string(result.status) : describeFailure(result);
}

// A document fetched into file with kel's own requests, tried again while the answer is 429 or
// 503 or the connection is refused, as curl's --retry does: after Retry-After when the answer
// has one, else after 1, 2, 4 ... seconds, as long as settings.retryMaxTime allows. Returns 0
// with result an answer (of any status), or the failure's exit status.
int fetchWithRetries(Process& process, const Settings& settings, const std::string& url,
                     const fs::path& file, const std::string& what, FetchResult& result,
                     const std::function<void()>& tick = {}) {
  const Stopwatch clock;
  double backoff = 1;
  StatusLine line;
  for (;;) {
    process.run(
        [&] {
          // The outcome travels through result; the 0 returned to run() says nothing about the
          // request.
          result = fetchDocument(url, file);
          return 0;
        },
        tick,
        [&] { line.say("kel: " + signalName(process.signal()) + ": ending after this request"); });
    verbose("GET " + withoutKey(url) + ": " + statusText(result) +
            (result.answered() ? " (" + std::to_string(result.bytes) + " bytes, " +
                                     formatDuration(result.seconds, true) + ")"
                               : ""));
    // A final answer, a signal, or a retryMaxTime of 0 ends the loop after this try.
    if (process.interrupted() || !result.transient() || settings.retryMaxTime <= 0) break;
    const double wait = result.retryAfter.value_or(backoff);
    // Gives up before a wait that would overrun the limit, not after it. With a limit of 10 s and
    // instant answers, the waits are 1, 2 and 4 s; the next, 8 s, would end at 15 and is not
    // begun.
    if (clock.seconds() + wait > settings.retryMaxTime) {
      line.note("kel: " + what + ": " + statusText(result) + "; no more tries within " +
                formatDuration(settings.retryMaxTime) + " (--retry-max-time)");
      break;
    }
    line.note("kel: " + what + ": " + statusText(result) + "; trying again in " +
              formatDuration(wait, true) + (result.retryAfter ? " (Retry-After)" : ""));
    // Rounded up to whole milliseconds, so a request is never sent earlier than the service asked.
    // A signal during the sleep ends the tries.
    if (process.sleep(milliseconds(static_cast<long>(std::ceil(wait * 1000))))) break;
    // Doubles even when Retry-After set the wait, and stops growing at one minute.
    backoff = std::min(backoff * 2, 60.0);
  }
  // An answer of 429 or 503 that outlasted the tries still counts as an answer here; judging it is
  // left to the caller.
  if (!result.answered()) return fail(what + " failed: " + describeFailure(result));
  return kExitOk;
}

// A job's document from the service; the URL carries the key, so messages name only the
// document and the service.
int fetchJobDocument(Process& process, const Settings& settings, const std::string& kind,
                     const std::string& jobId, const fs::path& file,
                     const std::string& query = {}) {
  // The job and the key are encoded because either may hold characters such as "/" or "&". query
  // is added as it is and so must begin with "&". The key must be present: commands call needKey()
  // first.
  const std::string url = settings.serviceUrl + "/1/job/" + kind + "/" + percentEncoded(jobId) +
                          "?apikey=" + percentEncoded(*settings.key) + query;
  FetchResult result;
  return fetchWithRetries(
      process, settings, url, file,
      "fetching the " + kind + " of job " + jobId + " from " + settings.serviceUrl, result);
}

// The command that fetches a job's result later, as the person can type it.
std::string laterCommand(const std::string& jobId, const Settings& settings) {
  // Repeats only what differs from the defaults, and names the key's file but never shows the key
  // itself.
  std::string command = "kel result " + jobId;
  if (settings.serviceGiven) command += " --service " + settings.serviceUrl;
  if (!settings.keyFile.empty()) command += " --key-file " + settings.keyFile;
  return command;
}

// Waits for a job to end, asking for its status at growing intervals (up to a second), then
// prints its text (or its whole document). Gives up after wait seconds.
int waitForResult(Process& process, const std::string& jobId, double wait, const Settings& settings,
                  const WorkFolder& work) {
  StatusLine line;
  const Stopwatch clock;
  milliseconds delay{100};
  // Ends the wait without losing the job: prints how to fetch the result and returns the given
  // code.
  auto later = [&](int code, const std::string& why) {
    line.say("kel: " + why + "; fetch the result later with: " + laterCommand(jobId, settings));
    return code;
  };
  for (;;) {
    const fs::path statusFile = work / "status.json";
    if (const int failed = fetchJobDocument(process, settings, "status", jobId, statusFile)) {
      return failed;
    }
    // Looked at before the document is read, since a signal may have cut the tries short with an
    // answer that is no status.
    if (process.interrupted()) return later(process.signalExit(), signalName(process.signal()));
    json document;
    if (const int failed = readDocument(statusFile, "the status of job " + jobId, document)) {
      return failed;
    }
    // A document without a status gives an empty state, which the check below refuses as unknown.
    const std::string state = document.value("status", "");
    if (state == "finished") break;
    if (state != "queued" && state != "running") {
      return fail(kExitBadReply, "job " + jobId + " is in an unknown state: '" + state + "'");
    }
    const double elapsed = clock.seconds();
    line.show({"job " + jobId + ": " + state + ", " + formatDuration(elapsed),
               state + ", " + formatDuration(elapsed)});
    // Checked after the status was fetched, so a wait of 0 still asks once: a finished job is
    // printed, any other gives kExitGaveUp.
    if (elapsed >= wait) {
      return later(kExitGaveUp,
                   "job " + jobId + " is still " + state + " after " + formatDuration(elapsed));
    }
    // The added millisecond makes up for the fraction cut off. With 0.4 ms left, the sleep is 1 ms
    // rather than 0, and the next round finds the time used up.
    const auto left = milliseconds(static_cast<long>((wait - elapsed) * 1000) + 1);
    if (process.sleep(std::min(delay, left))) {
      return later(process.signalExit(), signalName(process.signal()));
    }
    // The pauses run 100, 200, 400 and 800 ms, then stay at one second.
    delay = std::min(delay * 2, milliseconds(1000));
  }
  line.finish();
  const fs::path resultFile = work / "result.json";
  // The service renders the transcript formats itself (its ?format=); kel prints them as they
  // came, unless the answer is an error document.
  const char* rendered = settings.output == OutputForm::Srt           ? "srt"
                         : settings.output == OutputForm::Vtt         ? "vtt"
                         : settings.output == OutputForm::VerboseJson ? "verbose_json"
                                                                      : nullptr;
  if (const int failed =
          fetchJobDocument(process, settings, "result", jobId, resultFile,
                           rendered != nullptr ? std::string("&format=") + rendered : "")) {
    return failed;
  }
  if (rendered != nullptr) {
    const auto raw = readFile(resultFile);
    const auto body = raw ? decodedBody(*raw) : std::nullopt;
    if (!body) return fail(kExitBadReply, "the result of job " + jobId + " cannot be read");
    // Subtitles are not JSON and give a discarded value, and verbose JSON is an object without
    // "error", so both pass on to be printed.
    const json error = json::parse(*body, nullptr, false);
    if (error.is_object() && error.contains("error")) {
      json ignored;
      // Parses the body again for the sake of the message and exit status that readDocument()
      // gives an error document.
      return readDocument(resultFile, "the result of job " + jobId, ignored);
    }
    const std::string shown = !body->empty() && body->back() == '\n' ? *body : *body + "\n";
    if (!writeStdout(shown)) return fail("standard output cannot be written");
    // A signal that came during the last request does not hold back the finished text; it only
    // shows in the exit status.
    return process.interrupted() ? process.signalExit() : kExitOk;
  }
  json document;
  std::string text;
  if (const int failed = readDocument(resultFile, "the result of job " + jobId, document, &text)) {
    return failed;
  }
  std::string shown;
  if (settings.output == OutputForm::Json) {
    // Prints the service's own text rather than the parsed document, which keeps its order of
    // members and spacing.
    shown = !text.empty() && text.back() == '\n' ? text : text + "\n";
  } else {
    if (!document.contains("text") || !document["text"].is_string()) {
      return fail(kExitBadReply, "the result of job " + jobId + " holds no text");
    }
    shown = document["text"].get<std::string>() + "\n";
  }
  if (!writeStdout(shown)) return fail("standard output cannot be written");
  return process.interrupted() ? process.signalExit() : kExitOk;
}

}  // namespace

// Called at the start of each command that uses the key; the code after it dereferences
// settings.key without a further check.
int needKey(const Settings& settings) {
  if (settings.key) return kExitOk;
  return fail(kExitMisuse, "no API key: set KEL_API_KEY or give --key-file FILE");
}

namespace {

// The job a reply names, when it names one.
std::string jobOf(const json& document) {
  // The test for an object matters: after a refused reply the value may be null or discarded, and
  // uploadCommand() asks even then.
  return document.is_object() && document.contains("jobID") && document["jobID"].is_string()
             ? document["jobID"].get<std::string>()
             : std::string();
}

// A WAV operand: the file itself, or (for "-") standard input stored in the work folder.
int waveOperand(const fs::path& operand, const WorkFolder& work, fs::path& wav) {
  // A named file is passed on unchecked, and the work folder is not needed for it; a missing file
  // shows up in the upload.
  if (operand != "-") {
    wav = operand;
    return kExitOk;
  }
  if (!work.ready()) return fail("no temporary folder could be made");
  wav = work / "input.wav";
  return waveFromStdin(wav);
}

}  // namespace

int recordCommand(Process& process, const fs::path& out, const Settings& settings) {
  // The empty mode means no transcription, no streaming and no live session.
  if (out != "-") return record(process, out, settings, {});
  if (::isatty(STDOUT_FILENO) != 0) {
    return fail(kExitMisuse, "standard output is a terminal: give a file, or send it to a pipe");
  }
  WorkFolder work(process, {});
  if (!work.ready()) return fail("no temporary folder could be made");
  // The recorder writes to a path, so even a stream goes through a file in the work folder, from
  // which record() copies to standard output.
  return record(process, work / "recording.wav", settings, {false, true});
}

int uploadCommand(Process& process, const fs::path& wavOperand, const std::string& reply,
                  const Settings& settings) {
  if (const int misuse = needKey(settings)) return misuse;
  WorkFolder work(process, {});
  if (!work.ready()) return fail("no temporary folder could be made");
  fs::path wav;
  if (const int failed = waveOperand(wavOperand, work, wav)) return failed;
  const fs::path stored = work / "reply";
  if (const int failed = upload(process, wav, stored, *settings.key)) return failed;
  json document;
  std::string text;
  const int verdict = readDocument(stored, "the service's reply", document, &text);
  // A refused reply that has text is still stored or printed below; only when there is nothing to
  // keep does the command end here.
  if (verdict != kExitOk && text.empty()) return verdict;
  const std::string job = jobOf(document);
  // By now the service may have started a job, so a failure to store the reply names it; otherwise
  // its number would be lost.
  const std::string madeJob = job.empty() ? "" : "; the service made job " + job;
  // The reply is kept decoded, whatever it says: an error document is the service's message.
  if (reply == "-") {
    if (!writeStdout(!text.empty() && text.back() == '\n' ? text : text + "\n")) {
      return fail("standard output cannot be written" + madeJob);
    }
  } else {
    if (const std::string why = writeFileWhole(reply, text); !why.empty()) {
      return fail("the reply cannot be written to " + reply + " (" + why + ")" + madeJob);
    }
    if (verdict == kExitOk) StatusLine().note("kel: the service's reply is in " + reply);
  }
  // A signal outranks the verdict on the reply, which has been saved by this point.
  if (process.interrupted()) return process.signalExit();
  return verdict;
}

int downloadCommand(Process& process, const std::string& url, const std::string& file,
                    const Settings& settings) {
  WorkFolder work(process, {});
  const bool toStdout = file == "-";
  if (toStdout && !work.ready()) return fail("no temporary folder could be made");
  // For standard output the document is gathered in a file first, so tries that fail leave nothing
  // half printed.
  const fs::path target = toStdout ? work / "document" : fs::path(file);
  StatusLine line;
  const Stopwatch clock;
  TransferRate rate;
  FetchResult result;
  const int failed = fetchWithRetries(
      process, settings, url, target, "downloading " + withoutKey(url), result, [&] {
        if (!line.terminal()) return;
        std::error_code error;
        // The size of the growing file is the progress; as long as it cannot be read, the request
        // is taken to be still connecting.
        const auto got = fs::file_size(target, error);
        std::string text = "downloading: ";
        std::string brief = "download: ";
        if (error) {
          text += "connecting";
          brief += "connecting";
        } else {
          rate.sample(clock.seconds(), got);
          text += formatBytes(static_cast<double>(got)) + " received";
          brief += formatBytes(static_cast<double>(got));
          if (rate.bytesPerSecond() > 0) {
            text += ", " + formatBytes(rate.bytesPerSecond()) + "/s";
            brief += ", " + formatBytes(rate.bytesPerSecond()) + "/s";
          }
        }
        line.show({text + ", " + formatDuration(clock.seconds()), brief});
      });
  line.finish();
  if (failed) return failed;
  if (toStdout) {
    const auto document = readFile(target);
    if (!document || !writeStdout(*document)) return fail("standard output cannot be written");
  }
  // An answer of 400 or more was fetched without failure, so its body is printed or kept first and
  // only then turned into a failing status.
  if (result.status >= 400) {
    return fail(kExitServiceError, withoutKey(url) + " answered " + std::to_string(result.status) +
                                       (toStdout ? "" : "; its body is in " + file));
  }
  return process.interrupted() ? process.signalExit() : kExitOk;
}

int transcribeCommand(Process& process, const Settings& settings) {
  if (const int misuse = needKey(settings)) return misuse;
  // With settings.keep, the recording and the replies stay in that folder after the command ends.
  WorkFolder work(process, settings.keep);
  if (!work.ready()) return fail("no folder could be made for the recording and the replies");

  fs::path wav;
  if (!settings.wav.empty()) {
    if (const int failed = waveOperand(settings.wav, work, wav)) return failed;
  } else {
    wav = work / "recording.wav";
    // The first true makes a signal during the recording mean "go on to the upload" rather than
    // "quit".
    if (const int ended = record(process, wav, settings, {true, false})) return ended;
  }

  const fs::path reply = work / "reply.json";
  if (const int failed = upload(process, wav, reply, *settings.key)) return failed;
  json replyJson;
  if (const int failed = readDocument(reply, "the service's reply", replyJson)) return failed;
  const std::string jobId = jobOf(replyJson);
  if (jobId.empty()) {
    return fail(kExitBadReply, "the service's reply names no job: " + excerpt(replyJson.dump()));
  }
  // The job exists once the reply is in, so a signal that came during the upload ends the command
  // with directions for fetching the result.
  if (process.interrupted()) {
    StatusLine().say("kel: " + signalName(process.signal()) + ": the job is " + jobId +
                     "; fetch its result later with: " + laterCommand(jobId, settings));
    return process.signalExit();
  }
  return waitForResult(process, jobId, settings.wait.value_or(kDefaultResultWait), settings, work);
}

int listenCommand(Process& process, const Settings& settings) {
  if (const int misuse = needKey(settings)) return misuse;
  // The key goes into a header line of the upgrade, where a line break would start another.
  if (std::any_of(settings.key->begin(), settings.key->end(),
                  [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return fail(kExitMisuse, "the API key holds a control character");
  }
  const auto address = socketAddress(settings.serviceUrl, "/v1/realtime?intent=transcription");
  if (!address) {
    return fail(kExitMisuse,
                "the service's URL " + settings.serviceUrl + " is no http or https URL");
  }
  WorkFolder work(process, {});
  if (!work.ready()) return fail("no temporary folder could be made");
  Listener listener(*address, *settings.key, settings.output == OutputForm::Json);
  // The session is opened before the recorder starts, so a refused connection costs no recording.
  if (const int failed = listener.open(process)) return failed;
  // The three functions refer to listener, which is declared before them and outlives the call to
  // record().
  const LiveRecording live{
      [&](std::span<const std::int16_t> samples) { listener.samples(samples); },
      [&] { return listener.tick(); }, [&] { return listener.caption(); }};
  const int recorded = record(process, work / "recording.wav", settings, {true, false, &live});
  // A session that ended has said why; its status is the command's.
  if (listener.status() != kExitOk) return listener.status();
  if (recorded != kExitOk) return recorded;
  // The recorder has stopped by now, and what remains is to see the last utterance through.
  return listener.finish(process);
}

int statusCommand(Process& process, const std::string& jobId, const Settings& settings) {
  if (const int misuse = needKey(settings)) return misuse;
  WorkFolder work(process, {});
  if (!work.ready()) return fail("no temporary folder could be made");
  const fs::path file = work / "status.json";
  if (const int failed = fetchJobDocument(process, settings, "status", jobId, file)) return failed;
  json document;
  std::string text;
  if (const int failed = readDocument(file, "the status of job " + jobId, document, &text)) {
    return failed;
  }
  // The JSON form prints the service's text as it came; the plain form prints the state alone, or
  // an empty line if the document has none.
  const std::string shown = settings.output == OutputForm::Json
                                ? (!text.empty() && text.back() == '\n' ? text : text + "\n")
                                : document.value("status", "") + "\n";
  if (!writeStdout(shown)) return fail("standard output cannot be written");
  return process.interrupted() ? process.signalExit() : kExitOk;
}

int resultCommand(Process& process, const std::string& jobId, const Settings& settings) {
  if (const int misuse = needKey(settings)) return misuse;
  WorkFolder work(process, {});
  if (!work.ready()) return fail("no temporary folder could be made");
  // Without a given wait, a job that is not finished ends the command at once with kExitGaveUp and
  // the command to try later.
  return waitForResult(process, jobId, settings.wait.value_or(0), settings, work);
}

}  // namespace kel::tool
