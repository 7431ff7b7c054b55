"""The Server object: lifecycle, incoming messages and sending."""

import asyncio
import ctypes
import math
import os
import time
from typing import Any, AsyncIterator, Callable, Dict, Iterable, Iterator, Mapping, Optional, Tuple, Union, overload
from types import TracebackType

from . import _native
from ._arguments import response_arguments, signal_arguments
from ._current import CLOSED, CURRENT, FETCHED
from .errors import HalvoError, StaleMessageError
from .kinds import I32, INT32_MAX, Classified, encode_text
from .message import Header, Message, message_type, read_message
from ._writer import write_params


WAIT_SLICE = 0.1
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Params = Mapping[str, Any]
_SLICE_MS = int(WAIT_SLICE * 1000)
# The names of counters(), in the order of the header's HVS_COUNTER_* indexes.
COUNTER_NAMES = (
    "connections_admitted", "refused_address", "refused_second_client", "handshakes_failed",
    "links_stopped", "links_disconnected", "links_send_failed", "links_receive_failed",
    "links_keepalive_failed", "links_silence", "requests_received", "lines_refused", "messages_sent",
    "bytes_received", "bytes_written", "sends_backlog_full", "log_entries_dropped",
)


class Server:
    """The server side of one halvo connection, backed by the process-wide C library.

    The library holds one context per process: after close() (hvs_cleanup) it cannot be
    initialised again in the same process, and every call fails (HalvoError) or reports its
    no-context value. The Servers of one process share that context, and with it the one current
    incoming message: a fetch by any of them makes every message fetched before it stale. As a
    context manager it stops and closes on exit.

    wait() may block in one thread while others call the rest; the other calls, of every Server of
    the process, are serialised.
    """

    def __init__(self, ini: Optional[PathLike] = None, versions: Optional[Iterable[int]] = None, *,
                 library: Optional[str] = None) -> None:
        """Server(ini, versions) runs init(ini) and start(versions) for each one given.

        library: the C library's path, tried before the other places (see load_library).
        """
        self._touched = False
        self._stops = 0
        self._library_path = library
        if ini is not None:
            self.init(ini)
        if versions is not None:
            self.start(versions)

    def __enter__(self) -> "Server":
        return self

    def __exit__(self, exc_type: Optional[type], exc: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        # The library's first call creates its context (and log file); an unused Server makes none.
        if self._touched:
            self.stop()
            self.close()

    @property
    def _lib(self) -> ctypes.CDLL:
        self._touched = True
        return _native.library(self._library_path)

    def init(self, ini_path: PathLike) -> None:
        """Reads the INI file ("network/host", "network/port", "log/log_dir") and creates the server."""
        path = os.fspath(ini_path)
        if isinstance(path, bytes):
            path = os.fsdecode(path)
        with CURRENT.lock:
            if self._lib.hvs_init(encode_text(path, "path")) != 0:
                raise _failure(self._lib, "hvs_init", "hvs_init(%r)" % path)

    def start(self, versions: Iterable[int]) -> None:
        """Listens at the configured port, speaking the given user-protocol versions (positive ints)."""
        values = [int(I32(v)) for v in versions]
        if not values or min(values) <= 0:
            raise ValueError("versions must be a non-empty list of positive ints, not %r" % (versions,))
        array = (ctypes.c_int32 * len(values))(*values)
        with CURRENT.lock:
            if self._lib.hvs_start(len(values), array) != 0:
                raise _failure(self._lib, "hvs_start")

    def stop(self) -> None:
        """Stops listening and drops the client (which leaves a BRK notice); queued messages stay."""
        with CURRENT.lock:
            self._stops += 1
            self._lib.hvs_stop()

    def close(self) -> None:
        """Deletes the server for good (hvs_cleanup); a second call does nothing.

        No other thread may be inside a call meanwhile: stop() first ends a wait() elsewhere.
        """
        with CURRENT.lock:
            CURRENT.renew(self, CLOSED)
            self._stops += 1
            self._lib.hvs_cleanup()

    def connection_state(self) -> Tuple[bool, int]:
        """(connected, version agreed by the last handshake, 0 before the first)."""
        version = ctypes.c_int32(0)
        with CURRENT.lock:
            connected = self._lib.hvs_get_connection_state(ctypes.byref(version))
        return connected == 1, version.value

    def listen_port(self) -> int:
        """The TCP port listened on while started (the one the system chose for port 0), else 0."""
        with CURRENT.lock:
            return int(self._lib.hvs_get_listen_port())

    def counters(self) -> Dict[str, int]:
        """The library's traffic counters by name (see COUNTER_NAMES), totals of the process.

        They need no context: all 0 before init(), and still readable after close(). Reading them
        neither waits for the server nor counts as a use of this Server.
        """
        lib = _native.library(self._library_path)
        return {name: int(lib.hvs_get_counter(index)) for index, name in enumerate(COUNTER_NAMES)}

    def pending(self) -> int:
        """Number of queued incoming messages (0 also without a server)."""
        with CURRENT.lock:
            return int(self._lib.hvs_msgin_count())

    def wait(self, timeout: Optional[float] = None) -> int:
        """Blocks until a message is queued and returns the count; 0 after timeout seconds or stop().

        timeout None waits without limit. The wait runs in slices of WAIT_SLICE seconds, between
        which Python runs its signal handlers: Ctrl-C raises KeyboardInterrupt promptly.
        """
        deadline = None if timeout is None else time.monotonic() + _milliseconds(timeout) / 1000
        stops = self._stops
        while True:
            slice_ms = _SLICE_MS
            if deadline is not None:
                slice_ms = min(slice_ms, max(0, math.ceil((deadline - time.monotonic()) * 1000)))
            count = self._lib.hvs_msgin_wait(slice_ms)
            if count < 0:
                raise HalvoError("hvs_msgin_wait failed: no server (init() has not succeeded, "
                                 "or close() has run)", "hvs_msgin_wait")
            if count > 0 or self._stops != stops:
                return int(count)
            if deadline is not None and time.monotonic() >= deadline:
                return 0

    def next_message(self) -> Optional[Message]:
        """The oldest queued Message, or None when the queue is empty."""
        with CURRENT.lock:
            token = CURRENT.renew(self, FETCHED)
            lib = self._lib
            if lib.hvs_msgin_get_next() != 0:
                self._raise_without_server()
                return None
            return read_message(self, token, _header(lib), lib)

    def messages(self, timeout: Optional[float] = None) -> Iterator[Message]:
        """Iterates over the incoming messages as they arrive: for message in server.messages(5): ...

        Queued messages come first. The iteration ends when timeout seconds pass without a new
        message (None: no limit), or once stop() or close() has been called and the queue is empty.
        A message is the current one, which respond() answers, until the loop asks for the next.
        """
        stops = self._stops
        while True:
            message = self.next_message()
            if message is not None:
                yield message
                continue
            if self._stops != stops or self.wait(timeout) == 0:
                return

    async def amessages(self, timeout: Optional[float] = None) -> AsyncIterator[Message]:
        """The asyncio form of messages(): async for message in server.amessages(5): ...

        The blocking wait runs in the loop's default executor, in slices of WAIT_SLICE seconds, so
        the loop stays free; cancelling the task that iterates ends it at once (the slice running
        in its thread ends by itself) and leaves the server as it was.
        """
        loop = asyncio.get_running_loop()
        stops = self._stops
        deadline = None if timeout is None else loop.time() + _milliseconds(timeout) / 1000
        while True:
            message = self.next_message()
            if message is not None:
                yield message
                if deadline is not None and timeout is not None:
                    deadline = loop.time() + _milliseconds(timeout) / 1000
                continue
            if self._stops != stops:
                return
            slice_s = WAIT_SLICE
            if deadline is not None and timeout is not None:
                slice_s = min(slice_s, deadline - loop.time())
                if slice_s <= 0:
                    return
            await loop.run_in_executor(None, self.wait, slice_s)

    def respond(self, message: Message, err_code: int = 0, err_text: str = "",
                params: Optional[Params] = None) -> int:
        """Answers the current REQ with a RES carrying params; returns the RES id.

        A request has one answer: once it is sent, the message is stale.
        """
        request, code, reason, classified = response_arguments(message, err_code, err_text, params)
        with CURRENT.lock:
            CURRENT.check(self, request)
            lib = self._lib
            if lib.hvs_msgout_create_new_response(code, reason) != 0:
                raise HalvoError("hvs_msgout_create_new_response failed (library closed)",
                                 "hvs_msgout_create_new_response")
            message_id = self._send(lib, classified, request.version)
            CURRENT.answered()
            return message_id

    @overload
    def signal(self, name: str, params: Optional[Params] = None, *, version: Optional[int] = None) -> int: ...

    @overload
    def signal(self, name: int, params: str, *args: Optional[Params]) -> int: ...

    def signal(self, name: Union[str, int], params: Union[Params, str, None] = None, *args: Optional[Params],
               version: Optional[int] = None) -> int:
        """Sends a SIG named name; returns its id, which its line carries for the client's ACK.

        version defaults to the version agreed with the connected client. The older form
        signal(version, name, params=None) is still accepted.
        """
        key, classified, checked = signal_arguments(name, params, args, version)
        with CURRENT.lock:
            version = self.connection_state()[1] if checked is None else checked
            lib = self._lib
            if lib.hvs_msgout_create_new_signal(version, key) != 0:
                raise HalvoError("hvs_msgout_create_new_signal failed (library closed)",
                                 "hvs_msgout_create_new_signal")
            return self._send(lib, classified, version)

    def has_undelivered(self) -> bool:
        """True while the client has not acknowledged the last message sent."""
        with CURRENT.lock:
            result = self._lib.hvs_msgout_has_undelivered()
        if result < 0:
            raise HalvoError("hvs_msgout_has_undelivered failed: no server", "hvs_msgout_has_undelivered")
        return bool(result == 1)

    def _send(self, lib: ctypes.CDLL, classified: Classified, version: int) -> int:
        write_params(lib, classified)
        message_id = ctypes.c_int32(0)
        if lib.hvs_msgout_send(ctypes.byref(message_id)) != 0:
            if lib.hvs_get_last_error() == _ERR_CONNECTION_ENDED:
                raise StaleMessageError("the request can no longer be answered: its connection has ended",
                                        "hvs_msgout_send")
            raise _failure(lib, "hvs_msgout_send", detail=lambda: self._send_failure(version))
        return message_id.value

    def _send_failure(self, version: int) -> str:
        connected, agreed = self.connection_state()
        if not connected:
            return "no client is connected (or no server)"
        if version != agreed:
            return "version %d is not the agreed version %d" % (version, agreed)
        return ("the write failed (the link is dropped), or the client does not read what it is sent "
                "(network/max_unsent_bytes)")

    def _raise_without_server(self) -> None:
        if self._lib.hvs_msgin_wait(0) < 0:
            raise HalvoError("hvs_msgin_get_next failed: no server (init() has not succeeded, "
                             "or close() has run)", "hvs_msgin_get_next")


# HVS_ERR_CONNECTION_ENDED: the request answered came on a connection that has ended.
_ERR_CONNECTION_ENDED = 124


def _failure(lib: ctypes.CDLL, function: str, call: Optional[str] = None,
             detail: Optional[Callable[[], str]] = None) -> HalvoError:
    """The error of a C function that has just failed on this thread, with the library's reason.
    The reason is read first: `detail` may make calls of its own, which set it anew."""
    code = int(lib.hvs_get_last_error())
    reason = _decoded(lib.hvs_get_error_code_description(code)) if code != 0 else ""
    said = "%d %s" % (code, reason) if code != 0 else "no reason given"
    message = "%s failed: %s" % (call or function, said) + (" (%s)" % detail() if detail else "")
    return HalvoError(message, function, code, reason)


def _milliseconds(timeout: float) -> int:
    if timeout < 0:
        raise ValueError("timeout must be None or >= 0, not %r" % (timeout,))
    # Rounding first keeps 1.1 s at 1100 ms; ceil then keeps a tiny time-out from becoming a poll.
    return math.ceil(min(round(timeout * 1000, 3), INT32_MAX))


def _decoded(raw: Optional[bytes]) -> str:
    return (raw or b"").decode("utf-8", "replace")


def _header(lib: ctypes.CDLL) -> Header:
    return (message_type(lib.hvs_msgin_type()), lib.hvs_msgin_id(), lib.hvs_msgin_version(),
            _decoded(lib.hvs_msgin_command()), lib.hvs_msgin_error_code(),
            _decoded(lib.hvs_msgin_error_text()))
