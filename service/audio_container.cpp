#include "service/audio_container.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace kel::service {

FileBytes::FileBytes(const std::filesystem::path& path, std::uint64_t limit) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (fd_ < 0 || ::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  size_ = static_cast<std::uint64_t>(status.st_size);
  if (limit > 0) size_ = std::min(size_, limit);
}

FileBytes::~FileBytes() {
  if (fd_ >= 0) ::close(fd_);
}

long FileBytes::readAt(std::uint64_t offset, void* into, std::size_t count) const {
  if (offset >= size_) return 0;
  count = static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - offset));
  for (;;) {
    const ssize_t got = ::pread(fd_, into, count, static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return static_cast<long>(got);
  }
}

const char* const kContainerWhitelist = "wav,flac,mp3,aac,ogg,matroska,webm,mov,aiff,caf,amr,wv";

namespace {

std::uint32_t be32(const unsigned char* bytes) {
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
         std::uint32_t{bytes[2]} << 8 | bytes[3];
}
std::uint64_t be64(const unsigned char* bytes) {
  return std::uint64_t{be32(bytes)} << 32 | be32(bytes + 4);
}
// Sums and products of declared counts, which may be anything: they stop at the largest.
std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}
std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// An MPEG audio frame header: layer I, II or III, a bit rate and a sample rate that exist.
bool mpegAudioFrame(const unsigned char* head) {
  return head[0] == 0xFF && (head[1] & 0xE0) == 0xE0 && ((head[1] >> 3) & 3) != 1 &&
         ((head[1] >> 1) & 3) != 0 && (head[2] >> 4) != 15 && ((head[2] >> 2) & 3) != 3;
}
// An ADTS header (AAC): the same sync, layer 0, a sampling index that exists.
bool adtsFrame(const unsigned char* head) {
  return head[0] == 0xFF && (head[1] & 0xF6) == 0xF0 && ((head[2] >> 2) & 0xF) < 13;
}

constexpr int kMaxTags = 8;
// How far MPEG audio's and AAC's demuxers look for their first frame.
constexpr std::size_t kFrameSearchBytes = 64 * 1024;

// Where the ID3v2 tags in front of the audio end (FFmpeg skips them whatever the format), or
// nothing when a tag is malformed.
std::optional<std::uint64_t> afterTags(const FileBytes& file, bool& tagged) {
  std::uint64_t at = 0;
  unsigned char head[10];
  for (int tags = 0; tags < kMaxTags; ++tags) {
    if (file.readAt(at, head, sizeof head) != sizeof head || std::memcmp(head, "ID3", 3) != 0) {
      break;
    }
    if (((head[6] | head[7] | head[8] | head[9]) & 0x80) != 0) return std::nullopt;
    const std::uint64_t size = std::uint64_t{head[6]} << 21 | std::uint64_t{head[7]} << 14 |
                               std::uint64_t{head[8]} << 7 | head[9];
    at += 10 + size + ((head[5] & 0x10) != 0 ? 10 : 0);  // the footer, when flagged
    tagged = true;
  }
  return at;
}

// What ID3v2 tags stand in front of: FLAC where they end, after any padding; or MPEG audio or
// AAC, whose first frame may follow other bytes.
const char* behindTags(const FileBytes& file, std::uint64_t at) {
  std::vector<unsigned char> window(kFrameSearchBytes + 3);
  const long got = file.readAt(at, window.data(), window.size());
  if (got < 4) return nullptr;
  const auto end = window.begin() + got;
  const auto first = std::find_if(window.begin(), end, [](unsigned char c) { return c != 0; });
  if (end - first >= 4 && std::memcmp(&*first, "fLaC", 4) == 0) return "flac";
  for (auto head = window.begin(); end - head >= 3; ++head) {
    if (adtsFrame(&*head)) return "aac";
    if (mpegAudioFrame(&*head)) return "mp3";
  }
  return nullptr;
}

}  // namespace

const char* containerDemuxer(const FileBytes& file) {
  if (!file.isOpen()) return nullptr;
  bool tagged = false;
  const std::optional<std::uint64_t> start = afterTags(file, tagged);
  if (!start) return nullptr;
  if (tagged) return behindTags(file, *start);
  unsigned char head[12] = {};
  if (file.readAt(0, head, sizeof head) != sizeof head) return nullptr;
  const auto is = [&](std::size_t at, const char* magic) {
    return std::memcmp(head + at, magic, std::strlen(magic)) == 0;
  };
  if (adtsFrame(head)) return "aac";
  if (mpegAudioFrame(head)) return "mp3";
  if (is(0, "fLaC")) return "flac";
  if ((is(0, "RIFF") || is(0, "RF64") || is(0, "BW64")) && is(8, "WAVE")) return "wav";
  if (is(0, "OggS")) return "ogg";
  if (is(0, "\x1A\x45\xDF\xA3")) return "matroska";
  if (is(4, "ftyp")) return "mov";
  if (is(0, "FORM") && (is(8, "AIFF") || is(8, "AIFC"))) return "aiff";
  if (is(0, "caff")) return "caf";
  if (is(0, "#!AMR")) return "amr";
  if (is(0, "wvpk")) return "wv";
  return nullptr;
}

// -- an MP4 file's sample tables

namespace {

// What FFmpeg's index of a sample costs: the entry, and the composition offset kept beside it.
constexpr std::uint64_t kIndexEntryBytes = 32;
// Uncompressed audio is indexed by chunk, in pieces of at least this many samples (fewer only
// at a chunk's end).
constexpr std::uint64_t kSamplesPerPiece = 160;
constexpr int kMaxDepth = 16;

// One track as its tables declare it.
struct Track {
  bool sound = false;
  std::uint64_t samples = 0;     // the sample-size table's count
  std::uint64_t sampleSize = 0;  // the size of every sample, or 0: each has its own
  std::uint64_t chunks = 0;
  // The sample-to-chunk table: the samples of its runs but the last, and the last run.
  std::uint64_t runSamples = 0;
  std::uint64_t lastFirstChunk = 0;
  std::uint64_t lastChunkSamples = 0;
  std::uint64_t timeEntries = 0;
  std::uint64_t firstDelta = 0;
};

class MovieJudge {
 public:
  MovieJudge(const FileBytes& file, const std::function<bool()>& shouldEnd)
      : file_(file), shouldEnd_(shouldEnd) {}

  std::string judge() {
    walk(0, file_.size(), 0, nullptr);
    if (!problem_.empty()) return problem_;
    if (sampleBytes_ > file_.size()) {
      return "the file's sample tables declare " + std::to_string(sampleBytes_) +
             " bytes of samples, more than its " + std::to_string(file_.size()) + " bytes hold";
    }
    const std::uint64_t budget =
        std::min(std::max(kMovieIndexBudget, file_.size()), kLargestAllocation);
    if (entries_ > budget / kIndexEntryBytes) {
      return "the file's sample tables declare " + std::to_string(entries_) +
             " samples, whose index would take more than " + std::to_string(budget >> 20) + " MiB";
    }
    return {};
  }

 private:
  bool fail(std::string problem) {
    if (problem_.empty()) problem_ = std::move(problem);
    return false;
  }
  bool read(std::uint64_t at, unsigned char* into, std::size_t count) {
    return file_.readAt(at, into, count) == static_cast<long>(count) ||
           fail("the file's boxes end before their contents do");
  }

  // The boxes between begin and end, as FFmpeg's reader takes them: a box running past its
  // parent is cut at the parent's end.
  bool walk(std::uint64_t begin, std::uint64_t end, int depth, Track* track) {
    if (depth > kMaxDepth) return fail("the file's boxes are nested too deep");
    for (std::uint64_t at = begin; at + 8 <= end;) {
      if (shouldEnd_()) return fail("stopped");
      unsigned char head[16];
      if (!read(at, head, 8)) return false;
      std::uint64_t size = be32(head);
      std::uint64_t headBytes = 8;
      if (size == 1) {
        if (at + 16 > end || !read(at + 8, head + 8, 8)) return false;
        size = be64(head + 8);
        headBytes = 16;
      } else if (size == 0) {
        size = end - at;
      }
      if (size < headBytes) return true;  // where FFmpeg stops reading too
      const std::uint64_t boxEnd = size > end - at ? end : at + size;
      const std::string type(reinterpret_cast<const char*>(head + 4), 4);
      if (!box(type, at + headBytes, boxEnd, depth, track)) return false;
      at = boxEnd;
    }
    return true;
  }

  bool box(const std::string& type, std::uint64_t begin, std::uint64_t end, int depth,
           Track* track) {
    if (type == "cmov") return fail("the file's header is compressed");
    if (type == "trak") {
      Track inner;
      if (!walk(begin, end, depth + 1, &inner)) return false;
      count(inner);
      return true;
    }
    if (type == "moov" || type == "mdia" || type == "minf" || type == "stbl" || type == "moof" ||
        type == "traf" || type == "edts" || type == "mvex") {
      return walk(begin, end, depth + 1, track);
    }
    if (type == "trun") return fragmentRun(begin, end);
    if (track == nullptr) return true;
    unsigned char fields[12] = {};
    const std::uint64_t length = end - begin;
    if (type == "hdlr") {
      if (length >= 12 && !read(begin, fields, 12)) return false;
      track->sound = length >= 12 && std::memcmp(fields + 8, "soun", 4) == 0;
      return true;
    }
    if (type == "stsz" || type == "stz2") {
      if (length < 12 || !read(begin, fields, 12)) return fail("a sample-size table is cut short");
      const std::uint64_t samples = be32(fields + 8);
      const std::uint64_t bits = type == "stz2" ? fields[7] : 32;
      const std::uint64_t sampleSize = type == "stsz" ? be32(fields + 4) : 0;
      if (sampleSize == 0 && (samples * bits + 7) / 8 > length - 12) {
        return fail("the file's sample-size table runs past its box");
      }
      track->samples = std::max(track->samples, samples);
      track->sampleSize = sampleSize;
      return true;
    }
    // Tables of fixed-size entries: each must fit its box.
    std::uint64_t entryBytes = 0;
    if (type == "stco" || type == "stss" || type == "stps") entryBytes = 4;
    if (type == "co64" || type == "stts" || type == "ctts") entryBytes = 8;
    if (type == "stsc") entryBytes = 12;
    if (entryBytes == 0) return true;
    if (length < 8 || !read(begin, fields, 8)) return fail("a sample table is cut short");
    const std::uint64_t entries = be32(fields + 4);
    if (entries * entryBytes > length - 8)
      return fail("the file's sample tables run past their boxes");
    if (type == "stco" || type == "co64") track->chunks = std::max(track->chunks, entries);
    if (type == "stts") {
      track->timeEntries = entries;
      if (entries > 0 && !read(begin + 12, fields, 4)) return false;
      track->firstDelta = entries > 0 ? be32(fields) : 0;
    }
    if (type == "stsc") return chunkRuns(begin + 8, entries, *track);
    return true;
  }

  bool chunkRuns(std::uint64_t at, std::uint64_t entries, Track& track) {
    track.runSamples = track.lastFirstChunk = track.lastChunkSamples = 0;
    std::vector<unsigned char> block(12 * 1024);
    for (std::uint64_t done = 0; done < entries;) {
      if (shouldEnd_()) return fail("stopped");
      const std::uint64_t now = std::min<std::uint64_t>(entries - done, block.size() / 12);
      if (!read(at + done * 12, block.data(), static_cast<std::size_t>(now * 12))) return false;
      for (std::uint64_t i = 0; i < now; ++i) {
        const std::uint64_t first = be32(&block[i * 12]);
        if (done + i > 0 && first > track.lastFirstChunk) {
          track.runSamples =
              plus(track.runSamples, times(first - track.lastFirstChunk, track.lastChunkSamples));
        }
        track.lastFirstChunk = first;
        track.lastChunkSamples = be32(&block[i * 12 + 4]);
      }
      done += now;
    }
    return true;
  }

  // A fragment's run of samples: each is an entry of the index and at least a byte of the file.
  bool fragmentRun(std::uint64_t begin, std::uint64_t end) {
    unsigned char fields[8];
    if (end - begin < 8 || !read(begin, fields, 8)) return fail("a fragment's run is cut short");
    const std::uint32_t flags = be32(fields) & 0xFFFFFF;
    const std::uint64_t samples = be32(fields + 4);
    std::uint64_t perSample = 0;
    for (const std::uint32_t field : {0x100u, 0x200u, 0x400u, 0x800u}) {
      perSample += (flags & field) != 0 ? 4 : 0;
    }
    if (samples * perSample > end - begin - 8) {
      return fail("the file's sample tables run past their boxes");
    }
    entries_ = plus(entries_, samples);
    sampleBytes_ = plus(sampleBytes_, samples);
    return true;
  }

  // What a track's index costs, as FFmpeg's reader builds it.
  void count(const Track& track) {
    const bool byChunk = track.sound && track.timeEntries == 1 && track.firstDelta == 1;
    if (!byChunk) {
      entries_ = plus(entries_, track.samples);
      sampleBytes_ =
          plus(sampleBytes_, times(track.samples, std::max<std::uint64_t>(track.sampleSize, 1)));
      return;
    }
    // Uncompressed audio: the samples each chunk holds, in pieces.
    std::uint64_t samples = track.runSamples;
    if (track.chunks + 1 > track.lastFirstChunk) {
      samples =
          plus(samples, times(track.chunks + 1 - track.lastFirstChunk, track.lastChunkSamples));
    }
    entries_ = plus(entries_, plus(track.chunks, samples / kSamplesPerPiece));
  }

  const FileBytes& file_;
  const std::function<bool()>& shouldEnd_;
  std::string problem_;
  std::uint64_t entries_ = 0;
  std::uint64_t sampleBytes_ = 0;
};

}  // namespace

std::string judgeMovieTables(const FileBytes& file, const std::function<bool()>& shouldEnd) {
  return MovieJudge(file, shouldEnd).judge();
}

}  // namespace kel::service
