"""Both forms of the client against a scripted hostile server on loopback: a line that the
server's own reader refuses is a ProtocolError (a HandshakeError in the handshake), no wait or
send outlasts its time-out, and what is read and kept stays within the client's bounds."""

import asyncio
import contextlib
import json
import threading
import time
import unittest

from halvo_server import I32
from halvo_server._reader import NO_KIND
from halvo_server.client import (AsyncClient, Client, ClientTimeout, HandshakeError, NoCommonVersionError,
                                 ProtocolError, VersionRequestError)

from scriptedserver import (CLOSE, SOCKET_TIMEOUT, ScriptedServer, answers, deaf_until, encoded, floods_unread,
                            json_line, long_line_then_answers, res, sends, sig, srs, text_line)

OFFERED = [1, 2]
CALL_TIMEOUT = 10.0
# What a time limit may be overrun by on a loaded machine.
SLACK = 3.0
# How long a form's call may run at the most before the test gives up on it.
GUARD = 60.0


class AsyncForm:
    """An AsyncClient driven by plain calls, each one run on the form's own event loop (which
    runs only during a call, so that what arrives in between waits in the socket)."""

    def __init__(self, port, versions, **options):
        self.loop = asyncio.new_event_loop()
        try:
            self.client = self._run(AsyncClient.connect("127.0.0.1", port, versions, **options))
        except BaseException:
            self.loop.close()
            raise

    def _run(self, coroutine):
        return self.loop.run_until_complete(asyncio.wait_for(coroutine, GUARD))

    def __getattr__(self, name):
        attribute = getattr(self.client, name)
        if not asyncio.iscoroutinefunction(attribute):
            return attribute
        return lambda *args, **kwargs: self._run(attribute(*args, **kwargs))

    def close(self):
        try:
            self._run(self.client.close())
        finally:
            self.loop.close()


def sync_form(port, versions, **options):
    return Client("127.0.0.1", port, versions, **options)


FORMS = {"Client": sync_form, "AsyncClient": AsyncForm}


def deep(levels):
    return "[" * levels + "]" * levels


def res_text(id_text="2", param="[]"):
    """A RES for request 1 written out as text, with the id and a parameter as given."""
    return text_line('{"qiv":"2.0","type":"RES","id":%s,"ver":1,"name":"ping","req_id":1,"params":{"p":%s}}'
                     % (id_text, param))


def srs_text(id_text="0", param='"(I32)1"'):
    return text_line('{"qiv":"2.0","type":"SRS","id":%s,"ver":0,"name":"version","req_id":1,"params":'
                     '{"version":%s}}' % (id_text, param))


def ping(client):
    return client.request("ping", timeout=CALL_TIMEOUT)


def ping_then_receive(client):
    ping(client)
    return client.receive(timeout=CALL_TIMEOUT)


def signal(client):
    return client.next_signal(timeout=CALL_TIMEOUT)


def bytes_in_name():
    """A RES whose name holds a byte that is not UTF-8, as the server passes bytes on."""
    return text_line(json.dumps(res(name="X")).encode().replace(b'"X"', b'"\xff"'))


# Lines the server's reader refuses, each the server's answer to the client's first request.
REFUSED_ANSWERS = [
    ("nested_100000_levels", res_text(param=deep(100000))),
    ("nested_one_level_past_the_bound", res_text(param=deep(99))),
    ("id_past_the_double_range", res_text("1e999")),
    ("id_infinity", res_text("Infinity")),
    ("id_nan", res_text("NaN")),
    ("id_not_whole", res_text("2.5")),
    ("nan_in_a_member_not_read", json_line(res(x=[float("nan")]))),
    ("params_a_string", json_line(res(params="x"))),
    ("params_an_array", json_line(res(params=[]))),
    ("without_req_id", json_line(res(req_id=None))),
    ("without_name", json_line(res(name=None))),
    ("without_id", json_line(res(id=None))),
    ("without_ver", json_line(res(ver=None))),
    ("err_code_a_string", json_line(res(err_code="7"))),
    ("name_a_number", json_line(res(name=1))),
    ("err_text_a_number", json_line(res(err_text=1))),
    ("type_lower_case", json_line(res(type="res"))),
    ("type_unknown", json_line(res(type="XYZ"))),
    ("qiv_other", json_line(res(qiv="2.1"))),
    ("not_an_object", text_line("[1]")),
    ("no_format_tag", encoded(json.dumps(res()).encode())),
    ("name_lone_surrogate_escape", json_line(res(name="\ud800"))),
    # Answers that name no request awaiting one.
    ("answer_to_a_request_not_sent_yet", json_line(res(req_id=3))),
    ("ack_of_a_request_never_sent", json_line(res(type="ACK", req_id=9))),
]

# Lines the server's reader takes, each the answer to the first request, and fields of what the
# client reads from them.
ACCEPTED_ANSWERS = [
    ("error_code_and_text", json_line(res(err_code=7, err_text="bad")), {"err_code": 7, "err_text": "bad"}),
    ("optional_members_left_out", json_line(res(err_code=None, err_text=None, params=None)),
     {"err_code": 0, "err_text": "", "params": {}}),
    ("nested_as_deep_as_the_bound", res_text(param=deep(98)), {"params": {"p": NO_KIND}}),
    ("text_after_the_object_not_read", text_line(json.dumps(res()) + "{" + deep(200)), {"req_id": 1}),
    ("unknown_members_not_read", json_line(res(x=[{}], qivv=1, req=None)), {"req_id": 1}),
    ("name_ends_at_nul", json_line(res(name="pi\0ng")), {"name": "pi"}),
    ("whole_number_id_written_with_a_fraction", res_text("3.0"), {"id": 3}),
    ("id_beyond_int32_saturates", res_text("1e10"), {"id": 2 ** 31 - 1}),
    ("surrogate_pair_escape", json_line(res(name="\U0001f600")), {"name": "\U0001f600"}),
    ("byte_not_utf8", bytes_in_name(), {"name": "\udcff"}),
]


class HostileLinesTest(unittest.TestCase):
    def outcome(self, form, script, call, answer=None, **options):
        """What the call gives, or the error that the call or the handshake raises, on a fresh
        client of the form against the script."""
        try:
            with ScriptedServer(script, answer) as server:
                client = form(server.port, OFFERED, timeout=CALL_TIMEOUT, keepalive=None, **options)
                try:
                    return call(client)
                finally:
                    client.close()
        except Exception as error:
            return error

    def test_lines_the_server_reader_refuses_are_protocol_errors(self):
        rows = [(name, answers(line), ping) for name, line in REFUSED_ANSWERS] + [
            ("second_answer_to_one_request", answers(json_line(res()), json_line(res(id=4))), ping_then_receive),
            ("signal_name_lone_surrogate_escape", sends(json_line(sig(name="\udc00"))), signal),
        ]
        for name, script, call in rows:
            for form_name, form in FORMS.items():
                with self.subTest(row=name, form=form_name):
                    self.assertIsInstance(self.outcome(form, script, call), ProtocolError)

    def test_lines_the_server_reader_takes_read_as_it_reads_them(self):
        rows = [(name, answers(line), ping, fields) for name, line, fields in ACCEPTED_ANSWERS] + [
            ("signal_without_id", sends(json_line(sig(id=None))), signal, {"type": "SIG", "id": 0}),
        ]
        for name, script, call, fields in rows:
            for form_name, form in FORMS.items():
                with self.subTest(row=name, form=form_name):
                    message = self.outcome(form, script, call)
                    self.assertEqual({key: getattr(message, key, message) for key in fields}, fields)

    def test_a_bad_version_answer_is_a_handshake_error(self):
        rows = [
            ("nested_100000_levels", srs_text(param=deep(100000)), {}, VersionRequestError),
            ("id_nan", srs_text("NaN"), {}, VersionRequestError),
            ("id_infinity", srs_text("-Infinity"), {}, VersionRequestError),
            ("not_an_srs", json_line(srs(type="RES")), {}, VersionRequestError),
            ("version_not_offered", json_line(srs(7)), {}, VersionRequestError),
            ("longer_than_max_line", json_line(srs(err_text="x" * 2000)), {"max_line": 1000}, VersionRequestError),
            ("closed_instead", CLOSE, {}, NoCommonVersionError),
        ]
        for name, answer, options, expected in rows:
            for form_name, form in FORMS.items():
                with self.subTest(row=name, form=form_name):
                    error = self.outcome(form, sends(), lambda client: client.version, answer, **options)
                    self.assertIsInstance(error, expected)
                    self.assertIsInstance(error, HandshakeError)
                    self.assertEqual(error.stage, 3)
                    self.assertLessEqual(str(error).count("closed the connection"), 1)


@contextlib.contextmanager
def connected(form, script, **options):
    """A client of the form, connected to a fresh server with the script, and the server."""
    with ScriptedServer(script) as server:
        client = form(server.port, OFFERED, **dict({"timeout": CALL_TIMEOUT, "keepalive": None}, **options))
        try:
            yield client, server
        finally:
            client.close()


def unread_signals(client):
    signals = []
    signal = client.next_signal(timeout=0)
    while signal is not None:
        signals.append(signal)
        signal = client.next_signal(timeout=0)
    return signals


class TimeLimitsAndBoundsTest(unittest.TestCase):
    def assertWithin(self, seconds, call):
        """What the call gives, or the error it raises, once it has ended within the time."""
        begin = time.monotonic()
        try:
            return call()
        except Exception as error:
            return error
        finally:
            self.assertLess(time.monotonic() - begin, seconds)

    def test_a_zero_time_out_takes_what_has_arrived(self):
        calls = {"next_signal": lambda client: client.next_signal(timeout=0),
                 "receive": lambda client: client.receive(timeout=0)}
        for (name, call), (form_name, form) in ((call, form) for call in calls.items() for form in FORMS.items()):
            with self.subTest(call=name, form=form_name):
                cue = threading.Event()
                with connected(form, sends(json_line(sig()), cue=cue)) as (client, server):
                    cue.set()
                    self.assertTrue(server.peer.played.wait(SOCKET_TIMEOUT))
                    time.sleep(0.5)
                    self.assertEqual(call(client).type, "SIG")
                with connected(form, sends()) as (client, _):
                    self.assertIsNone(self.assertWithin(SLACK, lambda: client.next_signal(timeout=0)))
                    error = self.assertWithin(SLACK, lambda: client.receive(timeout=0))
                    self.assertEqual(str(error), "no message within the time-out")
                    error = self.assertWithin(0.3 + SLACK, lambda: client.request("ping", timeout=0.3))
                    self.assertEqual(str(error), "no response to request 1 within the time-out")

    def test_a_send_ends_at_its_time_out_and_what_it_left_goes_out_whole(self):
        data = bytes(24 << 20)
        for form_name, form in FORMS.items():
            with self.subTest(form=form_name):
                go = threading.Event()
                with connected(form, deaf_until(go)) as (client, _):
                    error = self.assertWithin(1.0 + SLACK, lambda: client.request("big", {"b": data}, timeout=1.0))
                    self.assertIsInstance(error, ClientTimeout)
                    self.assertIn("has not taken what was sent", str(error))
                    go.set()
                    self.assertEqual(client.response(1, timeout=GUARD / 2).params, {"size": I32(len(data))})

    def test_a_signal_flood_whose_acks_are_never_read_makes_no_wait_late(self):
        # Long names make long ACKs, so that the server's unread ACKs fill the connection soon.
        flood = json_line(sig(name="n" * 2000))
        for form_name, form in FORMS.items():
            with self.subTest(form=form_name), connected(form, floods_unread(flood)) as (client, _):
                signal, end = True, time.monotonic() + GUARD
                while signal is not None and time.monotonic() < end:
                    signal = self.assertWithin(1.0 + SLACK, lambda: client.next_signal(timeout=1.0))
                self.assertIsNone(signal)

    def test_unread_signals_are_kept_within_their_bounds_the_newest_first(self):
        count = 3000
        lines = [json_line(sig(id=2 * k + 2, params={"k": "(I32)%d" % k})) for k in range(count)]
        newest_bytes = sum(len(line) - 1 for line in lines[-20:])
        rows = [("max_signals", {"max_signals": 50}, 50), ("max_signal_bytes", {"max_signal_bytes": newest_bytes}, 20)]
        for (name, options, kept), (form_name, form) in ((row, form) for row in rows for form in FORMS.items()):
            with self.subTest(bound=name, form=form_name):
                with connected(form, answers(*lines, json_line(res())), **options) as (client, _):
                    self.assertEqual(client.request("ping", timeout=GUARD / 2).req_id, 1)
                    self.assertEqual([s.params["k"] for s in unread_signals(client)], list(range(count - kept, count)))
                    self.assertEqual(client.dropped_signals, count - kept)

    def test_a_line_past_max_line_is_refused_as_it_arrives_and_reading_goes_on(self):
        max_line = 4096
        for form_name, form in FORMS.items():
            with self.subTest(form=form_name):
                go = threading.Event()
                with connected(form, long_line_then_answers(max_line, go), max_line=max_line) as (client, _):
                    with self.assertRaises(ProtocolError):
                        ping(client)
                    go.set()
                    self.assertEqual(client.response(1, timeout=CALL_TIMEOUT).req_id, 1)
                    self.assertEqual(ping(client).req_id, 3)


if __name__ == "__main__":
    unittest.main()
