"""A scripted server for the client's tests, on a real loopback socket: it answers the handshake as
a server of the protocol does (or with a third answer of the test's), then plays its script on
the connection. Every wait in it is bounded, and close() ends whatever the script is doing."""

import base64
import json
import socket
import threading

from test_client import FakePeer

SOCKET_TIMEOUT = 10.0  # as FakePeer's
QIV = "2.0"
CLOSE = b""  # as the third handshake answer: the server closes instead


def encoded(payload):
    return base64.urlsafe_b64encode(payload).rstrip(b"=") + b"\n"


def text_line(text):
    """The encoded line of a message's JSON text, written out as it stands."""
    return encoded(b"a" + (text.encode("utf-8", "surrogateescape") if isinstance(text, str) else text))


def json_line(message):
    return text_line(json.dumps(message))


def with_changes(message, changes):
    """The message with the members changed; a member changed to None is left out."""
    message = dict(message, **changes)
    return {key: value for key, value in message.items() if value is not None}


def res(req_id=1, **changes):
    return with_changes({"qiv": QIV, "type": "RES", "id": 2, "ver": 1, "name": "ping", "req_id": req_id,
                         "err_code": 0, "err_text": "", "params": {}}, changes)


def sig(**changes):
    return with_changes({"qiv": QIV, "type": "SIG", "id": 2, "ver": 1, "name": "status", "params": {}}, changes)


def srs(version=1, **changes):
    return with_changes({"qiv": QIV, "type": "SRS", "id": 0, "ver": 0, "name": "version", "req_id": 1,
                         "err_code": 0, "err_text": "", "params": {"version": "(I32)%d" % version}}, changes)


class Peer:
    """The server's end of the one connection, as a script uses it."""

    def __init__(self, connection, stop):
        self.connection = connection
        self.stop = stop  # set when the test is done with the server
        self.played = threading.Event()  # set by a script once its lines are out
        self.buffer = b""

    def read_line(self):
        chunks = [self.buffer]
        while b"\n" not in chunks[-1]:
            chunks.append(self.connection.recv(1 << 20))
            if not chunks[-1]:
                raise ConnectionError("the client closed the connection")
        line, self.buffer = b"".join(chunks).split(b"\n", 1)
        return line

    def read_message(self):
        """The JSON object of the next line other than a keep-alive or an ACK."""
        while True:
            line = self.read_line()
            message = json.loads(base64.urlsafe_b64decode(line + b"=" * (-len(line) % 4))[1:])
            if message["type"] not in ("ALI", "ACK"):
                return message

    def send(self, *lines):
        self.connection.sendall(b"".join(lines))

    def drain(self):
        """Reads and drops what the client sends until it closes or the test is done."""
        while not self.stop.is_set() and self.connection.recv(1 << 20):
            pass

    def handshake(self, answer):
        self.read_line()
        self.send(b"qiv_YQ\n")
        self.read_line()
        self.send(encoded(b"aqiv_2.0"))
        self.read_line()
        if answer != CLOSE:
            self.send(answer)
            return True
        return False


class ScriptedServer(FakePeer):
    """Serves one connection: the handshake, then script(peer); with `tls` (a server-side
    ssl.SSLContext) inside a TLS session, whose failure ends the connection."""

    def __init__(self, script, answer=None, tls=None):
        self.script = script
        self.answer = json_line(srs()) if answer is None else answer
        self.stop = threading.Event()
        self.peer = None
        self.tls = tls
        self.client_certificate = None  # the one a TLS client showed, as ssl's getpeercert() gives it
        super().__init__(self._play)

    def _play(self, connection):
        if self.tls is None:
            return self._play_on(connection)
        with self.tls.wrap_socket(connection, server_side=True) as session:
            self.client_certificate = session.getpeercert()
            return self._play_on(session)

    def _play_on(self, connection):
        self.peer = Peer(connection, self.stop)
        if self.peer.handshake(self.answer):
            self.script(self.peer)

    def close(self):
        self.stop.set()
        if self.peer is not None:
            try:
                self.peer.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        super().close()


# Scripts

def answers(*lines):
    """Answers the first request with the lines."""
    def script(peer):
        peer.read_message()
        peer.send(*lines)
        peer.played.set()
        peer.drain()
    return script


def sends(*lines, cue=None):
    """Sends the lines at once after the handshake, or once the cue (an event) is set."""
    def script(peer):
        if cue is not None:
            cue.wait(SOCKET_TIMEOUT)
        peer.send(*lines)
        peer.played.set()
        peer.drain()
    return script


def sends_then_answers(*lines):
    """Sends the lines, then answers the first request with a RES."""
    def script(peer):
        peer.send(*lines)
        request = peer.read_message()
        peer.send(json_line(res(req_id=request["id"])))
        peer.drain()
    return script


def deaf_until(go):
    """Reads nothing until go is set, then answers the first request with the size of its
    parameter "b"."""
    def script(peer):
        go.wait(SOCKET_TIMEOUT)
        request = peer.read_message()
        size = len(base64.b64decode(request["params"]["b"][len("(BIN)"):]))
        peer.send(json_line(res(req_id=request["id"], params={"size": "(I32)%d" % size})))
        peer.drain()
    return script


FLOOD_BATCH = 100
FLOOD_BATCHES = 10000


def floods_unread(line):
    """Sends the line over and over and reads nothing, until the client stops taking it."""
    def script(peer):
        batch = line * FLOOD_BATCH
        for _ in range(FLOOD_BATCHES):
            if peer.stop.is_set():
                return
            peer.send(batch)
    return script


def long_line_then_answers(length, go):
    """Answers the first request with a line of `length` + 1 bytes whose end comes only once go
    is set, then with the RES; answers the second with a RES padded to `length` bytes."""
    def script(peer):
        peer.read_message()
        peer.send(b"Y" * (length + 1))
        go.wait(SOCKET_TIMEOUT)
        peer.send(b"\n", json_line(res()))
        second = peer.read_message()
        peer.send(padded(json_line(res(req_id=second["id"])), length))
        peer.drain()
    return script


def padded(line, length):
    """The line with white space before its line feed, so that it is `length` bytes without it."""
    body = line.rstrip(b"\n")
    assert len(body) <= length
    return body + b" " * (length - len(body)) + b"\n"
