/*
 * Builds hostile uploads as byte strings: short text documents that name a file or port, and M4A
 * files altered by walking their box tree and overwriting big-endian 32-bit fields. The altering
 * functions take the file by value and return the changed copy, so they can be chained. Order
 * matters in a chain: a repeated track carries only the changes made before it, and the chunk
 * rewrite takes its sample count from the size table as it then stands. Two socket helpers pick a
 * UDP port and tell whether one can be bound.
 */
#include "hostile_audio.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>
#include <stdexcept>

namespace kel::test {
namespace {

std::uint32_t be32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  // The bytes go through unsigned char because a negative char would set all the higher bits in
  // the OR.
  for (std::size_t i = 0; i < 4; ++i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}
void putBe32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}
std::string be32Bytes(std::uint32_t value) {
  std::string bytes(4, '\0');
  putBe32(bytes, 0, value);
  return bytes;
}
// The size field counts the 8 bytes of size and type too, so an 8-byte payload makes a box of 16.
// type must be four characters.
std::string box(const char* type, const std::string& payload) {
  return be32Bytes(static_cast<std::uint32_t>(payload.size() + 8)) + type + payload;
}

// Where the box at path begins (its types from the top level down).
std::size_t boxAt(const std::string& file, std::initializer_list<const char*> path) {
  std::size_t begin = 0;
  std::size_t end = file.size();
  std::size_t found = 0;
  for (const char* type : path) {
    bool seen = false;
    for (std::size_t at = begin; at + 8 <= end && !seen; at += be32(file, at)) {
      // A size under 8 cannot cover its own header, and a size of 0 would keep the walk in place
      // for good; giving up here ends in the throw below.
      if (be32(file, at) < 8) break;
      if (file.compare(at + 4, 4, type) == 0) {
        found = at;
        seen = true;
      }
    }
    if (!seen) throw std::runtime_error(std::string("no box ") + type + " in the M4A file");
    begin = found + 8;
    end = found + be32(file, found);
  }
  return found;
}

std::size_t tableAt(const std::string& file, const char* type) {
  return boxAt(file, {"moov", "trak", "mdia", "minf", "stbl", type}) + 8;
}

// Rewrites a table in place to one entry (its box keeps its size).
void oneEntry(std::string& file, const char* type, std::initializer_list<std::uint32_t> entry) {
  // Skips the version and flags to the entry count; each field then goes 4 bytes further on, the
  // first right after the count. Later entries stay in the box but are no longer counted.
  std::size_t at = tableAt(file, type) + 4;
  putBe32(file, at, 1);
  for (const std::uint32_t field : entry) putBe32(file, at += 4, field);
}

}  // namespace

std::string id3Tag() {
  return std::string("ID3\x04\x00\x00\x00\x00\x00\x00", 10);
}

std::string concatScriptNaming(const std::filesystem::path& file) {
  return "ffconcat version 1.0\nfile '" + file.string() + "'\n";
}

std::string hlsPlaylistNaming(const std::filesystem::path& file) {
  return "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10.0,\n" + file.string() +
         "\n#EXT-X-ENDLIST\n";
}

std::string dashManifestNaming(const std::filesystem::path& file) {
  return "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
         "mediaPresentationDuration=\"PT1S\"><Period><AdaptationSet mimeType=\"audio/mp4\">"
         "<Representation id=\"1\" bandwidth=\"64000\"><BaseURL>" +
         file.string() + "</BaseURL></Representation></AdaptationSet></Period></MPD>\n";
}

std::string sessionDescriptionOn(int port) {
  return "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=audio\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
         std::to_string(port) + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
}

int freeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The port stays zero, so bind lets the system choose one and getsockname reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool udpPortFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

std::string withOneByteSamples(std::string m4a, std::uint32_t samples) {
  const std::size_t sizes = tableAt(m4a, "stsz");
  // A size other than 0 applies to every sample, so no table of sizes is needed to declare any
  // number of them.
  putBe32(m4a, sizes + 4, 1);
  putBe32(m4a, sizes + 8, samples);
  oneEntry(m4a, "stts", {samples, 1024});
  oneEntry(m4a, "stsc", {1, samples, 1});
  return m4a;
}

std::string withTracks(std::string m4a, int count) {
  const std::size_t movie = boxAt(m4a, {"moov"});
  const std::size_t track = boxAt(m4a, {"moov", "trak"});
  const std::string copy = m4a.substr(track, be32(m4a, track));
  for (int i = 1; i < count; ++i) m4a.insert(track, copy);
  // The movie box must grow by the copies: a track of 500 bytes there 32 times adds 31 * 500 =
  // 15,500.
  putBe32(m4a, movie, be32(m4a, movie) + static_cast<std::uint32_t>(copy.size()) * (count - 1));
  return m4a;
}

std::string withSizeTableOf(std::string m4a, std::uint32_t samples) {
  const std::size_t sizes = tableAt(m4a, "stsz");
  putBe32(m4a, sizes + 4, 0);
  putBe32(m4a, sizes + 8, samples);
  return m4a;
}

std::string withChunksOf(std::string m4a, std::uint32_t samplesPerChunk) {
  oneEntry(m4a, "stts", {be32(m4a, tableAt(m4a, "stsz") + 8), 1});
  oneEntry(m4a, "stsc", {1, samplesPerChunk, 1});
  return m4a;
}

std::string withCompressedHeader(std::string m4a) {
  const std::size_t header = boxAt(m4a, {"moov", "mvhd"});
  m4a.replace(header + 4, 4, "cmov");
  return m4a;
}

std::string withFragmentRunOf(std::string m4a, std::uint32_t samples) {
  // With its flags all zero a run lists no fields per sample, so its 16 bytes can declare any
  // count.
  const std::string run = box("trun", std::string(4, '\0') + be32Bytes(samples));
  const std::string header = box("tfhd", std::string(4, '\0') + be32Bytes(1));
  return m4a +
         box("moof", box("mfhd", std::string(4, '\0') + be32Bytes(1)) + box("traf", header + run));
}

}  // namespace kel::test
