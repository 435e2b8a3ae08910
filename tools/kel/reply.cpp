#include "tools/kel/reply.h"

#include <zlib.h>

#include <array>

namespace kel::tool {
namespace {

// zlib's window-bits values: a zlib stream, a gzip member, raw deflate.
constexpr int kZlib = 15;
constexpr int kGzip = 15 + 16;
constexpr int kRaw = -15;

bool isGzip(std::string_view body) {
  return body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x1F &&
         static_cast<unsigned char>(body[1]) == 0x8B;
}

// A zlib header: compression method 8 with a window of at most 32 KiB, and a check value.
bool isZlib(std::string_view body) {
  if (body.size() < 2) return false;
  const auto method = static_cast<unsigned char>(body[0]);
  const auto flags = static_cast<unsigned char>(body[1]);
  return (method & 0x0F) == 8 && (method >> 4) <= 7 && (method * 256 + flags) % 31 == 0;
}

// Inflates body; a gzip body may hold several members one after another.
std::optional<std::string> inflated(std::string_view body, int windowBits, std::size_t maxBytes) {
  std::string out;
  std::array<unsigned char, 16384> chunk{};
  while (!body.empty()) {
    z_stream stream{};
    if (inflateInit2(&stream, windowBits) != Z_OK) return std::nullopt;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    stream.avail_in = static_cast<uInt>(body.size());
    int result = Z_OK;
    while (result == Z_OK) {
      stream.next_out = chunk.data();
      stream.avail_out = static_cast<uInt>(chunk.size());
      result = inflate(&stream, Z_NO_FLUSH);
      out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - stream.avail_out);
      if (out.size() > maxBytes) result = Z_MEM_ERROR;
      if (result == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) result = Z_BUF_ERROR;
    }
    const std::size_t used = body.size() - stream.avail_in;
    inflateEnd(&stream);
    if (result != Z_STREAM_END) return std::nullopt;
    body.remove_prefix(used);
    if (windowBits != kGzip || !isGzip(body)) break;
  }
  if (!body.empty()) return std::nullopt;  // bytes after the end of the coded data
  return out;
}

// Text as the service writes it starts with one of these (after white space).
bool looksLikeText(std::string_view body) {
  const auto first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return true;
  const auto c = static_cast<unsigned char>(body[first]);
  return c >= 0x20 && c < 0x7F;
}

}  // namespace

std::optional<std::string> decodedBody(std::string_view body, std::size_t maxBytes) {
  if (isGzip(body)) return inflated(body, kGzip, maxBytes);
  if (isZlib(body)) {
    if (auto text = inflated(body, kZlib, maxBytes)) return text;
  }
  if (!looksLikeText(body)) {
    if (auto text = inflated(body, kRaw, maxBytes)) return text;
  }
  return std::string(body);
}

}  // namespace kel::tool
