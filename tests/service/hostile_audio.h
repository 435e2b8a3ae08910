// Hostile uploads, made from the bytes of real files: documents that name other files or
// sockets, behind an ID3 tag or not, and MP4 files whose sample tables declare far more than
// their bytes hold.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kel::test {

// An empty ID3v2.4 tag, which may stand in front of MPEG audio.
std::string id3Tag();
// A concatenation script, an HLS playlist and a DASH manifest naming file; a session
// description receiving RTP on port.
std::string concatScriptNaming(const std::filesystem::path& file);
std::string hlsPlaylistNaming(const std::filesystem::path& file);
std::string dashManifestNaming(const std::filesystem::path& file);
std::string sessionDescriptionOn(int port);
// A UDP port that was free a moment ago; whether port can be bound on every address now.
int freeUdpPort();
bool udpPortFree(int port);

// An M4A file (as ffmpeg writes it: its movie box after its data) changed so that:
// its track declares samples one-byte samples, all in its first chunk;
std::string withOneByteSamples(std::string m4a, std::uint32_t samples);
// its track is there count times over;
std::string withTracks(std::string m4a, int count);
// its sample-size table declares samples sizes it has no room for;
std::string withSizeTableOf(std::string m4a, std::uint32_t samples);
// its audio is uncompressed by its time table, samplesPerChunk in each chunk;
std::string withChunksOf(std::string m4a, std::uint32_t samplesPerChunk);
// its header is compressed;
std::string withCompressedHeader(std::string m4a);
// a fragment follows, whose run declares samples without a byte of table.
std::string withFragmentRunOf(std::string m4a, std::uint32_t samples);

}  // namespace kel::test
