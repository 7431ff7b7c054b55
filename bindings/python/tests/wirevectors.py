"""The shared tables of wire lines (tests/vectors/), which the C++ codec's tests and the dissector's
read too: each line with the verdict of the side that reads it."""

import base64
import json
import os

FOLDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "vectors")
# Lines a client sends, with the server's verdict ("accepted" or "refused").
MESSAGE_LINES = "message_lines.json"
# Lines a server sends, with a client's verdict ("taken" or "refused").
SERVER_LINES = "server_lines.json"


def cases(table):
    with open(os.path.join(FOLDER, table), encoding="utf-8") as source:
        return json.load(source)["cases"]


def line(case):
    """The case's line as sent, with its line feed."""
    if "line" in case:
        return case["line"].encode("ascii") + b"\n"
    return base64.urlsafe_b64encode(b"a" + case["json"].encode("utf-8")).rstrip(b"=") + b"\n"


def shown(case):
    """What a failing check names the case by."""
    return "%s: %s" % (case["about"], case.get("json", case.get("line"))[:200])
