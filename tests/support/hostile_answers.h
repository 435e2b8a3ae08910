// Answers a hostile or broken server gives once it has read a request, and what each call must
// make of them: the status code, and what the reply or target file holds afterwards. The Linux
// suite plays them from its raw-socket server, the Windows suite from its Winsock server, so that
// both libraries are held to one table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kel.h"

namespace kel::test {

struct HostileAnswer {
  enum class Ending { Close, Reset };
  // What the calls make of an answer.
  struct Outcome {
    std::int32_t speechCode;
    std::int32_t downloadCode;
    // What the file holds afterwards; none: it is left as it was (absent stays absent, an older
    // file keeps its content).
    std::optional<std::string> stored;
  };

  const char* name;
  std::string bytes;  // sent once the whole request has been read
  Ending ending;
  std::int32_t speechCode;
  std::int32_t downloadCode;
  std::optional<std::string> stored;
  // Where the DLL over WinINet cannot be made to agree (the README's "How it differs" names
  // each of these): what it does instead.
  std::optional<Outcome> overWinInet = std::nullopt;

  Outcome expected() const { return {speechCode, downloadCode, stored}; }
  Outcome expectedOverWinInet() const { return overWinInet.value_or(expected()); }
};

inline std::vector<HostileAnswer> hostileAnswers() {
  using Ending = HostileAnswer::Ending;
  // WinINet skips only 100 Continue and takes any other interim head for the answer; the DLL
  // then refuses it as no usable answer.
  const HostileAnswer::Outcome kInterimRefused{KEL_SPEECH_NO_ANSWER, KEL_DOWNLOAD_URL_FAILED,
                                               std::nullopt};
  // What the DLL makes of a whole answer it cannot tell from a cut head.
  const HostileAnswer::Outcome kNoAnswerOverWinInet{KEL_SPEECH_NO_ANSWER, KEL_DOWNLOAD_URL_FAILED,
                                                    std::nullopt};
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  std::vector<HostileAnswer> answers = {
      {"closed without answering", "", Ending::Close, KEL_SPEECH_NO_ANSWER, KEL_DOWNLOAD_URL_FAILED,
       std::nullopt},
      {"reset without answering", "", Ending::Reset, KEL_SPEECH_NO_ANSWER, KEL_DOWNLOAD_URL_FAILED,
       std::nullopt},
      // A head is an answer only once its blank line has arrived.
      {"head cut after the status line", "HTTP/1.1 200 OK\r\n", Ending::Close, KEL_SPEECH_NO_ANSWER,
       KEL_DOWNLOAD_URL_FAILED, std::nullopt},
      {"head cut after a field", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n", Ending::Close,
       KEL_SPEECH_NO_ANSWER, KEL_DOWNLOAD_URL_FAILED, std::nullopt},
      {"head cut inside a field", "HTTP/1.1 200 OK\r\nContent-Ty", Ending::Close,
       KEL_SPEECH_NO_ANSWER, KEL_DOWNLOAD_URL_FAILED, std::nullopt},
      {"head cut inside the status line", "HTTP/1.1 20", Ending::Close, KEL_SPEECH_NO_ANSWER,
       KEL_DOWNLOAD_URL_FAILED, std::nullopt},
      // WinINet reads a head cut after its length as whole, and the body as broken off.
      {"head cut after its length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", Ending::Close,
       KEL_SPEECH_NO_ANSWER, KEL_DOWNLOAD_URL_FAILED, std::nullopt,
       HostileAnswer::Outcome{KEL_SPEECH_REPLY_READ_FAILED, KEL_DOWNLOAD_READ_FAILED, ""}},
      {"no status line", "hello\r\n\r\n", Ending::Close, KEL_SPEECH_NO_ANSWER,
       KEL_DOWNLOAD_URL_FAILED, std::nullopt},
      {"head cut after the status line, reset", "HTTP/1.1 200 OK\r\n", Ending::Reset,
       KEL_SPEECH_NO_ANSWER, KEL_DOWNLOAD_URL_FAILED, std::nullopt},
      // A body is counted against its length: what arrived is kept.
      {"body cut before its length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello",
       Ending::Close, KEL_SPEECH_REPLY_READ_FAILED, KEL_DOWNLOAD_READ_FAILED, "hello"},
      {"chunks cut before the last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", Ending::Close,
       KEL_SPEECH_REPLY_READ_FAILED, KEL_DOWNLOAD_READ_FAILED, "hello",
       // WinINet ends the body at the close as if the last chunk had come.
       HostileAnswer::Outcome{KEL_SUCCESS, KEL_SUCCESS, "hello"}},
      // Interim heads have no body: their fields say nothing of the answer's length.
      {"an interim 103 with a bad length, then the answer",
       "HTTP/1.1 103 Early Hints\r\nContent-Length: zz\r\nLink: </style.css>\r\n\r\n" + ok,
       Ending::Close, KEL_SUCCESS, KEL_SUCCESS, "hello", kInterimRefused},
      {"an interim 100 with a bad length, then the answer",
       "HTTP/1.1 100 Continue\r\nContent-Length: zz\r\n\r\n" + ok, Ending::Close, KEL_SUCCESS,
       KEL_SUCCESS, "hello"},
      {"interim 100 and 102, then the answer",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + ok, Ending::Close,
       KEL_SUCCESS, KEL_SUCCESS, "hello", kInterimRefused},
      {"an interim head and no answer", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n",
       Ending::Close, KEL_SPEECH_NO_ANSWER, KEL_DOWNLOAD_URL_FAILED, std::nullopt},
      // A whole head with a body that runs to the close and is empty. WinINet shows it as it
      // shows a head cut off, so the DLL cannot take it for an answer.
      {"a whole head, no length, an empty body", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
       Ending::Close, KEL_SUCCESS, KEL_SUCCESS, "", kNoAnswerOverWinInet},
      // A head without a single field is whole once its blank line has come; WinINet makes the
      // same head up for bytes without a status line, so the DLL refuses it.
      {"an HTTP/1.0 head without fields", "HTTP/1.0 200 OK\r\n\r\nhello", Ending::Close,
       KEL_SUCCESS, KEL_SUCCESS, "hello", kNoAnswerOverWinInet},
  };
  // Heads whose body length cannot be known are no usable answer.
  for (const char* head : {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
                           "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 4\r\n\r\n",
                           "HTTP/1.1 401 Unauthorized\r\nContent-Length: five\r\n\r\n"}) {
    answers.push_back({head, std::string(head) + "hello", Ending::Close, KEL_SPEECH_NO_ANSWER,
                       KEL_DOWNLOAD_URL_FAILED, std::nullopt});
  }
  return answers;
}

// The content an older reply or target file has before each call of the table, so that a file
// left alone can be told from one recreated empty.
inline constexpr char kOlderContent[] = "an older file that must be kept";

}  // namespace kel::test
