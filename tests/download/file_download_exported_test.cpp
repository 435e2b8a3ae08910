// KelSpeechFileDownload as a host calls it: through the built shared library.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kel.h"
#include "support/raw_http_server.h"
#include "support/wide.h"

namespace {

using kel::test::RawHttpServer;
using kel::test::wide;
using kel::test::widePath;

TEST(KelSpeechFileDownload, StoresTheDocumentThroughTheLibrary) {
  std::string body(200 * 1024 + 123, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 1000);
  RawHttpServer server(RawHttpServer::reply(
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  kel::test::TempDir dir;
  const std::u16string url = wide(server.url("/result/42"));

  const std::u16string path = widePath(dir / "result.bin");
  EXPECT_EQ(KelSpeechFileDownload(url.c_str(), path.c_str()), KEL_SUCCESS);
  EXPECT_EQ(kel::test::readFile(dir / "result.bin"), body);

  // The last bytes are held by the library until the end: a full disk is still reported.
  EXPECT_EQ(KelSpeechFileDownload(url.c_str(), u"/dev/full"), KEL_DOWNLOAD_WRITE_FAILED);

  EXPECT_EQ(KelSpeechFileDownload(nullptr, path.c_str()), KEL_DOWNLOAD_URL_FAILED);
  EXPECT_EQ(KelSpeechFileDownload(url.c_str(), nullptr), KEL_DOWNLOAD_FILE_CREATE_FAILED);
}

}  // namespace
