"""The Server API end to end: each scenario runs a host in a child process of its own."""

import signal
import time
import unittest

from halvo_server import COUNTER_NAMES, _native
from hostproc import SCENARIOS, HostProcess, require_library
from kindtable import MAPPED
from wireclient import WireClient

VALUE = {"value": None}
HALVO_ERROR = {"error": "HalvoError"}

REQUEST_PARAMS = {
    "i": "(I32)5", "l": "(I64)-9000000000", "s": "(STR)h\u00e9", "b": "(BIN)AAEC/w==",
    "tags": ["(STR)a", "(STR)b"], "values": ["(I32)1", "(STR)x"], "n": 42, "bad": "(I32)abc", "e": [],
    "ai": ["(I32)1", "(I32)-2"], "al": ["(I64)9000000000"], "ab": ["(BIN)AA==", "(BIN)"], "o": {"i": "(I32)1"},
    "u": "(XYZ)1", "m": ["(I32)1", 2], "\u00e9": "(STR)", "\u0000": "(I32)1",
}
# The names the copied message lists: all but the one with a NUL, which no reader reaches.
LISTED = ["ab", "ai", "al", "b", "bad", "e", "i", "l", "m", "n", "o", "s", "tags", "u", "values", "\u00e9"]

# (reader call on the REQ above, its outcome)
READS = [
    (["get_i32", "i"], {"value": 5}),
    (["get_i64", "l"], {"value": -9000000000}),
    (["get_str", "s"], {"value": "h\u00e9"}),
    (["get_bytes", "b"], {"value": ["BIN", "000102ff"]}),
    (["get_array", "tags", "STR"], {"value": ["a", "b"]}),
    (["get_array", "e", "I32"], {"value": []}),
    (["get_param", "values"], {"value": [["I32", 1], "x"]}),
    (["get_param", "l"], {"value": ["I64", -9000000000]}),
    (["get_i32", "bad"], {"value": 0}),
    (["get_i32", "missing"], {"error": "KeyError"}),
    (["get_param", "ai"], {"value": [["I32", 1], ["I32", -2]]}),
    (["get_param", "al"], {"value": [["I64", 9000000000]]}),
    (["get_array", "ab", "BIN"], {"value": [["BIN", "00"], ["BIN", ""]]}),
    (["get_str", "\u00e9"], {"value": ""}),
    (["get_i32", "n"], {"error": "TypeError"}),
    (["get_param", "n"], {"error": "TypeError"}),
    (["get_param", "o"], {"error": "TypeError"}),
    (["get_param", "u"], {"error": "TypeError"}),
    (["get_param", "m"], {"error": "TypeError"}),
    (["get_array", "m", "I32"], {"error": "TypeError"}),
    (["get_param", "\u0000"], {"error": "ValueError"}),
    (["get_array", "missing", "STR"], {"error": "KeyError"}),
    (["get_i32", "s"], {"error": "TypeError"}),
    # A wider reader takes the narrower kind: an I32 read as I64, I32 items as an I64 array.
    (["get_i64", "i"], {"value": 5}),
    (["get_array", "ai", "I64"], {"value": [1, -2]}),
    (["get_i32", "l"], {"error": "TypeError"}),
    (["get_array", "al", "I32"], {"error": "TypeError"}),
    (["get_i32", "tags"], {"error": "TypeError"}),
    (["get_array", "i", "I32"], {"error": "TypeError"}),
    (["get_array", "values", "I32"], {"error": "TypeError"}),
    (["get_array", "tags", "XYZ"], {"error": "ValueError"}),
]


def no_context_value(name):
    """What a C function gives without a context when called by the closed scenario."""
    fixed = {
        "hvs_get_error_code_description": "Generic error",
        "hvs_get_library_version": 30000,
        "halvo_get_library_version": "3.0.0",
        "hvs_stop": None, "hvs_cleanup": None, "hvs_msgin_clear": None,
        "hvs_msgin_count": 0, "hvs_get_connection_state": 0, "hvs_get_listen_port": 0,
        # Called right after hvs_get_error_code_description, which leaves the code of the call before.
        "hvs_get_last_error": 100,
        "hvs_msgin_type": 0, "hvs_msgin_id": 0, "hvs_msgin_version": 0,
        "hvs_msgin_command": None, "hvs_msgin_error_text": None,
        # The counters outlive the context; index 1 counts refused addresses, none here.
        "hvs_get_counter": 0,
    }
    if name in fixed:
        return fixed[name]
    if name.startswith("hvs_msgin_get_") and name != "hvs_msgin_get_next":
        return None if _native.FUNCTIONS[name][0] is _native.buffer else 0
    return -1


def no_context_outs(name):
    restype, args = _native.FUNCTIONS[name]
    outs = args.count(_native.i32_ptr)
    if name.startswith("hvs_msgin_get_") and name != "hvs_msgin_get_next":
        # A size (the first out-parameter of a buffer reader) becomes 0, an error code -1.
        return [0, -1][:outs] if restype is _native.buffer else [-1] * outs
    # Version array, connection version and message id are left as they were.
    return [77] * outs


def send_request(client, request_id, name):
    """Sends a REQ without parameters and checks its ACK."""
    client.send({"qiv": "2.0", "type": "REQ", "id": request_id, "ver": client.version, "name": name, "params": {}})
    ack = client.receive()
    assert (ack["type"], ack["req_id"]) == ("ACK", request_id), ack


class ServerTest(unittest.TestCase):
    def setUp(self):
        require_library()

    def assert_raised(self, raised, kind, *parts):
        """raised is what a scenario's why() gave: the error's class and text, or None."""
        self.assertIsNotNone(raised, "no %s was raised" % kind)
        self.assertEqual(raised[0], kind)
        for part in parts:
            self.assertIn(part, raised[1])

    def test_wait_times_out_wakes_on_arrival_and_on_stop(self):
        with HostProcess(SCENARIOS, "wait") as host:
            count, elapsed = host.expect_json("TIMEOUT")
            self.assertEqual(count, 0)
            self.assertGreaterEqual(elapsed, 0.25)
            host.expect("WAITING")
            time.sleep(0.5)
            with WireClient(host.port) as client:
                client.handshake()
                count, elapsed = host.expect_json("WOKE")
            self.assertGreaterEqual(count, 1)
            self.assertGreaterEqual(elapsed, 0.4)
            self.assertLess(elapsed, 10)
            self.assertEqual(host.expect_json("STOP_WOKE"), [[0], False])

    def test_ctrl_c_interrupts_a_wait_without_time_out(self):
        with HostProcess(SCENARIOS, "interrupt") as host:
            host.expect("WAITING")
            time.sleep(0.5)
            begin = time.monotonic()
            host.signal(signal.SIGINT)
            code = host.wait()
            self.assertLess(time.monotonic() - begin, 5)
            self.assertIn(code, (1, -signal.SIGINT))
            self.assertIn("KeyboardInterrupt", host.stderr())
            self.assertNotIn("RETURNED", host.stderr())

    def test_link_notices_are_typed_events(self):
        with HostProcess(SCENARIOS, "links") as host:
            self.assertEqual(host.expect_json("COUNTERS_BEFORE"), dict.fromkeys(COUNTER_NAMES, 0))
            host.expect("READY")
            with WireClient(host.port) as client:
                self.assertEqual(client.handshake([1, 2, 5]), 2)
                self.assertEqual(host.expect_json("UP"), ["LinkUp", "LNK", 2, True])
            kind, type_name, code, text, same = host.expect_json("DOWN")
            self.assertEqual((kind, type_name, code, same), ("LinkDown", "BRK", "DISCONNECTED", True))
            self.assertTrue(text)
            with WireClient(host.port) as client:
                self.assertEqual(client.handshake([1]), 1)
                self.assertEqual(host.expect_json("UP"), ["LinkUp", "LNK", 1, True])
                kind, type_name, code, text, same = host.expect_json("DOWN")
            self.assertEqual((kind, type_name, code, same), ("LinkDown", "BRK", "STOPPED", True))
            self.assertIsInstance(text, str)
            counters = host.expect_json("COUNTERS")
        self.assertEqual(list(counters), list(COUNTER_NAMES))
        self.assertGreater(counters.pop("bytes_received"), 0)
        self.assertGreater(counters.pop("bytes_written"), 0)
        self.assertEqual({name: value for name, value in counters.items() if value},
                         {"connections_admitted": 2, "links_disconnected": 1, "links_stopped": 1})

    def test_an_answer_for_an_ended_connection_is_refused(self):
        with HostProcess(SCENARIOS, "ended_connection") as host:
            host.expect("READY")
            with WireClient(host.port) as first:
                first.handshake([1])
                first.send({"qiv": "2.0", "type": "REQ", "id": 1, "ver": 1, "name": "late", "params": {}})
                self.assertEqual(first.receive()["type"], "ACK")
                host.expect("TAKEN")
            with WireClient(host.port) as second:
                second.handshake([1])
                host.tell("reconnected")
                kind, text = host.expect_json("ANSWER")
                self.assertEqual(kind, "StaleMessageError")
                self.assertIn("connection has ended", text)
                # The next client's request 1 gets no answer that is not its own.
                self.assertEqual(host.expect_json("SIGNAL"), {"value": 2})
                signal = second.receive()
                self.assertEqual((signal["type"], signal["name"], signal["id"]), ("SIG", "after", 2))

    def test_messages_iterates_until_idle_or_stop(self):
        with HostProcess(SCENARIOS, "iterate") as host:
            host.expect("READY")
            with WireClient(host.port) as client:
                self.assertEqual(client.handshake([2]), 2)
                for name in ("a", "b"):
                    self.assertEqual(client.request(2, name, {})["params"], {"echo": "(STR)" + name})
            items = [host.expect_json("ITEM") for _ in range(4)]
            self.assertEqual(items, [["LinkUp", "LNK", ""], ["Message", "REQ", "a"], ["Message", "REQ", "b"],
                                     ["LinkDown", "BRK", ""]])
            self.assertGreaterEqual(host.expect_json("IDLE_END"), 0.9)
            seen, elapsed = host.expect_json("STOP_END")
            self.assertEqual(seen, [])
            self.assertGreaterEqual(elapsed, 0.4)
            self.assertEqual(host.wait(), 0)

    def test_amessages_cancels_cleanly_and_the_server_goes_on(self):
        with HostProcess(SCENARIOS, "asyncio") as host:
            host.expect("READY")
            with WireClient(host.port) as client:
                self.assertEqual(client.handshake([3]), 3)
                self.assertEqual(host.expect_json("ITEM"), ["LinkUp", "LNK"])
                # Cancelled while it waits: it ends promptly.
                host.tell("cancel")
                cancelled, elapsed = host.expect_json("CANCELLED")
                self.assertTrue(cancelled)
                self.assertLess(elapsed, 2)
                response = client.request(3, "after", {})
                self.assertEqual(response["params"], {"echo": "(STR)after"})
                self.assertEqual(host.expect_json("AFTER"), response["id"])
                seen, idle = host.expect_json("IDLE")
            self.assertEqual(seen, [])
            self.assertGreaterEqual(idle, 0.45)
            self.assertLess(idle, 5)
            self.assertEqual(host.wait(), 0)

    def test_undelivered_until_the_client_acknowledges(self):
        with HostProcess(SCENARIOS, "undelivered") as host:
            self.assertFalse(host.expect_json("READY"))
            with WireClient(host.port) as client:
                self.assertEqual(client.handshake([1, 2]), 2)
                response = client.request(3, "ping", {"s": "(STR)hi"}, ack=False)
                self.assertEqual(response["params"], {"s": "(STR)ok"})
                self.assertEqual(host.expect_json("SENT"), [response["id"], True])
                client.ack(response)
                host.tell("acked")
                self.assertFalse(host.expect_json("DELIVERED"))
                # A signal's line carries its id, which the ACK names.
                signal_id, undelivered = host.expect_json("SIGNALED")
                self.assertEqual((signal_id, undelivered), (response["id"] + 2, True))
                signal = client.receive()
                self.assertEqual((signal["type"], signal.get("id"), signal["name"]), ("SIG", signal_id, "status"))
                client.ack(signal)
                host.tell("acked")
                self.assertFalse(host.expect_json("SIGNAL_DELIVERED"))

    def test_readers_responses_and_signals(self):
        with HostProcess(SCENARIOS, "readers") as host:
            host.expect("READY")
            with WireClient(host.port) as client:
                self.assertEqual(client.handshake([1, 2, 5]), 2)
                self.assertEqual(host.expect_json("LINK"), [2, {"error": "ValueError"}])
                host.tell_json([call for call, _ in READS])
                response = client.request(4, "read", REQUEST_PARAMS)
                for (call, expected), actual in zip(READS, host.expect_json("READ")):
                    with self.subTest(call=call):
                        self.assertEqual(actual, expected)
                self.assertEqual(host.expect_json("LISTED"),
                                 [LISTED, True, False, {"value": ["a", "b"]}, {"error": "TypeError"}])
                self.assertEqual((response["err_code"], response["err_text"], response["params"]),
                                 (7, "nope", {"x": "(I32)1"}))
                self.assertEqual(host.expect_json("ANSWERED"), response["id"])
                signal = client.receive()
                self.assertEqual((signal["type"], signal["ver"], signal["name"]), ("SIG", 2, "kinds"))
                self.assertEqual(signal["params"], {name: wire for name, _, wire in MAPPED})
                self.assertEqual(host.expect_json("SIGNALED"), response["id"] + 2)
                self.assertEqual(signal.get("id"), response["id"] + 2)
                self.assertEqual(host.expect_json("WRONG_VERSION"), HALVO_ERROR)
                # Without a version a signal carries the agreed one.
                agreed_id, named_id, late = host.expect_json("DEFAULT_VERSION")
                self.assertEqual(late, HALVO_ERROR)
                for expected_id, name, params in ((agreed_id, "agreed", {"k": "(I32)1"}), (named_id, "named", {})):
                    signal = client.receive()
                    self.assertEqual((signal["type"], signal["ver"], signal["name"], signal.get("id")),
                                     ("SIG", 2, name, expected_id))
                    self.assertEqual(signal.get("params", {}), params)
                self.assertIsNone(host.expect_json("EMPTY"))
                # The message was copied at its fetch: it still reads after the next one, but can
                # no longer be answered.
                self.assertEqual(host.expect_json("STALE"), [{"value": 5}, LISTED, {"error": "StaleMessageError"}])
                fetched, foreign = host.expect_json("STALE_WHY")
                for (kind, text), reason in ((fetched, "next_message() has fetched"), (foreign, "another Server")):
                    with self.subTest(reason=reason):
                        self.assertEqual(kind, "StaleMessageError")
                        self.assertIn(reason, text)
                        self.assertIn("'read'", text)
                kind, text = host.expect_json("CLOSED_WHY")
                self.assertEqual(kind, "StaleMessageError")
                self.assertIn("close() has run", text)

    def test_a_fetch_by_any_server_makes_older_messages_stale(self):
        with HostProcess(SCENARIOS, "two_servers") as host:
            host.expect("READY")
            with WireClient(host.port) as client:
                client.handshake([1])
                for request_id in (1, 3):
                    send_request(client, request_id, "r%d" % request_id)
                self.assert_raised(host.expect_json("FIRST"), "StaleMessageError", "another Server", "'r1'")
                self.assertIn("value", host.expect_json("SECOND"))
                response = client.receive()
                self.assertEqual((response["type"], response["req_id"], response["params"]),
                                 ("RES", 3, {"who": "(STR)second"}))
                send_request(client, 5, "r5")
                self.assertIn("value", host.expect_json("AGAIN"))
                response = client.receive()
                self.assertEqual((response["type"], response["req_id"], response["params"]),
                                 ("RES", 5, {"who": "(STR)first"}))

    def test_two_servers_in_two_threads_answer_each_request_with_its_own_answer(self):
        count = 200
        with HostProcess(SCENARIOS, "two_servers_threads") as host:
            host.tell(str(count))
            host.expect("READY")
            with WireClient(host.port) as client:
                client.handshake([1])
                sent = {}
                for index in range(count):
                    request_id = 2 * index + 1
                    sent[request_id] = index
                    client.send({"qiv": "2.0", "type": "REQ", "id": request_id, "ver": 1, "name": "k",
                                 "params": {"k": "(I32)%d" % index}})
                # Read as it comes, so that the host is never held up by a client that does not read.
                responses = {}
                for message in iter(client.receive, None):
                    if message["type"] == "SIG":
                        break
                    if message["type"] == "RES":
                        self.assertNotIn(message["req_id"], responses)
                        responses[message["req_id"]] = message["params"]["k"]
            answered = host.expect_json("ANSWERED")
            self.assertTrue(answered)
            self.assertEqual(sorted(responses), answered)
            for request_id, value in responses.items():
                self.assertEqual(value, "(I32)%d" % sent[request_id], request_id)

    def test_a_request_is_answered_once(self):
        with HostProcess(SCENARIOS, "answer_twice") as host:
            host.expect("READY")
            with WireClient(host.port) as client:
                client.handshake([1])
                send_request(client, 1, "once")
                self.assertEqual(host.expect_json("BAD"), {"error": "TypeError"})
                first = host.expect_json("FIRST")
                self.assert_raised(host.expect_json("SECOND"), "StaleMessageError", "answer already", "'once'")
                self.assertEqual(host.expect_json("SIGNAL"), {"value": first["value"] + 2})
                response = client.receive()
                self.assertEqual((response["type"], response["id"], response["params"]),
                                 ("RES", first["value"], {"n": "(I32)1"}))
                self.assertEqual(client.receive()["type"], "SIG")

    def test_every_call_fails_after_close(self):
        with HostProcess(SCENARIOS, "closed") as host:
            native = host.expect_json("NATIVE")
            for name in _native.FUNCTIONS:
                with self.subTest(name=name):
                    self.assertEqual(native[name], [no_context_value(name), no_context_outs(name)])
            api = host.expect_json("API")
        self.assertEqual(api, {
            "init": HALVO_ERROR, "start": HALVO_ERROR, "stop": VALUE,
            "connection_state": {"value": [False, 0]}, "pending": {"value": 0},
            "wait": HALVO_ERROR, "next_message": HALVO_ERROR, "signal": HALVO_ERROR,
            "has_undelivered": HALVO_ERROR, "close": VALUE,
        })

    def test_init_and_start_failures_raise_with_the_librarys_reason(self):
        def failed(code, reason):
            return {"error": "HalvoError", "code": code, "reason": reason, "in_message": True}

        with HostProcess(SCENARIOS, "lifecycle") as host:
            for step, expected in (("BAD_INIT", failed(103, "Invalid setting network/host")),
                                   ("START_BEFORE_INIT", failed(101, "No server (hvs_init() has not succeeded)")),
                                   ("PORT_TAKEN", failed(109, "Address in use")), ("PORT_BEFORE_START", 0),
                                   ("START", VALUE),
                                   ("PORT_AFTER_START", True), ("START_AGAIN", VALUE),
                                   ("STATE", [False, 0])):
                with self.subTest(step=step):
                    self.assertEqual(host.expect_json(step), expected)
            self.assertEqual(host.wait(), 0)


if __name__ == "__main__":
    unittest.main()
