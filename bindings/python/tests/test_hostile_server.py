"""Both forms of the client against a scripted hostile server on loopback: a line that the
server's own reader refuses is a ProtocolError (a HandshakeError in the handshake)."""

import asyncio
import json
import unittest

from halvo_server._reader import NO_KIND
from halvo_server.client import (AsyncClient, Client, HandshakeError, NoCommonVersionError, ProtocolError,
                                 VersionRequestError)

from scriptedserver import CLOSE, ScriptedServer, answers, encoded, json_line, res, sends, sig, srs, text_line

OFFERED = [1, 2]
CALL_TIMEOUT = 10.0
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


if __name__ == "__main__":
    unittest.main()
