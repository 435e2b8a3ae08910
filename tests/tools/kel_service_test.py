"""kel against kel-speech-service on loopback, with nginx compressing JSON in front of it, and
against small servers that show what the service does not do on demand (a job that never ends,
an upload that is never answered, a slow link). The library sends to a built-in address:
KEL_BUILTIN_PORT on 127.0.0.1, which these tests take in turn."""

import http.server
import json
import os
import re
import signal
import socket
import socketserver
import subprocess
import threading
import time
import unittest
import wave
import zlib

import kel_harness as h

SERVICE = os.environ.get("KEL_SERVICE", "kel-speech-service")
NGINX = os.environ.get("KEL_NGINX", "nginx")
PORT = int(os.environ.get("KEL_BUILTIN_PORT", "0"))
BUILTIN = "http://127.0.0.1:%d" % PORT
PHRASE = "open the front door"
JOB = "0123456789abcdef0123456789abcdef"


def write_wave(path, seconds, sample=lambda i: 0, rate=44100):
    with wave.open(path, "wb") as out:
        out.setparams((1, 2, rate, 0, "NONE", "not compressed"))
        count = int(seconds * rate)
        out.writeframes(b"".join(int(sample(i)).to_bytes(2, "little", signed=True)
                                 for i in range(count)))


class Service:
    """kel-speech-service on a free loopback port, with a key file in the format both read."""

    def __init__(self, folder, key, extra=()):
        self.keys = os.path.join(folder, "keys")
        # A byte-order mark, a comment, CRLF endings and spaces: the first key is the one.
        with open(self.keys, "wb") as out:
            out.write(b"\xef\xbb\xbf# keys of the tool's tests\r\n\r\n   %s  \r\nsecond-key\r\n"
                      % key.encode())
        phrases = os.path.join(folder, "phrases")
        with open(phrases, "w") as out:
            out.write("turn on the kitchen light\n%s\nwhat time is it\n" % PHRASE)
        self.log = open(os.path.join(folder, "service.log"), "w+")
        self.process = subprocess.Popen(
            [SERVICE, "--listen", "127.0.0.1:0", "--key-file", self.keys, "--phrases", phrases,
             "--data-dir", os.path.join(folder, "data"), "--workers", "1"] + list(extra),
            stderr=self.log)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            self.log.seek(0)
            found = re.search(r"listening on https?://127\.0\.0\.1:(\d+)", self.log.read())
            if found:
                self.port = int(found.group(1))
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError("the service did not start")

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=30)
        self.log.close()


class CompressingProxy:
    """nginx on the library's built-in address, gzip on for JSON, in front of the service."""

    def __init__(self, folder, upstream_port):
        prefix = os.path.join(folder, "nginx")
        os.makedirs(prefix)
        config = os.path.join(prefix, "nginx.conf")
        temp = "".join("  %s_temp_path %s/%s;\n" % (kind, prefix, kind)
                       for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(config, "w") as out:
            out.write("daemon off;\nmaster_process off;\nworker_processes 1;\n"
                      "pid %s/nginx.pid;\nerror_log %s/error.log;\n"
                      "events { worker_connections 64; }\n"
                      "http {\n  access_log off;\n%s  client_max_body_size 2m;\n"
                      "  gzip on;\n  gzip_types application/json;\n  gzip_min_length 1;\n"
                      "  server {\n    listen 127.0.0.1:%d reuseport;\n"
                      "    location / { proxy_pass http://127.0.0.1:%d; }\n  }\n}\n"
                      % (prefix, prefix, temp, PORT, upstream_port))
        self.process = subprocess.Popen([NGINX, "-p", prefix, "-c", config],
                                        stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                return
            except OSError:
                if self.process.poll() is not None:
                    break
                time.sleep(0.05)
        raise AssertionError("nginx did not start on port %d" % PORT)

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=10)


def spoken_wave(folder):
    """The phrase as espeak-ng says it (22050 Hz, 16-bit: the service takes any rate)."""
    path = os.path.join(folder, "spoken.wav")
    subprocess.run(["espeak-ng", "-w", path, PHRASE], check=True)
    return path


class ThroughCompressingProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = h.tempfile.mkdtemp(prefix="kel-tool-test-")
        cls.key = "the-right-key"
        cls.service = Service(cls.folder, cls.key)
        cls.proxy = CompressingProxy(cls.folder, cls.service.port)
        cls.wav = spoken_wave(cls.folder)

    @classmethod
    def tearDownClass(cls):
        cls.proxy.close()
        cls.service.close()
        subprocess.run(["rm", "-rf", cls.folder])

    def test_transcribe_reads_gzip_replies_with_the_key_file_the_service_reads(self):
        kept = os.path.join(self.folder, "kept")
        done = h.run_plain(["transcribe", "--wav", self.wav, "--keep", kept,
                            "--key-file", self.service.keys], timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.decode().strip(), PHRASE)
        with open(os.path.join(kept, "reply.json"), "rb") as stored:
            self.assertEqual(stored.read(2), b"\x1f\x8b", "nginx did not compress the reply")

    def test_upload_status_and_result_of_one_job(self):
        env = {"KEL_API_KEY": self.key}
        done = h.run_plain(["upload", self.wav, "-"], env=env, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        job = json.loads(done.stdout)["jobID"]
        reply = os.path.join(self.folder, "reply.json")
        done = h.run_plain(["upload", self.wav, reply], env=env, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(reply) as stored:
            self.assertIn("jobID", json.load(stored))
        done = h.run_plain(["result", job, "--wait", "30"], env=env, timeout=60)
        self.assertEqual((done.returncode, done.stdout.decode().strip()), (0, PHRASE), done.stderr)
        # The transcript as the service renders it, through the compressing proxy.
        done = h.run_plain(["result", job, "--format", "vtt"], env=env, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stdout.startswith(b"WEBVTT\n\n"), done.stdout)
        self.assertIn(PHRASE.encode(), done.stdout)
        done = h.run_plain(["result", job, "--format", "verbose_json"], env=env, timeout=60)
        words = [word["word"] for word in json.loads(done.stdout)["words"]]
        self.assertEqual(" ".join(words), PHRASE, done.stderr)
        done = h.run_plain(["status", job], env=env)
        self.assertEqual((done.returncode, done.stdout), (0, b"finished\n"), done.stderr)
        url = "%s/1/job/status/%s?apikey=%s" % (BUILTIN, job, self.key)
        done = h.run_plain(["download", url, "-"])
        self.assertEqual(json.loads(done.stdout)["status"], "finished")

    def test_error_answers_have_their_own_exit_status_and_message(self):
        small = os.path.join(self.folder, "silence.wav")
        write_wave(small, 0.5)
        big = os.path.join(self.folder, "over-the-limit.wav")
        write_wave(big, 30)
        other = {"KEL_API_KEY": "a-wrong-key"}
        right = {"KEL_API_KEY": self.key}
        cases = [
            (["upload", small, os.path.join(self.folder, "r.json")], other, "unknown API key"),
            (["transcribe", "--wav", small], other, "unknown API key"),
            (["status", JOB], right, "no such job"),
            (["result", JOB, "--wait", "1"], right, "no such job"),
            (["status", JOB], other, "unknown API key"),
        ]
        for args, env, message in cases:
            with self.subTest(args=args[0], message=message):
                done = h.run_plain(args, env=env, timeout=60)
                self.assertEqual(done.returncode, 22, done.stderr)
                self.assertIn(message, done.stderr.decode())
                self.assertNotIn("apikey=", done.stderr.decode())


class FakeService(socketserver.ThreadingTCPServer):
    """A stand-in on the built-in address for what the real service will not do on demand."""

    # With both reuse options the connections it leaves in TIME_WAIT on the port keep no later
    # server from binding it, whichever of the two that server sets.
    allow_reuse_address = True
    allow_reuse_port = True
    daemon_threads = True

    def __init__(self, handler):
        super().__init__(("127.0.0.1", PORT), handler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.shutdown()
        self.server_close()


def job_never_ends(coding):
    """Takes every upload and answers that the job is queued, forever, in the coding given."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self, document):
            body = json.dumps(document).encode()
            if coding == "deflate":
                body = zlib.compress(body)
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            if coding:
                self.send_header("Content-Encoding", coding)
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            left = int(self.headers["Content-Length"])
            while left:
                left -= len(self.rfile.read(min(left, 65536)))
            self.answer({"jobID": JOB})

        def do_GET(self):
            self.answer({"jobID": JOB, "status": "queued"})

    return Handler


def job_finishes(uploads):
    """Takes every upload (noting its body's length in uploads) and answers that the job has
    finished with a text."""

    class Handler(job_never_ends(None)):
        def do_POST(self):
            uploads.append(int(self.headers["Content-Length"]))
            super().do_POST()

        def do_GET(self):
            self.answer({"jobID": JOB, "status": "finished", "text": "heard it", "words": []})

    return Handler


class NeverAnswers(socketserver.BaseRequestHandler):
    """Reads the upload and never answers."""

    def handle(self):
        self.request.settimeout(30)
        try:
            while self.request.recv(65536):
                pass
        except OSError:
            pass


class SlowReader(socketserver.BaseRequestHandler):
    """Reads the upload at a slow link's pace (64 KiB at a time, 20 times a second, through a
    small receive buffer), notes how fast that was, then answers with a job."""

    rates = []

    def setup(self):
        self.request.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)

    def handle(self):
        data = b""
        while b"\r\n\r\n" not in data:
            data += self.request.recv(4096)
        head, body = data.split(b"\r\n\r\n", 1)
        length = int(re.search(rb"(?i)content-length: *(\d+)", head).group(1))
        left = length - len(body)
        started = time.monotonic()
        while left > 0:
            got = self.request.recv(min(left, 65536))
            if not got:
                return
            left -= len(got)
            time.sleep(0.05)
        SlowReader.rates.append(length / (time.monotonic() - started))
        answer = json.dumps({"jobID": JOB}).encode()
        self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             b"Connection: close\r\nContent-Length: %d\r\n\r\n%s"
                             % (len(answer), answer))


class SlowSender(http.server.BaseHTTPRequestHandler):
    """Sends a 3 MiB document 64 KiB at a time, 20 times a second."""

    document = bytes(range(256)) * (3 * 4096)

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.document)))
        self.end_headers()
        for start in range(0, len(self.document), 65536):
            self.wfile.write(self.document[start:start + 65536])
            self.wfile.flush()
            time.sleep(0.05)


class LongWorkTest(unittest.TestCase):
    def setUp(self):
        self.folder = h.temp_folder(self)
        self.wav = os.path.join(self.folder, "short.wav")
        write_wave(self.wav, 0.2)
        self.keys = os.path.join(self.folder, "keys")
        with open(self.keys, "w") as out:
            out.write("# mine\nmy-key\n")

    def serve(self, handler):
        server = FakeService(handler)
        self.addCleanup(server.close)

    def test_giving_up_prints_the_command_for_later_never_a_url(self):
        self.serve(job_never_ends("deflate"))
        kel = h.Terminal(["transcribe", "--wav", self.wav, "--wait", "2", "--key-file", self.keys])
        kel.wait_for(r"job %s: queued, 0:01" % JOB)
        self.assertEqual(kel.finish(), 28, kel.text())
        self.assertIn("kel result %s --key-file %s" % (JOB, self.keys), kel.text())
        self.assertNotIn("apikey", kel.text())

    def test_a_signal_while_waiting_for_the_result_ends_with_the_command_for_later(self):
        self.serve(job_never_ends(None))
        kel = h.Terminal(["transcribe", "--wav", self.wav], env={"KEL_API_KEY": "my-key"})
        kel.wait_for(r"job %s: queued" % JOB)
        kel.kill(signal.SIGINT)
        self.assertEqual(kel.finish(timeout=5), 130, kel.text())
        self.assertIn("kel result %s" % JOB, kel.text())

    def test_a_second_interrupt_ends_a_long_upload_at_once_and_removes_the_folder(self):
        self.serve(NeverAnswers)
        scratch = os.path.join(self.folder, "tmp")
        os.mkdir(scratch)
        env = {"KEL_API_KEY": "my-key", "TMPDIR": scratch}
        kel = h.Terminal(["transcribe", "--wav", self.wav], env=env)
        kel.wait_for(r"waiting for the answer")
        kel.kill(signal.SIGINT)
        kel.wait_for(r"interrupt again to quit at once")
        time.sleep(0.5)
        self.assertIsNone(os.waitpid(kel.pid, os.WNOHANG)[0] or None, "the first one ended it")
        started = time.monotonic()
        kel.kill(signal.SIGINT)
        self.assertEqual(kel.finish(timeout=5), 130, kel.text())
        # At once: well within the upload's own stall limits of a minute, on a loaded machine too.
        self.assertLess(time.monotonic() - started, 3.0)
        self.assertEqual(os.listdir(scratch), [])

    def test_a_signal_ends_a_scripted_transcribe_recording_and_the_transcript_follows(self):
        uploads = []
        self.serve(job_finishes(uploads))
        mic = h.Microphone(self.folder, h.counter)
        self.addCleanup(mic.close)
        kel = subprocess.Popen([h.KEL, "transcribe"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=dict(os.environ, KEL_API_KEY="my-key", **mic.env()))
        deadline = time.monotonic() + 20
        while mic.fed < 1.5 * 44100 and time.monotonic() < deadline:
            time.sleep(0.05)
        kel.send_signal(signal.SIGTERM)
        out, errors = kel.communicate(timeout=30)
        self.assertEqual((kel.returncode, out), (0, b"heard it\n"), errors)
        self.assertIn(b"SIGTERM: ending the recording and uploading it", errors)
        # The whole recording went up: more than a second of audio in the form.
        self.assertGreater(uploads[0], 44100 * 2)

    def test_a_second_signal_quits_transcribe_during_the_upload(self):
        self.serve(NeverAnswers)
        scratch = os.path.join(self.folder, "tmp")
        os.mkdir(scratch)
        mic = h.Microphone(self.folder, h.counter)
        self.addCleanup(mic.close)
        kel = h.Terminal(["transcribe"], env=dict(mic.env(), KEL_API_KEY="my-key", TMPDIR=scratch))
        kel.wait_for(r"recording 0:01\.[2-9]")
        kel.kill(signal.SIGINT)
        kel.wait_for(r"waiting for the answer")
        started = time.monotonic()
        kel.kill(signal.SIGINT)
        self.assertEqual(kel.finish(timeout=5), 130, kel.text())
        # At once: well within the upload's own stall limits of a minute, on a loaded machine too.
        self.assertLess(time.monotonic() - started, 3.0)
        self.assertRegex(kel.text(), r"\n\s*kel: interrupted again: quitting at once")
        self.assertEqual(os.listdir(scratch), [])

    def test_a_reply_that_cannot_be_written_names_the_job_and_leaves_no_file(self):
        self.serve(job_never_ends(None))
        reply = os.path.join(self.folder, "no-such-folder", "r.json")
        done = h.run_plain(["upload", self.wav, reply], env={"KEL_API_KEY": "my-key"})
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("the service made job %s" % JOB, done.stderr.decode())
        self.assertFalse(os.path.exists(os.path.dirname(reply)))
        self.assertEqual(sorted(os.listdir(self.folder)), ["keys", "short.wav"])

    def test_upload_progress_shows_bytes_rate_and_time_left(self):
        self.serve(SlowReader)
        big = os.path.join(self.folder, "big.wav")
        write_wave(big, 60, rate=44100)  # 5 MiB
        kel = h.Terminal(["upload", big, os.path.join(self.folder, "r.json")],
                         env={"KEL_API_KEY": "my-key"})
        self.assertEqual(kel.finish(timeout=30), 0, kel.text())
        units = {"KiB": 1024, "MiB": 1024 * 1024}
        lines = re.findall(r"\ruploading big\.wav \(5\.0 MiB\) to %s: ([\d.]+) (KiB|MiB) sent, "
                           r"([\d.]+) (KiB|MiB)/s, (\d+):(\d\d) left, \d+:\d\d\x1b\[K"
                           % re.escape(BUILTIN), kel.text())
        self.assertGreater(len(lines), 10, kel.text())
        sent = [float(n) * units[unit] for n, unit, *_ in lines]
        self.assertEqual(sent, sorted(sent))
        self.assertGreater(sent[-1] - sent[0], 2 * units["MiB"])
        # The rate shown is the rate the service read at, and the time left follows from it.
        real = SlowReader.rates[-1]
        shown = [float(n) * units[unit] for _, _, n, unit, _, _ in lines]
        self.assertLess(abs(shown[-1] / real - 1), 0.5, (shown[-1], real))
        # Within a second of what the figures shown give, each of which is rounded to a tenth of
        # its unit.
        total = 5 * units["MiB"]
        for n, unit, rate, rate_unit, m, sec in lines:
            done, per_second = float(n) * units[unit], float(rate) * units[rate_unit]
            done_half, rate_half = 0.05 * units[unit], 0.05 * units[rate_unit]
            fewest = (total - done - done_half) / (per_second + rate_half)
            slowest = per_second - rate_half
            most = (total - done + done_half) / slowest if slowest > 0 else float("inf")
            left = int(m) * 60 + int(sec)
            self.assertTrue(fewest - 1.01 <= left <= most + 1.01, (left, fewest, most, lines))

    def test_download_progress_shows_bytes_received_and_rate(self):
        self.serve(SlowSender)
        stored = os.path.join(self.folder, "document")
        kel = h.Terminal(["download", BUILTIN + "/document", stored])
        self.assertEqual(kel.finish(timeout=30), 0, kel.text())
        with open(stored, "rb") as f:
            self.assertEqual(f.read(), SlowSender.document)
        self.assertIn("\r", kel.text())
        units = {"B": 1, "KiB": 1024, "MiB": 1024 * 1024}
        lines = re.findall(r"\rdownloading: ([\d.]+) (B|KiB|MiB) received, ([\d.]+) (KiB|MiB)/s",
                           kel.text())
        self.assertGreater(len(lines), 5, kel.text())
        received = [float(n) * units[unit] for n, unit, _, _ in lines]
        self.assertEqual(received, sorted(received))
        rates = [float(n) * units[unit] for _, _, n, unit in lines]
        self.assertTrue(all(0.3 * 2**20 < rate < 3 * 2**20 for rate in rates[2:]), rates)

    def test_an_absent_service_is_named_by_its_address(self):
        done = h.run_plain(["upload", self.wav, "r.json"], env={"KEL_API_KEY": "k"},
                           cwd=self.folder)
        self.assertEqual(done.returncode, 1)
        self.assertIn("upload to %s failed: KEL_SPEECH_SEND_FAILED" % BUILTIN, done.stderr.decode())


if __name__ == "__main__":
    unittest.main()
