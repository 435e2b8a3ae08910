// The cause of a platform failure, kept so that a test or a debugger can tell why a step failed:
// the system's error number, libcurl's result, the Windows error or ALSA's result, as the backend
// got it. It is internal to the library: the jobs report only their status codes and nothing of
// it reaches kel.h.
//
// Each handle-based interface offers lastError(handle): the cause of the last failed call on
// that handle. A call that fails before there is a handle to carry its cause (an open, a
// connect) keeps it for the calling thread, read with lastError on the interface's invalid
// handle (kInvalidFile, a null HttpHandle) until the thread's next such failure. A call that
// succeeds leaves what is recorded as it was, as errno does.
#pragma once

#include <cstdint>

namespace kel::platform {

enum class ErrorSource : std::uint8_t {
  None,       // nothing has failed
  System,     // code: an errno value
  Curl,       // code: a CURLcode
  CurlMulti,  // code: a CURLMcode
  Windows,    // code: a Windows error (GetLastError, WinINet's errors among them)
  Alsa,       // code: ALSA's negative result, as returned
  Answer,     // the server's answer breaks the protocol; code: an AnswerFault
  Usage,      // the caller broke the interface's contract; code: a UsageFault
};

// How a server's answer can be unusable.
enum class AnswerFault : std::int64_t {
  ContentLength = 1,  // a Content-Length that cannot be read, overflows, or contradicts another
  HeadCut = 2,        // the connection ended before the head did (no status line, or no blank line)
  BodyCut = 3,        // the body ended before its Content-Length or its last chunk
  Redirect = 4,       // a redirect past the limit, or to a scheme other than http and https
  Interim = 5,        // an interim (1xx) head offered as the answer
  HeadTooLarge = 6,   // a field line over kMaxHeadLine bytes, or a head over kMaxHead
  Coding = 7,         // a transfer coding other than chunked alone
};

// How a caller can break an interface's contract (a wrong handle, a null buffer, a write past
// the announced length).
enum class UsageFault : std::int64_t {
  WrongHandle = 1,
  BadArgument = 2,
  WrongOrder = 3,  // a call out of the road's order (a write before the request was sent)
  PastLength = 4,  // more bytes than announced, or fewer at the end
};

struct LastError {
  ErrorSource source = ErrorSource::None;
  std::int64_t code = 0;

  explicit operator bool() const { return source != ErrorSource::None; }
  friend bool operator==(const LastError&, const LastError&) = default;
};

inline LastError systemError(int errorNumber) {
  return {ErrorSource::System, errorNumber};
}
inline LastError answerError(AnswerFault fault) {
  return {ErrorSource::Answer, static_cast<std::int64_t>(fault)};
}
inline LastError usageError(UsageFault fault) {
  return {ErrorSource::Usage, static_cast<std::int64_t>(fault)};
}

}  // namespace kel::platform
