/*
 * TavrixKelDedivArer: the plumbing of voice-to-text for a host application.
 *
 * Four functions, each blocking its caller until done:
 *   KelSoundRecorderStart / KelSoundRecorderStop  record the audio input into a WAV file
 *   KelSpeech                                     upload a WAV file to the recognition service
 *   KelSpeechFileDownload                         store the document at a URL in a file
 *
 * Every string is a NUL-terminated string of UTF-16 code units (KelChar). Every result is a
 * status code: KEL_SUCCESS (999), or a small number naming the step that failed, listed below
 * for each function. KelSoundRecorderStop returns a byte count instead.
 */
#ifndef KEL_H
#define KEL_H

/* The version of the library this header belongs to (also that of its CMake package and its
   pkg-config file). The major version is the number in the library's SONAME. */
#define KEL_VERSION_MAJOR 1
#define KEL_VERSION_MINOR 0
#define KEL_VERSION_PATCH 0
#define KEL_VERSION_STRING "1.0.0"

#include <stdint.h>

#if defined(_WIN32)
#include <wchar.h>
/* Hosts see wchar_t, the system's UTF-16 unit. The library itself is compiled with KEL_CHAR16,
   which names the same 16-bit unit char16_t as on every other system: one binary interface. */
#if defined(KEL_CHAR16)
typedef char16_t KelChar;
#else
typedef wchar_t KelChar;
#endif
#define KEL_CALL __stdcall
#if defined(KEL_BUILDING_LIBRARY)
#define KEL_API __declspec(dllexport)
#else
#define KEL_API __declspec(dllimport)
#endif
#else
#if !defined(__cplusplus)
#include <uchar.h>
#endif
typedef char16_t KelChar;
#define KEL_CALL
#define KEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The one success code, shared by every function that returns a status code. */
#define KEL_SUCCESS 999

/*
 * KelSpeech: uploads the file at wavePath with apiKey as a multipart form to the recognition
 * service built into the library, and stores the service's reply body, byte for byte, in the file
 * at replyPath (created or truncated). The HTTP status is not examined: an error answer of the
 * service is stored like any other and the result is KEL_SUCCESS, so read the reply file.
 * Several calls may run at once on different threads.
 */
enum KelSpeechStatus {
  KEL_SPEECH_WAVE_OPEN_FAILED = 1,      /* wavePath is null, missing, no regular file, unreadable */
  KEL_SPEECH_SESSION_FAILED = 2,        /* the HTTP session could not be opened */
  KEL_SPEECH_CONNECT_FAILED = 3,        /* no connection object for the service host */
  KEL_SPEECH_REQUEST_FAILED = 4,        /* the POST request could not be created */
  KEL_SPEECH_PREFIX_WRITE_FAILED = 51,  /* sending the form's opening part failed */
  KEL_SPEECH_WAVE_READ_FAILED = 7,      /* reading the WAV file failed, or it ended early */
  KEL_SPEECH_WAVE_WRITE_FAILED = 8,     /* sending a piece of the WAV file failed */
  KEL_SPEECH_SUFFIX_WRITE_FAILED = 9,   /* sending the form's closing part (the key) failed */
  KEL_SPEECH_NO_ANSWER = 10,            /* no usable answer: none arrived (closed, time-out), or
                                           its Content-Length is unreadable or contradictory */
  KEL_SPEECH_REPLY_CREATE_FAILED = 11,  /* replyPath is null or cannot be created */
  KEL_SPEECH_REPLY_READ_FAILED = 12,    /* the answer broke off; the reply file keeps what came */
  KEL_SPEECH_REPLY_WRITE_FAILED = 13,   /* writing the reply file failed (a full disk) */
  KEL_SPEECH_API_KEY_INVALID = 14,      /* apiKey is null, not UTF-16, or over 890 bytes */
  KEL_SPEECH_SEND_FAILED = 52222        /* the request could not be sent (connection refused) */
};
KEL_API int32_t KEL_CALL KelSpeech(const KelChar* wavePath, const KelChar* apiKey,
                                   const KelChar* replyPath);

/*
 * KelSpeechFileDownload: stores the document at url (http or https, redirects followed) in the
 * file at filePath (created or truncated, only once the URL is open). The HTTP status is not
 * examined: an error page is stored with KEL_SUCCESS. Several calls may run at once.
 */
enum KelDownloadStatus {
  KEL_DOWNLOAD_SESSION_FAILED = 1,      /* the HTTP session could not be opened */
  KEL_DOWNLOAD_URL_FAILED = 2,          /* url is null, malformed, not http(s), cannot be opened, or
                                           its answer's Content-Length is unreadable or
                                           contradictory (no file is created) */
  KEL_DOWNLOAD_FILE_CREATE_FAILED = 3,  /* filePath is null or cannot be created */
  KEL_DOWNLOAD_READ_FAILED = 4,         /* the document broke off; the file keeps what came */
  KEL_DOWNLOAD_WRITE_FAILED = 5         /* writing the file failed (a full disk) */
};
KEL_API int32_t KEL_CALL KelSpeechFileDownload(const KelChar* url, const KelChar* filePath);

/*
 * KelSoundRecorderStart: creates the WAV file at wavePath (44100 Hz, 16-bit, mono) and starts
 * recording the default audio input into it. One recording at a time per process.
 */
enum KelRecorderStatus {
  KEL_RECORDER_DEVICE_OPEN_FAILED = 1,  /* no audio input device could be opened */
  KEL_RECORDER_ADD_BUFFER_FAILED = 2,   /* the device refused the capture buffer */
  KEL_RECORDER_START_FAILED = 3,        /* the device would not start capturing */
  KEL_RECORDER_FILE_CREATE_FAILED = 4,  /* wavePath is null or cannot be created */
  KEL_RECORDER_BUSY = 5                 /* a recording is already running; it is left untouched */
};
KEL_API int32_t KEL_CALL KelSoundRecorderStart(const KelChar* wavePath);

/*
 * KelSoundRecorderStop: ends the recording, writes the final WAV header, closes the file and
 * returns the number of sample bytes in it (0 when no recording was running).
 */
KEL_API int32_t KEL_CALL KelSoundRecorderStop(void);

#ifdef __cplusplus
}
#endif

#endif /* KEL_H */
