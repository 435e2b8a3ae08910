"""The kel module against the real shared library."""

import array
import http.server
import importlib.metadata
import os
import pathlib
import re
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

import kel
from kel import _status

from conftest import serve


# The status tables are kel.h's: every constant of each function's enum, with its number.
@pytest.mark.parametrize(
    "enum, table",
    [
        ("KelSpeechStatus", _status.SPEECH),
        ("KelDownloadStatus", _status.DOWNLOAD),
        ("KelRecorderStatus", _status.RECORDER),
    ],
)
def test_status_tables_are_the_headers(header_text, enum, table):
    body = re.search(r"enum %s \{(.*?)\};" % enum, header_text, re.S).group(1)
    declared = {int(code): name for name, code in re.findall(r"(KEL_\w+) = (\d+)", body)}
    assert declared, enum
    assert {code: entry[0] for code, entry in table.items()} == declared


# The module is released with the library: its version is the one kel.h carries.
def test_the_module_has_the_headers_version(header_text):
    version = re.search(r'#define KEL_VERSION_STRING "([^"]+)"', header_text).group(1)
    assert importlib.metadata.version("kel") == version
    assert kel.__version__ == version


def test_error_carries_code_name_and_a_plain_message(library, tmp_path):
    with pytest.raises(kel.KelError) as raised:
        library.speech(tmp_path / "missing.wav", "some-key", tmp_path / "reply.json")
    error = raised.value
    assert (error.code, error.name) == (1, "KEL_SPEECH_WAVE_OPEN_FAILED")
    assert str(error) == (
        "KelSpeech failed: the WAV file is missing or cannot be read "
        "(KEL_SPEECH_WAVE_OPEN_FAILED 1)"
    )
    assert not (tmp_path / "reply.json").exists()


# Where the library is found: explicit path, then KEL_LIBRARY, then the system's search. Each
# case runs in a fresh interpreter with only the environment it names.
def _load_in_child(code, **environment):
    env = {key: value for key, value in os.environ.items() if key not in ("KEL_LIBRARY",
                                                                          "LD_LIBRARY_PATH")}
    env.update(environment)
    return subprocess.run(
        [sys.executable, "-c", "import kel\n" + code],
        env=env, capture_output=True, text=True, timeout=60,
    )


def test_explicit_path_wins_over_kel_library(library_path):
    child = _load_in_child(
        "print(kel.load({!r}).path)".format(library_path), KEL_LIBRARY="/nonexistent/libnone.so"
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == library_path


def test_kel_library_is_used_without_a_path(library_path, tmp_path):
    child = _load_in_child(
        "kel.download('http://127.0.0.1:1/', {!r})".format(str(tmp_path / "x")),
        KEL_LIBRARY=library_path,
    )
    assert "KEL_DOWNLOAD_URL_FAILED" in child.stderr, child.stderr


def test_the_systems_search_finds_the_library_on_the_loaders_path(library_path):
    child = _load_in_child(
        "print(kel.load().path)", LD_LIBRARY_PATH=os.path.dirname(library_path)
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip().startswith("libTavrixKelDedivArer.so")


def test_a_library_that_cannot_load_is_named():
    with pytest.raises(kel.LibraryNotFoundError, match="/nonexistent/libnone.so.*given path"):
        kel.Library("/nonexistent/libnone.so")


# Paths of every kind reach the file system as the same name: str, pathlib, bytes-like
# os.PathLike, characters beyond the Basic Multilingual Plane (surrogate pairs in UTF-16).
class _BytesPath:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return os.fsencode(self.path)


@pytest.mark.parametrize(
    "make",
    [
        lambda p: str(p / "plain.txt"),
        lambda p: p / "pathlib.txt",
        lambda p: _BytesPath(str(p / "bytes.txt")),
        lambda p: p / "Grüße € 😀 音声.txt",
    ],
)
def test_download_stores_the_document_under_any_path(library, document_server, tmp_path, make):
    url, document = document_server
    target = make(tmp_path)
    library.download(url + "/doc", target)
    stored = os.fsdecode(os.fspath(target))
    assert pathlib.Path(stored).read_bytes() == document


def test_download_failures_raise_the_downloads_codes(library, document_server, tmp_path):
    url, _ = document_server
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    port = closed.getsockname()[1]
    closed.close()
    cases = [
        ("http://127.0.0.1:{}/".format(port), tmp_path / "a", "KEL_DOWNLOAD_URL_FAILED"),
        ("ftp://127.0.0.1/", tmp_path / "b", "KEL_DOWNLOAD_URL_FAILED"),
        (url + "/doc", tmp_path / "no" / "folder", "KEL_DOWNLOAD_FILE_CREATE_FAILED"),
    ]
    for address, target, name in cases:
        with pytest.raises(kel.KelError) as raised:
            library.download(address, target)
        assert raised.value.name == name, address
        assert raised.value.code == {v[0]: k for k, v in _status.DOWNLOAD.items()}[name]


def test_a_nul_inside_a_string_is_refused_before_the_call(library, tmp_path):
    with pytest.raises(ValueError, match="NUL"):
        library.download("http://127.0.0.1/\0x", tmp_path / "x")
    with pytest.raises(ValueError, match="NUL"):
        library.speech(tmp_path / "a.wav", "key\0tail", tmp_path / "r")
    assert list(tmp_path.iterdir()) == []


def _wave(seconds=0.1, rate=44100):
    samples = bytes(range(256)) * int(seconds * rate * 2 / 256)
    return (
        b"RIFF" + struct.pack("<I", 36 + len(samples)) + b"WAVEfmt "
        + struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16)
        + b"data" + struct.pack("<I", len(samples)) + samples
    )


# The upload, through the module, to a loopback server on the port the library was built for.
def test_speech_uploads_the_wave_and_key_and_stores_the_reply(library, tmp_path):
    port = os.environ.get("KEL_TEST_SERVICE_PORT")
    if not port:
        pytest.skip("the library under test was not built for a loopback service port")
    received = {}
    reply = b'{"jobID": "job-1"}'

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            length = int(self.headers["Content-Length"])
            received["path"] = self.path
            received["body"] = self.rfile.read(length)
            self.send_response(200)
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        def log_message(self, *args):
            pass

    server = serve(Handler, int(port))
    try:
        wave = _wave()
        (tmp_path / "in.wav").write_bytes(wave)
        kel.load(library.path)
        kel.speech(tmp_path / "in.wav", "kéy-1", tmp_path / "reply.json")
    finally:
        server.shutdown()
        server.server_close()
    assert (tmp_path / "reply.json").read_bytes() == reply
    assert received["path"] == "/1/api/async/recognizespeech/v1"
    assert wave in received["body"]
    assert "kéy-1".encode() in received["body"]


# The recorder through the real ALSA library: ALSA's file plugin reads a raw file as the default
# capture device. Each case runs in a fresh interpreter with a configuration of its own.
def _record_in_child(library_path, config, code):
    env = dict(os.environ, ALSA_CONFIG_PATH=str(config), KEL_LIBRARY=library_path)
    return subprocess.run(
        [sys.executable, "-c", "import kel, time\n" + code],
        env=env, capture_output=True, text=True, timeout=60,
    )


class _PacedCounter:
    """Feeds a FIFO with a 16-bit counter at 44100 samples a second, in bursts of 100 ms, as a
    sound card delivers audio. Its open waits for the capture side's (ALSA's file plugin opens
    the FIFO when the PCM is opened), so the counter starts at 0 as the device does; a burst
    the reader is slow to take waits for it, so every sample reaches the FIFO once."""

    RATE = 44100
    BURST = RATE // 10

    def __init__(self, fifo):
        os.mkfifo(fifo)
        self.fifo = fifo
        self.fed = 0
        self.thread = threading.Thread(target=self._feed, daemon=True)
        self.thread.start()

    def _feed(self):
        try:
            with open(self.fifo, "wb", buffering=0) as out:
                counter = 0
                next_burst = time.monotonic()
                while True:
                    burst = array.array("H", ((counter + i) & 0xFFFF for i in range(self.BURST)))
                    if sys.byteorder != "little":
                        burst.byteswap()
                    out.write(burst.tobytes())
                    counter += self.BURST
                    self.fed += self.BURST
                    next_burst += self.BURST / self.RATE
                    time.sleep(max(0.0, next_burst - time.monotonic()))
        except (BrokenPipeError, OSError):
            pass  # the capture side closed: the recording is over

    def close(self):
        # A feeder still waiting for a reader is released by one that reads nothing.
        try:
            os.close(os.open(self.fifo, os.O_RDONLY | os.O_NONBLOCK))
        except OSError:
            pass
        self.thread.join(timeout=10)


def test_recorder_records_a_paced_source_on_enter_and_keeps_every_sample(library_path, tmp_path):
    fifo = tmp_path / "source.fifo"
    config = tmp_path / "asound.conf"
    config.write_text(
        'pcm.default {\n  type file\n  slave.pcm { type null }\n  file "/dev/null"\n'
        '  infile "%s"\n  format "raw"\n}\n' % fifo
    )
    source = _PacedCounter(fifo)
    wave = tmp_path / "take.wav"
    try:
        child = _record_in_child(
            library_path, config,
            "with kel.Recorder({!r}) as r:\n    time.sleep(2.3)\nprint(r.bytes)".format(str(wave)),
        )
    finally:
        source.close()
    assert child.returncode == 0, child.stderr
    count = int(child.stdout)
    data = wave.read_bytes()
    assert len(data) == 44 + count
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE"
    assert struct.unpack_from("<I", data, 4)[0] == 36 + count
    assert struct.unpack_from("<I", data, 40)[0] == count
    # Two seconds and more, crossing the one-second boundaries, and no more than was fed.
    assert 2 * 88200 <= count <= 2 * source.fed
    samples = array.array("H", data[44:])
    if sys.byteorder != "little":
        samples.byteswap()
    # The counter as it was fed: from 0, none lost, none repeated.
    gaps = [i for i in range(1, len(samples)) if samples[i] != (samples[i - 1] + 1) & 0xFFFF]
    assert samples[0] == 0
    assert gaps == []


def test_recorder_without_a_device_raises_and_leaves_an_empty_wave(library_path, tmp_path):
    config = tmp_path / "asound.conf"
    config.write_text("# no pcm.default here\n")
    wave = tmp_path / "take.wav"
    child = _record_in_child(
        library_path, config,
        "try:\n    kel.Recorder({!r}).start()\nexcept kel.KelError as e:\n"
        "    print(e.code, e.name)\n    print(kel.Recorder('unused').stop())".format(str(wave)),
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["1", "KEL_RECORDER_DEVICE_OPEN_FAILED", "None"]
    data = wave.read_bytes()
    assert len(data) == 44 and data[:4] == b"RIFF"


def test_a_second_recording_is_refused_and_the_first_goes_on(library_path, tmp_path):
    source = tmp_path / "source.raw"
    source.write_bytes(bytes(2000))
    config = tmp_path / "asound.conf"
    config.write_text(
        'pcm.default {\n  type file\n  slave.pcm { type null }\n  file "/dev/null"\n'
        '  infile "%s"\n  format "raw"\n}\n' % source
    )
    code = (
        "first = kel.Recorder({first!r})\n"
        "with first:\n"
        "    try:\n"
        "        kel.Recorder({second!r}).start()\n"
        "    except kel.KelError as e:\n"
        "        print(e.name)\n"
        "    time.sleep(0.3)\n"
        "print(first.bytes > 0)\n"
    ).format(first=str(tmp_path / "first.wav"), second=str(tmp_path / "second.wav"))
    child = _record_in_child(library_path, config, code)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["KEL_RECORDER_BUSY", "True"]
