"""The TavrixKelDedivArer library from Python, over ctypes.

    import kel
    kel.speech("hello.wav", key, "reply.json")      # upload for recognition, store the reply
    kel.download(url, "result.json")                # store the document at a URL
    with kel.Recorder("take.wav") as recording:     # record the default audio input
        ...
    print(recording.bytes)

Paths are str or os.PathLike; the UTF-16 strings of the C interface are made here. A failure
raises KelError with the status code (.code), the name of its constant in kel.h (.name) and a
plain message. The library is found by the path given to load(), then the KEL_LIBRARY
environment variable, then the system's search (ctypes.util.find_library).
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from types import TracebackType
from typing import Optional, Type, Union

from . import _status

__version__ = "1.0.0"

# A path: text or an os.PathLike of text or bytes.
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

__all__ = [
    "__version__",
    "SUCCESS",
    "KelError",
    "LibraryNotFoundError",
    "Library",
    "load",
    "speech",
    "download",
    "Recorder",
]

SUCCESS = _status.SUCCESS
_NAME = "TAVRIXKELDEDIVARER" if sys.platform == "win32" else "TavrixKelDedivArer"


class KelError(Exception):
    """A call of the library failed: .code is its status, .name the constant in kel.h."""

    function: str
    code: int
    name: Optional[str]
    message: str

    def __init__(self, function: str, code: int) -> None:
        known = _status.BY_FUNCTION[function].get(code)
        self.function = function
        self.code = code
        self.name = known[0] if known else None
        self.message = known[1] if known else "unknown status code"
        super().__init__(
            "{} failed: {} ({} {})".format(function, self.message, self.name or "status", code)
        )


class LibraryNotFoundError(OSError):
    """The shared library could not be found or loaded."""


def _wide(value: PathLike, what: str) -> bytes:
    """A NUL-terminated UTF-16 string for the C interface."""
    if not isinstance(value, str):
        value = os.fsdecode(os.fspath(value))
    if "\0" in value:
        raise ValueError("{} contains a NUL character".format(what))
    # Lone surrogates (undecodable file names) pass through: the library refuses them with the
    # failing step's status, as it does for any caller.
    return value.encode("utf-16-le", "surrogatepass") + b"\0\0"


class Library:
    """One loaded copy of the shared library."""

    path: str

    def __init__(self, path: Optional[PathLike] = None) -> None:
        candidate: Optional[str]
        if path is not None:
            source, candidate = "the given path", os.fsdecode(os.fspath(path))
        elif os.environ.get("KEL_LIBRARY"):
            source, candidate = "KEL_LIBRARY", os.environ["KEL_LIBRARY"]
        else:
            source, candidate = "the system's search", ctypes.util.find_library(_NAME)
            if candidate is None:
                raise LibraryNotFoundError(
                    "lib{}.so not found by the system's search: install it or set KEL_LIBRARY "
                    "to its path".format(_NAME)
                )
        try:
            self._dll = ctypes.CDLL(candidate)
        except OSError as error:
            raise LibraryNotFoundError(
                "cannot load {} (from {}): {}".format(candidate, source, error)
            ) from error
        self.path = candidate
        for function, count in (
            ("KelSpeech", 3),
            ("KelSpeechFileDownload", 2),
            ("KelSoundRecorderStart", 1),
            ("KelSoundRecorderStop", 0),
        ):
            entry = getattr(self._dll, function)
            entry.argtypes = [ctypes.c_char_p] * count
            entry.restype = ctypes.c_int32

    def _check(self, function: str, *arguments: bytes) -> None:
        status = getattr(self._dll, function)(*arguments)
        if status != SUCCESS:
            raise KelError(function, status)

    def speech(self, wav: PathLike, key: str, reply: PathLike) -> None:
        """Uploads the WAV file with the API key; the service's reply is stored in reply."""
        if not isinstance(key, str):
            raise TypeError("the API key is a str")
        self._check(
            "KelSpeech", _wide(wav, "the WAV path"), _wide(key, "the API key"),
            _wide(reply, "the reply path"),
        )

    def download(self, url: str, path: PathLike) -> None:
        """Stores the document at url (http or https) in the file at path."""
        if not isinstance(url, str):
            raise TypeError("the URL is a str")
        self._check("KelSpeechFileDownload", _wide(url, "the URL"), _wide(path, "the file path"))

    def recorder(self, path: PathLike) -> Recorder:
        """A Recorder into the WAV file at path, on this library."""
        return Recorder(path, library=self)


_default: Optional[Library] = None
_default_lock = threading.Lock()


def load(path: Optional[PathLike] = None) -> Library:
    """Loads the library (from path, KEL_LIBRARY or the system's search) for the module's calls."""
    global _default
    library = Library(path)
    with _default_lock:
        _default = library
    return library


def _library() -> Library:
    global _default
    with _default_lock:
        if _default is None:
            _default = Library()
        return _default


def speech(wav: PathLike, key: str, reply: PathLike) -> None:
    """KelSpeech: uploads wav with key to the service and stores its reply in the file reply."""
    _library().speech(wav, key, reply)


def download(url: str, path: PathLike) -> None:
    """KelSpeechFileDownload: stores the document at url in the file at path."""
    _library().download(url, path)


class Recorder:
    """Records the default audio input into a WAV file: starts on enter, stops on exit.

    .bytes is the number of sample bytes in the file once stopped (the file is 44 bytes longer).
    One recording runs at a time in a process.
    """

    bytes: Optional[int]

    def __init__(self, path: PathLike, library: Optional[Library] = None) -> None:
        self._path = path
        self._library = library
        self._running = False
        self.bytes = None

    def start(self) -> None:
        library = self._library or _library()
        if self._running:
            raise RuntimeError("this recorder is already recording")
        status = library._dll.KelSoundRecorderStart(_wide(self._path, "the WAV path"))
        if status != SUCCESS:
            if status in (1, 2, 3):
                # The device failed after the file was made: stopping leaves a valid empty WAV.
                library._dll.KelSoundRecorderStop()
            raise KelError("KelSoundRecorderStart", status)
        self._library = library
        self._running = True

    def stop(self) -> Optional[int]:
        """Ends the recording; returns the number of sample bytes (also kept in .bytes)."""
        if self._running and self._library is not None:
            self._running = False
            # A count above 2 GiB arrives as a negative 32-bit number.
            self.bytes = self._library._dll.KelSoundRecorderStop() & 0xFFFFFFFF
        return self.bytes

    def __enter__(self) -> Recorder:
        self.start()
        return self

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        self.stop()
