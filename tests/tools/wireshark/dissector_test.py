"""The Wireshark dissector reads a capture it has never seen: dumpcap records the loopback traffic
of the example host serving halvo-client and the raw sessions of wire_sessions.py on a port that
is not the dissector's default, then tshark's fields are checked.

    dissector_test.py ECHO_HOST HALVO_CLIENT DISSECTOR

Exits with SKIPPED when tshark or dumpcap is missing, or when a user other than root may not
capture.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import synthetic_capture
import wire_sessions
import wirevectors  # from the Python binding's tests, on the path that wire_sessions sets

SKIPPED = 77
LIMIT = 10.0
POLL = 0.05
DEFAULT_PORT = 47800
# Another test may take the free port before the echo host listens on it.
PORT_ATTEMPTS = 3
# dumpcap hands over packets in blocks, at the latest after a quarter of a second.
CAPTURE_DRAIN = 1.0
AGGREGATOR = "\x1e"
FIELDS = [
    "tcp.stream", "tcp.srcport", "tcp.dstport", "tcp.segment.count", "halvo.format_tag", "halvo.handshake.step",
    "halvo.type", "halvo.id", "halvo.req_id", "halvo.version", "halvo.name", "halvo.param.name",
    "halvo.param.kind", "halvo.param.value", "halvo.param.bytes", "_ws.expert.message",
]
# The kinds as the C interface numbers them (HVS_KIND_*).
I32, I64, STR, BIN, I32_ARRAY, STR_ARRAY, EMPTY_ARRAY, OTHER = 1, 2, 3, 4, 5, 7, 9, 10
DEMO_REQUESTS = (
    "ping n=i32:5 big=i64:-9000000000 s=str:hello b=bin:00ff10fffe ns=i32[]:1,2 tags=str[]:a,b xs=i32[]:\n"
    '{"name":"mixed","params":{"plain":5,"mix":["(I32)1","(STR)x"],"untagged":["x"]}}\n'
)
DEMO_PARAMS = [("b", BIN), ("big", I64), ("n", I32), ("ns", I32_ARRAY), ("s", STR), ("tags", STR_ARRAY),
               ("xs", EMPTY_ARRAY)]

tools = {}
capture = {}


def wait_for(condition, what):
    deadline = time.monotonic() + LIMIT
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(what)
        time.sleep(POLL)


def file_holds(path, text):
    return lambda: os.path.exists(path) and text in open(path, errors="replace").read()


def free_port():
    while True:
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        if port != DEFAULT_PORT:
            return port


def start_capture(directory, port):
    """dumpcap on lo for the port, once it captures; None when it cannot."""
    log = os.path.join(directory, "dumpcap.log")
    with open(log, "wb") as out:
        dumpcap = subprocess.Popen(
            ["dumpcap", "-q", "-i", "lo", "-f", "tcp port %d" % port, "-P", "-w", capture["path"]],
            stdout=subprocess.DEVNULL, stderr=out)
    started = file_holds(log, "Capturing on")
    wait_for(lambda: started() or dumpcap.poll() is not None, "dumpcap did not start")
    if dumpcap.poll() is not None:
        sys.stderr.write(open(log, errors="replace").read())
        return None
    return dumpcap


def start_host(directory, port):
    """The echo host serving on the port; None when it could not listen there."""
    config = os.path.join(directory, "host.ini")
    with open(config, "w") as out:
        out.write("[network]\nhost=127.0.0.1\nport=%d\n\n[log]\nlog_dir=logs\n" % port)
    output = os.path.join(directory, "host.out")
    with open(output, "wb") as out:
        host = subprocess.Popen([tools["echo_host"], config], cwd=directory, stdout=out,
                                stderr=subprocess.STDOUT)
    serving = file_holds(output, "serving")
    wait_for(lambda: serving() or host.poll() is not None, "the echo host did not start")
    return None if host.poll() is not None else host


def stop(process):
    if process.poll() is None:
        process.terminate()
    process.wait(LIMIT)


def make_traffic(port):
    subprocess.run([tools["halvo_client"], "127.0.0.1:%d" % port, "requests"], input=DEMO_REQUESTS.encode(),
                   stdout=subprocess.DEVNULL, timeout=LIMIT, check=True)
    capture["split"] = wire_sessions.split_and_coalesced(port)
    capture["malformed"] = {case: wire_sessions.malformed(port, line)
                            for case, line in wire_sessions.MALFORMED.items()}
    capture["foreign"] = wire_sessions.not_the_protocol(port)
    capture["vectors"] = [(case, wire_sessions.verdict(port, wirevectors.line(case)))
                          for case in wirevectors.cases(wirevectors.MESSAGE_LINES)]


def record(directory):
    """Fills `capture`; False when capturing is not possible for this user."""
    for _ in range(PORT_ATTEMPTS):
        port = free_port()
        capture.update(port=port, path=os.path.join(directory, "capture.pcap"))
        dumpcap = start_capture(directory, port)
        if dumpcap is None:
            return False
        try:
            host = start_host(directory, port)
            if host is None:
                continue
            try:
                make_traffic(port)
            finally:
                stop(host)
            time.sleep(CAPTURE_DRAIN)
            return True
        finally:
            stop(dumpcap)
    raise RuntimeError("no free port for the echo host in %d attempts" % PORT_ATTEMPTS)


def tshark(*options, path=None):
    command = ["tshark", "-X", "lua_script:" + tools["dissector"], "-r", path or capture["path"], *options]
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=LIMIT * 3)
    if result.returncode != 0 or b"Lua Error" in result.stdout + result.stderr:
        raise AssertionError("tshark failed:\n" + (result.stdout + result.stderr).decode(errors="replace"))
    return result.stdout.decode(errors="replace")


def dissect(*options, path=None):
    """One dict per frame: field name -> the list of its values in the frame."""
    fields = [arg for name in FIELDS for arg in ("-e", name)]
    text = tshark(*options, "-T", "fields", "-E", "separator=/t", "-E", "occurrence=a",
                  "-E", "aggregator=" + AGGREGATOR, *fields, path=path)
    rows = []
    for line in text.rstrip("\n").split("\n"):
        values = line.split("\t")
        rows.append({name: value.split(AGGREGATOR) if value else [] for name, value in zip(FIELDS, values)})
    return rows


def from_client(rows, client_port):
    return [row for row in rows if row["tcp.srcport"] == [str(client_port)] and row["halvo.type"]]


def stream_of(rows, client_port):
    streams = {row["tcp.stream"][0] for row in rows if row["tcp.srcport"] == [str(client_port)]}
    return [row for row in rows if row["tcp.stream"] and row["tcp.stream"][0] in streams]


def malformed_reasons(row):
    return [text for text in row["_ws.expert.message"] if text.startswith("Malformed line: ")]


def incomplete_lines(rows):
    return [(row["tcp.srcport"], text) for row in rows for text in row["_ws.expert.message"]
            if text.startswith("Incomplete line")]


def halvo_rows(rows):
    return [row for row in rows if any(name.startswith("halvo.") and row[name] for name in FIELDS)]


class FoundByTheFirstLine(unittest.TestCase):
    """Default preferences: the port is not 47800, so the heuristic must find every connection."""

    @classmethod
    def setUpClass(cls):
        # Heuristics first, so that a client's ephemeral port that another dissector has
        # registered cannot take the connection before the first line is looked at.
        cls.rows = dissect("-o", "tcp.try_heuristic_first:TRUE")
        cls.demo = [row for row in cls.rows if row["tcp.stream"] == ["0"]]

    def test_the_three_handshake_steps_of_both_sides(self):
        steps = [step for row in self.demo for step in row["halvo.handshake.step"]]
        self.assertEqual(steps, ["1", "1", "2", "2", "3", "3"])
        version_steps = [row["halvo.type"] for row in self.demo if row["halvo.handshake.step"] == ["3"]]
        self.assertEqual(version_steps, [["SRQ"], ["SRS"]])

    def test_a_request_shows_its_header_and_each_parameter_with_its_kind(self):
        to_server = [row for row in self.demo if row["tcp.dstport"] == [str(capture["port"])]]
        ping = next(row for row in to_server if row["halvo.name"] == ["ping"])
        self.assertEqual((ping["halvo.format_tag"], ping["halvo.type"], ping["halvo.id"], ping["halvo.version"]),
                         (["a"], ["REQ"], ["1"], ["3"]))
        self.assertEqual(list(zip(ping["halvo.param.name"], ping["halvo.param.kind"])),
                         [(name, str(kind)) for name, kind in DEMO_PARAMS])
        # Base64 "AP8Q//4=", each "/" escaped in the JSON text.
        self.assertEqual(ping["halvo.param.bytes"], ["00ff10fffe"])
        mixed = next(row for row in to_server if row["halvo.name"] == ["mixed"])
        self.assertEqual(list(zip(mixed["halvo.param.name"], mixed["halvo.param.kind"])),
                         [("mix", str(OTHER)), ("plain", str(OTHER)), ("untagged", str(OTHER))])

    def test_the_answers_name_the_request(self):
        answers = [(row["halvo.type"], row["halvo.req_id"]) for row in self.demo
                   if row["tcp.srcport"] == [str(capture["port"])] and "ping" in row["halvo.name"]]
        flat = [(kind, req_id) for types, req_ids in answers for kind, req_id in zip(types, req_ids)]
        self.assertIn(("ACK", "1"), flat)
        self.assertIn(("RES", "1"), flat)

    def test_a_line_split_over_two_segments_is_one_message(self):
        (split,) = [row for row in from_client(self.rows, capture["split"]) if row["halvo.name"] == ["split"]]
        self.assertEqual((split["halvo.type"], split["halvo.id"]), (["REQ"], ["1"]))
        self.assertEqual(split["halvo.param.value"], [wire_sessions.SPLIT_TEXT])
        self.assertEqual(split["tcp.segment.count"], ["2"])

    def test_two_lines_in_one_segment_are_two_messages(self):
        requests = from_client(self.rows, capture["split"])
        self.assertIn((["REQ", "REQ"], ["2", "3"], ["second", "third"]),
                      [(row["halvo.type"], row["halvo.id"], row["halvo.name"]) for row in requests])

    def test_malformed_lines_are_flagged_with_their_reason(self):
        reasons = {
            "untagged": "the payload does not start with the format tag",
            "not JSON": "not JSON (",
            "no name": 'no "name"',
        }
        for case, client_port in capture["malformed"].items():
            with self.subTest(case=case):
                rows = [row for row in stream_of(self.rows, client_port) if malformed_reasons(row)]
                self.assertEqual(len(rows), 1)
                self.assertIn(reasons[case], malformed_reasons(rows[0])[0])
                self.assertEqual(rows[0]["tcp.srcport"], [str(client_port)])

    def test_a_connection_that_does_not_start_with_the_handshake_is_left_alone(self):
        self.assertEqual(halvo_rows(stream_of(self.rows, capture["foreign"])), [])

    def test_the_summary_lists_the_messages(self):
        summary = tshark("-o", "tcp.try_heuristic_first:TRUE")
        self.assertIn("HALVO", summary)
        self.assertIn("REQ id=1 ping", summary)
        self.assertIn("RES id=", summary)


class VerdictsAreTheServers(unittest.TestCase):
    """Each line of the shared table went to the server; the dissector flags exactly the ones it
    refused, and reads a request's id as the server's ACK names it."""

    @classmethod
    def setUpClass(cls):
        cls.rows = dissect("-o", "tcp.try_heuristic_first:TRUE")

    def test_the_dissector_flags_exactly_the_lines_the_server_refuses(self):
        for case, server in capture["vectors"]:
            with self.subTest(wirevectors.shown(case)):
                self.assertEqual(server["verdict"], case["verdict"], "the table no longer holds the server's verdict")
                client_rows = [row for row in stream_of(self.rows, server["port"])
                               if row["tcp.srcport"] == [str(server["port"])]]
                flagged = [reason for row in client_rows for reason in malformed_reasons(row)]
                self.assertEqual(len(flagged), 1 if server["verdict"] == "refused" else 0, flagged)

    def test_a_request_id_reads_as_the_server_acknowledges_it(self):
        acked = [(case, server) for case, server in capture["vectors"] if server["acked"]]
        self.assertTrue(acked)
        for case, server in acked:
            with self.subTest(wirevectors.shown(case)):
                ids = [value for row in stream_of(self.rows, server["port"])
                       if row["tcp.srcport"] == [str(server["port"])] for value in row["halvo.id"]]
                # The version request of the handshake, the line, the probe.
                self.assertEqual(ids, ["1"] + [str(req_id) for req_id in server["acked"]]
                                 + [str(wire_sessions.PROBE_ID)])


def synthetic(name, write):
    """The path of a capture that `write` fills through a synthetic_capture.Capture."""
    path = os.path.join(os.path.dirname(capture["path"]), name)
    with synthetic_capture.Capture(path) as written:
        write(written)
    return path


class ServerLinesAreJudgedAsAClientJudgesThem(unittest.TestCase):
    """Each line of the table of server lines, sent by the server on a connection of its own after
    the handshake: the dissector flags exactly the ones that a client refuses."""

    FIRST_CLIENT_PORT = 41000

    @classmethod
    def setUpClass(cls):
        cls.cases = wirevectors.cases(wirevectors.SERVER_LINES)

        def write(written):
            for index, case in enumerate(cls.cases):
                connection = synthetic_capture.Connection(written, client_port=cls.FIRST_CLIENT_PORT + index)
                connection.handshake()
                connection.send(False, wirevectors.line(case))
                connection.finish(False)

        cls.rows = dissect(path=synthetic("server_lines.pcap", write))

    def test_the_dissector_flags_exactly_the_lines_a_client_refuses(self):
        for index, case in enumerate(self.cases):
            with self.subTest(wirevectors.shown(case)):
                from_server = [row for row in self.rows
                               if row["tcp.dstport"] == [str(self.FIRST_CLIENT_PORT + index)]]
                flagged = [reason for row in from_server for reason in malformed_reasons(row)]
                self.assertEqual(len(flagged), 1 if case["verdict"] == "refused" else 0, flagged)
                if case["verdict"] == "taken":
                    # The answer of the handshake, then the line's message.
                    types = [kind for row in from_server for kind in row["halvo.type"]]
                    self.assertEqual(len(types), 2, types)


class LongLinesInSmallSegments(unittest.TestCase):
    """Each unended line is searched for its line feed only where the newest segment added to it."""

    TEXTS = {2: "x" * 300000, 3: "y" * 3000, 4: ""}

    @classmethod
    def setUpClass(cls):
        lines = [synthetic_capture.request(msg_id, "r%d" % msg_id, {"text": "(STR)" + text})
                 for msg_id, text in cls.TEXTS.items()]

        def write(written):
            connection = synthetic_capture.Connection(written)
            connection.handshake()
            # The first line feed opens a segment; the second line starts inside one.
            connection.send(True, lines[0][:-1])
            connection.send(True, lines[0][-1:] + lines[1] + lines[2])
            connection.finish(True)

        cls.path = synthetic("long.pcap", write)
        # Those of the first line's bytes, and the one that its line feed opens.
        cls.segments = -(-(len(lines[0]) - 1) // synthetic_capture.SEGMENT) + 1

    def check_requests(self, rows):
        shown = [(int(msg_id), len(value)) for row in rows if "REQ" in row["halvo.type"]
                 for msg_id, value in zip(row["halvo.id"], row["halvo.param.value"])]
        self.assertEqual(shown, [(msg_id, len(text)) for msg_id, text in self.TEXTS.items()])
        self.assertEqual([row for row in rows if malformed_reasons(row)], [])
        self.assertEqual(incomplete_lines(rows), [])

    def test_each_line_is_one_message(self):
        rows = dissect(path=self.path)
        self.check_requests(rows)
        (long_line,) = [row for row in rows if "2" in row["halvo.id"]]
        self.assertEqual(long_line["tcp.segment.count"], [str(self.segments)])

    def test_a_second_pass_finds_the_same_lines(self):
        self.check_requests(dissect("-2", path=self.path))


class LinesCutOffByTheEndOfTheCapture(unittest.TestCase):
    """The capture ends inside a line: over several segments after a whole request, and inside
    the one segment of a connection's first message line."""

    CUT = 3000

    @classmethod
    def setUpClass(cls):
        cut = synthetic_capture.request(2, "cut", {"text": "(STR)" + "z" * 5000})[:cls.CUT]

        def write(written):
            first = synthetic_capture.Connection(written, client_port=40000)
            first.handshake()
            first.send(True, synthetic_capture.request(5, "whole", {}) + cut)
            second = synthetic_capture.Connection(written, client_port=40001)
            second.handshake()
            second.segment(True, b"YXsi")

        cls.path = synthetic("cut.pcap", write)

    def test_a_later_pass_flags_each_cut_off_line_with_its_length(self):
        rows = dissect("-2", path=self.path)
        self.assertEqual(incomplete_lines(rows), [
            (["40000"], "Incomplete line: %d bytes, no line feed" % self.CUT),
            (["40001"], "Incomplete line: 4 bytes, no line feed"),
        ])
        self.assertIn(["whole"], [row["halvo.name"] for row in rows])
        self.assertEqual([row for row in rows if malformed_reasons(row)], [])


class FoundByThePort(unittest.TestCase):
    def test_the_port_preference_alone_finds_the_connections(self):
        rows = dissect("--disable-heuristic", "halvo_tcp", "-o", "halvo.port:%d" % capture["port"])
        self.assertIn(["REQ"], [row["halvo.type"] for row in rows if row["halvo.name"] == ["ping"]])
        foreign = [reason for row in stream_of(rows, capture["foreign"]) for reason in malformed_reasons(row)]
        self.assertEqual(len(foreign), 1)

    def test_without_the_heuristic_the_default_port_finds_nothing(self):
        self.assertEqual(halvo_rows(dissect("--disable-heuristic", "halvo_tcp")), [])


def tools_missing():
    return [tool for tool in ("tshark", "dumpcap") if shutil.which(tool) is None]


def main():
    tools.update(zip(("echo_host", "halvo_client", "dissector"), map(os.path.abspath, sys.argv[1:4])))
    missing = tools_missing()
    if missing:
        print("skipped: %s not installed" % " and ".join(missing))
        return SKIPPED
    with tempfile.TemporaryDirectory(prefix="halvo-dissector-") as directory:
        if not record(directory):
            if os.geteuid() != 0:
                print("skipped: this user may not capture on lo")
                return SKIPPED
            raise RuntimeError("dumpcap cannot capture on lo")
        program = unittest.main(argv=[sys.argv[0]], exit=False, verbosity=2)
        return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
