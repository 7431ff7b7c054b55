"""Client sessions with the example host over loopback, written line by line on a raw socket so
that the capture holds what the reference client never sends: a line split over two segments,
two lines in one segment, JSON escapes, malformed lines and a connection that is not the protocol
at all. The wire client is the Python binding tests' own."""

import json
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "bindings", "python", "tests"))
from wireclient import WireClient, encode_line  # noqa: E402

LIMIT = 10.0
# Long enough for the first half of a line to leave in a segment of its own.
SEGMENT_GAP = 0.2
VERSIONS = (1, 2, 3)
# Sent with JSON escapes: \u00e9, a surrogate pair, \", \\ and \/ among plain characters.
SPLIT_TEXT = 'caf\u00e9 \U0001F600 "quoted" back\\slash sla/sh ' + "x" * 200


def message_line(message: dict) -> bytes:
    # json.dumps writes no "\/", the server's encoder does.
    text = json.dumps(message, separators=(",", ":")).replace("/", "\\/")
    return encode_line(b"a" + text.encode())


def request(msg_id: int, name: str, params: dict) -> dict:
    return {"qiv": "2.0", "type": "REQ", "id": msg_id, "ver": VERSIONS[-1], "name": name, "params": params}


def connect(port: int) -> WireClient:
    client = WireClient(port, timeout=LIMIT)
    client.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return client


def client_port(client: WireClient) -> int:
    return client.sock.getsockname()[1]


def await_responses(client: WireClient, req_ids: set) -> None:
    while req_ids:
        message = client.receive()
        if message["type"] == "RES":
            req_ids.discard(message["req_id"])


def await_close(client: WireClient) -> None:
    deadline = time.monotonic() + LIMIT
    try:
        while time.monotonic() < deadline and client.sock.recv(65536):
            pass
    except ConnectionResetError:
        pass


def split_and_coalesced(port: int) -> int:
    """REQ 1 in two segments, then REQ 2 and REQ 3 (ending in CR LF) in one. The client's port."""
    with connect(port) as client:
        client.handshake(VERSIONS)
        line = message_line(request(1, "split", {"text": "(STR)" + SPLIT_TEXT}))
        client.sock.sendall(line[: len(line) // 2])
        time.sleep(SEGMENT_GAP)
        client.sock.sendall(line[len(line) // 2:])
        await_responses(client, {1})
        crlf = message_line(request(3, "third", {})).replace(b"\n", b"\r\n")
        client.sock.sendall(message_line(request(2, "second", {"n": "(I32)2"})) + crlf)
        await_responses(client, {2, 3})
        return client_port(client)


# Lines the server refuses after the handshake: each ends its connection.
MALFORMED = {
    "untagged": encode_line(json.dumps(request(4, "bare", {})).encode()),
    "not JSON": encode_line(b'a{"qiv":"2.0","type":'),
    "no name": message_line({"qiv": "2.0", "type": "REQ", "id": 5, "ver": 3}),
}


def malformed(port: int, line: bytes) -> int:
    with connect(port) as client:
        client.handshake(VERSIONS)
        client.sock.sendall(line)
        await_close(client)
        return client_port(client)


def not_the_protocol(port: int) -> int:
    with connect(port) as client:
        client.sock.sendall(b"hello\n")
        await_close(client)
        return client_port(client)


# Sent after each line of the table: its ACK proves that the server took the line before it.
PROBE_ID = 999


def verdict(port: int, line: bytes) -> dict:
    """The server's verdict on one line after the handshake, the ids it acknowledged for it, and
    the client's port."""
    with connect(port) as client:
        client.handshake(VERSIONS)
        port, acked = client_port(client), []
        try:
            client.sock.sendall(line)
            client.sock.sendall(message_line(request(PROBE_ID, "probe", {})))
            while True:
                message = client.receive()
                if message["type"] != "ACK":
                    continue
                if message["req_id"] == PROBE_ID:
                    return {"verdict": "accepted", "acked": acked, "port": port}
                acked.append(message["req_id"])
        except ConnectionError:
            # A refused line drops the connection; a time-out is no verdict and is raised.
            return {"verdict": "refused", "acked": acked, "port": port}
