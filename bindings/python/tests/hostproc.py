"""Child host processes for the tests: each one owns the library context of its own process."""

import json
import os
import queue
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ECHO_HOST = os.path.join(PACKAGE_ROOT, "examples", "echo_host.py")
SCENARIOS = os.path.join(PACKAGE_ROOT, "tests", "scenarios.py")
LINE_TIMEOUT = 10.0


def require_library():
    """Skips the test when no library was named and none can be found; a named one must load."""
    from halvo_server import HalvoError, _native
    try:
        _native.library()
    except HalvoError as error:
        if os.environ.get(_native.LIBRARY_ENV):
            raise
        raise unittest.SkipTest(str(error))


def reserve_port():
    """A free port and the socket that keeps it bound, without listening, until closed.

    It is bound on the wildcard address of IPv6 and IPv4 with address reuse: the host can still
    listen on it, while no other process gets the port in between, neither by binding port 0 on
    any local address nor as a client's local port."""
    reservation = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    reservation.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    reservation.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    reservation.bind(("::", 0))
    return reservation.getsockname()[1], reservation


def write_ini(directory, port, tls=None):
    """The host's configuration; tls, when given, is its [tls] section as a dict of keys."""
    path = os.path.join(directory, "host.ini")
    with open(path, "w", encoding="utf-8") as ini:
        ini.write("[network]\nhost=127.0.0.1\nport=%d\n[log]\nlog_dir=%s\n"
                  % (port, os.path.join(directory, "logs")))
        if tls is not None:
            ini.write("[tls]\n" + "".join("%s=%s\n" % item for item in tls.items()))
    return path


class HostProcess:
    """A Python script run in a child process, with its stdout lines readable under a time limit."""

    def __init__(self, script, *args, tls=None):
        self.tmp = tempfile.TemporaryDirectory()
        self.port, self.reservation = reserve_port()
        self.ini = write_ini(self.tmp.name, self.port, tls)
        self.stderr_path = os.path.join(self.tmp.name, "stderr.txt")
        self.lines = queue.Queue()
        with open(self.stderr_path, "wb") as stderr:
            self.process = subprocess.Popen(
                [sys.executable, script, *args, self.ini], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=stderr, cwd=self.tmp.name)
        self.reader = threading.Thread(target=self._read_stdout, daemon=True)
        self.reader.start()

    def _read_stdout(self):
        for raw in self.process.stdout:
            self.lines.put(raw.decode("utf-8", "replace").rstrip("\n"))
        self.lines.put(None)

    def expect(self, prefix, timeout=LINE_TIMEOUT):
        """The rest of the first line that starts with prefix (earlier lines are skipped)."""
        while True:
            try:
                line = self.lines.get(timeout=timeout)
            except queue.Empty:
                raise AssertionError("no line starting with %r within %s s" % (prefix, timeout)) from None
            if line is None:
                raise AssertionError("the host ended before %r: %s" % (prefix, self.stderr()))
            if line.startswith(prefix):
                return line[len(prefix):]

    def expect_json(self, key, timeout=LINE_TIMEOUT):
        """The value of a scenario's "KEY json" line."""
        return json.loads(self.expect(key + " ", timeout))

    def tell(self, line):
        self.process.stdin.write((line + "\n").encode("utf-8"))
        self.process.stdin.flush()

    def tell_json(self, value):
        self.tell(json.dumps(value))

    def signal(self, signo):
        os.kill(self.process.pid, signo)

    def wait(self, timeout=LINE_TIMEOUT):
        return self.process.wait(timeout=timeout)

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as stderr:
            return stderr.read()

    def close(self):
        try:
            if self.process.poll() is None:
                os.kill(self.process.pid, signal.SIGKILL)
                self.process.wait(timeout=LINE_TIMEOUT)
        finally:
            self.reader.join(timeout=LINE_TIMEOUT)
            self.process.stdin.close()
            self.process.stdout.close()
            self.reservation.close()
            self.tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
