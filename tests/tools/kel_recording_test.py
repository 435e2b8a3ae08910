"""kel record and the recording part of kel transcribe, through a pseudo-terminal and without one:
signals leave a valid WAV holding exactly the samples fed, the meter tells the truth, scripts
record until told to stop."""

import os
import re
import signal
import struct
import subprocess
import time
import unittest

import kel_harness as h


def expect_valid_wave(test, path, sample):
    """The file is a WAV an independent reader accepts, its header counts what it holds, and it
    holds sample(0), sample(1), ... with nothing lost. Returns the sample count."""
    riff, data, size = h.header_sizes(path)
    test.assertEqual(size, data + 44)
    test.assertEqual(riff, data + 36)
    samples, params = h.read_wave(path)
    test.assertEqual((params.nchannels, params.sampwidth, params.framerate), (1, 2, 44100))
    test.assertEqual(params.nframes * 2, data)
    first_wrong = next((i for i, s in enumerate(samples) if s != sample(i)), None)
    test.assertIsNone(first_wrong, "sample %s is not the one fed" % first_wrong)
    return len(samples)


class SignalsTest(unittest.TestCase):
    def test_each_signal_stops_the_recording_and_leaves_a_valid_wave(self):
        for sig, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)):
            with self.subTest(signal=sig.name):
                folder = h.temp_folder(self)
                mic = h.Microphone(folder, h.counter)
                out = os.path.join(folder, "out.wav")
                kel = h.Terminal(["record", out], env=mic.env())
                kel.wait_for(r"recording 0:01\.[2-9]")
                kel.kill(sig)
                self.assertEqual(kel.finish(), status, kel.text())
                mic.close()
                count = expect_valid_wave(self, out, h.counter)
                # More than the one second written while recording: Stop added the rest.
                self.assertGreater(count, 44100)
                summary = re.search(r"recorded [\d.]+ s \((\d+) bytes", kel.text())
                self.assertEqual(int(summary.group(1)), count * 2)

    def test_a_signal_ends_the_recording_of_transcribe_which_goes_on_to_upload_it(self):
        for keep in (False, True):
            with self.subTest(keep=keep):
                folder = h.temp_folder(self)
                scratch = os.path.join(folder, "tmp")
                os.mkdir(scratch)
                mic = h.Microphone(folder, h.counter)
                env = dict(mic.env(), TMPDIR=scratch, KEL_API_KEY="some-key")
                kept = os.path.join(folder, "kept")
                kel = h.Terminal(["transcribe"] + (["--keep", kept] if keep else []), env=env)
                kel.wait_for(r"recording 0:01\.[2-9]")
                kel.kill(signal.SIGTERM)
                kel.wait_for(r"SIGTERM: ending the recording and uploading it")
                # Whatever answers at the built-in address (here, most likely nothing), the
                # command went on: the signal did not end it.
                self.assertNotEqual(kel.finish(), 143, kel.text())
                mic.close()
                self.assertRegex(kel.text(), r"upload")
                self.assertEqual(os.listdir(scratch), [])
                if keep:
                    expect_valid_wave(self, os.path.join(kept, "recording.wav"), h.counter)


class WithoutTerminalTest(unittest.TestCase):
    def test_a_script_records_until_a_signal(self):
        folder = h.temp_folder(self)
        mic = h.Microphone(folder, h.counter)
        out = os.path.join(folder, "out.wav")
        env = dict(os.environ, **mic.env())
        kel = subprocess.Popen([h.KEL, "record", out], env=env, stdin=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
        time.sleep(1.5)
        self.assertIsNone(kel.poll(), "kel record without a terminal stopped by itself")
        kel.send_signal(signal.SIGINT)
        _, errors = kel.communicate(timeout=20)
        mic.close()
        self.assertEqual(kel.returncode, 130, errors)
        self.assertNotIn(b"\r", errors)
        self.assertIn(b"until a signal", errors)
        self.assertGreater(expect_valid_wave(self, out, h.counter), 44100)

    def test_seconds_end_a_script_recording_with_plain_lines(self):
        folder = h.temp_folder(self)
        mic = h.Microphone(folder, h.counter)
        out = os.path.join(folder, "out.wav")
        done = h.run_plain(["record", out, "--seconds", "5.5"], env=mic.env())
        mic.close()
        errors = done.stderr.decode()
        self.assertEqual(done.returncode, 0, errors)
        self.assertNotIn("\r", errors)
        self.assertRegex(errors, r"(?m)^kel: recording 0:05\.\d  [\d.]+ KiB  peak -?[\d.]+ dBFS  clipped \d+$")
        count = expect_valid_wave(self, out, h.counter)
        # The clock starts when Start returns and the device may hold up to a period more than the
        # wall time shows, more so on a loaded machine or under a sanitizer.
        self.assertAlmostEqual(count / 44100, 5.5, delta=0.6)


    def test_a_recording_to_standard_output_streams_every_sample(self):
        # To a pipe the sizes cannot be known (0xFFFFFFFF, as arecord writes them); to a file
        # they are made right at the end.
        for target in ("pipe", "file"):
            with self.subTest(target=target):
                folder = h.temp_folder(self)
                mic = h.Microphone(folder, h.counter)
                out = os.path.join(folder, "out.wav")
                env = dict(os.environ, **mic.env())
                with open(out, "wb") as sink:
                    kel = subprocess.Popen([h.KEL, "record", "-", "--seconds", "2"], env=env,
                                           stdin=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                           stdout=subprocess.PIPE if target == "pipe" else sink)
                    streamed, errors = kel.communicate(timeout=30)
                    if target == "pipe":
                        sink.write(streamed)
                mic.close()
                self.assertEqual(kel.returncode, 0, errors)
                bytes_said = int(re.search(rb"recorded [\d.]+ s \((\d+) bytes", errors).group(1))
                self.assertIn(b"into standard output", errors)
                riff, data, size = h.header_sizes(out)
                self.assertEqual(size, bytes_said + 44)
                if target == "pipe":
                    self.assertEqual((riff, data), (0xFFFFFFFF, 0xFFFFFFFF))
                    with open(out, "rb") as f:
                        f.seek(44)
                        samples = struct.unpack("<%dh" % (bytes_said // 2), f.read())
                    self.assertEqual(list(samples), [h.counter(i) for i in range(len(samples))])
                else:
                    self.assertEqual(expect_valid_wave(self, out, h.counter) * 2, bytes_said)

    def test_a_full_file_system_ends_the_recording_with_its_cause(self):
        # A 200 KiB tmpfs of a mount namespace of its own holds two seconds.
        if subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode != 0:
            self.skipTest("no user and mount namespace (unshare -rm) for a small tmpfs")
        folder = h.temp_folder(self)
        mic = h.Microphone(folder, h.counter)
        small = os.path.join(folder, "small")
        os.mkdir(small)
        script = ('mount -t tmpfs -o size=200k tmpfs "$1" && "$2" record "$1/x.wav" --seconds 5; '
                  'status=$?; ls -l "$1" >&2; exit $status')
        done = subprocess.run(["unshare", "-rm", "sh", "-c", script, "sh", small, h.KEL],
                              env=dict(os.environ, **mic.env()), capture_output=True, timeout=60)
        mic.close()
        errors = done.stderr.decode()
        self.assertEqual(done.returncode, 1, errors)
        self.assertRegex(errors, r"recorded 2\.0 s \(176400 bytes")
        self.assertRegex(errors, r"the recording stopped early, after 0:0[2-4]\.\d: the file system "
                                 r"holding \S+x\.wav is full")


# Half of full scale (-6.0 dBFS) in a square wave; from 1.5 s on, every 4410th sample clips.
def half_scale_then_clipping(i):
    if i >= 66150 and i % 4410 == 0:
        return 32767
    return 16384 if (i // 50) % 2 else -16384


class TerminalTest(unittest.TestCase):
    def test_enter_stops_a_recording_at_a_terminal(self):
        folder = h.temp_folder(self)
        mic = h.Microphone(folder, h.counter)
        out = os.path.join(folder, "out.wav")
        kel = h.Terminal(["record", out], env=mic.env())
        kel.wait_for(r"recording 0:01\.[2-9]")
        kel.send(b"\n")
        self.assertEqual(kel.finish(), 0, kel.text())
        mic.close()
        self.assertGreater(expect_valid_wave(self, out, h.counter), 44100)

    def test_the_line_shows_time_size_level_and_clips_redrawn_in_place(self):
        folder = h.temp_folder(self)
        mic = h.Microphone(folder, half_scale_then_clipping)
        out = os.path.join(folder, "out.wav")
        kel = h.Terminal(["record", out, "--seconds", "3.5"], env=mic.env())
        self.assertEqual(kel.finish(), 0, kel.text())
        mic.close()
        samples, _ = h.read_wave(out)
        self.assertEqual(samples, [half_scale_then_clipping(i) for i in range(len(samples))])
        clipped = sum(1 for s in samples if s in (32767, -32768))

        text = kel.text()
        meter = re.compile(r"\rrecording (\d+):(\d\d\.\d)  ([\d.]+) (B|KiB|MiB)  peak (\S+) dBFS "
                           r"\[([#-]{20})\]  clipped (\d+)\x1b\[K")
        lines = meter.findall(text)
        self.assertGreater(len(lines), 20, text)
        times = [int(m) * 60 + float(s) for m, s, *_ in lines]
        self.assertLess(max(b - a for a, b in zip([0.0] + times, times)), 1.0)
        # The first second: half scale, no clip; by the end the clips show and the peak is full.
        levels = [(peak, int(clips)) for *_, peak, _bar, clips in lines]
        self.assertIn(("-6.0", 0), levels)
        self.assertEqual(levels[-1][0], "0.0")
        self.assertGreater(levels[-1][1], 0)
        self.assertLessEqual(levels[-1][1], clipped)
        counts = [clips for _, clips in levels]
        self.assertEqual(counts, sorted(counts))
        bars = {peak: bar for *_, peak, bar, _clips in lines}
        self.assertEqual(bars["0.0"], "#" * 20)
        self.assertEqual(bars["-6.0"], "#" * 18 + "--")
        self.assertRegex(text, r"recorded 3\.\d s \(\d+ bytes, peak 0\.0 dBFS, %d clipped\)" % clipped)

    def test_the_line_fits_the_terminal_and_follows_its_resizes(self):
        folder = h.temp_folder(self)
        mic = h.Microphone(folder, h.counter)
        kel = h.Terminal(["record", os.path.join(folder, "out.wav"), "--seconds", "3"],
                         env=mic.env(), columns=60)
        kel.wait_for(r"0:01\.[2-9]")
        narrow_from = len(kel.output)
        kel.resize(30)
        self.assertEqual(kel.finish(), 0, kel.text())
        mic.close()
        drawn = lambda text: re.findall(r"\r([^\r\n]*)\x1b\[K", text)
        wide, narrow = drawn(kel.text()[:narrow_from]), drawn(kel.text()[narrow_from:])
        self.assertTrue(wide and narrow, kel.text())
        self.assertTrue(all(len(line) <= 59 for line in wide), wide)
        self.assertRegex(wide[-1], r"^recording 0:01\.\d  [\d.]+ KiB  peak \S+ dBFS  clipped \d+$")
        # The first lines after the resize may be drawn before it is seen; then none is wider.
        self.assertTrue(all(len(line) <= 29 for line in narrow[2:]), narrow)
        self.assertGreater(len(narrow), 5)

    def test_a_dumb_terminal_gets_plain_lines(self):
        folder = h.temp_folder(self)
        mic = h.Microphone(folder, h.counter)
        kel = h.Terminal(["record", os.path.join(folder, "out.wav"), "--seconds", "5.3"],
                         env=dict(mic.env(), TERM="dumb"))
        self.assertEqual(kel.finish(), 0, kel.text())
        mic.close()
        self.assertNotIn("\x1b", kel.text())
        self.assertNotIn("\r recording", kel.text().replace("\r\n", "\n"))
        self.assertRegex(kel.text(), r"(?m)^kel: recording 0:05\.\d  ")


if __name__ == "__main__":
    unittest.main()
