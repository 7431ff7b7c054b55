"""The asyncio form of the client."""

import asyncio
import time
from typing import Any, Callable, Mapping, Optional, Sequence

from ._clientbuild import ALIVE_LINE
from ._clienterrors import ClientError, ClientTimeout, ConnectionClosedError
from ._clientsession import DEFAULT_KEEPALIVE, DEFAULT_TIMEOUT, _Session
from ._clientwire import ClientMessage, parse_line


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
                await self._send_line(ALIVE_LINE)

    async def send_request(self, name: str, params: Optional[Mapping[str, Any]] = None) -> int:
        """Sends a REQ without waiting for its answer; returns its id."""
        request_id, line = self._new_request(name, params)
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
