// The URL download: stores the document at a URL in a file, byte for byte as the HTTP client
// delivers it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kel.h"
#include "platform/files.h"
#include "platform/http.h"

namespace kel::download {

// The platform services the download uses.
struct DownloadPlatform {
  platform::Files& files;
  platform::Http& http;
};

inline constexpr KelChar kDownloadAgent[] = u"VIR_ad_EVU";
// The read buffer: a client that copies fills at most this many bytes a read; one that holds the
// body hands it over where it holds it (readTo). Each piece is written as it came.
inline constexpr std::size_t kDownloadPiece = 512;

// Opens url and stores its body at filePath, created or truncated once the URL is open. The HTTP
// status is not examined. Returns KEL_SUCCESS or the KelDownloadStatus of the step that failed.
std::int32_t fileDownload(const DownloadPlatform& platform, const KelChar* url,
                          const KelChar* filePath);

}  // namespace kel::download
