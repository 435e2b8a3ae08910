// Replies as the library stores them, coded the way a proxy in front of the service codes them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "tools/kel/reply.h"

namespace kel::tool {
namespace {

// text deflated with zlib's window bits: 15 a zlib stream, 31 gzip, -15 raw deflate.
std::string coded(const std::string& text, int windowBits) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // One deflate call with Z_FINISH must end the stream, so the buffer is sized up front from
  // zlib's bound for this stream, with 32 bytes to spare.
  std::string out(deflateBound(&stream, text.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // total_out is the coded length; the rest of the buffer must go, since trailing bytes make
  // decodedBody refuse.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

TEST(ReplyTest, CodedBodiesAreDecodedAndTextIsLeftAsItIs) {
  const std::string json = R"({"jobID": "0123456789abcdef0123456789abcdef"})";
  const std::string big(200000, 'x');
  // The bytes 0x78 0x20 pass zlib's header check, as 0x7820 = 30752 = 31 * 992, so the first two
  // bytes alone can't decide that a body is coded. Two gzip members decode to one joined text.
  const struct {
    const char* name;
    std::string body;
    std::string text;
  } cases[] = {
      {"plain JSON", json, json},
      {"gzip", coded(json, 31), json},
      {"two gzip members", coded("{\"a\":", 31) + coded("1}", 31), "{\"a\":1}"},
      {"zlib (HTTP deflate)", coded(json, 15), json},
      {"raw deflate", coded(json, -15), json},
      {"a large gzip body", coded(big, 31), big},
      {"text that starts like a zlib header", "x }", "x }"},
      {"an HTML error page", "<html>502 Bad Gateway</html>", "<html>502 Bad Gateway</html>"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decodedBody(c.body), c.text) << c.name;
}

TEST(ReplyTest, BrokenOrOversizedCodingIsRefused) {
  const std::string gzip = coded(std::string(5000, 'a'), 31);
  EXPECT_FALSE(decodedBody(gzip.substr(0, gzip.size() / 2))) << "cut short";
  EXPECT_FALSE(decodedBody(gzip + "trailing")) << "bytes after the end";
  std::string flipped = gzip;
  // The gzip header takes 10 bytes here, so offset 12 is inside the deflated data.
  flipped[12] = static_cast<char>(flipped[12] ^ 0x55);
  EXPECT_FALSE(decodedBody(flipped)) << "corrupt";
  // The limit counts decoded bytes: the coded run of one letter is itself under 4096 bytes.
  EXPECT_FALSE(decodedBody(coded(std::string(1 << 20, 'a'), 31), 4096)) << "over the limit";
}

}  // namespace
}  // namespace kel::tool
