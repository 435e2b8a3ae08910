"""kel's own requests for job documents and downloads, against small servers on loopback given
with --service or as the URL: HTTP status shown with -v, nothing but results with -q, --json,
retries on 429, 503 and refused connections as curl's --retry makes them, a refused connection
told from an untrusted certificate."""

import http.server
import json
import os
import re
import socket
import ssl
import subprocess
import threading
import time
import unittest

import kel_harness as h

JOB = "0123456789abcdef0123456789abcdef"
RESULT = {"jobID": JOB, "status": "finished", "text": "open the front door",
          "words": [{"word": "open", "start": 0.1, "end": 0.4}]}


class Documents(http.server.ThreadingHTTPServer):
    """Answers GETs from a script: a list of (status, headers, document) taken one a request,
    the last one kept. Notes each request's path, query and time."""

    daemon_threads = True

    def __init__(self, script, address=("127.0.0.1", 0)):
        self.script = list(script)
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                server.requests.append((self.path, time.monotonic()))
                status, headers, document = (server.script.pop(0) if len(server.script) > 1
                                             else server.script[0])
                body = json.dumps(document).encode()
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        super().__init__(address, Handler)
        self.url = "http://127.0.0.1:%d" % self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def close(self):
        self.shutdown()
        self.server_close()


def busy(message):
    return (503, {"Retry-After": "1"}, {"error": message})


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RequestsTest(unittest.TestCase):
    def serve(self, script):
        server = Documents(script)
        self.addCleanup(server.close)
        return server

    def kel(self, args, server=None, key="my-key", timeout=60):
        service = ["--service", server.url] if server else []
        return h.run_plain(args + service, env={"KEL_API_KEY": key}, timeout=timeout)

    def test_status_and_result_as_text_or_documents_quiet_or_verbose(self):
        server = self.serve([(200, {}, RESULT)])
        cases = [
            (["status", JOB], "finished\n"),
            (["status", JOB, "--json"], None),
            (["result", JOB], "open the front door\n"),
            (["result", JOB, "--json", "-q"], None),
            (["result", JOB, "-v"], "open the front door\n"),
        ]
        for args, printed in cases:
            with self.subTest(args=args):
                done = self.kel(args, server)
                errors = done.stderr.decode()
                self.assertEqual(done.returncode, 0, errors)
                if printed is None:
                    self.assertEqual(json.loads(done.stdout), RESULT)
                else:
                    self.assertEqual(done.stdout.decode(), printed)
                if "-q" in args:
                    self.assertEqual(errors, "")
                if "-v" in args:
                    self.assertRegex(errors, r"GET %s/1/job/status/%s\?apikey=\.\.\.: 200 \(\d+ bytes"
                                     % (re.escape(server.url), JOB))
                    self.assertRegex(errors, r"GET \S+/1/job/result/%s\?apikey=\.\.\.: 200" % JOB)
                self.assertNotIn("my-key", errors)

    def test_the_key_of_the_environment_is_trimmed_as_in_a_key_file(self):
        server = self.serve([(200, {}, RESULT)])
        done = self.kel(["status", JOB], server, key="  my-key \n")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(server.requests[-1][0].endswith("?apikey=my-key"), server.requests)

    def test_429_and_503_are_tried_again_after_retry_after_or_a_growing_pause(self):
        cases = [
            # script, options, exit status, requests, least time between the first and the last
            ([busy("draining"), busy("draining"), (200, {}, RESULT)], [], 0, 3, 2.0),
            ([(429, {}, {"error": "slow down"}), (200, {}, RESULT)], [], 0, 2, 1.0),
            ([(503, {"Retry-After": "100"}, {"error": "failing over"})], ["--retry-max-time", "5"],
             22, 1, 0),
            ([busy("draining")], ["--retry-max-time", "0"], 22, 1, 0),
            ([(404, {}, {"error": "no such job"})], [], 22, 1, 0),
        ]
        for script, options, status, count, spread in cases:
            with self.subTest(script=[s[0] for s in script], options=options):
                server = self.serve(script)
                started = time.monotonic()
                done = self.kel(["status", JOB] + options, server)
                errors = done.stderr.decode()
                self.assertEqual(done.returncode, status, errors)
                self.assertEqual(len(server.requests), count, errors)
                times = [at for _, at in server.requests]
                self.assertGreaterEqual(times[-1] - times[0], spread - 0.05)
                if script[0][0] == 503 and options[:1] == ["--retry-max-time"] and options[1] != "0":
                    self.assertIn("no more tries within", errors)
                    self.assertLess(time.monotonic() - started, 5)
                if count > 1:
                    self.assertIn("trying again in 0:01.0", errors)
                if status == 22:
                    self.assertIn(script[-1][2]["error"], errors)

    def test_a_refused_connection_is_tried_again_until_the_service_is_there(self):
        port = free_port()
        url = "http://127.0.0.1:%d" % port
        later = []
        timer = threading.Timer(1.5, lambda: later.append(
            Documents([(200, {}, RESULT)], ("127.0.0.1", port))))
        timer.start()
        self.addCleanup(lambda: [server.close() for server in later])
        done = h.run_plain(["status", JOB, "--service", url], env={"KEL_API_KEY": "k"}, timeout=30)
        timer.join()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, b"finished\n")
        self.assertIn("the connection was refused", done.stderr.decode())

    def test_nothing_listening_is_told_from_an_untrusted_certificate(self):
        folder = h.temp_folder(self)
        cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        server = self.serve([(200, {}, RESULT)])
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        tls = server.url.replace("http:", "https:")
        cases = [
            ("https://127.0.0.1:%d" % free_port(), "the connection was refused: is the service running there?"),
            (tls, "the service's certificate is not trusted"),
        ]
        for url, message in cases:
            with self.subTest(url=url):
                done = h.run_plain(["status", JOB, "--service", url, "--retry-max-time", "0"],
                                   env={"KEL_API_KEY": "k"})
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn(message, done.stderr.decode())

    def test_a_download_with_an_error_status_is_stored_and_exits_22(self):
        server = self.serve([(404, {}, {"error": "not here"})])
        folder = h.temp_folder(self)
        stored = os.path.join(folder, "document")
        done = h.run_plain(["download", server.url + "/none", stored])
        self.assertEqual(done.returncode, 22, done.stderr)
        self.assertIn("answered 404", done.stderr.decode())
        with open(stored) as f:
            self.assertEqual(json.load(f), {"error": "not here"})


if __name__ == "__main__":
    unittest.main()
