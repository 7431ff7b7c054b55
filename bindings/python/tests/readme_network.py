"""The main README's section "Running over a network" run as written, in an empty folder: its
openssl commands, its INI, the example host it starts and its client commands, halvo-client and
the Python client, each of which must get its answer over TLS with the client certificate.

Run on its own (it exits with 77 when there is no openssl command): HALVO_BUILD_DIR names the
build folder that stands for the README's build/."""

import glob
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

from hostproc import PACKAGE_ROOT, reserve_port

README = os.path.join(PACKAGE_ROOT, "..", "..", "README.md")
SECTION = re.compile(r"^## Running over a network\n(.*?)^## ", re.S | re.M)
FENCE = re.compile(r"^```(sh|ini|python)\n(.*?)^```", re.S | re.M)
# An INI or Python block names its file on its first line: "; host.ini: ..." or "# client.py: ...".
FILE_NAME = re.compile(r"[;#] (\w+\.(?:ini|py)):")
PRINTED = re.compile(r"which prints `([^`]+)`")
README_PORT = "47800"
README_BUILD = "../build/"
STEP_TIMEOUT = 60.0
LINE_TIMEOUT = 10.0
SKIPPED = 77


def section():
    with open(README, encoding="utf-8") as text:
        found = SECTION.search(text.read())
    if found is None:
        raise AssertionError("the README has no section \"Running over a network\"")
    return found.group(1)


class Host:
    """The README's host command run in the background, its stdout read line by line."""

    def __init__(self, command, directory):
        self.lines = queue.Queue()
        self.process = subprocess.Popen(["bash", "-c", "exec " + command], cwd=directory, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def expect(self, text):
        seen = []
        while True:
            try:
                line = self.lines.get(timeout=LINE_TIMEOUT)
            except queue.Empty:
                line = None
            if line is None:
                raise AssertionError("the host did not print %r: %s" % (text, seen))
            seen.append(line)
            if text in line:
                return

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=LINE_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=LINE_TIMEOUT)
        self.process.stdout.close()


class NetworkSectionTest(unittest.TestCase):
    def setUp(self):
        self.build = os.environ["HALVO_BUILD_DIR"]
        self.tmp = tempfile.TemporaryDirectory(prefix="hvnet")
        self.addCleanup(self.tmp.cleanup)
        port, reservation = reserve_port()
        self.addCleanup(reservation.close)
        self.port = str(port)
        text = section()
        self.blocks = [(kind, self.as_run(block)) for kind, block in FENCE.findall(text)]
        self.printed = PRINTED.search(text).group(1)

    def as_run(self, block):
        """The block with only the documented places replaced: the build folder and the port."""
        return block.replace(README_PORT, self.port).replace(README_BUILD, self.build.rstrip("/") + "/")

    def shell(self, script):
        done = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=self.tmp.name, capture_output=True,
                              text=True, timeout=STEP_TIMEOUT, check=False)
        self.assertEqual(done.returncode, 0, "%s\n%s%s" % (script, done.stdout, done.stderr))
        return done.stdout

    def test_the_section_runs_as_written(self):
        kinds = [kind for kind, _ in self.blocks]
        self.assertEqual(kinds, ["sh", "ini", "sh", "sh", "python"])
        (_, certificates), (_, ini), (_, host_command), (_, clients), (_, client_py) = self.blocks
        self.shell(certificates)
        for block in (ini, client_py):
            with open(os.path.join(self.tmp.name, FILE_NAME.match(block).group(1)), "w", encoding="utf-8") as out:
                out.write(block)
        host = Host(host_command.strip(), self.tmp.name)
        self.addCleanup(host.close)
        host.expect("serving")
        shown = self.shell(clients)
        self.assertIn("hello", shown)
        self.assertIn("time", shown)
        python = subprocess.run([sys.executable, FILE_NAME.match(client_py).group(1)], cwd=self.tmp.name,
                                capture_output=True, text=True, timeout=STEP_TIMEOUT, check=False)
        self.assertEqual((python.returncode, python.stdout.strip()), (0, self.printed), python.stderr)
        host.close()
        self.assertEqual(self.handshakes_with_the_client_certificate(), 3)

    def handshakes_with_the_client_certificate(self):
        count = 0
        for path in glob.glob(os.path.join(self.tmp.name, "logs", "*.log")):
            with open(path, encoding="utf-8", errors="replace") as log:
                count += sum("TLS handshake done" in line and "/CN=halvo client" in line for line in log)
        return count


if __name__ == "__main__":
    if shutil.which("openssl") is None:
        print("no openssl command: the README's network section is not run")
        sys.exit(SKIPPED)
    unittest.main()
