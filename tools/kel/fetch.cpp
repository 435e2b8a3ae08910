/*
 * Downloads one URL into a file with libcurl, or only tries the connection, and sorts libcurl's
 * many result codes into the few outcomes the rest of kel acts on. During a download one Transfer,
 * reached through the callbacks' user pointer, collects what they learn; fetchDocument copies it
 * into the FetchResult once curl_easy_perform has returned. The other functions keep no state:
 * they word a failure, read a Retry-After value, hide a key and build a URL.
 */
#include "tools/kel/fetch.h"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string_view>

namespace kel::tool {
namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// Drops the result of fclose, so this is only the fallback for early exits; fetchDocument releases
// the file and closes it itself to see a late write error.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// What one transfer writes and reads back: the file opened with the first body byte (or at the
// end, for an empty body), the Retry-After line of the last answer.
struct Transfer {
  std::filesystem::path path;
  std::unique_ptr<std::FILE, FileCloser> file;
  std::string retryAfter;
  std::uint64_t bytes = 0;
  bool writeFailed = false;

  // Opens on the first call only and truncates what was there. Once writeFailed is set it stays
  // set, so later calls fail as well.
  bool open() {
    if (!file) file.reset(std::fopen(path.c_str(), "wb"));
    if (!file) writeFailed = true;
    return !writeFailed;
  }
};

// Returning fewer bytes than were offered makes libcurl stop the transfer with CURLE_WRITE_ERROR,
// which outcomeOf maps to WriteFailed.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!transfer.open()) return 0;
  if (std::fwrite(data, 1, length, transfer.file.get()) != length) {
    transfer.writeFailed = true;
    return 0;
  }
  // Flushed as it comes, so that progress can be read from the file's size.
  std::fflush(transfer.file.get());
  transfer.bytes += length;
  return length;
}

// libcurl calls this once for each header line, the status line included, with data that has no
// terminating null; hence the copy by length.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string line(data, size * count);
  // A new status line starts the head of another answer (after a redirect, a 100 Continue).
  if (line.rfind("HTTP/", 0) == 0) transfer.retryAfter.clear();
  constexpr std::string_view kName = "retry-after:";
  if (line.size() > kName.size()) {
    bool match = true;
    for (std::size_t i = 0; i < kName.size() && match; ++i) {
      // Header names are case-insensitive, and HTTP/2 sends them in lower case.
      match = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i]))) == kName[i];
    }
    if (match) {
      const auto first = line.find_first_not_of(" \t", kName.size());
      const auto last = line.find_last_not_of(" \t\r\n");
      // "Retry-After: 120\r\n" gives first 13 and last 15, so "120" is kept. With no value, first
      // stops at the line ending and last at the colon, so last < first and nothing is stored.
      if (first != std::string::npos && last != std::string::npos && last >= first) {
        transfer.retryAfter = line.substr(first, last - first + 1);
      }
    }
  }
  return size * count;
}

// Judges the transfer, not the HTTP status: CURLOPT_FAILONERROR is not set, so a 404 or 503 also
// ends in CURLE_OK and counts as Answered.
FetchResult::Outcome outcomeOf(CURLcode code) {
  using Outcome = FetchResult::Outcome;
  switch (code) {
    case CURLE_OK:
      return Outcome::Answered;
    case CURLE_COULDNT_CONNECT:
      return Outcome::Refused;
    case CURLE_COULDNT_RESOLVE_HOST:
      return Outcome::UnknownHost;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return Outcome::Untrusted;
    case CURLE_OPERATION_TIMEDOUT:
      return Outcome::TimedOut;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return Outcome::BrokeOff;
    case CURLE_WRITE_ERROR:
      return Outcome::WriteFailed;
    default:
      return Outcome::Failed;
  }
}

// The options every request of kel shares: those of the library's own requests.
void setCommonOptions(CURL* easy, char* errorBuffer) {
  // libcurl keeps this pointer and writes to it during the transfer, so the caller's buffer must
  // outlive curl_easy_perform.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  // Keeps libcurl from using signals for its time-outs, which does not go with threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 60L);
  // Gives up after 60 seconds below 1 byte per second. There is no limit on the total time, so a
  // long download that keeps moving is not cut off.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "kel");
}

}  // namespace

FetchResult fetchDocument(const std::string& url, const std::filesystem::path& file) {
  FetchResult result;
  Easy easy(curl_easy_init());
  if (!easy) {
    result.error = "no HTTP session could be made";
    return result;
  }
  // Zeroed so that an empty string afterwards means libcurl wrote no message, and the general text
  // for the code is used instead.
  char errorBuffer[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.path = file;
  setCommonOptions(easy.get(), errorBuffer);
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy.get(), CURLOPT_HEADERDATA, &transfer);
  const auto started = std::chrono::steady_clock::now();
  const CURLcode code = curl_easy_perform(easy.get());
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  result.outcome = transfer.writeFailed ? FetchResult::Outcome::WriteFailed : outcomeOf(code);
  // Filled on success too, since curl_easy_strerror has a text for CURLE_OK: test outcome, not
  // error, to find a failure.
  result.error = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
  result.bytes = transfer.bytes;
  // The status of the last answer after redirects, or 0 if none came. It can be set although the
  // body broke off, so it counts only together with outcome.
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &result.status);
  // Only a whole answer may create the file here. A request that failed before any body byte
  // leaves an earlier file of that name as it was.
  if (result.answered()) {
    // An empty body still leaves its (empty) file.
    if (!transfer.open() || std::fflush(transfer.file.get()) != 0) {
      result.outcome = FetchResult::Outcome::WriteFailed;
    }
    if (!transfer.retryAfter.empty()) {
      result.retryAfter = parseRetryAfter(transfer.retryAfter, std::time(nullptr));
    }
  }
  // fclose may still have bytes to write and so can fail. release() keeps the deleter from closing
  // the file a second time, and an earlier failure is not overwritten.
  if (transfer.file && std::fclose(transfer.file.release()) != 0 && result.answered()) {
    result.outcome = FetchResult::Outcome::WriteFailed;
  }
  return result;
}

// CONNECT_ONLY stops after the connection and any TLS handshake, without sending a request, so an
// Answered result has status 0 here.
FetchResult probeConnection(const std::string& url) {
  FetchResult result;
  Easy easy(curl_easy_init());
  if (!easy) return result;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  setCommonOptions(easy.get(), errorBuffer);
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_CONNECT_ONLY, 1L);
  // Replaces the 60 seconds from setCommonOptions, so it must come after that call.
  curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT, 10L);
  const CURLcode code = curl_easy_perform(easy.get());
  result.outcome = outcomeOf(code);
  result.error = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
  return result;
}

std::string describeFailure(const FetchResult& result) {
  using Outcome = FetchResult::Outcome;
  switch (result.outcome) {
    case Outcome::Answered:
      return "answered " + std::to_string(result.status);
    case Outcome::Refused:
      return "the connection was refused: is the service running there? (" + result.error + ")";
    case Outcome::Untrusted:
      return "the service's certificate is not trusted: " + result.error;
    case Outcome::UnknownHost:
      return "the host name is unknown (" + result.error + ")";
    case Outcome::TimedOut:
      return "no progress within the time-out (" + result.error + ")";
    case Outcome::BrokeOff:
      return "the answer broke off (" + result.error + ")";
    case Outcome::WriteFailed:
      return "the answer cannot be stored (is the disk full?)";
    case Outcome::Failed:
      break;
  }
  return result.error.empty() ? "the request failed" : result.error;
}

// "120" gives 120 seconds; a date 30 seconds after nowSeconds gives 30, and one already past gives
// 0, a retry at once.
std::optional<double> parseRetryAfter(const std::string& value, std::int64_t nowSeconds) {
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string::npos) {
    if (value.size() > 9) return 1e9;  // longer than any wait: no retry fits
    return std::stod(value);
  }
  const time_t when = curl_getdate(value.c_str(), nullptr);
  // curl_getdate returns -1 for text it cannot read as a date.
  if (when < 0) return std::nullopt;
  return when > nowSeconds ? static_cast<double>(when - nowSeconds) : 0.0;
}

std::string withoutKey(const std::string& url) {
  std::string shown = url;
  for (std::size_t at = shown.find("apikey="); at != std::string::npos;
       at = shown.find("apikey=", at + 1)) {
    // Only a whole parameter name counts: "?myapikey=x" is left alone.
    if (at != 0 && shown[at - 1] != '?' && shown[at - 1] != '&') continue;
    // Skips the 7 characters of "apikey=". In "?apikey=abc&x=1" the value ends at the '&', giving
    // "?apikey=...&x=1"; without '&' or '#' it runs to the end.
    const std::size_t value = at + 7;
    const std::size_t end = shown.find_first_of("&#", value);
    shown.replace(value, (end == std::string::npos ? shown.size() : end) - value, "...");
  }
  return shown;
}

std::string serviceUrl(const std::string& scheme, const std::string& host, unsigned port) {
  std::string url = scheme + "://";
  const bool literal6 = host.find(':') != std::string::npos && host.front() != '[';
  if (literal6) url += '[';
  url += host;
  if (literal6) url += ']';
  const bool ownPort = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
  if (!ownPort) {
    url += ':';
    url += std::to_string(port);
  }
  return url;
}

}  // namespace kel::tool
