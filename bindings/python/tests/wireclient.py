"""A minimal protocol client for the tests: handshake, requests, acknowledgements."""

import base64
import json
import socket
import time

TIMEOUT = 5.0


def encode_line(payload):
    return base64.urlsafe_b64encode(payload).rstrip(b"=") + b"\n"


def decode_line(line):
    return base64.urlsafe_b64decode(line + b"=" * (-len(line) % 4))


class WireClient:
    def __init__(self, port, timeout=TIMEOUT):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.settimeout(timeout)
        self.timeout = timeout
        self.buffer = b""
        self.version = 0

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def read_line(self):
        deadline = time.monotonic() + self.timeout
        while b"\n" not in self.buffer:
            if time.monotonic() > deadline:
                raise TimeoutError("no complete line from the server")
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the server closed the connection")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line

    def send_payload(self, payload):
        self.sock.sendall(encode_line(payload))

    def read_payload(self):
        return decode_line(self.read_line())

    def send(self, message):
        self.send_payload(b"a" + json.dumps(message).encode("utf-8"))

    def receive(self):
        """The next message other than a keep-alive."""
        while True:
            payload = self.read_payload()
            assert payload[:1] == b"a", payload
            message = json.loads(payload[1:].decode("utf-8"))
            if message["type"] != "ALI":
                return message

    def handshake(self, versions=(1, 2)):
        self.sock.sendall(b"qiv_YQ\n")
        if self.read_line() != b"qiv_YQ":
            raise AssertionError("bad first answer")
        self.send_payload(b"aqiv_2.0")
        if self.read_payload() != b"aqiv_2.0":
            raise AssertionError("bad second answer")
        self.send({"qiv": "2.0", "type": "SRQ", "id": 1, "ver": 0, "name": "version",
                   "params": {"version": ["(I32)%d" % v for v in versions]}})
        answer = self.receive()
        if answer["type"] != "SRS" or answer["req_id"] != 1:
            raise AssertionError("bad version answer %r" % answer)
        self.version = int(answer["params"]["version"][len("(I32)"):])
        return self.version

    def request(self, request_id, name, params=None, ack=True):
        """Sends a REQ, checks its ACK and returns the RES (acknowledged unless ack is False)."""
        self.send({"qiv": "2.0", "type": "REQ", "id": request_id, "ver": self.version,
                   "name": name, "params": params or {}})
        ack_message = self.receive()
        if ack_message["type"] != "ACK" or ack_message["req_id"] != request_id:
            raise AssertionError("expected the ACK of %d, got %r" % (request_id, ack_message))
        response = self.receive()
        if response["type"] != "RES" or response["req_id"] != request_id:
            raise AssertionError("expected the RES of %d, got %r" % (request_id, response))
        if ack:
            self.ack(response)
        return response

    def ack(self, message):
        """Acknowledges a RES or SIG by the id its line carried."""
        self.send({"qiv": "2.0", "type": "ACK", "id": 0, "ver": message["ver"], "name": message["name"],
                   "req_id": message["id"], "err_code": 0, "err_text": "", "params": {}})
