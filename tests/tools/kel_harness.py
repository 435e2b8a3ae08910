"""Drives the kel program as a person or a script would: in a pseudo-terminal or on pipes, with a
microphone made of ALSA's file plugin reading a FIFO that a thread feeds at real-time pace."""

import fcntl
import os
import pty
import re
import select
import signal
import struct
import subprocess
import tempfile
import termios
import threading
import time
import wave

KEL = os.environ.get("KEL_TOOL", "kel")
RATE = 44100
# 100 ms a write: one of the recorder's 4410-frame reads. ALSA's file plugin reads the FIFO once
# per read and fills a short read with zeros, so every read must find a whole write. A write goes
# into the pipe whole when the pipe has room for all of it: the pipe is made large (1 MiB) and
# never holds more than LEAD writes, so no write is ever split and no read ever short.
CHUNK_FRAMES = 4410
LEAD = 2
PIPE_BYTES = 1 << 20


class Microphone:
    """A FIFO that the default ALSA capture device reads, fed with sample(i) for i = 0, 1, ...
    at real-time pace, LEAD writes ahead of the reader. The first sample recorded is sample(0)
    and none is skipped. A feeder that falls behind (a busy machine) catches up; while no one
    reads, it waits, and the pace goes on from where it is, as a sound card's would."""

    def __init__(self, folder, sample):
        self.fifo = os.path.join(folder, "microphone.fifo")
        self.config = os.path.join(folder, "asound.conf")
        os.mkfifo(self.fifo)
        with open(self.config, "w") as out:
            out.write('pcm.default {\n  type file\n  slave.pcm { type null }\n'
                      '  file "/dev/null"\n  infile "%s"\n  format "raw"\n}\n' % self.fifo)
        self.sample = sample
        self.fed = 0
        self._stop = threading.Event()
        # Read and write: the open waits for no reader.
        self._fd = os.open(self.fifo, os.O_RDWR)
        fcntl.fcntl(self._fd, fcntl.F_SETPIPE_SZ, PIPE_BYTES)
        self._thread = threading.Thread(target=self._feed, daemon=True)
        self._thread.start()

    def env(self):
        return {"ALSA_CONFIG_PATH": self.config}

    def _pending(self):
        return struct.unpack("i", fcntl.ioctl(self._fd, termios.FIONREAD, b"\0" * 4))[0]

    def _feed(self):
        step = CHUNK_FRAMES / RATE
        due = time.monotonic()
        chunk = None
        while not self._stop.is_set():
            if chunk is None:
                chunk = struct.pack("<%dh" % CHUNK_FRAMES,
                                    *(self.sample(self.fed + i) for i in range(CHUNK_FRAMES)))
            if self._pending() <= LEAD * len(chunk):
                try:
                    os.write(self._fd, chunk)
                except OSError:
                    return
                self.fed += CHUNK_FRAMES
                chunk = None
            due += step
            self._stop.wait(max(0.0, due - time.monotonic()))

    def close(self):
        self._stop.set()
        self._thread.join()
        os.close(self._fd)


def counter(i):
    """A 16-bit counter: every sample tells where it belongs."""
    return (i + 32768) % 65536 - 32768


def read_wave(path):
    """The WAV file as an independent reader sees it: (frames as a list of ints, wave params)."""
    with wave.open(path, "rb") as reader:
        params = reader.getparams()
        frames = reader.readframes(params.nframes)
    samples = list(struct.unpack("<%dh" % (len(frames) // 2), frames))
    return samples, params


def header_sizes(path):
    with open(path, "rb") as f:
        head = f.read(44)
    riff, = struct.unpack_from("<I", head, 4)
    data, = struct.unpack_from("<I", head, 40)
    return riff, data, os.path.getsize(path)


class Terminal:
    """kel in a pseudo-terminal: what it draws is collected as it comes."""

    def __init__(self, args, env=None, cwd=None, columns=0):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:  # the child
            try:
                full = dict(os.environ)
                full.update(env or {})
                if cwd:
                    os.chdir(cwd)
                if columns:
                    fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
                os.execvpe(KEL, [KEL] + list(args), full)
            finally:
                os._exit(127)
        self.output = b""
        self.status = None

    def _read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.fd, 65536)
        except OSError:
            data = b""
        if not data:
            return None
        self.output += data
        return True

    def text(self):
        return self.output.decode("utf-8", "replace")

    def wait_for(self, pattern, timeout=20):
        """Reads until pattern (a regular expression) shows in the output."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            match = re.search(pattern, self.text())
            if match:
                return match
            if self._read(0.1) is None:
                break
        raise AssertionError("no %r in kel's output within %s s:\n%s" % (pattern, timeout, self.text()))

    def resize(self, columns):
        """A new width: the terminal tells the program with SIGWINCH."""
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))

    def send(self, data):
        os.write(self.fd, data)

    def kill(self, sig):
        os.kill(self.pid, sig)

    def finish(self, timeout=20):
        """Reads to the end and returns the exit status (128 + n for a signal that killed it)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                while self._read(0.05):
                    pass
                os.close(self.fd)
                self.status = os.waitstatus_to_exitcode(status)
                if self.status < 0:
                    self.status = 128 - self.status
                return self.status
            self._read(0.05)
        os.kill(self.pid, signal.SIGKILL)
        os.waitpid(self.pid, 0)
        os.close(self.fd)
        raise AssertionError("kel did not end within %s s:\n%s" % (timeout, self.text()))


def run_plain(args, env=None, timeout=30, stdin=subprocess.DEVNULL, cwd=None):
    """kel without a terminal: standard input, output and error are pipes or files."""
    full = dict(os.environ)
    full.update(env or {})
    return subprocess.run([KEL] + list(args), env=full, stdin=stdin, capture_output=True,
                          timeout=timeout, cwd=cwd)


def temp_folder(test):
    folder = tempfile.TemporaryDirectory(prefix="kel-tool-test-")
    test.addCleanup(folder.cleanup)
    return folder.name
