"""The quick start of the package's README, run as it stands: its host and its client talk to each
other, the host finding the library where the README says the build puts it and the client needing
none, and Ctrl-C ends the waiting host at once."""

import os
import queue
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from hostproc import PACKAGE_ROOT, reserve_port, require_library

README = os.path.join(PACKAGE_ROOT, "README.md")
README_PORT = "47800"
LINE_TIMEOUT = 10.0
INTERRUPT_LIMIT = 2.0
# A fenced block whose first line is a comment naming its file: "# host.py: ..." or "; host.ini: ...".
BLOCK = re.compile(r"```(?:python|ini)\n([#;] (\w+\.(?:py|ini))\b[^\n]*\n.*?)```", re.S)
PRINTED = re.compile(r"the client prints\s+`([^`]+)`")
# The host's command: the library's place in the build folder that the repository's commands make.
HOST_COMMAND = re.compile(r'```sh\nHALVO_SERVER_LIBRARY="\$PWD/build/([^"]+)" V/bin/python host\.py\n```')
RUN_TESTS = os.path.join(PACKAGE_ROOT, "..", "..", "scripts", "run-tests.sh")


def readme():
    with open(README, encoding="utf-8") as text:
        return text.read()


class Program:
    """One of the quick start's files run with this interpreter, its stdout readable line by line."""

    def __init__(self, directory, name, library):
        self.lines = queue.Queue()
        self.stderr_path = os.path.join(directory, name + ".stderr")
        environment = {key: value for key, value in os.environ.items() if key != "HALVO_SERVER_LIBRARY"}
        if library is not None:
            environment["HALVO_SERVER_LIBRARY"] = library
        with open(self.stderr_path, "w", encoding="utf-8") as stderr:
            self.process = subprocess.Popen([sys.executable, name], cwd=directory, stdout=subprocess.PIPE,
                                            stderr=stderr, text=True, env=environment)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def line(self):
        try:
            return self.lines.get(timeout=LINE_TIMEOUT)
        except queue.Empty:
            return None

    def end(self):
        try:
            return self.process.wait(timeout=LINE_TIMEOUT)
        finally:
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait(timeout=LINE_TIMEOUT)
            self.process.stdout.close()

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as stderr:
            return stderr.read()


class QuickStartTest(unittest.TestCase):
    def setUp(self):
        require_library()
        text = readme()
        self.files = {name: block for block, name in BLOCK.findall(text)}
        self.printed = PRINTED.search(text).group(1)
        self.library = self.readme_library(text)
        self.assertEqual(sorted(self.files), ["client.py", "host.ini", "host.py"])
        for name, text in self.files.items():
            with self.subTest(name=name):
                self.assertLessEqual(len(text.strip().splitlines()), 10)
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        port, reservation = reserve_port()
        self.addCleanup(reservation.close)
        self.port = str(port)
        for name, text in self.files.items():
            with open(os.path.join(self.tmp.name, name), "w", encoding="utf-8") as out:
                out.write(text.replace(README_PORT, self.port))

    def readme_library(self, text):
        """The library at the README's place, in the build folder under test (named otherwise in
        sanitizer and packaging builds)."""
        command = HOST_COMMAND.search(text)
        self.assertIsNotNone(command, "the quick start gives the host's command with the library's place")
        with open(RUN_TESTS, encoding="utf-8") as script:
            self.assertIn("HALVO_BUILD_DIR:-build}", script.read(), "the README's commands build into build/")
        tested = os.environ["HALVO_SERVER_LIBRARY"]
        build_dir = os.path.dirname(os.path.dirname(tested))
        self.assertEqual(os.path.basename(os.path.dirname(tested)), "server")
        library = os.path.join(build_dir, command.group(1))
        self.assertTrue(os.path.exists(library), library)
        self.assertEqual(os.path.realpath(library), os.path.realpath(tested))
        return library

    def test_the_host_and_the_client_talk(self):
        host = Program(self.tmp.name, "host.py", self.library)
        self.assertEqual(host.line(), "serving on port " + self.port)
        client = Program(self.tmp.name, "client.py", None)
        self.assertEqual(client.line(), self.printed)
        self.assertEqual(client.end(), 0)
        self.assertEqual(host.end(), 0)

    def test_ctrl_c_ends_the_waiting_host_at_once(self):
        host = Program(self.tmp.name, "host.py", self.library)
        self.assertEqual(host.line(), "serving on port " + self.port)
        begin = time.monotonic()
        host.process.send_signal(signal.SIGINT)
        host.end()
        self.assertLess(time.monotonic() - begin, INTERRUPT_LIMIT)
        self.assertIn("KeyboardInterrupt", host.stderr())


if __name__ == "__main__":
    unittest.main()
