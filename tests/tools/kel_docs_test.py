"""What kel says about itself is what its README section, its man page and its completion say, and
a wrong command line is told what is wrong with it."""

import os
import re
import shutil
import subprocess
import unittest

import kel_harness as h

README = os.environ["KEL_README"]
MANPAGE = os.environ["KEL_MANPAGE"]
COMPLETION = os.environ["KEL_COMPLETION"]
VERSION = os.environ["KEL_PROJECT_VERSION"]


def kel_out(*args):
    done = h.run_plain(list(args))
    assert done.returncode == 0, done.stderr
    return done.stdout.decode()


def readme_section():
    with open(README) as f:
        text = f.read()
    return text[text.index("## The `kel` tool"):].split("\n## ", 1)[0]


def rendered_manpage():
    done = subprocess.run(["man", "--warnings", "-l", "-P", "cat", MANPAGE], capture_output=True,
                          env=dict(os.environ, MANWIDTH="250", LC_ALL="C.UTF-8"))
    return done.stdout.decode(), done.stderr.decode()


def man_section(text, title):
    """The lines of one section of the rendered page, up to the next heading."""
    after = text.split("\n%s\n" % title, 1)[1]
    return re.split(r"\n(?=[A-Z])", after, maxsplit=1)[0]


def synopses():
    text = kel_out("help")
    block = text.split("\n\n", 1)[0]
    return [line.replace("usage:", "").strip() for line in block.splitlines()]


def exit_codes_of_help():
    text = kel_out("help").split("Exit status:\n", 1)[1]
    return {code: meaning for code, meaning in re.findall(r"(?m)^  (\d[\d, ]*?)  +(\S.*)$", text)}


class DocumentsTest(unittest.TestCase):
    def test_the_manpage_renders_without_warnings(self):
        if shutil.which("man") is None:
            self.fail("man is not installed (package man-db)")
        text, warnings = rendered_manpage()
        self.assertEqual(warnings, "")
        self.assertIn("KEL(1)", text)

    def test_every_synopsis_is_in_the_readme_and_the_manpage(self):
        readme = readme_section()
        manual = man_section(rendered_manpage()[0], "SYNOPSIS")
        listed = synopses()
        self.assertEqual(len(listed), 10)
        for line in listed:
            with self.subTest(line=line):
                self.assertIn("\n%s\n" % line, readme)
                self.assertIn(line, [row.strip() for row in manual.splitlines()])

    def test_exit_codes_are_the_same_in_help_readme_and_manpage(self):
        in_help = exit_codes_of_help()
        self.assertIn("22", in_help)
        in_readme = dict(re.findall(r"(?m)^\| ([\d, ]+) \| (.+) \|$", readme_section()))
        manual = man_section(rendered_manpage()[0], "EXIT STATUS")
        in_manual = dict(re.findall(r"(?m)^ {7}(\d[\d, ]*?)(?: {2,}|\n {14})(\S.*)$", manual))
        self.assertEqual(in_readme, in_help)
        self.assertEqual(in_manual, in_help)

    def test_each_command_has_its_own_help_and_its_options_are_documented_and_completed(self):
        manual = man_section(rendered_manpage()[0], "OPTIONS")
        for line in synopses()[1:-2]:
            command = line.split()[1]
            with self.subTest(command=command):
                own = kel_out(command, "--help")
                self.assertEqual(own, kel_out("help", command))
                self.assertTrue(own.startswith("usage: %s\n" % line), own)
                options = sorted(set(re.findall(r"--[a-z-]+", line)))
                for option in options:
                    self.assertIn(option, manual)
                script = 'source %s; COMP_WORDS=(kel %s --); COMP_CWORD=2; _kel; echo "${COMPREPLY[@]}"'
                done = subprocess.run(["bash", "-c", script % (COMPLETION, command)],
                                      capture_output=True, text=True)
                # Besides its own, every command takes --help, --quiet and --verbose.
                self.assertEqual(sorted(done.stdout.split()),
                                 sorted(options + ["--help", "--quiet", "--verbose"]))
                for option in ("--quiet", "--verbose"):
                    self.assertIn(option, manual)
                # Only the commands that send a key explain where it comes from.
                self.assertEqual("KEL_API_KEY" in own, "--key-file" in options, own)

    def test_version_names_the_project_version_and_the_service(self):
        self.assertRegex(kel_out("--version"),
                         r"^kel %s \(the library sends to https?://[^ ]+\)\n$" % re.escape(VERSION))


class MisuseTest(unittest.TestCase):
    def test_a_wrong_command_line_is_told_what_is_wrong(self):
        folder = h.temp_folder(self)
        comments = os.path.join(folder, "keys")
        with open(comments, "w") as out:
            out.write("# no key yet\n\n")
        cases = [
            ([], "no command"),
            (["frobnicate"], "unknown command frobnicate"),
            (["record"], "missing operand OUT.wav"),
            (["upload", "a.wav"], "missing operand REPLY"),
            (["download"], "missing operand URL"),
            (["status", "a", "b"], "extra operand b"),
            (["transcribe", "x"], "extra operand x"),
            (["help", "record", "upload"], "extra operand upload"),
            (["help", "nope"], "unknown command nope"),
            (["record", "x.wav", "--wait", "1"], "takes no --wait"),
            (["record", "x.wav", "--bogus"], "unknown option --bogus"),
            (["transcribe", "--seconds"], "--seconds needs a value"),
            (["transcribe", "--seconds", "0"], "--seconds takes"),
            (["transcribe", "--wav", "a.wav", "--seconds", "2"], "not both"),
            (["result", "j", "--wait", "soon"], "--wait takes"),
            (["upload", "a", "b", "--key-file", os.path.join(folder, "none")], "cannot be read"),
            (["upload", "a", "b", "--key-file", comments], "holds no key"),
            (["upload", "a", "b", "--key", "secret"], "never taken on the command line"),
            (["record", "x.wav", "--json"], "takes no --json"),
            (["status", "j", "--retry-max-time", "soon"], "--retry-max-time takes"),
            (["status", "j", "-q", "-v"], "not both"),
            (["listen", "--service", "ftp://speech.example"], "no http or https URL"),
            (["listen"], "holds a control character", "a\r\nX-Injected: 1"),
        ]
        for args, message, *key in cases:
            with self.subTest(args=args):
                done = h.run_plain(args, env={"KEL_API_KEY": key[0] if key else "k"})
                self.assertEqual(done.returncode, 2, done.stderr)
                errors = done.stderr.decode()
                self.assertIn(message, errors)
                if args and args[0] in ("record", "upload", "download", "status", "transcribe"):
                    self.assertIn("usage: kel %s" % args[0], errors)


if __name__ == "__main__":
    unittest.main()
