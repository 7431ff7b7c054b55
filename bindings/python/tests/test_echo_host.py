"""The example echo host, run as its own process and driven over loopback."""

import re
import signal
import time
import unittest

from hostproc import ECHO_HOST, HostProcess, require_library
from wireclient import WireClient

EVERY_KIND = {
    "i": "(I32)-5",
    "l": "(I64)5",
    "s": "(STR)h\u00e9llo \"\u6f22\" / \\",
    "b": "(BIN)AAEC/w==",
    "text": "(STR)",
    "data": "(BIN)",
    "count": [],
    "tags": ["(STR)a", "(STR)"],
    "value": "(I64)-9000000000",
    "values": ["(I32)1", "(I64)2", "(STR)x", "(BIN)eHl6"],
    "\u00e9\u6f22": "(STR)x",
    "": "(I32)0",
}


class EchoHostTest(unittest.TestCase):
    def setUp(self):
        require_library()

    def test_requests_are_echoed_with_their_kinds(self):
        with HostProcess(ECHO_HOST) as host:
            self.assertEqual(host.expect("echo_host: serving on port "), "%d, library 3.0.0; Ctrl-C stops" % host.port)
            with WireClient(host.port) as client:
                self.assertEqual(client.handshake([1, 2, 5]), 2)
                self.assertEqual(host.expect("echo_host: client connected"), " (user protocol 2)")
                ping = client.request(3, "ping", {"s": "(STR)hi"})
                self.assertEqual((ping["id"], ping["ver"], ping["name"], ping["params"]),
                                 (2, 2, "ping", {"s": "(STR)hi"}))
                # Any name comes back; values that no reader reads cannot be rebuilt and are left out.
                kindless = {"n": 7, "o": {"i": "(I32)1"}, "u": "(XYZ)1", "m": ["(I32)1", 2], "\u0000": "(I32)1"}
                echo = client.request(5, "echo", dict(EVERY_KIND, any_name="(I32)1", **kindless))
                self.assertEqual((echo["id"], echo["err_code"], echo["err_text"]), (4, 0, ""))
                self.assertEqual(echo["params"], dict(EVERY_KIND, any_name="(I32)1"))
            self.assertEqual(host.expect("echo_host: client gone"), ' (1 DISCONNECTED "Disconnected")')

    def test_time_request_gets_the_time(self):
        with HostProcess(ECHO_HOST) as host:
            host.expect("echo_host: serving")
            with WireClient(host.port) as client:
                client.handshake()
                params = client.request(3, "time")["params"]
        self.assertRegex(params["time"], r"^\(STR\)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d[+-]\d{4}$")
        epoch = re.fullmatch(r"\(I64\)(\d+)", params["epoch"])
        self.assertIsNotNone(epoch)
        self.assertLess(abs(int(epoch.group(1)) - time.time()), 60)

    def test_stops_cleanly_on_interrupt_and_terminate(self):
        for signo in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signo.name), HostProcess(ECHO_HOST) as host:
                host.expect("echo_host: serving")
                with WireClient(host.port) as client:
                    client.handshake()
                    host.expect("echo_host: client connected")
                    host.signal(signo)
                    self.assertEqual(host.expect("echo_host: client gone"), ' (0 STOPPED "")')
                    host.expect("echo_host: stopped")
                    self.assertEqual(host.wait(), 0)


if __name__ == "__main__":
    unittest.main()
