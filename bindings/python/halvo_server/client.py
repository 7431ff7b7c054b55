"""The client side of the protocol, in pure Python (no library needed).

    from halvo_server.client import Client

    with Client("127.0.0.1", 4000, versions=[1, 2]) as client:   # connects and handshakes
        answer = client.request("echo", {"n": 5, "s": "hi"})        # RES, parameters typed
        signal = client.next_signal(timeout=1.0)                     # SIG or None

Parameters follow the host side's typing rules (kinds.classify); values read back as I32, I64,
str, bytes or lists of them. Every RES and SIG is acknowledged as soon as it is read; a
keep-alive goes out after `keepalive` seconds of send silence (a background thread), so the
server's receive limit is not reached while the client is idle.

The server tells a failed handshake only by closing the connection, so the exception names the
exchange that failed and the server's result codes that can lie behind it (HANDSHAKE_CODES).
"""

import socket
import threading
import time
from typing import Any, Mapping, Optional, Sequence

from ._asyncclient import AsyncClient
from ._clientbuild import ALIVE_LINE, ack_for, encode_line, message_line, version_request, wire_params
from ._clienterrors import (HANDSHAKE_CODES, ClientError, ClientTimeout, ConnectionClosedError, HandshakeError,
                            HandshakeTimeout, NoCommonVersionError, NotAServerError, ProtocolError,
                            RevisionMismatchError, VersionRequestError)
from ._clientsession import DEFAULT_KEEPALIVE, DEFAULT_TIMEOUT, FIRST_LINE, REVISION, _Session, agreed_version
from ._clientwire import QIV, ClientMessage, decode_line, parse_line, to_message, typed_params

__all__ = [
    "DEFAULT_KEEPALIVE", "DEFAULT_TIMEOUT", "FIRST_LINE", "HANDSHAKE_CODES", "QIV", "REVISION", "AsyncClient",
    "Client", "ClientError", "ClientMessage", "ClientTimeout", "ConnectionClosedError", "HandshakeError",
    "HandshakeTimeout", "NoCommonVersionError", "NotAServerError", "ProtocolError", "RevisionMismatchError",
    "VersionRequestError", "ack_for", "agreed_version", "decode_line", "encode_line", "message_line", "parse_line",
    "to_message", "typed_params", "version_request", "wire_params",
]


class Client(_Session):
    """A connection to a server: connects and handshakes at construction.

    `version` is the agreed user-protocol version. `timeout` (seconds) bounds the connect, every
    handshake answer and, unless a call gives its own, every wait; `keepalive` is the send
    silence (seconds) after which an ALI goes out (None: no keep-alives)."""

    def __init__(self, host: str, port: int, versions: Sequence[int], *, timeout: float = DEFAULT_TIMEOUT,
                 keepalive: Optional[float] = DEFAULT_KEEPALIVE) -> None:
        super().__init__(versions, timeout)
        self._buffer = b""
        self._send_lock = threading.Lock()
        self._closed = threading.Event()
        self._keeper: Optional[threading.Thread] = None
        self._sock = socket.create_connection((host, port), timeout=timeout)
        try:
            self._sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.version = self._handshake()
        except BaseException:
            self._sock.close()
            self._closed.set()
            raise
        if keepalive is not None:
            self._keeper = threading.Thread(target=self._keep_alive, args=(keepalive,), daemon=True)
            self._keeper.start()

    # Lifecycle

    def close(self) -> None:
        """Stops the keep-alives and closes the connection (idempotent)."""
        self._closed.set()
        if self._keeper is not None and self._keeper is not threading.current_thread():
            self._keeper.join(timeout=5.0)
        self._sock.close()

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    # Sending

    def _send_line(self, line: bytes) -> None:
        with self._send_lock:
            try:
                self._sock.sendall(line)
            except OSError as error:
                raise ConnectionClosedError("cannot send: %s" % error) from error
            self._last_send = time.monotonic()

    def _keep_alive(self, silence: float) -> None:
        while not self._closed.wait(min(silence, 0.5)):
            if time.monotonic() - self._last_send >= silence:
                try:
                    self._send_line(ALIVE_LINE)
                except ClientError:
                    return

    def send_request(self, name: str, params: Optional[Mapping[str, Any]] = None) -> int:
        """Sends a REQ without waiting; returns its id, which its RES names as req_id."""
        with self._send_lock:
            request_id, line = self._new_request(name, params)
        self._send_line(line)
        return request_id

    def request(self, name: str, params: Optional[Mapping[str, Any]] = None,
                timeout: Optional[float] = None) -> ClientMessage:
        """Sends a REQ and returns its RES (ClientTimeout when it does not come in time)."""
        return self.response(self.send_request(name, params), timeout)

    # Receiving

    def response(self, request_id: int, timeout: Optional[float] = None) -> ClientMessage:
        """The RES of a request sent with send_request (waits for it)."""
        deadline = self._deadline(timeout)
        while request_id not in self._responses:
            self._read_one(deadline, "the response to request %d" % request_id)
        return self._take_response(request_id)

    def next_signal(self, timeout: Optional[float] = None) -> Optional[ClientMessage]:
        """The next SIG, or None when none arrives within the time-out."""
        deadline = self._deadline(timeout)
        try:
            while not self._signals:
                self._read_one(deadline, "a signal")
        except ClientTimeout:
            return None
        return self._take_signal()

    def receive(self, timeout: Optional[float] = None) -> ClientMessage:
        """The next RES or SIG in arrival order (ClientTimeout when none comes)."""
        deadline = self._deadline(timeout)
        while not self._order:
            self._read_one(deadline, "a message")
        return self._take_next()

    def _read_line(self, deadline: float, what: str) -> bytes:
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise ClientTimeout("no %s within the time-out" % what)
            self._sock.settimeout(left)
            try:
                chunk = self._sock.recv(65536)
            except socket.timeout:
                raise ClientTimeout("no %s within the time-out" % what) from None
            except OSError as error:
                raise ConnectionClosedError("connection broken: %s" % error) from error
            if not chunk:
                raise ConnectionClosedError("the server closed the connection")
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return line.strip()

    def _read_one(self, deadline: float, what: str) -> None:
        ack = self._file(parse_line(self._read_line(deadline, what)))
        if ack is not None:
            self._send_line(ack)

    def _handshake(self) -> int:
        deadline = self._deadline(None)
        version = 0
        for step in self._handshake_steps():
            self._send_line(step.line)
            try:
                answer = self._read_line(deadline, "handshake answer")
            except (ClientTimeout, ConnectionClosedError) as error:
                raise self._handshake_failure(step, error) from None
            version = step.check(answer)
        return version
