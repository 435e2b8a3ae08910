// What an upload is, judged from its own bytes before any demuxer sees it.
//
// The demuxer a file is opened with is chosen here, from its first bytes, among the containers
// the service reads (RIFF WAVE, FLAC, MPEG audio, ADTS AAC, Ogg, Matroska/WebM, MP4/M4A, AIFF,
// CAF, AMR, WavPack); the front end's look at an upload asks the same question, so what it lets
// in is what the worker opens. Nothing else is ever chosen: no playlist, script, description of
// a network session or image sequence, whatever a tag in front of it says.
//
// An MP4 file's sample tables are judged here too, before the demuxer reads them: its index is
// built whole in memory at open, so a small file declaring millions of samples would cost
// gigabytes and minutes before the first packet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace kel::service {

// A file read at offsets, no further than a limit: the upload's audio and nothing past it.
class FileBytes {
 public:
  // limit 0: the whole file.
  FileBytes(const std::filesystem::path& path, std::uint64_t limit);
  ~FileBytes();
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  std::uint64_t size() const { return size_; }
  // Reads up to count bytes at offset (fewer at the end); -1 on an error of the system.
  long readAt(std::uint64_t offset, void* into, std::size_t count) const;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The FFmpeg demuxer the file's first bytes call for ("wav", "mp3", "mov", ...), or nullptr
// when they are no container the service reads.
const char* containerDemuxer(const FileBytes& file);

// Every demuxer containerDemuxer names: the only ones FFmpeg may open a file with.
extern const char* const kContainerWhitelist;

// The most an MP4 file's sample index may take in memory: this, or the file's own size when it
// is larger, up to the largest allocation FFmpeg's libraries are let make (av_max_alloc, which
// holds for the whole process: every decoder at once, each allocation on its own).
inline constexpr std::uint64_t kMovieIndexBudget = 64ull << 20;
inline constexpr std::uint64_t kLargestAllocation = 256ull << 20;

// Why an MP4 file's sample tables cannot be what it claims (empty when they can): a table that
// runs past its box, samples that cannot fit in the file's bytes, an index over its budget, a
// compressed header (whose tables cannot be judged). Reads box headers and tables only; gives
// up, with a reason, once shouldEnd says so.
std::string judgeMovieTables(const FileBytes& file, const std::function<bool()>& shouldEnd);

}  // namespace kel::service
