"""Python values to parameter kinds, and argument checks made before any library call."""

import base64
import unittest
from unittest import mock

from halvo_server import I32, I64, Kind, Message, MessageType, Server, _native, classify
from halvo_server.server import _milliseconds
from kindtable import MAPPED, REJECTED

REQUEST = Message(None, 0, (MessageType.REQ, 1, 1, "r", 0, ""))

# (call on a Server, exception, the argument its text names): all refused before the library.
WRONG_ARGUMENTS = [
    (lambda s: s.respond([("type", 1)]), TypeError, "message"),
    (lambda s: s.respond(REQUEST, "1"), TypeError, "err_code"),
    (lambda s: s.respond(REQUEST, 1.0), TypeError, "err_code"),
    (lambda s: s.respond(REQUEST, True), TypeError, "err_code"),
    (lambda s: s.respond(REQUEST, 2 ** 31), OverflowError, "err_code"),
    (lambda s: s.respond(REQUEST, err_text=b"x"), TypeError, "err_text"),
    (lambda s: s.respond(REQUEST, err_text=None), TypeError, "err_text"),
    (lambda s: s.respond(REQUEST, err_text="a\0b"), ValueError, "err_text"),
    (lambda s: s.respond(REQUEST, err_text="\ud800"), ValueError, "err_text"),
    (lambda s: s.respond(REQUEST, params=[("a", 1)]), TypeError, "params"),
    (lambda s: s.respond(REQUEST, params={1: 2}), TypeError, "params"),
    (lambda s: s.respond(REQUEST, params={b"a": 2}), TypeError, "params"),
    (lambda s: s.respond(REQUEST, params={"a\0": 2}), ValueError, "params"),
    (lambda s: s.respond(REQUEST, params={"n": None}), TypeError, "params['n']"),
    (lambda s: s.respond(REQUEST, params={"n": 2 ** 63}), OverflowError, "params['n']"),
    (lambda s: s.respond(REQUEST, params={"s": "a\0"}), ValueError, "params['s']"),
    (lambda s: s.respond(REQUEST, params={"t": ["a", [1]]}), TypeError, "params['t'][1]"),
    (lambda s: s.respond(REQUEST, params={"t": ["a", 1.5]}), TypeError, "params['t'][1]"),
    (lambda s: s.signal(b"s"), TypeError, "name"),
    (lambda s: s.signal(None), TypeError, "name"),
    (lambda s: s.signal("a\0b"), ValueError, "name"),
    (lambda s: s.signal("s", [("a", 1)]), TypeError, "params"),
    (lambda s: s.signal("s", {1: 2}), TypeError, "params"),
    (lambda s: s.signal("s", {"n": None}), TypeError, "params['n']"),
    (lambda s: s.signal("s", {"t": [2 ** 64]}), OverflowError, "params['t'][0]"),
    (lambda s: s.signal("s", version="1"), TypeError, "version"),
    (lambda s: s.signal("s", version=True), TypeError, "version"),
    (lambda s: s.signal("s", version=2 ** 31), OverflowError, "version"),
    (lambda s: s.signal(1, b"s"), TypeError, "name"),
    (lambda s: s.signal(1, "s", [("a", 1)]), TypeError, "params"),
    (lambda s: s.signal(2 ** 31, "s"), OverflowError, "version"),
]


def wire_text(kind, value):
    if kind is Kind.BIN:
        value = base64.b64encode(value)
    if isinstance(value, bytes):
        value = value.decode("utf-8")
    return "(%s)%s" % (kind.value, value)


def wire(classified):
    if isinstance(classified, list):
        return [wire_text(*item) for item in classified]
    return wire_text(*classified)


class KindMappingTest(unittest.TestCase):
    def test_values_map_to_their_kinds(self):
        for name, value, expected in MAPPED:
            with self.subTest(name=name, value=value):
                self.assertEqual(wire(classify(value)), expected)

    def test_values_without_a_kind_are_refused(self):
        for value, error in REJECTED:
            with self.subTest(value=value):
                with self.assertRaises(error):
                    classify(value)

    def test_wrappers_check_their_range(self):
        for wrapper, low, high in ((I32, -2 ** 31, 2 ** 31 - 1), (I64, -2 ** 63, 2 ** 63 - 1)):
            with self.subTest(wrapper=wrapper.__name__):
                self.assertEqual((wrapper(low), wrapper(high)), (low, high))
                for outside in (low - 1, high + 1):
                    with self.assertRaises(OverflowError):
                        wrapper(outside)

    def test_wrapped_ints_stay_ints(self):
        self.assertEqual(I64(5) + 1, 6)
        self.assertEqual(repr(I32(-3)), "I32(-3)")


class ArgumentCheckTest(unittest.TestCase):
    """These fail in Python, before the library (which this process must not start) is reached."""

    def setUp(self):
        patcher = mock.patch.object(_native, "library", side_effect=AssertionError("library reached"))
        patcher.start()
        self.addCleanup(patcher.stop)

    def test_start_needs_positive_int32_versions(self):
        for versions, error in (([], ValueError), ([1, 0], ValueError), ([-2], ValueError),
                                ([2 ** 31], OverflowError)):
            with self.subTest(versions=versions):
                with self.assertRaises(error):
                    Server().start(versions)

    def test_respond_and_signal_name_the_wrong_argument(self):
        for index, (call, error, argument) in enumerate(WRONG_ARGUMENTS):
            with self.subTest(row=index, argument=argument):
                with self.assertRaises(error) as raised:
                    call(Server())
                self.assertIn(argument, str(raised.exception))

    def test_wait_refuses_a_negative_timeout(self):
        with self.assertRaises(ValueError):
            Server().wait(-0.5)

    def test_an_unused_server_leaves_the_library_alone(self):
        with Server():
            pass

    def test_timeouts_become_milliseconds(self):
        cases = ((0, 0), (0.0001, 1), (0.3, 300), (1.1, 1100), (10 ** 9, 2 ** 31 - 1), (float("inf"), 2 ** 31 - 1))
        for seconds, milliseconds in cases:
            with self.subTest(seconds=seconds):
                self.assertEqual(_milliseconds(seconds), milliseconds)


if __name__ == "__main__":
    unittest.main()
