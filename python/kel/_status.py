"""The status codes of kel.h: for each function, code -> (constant's name, plain message)."""

from typing import Dict, Tuple

SUCCESS = 999

SPEECH: Dict[int, Tuple[str, str]] = {
    1: ("KEL_SPEECH_WAVE_OPEN_FAILED", "the WAV file is missing or cannot be read"),
    2: ("KEL_SPEECH_SESSION_FAILED", "the HTTP session could not be opened"),
    3: ("KEL_SPEECH_CONNECT_FAILED", "no connection object for the service host"),
    4: ("KEL_SPEECH_REQUEST_FAILED", "the POST request could not be created"),
    51: ("KEL_SPEECH_PREFIX_WRITE_FAILED", "sending the form's opening part failed"),
    7: ("KEL_SPEECH_WAVE_READ_FAILED", "reading the WAV file failed, or it ended early"),
    8: ("KEL_SPEECH_WAVE_WRITE_FAILED", "sending a piece of the WAV file failed"),
    9: ("KEL_SPEECH_SUFFIX_WRITE_FAILED", "sending the form's closing part (the key) failed"),
    10: ("KEL_SPEECH_NO_ANSWER", "no answer arrived (connection closed, time-out)"),
    11: ("KEL_SPEECH_REPLY_CREATE_FAILED", "the reply file cannot be created"),
    12: ("KEL_SPEECH_REPLY_READ_FAILED", "the answer broke off; the reply file keeps what came"),
    13: ("KEL_SPEECH_REPLY_WRITE_FAILED", "writing the reply file failed (a full disk)"),
    14: ("KEL_SPEECH_API_KEY_INVALID", "the API key is not valid UTF-16, or over 890 bytes"),
    52222: (
        "KEL_SPEECH_SEND_FAILED",
        "the request could not be sent (connection refused): is the service running?",
    ),
}

DOWNLOAD: Dict[int, Tuple[str, str]] = {
    1: ("KEL_DOWNLOAD_SESSION_FAILED", "the HTTP session could not be opened"),
    2: ("KEL_DOWNLOAD_URL_FAILED", "the URL is malformed, not http(s), or cannot be opened"),
    3: ("KEL_DOWNLOAD_FILE_CREATE_FAILED", "the file cannot be created"),
    4: ("KEL_DOWNLOAD_READ_FAILED", "the document broke off; the file keeps what came"),
    5: ("KEL_DOWNLOAD_WRITE_FAILED", "writing the file failed (a full disk)"),
}

RECORDER: Dict[int, Tuple[str, str]] = {
    1: ("KEL_RECORDER_DEVICE_OPEN_FAILED", "no audio input device could be opened"),
    2: ("KEL_RECORDER_ADD_BUFFER_FAILED", "the device refused the capture buffer"),
    3: ("KEL_RECORDER_START_FAILED", "the device would not start capturing"),
    4: ("KEL_RECORDER_FILE_CREATE_FAILED", "the WAV file cannot be created"),
    5: ("KEL_RECORDER_BUSY", "a recording is already running; it is left untouched"),
}

BY_FUNCTION: Dict[str, Dict[int, Tuple[str, str]]] = {
    "KelSpeech": SPEECH,
    "KelSpeechFileDownload": DOWNLOAD,
    "KelSoundRecorderStart": RECORDER,
}
