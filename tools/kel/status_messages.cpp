/*
 * Turns the status code of a library call into one line of text, by searching a constant table for
 * the kind of call and the code together. Success is answered before the search, and a code
 * without a row gets a message with its bare number, so the caller receives a printable string in
 * each case. The table holds only literals and is not changed at run time, so lookups need no
 * setup and no order.
 */
#include "tools/kel/status_messages.h"

#include "kel.h"

namespace kel::tool {
namespace {

// The constant's name is kept as a string because it does not exist at run time. A code added to
// the header needs a row added by hand: without one it still compiles, but is described as
// unknown.
struct StatusMessage {
  Call call;
  std::int32_t code;
  const char* name;
  const char* text;
};

// One row for every code of include/kel.h, in the header's order.
constexpr StatusMessage kMessages[] = {
    {Call::Speech, KEL_SPEECH_WAVE_OPEN_FAILED, "KEL_SPEECH_WAVE_OPEN_FAILED",
     "the WAV file is missing or cannot be read"},
    {Call::Speech, KEL_SPEECH_SESSION_FAILED, "KEL_SPEECH_SESSION_FAILED",
     "the HTTP session could not be opened"},
    {Call::Speech, KEL_SPEECH_CONNECT_FAILED, "KEL_SPEECH_CONNECT_FAILED",
     "no connection could be set up for the service host"},
    {Call::Speech, KEL_SPEECH_REQUEST_FAILED, "KEL_SPEECH_REQUEST_FAILED",
     "the upload request could not be created"},
    {Call::Speech, KEL_SPEECH_PREFIX_WRITE_FAILED, "KEL_SPEECH_PREFIX_WRITE_FAILED",
     "sending the start of the form failed"},
    {Call::Speech, KEL_SPEECH_WAVE_READ_FAILED, "KEL_SPEECH_WAVE_READ_FAILED",
     "reading the WAV file failed or it ended early"},
    {Call::Speech, KEL_SPEECH_WAVE_WRITE_FAILED, "KEL_SPEECH_WAVE_WRITE_FAILED",
     "sending the audio to the service failed"},
    {Call::Speech, KEL_SPEECH_SUFFIX_WRITE_FAILED, "KEL_SPEECH_SUFFIX_WRITE_FAILED",
     "sending the end of the form (the key) failed"},
    {Call::Speech, KEL_SPEECH_NO_ANSWER, "KEL_SPEECH_NO_ANSWER",
     "the service did not answer (connection closed or timed out)"},
    {Call::Speech, KEL_SPEECH_REPLY_CREATE_FAILED, "KEL_SPEECH_REPLY_CREATE_FAILED",
     "the reply file cannot be created"},
    {Call::Speech, KEL_SPEECH_REPLY_READ_FAILED, "KEL_SPEECH_REPLY_READ_FAILED",
     "the service's answer broke off; the reply file keeps what came"},
    {Call::Speech, KEL_SPEECH_REPLY_WRITE_FAILED, "KEL_SPEECH_REPLY_WRITE_FAILED",
     "writing the reply file failed (is the disk full?)"},
    {Call::Speech, KEL_SPEECH_API_KEY_INVALID, "KEL_SPEECH_API_KEY_INVALID",
     "the API key is not valid text or is longer than 890 bytes"},
    {Call::Speech, KEL_SPEECH_SEND_FAILED, "KEL_SPEECH_SEND_FAILED",
     "the request could not be sent: is the service running there?"},
    {Call::Download, KEL_DOWNLOAD_SESSION_FAILED, "KEL_DOWNLOAD_SESSION_FAILED",
     "the HTTP session could not be opened"},
    {Call::Download, KEL_DOWNLOAD_URL_FAILED, "KEL_DOWNLOAD_URL_FAILED",
     "the URL is malformed, not http(s), or cannot be reached"},
    {Call::Download, KEL_DOWNLOAD_FILE_CREATE_FAILED, "KEL_DOWNLOAD_FILE_CREATE_FAILED",
     "the output file cannot be created"},
    {Call::Download, KEL_DOWNLOAD_READ_FAILED, "KEL_DOWNLOAD_READ_FAILED",
     "the document broke off; the file keeps what came"},
    {Call::Download, KEL_DOWNLOAD_WRITE_FAILED, "KEL_DOWNLOAD_WRITE_FAILED",
     "writing the file failed (is the disk full?)"},
    {Call::Recorder, KEL_RECORDER_DEVICE_OPEN_FAILED, "KEL_RECORDER_DEVICE_OPEN_FAILED",
     "no audio input device could be opened"},
    {Call::Recorder, KEL_RECORDER_ADD_BUFFER_FAILED, "KEL_RECORDER_ADD_BUFFER_FAILED",
     "the audio device refused the capture buffer"},
    {Call::Recorder, KEL_RECORDER_START_FAILED, "KEL_RECORDER_START_FAILED",
     "the audio device would not start capturing"},
    {Call::Recorder, KEL_RECORDER_FILE_CREATE_FAILED, "KEL_RECORDER_FILE_CREATE_FAILED",
     "the WAV file cannot be created"},
    {Call::Recorder, KEL_RECORDER_BUSY, "KEL_RECORDER_BUSY", "a recording is already running"},
};

}  // namespace

// The search runs from the top and stops at the first match, so a second row with the same call
// and code would never be shown.
std::string describeStatus(Call call, std::int32_t code) {
  // Success has no row, since it is the same for each kind of call. The number is written out in
  // the text, so it has to change together with KEL_SUCCESS.
  if (code == KEL_SUCCESS) return "KEL_SUCCESS (999)";
  for (const auto& message : kMessages) {
    // Both must match: a recorder code passed with Call::Download is not found and ends up as
    // unknown.
    if (message.call == call && message.code == code) {
      // The first part is made a std::string because two plain char pointers cannot be joined with
      // +. KEL_RECORDER_BUSY gives its name, its number in parentheses, then ": a recording is
      // already running".
      return std::string(message.name) + " (" + std::to_string(code) + "): " + message.text;
    }
  }
  return "unknown status code " + std::to_string(code);
}

}  // namespace kel::tool
