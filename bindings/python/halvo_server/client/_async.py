"""The asyncio form of the client."""

import asyncio
import ssl
import time
from typing import Any, Dict, Mapping, Optional, Sequence

from ._build import ALIVE_LINE
from .errors import ClientError, ClientTimeout, ConnectionClosedError, tls_failure
from .session import (DEFAULT_KEEPALIVE, DEFAULT_MAX_LINE, DEFAULT_MAX_SIGNAL_BYTES, DEFAULT_MAX_SIGNALS,
                             DEFAULT_TIMEOUT, KEEPALIVE_TICK, SEND_BACKLOG, _Deadline, _Session, _Wait, timed_out)
from .codec import ClientMessage
from ._linebuffer import LineBuffer

# Bytes held in whole lines beyond which the connection is read no more until they are taken.
_READ_AHEAD = 1 << 20
_CLOSE_LIMIT = 5.0


async def _one_poll() -> None:
    """Lets the event loop poll its sockets once and hand on what they hold: it polls before it
    runs the callbacks queued, and queues what it read behind them, so this takes two turns."""
    await asyncio.sleep(0)
    await asyncio.sleep(0)


class _Link(asyncio.Protocol):
    """The connection as the event loop runs it: what arrives goes into the line buffer at once,
    and the transport's buffer holds what the server has not taken yet."""

    def __init__(self, lines: LineBuffer) -> None:
        self._lines = lines
        self._transport: Optional[asyncio.Transport] = None
        self._arrival = asyncio.Event()  # set, and replaced, when bytes or the end arrive
        self._writable = asyncio.Event()  # clear while the unsent bytes are over the backlog
        self._writable.set()
        self._lost = asyncio.Event()
        self._paused = False
        self.ended: Optional[str] = None

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        assert isinstance(transport, asyncio.Transport)
        transport.set_write_buffer_limits(high=SEND_BACKLOG)
        self._transport = transport

    def data_received(self, data: bytes) -> None:
        self._lines.append(data)
        self._wake()
        if self._lines.pending() > _READ_AHEAD and self._lines.has_line() and self._transport is not None:
            self._transport.pause_reading()
            self._paused = True

    def eof_received(self) -> Optional[bool]:
        self._end("the server closed the connection")
        return None

    def connection_lost(self, exc: Optional[Exception]) -> None:
        self._end("the server closed the connection" if exc is None else "connection broken: %s" % exc)
        self._writable.set()
        self._lost.set()

    def pause_writing(self) -> None:
        self._writable.clear()

    def resume_writing(self) -> None:
        self._writable.set()

    def _end(self, reason: str) -> None:
        if self.ended is None:
            self.ended = reason
        self._wake()

    def _wake(self) -> None:
        self._arrival.set()
        self._arrival = asyncio.Event()

    def write(self, line: bytes) -> None:
        """Hands the line to the transport, which sends what the server takes and keeps the rest;
        after the end of the connection, nothing."""
        if self.ended is None and self._transport is not None:
            self._transport.write(line)

    def unsent(self) -> int:
        return self._transport.get_write_buffer_size() if self._transport is not None else 0

    async def taken(self, deadline: _Deadline) -> None:
        """Waits, within the deadline, until the server has taken what was written down to the
        backlog."""
        if not self._writable.is_set():
            left = deadline.left()
            if left <= 0:
                raise _not_taken()
            try:
                await asyncio.wait_for(self._writable.wait(), left)
            except asyncio.TimeoutError:
                raise _not_taken() from None
        if self.ended is not None:
            raise ConnectionClosedError("cannot send: %s" % self.ended)

    async def arrival(self, deadline: _Deadline, what: str) -> None:
        """Waits for more bytes, or the end, within the deadline; once it has passed, lets the
        loop read what has arrived."""
        if self.ended is not None:
            raise ConnectionClosedError(self.ended)
        await self.taken(deadline)
        if self._paused and self._transport is not None:
            self._transport.resume_reading()
            self._paused = False
        arrival = self._arrival
        left = deadline.left()
        if left > 0:
            try:
                await asyncio.wait_for(arrival.wait(), left)
            except asyncio.TimeoutError:
                pass  # the caller's next turn takes the last look
        elif deadline.last_look():
            await _one_poll()
        else:
            raise timed_out(what)

    async def close(self) -> None:
        if self._transport is None:
            return
        self._transport.close()
        try:
            await asyncio.wait_for(self._lost.wait(), _CLOSE_LIMIT)
        except asyncio.TimeoutError:
            self._transport.abort()


def _not_taken() -> ClientTimeout:
    return ClientTimeout("the server has not taken what was sent within the time-out (it stays queued)")


class AsyncClient(_Session):
    """The asyncio form of Client: `client = await AsyncClient.connect(host, port, versions)`, or
    `async with await AsyncClient.connect(...) as client`. The same rules hold: every RES and SIG
    is acknowledged when read, a keep-alive task sends an ALI after `keepalive` seconds of send
    silence, each wait and each send is bounded by its time-out, and the same limits bound what is
    read and kept. Several tasks may wait at once, each for its own answer."""

    def __init__(self, versions: Sequence[int], timeout: float, max_line: int, max_signals: int,
                 max_signal_bytes: int) -> None:
        super().__init__(versions, timeout, max_line, max_signals, max_signal_bytes)
        self._link = _Link(self._lines)
        self._keeper: "Optional[asyncio.Task[None]]" = None

    @classmethod
    async def connect(cls, host: str, port: int, versions: Sequence[int], *, timeout: float = DEFAULT_TIMEOUT,
                      keepalive: Optional[float] = DEFAULT_KEEPALIVE, max_line: int = DEFAULT_MAX_LINE,
                      max_signals: int = DEFAULT_MAX_SIGNALS, max_signal_bytes: int = DEFAULT_MAX_SIGNAL_BYTES,
                      ssl_context: Optional[ssl.SSLContext] = None) -> "AsyncClient":
        """Connects and handshakes (the same exceptions as Client), over TLS with ssl_context."""
        client = cls(versions, timeout, max_line, max_signals, max_signal_bytes)
        loop = asyncio.get_running_loop()
        # The TLS handshake within the connect's own time-out, as in Client.
        tls: Dict[str, Any] = {} if ssl_context is None else {"ssl": ssl_context, "server_hostname": host}
        try:
            await asyncio.wait_for(loop.create_connection(lambda: client._link, host, port, **tls), timeout)
        except (ssl.SSLError, ConnectionError) as error:
            if ssl_context is None:
                raise
            raise tls_failure(host, error) from error
        try:
            client.version = await client._handshake()
        except BaseException:
            await client._link.close()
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
        await self._link.close()

    async def __aenter__(self) -> "AsyncClient":
        return self

    async def __aexit__(self, *exc: Any) -> None:
        await self.close()

    def _ack(self, line: bytes) -> None:
        self._link.write(line)
        self._last_send = time.monotonic()

    async def _send_line(self, line: bytes, deadline: _Deadline) -> None:
        self._ack(line)
        await self._link.taken(deadline)

    async def _keep_alive(self, silence: float) -> None:
        while self._link.ended is None:
            await asyncio.sleep(min(silence, KEEPALIVE_TICK))
            if self._link.unsent() == 0 and time.monotonic() - self._last_send >= silence:
                self._ack(ALIVE_LINE)

    async def _send_request(self, name: str, params: Optional[Mapping[str, Any]], deadline: _Deadline) -> int:
        request_id, line = self._new_request(name, params)
        await self._send_line(line, deadline)
        return request_id

    async def send_request(self, name: str, params: Optional[Mapping[str, Any]] = None,
                           timeout: Optional[float] = None) -> int:
        """Sends a REQ without waiting for its answer; returns its id."""
        return await self._send_request(name, params, self._deadline(timeout))

    async def request(self, name: str, params: Optional[Mapping[str, Any]] = None,
                      timeout: Optional[float] = None) -> ClientMessage:
        """Sends a REQ and returns its RES (ClientTimeout when it is not done in time)."""
        deadline = self._deadline(timeout)
        return await self._await(self._response_wait(await self._send_request(name, params, deadline)), deadline)

    async def response(self, request_id: int, timeout: Optional[float] = None) -> ClientMessage:
        """The RES of a request sent with send_request."""
        return await self._await(self._response_wait(request_id), self._deadline(timeout))

    async def next_signal(self, timeout: Optional[float] = None) -> Optional[ClientMessage]:
        """The next SIG, or None when none arrives within the time-out."""
        try:
            return await self._await(self._signal_wait(), self._deadline(timeout))
        except ClientTimeout:
            return None

    async def receive(self, timeout: Optional[float] = None) -> ClientMessage:
        """The next RES or SIG in arrival order (ClientTimeout when none comes)."""
        return await self._await(self._message_wait(), self._deadline(timeout))

    async def _await(self, wait: _Wait, deadline: _Deadline) -> ClientMessage:
        # No lock: lines are taken in by whichever task runs, and each task's turn ends with
        # a wait on the arrival of more.
        while not self._pump(wait):
            await self._link.arrival(deadline, wait.what)
        return wait.take()

    async def _next_line(self, deadline: _Deadline, what: str) -> bytes:
        line = self._lines.take_line()
        while line is None:
            await self._link.arrival(deadline, what)
            line = self._lines.take_line()
        return line.strip()

    async def _handshake(self) -> int:
        deadline = self._deadline(None)
        version = 0
        for step in self._handshake_steps():
            try:
                await self._send_line(step.line, deadline)
                answer = await self._next_line(deadline, "answer in handshake exchange %d" % step.stage)
            except ClientError as error:
                raise self._handshake_failure(step, error) from None
            version = step.check(answer)
        return version
