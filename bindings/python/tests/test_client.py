"""The pure-Python client against real hosts of the library over loopback."""

import socket
import threading
import time
import unittest

from halvo_server import I32, I64
from halvo_server.client import (Client, ClientTimeout, ConnectionClosedError, HandshakeError, HandshakeTimeout,
                                 NoCommonVersionError, NotAServerError, RevisionMismatchError, decode_line,
                                 encode_line)

from hostproc import ECHO_HOST, SCENARIOS, HostProcess, require_library
from kindtable import MAPPED

KIND_TYPES = {"(I32)": I32, "(I64)": I64, "(STR)": str, "(BIN)": bytes}


def expected_type(wire):
    return KIND_TYPES[wire[:5]]


class FakePeer:
    """A loopback listener for one connection that runs `behave(connection)` and then closes it."""

    def __init__(self, behave):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(10.0)
        self.port = self.listener.getsockname()[1]
        self.behave = behave
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            connection, _ = self.listener.accept()
        except OSError:
            return
        with connection:
            connection.settimeout(10.0)
            try:
                self.behave(connection)
            except OSError:
                pass

    def close(self):
        self.listener.close()
        self.thread.join(timeout=15.0)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def read_line(connection):
    data = b""
    while not data.endswith(b"\n") and len(data) < 4096:
        chunk = connection.recv(1)
        if not chunk:
            break
        data += chunk
    return data


def close_at_once(connection):
    pass


def answer_garbage(connection):
    read_line(connection)
    connection.sendall(b"HTTP/1.0 400 Bad Request\r\n\r\n")


def stay_silent(connection):
    read_line(connection)
    time.sleep(2.0)


def first_exchange_only(connection):
    read_line(connection)
    connection.sendall(b"qiv_YQ\n")
    read_line(connection)


def wrong_revision(connection):
    read_line(connection)
    connection.sendall(b"qiv_YQ\n")
    read_line(connection)
    connection.sendall(encode_line(b"aqiv_1.0"))
    read_line(connection)


class WireTextTest(unittest.TestCase):
    def test_line_encoding_round_trips_and_accepts_either_alphabet(self):
        for payload in (b"a", b"a{}", b"\xfb\xff", b"a" + bytes(range(256))):
            with self.subTest(payload=payload):
                line = encode_line(payload)
                self.assertTrue(line.endswith(b"\n"))
                self.assertNotIn(b"=", line)
                self.assertEqual(decode_line(line), payload)
        self.assertEqual(decode_line(b"YQ==\r\n"), b"a")
        self.assertEqual(decode_line(b"+/8="), b"\xfb\xff")
        self.assertEqual(decode_line(b"-_8"), b"\xfb\xff")


class HandshakeFailureTest(unittest.TestCase):
    def test_a_peer_that_is_not_a_server_of_the_protocol(self):
        cases = [
            (close_at_once, NotAServerError, 1),
            (answer_garbage, NotAServerError, 1),
            (first_exchange_only, RevisionMismatchError, 2),
            (wrong_revision, RevisionMismatchError, 2),
            (stay_silent, HandshakeTimeout, 1),
        ]
        for behave, error, stage in cases:
            with self.subTest(peer=behave.__name__), FakePeer(behave) as peer:
                begin = time.monotonic()
                with self.assertRaises(error) as raised:
                    Client("127.0.0.1", peer.port, [1], timeout=1.0, keepalive=None)
                self.assertLess(time.monotonic() - begin, 8.0)
                self.assertIsInstance(raised.exception, HandshakeError)
                self.assertEqual(raised.exception.stage, stage)
                self.assertIn("exchange %d" % stage, str(raised.exception))

    def test_no_connection_at_all(self):
        with socket.socket() as unused:
            unused.bind(("127.0.0.1", 0))
            port = unused.getsockname()[1]
        with self.assertRaises(ConnectionRefusedError):
            Client("127.0.0.1", port, [1], timeout=1.0)


class ClientAgainstHostTest(unittest.TestCase):
    def setUp(self):
        require_library()

    def test_handshake_agrees_the_largest_common_version_or_names_none(self):
        with HostProcess(ECHO_HOST) as host:     # the host supports 1, 2, 3
            host.expect("echo_host: serving")
            with self.assertRaises(NoCommonVersionError) as raised:
                Client("127.0.0.1", host.port, [4, 9], timeout=5.0)
            self.assertEqual(raised.exception.versions, [4, 9])
            self.assertIn("-6", str(raised.exception))
            with Client("127.0.0.1", host.port, [1, 2, 5], timeout=5.0) as client:
                self.assertEqual(client.version, 2)
                self.assertEqual(host.expect("echo_host: client connected"), " (user protocol 2)")
            self.assertEqual(host.expect("echo_host: client gone"), ' (1 DISCONNECTED "Disconnected")')

    def test_every_kind_is_echoed_and_read_back_typed(self):
        with HostProcess(ECHO_HOST) as host:
            host.expect("echo_host: serving")
            with Client("127.0.0.1", host.port, [3], timeout=5.0) as client:
                self.assertEqual(client.version, 3)
                response = client.request("echo", {name: value for name, value, _ in MAPPED})
                self.assertEqual((response.type, response.version, response.name, response.err_code,
                                  response.err_text), ("RES", 3, "echo", 0, ""))
                self.assertEqual(sorted(response.params), sorted(name for name, _, _ in MAPPED))
                for name, value, wire in MAPPED:
                    with self.subTest(name=name):
                        got = response.params[name]
                        if isinstance(wire, list):
                            self.assertEqual(got, [bytes(v) if isinstance(v, bytearray) else v for v in value])
                            self.assertEqual([type(item) for item in got], [expected_type(w) for w in wire])
                        else:
                            self.assertEqual(got, bytes(value) if isinstance(value, bytearray) else value)
                            self.assertIs(type(got), expected_type(wire))
                self.assertLess(abs(client.request("time").params["epoch"] - time.time()), 60)

    def test_pipelined_requests_are_answered_in_order_and_acknowledged(self):
        with HostProcess(ECHO_HOST) as host:
            host.expect("echo_host: serving")
            with Client("127.0.0.1", host.port, [1, 2, 3], timeout=20.0) as client:
                ids = [client.send_request("n", {"k": k, "s": "x" * k}) for k in range(100)]
                self.assertEqual(len(set(ids)), 100)
                answers = [client.receive() for _ in ids]
                self.assertEqual([a.req_id for a in answers], ids)
                self.assertEqual([(a.params["k"], a.params["s"]) for a in answers],
                                 [(k, "x" * k) for k in range(100)])
                self.assertEqual(len({a.id for a in answers}), 100)
                self.assertTrue(all(client.acknowledged(request_id) for request_id in ids))

    def test_responses_and_signals_are_acknowledged_by_their_ids(self):
        with HostProcess(SCENARIOS, "undelivered") as host:
            self.assertFalse(host.expect_json("READY"))
            with Client("127.0.0.1", host.port, [1, 2], timeout=10.0) as client:
                response = client.request("ping", {"s": "hi"})
                self.assertEqual(response.params, {"s": "ok"})
                self.assertEqual(host.expect_json("SENT")[0], response.id)
                host.tell("go")
                self.assertFalse(host.expect_json("DELIVERED"))
                signal_id, _ = host.expect_json("SIGNALED")
                signal = client.next_signal(timeout=10.0)
                self.assertIsNotNone(signal)
                self.assertEqual((signal.type, signal.id, signal.name, signal.version), ("SIG", signal_id, "status", 2))
                host.tell("go")
                self.assertFalse(host.expect_json("SIGNAL_DELIVERED"))

    def test_waits_end_at_their_time_out(self):
        with HostProcess(ECHO_HOST) as host:
            host.expect("echo_host: serving")
            with Client("127.0.0.1", host.port, [1], timeout=5.0) as client:
                for call in (lambda: client.response(999, timeout=0.3), lambda: client.receive(timeout=0.3)):
                    begin = time.monotonic()
                    with self.assertRaises(ClientTimeout):
                        call()
                    self.assertLess(time.monotonic() - begin, 3.0)
                begin = time.monotonic()
                self.assertIsNone(client.next_signal(timeout=0.3))
                self.assertGreaterEqual(time.monotonic() - begin, 0.25)
                # The link still works after the time-outs.
                self.assertEqual(client.request("e", {"v": 1}).params, {"v": 1})

    def test_keep_alives_hold_an_idle_link_open(self):
        # The server drops a client after 12 s without a line from it.
        with HostProcess(ECHO_HOST) as host:
            host.expect("echo_host: serving")
            with Client("127.0.0.1", host.port, [1], timeout=5.0) as client:
                host.expect("echo_host: client connected")
                time.sleep(14.0)
                self.assertEqual(client.request("e", {"v": 2}).params, {"v": 2})
            with Client("127.0.0.1", host.port, [1], timeout=5.0, keepalive=None) as silent:
                host.expect("echo_host: client connected")
                with self.assertRaises(ConnectionClosedError):
                    silent.receive(timeout=30.0)


if __name__ == "__main__":
    unittest.main()
