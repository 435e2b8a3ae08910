"""kel listen against kel-speech-service on loopback: a microphone (ALSA's file plugin on a FIFO)
speaks two phrases with a pause between them, and what kel prints is read as it comes. The
microphone holds its pause until kel has printed the first phrase, so "the first is printed
before the second is spoken" is an event to wait for, not a matter of timing."""

import json
import os
import signal
import subprocess
import threading
import time
import unittest
import wave

import kel_harness as h
from kel_service_test import Service

FIRST = "turn on the kitchen light"
SECOND = "open the front door"
KEY = "the-right-key"
# The ceiling of every wait: the service decodes on a loaded machine too.
PATIENCE = 90


def spoken(folder, phrase):
    """The phrase as espeak-ng says it, at the recorder's 44100 Hz. It ends in 0.3 s of silence:
    enough for the last writes the FIFO may hold when the recording stops, too little for the
    service to hear the utterance end."""
    said = os.path.join(folder, "said.wav")
    path = os.path.join(folder, "%s.wav" % phrase.replace(" ", "-"))
    subprocess.run(["espeak-ng", "-w", said, phrase], check=True)
    subprocess.run(["sox", said, "-r", "44100", path], check=True)
    samples, _ = h.read_wave(path)
    return samples


class Speaker:
    """What the microphone hears: the first phrase, silence until go is set, then the second
    phrase (if any), then silence."""

    def __init__(self, first, second=()):
        self.first, self.second = first, list(second)
        self.go = threading.Event()
        self.second_from = None
        self.mic = None

    def __call__(self, i):
        if i < len(self.first):
            return self.first[i]
        if self.second_from is None:
            if not self.go.is_set():
                return 0
            self.second_from = i
        j = i - self.second_from
        return self.second[j] if j < len(self.second) else 0

    def spoken(self):
        """Every sample of the phrases has gone to the microphone."""
        if not self.second:
            return self.mic.fed >= len(self.first)
        return self.second_from is not None and self.mic.fed >= self.second_from + len(self.second)


class Listening:
    """kel listen on pipes, its output lines collected as they come."""

    def __init__(self, test, speaker, args, env):
        folder = h.temp_folder(test)
        speaker.mic = h.Microphone(folder, speaker)
        test.addCleanup(speaker.mic.close)
        full = dict(os.environ, **speaker.mic.env(), **env)
        self.process = subprocess.Popen([h.KEL, "listen"] + args, env=full,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        test.addCleanup(self._end)
        self.lines = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            with self.changed:
                self.lines.append(line.decode().rstrip("\n"))
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def wait_for_lines(self, count):
        with self.changed:
            if not self.changed.wait_for(lambda: len(self.lines) >= count or
                                         not self.reader.is_alive(), PATIENCE):
                raise AssertionError("kel printed %s within %s s" % (self.lines, PATIENCE))
            return list(self.lines)

    def wait_until(self, condition):
        """Until condition holds, or kel has ended."""
        while not condition() and self.process.poll() is None:
            time.sleep(0.05)

    def finish(self):
        """Ctrl-C, then the exit status and standard error once kel has ended."""
        self.process.send_signal(signal.SIGINT)
        errors = self.process.stderr.read().decode()
        self.reader.join(PATIENCE)
        return self.process.wait(PATIENCE), errors

    def _end(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


class WithService(unittest.TestCase):
    """A service of the class's own (started with the options of service_options), and the
    phrases as the microphone says them."""

    scheme = "http"

    @classmethod
    def service_options(cls, folder):
        return []

    @classmethod
    def setUpClass(cls):
        cls.folder = h.tempfile.mkdtemp(prefix="kel-tool-test-")
        cls.service = Service(cls.folder, KEY, cls.service_options(cls.folder))
        cls.url = "%s://127.0.0.1:%d" % (cls.scheme, cls.service.port)
        cls.first = spoken(cls.folder, FIRST)
        cls.second = spoken(cls.folder, SECOND)

    @classmethod
    def tearDownClass(cls):
        cls.service.close()
        subprocess.run(["rm", "-rf", cls.folder])


class ListenTest(WithService):

    def test_each_utterance_is_printed_as_it_is_heard_and_ctrl_c_prints_the_last(self):
        speaker = Speaker(self.first, self.second)
        kel = Listening(self, speaker, ["-q", "--service", self.url], {"KEL_API_KEY": KEY})
        # The microphone keeps its pause until the first phrase is printed.
        self.assertEqual(kel.wait_for_lines(1), [FIRST])
        self.assertIsNone(speaker.second_from)
        speaker.go.set()
        # Ctrl-C as soon as the second phrase is spoken: its last second reaches the service
        # only when the recording stops, so only kel's last commit makes it an utterance.
        kel.wait_until(speaker.spoken)
        status, errors = kel.finish()
        self.assertEqual((status, kel.lines), (0, [FIRST, SECOND]), errors)
        self.assertEqual(errors, "", "-q prints only the words")

    def test_json_prints_every_event_of_the_session_as_a_line(self):
        speaker = Speaker(self.first)
        kel = Listening(self, speaker, ["--json", "--service", self.url], {"KEL_API_KEY": KEY})
        kel.wait_until(speaker.spoken)
        status, errors = kel.finish()
        self.assertEqual(status, 0, errors)
        events = [json.loads(line) for line in kel.lines]
        types = [event["type"] for event in events]
        self.assertEqual(types[:2], ["session.created", "session.updated"], types)
        done = [event for event in events
                if event["type"] == "conversation.item.input_audio_transcription.completed"]
        self.assertEqual([event["transcript"] for event in done], [FIRST], types)
        # The words came as deltas of the same item before its transcript.
        item = done[0]["item_id"]
        deltas = [event["delta"] for event in events[:events.index(done[0])]
                  if event["type"] == "conversation.item.input_audio_transcription.delta" and
                  event["item_id"] == item]
        self.assertEqual(" ".join("".join(deltas).split()), FIRST, types)

    def test_a_session_that_cannot_be_had_says_why_and_records_nothing(self):
        cases = [
            ("a wrong key", ["--service", self.url], {"KEL_API_KEY": "a-wrong-key"}, 22,
             "refused the session"),
            ("nothing listening", ["--service", "http://127.0.0.1:1"], {"KEL_API_KEY": KEY}, 1,
             "no session with ws://127.0.0.1:1/v1/realtime?intent=transcription"),
        ]
        for name, args, env, code, message in cases:
            with self.subTest(name):
                kel = Listening(self, Speaker(self.first), args, env)
                self.assertEqual(kel.process.wait(PATIENCE), code)
                errors = kel.process.stderr.read().decode()
                self.assertIn(message, errors)
                self.assertNotIn("recording", errors)
                self.assertEqual(kel.wait_for_lines(1), [])


class OverTlsTest(WithService):
    """An https service: the session goes over wss, and its certificate must be trusted."""

    scheme = "https"

    @classmethod
    def service_options(cls, folder):
        cls.cert = os.path.join(folder, "cert.pem")
        key = os.path.join(folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cls.cert], check=True, capture_output=True)
        return ["--tls-cert", cls.cert, "--tls-key", key]

    def test_a_trusted_certificate_carries_the_session_and_another_is_refused(self):
        cases = [
            ("trusted", {"SSL_CERT_FILE": self.cert}, 0, ""),
            ("untrusted", {"SSL_CERT_FILE": os.devnull}, 1, "the TLS handshake failed"),
        ]
        for name, env, code, message in cases:
            with self.subTest(name):
                speaker = Speaker(self.first)
                kel = Listening(self, speaker, ["-q", "--service", self.url],
                                dict(env, KEL_API_KEY=KEY))
                if code == 0:
                    kel.wait_until(speaker.spoken)
                    status, errors = kel.finish()
                    self.assertEqual((status, kel.lines), (0, [FIRST]), errors)
                else:
                    self.assertEqual(kel.process.wait(PATIENCE), code)
                    self.assertIn(message, kel.process.stderr.read().decode())


if __name__ == "__main__":
    unittest.main()
