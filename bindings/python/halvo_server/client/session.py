"""What the two forms of the client share: the handshake's lines and checks, request ids and the
requests that await an answer, the lines read and the messages kept, the waits and their time
limits. It does no I/O: each form reads into `_lines`, and sends the ACKs that `_ack` is given."""

import time
from dataclasses import dataclass
from typing import Any, Callable, List, Mapping, NamedTuple, Optional, Sequence, Set, Tuple

from ._build import ack_for, encode_line, message_line, request_line, version_request
from .errors import (ClientError, ClientTimeout, ConnectionClosedError, HandshakeError, HandshakeTimeout,
                            NoCommonVersionError, NotAServerError, ProtocolError, RevisionMismatchError,
                            VersionRequestError)
from ._store import MessageStore
from .codec import ClientMessage, decode_line, parse_line
from ._linebuffer import LineBuffer
from ..kinds import I32, INT32_MAX

REVISION = b"qiv_2.0"
FIRST_LINE = b"qiv_YQ"
DEFAULT_TIMEOUT = 5.0
DEFAULT_KEEPALIVE = 4.0
# How often the keep-alive looks at the send silence, in seconds (at most the silence itself).
KEEPALIVE_TICK = 0.5
# The server's own limit on the lines it reads (network/max_line_size).
DEFAULT_MAX_LINE = 64 * 1024 * 1024
DEFAULT_MAX_SIGNALS = 10000
DEFAULT_MAX_SIGNAL_BYTES = 64 * 1024 * 1024
# Bytes written but not yet taken by the server, beyond which a wait reads no more until the
# server takes some: ACKs are not allowed to pile up against a server that does not read.
SEND_BACKLOG = 64 * 1024


class _Deadline:
    """When a call's time is up. A wait whose time is up takes one last look before it gives up:
    it reads what has arrived, without waiting (so a time-out of 0 takes what is there)."""

    def __init__(self, seconds: float) -> None:
        self._at = time.monotonic() + seconds
        self._looked = False

    def left(self) -> float:
        return self._at - time.monotonic()

    def last_look(self) -> bool:
        """True the first time it is asked, once the time is up."""
        looked, self._looked = self._looked, True
        return not looked


@dataclass(frozen=True)
class _Wait:
    what: str  # what did not come: "no <what> within the time-out"
    ready: Callable[[], bool]
    take: Callable[[], ClientMessage]


def timed_out(what: str) -> ClientTimeout:
    return ClientTimeout("no %s within the time-out" % what)


class _HandshakeStep(NamedTuple):
    stage: int
    line: bytes
    closed: Callable[[str], HandshakeError]  # what a close in this exchange raises
    unexpected: Callable[[str], HandshakeError]  # what an answer that is not the one awaited raises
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


def agreed_version(line: bytes) -> int:
    """The version that the server's answer to the version request names (VersionRequestError
    for any other line)."""
    try:
        srs = parse_line(line)
    except ProtocolError as error:
        raise VersionRequestError("unexpected version answer: %s" % error) from None
    version = srs.params.get("version") if srs is not None else None
    if srs is None or srs.type != "SRS" or srs.req_id != 1 or not isinstance(version, I32) or version == 0:
        raise VersionRequestError("unexpected version answer %r" % (srs,))
    return int(version)


def _at_least_one(name: str, value: int) -> int:
    if value < 1:
        raise ValueError("%s must be at least 1, not %r" % (name, value))
    return value


class _Session:
    """The state of one connection that both forms keep alike."""

    def __init__(self, versions: Sequence[int], timeout: float, max_line: int, max_signals: int,
                 max_signal_bytes: int) -> None:
        self.timeout = timeout
        self.offered = [int(I32(v)) for v in versions]
        self.version = 0
        self._last_send = time.monotonic()
        self._next_id = 1
        self._ids_wrapped = False
        self._outstanding: Set[int] = set()  # requests sent that await their answer
        self._acked: Set[int] = set()  # those of them that the server has acknowledged
        self._lines = LineBuffer(_at_least_one("max_line", max_line))
        self._store = MessageStore(_at_least_one("max_signals", max_signals),
                                   _at_least_one("max_signal_bytes", max_signal_bytes))

    @property
    def dropped_signals(self) -> int:
        """Signals dropped unread, the oldest first, to keep within max_signals and
        max_signal_bytes."""
        return self._store.dropped_signals

    def acknowledged(self, request_id: int) -> bool:
        """Whether the server has acknowledged the request (as far as read so far); a request
        that has been answered was acknowledged."""
        if request_id in self._outstanding:
            return request_id in self._acked
        return request_id % 2 == 1 and (0 < request_id < self._next_id or self._ids_wrapped)

    def _deadline(self, timeout: Optional[float]) -> _Deadline:
        return _Deadline(self.timeout if timeout is None else timeout)

    # The handshake

    def _handshake_steps(self) -> List[_HandshakeStep]:
        offered = self.offered

        def no_common_version(reason: str) -> HandshakeError:
            return NoCommonVersionError("none of the versions %s is supported: %s" % (offered, reason), offered)

        return [
            _HandshakeStep(1, FIRST_LINE + b"\n", NotAServerError, NotAServerError, _check_first),
            _HandshakeStep(2, encode_line(b"a" + REVISION), RevisionMismatchError, RevisionMismatchError,
                           _check_second),
            _HandshakeStep(3, message_line(version_request(offered)), no_common_version, VersionRequestError,
                           self._check_agreed),
        ]

    def _check_agreed(self, answer: bytes) -> int:
        version = agreed_version(answer)
        if version not in self.offered:
            raise VersionRequestError("unexpected version answer: version %d, which was not offered (%s)"
                                      % (version, self.offered))
        return version

    @staticmethod
    def _handshake_failure(step: _HandshakeStep, error: ClientError) -> HandshakeError:
        if isinstance(error, ClientTimeout):
            return HandshakeTimeout("no answer to handshake exchange %d" % step.stage, step.stage)
        if isinstance(error, ConnectionClosedError):
            return step.closed(str(error))
        return step.unexpected("unexpected answer: %s" % error)

    # Requests and waits

    def _new_request(self, name: str, params: Optional[Mapping[str, Any]]) -> Tuple[int, bytes]:
        """The next request id, now awaiting its answer, and the REQ line that carries it."""
        request_id = self._next_id
        line = request_line(request_id, self.version, name, params)
        if self._next_id < INT32_MAX - 2:
            self._next_id += 2
        else:
            self._next_id, self._ids_wrapped = 1, True
        self._outstanding.add(request_id)
        self._acked.discard(request_id)
        return request_id, line

    def _response_wait(self, request_id: int) -> _Wait:
        return _Wait("response to request %d" % request_id, lambda: self._store.has_response(request_id),
                     lambda: self._store.take_response(request_id))

    def _signal_wait(self) -> _Wait:
        return _Wait("signal", lambda: self._store.signals() > 0, self._store.take_signal)

    def _message_wait(self) -> _Wait:
        return _Wait("message", lambda: len(self._store) > 0, self._store.take_next)

    # Reading

    def _ack(self, line: bytes) -> None:
        """Sends an ACK line as soon as the connection takes it, without waiting."""
        raise NotImplementedError

    def _pump(self, wait: _Wait) -> bool:
        """Takes in the lines held until the wait is met; whether it is."""
        while not wait.ready():
            line = self._lines.take_line()
            if line is None:
                return False
            self._take_in(line)
        return True

    def _take_in(self, line: bytes) -> None:
        message = parse_line(line)
        if message is None:
            return
        if message.type in ("ACK", "RES") and message.req_id not in self._outstanding:
            raise ProtocolError("the server sent a %s for request %d, which awaits no answer"
                                % (message.type, message.req_id))
        if message.type == "ACK":
            self._acked.add(message.req_id)
        elif message.type == "RES":
            self._outstanding.discard(message.req_id)
            self._acked.discard(message.req_id)
            self._store.add_response(message, len(line))
            self._ack(message_line(ack_for(message)))
        elif message.type == "SIG":
            self._store.add_signal(message, len(line))
            self._ack(message_line(ack_for(message)))
