// The HTTP client over libcurl. systemHttp() is one of these with the default limits; tests make
// their own with shorter ones.
#pragma once

#include <cstddef>

#include "platform/http.h"

namespace kel::platform {

// The answer's body is staged in this much; readView hands out at most this many bytes at once.
inline constexpr std::size_t kCurlReceiveStage = 1024 * 1024;

// Each request owns an easy handle and a multi handle and is driven only inside the caller's
// calls: write gathers the body into a stage that goes out when full and at endRequest; the
// answer's body is staged by libcurl's write callback, which pauses the transfer while the stage
// is full, and handed out by read (copied) or readView (where it lies).
//
// Beside the contract of Http:
// - A request sends the request line and the caller's header block and nothing else, apart from
//   a Host line when the block has none. The accept types, the request flags and the session's
//   agent name do not reach the wire (the block carries Accept and User-Agent).
// - A URL opened from the session is a GET with a Host line and the session's agent name as its
//   User-Agent; redirects are followed, at most 10.
// - endRequest also fails when fewer bytes were written than sendRequest announced; write fails
//   for bytes beyond the announced length.
// - An answer whose head has a Content-Length that cannot be read, overflows 63 bits, or differs
//   from another in the same head is no answer: endRequest fails, openUrl returns null. So is
//   one whose Transfer-Encoding names a coding beside chunked, and one with a head line over
//   kMaxHeadLine bytes or a head over kMaxHead (http_head.h).
// - A 3xx answer with an empty Location is no redirect: it is the answer.
class CurlHttp final : public Http {
 public:
  explicit CurlHttp(HttpLimits limits = {}) : limits_(limits) {}

  HttpHandle openSession(const KelChar* agent) override;
  HttpHandle connect(HttpHandle session, const KelChar* host, std::uint16_t port,
                     HttpScheme scheme) override;
  HttpHandle openRequest(HttpHandle connection, const KelChar* verb, const KelChar* objectPath,
                         const KelChar* const* acceptTypes, std::uint32_t flags) override;
  bool addHeaders(HttpHandle request, const KelChar* headers) override;
  bool sendRequest(HttpHandle request, std::uint64_t totalLength) override;
  bool write(HttpHandle request, const void* data, std::size_t count) override;
  bool endRequest(HttpHandle request) override;
  bool read(HttpHandle handle, void* buffer, std::size_t capacity, std::size_t& bytesRead) override;
  // Hands out the answer's body where it lies in the request's receive stage: all it holds, up
  // to kCurlReceiveStage bytes, whatever capacity says.
  bool readView(HttpHandle handle, void* buffer, std::size_t capacity, const void*& data,
                std::size_t& bytesRead) override;
  HttpHandle openUrl(HttpHandle session, const KelChar* url, std::uint32_t flags) override;
  void close(HttpHandle handle) override;
  // The CURLcode or CURLMcode of a failed transfer; an AnswerFault for a head whose body length
  // cannot be known; a UsageFault for a call against the contract.
  LastError lastError(HttpHandle handle) const override;

 private:
  HttpLimits limits_;
};

}  // namespace kel::platform
