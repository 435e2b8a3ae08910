/*
 * Turns an upload into mono 16-bit samples at the rate the caller asks for and hands them to a
 * sink, or says why the file is refused. decodeAudio picks between a direct path for 16-bit PCM
 * WAV and a path through FFmpeg, where decoded frames pass through Mixer. Both end in Output,
 * which caps the length, resamples and calls the sink. One Watch per job carries the cancel flag
 * and the time budget, and the loops and FFmpeg's callbacks ask it. A refusal can come after the
 * sink has already taken audio, so what it received counts only once the outcome is ok.
 */
#include "service/audio_decoder.h"

#include <sys/types.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include "service/audio_container.h"
#include "service/resampler.h"
#include "service/wave_file.h"

namespace kel::service {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIoBufferBytes = 64 * 1024;
// What the demuxer may read and how much audio it may look at before it settles the streams;
// FFmpeg's defaults, stated so that they stay the bound.
constexpr std::int64_t kProbeBytes = 5'000'000;
constexpr std::int64_t kAnalyzeMicroseconds = 5'000'000;
constexpr unsigned kMaxStreams = 32;
constexpr int kMaxChannels = 64;  // what the channel mixer takes
constexpr int kMaxSampleRate = 768000;
// The watch is asked once per block, so this also sets how soon a cancel takes effect on the WAV
// path: at 16 kHz a block is about a quarter of a second of audio.
constexpr std::size_t kWaveBlockFrames = 4096;
// A container's declared duration is trusted to tell truncation when at least this much of it
// and this share of it did not decode.
constexpr double kMissingSeconds = 0.5;
constexpr double kMissingShare = 0.05;
// More decoding errors than this share of the packets: the file is damaged, not merely scuffed.
constexpr double kBadPacketShare = 0.25;

double secondsOf(std::chrono::milliseconds duration) {
  return std::chrono::duration<double>(duration).count();
}

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g s", seconds);
  return text;
}

std::string averrorText(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

DecodeOutcome refuse(DecodeRefusal refusal, std::string reason) {
  DecodeOutcome outcome;
  outcome.refusal = refusal;
  outcome.reason = std::move(reason);
  return outcome;
}

// Empty when the rate can be used; both bounds themselves are accepted. The FFmpeg path asks
// twice: early with the rate the header gives, then in Output::begin with the rate the first
// decoded frame really has.
std::optional<DecodeOutcome> refusedRate(double rate, const DecodeLimits& limits) {
  if (rate < limits.outputRate) {
    return refuse(DecodeRefusal::RateTooLow,
                  "the audio is sampled at " + std::to_string(static_cast<long>(rate)) +
                      " Hz, below the " + std::to_string(static_cast<long>(limits.outputRate)) +
                      " Hz the recogniser needs");
  }
  if (rate > kMaxSampleRate) {
    return refuse(DecodeRefusal::NotAudio, "the sample rate " +
                                               std::to_string(static_cast<long>(rate)) +
                                               " Hz is higher than any audio's");
  }
  return std::nullopt;
}

// The caller's cancel flag and the decoding budget, which leaves out the time spent in the sink.
class Watch {
 public:
  // Keeps a reference, so the limits must outlive the watch.
  explicit Watch(const DecodeLimits& limits) : limits_(limits) {}
  bool stopped() const { return limits_.cancel != nullptr && limits_.cancel->load(); }
  // A budget of zero means no limit. Sink time is taken off first: with 70 s elapsed, 15 s of them
  // in the sink, and a budget of 60 s, only 55 s count and decoding goes on.
  bool overTime() const {
    return Clock::now() - started_ - inSink_ > limits_.decodeBudget &&
           limits_.decodeBudget.count() > 0;
  }
  bool shouldEnd() const { return stopped() || overTime(); }
  void addSinkTime(Clock::duration spent) { inSink_ += spent; }
  // The outcome when shouldEnd() said so.
  DecodeOutcome ending() const {
    // A cancel is reported ahead of an exhausted budget when both hold. Without either, the code
    // below would still report OverTime, so this is called only after shouldEnd().
    if (stopped()) return refuse(DecodeRefusal::Stopped, "decoding was cancelled");
    return refuse(DecodeRefusal::OverTime,
                  "decoding took longer than its " + secondsText(secondsOf(limits_.decodeBudget)));
  }

 private:
  const DecodeLimits& limits_;
  // The budget runs from construction, so opening the file and parsing its header count against it
  // as well as decoding.
  const Clock::time_point started_ = Clock::now();
  Clock::duration inSink_{};
};

// Mono samples at the input's rate in; the duration cap checked, resampled, handed to the sink.
class Output {
 public:
  // All three are kept by reference and must outlive this object.
  Output(const DecodeLimits& limits, Watch& watch, const AudioSink& sink)
      : limits_(limits), watch_(watch), sink_(sink) {}

  // Sets the input rate; false when it is refused (outcome says why).
  bool begin(double rate) {
    if (auto refused = refusedRate(rate, limits_)) {
      outcome_ = std::move(*refused);
      return false;
    }
    // Set only once the rate is accepted; until then it is 0 and seconds() answers 0 instead of
    // dividing by it.
    rate_ = rate;
    resampler_ = std::make_unique<Resampler>(rate, limits_.outputRate);
    if (!resampler_->problem().empty()) {
      return stop(DecodeRefusal::NotAudio, "cannot resample: " + resampler_->problem());
    }
    return true;
  }
  bool begun() const { return resampler_ != nullptr; }

  // Samples are counted before the cap is checked, so the block that crosses it never reaches the
  // sink. At 48000 Hz with a 60 s cap, 2,880,000 samples pass and one more is refused. This check
  // holds even when the header gave no length or a wrong one; a cap of zero means none.
  bool push(std::span<const std::int16_t> samples) {
    samples_ += samples.size();
    if (limits_.maxAudio.count() > 0 &&
        static_cast<double>(samples_) > rate_ * secondsOf(limits_.maxAudio)) {
      return stop(DecodeRefusal::TooLong, longerThanCap());
    }
    // The resampler's own failure is reported first; only when it succeeded does stillGoing() turn
    // a refusal by the sink into Stopped.
    return resampler_->process(samples, handOn())
               ? stillGoing()
               : stop(DecodeRefusal::Damaged, "resampling failed");
  }
  // Pushes out what the resampler still holds. When no audio ever arrived there is no resampler
  // and this succeeds, leaving it to the caller to refuse a file without samples.
  bool finish() {
    if (!resampler_) return true;
    return resampler_->finish(handOn()) ? stillGoing()
                                        : stop(DecodeRefusal::Damaged, "resampling failed");
  }

  std::string longerThanCap() const {
    return "the audio is longer than the " + secondsText(secondsOf(limits_.maxAudio)) +
           " the service takes";
  }
  double seconds() const { return rate_ > 0 ? static_cast<double>(samples_) / rate_ : 0; }
  std::uint64_t samples() const { return samples_; }
  DecodeOutcome& outcome() { return outcome_; }

 private:
  // The callback returns nothing to the resampler, so a refusal by the sink is remembered in
  // sinkRefused_ and reported by stillGoing() afterwards. Once it is set, further output of the
  // same call is dropped and the sink is not called again.
  Resampler::Sink handOn() {
    return [this](std::span<const std::int16_t> samples) {
      if (sinkRefused_) return;
      const auto before = Clock::now();
      sinkRefused_ = !sink_(samples);
      // A slow recogniser must not use up the decoding budget, so the time spent in it is handed
      // to the watch to be left out.
      watch_.addSinkTime(Clock::now() - before);
    };
  }
  bool stillGoing() {
    return sinkRefused_ ? stop(DecodeRefusal::Stopped, "the recogniser stopped taking audio")
                        : true;
  }
  // Returns false in every case, so that callers can record the reason and leave in one statement.
  bool stop(DecodeRefusal refusal, std::string reason) {
    outcome_ = refuse(refusal, std::move(reason));
    return false;
  }

  const DecodeLimits& limits_;
  Watch& watch_;
  const AudioSink& sink_;
  std::unique_ptr<Resampler> resampler_;
  double rate_ = 0;
  std::uint64_t samples_ = 0;  // at the input rate
  bool sinkRefused_ = false;
  DecodeOutcome outcome_;
};

DecodeOutcome finished(Output& output, std::string format) {
  DecodeOutcome outcome;
  outcome.seconds = output.seconds();
  outcome.format = std::move(format);
  return outcome;
}

// -- RIFF WAVE of 16-bit PCM, the service's own path

DecodeOutcome decodePcmWave(const std::filesystem::path& path, const WaveFormat& format,
                            const DecodeLimits& limits, const AudioSink& sink) {
  Watch watch(limits);
  Output output(limits, watch, sink);
  if (!output.begin(format.sampleRate)) return output.outcome();
  // The header's frame count allows a file that is too long to be refused before any of it is
  // read; push still checks the cap against what is really read.
  const double seconds = static_cast<double>(format.frames()) / format.sampleRate;
  if (limits.maxAudio.count() > 0 && seconds > secondsOf(limits.maxAudio)) {
    return refuse(DecodeRefusal::TooLong, output.longerThanCap());
  }
  if (format.frames() == 0) return refuse(DecodeRefusal::Damaged, "the file holds no audio");
  WaveReader reader(path, format);
  if (!reader.isOpen()) return refuse(DecodeRefusal::Damaged, "the file cannot be read");
  std::vector<std::int16_t> block(kWaveBlockFrames);
  // The last block may be shorter than the buffer, so only the count samples just read are passed
  // on; zero ends the loop.
  for (std::size_t count; (count = reader.read(block)) > 0;) {
    if (watch.shouldEnd()) return watch.ending();
    if (!output.push(std::span<const std::int16_t>(block.data(), count))) return output.outcome();
  }
  // The loop ends alike at the true end and at a premature one, so the samples read are compared
  // with the frames the header promises. This comes before finish(), so a truncated file does not
  // get its resampler tail sent to the sink.
  if (output.samples() < format.frames()) {
    return refuse(DecodeRefusal::Damaged, "the file ends before its audio does");
  }
  if (!output.finish()) return output.outcome();
  return finished(output, "wav/pcm_s16le");
}

// A RIFF file whose header promises more bytes than the file holds was cut short: FFmpeg's
// reader takes what there is, so the header is looked at here.
bool riffCutShort(const std::filesystem::path& path, std::uint64_t audioBytes) {
  // True only for a readable RIFF WAVE header whose size field exceeds the bytes there are.
  // Whatever cannot be read or is another format gives false and is left to the decoding path to
  // judge.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  unsigned char head[12] = {};
  if (!file || std::fread(head, 1, sizeof head, file.get()) != sizeof head ||
      std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) {
    return false;
  }
  // The size is stored low byte first: bytes 24 08 00 00 in hex give 0x824, or 2084. The top byte
  // is made unsigned before its shift because a value of 0x80 or more would not fit a signed int.
  const std::uint32_t riffSize = static_cast<std::uint32_t>(head[4]) | head[5] << 8 |
                                 head[6] << 16 | static_cast<std::uint32_t>(head[7]) << 24;
  std::error_code error;
  auto fileSize = std::filesystem::file_size(path, error);
  // Only the audio part of the upload counts when a limit is given. The size field leaves out the
  // first 8 bytes, hence the 8 added below: 2084 promises 2092 bytes, so a file of 2000 is cut
  // short. The sum is made in 64 bits so that a size near 4 GiB cannot wrap round.
  if (audioBytes > 0) fileSize = std::min<std::uint64_t>(fileSize, audioBytes);
  // 0 and all ones are what a writer that could not seek back leaves.
  return !error && riffSize != 0 && riffSize != 0xFFFFFFFF &&
         std::uint64_t{riffSize} + 8 > fileSize;
}

// -- everything else, through FFmpeg's libraries

// The file as the demuxer reads it: through these callbacks only, no further than its audio
// bytes, and not once the watch says to end (header parsing included).
struct FileInput {
  // Both references and this object itself must outlive the I/O context, which holds a bare
  // pointer to it.
  FileInput(const FileBytes& file, const Watch& limits) : bytes(file), watch(limits) {}
  const FileBytes& bytes;
  const Watch& watch;
  std::int64_t position = 0;
  std::int64_t size() const { return static_cast<std::int64_t>(bytes.size()); }
};

int readInput(void* opaque, std::uint8_t* buffer, int size) {
  auto* input = static_cast<FileInput*>(opaque);
  // Ending here is what stops a long header parse, since FFmpeg does not return to the loops below
  // while it reads.
  if (input->watch.shouldEnd()) return AVERROR_EXIT;
  const long got = input->bytes.readAt(static_cast<std::uint64_t>(input->position), buffer,
                                       static_cast<std::size_t>(std::max(size, 0)));
  if (got < 0) return AVERROR(EIO);
  // FFmpeg wants the end of the data as its own error code, not as a count of zero.
  if (got == 0) return AVERROR_EOF;
  input->position += got;
  return static_cast<int>(got);
}

std::int64_t seekInput(void* opaque, std::int64_t offset, int whence) {
  auto* input = static_cast<FileInput*>(opaque);
  // A question about the size, not a move: it is answered without touching the position.
  if ((whence & AVSEEK_SIZE) != 0) return input->size();
  if (input->watch.shouldEnd()) return AVERROR_EXIT;
  // The force flag is only a hint and has to be cleared, or the comparisons with SEEK_CUR and
  // SEEK_END below would fail.
  whence &= ~AVSEEK_FORCE;
  std::int64_t target = offset;
  if (whence == SEEK_CUR) target += input->position;
  // Offsets from the end count from the audio limit, not the file's physical end: with 10000
  // bytes, an offset of -128 gives 9872.
  if (whence == SEEK_END) target += input->size();
  if (target < 0) return AVERROR(EIO);
  input->position = target;
  return target;
}

// Playlists, references and the like name other files or URLs: none is ever opened.
int refuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// The opaque pointer here is the Watch, whereas the read and seek callbacks receive the FileInput.
int interrupted(void* opaque) {
  return static_cast<const Watch*>(opaque)->shouldEnd() ? 1 : 0;
}

struct IoFree {
  void operator()(AVIOContext* io) const {
    // The buffer is freed through the context because FFmpeg may have replaced the one it was
    // given, and before the context because freeing that does not free the buffer.
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct FormatClose {
  void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct ContextFree {  // a context not yet opened
  void operator()(AVFormatContext* format) const { avformat_free_context(format); }
};
struct CodecFree {
  void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct ResamplerFree {
  void operator()(SwrContext* swr) const { swr_free(&swr); }
};

// Decoded frames to mono 16-bit samples at their own rate: each channel weighs the same, as the
// WAV path mixes them, whatever the layout says.
class Mixer {
 public:
  explicit Mixer(Output& output) : output_(output) {}

  // The first frame fixes the rate, channel count and sample format, and the converter is built
  // for those. A later frame that differs is refused, since its data would be read with the wrong
  // shape.
  bool take(const AVFrame& frame) {
    if (!swr_ && !begin(frame)) return false;
    if (frame.sample_rate != rate_ || frame.ch_layout.nb_channels != channels_ ||
        frame.format != format_) {
      return stop(DecodeRefusal::Damaged, "the audio's format changes inside the file");
    }
    // An upper bound that includes samples the converter still holds, so the buffer is large
    // enough for one call; convert() passes on only what was really made.
    const int room = swr_get_out_samples(swr_.get(), frame.nb_samples);
    if (room < 0) return stop(DecodeRefusal::Damaged, "the audio cannot be converted");
    buffer_.resize(static_cast<std::size_t>(room));
    return convert(const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples);
  }

  // With null input the converter gives up what it holds. Without a single frame there is no
  // converter and nothing to flush.
  bool finish() { return swr_ ? convert(nullptr, 0) : true; }

 private:
  bool begin(const AVFrame& frame) {
    rate_ = frame.sample_rate;
    channels_ = frame.ch_layout.nb_channels;
    format_ = frame.format;
    if (channels_ <= 0 || channels_ > kMaxChannels) {
      return stop(DecodeRefusal::NotAudio, "the audio has " + std::to_string(channels_) +
                                               " channels; at most " +
                                               std::to_string(kMaxChannels) + " are taken");
    }
    // Starts the output at the frame's rate, which may refuse it; the reason is then already in
    // the output's outcome.
    if (!output_.begin(rate_)) return false;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    SwrContext* swr = nullptr;
    // Input and output rates are the same: this step changes only the sample format and the
    // channels, and the resampling is left to Output.
    if (swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_S16, rate_,
                            const_cast<AVChannelLayout*>(&frame.ch_layout),  // only read
                            static_cast<AVSampleFormat>(format_), rate_, 0, nullptr) < 0) {
      return stop(DecodeRefusal::NotAudio, "the audio's sample format cannot be converted");
    }
    swr_.reset(swr);
    if (channels_ > 1) {
      // The weights add up to 1, so the mix cannot exceed the loudest channel: two channels get
      // 0.5 each, and samples of 1000 and 3000 give 2000. The matrix must be set before swr_init,
      // which would otherwise build one from the layout.
      const std::vector<double> weights(static_cast<std::size_t>(channels_), 1.0 / channels_);
      if (swr_set_matrix(swr_.get(), weights.data(), channels_) < 0) {
        return stop(DecodeRefusal::NotAudio, "the audio's channels cannot be mixed");
      }
    }
    if (swr_init(swr_.get()) < 0) {
      return stop(DecodeRefusal::NotAudio, "the audio's sample format cannot be converted");
    }
    return true;
  }

  bool convert(const std::uint8_t** input, int count) {
    // The extra sample keeps the buffer from being empty when the converter holds nothing.
    if (input == nullptr)
      buffer_.resize(static_cast<std::size_t>(swr_get_out_samples(swr_.get(), 0)) + 1);
    std::uint8_t* planes[1] = {reinterpret_cast<std::uint8_t*>(buffer_.data())};
    const int made =
        swr_convert(swr_.get(), planes, static_cast<int>(buffer_.size()), input, count);
    if (made < 0) return stop(DecodeRefusal::Damaged, "the audio cannot be converted");
    // The converter may keep its input for a later call, so making nothing is no error.
    if (made == 0) return true;
    return output_.push(
        std::span<const std::int16_t>(buffer_.data(), static_cast<std::size_t>(made)));
  }

  bool stop(DecodeRefusal refusal, std::string reason) {
    // Written into the output's outcome, so that the decoding loop finds the reason in one place
    // whichever stage refused.
    output_.outcome() = refuse(refusal, std::move(reason));
    return false;
  }

  Output& output_;
  std::unique_ptr<SwrContext, ResamplerFree> swr_;
  std::vector<std::int16_t> buffer_;
  int rate_ = 0;
  int channels_ = 0;
  int format_ = AV_SAMPLE_FMT_NONE;
};

// Opens the file with the demuxer its first bytes call for and with no other: none is probed,
// no protocol may be used, and no file or URL named inside it is opened. An MP4 file's sample
// tables are judged before its demuxer builds their index. ok() when container holds the file.
DecodeOutcome openContainer(FileInput& input, const Watch& watch,
                            std::unique_ptr<AVIOContext, IoFree>& io,
                            std::unique_ptr<AVFormatContext, FormatClose>& container) {
  const char* demuxer = containerDemuxer(input.bytes);
  const AVInputFormat* format = demuxer != nullptr ? av_find_input_format(demuxer) : nullptr;
  if (format == nullptr) {
    return refuse(DecodeRefusal::NotAudio, "the file is not audio in a format the service reads");
  }
  if (std::strcmp(demuxer, "mov") == 0) {
    const std::string problem = judgeMovieTables(input.bytes, [&] { return watch.shouldEnd(); });
    // Asked before the problem is looked at: judging that gave up for lack of time also returns a
    // reason, which would otherwise be reported as a damaged file.
    if (watch.shouldEnd()) return watch.ending();
    if (!problem.empty()) return refuse(DecodeRefusal::Damaged, problem);
  }

  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBufferBytes));
  if (buffer == nullptr) return refuse(DecodeRefusal::Failed, "out of memory");
  io.reset(avio_alloc_context(buffer, kIoBufferBytes, 0, &input, readInput, nullptr, seekInput));
  if (!io) {
    // Until the context exists nothing else owns the buffer; afterwards IoFree releases it.
    av_free(buffer);
    return refuse(DecodeRefusal::Failed, "out of memory");
  }
  std::unique_ptr<AVFormatContext, ContextFree> pending(avformat_alloc_context());
  if (!pending) return refuse(DecodeRefusal::Failed, "out of memory");
  pending->pb = io.get();
  // Marks the I/O context as the caller's, so that closing the container leaves it for IoFree.
  pending->flags |= AVFMT_FLAG_CUSTOM_IO;
  pending->interrupt_callback = AVIOInterruptCB{interrupted, const_cast<Watch*>(&watch)};
  pending->io_open = refuseNestedOpen;
  // Copied with FFmpeg's allocator because the format context frees these strings itself.
  pending->format_whitelist = av_strdup(kContainerWhitelist);
  pending->protocol_whitelist = av_strdup("");
  if (pending->format_whitelist == nullptr || pending->protocol_whitelist == nullptr) {
    return refuse(DecodeRefusal::Failed, "out of memory");
  }
  pending->probesize = kProbeBytes;
  pending->max_analyze_duration = kAnalyzeMicroseconds;
  pending->max_streams = kMaxStreams;
  // On failure the context is freed and set to null; the I/O context stays ours.
  AVFormatContext* opening = pending.release();
  if (const int opened = avformat_open_input(&opening, nullptr, format, nullptr); opened < 0) {
    // An interrupted read surfaces as an ordinary open error, so the watch is asked before the
    // error is blamed on the file.
    if (watch.shouldEnd()) return watch.ending();
    // Past the largest allocation the libraries may make: the file's doing, not the service's.
    if (opened == AVERROR(ENOMEM)) {
      return refuse(DecodeRefusal::Damaged,
                    "reading the file's header would take more memory than a file is given");
    }
    return refuse(DecodeRefusal::NotAudio, "the file is not audio in a format the service reads");
  }
  container.reset(opening);
  // A demuxer may take an interrupted read for the end of a short file.
  if (watch.shouldEnd()) return watch.ending();
  return {};
}

DecodeOutcome decodeContainer(const std::filesystem::path& path, const DecodeLimits& limits,
                              const AudioSink& sink) {
  Watch watch(limits);
  const FileBytes bytes(path, limits.audioBytes);
  if (!bytes.isOpen()) return refuse(DecodeRefusal::Damaged, "the file cannot be read");
  if (bytes.size() == 0) return refuse(DecodeRefusal::Damaged, "the file is empty");
  FileInput input(bytes, watch);
  // Declared before the container so that it is destroyed after it: closing the container may
  // still use the I/O context, which in turn points at input.
  std::unique_ptr<AVIOContext, IoFree> io;
  std::unique_ptr<AVFormatContext, FormatClose> container;
  if (DecodeOutcome opened = openContainer(input, watch, io, container); !opened.ok()) {
    return opened;
  }
  const int found = avformat_find_stream_info(container.get(), nullptr);
  if (watch.shouldEnd()) return watch.ending();
  if (found < 0) {
    return refuse(DecodeRefusal::Damaged,
                  "the file's streams cannot be read: " + averrorText(found));
  }

  const AVCodec* codec = nullptr;
  const int index = av_find_best_stream(container.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (index == AVERROR_DECODER_NOT_FOUND) {
    return refuse(DecodeRefusal::NotAudio, "the audio's codec cannot be decoded");
  }
  if (index < 0) return refuse(DecodeRefusal::NotAudio, "the file holds no audio stream");
  for (unsigned i = 0; i < container->nb_streams; ++i) {
    // Lets the demuxer skip the other streams; packets of theirs that still arrive are dropped in
    // the loop below.
    if (static_cast<int>(i) != index) container->streams[i]->discard = AVDISCARD_ALL;
  }
  const AVStream& stream = *container->streams[index];
  std::string format = container->iformat->name;
  // A demuxer's name can be a list of aliases, of which the first is kept:
  // "mov,mp4,m4a,3gp,3g2,mj2" with AAC audio becomes "mov/aac".
  format = format.substr(0, format.find(',')) + "/" + codec->name;

  // What the header promises, when it is more than a guess from the bit rate.
  Output output(limits, watch, sink);
  // Stays 0 when the header gives no usable length; the early cap check and the truncation check
  // at the end then both let the file through.
  double declared = 0;
  if (container->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0) {
      // Counted in the stream's time base: 2,646,000 units of 1/44100 s are 60 s. The stream's own
      // length is preferred to the container's, which can cover other streams too.
      declared = static_cast<double>(stream.duration) * av_q2d(stream.time_base);
    } else if (container->duration != AV_NOPTS_VALUE && container->duration > 0) {
      declared = static_cast<double>(container->duration) / AV_TIME_BASE;
    }
  }
  if (limits.maxAudio.count() > 0 && declared > secondsOf(limits.maxAudio)) {
    return refuse(DecodeRefusal::TooLong, output.longerThanCap());
  }
  if (stream.codecpar->sample_rate > 0) {
    if (auto refused = refusedRate(stream.codecpar->sample_rate, limits)) return *refused;
  }

  std::unique_ptr<AVCodecContext, CodecFree> decoder(avcodec_alloc_context3(codec));
  if (!decoder || avcodec_parameters_to_context(decoder.get(), stream.codecpar) < 0) {
    return refuse(DecodeRefusal::NotAudio, "the audio's codec cannot be decoded");
  }
  decoder->thread_count = 1;  // the worker's thread is the one this job gets
  decoder->pkt_timebase = stream.time_base;
  if (const int opened = avcodec_open2(decoder.get(), codec, nullptr); opened < 0) {
    return refuse(DecodeRefusal::Damaged, "the audio's decoder refused it: " + averrorText(opened));
  }

  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!packet || !frame) return refuse(DecodeRefusal::Failed, "out of memory");
  Mixer mixer(output);
  std::uint64_t packets = 0;
  std::uint64_t badPackets = 0;
  // Takes every frame the decoder has ready; false when the output refused one.
  const auto drain = [&]() -> bool {
    // One packet may yield several frames or none, so the decoder is emptied each time, which
    // makes room for the next packet. A decoding error is counted, not fatal; the share of such
    // errors is judged at the end.
    for (;;) {
      const int received = avcodec_receive_frame(decoder.get(), frame.get());
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return true;
      if (received < 0) {
        ++badPackets;
        return true;
      }
      // The mixer converts the samples during the call, so the frame can be released straight
      // after it, whether or not it was taken.
      const bool taken = mixer.take(*frame);
      av_frame_unref(frame.get());
      if (!taken) return false;
    }
  };
  for (;;) {
    if (watch.shouldEnd()) return watch.ending();
    const int read = av_read_frame(container.get(), packet.get());
    if (read < 0) {
      if (watch.shouldEnd()) return watch.ending();
      break;  // the end, or as far as the file can be read: the checks below tell which
    }
    if (packet->stream_index != index) {
      av_packet_unref(packet.get());
      continue;
    }
    ++packets;
    const int sent = avcodec_send_packet(decoder.get(), packet.get());
    // The packet is reused for the next read, so its data is released whether or not the decoder
    // accepted it.
    av_packet_unref(packet.get());
    if (sent < 0) ++badPackets;
    if (!drain()) return output.outcome();
  }
  // A null packet tells the decoder that the input is over, so that it gives out the frames it was
  // holding back.
  avcodec_send_packet(decoder.get(), nullptr);
  // The order matters: the decoder's last frames go into the mixer, the mixer's remainder into the
  // output, and only then is the resampler flushed.
  if (!drain() || !mixer.finish() || !output.finish()) return output.outcome();

  const double decoded = output.seconds();
  if (output.samples() == 0) {
    return refuse(DecodeRefusal::Damaged, "the file decodes to no audio");
  }
  // Both conditions must hold. Of 60 s declared, 58 s decoded passes, as 2 s is under the 3 s
  // share, while 56 s is refused. Of 4 s declared, 3.6 s passes because less than half a second is
  // missing.
  if (declared - decoded > kMissingSeconds && declared - decoded > kMissingShare * declared) {
    return refuse(DecodeRefusal::Damaged, "the file ends after " + secondsText(decoded) +
                                              " of the " + secondsText(declared) +
                                              " of audio it declares");
  }
  // With 100 packets, 25 errors are still accepted and 26 are not.
  if (static_cast<double>(badPackets) > kBadPacketShare * static_cast<double>(packets)) {
    return refuse(DecodeRefusal::Damaged, std::to_string(badPackets) + " of " +
                                              std::to_string(packets) +
                                              " pieces of the audio cannot be decoded");
  }
  return finished(output, std::move(format));
}

}  // namespace

// Looks at the leading bytes only, so a file that passes can still be refused when it is decoded.
bool looksLikeAudio(const std::filesystem::path& path) {
  return containerDemuxer(FileBytes(path, 0)) != nullptr;
}

int refusalStatus(DecodeRefusal refusal) {
  switch (refusal) {
    case DecodeRefusal::None:
      return 200;
    case DecodeRefusal::NotAudio:
      return 415;
    case DecodeRefusal::TooLong:
      return 413;
    case DecodeRefusal::Damaged:
    case DecodeRefusal::RateTooLow:
    case DecodeRefusal::OverTime:
      return 400;
    case DecodeRefusal::Stopped:
      return 503;
    case DecodeRefusal::Failed:
      return 500;
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler that
  // checks for it can point out a refusal added without a status.
  return 400;
}

DecodeOutcome decodeAudio(const std::filesystem::path& path, const DecodeLimits& limits,
                          const AudioSink& sink) {
  // Both settings hold for the whole process, so they are made once, before the first decode uses
  // the libraries, even when several threads start together.
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    av_log_set_level(AV_LOG_QUIET);
    av_max_alloc(kLargestAllocation);
  });
  // inspectWave is given no limit, so the direct path is taken only when the whole file is audio.
  // A WAV it gives no format for goes on to FFmpeg, after the check for a cut-short header.
  if (limits.audioBytes == 0) {
    if (const WaveCheck wave = inspectWave(path); wave.format) {
      return decodePcmWave(path, *wave.format, limits, sink);
    }
  }
  if (riffCutShort(path, limits.audioBytes))
    return refuse(DecodeRefusal::Damaged, "the file ends before its audio does");
  return decodeContainer(path, limits, sink);
}

}  // namespace kel::service
