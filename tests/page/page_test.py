#!/usr/bin/env python3
"""The page that tries kel-speech-service, driven in headless Chromium as a person drives it.

One service over HTTPS with a certificate from a CA made for the run, which the browser's own
certificate store (NSS, in a home folder made for the run) trusts; one browser for every case but
the live one. The microphone is Chromium's fake device playing a phrase spoken by espeak-ng; the
live case's browser has its own, which says two phrases with a pause between them, and the live
refusals a service of their own that takes one session at a time.

    KEL_SERVICE=build/service/kel-speech-service python3 -m unittest -v page_test

KEL_ARTIFACTS names the folder the screenshot is kept in (default: the run's temporary folder,
named on the output). axe-core, which checks the page's accessibility, is installed from npm into
the run's folder. KEL_CHROMIUM and KEL_CHROMEDRIVER name the browser and its driver when
they are not chromium and chromedriver on PATH.
"""

import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

import srt
from selenium import webdriver
from selenium.webdriver.chrome.service import Service as DriverService
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

PHRASE = "turn on the kitchen light"
SECOND = "what time is it"
PHRASES = [PHRASE, SECOND, "open the front door", "close the garage"]
# The live microphone's pause between its two phrases, seconds: the first phrase's words are to
# be shown within it.
PAUSE = 8.0
KEY = "page-test-key-5f0c2a"


def wait_for(condition, timeout, what):
    """Polls condition until it returns something true, or fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"waited {timeout} s for {what}")
        time.sleep(0.05)


def run(*command, **kwargs):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kwargs)


def make_tls(folder):
    """A CA and a certificate it signs for 127.0.0.1 and localhost: (ca.pem, cert.pem, key.pem)."""
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, request = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.csr")
    cert, extensions = os.path.join(folder, "cert.pem"), os.path.join(folder, "cert.ext")
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
        "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=kel page test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", key, "-out", request, "-subj", "/CN=127.0.0.1")
    with open(extensions, "w") as out:
        out.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                  "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
    run("openssl", "x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key,
        "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", extensions)
    return ca, cert, key


def make_audio(folder):
    """The phrase spoken, as the fake microphone's WAV (silence around it) and as a FLAC."""
    spoken = os.path.join(folder, "spoken.wav")
    run("espeak-ng", "-s", "140", "-w", spoken, PHRASE)
    microphone = os.path.join(folder, "microphone.wav")
    # Chromium loops the file: the silence after the phrase outlasts the recording.
    run("sox", spoken, "-b", "16", "-c", "1", "-r", "48000", microphone, "pad", "0.5", "8")
    flac = os.path.join(folder, "kitchen.flac")
    run("sox", spoken, "-r", "44100", flac, "pad", "0.3", "0.5")
    return microphone, flac


def make_live_audio(folder):
    """The live microphone's WAV: the two phrases, their speech alone (espeak-ng's silence
    around each cut off), PAUSE apart. The silence after the second outlasts the test, so that
    the looping fake device does not start over."""
    pieces = []
    for phrase, before, after in [(PHRASE, 1.0, PAUSE), (SECOND, 0, 90)]:
        spoken = os.path.join(folder, f"spoken-{len(pieces)}.wav")
        run("espeak-ng", "-s", "140", "-w", spoken, phrase)
        pieces.append(os.path.join(folder, f"live-{len(pieces)}.wav"))
        run("sox", spoken, "-b", "16", "-c", "1", "-r", "48000", pieces[-1],
            "silence", "1", "0.005", "0.1%", "reverse", "silence", "1", "0.005", "0.1%", "reverse",
            "pad", str(before), str(after))
    microphone = os.path.join(folder, "live-microphone.wav")
    run("sox", *pieces, microphone)
    return microphone


class Service:
    """kel-speech-service on a free loopback port, its log kept."""

    def __init__(self, binary, folder, log_path, *flags):
        self.log_path = log_path
        keys = os.path.join(folder, "keys")
        with open(keys, "w") as out:
            out.write(KEY + "\n")
        os.chmod(keys, 0o600)
        self.lines = []
        self.process = subprocess.Popen(
            [binary, "--key-file", keys, "--listen", "127.0.0.1:0", "--data-dir",
             os.path.join(folder, "data"), "--workers", "1", *flags],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        found = wait_for(lambda: self._listening() or self.process.poll() is not None, 60,
                         "the service to listen")
        if self.process.poll() is not None:
            raise AssertionError("the service did not start:\n" + self.log())
        self.url = found

    def _read(self):
        with open(self.log_path, "w", encoding="utf-8") as log:
            for line in self.process.stderr:
                self.lines.append(line.rstrip("\n"))
                log.write(line)
                log.flush()

    def _listening(self):
        for line in list(self.lines):
            match = re.search(r"listening on (https?://[^ ]+)", line)
            if match:
                return match.group(1) + "/"
        return None

    def log(self):
        return "\n".join(self.lines)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.reader.join(timeout=5)
        self.process.stderr.close()


def start_browser(folder, microphone, downloads, ca):
    """Headless Chromium whose certificate store trusts ca, with the fake microphone."""
    home = os.path.join(folder, "home")
    nssdb = os.path.join(home, ".pki", "nssdb")
    os.makedirs(nssdb)
    run("certutil", "-d", "sql:" + nssdb, "-N", "--empty-password")
    run("certutil", "-d", "sql:" + nssdb, "-A", "-t", "C,,", "-n", "kel page test CA", "-i", ca)
    options = webdriver.ChromeOptions()
    options.binary_location = (os.environ.get("KEL_CHROMIUM") or shutil.which("chromium") or
                               "chromium")
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + os.path.join(folder, "profile"),
                 "--window-size=1200,900",
                 "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
                 "--use-file-for-fake-audio-capture=" + microphone,
                 "--autoplay-policy=no-user-gesture-required"]:
        options.add_argument(flag)
    # Chromium's sandbox does not start as root; the project's users are not root.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver_path = (os.environ.get("KEL_CHROMEDRIVER") or shutil.which("chromedriver") or
                   "/usr/bin/chromedriver")
    environment = dict(os.environ, HOME=home)
    service = DriverService(driver_path, env=environment,
                            log_path=os.path.join(folder, "chromedriver.log"))
    driver = webdriver.Chrome(service=service, options=options)
    driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                           {"behavior": "allow", "downloadPath": downloads})
    return driver


# The audio containers a browser's MediaRecorder may write, asked of this Chromium in turn.
CONTAINERS = ["audio/webm;codecs=opus", "audio/webm;codecs=pcm", "audio/mp4;codecs=opus",
              "audio/mp4;codecs=mp4a.40.2", "audio/ogg;codecs=opus"]

# Records ms of the microphone in type and drops the recording on the page, as a file dragged
# from the desktop would be; answers the type the recorder wrote.
RECORD_AND_DROP = """
const [type, ms, done] = arguments;
navigator.mediaDevices.getUserMedia(
    {audio: {autoGainControl: false, noiseSuppression: false, echoCancellation: false}})
    .then((stream) => {
  const recorder = new MediaRecorder(stream, {mimeType: type});
  const chunks = [];
  recorder.addEventListener('dataavailable', (event) => chunks.push(event.data));
  recorder.addEventListener('stop', () => {
    for (const track of stream.getTracks()) track.stop();
    const extension = type.startsWith('audio/mp4') ? 'm4a' : type.split(';')[0].split('/')[1];
    const file = new File(chunks, 'dropped.' + extension, {type: recorder.mimeType});
    const data = new DataTransfer();
    data.items.add(file);
    document.getElementById('drop').dispatchEvent(
        new DragEvent('drop', {dataTransfer: data, bubbles: true, cancelable: true}));
    done(recorder.mimeType);
  });
  recorder.start();
  setTimeout(() => recorder.stop(), ms);
}, (error) => done('error: ' + error));
"""


# Answers the page's next upload with status, body and Retry-After instead of sending it: what a
# service that is stopping or busy says, which the real one says only at its own moment.
FAKE_ANSWER = """
const [status, body, retryAfter] = arguments;
const Real = window.XMLHttpRequest;
window.XMLHttpRequest = class extends EventTarget {
  constructor() { super(); this.upload = new EventTarget(); }
  open() {}
  setRequestHeader() {}
  getResponseHeader(name) { return name.toLowerCase() === 'retry-after' ? retryAfter : null; }
  abort() {}
  send() {
    window.XMLHttpRequest = Real;
    this.status = status;
    this.responseText = body;
    setTimeout(() => this.dispatchEvent(new Event('load')), 0);
  }
};
"""


# Opens a session as another client would, in window.held.
HOLD_SESSION = """
const [url, key] = arguments;
window.held = new WebSocket(url, ['realtime', 'openai-insecure-api-key.' + key]);
"""


def install_axe(folder):
    """axe-core's script, from npm into folder unless it is there."""
    path = os.path.join(folder, "node_modules", "axe-core", "axe.min.js")
    if not os.path.exists(path):
        subprocess.run(["npm", "install", "--no-audit", "--no-fund", "--silent", "--prefix",
                        folder, "axe-core"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    with open(path, encoding="utf-8") as script:
        return script.read()


# Runs axe-core on the page; answers its serious and critical findings, one line each.
RUN_AXE = """
const done = arguments[arguments.length - 1];
axe.run(document, {resultTypes: ['violations']}).then((results) => done(
    results.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .map((v) => v.id + ': ' + v.nodes.map((n) => n.target.join(' ')).join(', '))),
    (error) => done(['axe failed: ' + error]));
"""


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.binary = binary = os.environ.get("KEL_SERVICE")
        if not binary:
            raise unittest.SkipTest("KEL_SERVICE names no kel-speech-service")
        cls.folder = tempfile.mkdtemp(prefix="kel-page-test-")
        cls.artifacts = os.environ.get("KEL_ARTIFACTS") or cls.folder
        os.makedirs(cls.artifacts, exist_ok=True)
        cls.downloads = os.path.join(cls.folder, "downloads")
        os.makedirs(cls.downloads)
        cls.ca, cls.cert, cls.key = make_tls(cls.folder)
        cls.microphone, cls.flac = make_audio(cls.folder)
        os.makedirs(os.path.join(cls.folder, "service"))
        cls.service = Service(binary, os.path.join(cls.folder, "service"),
                              os.path.join(cls.artifacts, "page-test-service.log"), "--tls-cert",
                              cls.cert, "--tls-key", cls.key, "--max-body", "4M")
        cls.addClassCleanup(cls.service.stop)
        cls.browser = start_browser(cls.folder, cls.microphone, cls.downloads, cls.ca)
        cls.addClassCleanup(cls.browser.quit)
        cls.tls = ssl.create_default_context(cafile=cls.ca)

    # -- helpers
    def fetch(self, path, service=None):
        request = urllib.request.Request((service or self.service).url + path.lstrip("/"))
        try:
            with urllib.request.urlopen(request, context=self.tls, timeout=10) as answer:
                return answer.status, dict(answer.headers), answer.read()
        except urllib.error.HTTPError as error:
            return error.code, dict(error.headers), error.read()

    def open_page(self, path="/"):
        self.browser.get_log("browser")  # what came before is not this case's
        self.browser.get(self.service.url + path.lstrip("/"))
        wait_for(lambda: self.browser.execute_script("return document.readyState") == "complete",
                 20, "the page to load")

    def element(self, id_):
        return self.browser.find_element(By.ID, id_)

    def text(self, id_):
        return self.element(id_).text

    def set_value(self, id_, value):
        field = self.element(id_)
        field.clear()
        field.send_keys(value)

    def console_problems(self, browser=None):
        """Script errors and policy violations; an answer's status, over HTTP or to a
        WebSocket's handshake, is the page's to tell."""
        told = ["the server responded with a status", "Unexpected response code",
                "HTTP Authentication failed"]
        return [entry["message"] for entry in (browser or self.browser).get_log("browser")
                if (entry["level"] == "SEVERE" and
                    not any(phrase in entry["message"] for phrase in told)) or
                "Content Security Policy" in entry["message"]]

    def wait_for_transcript(self, timeout=90):
        """The transcript once the page is done, or the error it shows."""
        def ended():
            if self.element("error").is_displayed():
                return ("error", self.text("error"))
            if self.text("status").startswith("Done"):
                return ("done", self.text("transcript"))
            return None
        return wait_for(ended, timeout, "the transcript or an error")

    def send_file(self, path):
        picker = self.element("file")
        self.browser.execute_script("arguments[0].value = '';", picker)
        picker.send_keys(path)

    # -- the cases, in the order a person meets them
    def test_1_page_and_its_policy(self):
        # Over TLS, as the browser gets it: the policy, and nothing outside the origin or inline.
        status, headers, html = self.fetch("/")
        self.assertEqual(status, 200)
        self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
        self.assertIn("connect-src 'self'", headers["Content-Security-Policy"])
        self.assertNotIn("unsafe", headers["Content-Security-Policy"])
        # The page names nothing outside its origin, and nothing inline.
        self.assertNotRegex(html.decode(), r"(?i)(https?:)?//|<style|\sstyle=|<script>|\son[a-z]+=")

        # In the browser: the policy lets everything of the page load, it sets no cookie, and
        # a phone's width needs no sideways scrolling.
        self.open_page("/try")
        self.assertEqual(self.browser.title, "Try kel-speech-service")
        self.assertTrue(self.browser.execute_script(
            "return getComputedStyle(document.getElementById('error')).display === 'none' &&"
            " typeof MediaRecorder === 'function' && window.isSecureContext"))
        self.assertEqual(self.console_problems(), [])
        self.assertEqual(self.browser.get_cookies(), [])
        self.browser.set_window_size(360, 800)
        try:
            overflow = self.browser.execute_script(
                "return document.documentElement.scrollWidth - window.innerWidth")
            self.assertLessEqual(overflow, 0)
        finally:
            self.browser.set_window_size(1200, 900)

    def test_2_errors_are_told_in_plain_words(self):
        not_audio = os.path.join(self.folder, "notes.mp3")
        with open(not_audio, "w") as out:
            out.write("shopping list: bread, milk, eggs\n" * 20)
        too_big = os.path.join(self.folder, "long.wav")
        run("sox", "-n", "-r", "48000", "-b", "16", "-c", "2", too_big, "synth", "30", "noise",
            "vol", "0.1")  # 5.5 MiB, over the service's --max-body
        self.open_page()
        # told: how the message starts; player: whether the audio stays to play and send again.
        for key, path, told, player in [
                ("not-" + KEY, self.flac,
                 "The API key was not accepted. Check the key and try again.", True),
                (KEY, not_audio, "That file is not audio the service can read. Pick", False),
                (KEY, too_big, "The file is too big for this service. (", True)]:
            with self.subTest(path=os.path.basename(path), key=key):
                self.set_value("key", key)
                self.send_file(path)
                kind, text = self.wait_for_transcript(30)
                self.assertEqual(kind, "error", text)
                self.assertTrue(text.startswith(told), text)
                self.assertNotIn("{", text)
                if path == too_big:
                    self.assertIn("the size limit of 4194304", text)  # --max-body 4M
                self.assertEqual(text.count("not audio"), 0 if player else 1, text)
                self.assertEqual(self.element("player").is_displayed(), player)
                self.assertEqual(self.element("again").is_enabled(), player)
        # What a stopping or busy service says, each in its own words with its Retry-After.
        self.set_value("key", KEY)
        for status, message, retry, told in [
                (503, "the service is stopping", "5",
                 "The service is stopping. Try again in 5 seconds."),
                (503, "the address sends 8 uploads at once, its limit", "1",
                 "The service is busy (the address sends 8 uploads at once, its limit). "
                 "Try again in 1 second.")]:
            with self.subTest(message=message):
                body = '{"error": {"message": "%s", "type": "server_error"}}' % message
                self.browser.execute_script(FAKE_ANSWER, status, body, retry)
                self.send_file(self.flac)
                kind, text = self.wait_for_transcript(30)
                self.assertEqual((kind, text), ("error", told))
        # The key stays in this tab's session storage, nowhere else.
        stored = self.browser.execute_script(
            "return [sessionStorage.getItem('kel-speech-service.key'), localStorage.length,"
            " document.cookie]")
        self.assertEqual(stored, [KEY, 0, ""])

    def test_3_record_with_the_keyboard(self):
        self.open_page()
        self.set_value("key", KEY)
        self.set_value("phrases", "\n".join(PHRASES))
        # Keyboard only: from the phrase list back to Record, Space starts it; the focus moves
        # to Stop, and Space stops it.
        record = self.element("record")
        self.browser.execute_script("arguments[0].focus();", self.element("key"))
        self.element("key").send_keys(Keys.TAB)
        self.assertEqual(self.browser.switch_to.active_element, record)
        record.send_keys(Keys.SPACE)
        stop = self.element("stop")
        wait_for(lambda: self.browser.switch_to.active_element == stop, 10, "Stop to take focus")
        peak = 0.0
        def recorded_enough():
            nonlocal peak
            level, elapsed = self.browser.execute_script(
                "return [document.getElementById('level').value,"
                " document.getElementById('elapsed').textContent]")
            peak = max(peak, float(level))
            minutes, seconds = elapsed.split(":")
            return int(minutes) * 60 + float(seconds) >= 4.0
        wait_for(recorded_enough, 20, "four seconds of recording")
        self.assertGreater(peak, 0.3, "the level meter never showed the speech")
        stop.send_keys(Keys.SPACE)
        kind, text = self.wait_for_transcript()
        # The player of a recording written as it was made knows no length; the page does.
        self.assertRegex(self.text("length"), r"^Length 0:0[4-9]\.\d$")
        recorded = self.element("record").get_attribute("data-type")
        print(f"\n   MediaRecorder wrote {recorded}", file=sys.stderr)
        self.assertEqual((kind, text), ("done", PHRASE), f"recorded as {recorded}")
        self.assertEqual(self.console_problems(), [])

    def test_4_file_words_and_captions(self):
        # On a phone the transcript is below the inputs: once heard, it is scrolled into view.
        self.browser.set_window_size(375, 812)
        try:
            self.open_page()
            self.set_value("key", KEY)
            self.set_value("phrases", "\n".join(PHRASES))
            self.send_file(self.flac)
            self.assertEqual(self.wait_for_transcript(), ("done", PHRASE))
            wait_for(lambda: self.browser.execute_script(
                "const box = document.getElementById('transcript').getBoundingClientRect();"
                " return box.top >= 0 && box.bottom <= window.innerHeight"), 10,
                "the transcript in view")
            self.assertRegex(self.text("length"), r"^Length 0:02\.\d$")
        finally:
            self.browser.set_window_size(1200, 900)
        self.open_page()
        self.set_value("key", KEY)
        self.set_value("phrases", "\n".join(PHRASES))
        self.send_file(self.flac)
        kind, text = self.wait_for_transcript()
        self.assertEqual((kind, text), ("done", PHRASE))

        # The words with their times, in order; one lights up as the player plays it.
        words = self.browser.find_elements(By.CSS_SELECTOR, "#words .word")
        spoken = [word.find_element(By.TAG_NAME, "span").text for word in words]
        self.assertEqual(spoken, PHRASE.split())
        starts = [float(word.get_attribute("data-start")) for word in words]
        self.assertEqual(starts, sorted(starts))
        words[2].click()
        lit = wait_for(lambda: self.browser.find_elements(By.CSS_SELECTOR, "#words .word.lit"),
                       10, "a word to light up as the audio plays")
        self.assertIn(lit[0].find_element(By.TAG_NAME, "span").text, PHRASE.split()[2:])
        self.browser.execute_script("document.getElementById('player').pause()")

        # axe-core finds nothing serious, in the light scheme and the dark, a word lit.
        self.browser.execute_script(install_axe(os.path.join(self.folder, "axe")))
        self.browser.set_script_timeout(60)
        for scheme in ["light", "dark"]:
            with self.subTest(scheme=scheme):
                self.browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                    "features": [{"name": "prefers-color-scheme", "value": scheme}]})
                self.assertEqual(self.browser.execute_async_script(RUN_AXE), [])
        self.browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})

        # The captions download and parse; their cues hold the words in order.
        self.element("save-srt").click()
        path = os.path.join(self.downloads, "kitchen.srt")
        wait_for(lambda: os.path.exists(path) and os.path.getsize(path) > 0, 10, "the srt")
        with open(path, encoding="utf-8") as captions:
            cues = list(srt.parse(captions.read()))
        self.assertGreater(len(cues), 0)
        self.assertEqual(" ".join(cue.content for cue in cues).split(), PHRASE.split())
        for cue in cues:
            self.assertLess(cue.start, cue.end)
        self.element("save-vtt").click()
        vtt = os.path.join(self.downloads, "kitchen.vtt")
        wait_for(lambda: os.path.exists(vtt) and os.path.getsize(vtt) > 0, 10, "the vtt")
        with open(vtt, encoding="utf-8") as captions:
            self.assertTrue(captions.read().startswith("WEBVTT\n"))
        self.assertEqual(self.console_problems(), [])

        screenshot = os.path.join(self.artifacts, "try-page.png")
        self.browser.execute_script("window.scrollTo(0, 0); document.activeElement.blur()")
        self.browser.save_screenshot(screenshot)
        print(f"\n   screenshot: {screenshot}", file=sys.stderr)

    def test_5_every_container_chromium_records_dropped_on_the_page(self):
        self.open_page()
        self.set_value("key", KEY)
        self.set_value("phrases", "\n".join(PHRASES))
        self.browser.set_script_timeout(30)
        heard = {}
        for container in CONTAINERS:
            if not self.browser.execute_script(
                    "return MediaRecorder.isTypeSupported(arguments[0])", container):
                continue
            written = self.browser.execute_async_script(RECORD_AND_DROP, container, 4000)
            kind, text = self.wait_for_transcript()
            heard[container] = (written, text if kind == "done" else "refused: " + text)
        print("\n   container written by MediaRecorder -> what the service heard", file=sys.stderr)
        for container in CONTAINERS:
            written, text = heard.get(container, ("-", "not written by this Chromium"))
            print(f"   {container:28} {written:28} {text}", file=sys.stderr)
        self.assertIn("audio/webm;codecs=opus", heard)
        for container, (_, text) in heard.items():
            self.assertEqual(text, PHRASE, container)

    def test_6_listen_live(self):
        # A browser of its own, whose microphone says the first phrase, pauses, then says the
        # second: the first phrase's words are to be shown during the pause.
        folder = os.path.join(self.folder, "live")
        os.makedirs(folder)
        microphone = make_live_audio(folder)
        downloads = os.path.join(folder, "downloads")
        os.makedirs(downloads)
        browser = start_browser(folder, microphone, downloads, self.ca)
        self.addCleanup(browser.quit)
        browser.get(self.service.url)
        wait_for(lambda: browser.execute_script("return document.readyState") == "complete", 20,
                 "the page to load")
        for id_, value in [("key", KEY), ("phrases", "\n".join(PHRASES))]:
            browser.find_element(By.ID, id_).send_keys(value)
        browser.find_element(By.ID, "live").click()

        def heard(count):
            def enough():
                if browser.find_element(By.ID, "error").is_displayed():
                    raise AssertionError(browser.find_element(By.ID, "error").text)
                lines = browser.execute_script(
                    "return [...document.querySelectorAll('#heard li')].map((li) =>"
                    " [li.textContent, Number(li.dataset.start), Number(li.dataset.end),"
                    " Number(li.dataset.shown)])")
                return lines if len(lines) >= count else None
            return wait_for(enough, 120, f"{count} utterances heard live")

        # Times in ms on the session's clock, the audio the page has sent: where the service
        # heard each phrase start and stop, and how much the microphone had heard when the
        # phrase was shown. The pause lies between the phrases as in the file: the clock is the
        # audio's, whole; and the first phrase was shown within it.
        text, _, end, shown = heard(1)[0]
        self.assertEqual(text, PHRASE)
        second_text, second_start, _, _ = heard(2)[1]
        self.assertEqual(second_text, SECOND)
        self.assertAlmostEqual((second_start - end) / 1000, PAUSE, delta=0.5)
        self.assertLess(shown, second_start, "the first phrase was shown only once the second "
                        "had begun")
        print(f"\n   the first phrase shown {(shown - end) / 1000:.2f} s of audio after its speech "
              f"stopped, {(second_start - shown) / 1000:.2f} s before the second began",
              file=sys.stderr)

        # Stop ends the session and lets the microphone go; the captions hold both, in order.
        self.assertEqual(browser.switch_to.active_element, browser.find_element(By.ID, "stop"))
        browser.find_element(By.ID, "stop").click()
        status = wait_for(lambda: re.match(r"Stopped: (\d+) utterances",
                                           browser.find_element(By.ID, "status").text), 30,
                          "the session to end")
        self.assertEqual(status.group(1), "2")
        self.assertTrue(browser.find_element(By.ID, "live").is_enabled())
        self.assertFalse(browser.find_element(By.ID, "stop").is_enabled())
        # axe-core finds nothing serious with the utterances shown.
        browser.execute_script(install_axe(os.path.join(self.folder, "axe")))
        browser.set_script_timeout(60)
        self.assertEqual(browser.execute_async_script(RUN_AXE), [])
        browser.find_element(By.ID, "save-srt").click()
        path = os.path.join(downloads, "transcript.srt")
        wait_for(lambda: os.path.exists(path) and os.path.getsize(path) > 0, 10, "the srt")
        with open(path, encoding="utf-8") as captions:
            cues = list(srt.parse(captions.read()))
        self.assertEqual([cue.content for cue in cues], [PHRASE, SECOND])
        self.assertLess(cues[0].end, cues[1].start)
        self.assertEqual(self.console_problems(browser), [])
        # The service has let the session go.
        wait_for(lambda: re.search(rb"^kel_live_sessions_open 0$", self.fetch("/metrics")[2],
                                   re.M), 30, "the service to end the session")

    def test_7_live_refusals_told_in_plain_words(self):
        # A service of its own, that listens to one session at a time, and stops at the end.
        folder = os.path.join(self.folder, "one-session")
        os.makedirs(folder)
        service = Service(self.binary, folder, os.path.join(self.artifacts, "page-test-live.log"),
                          "--tls-cert", self.cert, "--tls-key", self.key, "--live-sessions", "1")
        self.addCleanup(service.stop)
        self.browser.get(service.url)
        self.set_value("key", KEY)
        socket_url = "wss" + service.url[len("https"):] + "v1/realtime?intent=transcription"

        def live_error():
            self.element("live").click()
            return wait_for(lambda: self.element("error").is_displayed() and self.text("error"),
                            60, "the page to tell why")
        # key: what the page sends; hold: a session some other client holds meanwhile.
        for key, hold, told in [
                ("not-" + KEY, False, "The API key was not accepted. Check the key and try again."),
                ("a/b=c", False, "This key cannot listen live: a browser sends it as a WebSocket"),
                (KEY, True, "The service is busy (the service holds 1 live sessions"),
        ]:
            with self.subTest(key=key, hold=hold):
                self.set_value("key", key)
                if hold:
                    self.browser.execute_script(HOLD_SESSION, socket_url, KEY)
                    wait_for(lambda: self.browser.execute_script(
                        "return window.held.readyState === WebSocket.OPEN"), 30,
                        "the other session to open")
                text = live_error()
                self.assertTrue(text.startswith(told), text)
                self.assertTrue(self.element("live").is_enabled())
                if hold:
                    self.browser.execute_script("window.held.close()")
        # A session the service ends as it stops is told so.
        wait_for(lambda: re.search(rb"^kel_live_sessions_open 0$", self.fetch("/metrics",
                 service)[2], re.M), 30, "the held session to end")
        self.element("live").click()
        wait_for(lambda: self.text("status").startswith("Listening"), 60, "the session to open")
        service.process.terminate()
        self.assertEqual(wait_for(lambda: self.element("error").is_displayed() and
                                  self.text("error"), 60, "the page to tell the end"),
                         "The service is stopping: the live session has ended.")
        self.assertTrue(self.element("live").is_enabled())
        self.assertEqual(self.console_problems(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
