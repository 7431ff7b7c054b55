"""scripts/demo.sh run as a user runs it, on the binaries already built in $HALVO_BUILD_DIR."""
import glob
import os
import re
import signal
import socket
import subprocess
import tempfile
import time
import unittest

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts", "demo.sh")
# The script needs well under a second once the host died; the margin is for a loaded 2-core
# machine, and stays below the 30 s the script gives a host that neither serves nor dies.
DIED_HOST_LIMIT_S = 10


def run_demo(tmp, *args):
    """The demo's exit status, its output (stdout and stderr together) and how long it ran. Its
    temporary folders go into tmp; the demo runs in a session of its own so that a demo that hangs
    is stopped with the host it started."""
    start = time.monotonic()
    demo = subprocess.Popen([DEMO, "--no-build", *args], env=dict(os.environ, TMPDIR=tmp),
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True)
    try:
        output, _ = demo.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        os.killpg(demo.pid, signal.SIGKILL)
        output, _ = demo.communicate()
        raise AssertionError("the demo did not end within 60 s:\n" + output)
    return demo.returncode, output, time.monotonic() - start


class DemoTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def assert_served(self, status, output, port=None):
        self.assertEqual(status, 0, output)
        served = re.search(r"^== the example host serves on 127\.0\.0\.1:(\d+)$", output, re.M)
        self.assertIsNotNone(served, output)
        if port is not None:
            self.assertEqual(int(served.group(1)), port)
        self.assertIn('  s: str "hello"', output)
        self.assertIn('"params":{"s":"(STR)hello"}', output)
        self.assertIn("echo_host: stopped", output)
        # A run that worked leaves nothing behind.
        self.assertEqual(os.listdir(self.tmp.name), [])

    def test_port_taken(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            status, output, seconds = run_demo(self.tmp.name, str(taken.getsockname()[1]))
        self.assertNotEqual(status, 0, output)
        self.assertLess(seconds, DIED_HOST_LIMIT_S, output)
        # Seen dead while the demo waited, with its stderr and the reason from its log.
        self.assertIn("demo: the example host stopped (exit status 1) before it served", output)
        self.assertIn("echo_host: cannot start listening", output)
        self.assertRegex(output, r"ERROR Cannot listen on port \d+: The bound address is already in use")
        kept = re.search(r"kept in (\S+)$", output, re.M)
        self.assertIsNotNone(kept, output)
        logs = glob.glob(os.path.join(kept.group(1), "logs", "halvo_server.*.log"))
        self.assertEqual(len(logs), 1, output)
        with open(logs[0], encoding="utf-8") as log:
            self.assertIn("The bound address is already in use", log.read())

    def test_given_port(self):
        # Bound with address reuse and not listening, it keeps the port from others while the
        # host can still listen on it.
        with socket.socket() as reservation:
            reservation.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            reservation.bind(("127.0.0.1", 0))
            port = reservation.getsockname()[1]
            status, output, _ = run_demo(self.tmp.name, str(port))
        self.assert_served(status, output, port)

    def test_port_chosen_by_the_system(self):
        status, output, _ = run_demo(self.tmp.name)
        self.assert_served(status, output)


if __name__ == "__main__":
    unittest.main()
