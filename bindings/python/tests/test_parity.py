"""The Python client held against the C++ reference client: each runs the same scenario against a
peer of its own, made the same way, and both must report the same outcome, message for message."""

import json
import os
import subprocess
import unittest

from halvo_server import I32, I64
from halvo_server.client import Client, HandshakeError, HandshakeTimeout, ProtocolError

from hostproc import ECHO_HOST, SCENARIOS, HostProcess, require_library
from scriptedserver import ScriptedServer, json_line, sends_then_answers, sig, text_line
from test_client import (FakePeer, answer_garbage, close_at_once, first_exchange_only, stay_silent,
                         wrong_revision)

DRIVER_ENV = "HALVO_REFERENCE_DRIVER"
DRIVER_TIMEOUT = 60.0
HANDSHAKE_TIMEOUT = 1.0
PIPELINED = 50


def run_reference(scenario, port, argument=""):
    return subprocess.run([os.environ[DRIVER_ENV], scenario, str(port), argument], capture_output=True,
                          text=True, timeout=DRIVER_TIMEOUT, check=False)


def reference(scenario, port, argument=""):
    """What the reference client reports for the scenario."""
    done = run_reference(scenario, port, argument)
    if done.returncode != 0:
        raise AssertionError("the reference client failed: " + done.stderr)
    return json.loads(done.stdout)


def reference_takes(line):
    """Whether the reference client takes the line as the server's first message."""
    with ScriptedServer(sends_then_answers(line)) as server:
        return run_reference("signal", server.port).returncode == 0


def python_takes(line):
    with ScriptedServer(sends_then_answers(line)) as server:
        try:
            python_signal(server.port)
        except ProtocolError:
            return False
        return True


def signal_text(members):
    return text_line('{"qiv":"2.0","type":"SIG","ver":1,"name":"s"%s}' % members)


# Lines that the server's reader takes (True) or refuses, each for a reason of its own. A number
# that is not whole where an integer is meant is left out: the reference client truncates it,
# this client refuses it.
SIGNAL_LINES = [
    ("plain", json_line(sig()), True),
    ("without_name", json_line(sig(name=None)), False),
    ("without_ver", json_line(sig(ver=None)), False),
    ("without_id", json_line(sig(id=None)), True),
    ("id_a_string", json_line(sig(id="2")), False),
    ("id_past_the_double_range", signal_text(',"id":1e999'), False),
    ("id_beyond_int32", signal_text(',"id":1e10'), True),
    ("params_a_string", json_line(sig(params="x")), False),
    ("params_an_array", json_line(sig(params=[])), False),
    ("type_lower_case", json_line(sig(type="sig")), False),
    ("qiv_other", json_line(sig(qiv="2.1")), False),
    ("nested_as_deep_as_the_bound", signal_text(',"params":{"p":%s}' % ("[" * 98 + "]" * 98)), True),
    ("nested_one_level_past_the_bound", signal_text(',"params":{"p":%s}' % ("[" * 99 + "]" * 99)), False),
    ("lone_surrogate_escape", json_line(sig(name="\ud800")), False),
    ("surrogate_pair_escape", json_line(sig(name="\U0001f600")), True),
    ("text_after_the_object", text_line(json.dumps(sig()) + "[[["), True),
    ("unknown_members", json_line(sig(x=[{}], err_code="x")), True),
    ("nan_in_an_unknown_member", json_line(sig(x=float("nan"))), False),
]


def typed(value):
    """A value as the reference client reports it: [KIND, value], lists item by item."""
    if isinstance(value, list):
        return [typed(item) for item in value]
    if isinstance(value, I64):
        return ["I64", int(value)]
    if isinstance(value, I32):
        return ["I32", int(value)]
    if isinstance(value, bytes):
        return ["BIN", value.hex()]
    return ["STR", value]


def reported(message):
    return [message.type, message.id, message.req_id, message.version, message.name, message.err_code,
            {name: typed(value) for name, value in message.params.items()}]


def handshake_outcome(error):
    if error is None:
        return "ok"
    if isinstance(error, HandshakeTimeout):
        return "timeout"
    return "unexpected" if "unexpected" in str(error) else "closed"


def python_handshake(port, versions):
    try:
        with Client("127.0.0.1", port, versions, timeout=HANDSHAKE_TIMEOUT, keepalive=None) as client:
            return {"outcome": "ok", "exchange": 0, "version": client.version}
    except HandshakeError as error:
        return {"outcome": handshake_outcome(error), "exchange": error.stage, "version": 0}


def pipelined_params(k):
    return {"k": I32(k), "s": "item %d" % k, "b": bytes([k % 256]) * 3}


def python_pipeline(port, count):
    with Client("127.0.0.1", port, [1, 2, 3], timeout=10.0) as client:
        for k in range(count):
            client.send_request("n", pipelined_params(k))
        answers = [reported(client.receive()) for _ in range(count)]
        return {"version": client.version, "answers": answers}


def python_signal(port):
    with Client("127.0.0.1", port, [1, 2, 3], timeout=10.0) as client:
        signal = client.receive()
        return {"signal": reported(signal), "done": reported(client.request("done"))}


class ParityTest(unittest.TestCase):
    def setUp(self):
        if not os.environ.get(DRIVER_ENV):
            self.skipTest(DRIVER_ENV + " names no reference client driver")
        require_library()

    def test_handshake_failures_are_told_apart_alike(self):
        cases = [
            (close_at_once, "closed", 1),
            (answer_garbage, "unexpected", 1),
            (first_exchange_only, "closed", 2),
            (wrong_revision, "unexpected", 2),
            (stay_silent, "timeout", 1),
        ]
        for behave, outcome, exchange in cases:
            with self.subTest(peer=behave.__name__):
                with FakePeer(behave) as peer:
                    expected = reference("handshake", peer.port, "1")
                with FakePeer(behave) as peer:
                    self.assertEqual(python_handshake(peer.port, [1]), expected)
                self.assertEqual(expected, {"outcome": outcome, "exchange": exchange, "version": 0})

    def test_lines_are_taken_or_refused_alike(self):
        for name, line, taken in SIGNAL_LINES:
            with self.subTest(line=name):
                self.assertEqual((python_takes(line), reference_takes(line)), (taken, taken))

    def test_versions_against_a_real_host(self):
        cases = [("9", "closed", 3, 0), ("1,2,5", "ok", 0, 2), ("3", "ok", 0, 3)]
        for versions, outcome, exchange, agreed in cases:
            with self.subTest(versions=versions), HostProcess(ECHO_HOST) as host:
                host.expect("echo_host: serving")
                expected = reference("handshake", host.port, versions)
                self.assertEqual(python_handshake(host.port, [int(v) for v in versions.split(",")]), expected)
                self.assertEqual(expected, {"outcome": outcome, "exchange": exchange, "version": agreed})

    def run_on_fresh_hosts(self, script, ready, python_side, *reference_args):
        """The scenario against two hosts started alike: one for each client, so that the ids match."""
        outcomes = []
        for run in (lambda port: reference(reference_args[0], port, *reference_args[1:]), python_side):
            with HostProcess(script, *([] if script == ECHO_HOST else ["signal_then_done"])) as host:
                host.expect(ready)
                outcomes.append(run(host.port))
        return outcomes

    def test_pipelined_requests(self):
        expected, got = self.run_on_fresh_hosts(ECHO_HOST, "echo_host: serving",
                                                lambda port: python_pipeline(port, PIPELINED),
                                                "pipeline", str(PIPELINED))
        self.assertEqual(got, expected)
        answers = expected["answers"]
        self.assertEqual([answer[2] for answer in answers], list(range(1, 2 * PIPELINED, 2)))
        self.assertEqual([answer[6]["k"] for answer in answers], [["I32", k] for k in range(PIPELINED)])

    def test_a_signal_and_its_acknowledgement(self):
        expected, got = self.run_on_fresh_hosts(SCENARIOS, "READY", python_signal, "signal")
        self.assertEqual(got, expected)
        self.assertEqual(expected["signal"][:5], ["SIG", expected["signal"][1], 0, 3, "status"])
        self.assertEqual(expected["signal"][6]["big"], ["I64", -2**40])
        self.assertEqual(expected["done"][6], {"acknowledged": ["I32", 1]})


if __name__ == "__main__":
    unittest.main()
