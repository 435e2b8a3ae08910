#!/usr/bin/env python3
"""kel-speech-service as operators run it: behind nginx configured exactly as docs/service.md
shows, over TLS with a certificate swapped under SIGHUP, logging for the journal or to a file,
on several addresses, scraped by a Prometheus parser held to the documented metrics.

Run by ctest with KEL_SERVICE_BINARY (the service) and KEL_SOURCE_DIR (the checkout); each
test case is its own ctest test."""

import http.client
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BINARY = os.environ.get("KEL_SERVICE_BINARY", "kel-speech-service")
SOURCE = os.environ.get("KEL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
GUIDE = os.path.join(SOURCE, "docs", "service.md")
KEY = "alpha-key-0123456789"
BOUNDARY = "2015080030164022123"


def wait_for(condition, timeout, what):
    """Polls condition until it is true (its value returned) or timeout seconds pass."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("waited %.0f s for %s" % (timeout, what))
        time.sleep(0.02)


def free_port():
    with socket.socket() as one:
        one.bind(("127.0.0.1", 0))
        return one.getsockname()[1]


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as one:
            one.bind(("::1", 0))
        return True
    except OSError:
        return False


def speech(folder, seconds):
    """A mono 16 kHz WAV of spoken English, about seconds long."""
    spoken = os.path.join(folder, "spoken.wav")
    subprocess.run(["espeak-ng", "-w", spoken, "the quick brown fox jumps over the lazy dog "
                    "and then it runs away into the forest far from here"], check=True)
    out = os.path.join(folder, "speech-%d.wav" % seconds)
    subprocess.run(["sox", spoken, "-r", "16000", "-c", "1", out, "repeat",
                    str(max(0, seconds // 6 - 1))], check=True)
    with open(out, "rb") as wav:
        return wav.read()


def upload_body(wav):
    return (("------%s\r\nContent-Disposition: form-data; name=\"apikey\"\r\n\r\n%s\r\n"
             "------%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
             "Content-Type: audio/wav\r\n\r\n") % (BOUNDARY, KEY, BOUNDARY)).encode() + wav + \
        ("\r\n------%s--\r\n" % BOUNDARY).encode()


def request(port, method, target, body=None, source="127.0.0.1", host="127.0.0.1", context=None,
            timeout=30):
    """One request from source; (status, headers, body)."""
    if context:
        connection = http.client.HTTPSConnection(host, port, timeout=timeout, context=context,
                                                 source_address=(source, 0))
    else:
        connection = http.client.HTTPConnection(host, port, timeout=timeout,
                                                source_address=(source, 0))
    headers = {}
    if body is not None:
        headers["Content-Type"] = "multipart/form-data; boundary=----" + BOUNDARY
    try:
        connection.request(method, target, body=body, headers=headers)
        answer = connection.getresponse()
        return answer.status, dict(answer.getheaders()), answer.read()
    finally:
        connection.close()


def read(path):
    with open(path, errors="replace") as text:
        return text.read()


def metric(page, name):
    """The value of the sample written exactly as name, or None."""
    for line in page.splitlines():
        if line.startswith(name + " "):
            return float(line.split()[1])
    return None


class Service:
    """kel-speech-service started for a test, its log in a file; stopped with SIGTERM."""

    def __init__(self, folder, *flags, env=None, expect_start=True):
        self.folder = folder
        self.log_path = os.path.join(folder, "service-%d.log" % time.monotonic_ns())
        keys = os.path.join(folder, "keys")
        with open(keys, "w") as out:
            out.write(KEY + "\n")
        os.chmod(keys, 0o600)
        self.stderr = open(self.log_path, "w")
        arguments = [BINARY, "--key-file", keys, "--data-dir", os.path.join(folder, "data")]
        arguments += list(flags)
        self.process = subprocess.Popen(arguments, stderr=self.stderr, stdout=subprocess.DEVNULL,
                                        env=env)
        self.urls = []
        if expect_start:
            line = wait_for(lambda: re.search(r"listening on (\S.*?) with", self.log()), 60,
                            "the service to listen")
            self.urls = line.group(1).split(", ")

    def log(self):
        with open(self.log_path, errors="replace") as text:
            return text.read()

    def port(self, index=0):
        return int(self.urls[index].rsplit(":", 1)[1])

    def metrics(self, context=None, source="127.0.0.1"):
        status, _, body = request(self.port(), "GET", "/metrics", context=context, source=source)
        assert status == 200, status
        return body.decode()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.stderr.close()
        return self.process.returncode


def guide_block(language, after):
    """The first ```language block after the heading after in docs/service.md."""
    with open(GUIDE) as text:
        guide = text.read()
    start = guide.index(after)
    block = guide.index("```" + language + "\n", start) + len(language) + 4
    return guide[block:guide.index("```", block)]


def replaced_once(text, old, new):
    assert text.count(old) == 1, "the guide's nginx configuration no longer has %r once" % old
    return text.replace(old, new)


class Nginx:
    """nginx in the foreground with the guide's configuration, its ports and paths this test's."""

    def __init__(self, folder, service_port):
        self.port = free_port()
        site = guide_block("nginx", "## Behind a reverse proxy")
        site = replaced_once(site, "server 127.0.0.1:8931;", "server 127.0.0.1:%d;" % service_port)
        site = replaced_once(site, "listen 80;", "listen 127.0.0.1:%d;" % self.port)
        site = replaced_once(site, "/var/log/nginx/", folder + "/")
        self.access_log = os.path.join(folder, "kel-speech-service.access.log")
        temp = "".join("%s_temp_path %s/%s;\n" % (kind, folder, kind)
                       for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        conf = os.path.join(folder, "nginx.conf")
        with open(conf, "w") as out:
            # As root, nginx's workers would otherwise run as nobody, who cannot use this folder.
            out.write("user root;\n" if os.geteuid() == 0 else "")
            out.write("daemon off;\nworker_processes 1;\npid %s/nginx.pid;\n"
                      "error_log %s/error.log info;\nevents { worker_connections 1024; }\n"
                      "http {\n%s%s}\n" % (folder, folder, temp, site))
        self.process = subprocess.Popen(["nginx", "-p", folder, "-c", conf, "-e",
                                         os.path.join(folder, "error.log")])
        wait_for(lambda: self._answers(), 30, "nginx to answer")

    def _answers(self):
        try:
            return request(self.port, "GET", "/healthz", timeout=2)[0] == 200
        except OSError:
            return False

    def stop(self):
        self.process.send_signal(signal.SIGQUIT)
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def open_poll(port, job, source="127.0.0.1"):
    """A result request sent and left waiting: its socket."""
    one = socket.create_connection(("127.0.0.1", port), source_address=(source, 0))
    one.sendall(("GET /1/job/result/%s?apikey=%s HTTP/1.1\r\nHost: speech.example\r\n\r\n"
                 % (job, KEY)).encode())
    return one


# The test's own scrapes come from an address of their own: from the proxy's address they would
# count towards the cap of the client nginx forwards, and could take the place of its last poll
# while nginx is still passing the polls on.
SCRAPER = "127.0.0.3"


class BehindNginx(unittest.TestCase):
    def test_long_polls_of_one_client_leave_the_others_served_and_end_with_their_clients(self):
        folder = tempfile.mkdtemp(prefix="kel-ops-nginx-")
        self.addCleanup(shutil.rmtree, folder, True)
        # One worker on free dictation: a 90 s recording keeps it busy while the test runs, and
        # the job behind it waits.
        service = Service(folder, "--listen", "127.0.0.1:0", "--trusted-proxy", "127.0.0.1",
                          "--workers", "1", "--result-wait", "30s", "--drain-timeout", "1s")
        self.addCleanup(service.stop)
        nginx = Nginx(folder, service.port())
        self.addCleanup(nginx.stop)

        long_wav = speech(folder, 90)
        self.assertGreater(len(long_wav), 1 << 20)
        status, _, body = request(nginx.port, "POST", "/1/api/async/recognizespeech/v1",
                                  upload_body(long_wav), timeout=60)
        self.assertEqual(status, 200, body)
        busy = re.search(rb'"jobID":"([0-9a-f]{32})"', body).group(1).decode()
        status, _, body = request(nginx.port, "POST", "/1/api/async/recognizespeech/v1",
                                  upload_body(speech(folder, 6)))
        self.assertEqual(status, 200, body)
        job = re.search(rb'"jobID":"([0-9a-f]{32})"', body).group(1).decode()
        # The upload's line names its job and the client nginx forwarded.
        self.assertRegex(service.log(), r"127\.0\.0\.1 POST /1/api/async/recognizespeech/v1 200 "
                         r"\d+ \d+ms body \d+ job %s" % busy)
        self.assertIn("job %s queued, peer 127.0.0.1" % busy, service.log())

        polls = [open_poll(nginx.port, job) for _ in range(64)]
        try:
            try:
                wait_for(lambda: metric(service.metrics(source=SCRAPER),
                                        "kel_http_results_waiting") == 64, 30,
                         "64 result requests waiting")
            except AssertionError as failure:
                raise AssertionError("%s; the service's log ends:\n%s"
                                     % (failure, "\n".join(service.log().splitlines()[-20:])))
            # Another client through the proxy, and a scrape from the proxy's own address.
            status, _, body = request(nginx.port, "GET", "/1/job/status/%s?apikey=%s" % (job, KEY),
                                      source="127.0.0.2")
            self.assertEqual(status, 200, body)
            self.assertIn(b'"status":"queued"', body)
            self.assertEqual(request(nginx.port, "GET", "/healthz", source="127.0.0.2")[0], 200)
            self.assertEqual(request(service.port(), "GET", "/healthz")[0], 200)
            # The client holding 64 is at its cap, as it would be without the proxy.
            status, _, body = request(nginx.port, "GET", "/1/job/status/%s?apikey=%s" % (job, KEY))
            self.assertEqual(status, 503, body)
            self.assertIn(b"the address holds 64 connections, its limit", body)
            page = service.metrics(source=SCRAPER)
            self.assertGreaterEqual(
                metric(page, 'kel_http_connections_refused_total{limit="address"}'), 1)
            self.assertIn("127.0.0.1 refused: the address holds 64 connections", service.log())
            self.assertRegex(service.log(), r"127\.0\.0\.2 GET /1/job/status/%s 200" % job)
        finally:
            for one in polls:
                one.close()
        # nginx closes its side when its clients go: the service lets go of each at once.
        wait_for(lambda: metric(service.metrics(source=SCRAPER), "kel_http_results_waiting") == 0,
                 5, "the waiting requests to end with their clients")
        self.assertIn("(the client went away before its answer)", service.log())

        # A client that gives up on its own, straight to the service.
        started = time.monotonic()
        curl = subprocess.run(["curl", "-s", "-m", "2", "http://127.0.0.1:%d/1/job/result/%s?apikey=%s"
                               % (service.port(), job, KEY)])
        self.assertEqual(curl.returncode, 28)
        page = wait_for(lambda: (lambda page: page if metric(page, "kel_http_connections_open") == 1
                                 and metric(page, "kel_http_results_waiting") == 0 else None)(
                                     service.metrics(source=SCRAPER)), 2,
                        "curl's connection to be let go")
        # Two seconds of curl's, and a moment: not the 30 s of --result-wait.
        self.assertLess(time.monotonic() - started, 4.5)
        self.assertEqual(metric(page, 'kel_jobs{state="running"}'), 1, "the long job still runs")

        # Nothing logged the key, through the proxy or in the service.
        with open(nginx.access_log) as text:
            access = text.read()
        self.assertIn("GET /1/job/status/%s HTTP/1.1" % job, access)
        self.assertNotIn("apikey", access)
        self.assertNotIn(KEY, service.log())
        self.assertNotIn(" 504 ", access)


def openssl(*arguments, stdin=None):
    return subprocess.run(["openssl"] + list(arguments), check=True, capture_output=True,
                          input=stdin).stdout


class Certificates:
    """A CA made for the test and server certificates it signs."""

    def __init__(self, folder):
        self.folder = folder
        self.ca = os.path.join(folder, "ca.pem")
        self.ca_key = os.path.join(folder, "ca.key")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", self.ca_key, "-out", self.ca, "-days", "2", "-subj",
                "/CN=kel test CA")
        names = os.path.join(folder, "names.ext")
        with open(names, "w") as out:
            out.write("subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n")
        self.names = names

    def server(self, serial, days):
        """(certificate, key) paths of a server certificate with this serial."""
        key = os.path.join(self.folder, "server-%d.key" % serial)
        request_file = os.path.join(self.folder, "server-%d.csr" % serial)
        certificate = os.path.join(self.folder, "server-%d.pem" % serial)
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", key, "-out", request_file, "-subj", "/CN=localhost")
        openssl("x509", "-req", "-in", request_file, "-CA", self.ca, "-CAkey", self.ca_key,
                "-set_serial", str(serial), "-days", str(days), "-extfile", self.names, "-out",
                certificate)
        return certificate, key


def served_serial(port, ca):
    """The serial of the certificate the service serves, read with openssl s_client."""
    shown = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-CAfile",
                            ca, "-verify_return_error", "-servername", "localhost"],
                           input=b"", capture_output=True, timeout=30)
    assert b"Verify return code: 0 (ok)" in shown.stdout, shown.stdout[-400:]
    return openssl("x509", "-noout", "-serial", stdin=shown.stdout).decode().strip()


def documented_metrics():
    """docs/service.md's metrics table: {family name: type}."""
    with open(GUIDE) as text:
        guide = text.read()
    start = guide.index("| metric | type | meaning |")
    documented = {}
    for line in guide[start:].splitlines()[2:]:
        if not line.startswith("|"):
            break
        cells = [cell.strip() for cell in line.strip("|").split(" | ")]
        name = re.match(r"`([a-z_]+)", cells[0]).group(1)
        documented[name] = cells[1]
    return documented


class OverTls(unittest.TestCase):
    def test_a_certificate_swapped_under_sighup_is_served_and_the_metrics_are_as_documented(self):
        from prometheus_client.parser import text_string_to_metric_families

        folder = tempfile.mkdtemp(prefix="kel-ops-tls-")
        self.addCleanup(shutil.rmtree, folder, True)
        authority = Certificates(folder)
        soon, soon_key = authority.server(1001, 5)
        later, later_key = authority.server(1002, 90)
        cert = os.path.join(folder, "cert.pem")
        key = os.path.join(folder, "key.pem")
        shutil.copy(soon, cert)
        shutil.copy(soon_key, key)
        listen = ["--listen", "127.0.0.1:0"] + (["--listen", "[::1]:0"] if ipv6_loopback() else [])
        service = Service(folder, "--tls-cert", cert, "--tls-key", key, *listen)
        self.addCleanup(service.stop)
        context = ssl.create_default_context(cafile=authority.ca)

        # Every address bound and named as a URL.
        self.assertEqual(len(service.urls), len(listen) // 2)
        self.assertRegex(service.urls[0], r"^https://127\.0\.0\.1:\d+$")
        if len(service.urls) > 1:
            self.assertRegex(service.urls[1], r"^https://\[::1\]:\d+$")
        if shutil.which("ss"):
            listening = subprocess.run(["ss", "-ltn"], capture_output=True, text=True).stdout
            for url in service.urls:
                host, port = url[len("https://"):].rsplit(":", 1)
                self.assertRegex(listening, r"%s:%s\s" % (re.escape(host), port))

        self.assertRegex(service.log(), r"warning the TLS certificate %s expires on .* in [45] "
                         r"days: renew it and send SIGHUP" % re.escape(cert))
        self.assertEqual(served_serial(service.port(), authority.ca), "serial=03E9")

        # Handshakes that fail are told, once a second at most, and counted.
        for _ in range(5):
            with socket.create_connection(("127.0.0.1", service.port())) as plain:
                plain.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
                plain.recv(100)
        page = wait_for(lambda: (lambda page: page if metric(
            page, "kel_tls_handshake_failures_total") == 5 else None)(service.metrics(context)),
                        10, "five failed handshakes counted")
        told = service.log().count("TLS handshake failed")
        self.assertGreaterEqual(told, 1)
        self.assertLessEqual(told, 2)

        # The page as a Prometheus parser reads it, and as the guide lists it: every family
        # served once a request has been answered.
        self.assertEqual(request(service.port(), "GET", "/healthz", context=context)[0], 200)
        page = service.metrics(context)
        self.assertIn('kel_http_requests_total{code="200"}', page)
        self.assertIn('kel_http_request_duration_seconds_bucket{route="/healthz",code="200",le="60"}',
                      page)
        families = {family.name: family.type for family in text_string_to_metric_families(page)}
        served = {}
        for name, kind in families.items():
            served[name + "_total" if kind == "counter" else name] = kind
        documented = documented_metrics()
        self.assertEqual(sorted(served), sorted(documented))
        for name, kind in served.items():
            self.assertEqual(kind, documented[name], name)
        expiry = metric(page, "kel_tls_certificate_expiry_timestamp_seconds")
        self.assertAlmostEqual(expiry, time.time() + 5 * 86400, delta=120)
        if shutil.which("promtool"):
            checked = subprocess.run(["promtool", "check", "metrics"], input=page.encode(),
                                     capture_output=True)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

        # Renewed: new files, SIGHUP, and the next connection gets the new certificate.
        shutil.copy(later, cert + ".new")
        shutil.copy(later_key, key + ".new")
        os.replace(key + ".new", key)
        os.replace(cert + ".new", cert)
        service.process.send_signal(signal.SIGHUP)
        wait_for(lambda: "TLS certificate reloaded" in service.log(), 10, "the reload")
        self.assertEqual(served_serial(service.port(), authority.ca), "serial=03EA")
        self.assertAlmostEqual(metric(service.metrics(context),
                                      "kel_tls_certificate_expiry_timestamp_seconds"),
                               time.time() + 90 * 86400, delta=120)
        self.assertEqual(service.log().count("expires on"), 1)

        # A key that is not the certificate's: the one in use stays.
        shutil.copy(soon_key, key)
        service.process.send_signal(signal.SIGHUP)
        wait_for(lambda: "TLS certificate not reloaded" in service.log(), 10, "the refusal")
        self.assertRegex(service.log(), r"the TLS key .* (cannot be used|is not the key of)")
        self.assertEqual(served_serial(service.port(), authority.ca), "serial=03EA")
        self.assertEqual(service.stop(), 0)


TEXT_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (error|warning|info|debug) \S")


class Logs(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kel-ops-log-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def run_with_journal(self, name, journal_of_stderr):
        """The service's whole life with JOURNAL_STREAM naming its standard error (or another
        file); its lines."""
        log_path = os.path.join(self.folder, name)
        keys = os.path.join(self.folder, "keys")
        with open(keys, "w") as out:
            out.write(KEY + "\n")
        with open(log_path, "w") as err:
            status = os.fstat(err.fileno() if journal_of_stderr else sys.stdin.fileno())
            env = dict(os.environ, JOURNAL_STREAM="%d:%d" % (status.st_dev, status.st_ino))
            process = subprocess.Popen([BINARY, "--key-file", keys, "--data-dir",
                                        os.path.join(self.folder, name + "-data"), "--listen",
                                        "127.0.0.1:0"], stderr=err, env=env)
            found = wait_for(lambda: re.search(r"listening on http://127\.0\.0\.1:(\d+)",
                                               read(log_path)), 60, "the start")
            self.assertEqual(request(int(found.group(1)), "GET", "/nothing")[0], 404)
            process.send_signal(signal.SIGTERM)
            self.assertEqual(process.wait(60), 0)
        return read(log_path).splitlines()

    def test_under_the_journal_every_line_has_its_priority_and_no_time(self):
        lines = self.run_with_journal("journal", True)
        self.assertTrue(lines)
        for line in lines:
            self.assertRegex(line, r"^<[3467]>", line)
            self.assertNotRegex(line, r"^<\d>\d{4}-\d\d-\d\dT", line)
        self.assertIn("<6>127.0.0.1 GET /nothing 404", "\n".join(lines))
        self.assertEqual(lines[-1], "<6>stopped")
        # When the journal's stream is another file, standard error is not the journal.
        for line in self.run_with_journal("not-journal", False):
            self.assertRegex(line, TEXT_LINE)

    def test_a_log_file_is_opened_again_on_sighup_and_every_line_has_one_form(self):
        log_file = os.path.join(self.folder, "service.log")
        service = Service(self.folder, "--listen", "127.0.0.1:0", "--log-file", log_file,
                          expect_start=False)
        self.addCleanup(service.stop)
        wait_for(lambda: os.path.exists(log_file) and "listening on" in read(log_file), 60,
                 "the start")
        port = int(re.search(r"listening on http://127\.0\.0\.1:(\d+)", read(log_file))
                   .group(1))
        self.assertEqual(oct(os.stat(log_file).st_mode & 0o777), "0o640")
        os.rename(log_file, log_file + ".1")
        service.process.send_signal(signal.SIGHUP)
        wait_for(lambda: os.path.exists(log_file), 10, "the log file opened again")
        self.assertEqual(request(port, "GET", "/healthz")[0], 200)
        self.assertEqual(service.stop(), 0)
        before = read(log_file + ".1").splitlines()
        after = read(log_file).splitlines()
        self.assertTrue(any("listening on" in line for line in before))
        self.assertTrue(any("GET /healthz 200" in line for line in after), after)
        self.assertFalse(any("GET /healthz" in line for line in before))
        self.assertRegex(after[-1], r" info stopped$")
        for line in before + after:
            self.assertRegex(line, TEXT_LINE)
        self.assertEqual(service.log(), "", "nothing on standard error")

    def test_several_addresses_are_each_bound_or_the_start_is_refused(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        self.addCleanup(taken.close)
        keys = os.path.join(self.folder, "keys")
        with open(keys, "w") as out:
            out.write(KEY + "\n")
        base = [BINARY, "--key-file", keys, "--data-dir", os.path.join(self.folder, "data")]
        refused = subprocess.run(base + ["--listen", "127.0.0.1:0", "--listen",
                                         "127.0.0.1:%d" % taken.getsockname()[1]],
                                 capture_output=True, text=True, timeout=60)
        self.assertEqual(refused.returncode, 1)
        self.assertIn("cannot listen on 127.0.0.1:%d" % taken.getsockname()[1], refused.stderr)
        self.assertRegex(refused.stderr.splitlines()[0], TEXT_LINE)
        twice = subprocess.run(base + ["--listen", "127.0.0.1:8931", "--listen", "127.0.0.1:8931"],
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(twice.returncode, 2)
        self.assertIn("is given twice", twice.stderr)

    def test_an_ipv4_client_of_the_wildcard_address_is_one_client_however_it_comes(self):
        if not ipv6_loopback():
            self.skipTest("no IPv6 loopback")
        service = Service(self.folder, "--listen", "[::]:0", "--trusted-proxy", "127.0.0.1",
                          "--max-per-address", "1", "--header-timeout", "30s")
        self.addCleanup(service.stop)
        # 127.0.0.2 holds its one connection directly, on the IPv6 socket.
        held = socket.create_connection(("127.0.0.1", service.port()),
                                        source_address=("127.0.0.2", 0))
        self.addCleanup(held.close)
        wait_for(lambda: metric(service.metrics(source=SCRAPER), "kel_http_connections_open") == 2,
                 10, "the held connection counted")
        # The same client forwarded by the proxy is at its cap.
        with socket.create_connection(("127.0.0.1", service.port())) as proxy:
            proxy.sendall(("GET /1/job/status/%s?apikey=%s HTTP/1.1\r\nHost: x\r\n"
                           "X-Forwarded-For: 127.0.0.2\r\n\r\n" % ("0" * 32, KEY)).encode())
            answer = b""
            while True:
                piece = proxy.recv(4096)
                if not piece:
                    break
                answer += piece
        self.assertTrue(answer.startswith(b"HTTP/1.1 503"), answer)
        self.assertIn(b"the address holds 1 connections, its limit", answer)
        self.assertEqual(request(service.port(), "GET", "/healthz", source="127.0.0.4")[0], 200)
        self.assertIn("127.0.0.4 GET /healthz 200", service.log())
        self.assertNotIn("::ffff:", service.log())


if __name__ == "__main__":
    unittest.main()
