"""The Python client held against the C++ reference client: each runs the same scenario against a
peer of its own, made the same way, and both must report the same outcome, message for message."""

import json
import os
import re
import subprocess
import unittest

from halvo_server import I32, I64
from halvo_server.client import Client, HandshakeError, HandshakeTimeout, ProtocolError

import wirevectors
import tlscerts
from hostproc import ECHO_HOST, SCENARIOS, HostProcess, require_library
from scriptedserver import ScriptedServer, answers, sends_then_answers
from test_client import (FakePeer, answer_garbage, close_at_once, first_exchange_only, stay_silent,
                         wrong_revision)

DRIVER_ENV = "HALVO_REFERENCE_DRIVER"
DRIVER_TIMEOUT = 60.0
HANDSHAKE_TIMEOUT = 1.0
PIPELINED = 50


def run_reference(scenario, port, argument="", options=()):
    return subprocess.run([os.environ[DRIVER_ENV], *options, scenario, str(port), argument], capture_output=True,
                          text=True, timeout=DRIVER_TIMEOUT, check=False)


def reference(scenario, port, argument="", options=()):
    """What the reference client reports for the scenario."""
    done = run_reference(scenario, port, argument, options)
    if done.returncode != 0:
        raise AssertionError("the reference client failed: " + done.stderr)
    return json.loads(done.stdout)


def answers_request(case):
    """Whether the case is an answer (RES), which the server sends to the client's first request;
    every other line of the table is the first the server sends."""
    return re.search(r'"type"\s*:\s*"RES"', case.get("json", "")) is not None


def script_of(case):
    line = wirevectors.line(case)
    return answers(line) if answers_request(case) else sends_then_answers(line)


def reference_takes(case):
    """Whether the reference client takes the case's line: as the answer to its one request, or
    as the first message."""
    with ScriptedServer(script_of(case)) as server:
        if answers_request(case):
            return run_reference("pipeline", server.port, "1").returncode == 0
        return run_reference("signal", server.port).returncode == 0


def python_takes(case):
    with ScriptedServer(script_of(case)) as server:
        try:
            if answers_request(case):
                python_answer(server.port)
            else:
                python_signal(server.port)
        except ProtocolError:
            return False
        return True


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


def python_pipeline(port, count, ssl_context=None):
    with Client("127.0.0.1", port, [1, 2, 3], timeout=10.0, ssl_context=ssl_context) as client:
        for k in range(count):
            client.send_request("n", pipelined_params(k))
        answers = [reported(client.receive()) for _ in range(count)]
        return {"version": client.version, "answers": answers}


def python_answer(port):
    with Client("127.0.0.1", port, [1, 2, 3], timeout=10.0) as client:
        client.request("n")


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

    # The table holds the lines on which both clients agree. Left out, as this client refuses
    # what the reference client takes: a number that is not whole where an integer is meant; one
    # that strict JSON has not but the server's reader has (-.5, 5., 01). An empty line this
    # client skips, the reference client refuses.
    def test_server_lines_are_taken_or_refused_alike(self):
        for case in wirevectors.cases(wirevectors.SERVER_LINES):
            with self.subTest(wirevectors.shown(case)):
                taken = case["verdict"] == "taken"
                self.assertEqual((python_takes(case), reference_takes(case)), (taken, taken))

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

    def test_both_clients_served_by_one_tls_host_with_the_same_certificate(self):
        tls = {"certificate": tlscerts.path("server.pem"), "private_key": tlscerts.path("server.key"),
               "client_ca": tlscerts.path("ca.pem")}
        options = ["--tls-ca", tlscerts.path("ca.pem"), "--tls-cert", tlscerts.path("client.pem"),
                   "--tls-key", tlscerts.path("client.key")]
        with HostProcess(ECHO_HOST, tls=tls) as host:
            host.expect("echo_host: serving")
            expected = reference("pipeline", host.port, str(PIPELINED), options)
            got = python_pipeline(host.port, PIPELINED, tlscerts.client_context(certificate="client"))
        # One host serves both in turn, so the server's own ids go on from the first link.
        for outcome in (expected, got):
            ids = [answer.pop(1) for answer in outcome["answers"]]
            self.assertEqual(ids, sorted(set(ids)))
            self.assertTrue(all(i % 2 == 0 for i in ids), ids)
        self.assertEqual(got, expected)
        self.assertEqual([answer[5]["k"] for answer in expected["answers"]], [["I32", k] for k in range(PIPELINED)])

    def test_a_signal_and_its_acknowledgement(self):
        expected, got = self.run_on_fresh_hosts(SCENARIOS, "READY", python_signal, "signal")
        self.assertEqual(got, expected)
        self.assertEqual(expected["signal"][:5], ["SIG", expected["signal"][1], 0, 3, "status"])
        self.assertEqual(expected["signal"][6]["big"], ["I64", -2**40])
        self.assertEqual(expected["done"][6], {"acknowledged": ["I32", 1]})


if __name__ == "__main__":
    unittest.main()
