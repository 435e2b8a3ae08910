/*
 * Composes the text that surrounds the WAV data in the upload, and the header block that announces
 * it. The calls build on each other through one UploadMessage: formatBoundary fills the token,
 * composeBody wraps it into prefix and suffix, and composeHeaders adds up their narrow lengths.
 * Each call appends, so a message serves for one pass only.
 */
#include "upload/message.h"

#include "platform/text.h"

namespace kel::upload {
namespace {

constexpr std::u16string_view kDelimiterDashes = u"------";  // two hyphens + the declared "----"
constexpr std::u16string_view kCrLf = u"\r\n";

bool toNarrow(const auto& wide, char* out, std::size_t capacity, std::size_t& length) {
  return platform::toNarrow(wide.c_str(), wide.length(), out, capacity, length);
}

std::uint16_t defaultPort(platform::HttpScheme scheme) {
  return scheme == platform::HttpScheme::Https ? 443 : 80;
}

}  // namespace

void formatBoundary(const platform::LocalTime& time, BoundaryToken& token) {
  // Width is a minimum, and a negative value becomes 0 because the cast would make it a 20-digit
  // number. With dayOfWeek 2, 5 March 2024 at 14:07:09.045 gives 2024030205140709045.
  auto field = [&](int value, std::size_t width) {
    token.appendDecimal(static_cast<std::uint64_t>(value < 0 ? 0 : value), width);
  };
  field(time.year, 4);
  field(time.month, 2);
  field(time.dayOfWeek, 2);
  field(time.day, 2);
  field(time.hour, 2);
  field(time.minute, 2);
  field(time.second, 2);
  field(time.millisecond, 3);
}

bool composeBody(const KelChar* apiKey, UploadMessage& message) {
  // Must precede the append below, which would build a string view from the null pointer.
  if (apiKey == nullptr) return false;
  const std::u16string_view token = message.token.view();

  message.prefix.append(kDelimiterDashes)
      .append(token)
      .append(kCrLf)
      .append(u"Content-Disposition: form-data; name=\"file\"; filename=\"wav.wav\"\r\n")
      .append(u"Content-Type: audio/wav\r\n\r\n");

  // The leading CRLF belongs to the delimiter, not to the WAV data; the "--" after the last token
  // closes the form.
  message.suffix.append(kCrLf)
      .append(kDelimiterDashes)
      .append(token)
      .append(kCrLf)
      .append(u"Content-Disposition: form-data; name=\"apikey\"\r\n\r\n")
      .append(apiKey)
      .append(kCrLf)
      .append(kDelimiterDashes)
      .append(token)
      .append(u"--\r\n");
  // An append that does not fit is dropped whole and sets a lasting flag, so one test after the
  // chain is enough.
  if (message.prefix.overflowed() || message.suffix.overflowed()) return false;

  if (!toNarrow(message.prefix, message.narrowPrefix, sizeof message.narrowPrefix,
                message.narrowPrefixLength)) {
    return false;
  }
  // The narrow suffix buffer holds 999 bytes: exactly the fixed text and a key of
  // kMaxApiKeyBytes, so a longer key fails here.
  return toNarrow(message.suffix, message.narrowSuffix, sizeof message.narrowSuffix,
                  message.narrowSuffixLength);
}

bool composeHeaders(const Endpoint& endpoint, std::uint64_t waveSize, UploadMessage& message) {
  // Counts narrow bytes, so composeBody must have succeeded first. With an ASCII key of 32
  // characters and a 1000-byte file: 119 + 1000 + 141 = 1260.
  message.bodyLength = message.narrowPrefixLength + waveSize + message.narrowSuffixLength;

  auto& headers = message.headers;
  // An IPv6 literal is named in brackets, so that its colons are not read as the port's.
  const std::u16string_view host(endpoint.host);
  // front() is reached only after a colon was found, so host is not empty there. Over http, ::1
  // gives "[::1]" on port 80 and "[::1]:8080" on port 8080.
  const bool bareIpv6 = host.find(u':') != std::u16string_view::npos && host.front() != u'[';
  headers.append(u"Host: ");
  if (bareIpv6) headers.append(u"[");
  headers.append(host);
  if (bareIpv6) headers.append(u"]");
  // A service on a port other than its scheme's own is named with that port.
  if (endpoint.port != defaultPort(endpoint.scheme))
    headers.append(u":").appendDecimal(endpoint.port);
  // The boundary declared here must stay two hyphens shorter than the delimiter in the body, with
  // the same token.
  headers.append(kCrLf)
      .append(u"Connection: keep-alive\r\n")
      .append(u"Content-Length: ")
      .appendDecimal(message.bodyLength)
      .append(kCrLf)
      .append(u"Accept: application/json, text/javascript, */*; q=0.01\r\n")
      .append(u"Origin: https://")
      .append(endpoint.website)
      .append(kCrLf)
      .append(
          u"User-Agent: Mozilla/5.0 (Windows NT 5.1) AppleWebKit/537.36 (KHTML, like Gecko) "
          u"Chrome/43.0.2357.124 Safari/537.36\r\n")
      .append(u"Content-Type: multipart/form-data; boundary=----")
      .append(message.token.view())
      .append(kCrLf)
      .append(u"Referer: https://")
      .append(endpoint.website)
      .append(u"/developer/apis/recognizespeech\r\n")
      .append(u"Accept-Encoding: gzip, deflate\r\n")
      .append(u"Accept-Language: en-US,en;q=0.8\r\n");
  return !headers.overflowed();
}

}  // namespace kel::upload
