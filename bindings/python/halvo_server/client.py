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

import asyncio
import base64
import binascii
import collections
import json
import socket
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Deque, Dict, List, Mapping, NamedTuple, Optional, Sequence, Set, Tuple

from ._reader import NO_KIND
from .kinds import I32, I64, TEXT_ERRORS, Kind, Scalar, classify_params

QIV = "2.0"
REVISION = b"qiv_2.0"
FIRST_LINE = b"qiv_YQ"
DEFAULT_TIMEOUT = 5.0
DEFAULT_KEEPALIVE = 4.0

# The server's handshake result codes and their meaning.
HANDSHAKE_CODES: Dict[int, str] = {
    -1: "the line could not be read (first exchange: not a complete line starting with qiv_)",
    -2: "the decoded part does not start with the format tag",
    -3: "wrong protocol revision (second exchange) or an undecodable version request (third)",
    -4: "the version request is not an SRQ",
    -5: "the version request is not named version",
    -6: "no user-protocol version in common",
    -7: "the version parameter is missing or not an array",
    -8: "a version item is not an I32 value",
}


class ClientError(Exception):
    """A failure of the protocol client."""


class HandshakeError(ClientError):
    """The handshake failed in exchange `stage` (1 to 3); `codes` are the server's result codes
    that can have caused it (HANDSHAKE_CODES)."""

    stage = 0
    codes: Tuple[int, ...] = ()

    def __init__(self, message: str) -> None:
        super().__init__("%s (exchange %d; possible server codes: %s)" % (
            message, self.stage, ", ".join("%d %s" % (code, HANDSHAKE_CODES[code]) for code in self.codes)
            or "none"))


class NotAServerError(HandshakeError):
    """The first exchange failed: the peer is not a server of this protocol (codes -1, -2)."""

    stage = 1
    codes = (-1, -2)


class RevisionMismatchError(HandshakeError):
    """The second exchange failed: the server speaks another protocol revision (codes -1 to -3)."""

    stage = 2
    codes = (-1, -2, -3)


class VersionRequestError(HandshakeError):
    """The third exchange failed: the version request was refused (codes -1 to -8). A client
    that sends a well-formed request, as this one does, meets it as NoCommonVersionError."""

    stage = 3
    codes: Tuple[int, ...] = (-1, -2, -3, -4, -5, -7, -8)


class NoCommonVersionError(VersionRequestError):
    """The server shares none of the offered versions (code -6); `versions` are those offered."""

    codes = (-6,)

    def __init__(self, message: str, versions: Sequence[int] = ()) -> None:
        super().__init__(message)
        self.versions = list(versions)


class HandshakeTimeout(HandshakeError, TimeoutError):
    """No answer within the time-out during the handshake."""

    codes = ()

    def __init__(self, message: str, stage: int) -> None:
        self.stage = stage
        super().__init__(message)


class ConnectionClosedError(ClientError, ConnectionError):
    """The server closed the connection (or it broke) after the handshake."""


class ClientTimeout(ClientError, TimeoutError):
    """An awaited message did not arrive within the time-out."""


class ProtocolError(ClientError):
    """The server sent a line that is not a message of this protocol."""


@dataclass
class ClientMessage:
    """A message from the server: type is its wire name ("RES", "SIG", ...); params hold I32,
    I64, str, bytes or lists of them (NO_KIND for a value without a kind tag)."""

    type: str
    id: int = 0
    version: int = 0
    name: str = ""
    req_id: int = 0
    err_code: int = 0
    err_text: str = ""
    params: Dict[str, Any] = field(default_factory=dict)


def encode_line(payload: bytes) -> bytes:
    """One encoded line: Base64url without pad characters and a line feed."""
    return base64.urlsafe_b64encode(payload).rstrip(b"=") + b"\n"


def decode_line(line: bytes) -> bytes:
    """The payload of an encoded line (the standard alphabet and pad characters accepted)."""
    text = line.strip().replace(b"-", b"+").replace(b"_", b"/").rstrip(b"=")
    text = text[:len(text) - len(text) % 4] if len(text) % 4 == 1 else text
    try:
        return base64.b64decode(text + b"=" * (-len(text) % 4))
    except (binascii.Error, ValueError):
        return b""


def _wire_scalar(scalar: Scalar) -> str:
    kind, value = scalar
    if kind is Kind.STR:
        assert isinstance(value, bytes)
        return "(STR)" + value.decode("utf-8", TEXT_ERRORS)
    if kind is Kind.BIN:
        assert isinstance(value, bytes)
        return "(BIN)" + base64.b64encode(value).decode("ascii")
    assert isinstance(value, int)
    return "(%s)%d" % (kind.value, value)


def wire_params(params: Optional[Mapping[str, Any]]) -> Dict[str, Any]:
    """The JSON "params" object of a mapping, typed by the host side's rules (kinds.classify)."""
    result: Dict[str, Any] = {}
    for name, value in classify_params(params):
        key = name.decode("utf-8", TEXT_ERRORS)
        result[key] = [_wire_scalar(item) for item in value] if isinstance(value, list) else _wire_scalar(value)
    return result


def _int_text(text: str) -> int:
    try:
        return int(text.strip(), 10)
    except ValueError:
        return 0


def _typed_scalar(value: Any) -> Any:
    if not isinstance(value, str) or len(value) < 5:
        return NO_KIND
    tag, text = value[:5], value[5:]
    if tag == "(I32)":
        number = _int_text(text)
        return I32(number if -2 ** 31 <= number < 2 ** 31 else 0)
    if tag == "(I64)":
        number = _int_text(text)
        return I64(number if -2 ** 63 <= number < 2 ** 63 else 0)
    if tag == "(STR)":
        return text.split("\0", 1)[0]
    if tag == "(BIN)":
        data = text.split("\0", 1)[0].encode("ascii", "ignore")
        data = bytes(ch for ch in data if ch in b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
        data = data[:len(data) - len(data) % 4] if len(data) % 4 == 1 else data
        return base64.b64decode(data + b"=" * (-len(data) % 4))
    return NO_KIND


def typed_params(params: Any) -> Dict[str, Any]:
    """The typed values of a JSON "params" object (as the host side's readers read them)."""
    if not isinstance(params, dict):
        return {}
    result: Dict[str, Any] = {}
    for key, value in params.items():
        if isinstance(value, list):
            items = [_typed_scalar(item) for item in value]
            result[key] = NO_KIND if any(item is NO_KIND for item in items) else items
        else:
            result[key] = _typed_scalar(value)
    return result


def _int_field(message: Mapping[str, Any], key: str) -> int:
    value = message.get(key, 0)
    return int(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else 0


def _str_field(message: Mapping[str, Any], key: str) -> str:
    value = message.get(key, "")
    return value if isinstance(value, str) else ""


def to_message(message: Mapping[str, Any]) -> ClientMessage:
    return ClientMessage(
        type=_str_field(message, "type"), id=_int_field(message, "id"), version=_int_field(message, "ver"),
        name=_str_field(message, "name"), req_id=_int_field(message, "req_id"),
        err_code=_int_field(message, "err_code"), err_text=_str_field(message, "err_text"),
        params=typed_params(message.get("params", {})))


def version_request(offered: Sequence[int]) -> Dict[str, Any]:
    """The third handshake line's message: an SRQ named version with the offered I32 list."""
    return {"qiv": QIV, "type": "SRQ", "id": 1, "ver": 0, "name": "version",
            "params": {"version": ["(I32)%d" % v for v in offered]}}


def agreed_version(line: bytes) -> int:
    """The version that the server's answer to the version request names (VersionRequestError
    for any other line)."""
    payload = decode_line(line)
    try:
        srs = to_message(json.loads(payload[1:].decode("utf-8", TEXT_ERRORS))) if payload[:1] == b"a" else None
    except ValueError:
        srs = None
    version = srs.params.get("version") if srs is not None else None
    if srs is None or srs.type != "SRS" or srs.req_id != 1 or not isinstance(version, I32) or version == 0:
        raise VersionRequestError("unexpected version answer %r" % payload[:120])
    return int(version)


def ack_for(message: ClientMessage) -> Dict[str, Any]:
    """The ACK of a RES or SIG: its req_id is the id that the message's line carried."""
    return {"qiv": QIV, "type": "ACK", "id": 0, "ver": message.version, "name": message.name,
            "req_id": message.id, "err_code": 0, "err_text": "", "params": {}}


def message_line(message: Mapping[str, Any]) -> bytes:
    text = json.dumps(message, ensure_ascii=False, separators=(",", ":"))
    return encode_line(b"a" + text.encode("utf-8", TEXT_ERRORS))


def parse_line(line: bytes) -> Optional[ClientMessage]:
    """The message of a received line, None for an empty line (ProtocolError for no message)."""
    if not line.strip():
        return None
    payload = decode_line(line)
    if payload[:1] != b"a":
        raise ProtocolError("a line without the format tag: %r" % line[:80])
    try:
        decoded = json.loads(payload[1:].decode("utf-8", TEXT_ERRORS))
    except ValueError as error:
        raise ProtocolError("a line that is not JSON: %s" % error) from error
    if not isinstance(decoded, dict) or decoded.get("qiv") != QIV:
        raise ProtocolError("not a message: %r" % (decoded,))
    return to_message(decoded)


class _HandshakeStep(NamedTuple):
    stage: int
    line: bytes
    refused: Callable[[str], HandshakeError]  # what a close in this exchange raises
    check: Callable[[bytes], int]  # judges the answer: the agreed version after the last step


def _check_first(answer: bytes) -> int:
    if answer not in (FIRST_LINE, FIRST_LINE + b"=="):
        raise NotAServerError("unexpected first answer %r" % answer[:80])
    return 0


def _check_second(answer: bytes) -> int:
    revision = decode_line(answer)
    if revision != b"a" + REVISION:
        raise RevisionMismatchError("unexpected revision answer %r" % revision[:80])
    return 0


class _Session:
    """What the two forms of the client share: the handshake's lines and checks, request ids, and
    the messages read but not yet taken. It does no I/O."""

    def __init__(self, versions: Sequence[int], timeout: float) -> None:
        self.timeout = timeout
        self.offered = [int(I32(v)) for v in versions]
        self.version = 0
        self._last_send = time.monotonic()
        self._next_id = 1
        self._acked: Set[int] = set()
        self._responses: Dict[int, ClientMessage] = {}
        self._signals: Deque[ClientMessage] = collections.deque()
        self._order: Deque[ClientMessage] = collections.deque()

    def acknowledged(self, request_id: int) -> bool:
        """Whether the server has acknowledged the request (as far as read so far)."""
        return request_id in self._acked

    def _deadline(self, timeout: Optional[float]) -> float:
        return time.monotonic() + (self.timeout if timeout is None else timeout)

    def _handshake_steps(self) -> List[_HandshakeStep]:
        offered = self.offered

        def no_common_version(reason: str) -> HandshakeError:
            return NoCommonVersionError("none of the versions %s is supported: %s" % (offered, reason), offered)

        return [
            _HandshakeStep(1, FIRST_LINE + b"\n", NotAServerError, _check_first),
            _HandshakeStep(2, encode_line(b"a" + REVISION), RevisionMismatchError, _check_second),
            _HandshakeStep(3, message_line(version_request(offered)), no_common_version, agreed_version),
        ]

    @staticmethod
    def _handshake_failure(step: _HandshakeStep, error: ClientError) -> HandshakeError:
        if isinstance(error, ClientTimeout):
            return HandshakeTimeout("no answer to handshake exchange %d" % step.stage, step.stage)
        return step.refused("the server closed the connection: %s" % error)

    def _request_line(self, name: str, params: Optional[Mapping[str, Any]]) -> Tuple[int, bytes]:
        """The next request id and the REQ line that carries it."""
        body = wire_params(params)
        request_id = self._next_id
        self._next_id = self._next_id + 2 if self._next_id < 2 ** 31 - 3 else 1
        return request_id, message_line({"qiv": QIV, "type": "REQ", "id": request_id, "ver": self.version,
                                         "name": name, "params": body})

    def _file(self, message: Optional[ClientMessage]) -> Optional[bytes]:
        """Takes in a message read; for a RES or SIG, the ACK line that must go out for it."""
        if message is None:
            return None
        if message.type == "ACK":
            self._acked.add(message.req_id)
            return None
        if message.type not in ("RES", "SIG"):
            return None
        if message.type == "RES":
            self._responses[message.req_id] = message
        else:
            self._signals.append(message)
        self._order.append(message)
        return message_line(ack_for(message))

    def _take_response(self, request_id: int) -> ClientMessage:
        message = self._responses.pop(request_id)
        self._order.remove(message)
        return message

    def _take_signal(self) -> ClientMessage:
        message = self._signals.popleft()
        self._order.remove(message)
        return message

    def _take_next(self) -> ClientMessage:
        message = self._order.popleft()
        if message.type == "SIG":
            self._signals.remove(message)
        else:
            self._responses.pop(message.req_id, None)
        return message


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
                    self._send_line(message_line({"qiv": QIV, "type": "ALI"}))
                except ClientError:
                    return

    def send_request(self, name: str, params: Optional[Mapping[str, Any]] = None) -> int:
        """Sends a REQ without waiting; returns its id, which its RES names as req_id."""
        with self._send_lock:
            request_id, line = self._request_line(name, params)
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


class AsyncClient(_Session):
    """The asyncio form of Client: `client = await AsyncClient.connect(host, port, versions)`, or
    `async with await AsyncClient.connect(...) as client`. The same rules hold: every RES and SIG
    is acknowledged when read, a keep-alive task sends an ALI after `keepalive` seconds of send
    silence, each wait is bounded by its time-out. Reads are serialised by a lock, so several
    tasks may wait at once."""

    def __init__(self, reader: "asyncio.StreamReader", writer: "asyncio.StreamWriter", versions: Sequence[int],
                 timeout: float) -> None:
        super().__init__(versions, timeout)
        self._reader = reader
        self._writer = writer
        self._read_lock = asyncio.Lock()
        self._keeper: "Optional[asyncio.Task[None]]" = None

    @classmethod
    async def connect(cls, host: str, port: int, versions: Sequence[int], *, timeout: float = DEFAULT_TIMEOUT,
                      keepalive: Optional[float] = DEFAULT_KEEPALIVE) -> "AsyncClient":
        """Connects and handshakes (the same exceptions as Client)."""
        reader, writer = await asyncio.wait_for(asyncio.open_connection(host, port, limit=2 ** 26), timeout)
        client = cls(reader, writer, versions, timeout)
        try:
            client.version = await client._handshake()
        except BaseException:
            await client._close_transport()
            raise
        if keepalive is not None:
            client._keeper = asyncio.ensure_future(client._keep_alive(keepalive))
        return client

    async def close(self) -> None:
        """Ends the keep-alives and closes the connection."""
        if self._keeper is not None:
            self._keeper.cancel()
            try:
                await self._keeper
            except (asyncio.CancelledError, ClientError):
                pass
            self._keeper = None
        await self._close_transport()

    async def _close_transport(self) -> None:
        self._writer.close()
        try:
            await asyncio.wait_for(self._writer.wait_closed(), 5.0)
        except (OSError, asyncio.TimeoutError):
            pass

    async def __aenter__(self) -> "AsyncClient":
        return self

    async def __aexit__(self, *exc: Any) -> None:
        await self.close()

    async def _send_line(self, line: bytes) -> None:
        try:
            self._writer.write(line)
            await self._writer.drain()
        except OSError as error:
            raise ConnectionClosedError("cannot send: %s" % error) from error
        self._last_send = time.monotonic()

    async def _keep_alive(self, silence: float) -> None:
        while True:
            await asyncio.sleep(min(silence, 0.5))
            if time.monotonic() - self._last_send >= silence:
                await self._send_line(message_line({"qiv": QIV, "type": "ALI"}))

    async def send_request(self, name: str, params: Optional[Mapping[str, Any]] = None) -> int:
        """Sends a REQ without waiting for its answer; returns its id."""
        request_id, line = self._request_line(name, params)
        await self._send_line(line)
        return request_id

    async def request(self, name: str, params: Optional[Mapping[str, Any]] = None,
                      timeout: Optional[float] = None) -> ClientMessage:
        """Sends a REQ and returns its RES (ClientTimeout when it does not come in time)."""
        return await self.response(await self.send_request(name, params), timeout)

    async def response(self, request_id: int, timeout: Optional[float] = None) -> ClientMessage:
        """The RES of a request sent with send_request."""
        deadline = self._deadline(timeout)
        while request_id not in self._responses:
            await self._read_one(deadline, "the response to request %d" % request_id,
                                 lambda: request_id in self._responses)
        return self._take_response(request_id)

    async def next_signal(self, timeout: Optional[float] = None) -> Optional[ClientMessage]:
        """The next SIG, or None when none arrives within the time-out."""
        deadline = self._deadline(timeout)
        try:
            while not self._signals:
                await self._read_one(deadline, "a signal", lambda: bool(self._signals))
        except ClientTimeout:
            return None
        return self._take_signal()

    async def receive(self, timeout: Optional[float] = None) -> ClientMessage:
        """The next RES or SIG in arrival order (ClientTimeout when none comes)."""
        deadline = self._deadline(timeout)
        while not self._order:
            await self._read_one(deadline, "a message", lambda: bool(self._order))
        return self._take_next()

    async def _read_line(self, deadline: float, what: str) -> bytes:
        left = deadline - time.monotonic()
        if left <= 0:
            raise ClientTimeout("no %s within the time-out" % what)
        try:
            line = await asyncio.wait_for(self._reader.readline(), left)
        except asyncio.TimeoutError:
            raise ClientTimeout("no %s within the time-out" % what) from None
        except (OSError, ValueError) as error:
            raise ConnectionClosedError("connection broken: %s" % error) from error
        if not line.endswith(b"\n"):
            raise ConnectionClosedError("the server closed the connection")
        return line.strip()

    async def _read_one(self, deadline: float, what: str, done: Callable[[], bool]) -> None:
        # Another task may have read what this one waits for while it waited for the lock (the
        # holder's read is bounded by its own deadline).
        async with self._read_lock:
            if done():
                return
            ack = self._file(parse_line(await self._read_line(deadline, what)))
            if ack is not None:
                await self._send_line(ack)

    async def _handshake(self) -> int:
        deadline = self._deadline(None)
        version = 0
        for step in self._handshake_steps():
            await self._send_line(step.line)
            try:
                answer = await self._read_line(deadline, "handshake answer")
            except (ClientTimeout, ConnectionClosedError) as error:
                raise self._handshake_failure(step, error) from None
            version = step.check(answer)
        return version
