"""Captures that no host made: TCP connections over IPv4 on Ethernet, written packet by packet to
a pcap file, with the segment sizes and the end that a test wants (a line cut off by the end of
the capture, a line of megabytes in small segments). No network is used.

    synthetic_capture.py OUT.pcap BYTES [SEGMENT]

writes one connection whose client sends a request line of about BYTES bytes (its length is
printed) in segments of SEGMENT (1448) bytes, then a short request: time tshark on it to measure
the dissector on a long line."""

import base64
import json
import struct
import sys

SERVER_PORT = 47800
SEGMENT = 1448
ETHERNET = 1
# Enough for every packet: the segment, its TCP, IPv4 and Ethernet headers.
SNAPLEN = 65535


def encode_line(payload: bytes) -> bytes:
    return base64.urlsafe_b64encode(payload).rstrip(b"=") + b"\n"


def message_line(message: dict) -> bytes:
    return encode_line(b"a" + json.dumps(message, separators=(",", ":")).encode())


def checksum(data: bytes) -> int:
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


class Capture:
    def __init__(self, path: str):
        self.out = open(path, "wb")
        self.out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, SNAPLEN, ETHERNET))
        self.time = 1_700_000_000.0

    def close(self):
        self.out.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def frame(self, data: bytes):
        self.time += 0.0001
        seconds = int(self.time)
        self.out.write(struct.pack("<IIII", seconds, int((self.time - seconds) * 1e6), len(data), len(data)))
        self.out.write(data)


FIN, SYN, RST, PSH, ACK = 0x01, 0x02, 0x04, 0x08, 0x10


class Connection:
    """One TCP connection between a client and the server's port, opened by its handshake."""

    def __init__(self, capture: Capture, client_port: int = 40000):
        self.capture = capture
        self.ends = {True: (b"\x0a\0\0\x01", client_port, 1000), False: (b"\x0a\0\0\x02", SERVER_PORT, 5000)}
        self.next_seq = {True: 1000, False: 5000}
        self.segment(True, b"", SYN)
        self.next_seq[True] += 1
        self.segment(False, b"", SYN | ACK)
        self.next_seq[False] += 1
        self.segment(True, b"", ACK)

    def segment(self, from_client: bool, payload: bytes, flags: int = PSH | ACK):
        src, sport, _ = self.ends[from_client]
        dst, dport, _ = self.ends[not from_client]
        tcp = struct.pack("!HHIIBBHHH", sport, dport, self.next_seq[from_client], self.next_seq[not from_client],
                          5 << 4, flags, 65535, 0, 0)
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(payload), 0, 0x4000, 64, 6, 0, src, dst)
        ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
        mac = {True: b"\x02\0\0\0\0\x01", False: b"\x02\0\0\0\0\x02"}
        ethernet = mac[not from_client] + mac[from_client] + b"\x08\x00"
        self.capture.frame(ethernet + ip + tcp + payload)
        self.next_seq[from_client] += len(payload)

    def send(self, from_client: bool, data: bytes, segment: int = SEGMENT):
        """The bytes in segments of at most `segment` bytes."""
        for start in range(0, len(data), segment):
            self.segment(from_client, data[start:start + segment])

    def handshake(self):
        """The three exchanges, each line in a segment of its own."""
        for from_client in (True, False):
            self.segment(from_client, b"qiv_YQ\n")
        for from_client in (True, False):
            self.segment(from_client, encode_line(b"aqiv_2.0"))
        self.segment(True, message_line({"qiv": "2.0", "type": "SRQ", "id": 1, "ver": 0, "name": "version",
                                         "params": {"version": ["(I32)3"]}}))
        self.segment(False, message_line({"err_code": 0, "err_text": "", "id": 0, "name": "version",
                                          "params": {"version": "(I32)3"}, "qiv": "2.0", "req_id": 1,
                                          "type": "SRS", "ver": 0}))

    def finish(self, from_client: bool):
        self.segment(from_client, b"", FIN | ACK)
        self.next_seq[from_client] += 1


def request(msg_id: int, name: str, params: dict) -> bytes:
    return message_line({"qiv": "2.0", "type": "REQ", "id": msg_id, "ver": 3, "name": name, "params": params})


def long_request_capture(path: str, size: int, segment: int = SEGMENT) -> int:
    """One connection whose client sends a request line of about `size` bytes in segments of
    `segment` bytes, then a short request; the long line's length."""
    # Base64url text grows by 4/3 and "/" is written "\/": plain letters keep the size exact.
    text = "x" * (size * 3 // 4)
    line = request(2, "long", {"text": "(STR)" + text})
    with Capture(path) as capture:
        connection = Connection(capture)
        connection.handshake()
        connection.send(True, line + request(3, "after", {}), segment)
        connection.finish(True)
    return len(line)


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    print(long_request_capture(sys.argv[1], int(sys.argv[2]), *map(int, sys.argv[3:])))
