// kel's own requests for documents (a job's status and result, kel download): libcurl, so that
// kel sees each answer's HTTP status and Retry-After, and can tell a refused connection from an
// untrusted certificate. The upload stays the library's KelSpeech.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kel::tool {

struct FetchResult {
  enum class Outcome {
    Answered,     // an HTTP answer arrived whole; its body is in the file
    Refused,      // no connection: nothing listens there (or the host is unreachable)
    Untrusted,    // TLS: the peer's certificate is not trusted or does not match the host
    UnknownHost,  // the host name does not resolve
    TimedOut,     // no progress for the time-out
    BrokeOff,     // the answer broke off
    WriteFailed,  // the file could not be written
    Failed,       // anything else (a malformed URL, another scheme)
  };
  Outcome outcome = Outcome::Failed;
  long status = 0;                   // the HTTP status of an answer
  std::optional<double> retryAfter;  // Retry-After, in seconds from now
  std::uint64_t bytes = 0;           // body bytes stored
  double seconds = 0;                // how long the request took
  std::string error;                 // libcurl's message for a failure

  bool answered() const { return outcome == Outcome::Answered; }
  // Worth another try: refused connections, 429 and 503, as curl's --retry has it.
  bool transient() const {
    return outcome == Outcome::Refused || (answered() && (status == 429 || status == 503));
  }
};

// GET url into file (created or truncated once the answer starts), the body as it came: a
// gzip-coded document stays coded. Redirects are followed (at most 10, to http and https only).
FetchResult fetchDocument(const std::string& url, const std::filesystem::path& file);

// Where a connection to url fails, if it does: Answered when a connection (with TLS, when the
// URL is https) can be made, else why not.
FetchResult probeConnection(const std::string& url);

// "refused: is the service running there?", "the certificate is not trusted (...)", ...
std::string describeFailure(const FetchResult& result);

// Retry-After as delta seconds or an HTTP date; nothing when it is neither.
std::optional<double> parseRetryAfter(const std::string& value, std::int64_t nowSeconds);

// url with the value of its apikey parameter hidden: what may be shown or logged.
std::string withoutKey(const std::string& url);

// scheme://host[:port], an IPv6 literal bracketed and the scheme's own port left out.
std::string serviceUrl(const std::string& scheme, const std::string& host, unsigned port);

}  // namespace kel::tool
