"""The RES and SIG messages read but not yet taken, in arrival order.

Answers are kept until taken: each one belongs to a request that the user sent. Signals come as
the server pleases, so at most `max_signals` of them, holding at most `max_signal_bytes` bytes of
line (the newest one always), are kept; past that the oldest is dropped, and counted."""

import collections
from typing import Deque, Dict, NamedTuple

from .codec import ClientMessage


class _Kept(NamedTuple):
    message: ClientMessage
    size: int  # bytes of its line


class MessageStore:
    def __init__(self, max_signals: int, max_signal_bytes: int) -> None:
        self.max_signals = max_signals
        self.max_signal_bytes = max_signal_bytes
        self.dropped_signals = 0
        self._arrived = 0
        self._kept: "collections.OrderedDict[int, _Kept]" = collections.OrderedDict()  # by arrival number
        self._responses: Dict[int, int] = {}  # request id: arrival number
        self._signals: Deque[int] = collections.deque()  # arrival numbers, oldest first
        self._signal_bytes = 0

    def __len__(self) -> int:
        return len(self._kept)

    def signals(self) -> int:
        return len(self._signals)

    def has_response(self, request_id: int) -> bool:
        return request_id in self._responses

    def add_response(self, message: ClientMessage, size: int) -> None:
        self._responses[message.req_id] = self._add(message, size)

    def add_signal(self, message: ClientMessage, size: int) -> None:
        self._signals.append(self._add(message, size))
        self._signal_bytes += size
        while len(self._signals) > self.max_signals or (
                self._signal_bytes > self.max_signal_bytes and len(self._signals) > 1):
            self._take_signal()
            self.dropped_signals += 1

    def take_response(self, request_id: int) -> ClientMessage:
        return self._kept.pop(self._responses.pop(request_id)).message

    def take_signal(self) -> ClientMessage:
        return self._take_signal().message

    def take_next(self) -> ClientMessage:
        """The oldest message kept: as it is the oldest, a SIG is also the oldest signal."""
        _, kept = self._kept.popitem(last=False)
        if kept.message.type == "SIG":
            self._signals.popleft()
            self._signal_bytes -= kept.size
        else:
            del self._responses[kept.message.req_id]
        return kept.message

    def _add(self, message: ClientMessage, size: int) -> int:
        self._arrived += 1
        self._kept[self._arrived] = _Kept(message, size)
        return self._arrived

    def _take_signal(self) -> _Kept:
        kept = self._kept.pop(self._signals.popleft())
        self._signal_bytes -= kept.size
        return kept
