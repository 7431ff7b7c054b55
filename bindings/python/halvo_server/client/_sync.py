"""The blocking client: a socket, a keep-alive thread, and the waits of the session core."""

import contextlib
import selectors
import socket
import ssl
import threading
import time
from typing import Any, Mapping, Optional, Sequence

from ._build import ALIVE_LINE
from .codec import ClientMessage
from .errors import ClientError, ClientTimeout, ConnectionClosedError, tls_failure
from .session import (DEFAULT_KEEPALIVE, DEFAULT_MAX_LINE, DEFAULT_MAX_SIGNAL_BYTES, DEFAULT_MAX_SIGNALS,
                      DEFAULT_TIMEOUT, KEEPALIVE_TICK, SEND_BACKLOG, _Deadline, _Session, _Wait, timed_out)


_CHUNK = 256 * 1024
# What a non-blocking socket raises when it cannot go on now; the ssl ones come from TLS.
_WOULD_BLOCK = (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError)


def _tls_socket(raw: socket.socket, context: ssl.SSLContext, host: str, timeout: float) -> ssl.SSLSocket:
    """The connection in TLS, its handshake done within the time-out; raw is closed on failure."""
    try:
        tls = context.wrap_socket(raw, server_hostname=host, do_handshake_on_connect=False)
    except BaseException:
        raw.close()
        raise
    try:
        tls.settimeout(timeout)
        tls.do_handshake()
    except socket.timeout:
        tls.close()
        raise ClientTimeout("no TLS handshake within the time-out (%g s)" % timeout) from None
    except OSError as error:  # ssl.SSLError among them
        tls.close()
        raise tls_failure(host, error) from error
    return tls


class Client(_Session):
    """A connection to a server: connects and handshakes at construction.

    `version` is the agreed user-protocol version. `timeout` (seconds) bounds the connect, the
    handshake and, unless a call gives its own, every wait and every send; `keepalive` is the
    send silence (seconds) after which an ALI goes out (None: no keep-alives). `max_line`,
    `max_signals` and `max_signal_bytes` bound what is read and kept (see the package README).
    With `ssl_context`, the connection is TLS, checked by that context against `host`; its
    handshake is part of the connect and its time-out."""

    def __init__(self, host: str, port: int, versions: Sequence[int], *, timeout: float = DEFAULT_TIMEOUT,
                 keepalive: Optional[float] = DEFAULT_KEEPALIVE, max_line: int = DEFAULT_MAX_LINE,
                 max_signals: int = DEFAULT_MAX_SIGNALS, max_signal_bytes: int = DEFAULT_MAX_SIGNAL_BYTES,
                 ssl_context: Optional[ssl.SSLContext] = None) -> None:
        super().__init__(versions, timeout, max_line, max_signals, max_signal_bytes)
        self._outbox = bytearray()  # written, not yet taken by the socket
        self._send_lock = threading.Lock()
        self._closed = threading.Event()
        self._keeper: Optional[threading.Thread] = None
        self._sock = socket.create_connection((host, port), timeout=timeout)
        # A TLS session takes one call at a time: reads then hold the send lock too.
        self._read_guard: Any = contextlib.nullcontext()
        if ssl_context is not None:
            self._sock = _tls_socket(self._sock, ssl_context, host, timeout)
            self._read_guard = self._send_lock
        # One poller for the caller's thread, one for sends, which the keep-alive thread makes too.
        self._poller = selectors.DefaultSelector()
        self._send_poller = selectors.DefaultSelector()
        try:
            self._sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self._sock.setblocking(False)
            self._poller.register(self._sock, selectors.EVENT_READ)
            self._send_poller.register(self._sock, selectors.EVENT_WRITE)
            self.version = self._handshake()
        except BaseException:
            self._shut()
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
        self._shut()

    def _shut(self) -> None:
        self._closed.set()
        self._poller.close()
        self._send_poller.close()
        self._sock.close()

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    # Sending; every step that touches the outbox holds the send lock.

    def _send_some(self) -> bool:
        """Hands the socket what it takes now; False when it takes nothing."""
        try:
            sent = self._sock.send(self._outbox)
        except _WOULD_BLOCK:
            return False
        except OSError as error:
            raise ConnectionClosedError("cannot send: %s" % error) from error
        del self._outbox[:sent]
        self._last_send = time.monotonic()
        return True

    def _push(self) -> None:
        while self._outbox and self._send_some():
            pass

    def _flush(self, deadline: _Deadline, keep: int) -> None:
        """Sends until at most `keep` bytes are left unsent, within the deadline."""
        while self._outbox:
            if self._send_some():
                continue
            if len(self._outbox) <= keep:
                return
            left = deadline.left()
            if left <= 0 or not self._send_poller.select(left):
                raise ClientTimeout("the server has not taken what was sent within the time-out (it stays queued)")

    def _ack(self, line: bytes) -> None:
        with self._send_lock:
            self._outbox += line
            try:
                self._push()
            except ConnectionClosedError:
                pass  # the next read meets the end of the connection, after the lines before it

    def _keep_alive(self, silence: float) -> None:
        while not self._closed.wait(min(silence, KEEPALIVE_TICK)):
            if not self._send_lock.acquire(blocking=False):
                continue  # a send is under way
            try:
                if not self._outbox and time.monotonic() - self._last_send >= silence:
                    self._outbox += ALIVE_LINE
                self._push()
            except ConnectionClosedError:
                return
            finally:
                self._send_lock.release()

    def _send_line(self, line: bytes, deadline: _Deadline) -> None:
        with self._send_lock:
            self._outbox += line
            self._flush(deadline, 0)

    def _send_request(self, name: str, params: Optional[Mapping[str, Any]], deadline: _Deadline) -> int:
        with self._send_lock:
            request_id, line = self._new_request(name, params)
            self._outbox += line
            self._flush(deadline, 0)
        return request_id

    def send_request(self, name: str, params: Optional[Mapping[str, Any]] = None,
                     timeout: Optional[float] = None) -> int:
        """Sends a REQ without waiting for its answer; returns its id, which its RES names as
        req_id. ClientTimeout when the server does not take it in time (it is sent later, whole)."""
        return self._send_request(name, params, self._deadline(timeout))

    def request(self, name: str, params: Optional[Mapping[str, Any]] = None,
                timeout: Optional[float] = None) -> ClientMessage:
        """Sends a REQ and returns its RES (ClientTimeout when it is not done in time)."""
        deadline = self._deadline(timeout)
        return self._await(self._response_wait(self._send_request(name, params, deadline)), deadline)

    # Receiving

    def response(self, request_id: int, timeout: Optional[float] = None) -> ClientMessage:
        """The RES of a request sent with send_request (waits for it)."""
        return self._await(self._response_wait(request_id), self._deadline(timeout))

    def next_signal(self, timeout: Optional[float] = None) -> Optional[ClientMessage]:
        """The next SIG, or None when none arrives within the time-out."""
        try:
            return self._await(self._signal_wait(), self._deadline(timeout))
        except ClientTimeout:
            return None

    def receive(self, timeout: Optional[float] = None) -> ClientMessage:
        """The next RES or SIG in arrival order (ClientTimeout when none comes)."""
        return self._await(self._message_wait(), self._deadline(timeout))

    def _await(self, wait: _Wait, deadline: _Deadline) -> ClientMessage:
        while not self._pump(wait):
            self._receive(deadline, wait.what)
        return wait.take()

    def _receive(self, deadline: _Deadline, what: str) -> None:
        """Reads what arrives within the deadline, or once it has passed, what has arrived. The
        backlog of unsent lines is kept small first, so that ACKs do not pile up, and the rest of
        it goes out as the server takes it."""
        with self._send_lock:
            self._flush(deadline, SEND_BACKLOG)
            unsent = bool(self._outbox)
        left = deadline.left()
        if left <= 0 and not deadline.last_look():
            raise timed_out(what)
        # Over TLS a read of a chunk takes a whole record (no read-ahead), so nothing decrypted
        # is left where the poller cannot see it.
        if self._poll(max(left, 0.0), unsent) & selectors.EVENT_READ:
            self._read_chunk(_CHUNK if left > 0 else self._held_by_system())

    def _poll(self, seconds: float, unsent: bool) -> int:
        """The events of the socket within the time: readable, or writable while bytes wait."""
        events = selectors.EVENT_READ | (selectors.EVENT_WRITE if unsent else 0)
        if self._poller.get_key(self._sock).events != events:
            self._poller.modify(self._sock, events)
        ready = self._poller.select(seconds)
        return ready[0][1] if ready else 0

    def _held_by_system(self) -> int:
        """The most that the system can hold for the socket: what one read takes in a last look."""
        return max(_CHUNK, self._sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF))

    def _read_chunk(self, size: int) -> None:
        try:
            with self._read_guard:
                chunk = self._sock.recv(size)
        except _WOULD_BLOCK:
            return
        except OSError as error:
            raise ConnectionClosedError("connection broken: %s" % error) from error
        if not chunk:
            raise ConnectionClosedError("the server closed the connection")
        self._lines.append(chunk)

    def _next_line(self, deadline: _Deadline, what: str) -> bytes:
        line = self._lines.take_line()
        while line is None:
            self._receive(deadline, what)
            line = self._lines.take_line()
        return line.strip()

    def _handshake(self) -> int:
        deadline = self._deadline(None)
        version = 0
        for step in self._handshake_steps():
            try:
                self._send_line(step.line, deadline)
                answer = self._next_line(deadline, "answer in handshake exchange %d" % step.stage)
            except ClientError as error:
                raise self._handshake_failure(step, error) from None
            version = step.check(answer)
        return version
