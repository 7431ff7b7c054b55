"""Bytes from the server collected and handed out as lines of at most a given length.

Consumed bytes are dropped lazily and every byte is searched for the line feed once, so a long
line, or many short ones, cost time in proportion to their size. A line longer than the limit is
dropped as it arrives, and is reported in its place among the lines as a ProtocolError."""

import collections
from typing import Deque, Optional

from .errors import ProtocolError, no_message

# Bytes handed out before the buffer moves what is left to its front.
_COMPACT_AFTER = 1 << 20


class LineBuffer:
    def __init__(self, max_line: int) -> None:
        self.max_line = max_line
        self._data = bytearray()
        self._start = 0          # the first byte not yet handed out
        self._scanned = 0        # no line feed lies between _start and here
        self._tail = 0           # where the last, incomplete line begins
        self._skipping = False   # dropping the rest of a line that is over the limit
        self._dropped: Deque[int] = collections.deque()  # where dropped lines stood

    def pending(self) -> int:
        """Bytes held and not handed out yet."""
        return len(self._data) - self._start

    def has_line(self) -> bool:
        """Whether a whole line (or the report of a dropped one) is waiting."""
        return bool(self._dropped) or self._find_line_end() >= 0

    def append(self, chunk: bytes) -> None:
        if self._skipping:
            end = chunk.find(b"\n")
            if end < 0:
                return
            self._skipping = False
            chunk = chunk[end + 1:]
        held = len(self._data)
        self._data += chunk
        last = chunk.rfind(b"\n")
        if last >= 0:
            self._tail = held + last + 1
        if len(self._data) - self._tail > self.max_line:
            self._drop_tail()

    def take_line(self) -> Optional[bytes]:
        """The next line without its line feed, None when none is complete; ProtocolError in the
        place of a line that was over the limit."""
        if self._dropped and self._start >= self._dropped[0]:
            self._dropped.popleft()
            raise self._over_limit()
        end = self._find_line_end()
        if end < 0:
            return None
        begin, self._start = self._start, end + 1
        line = bytes(self._data[begin:end]) if end - begin <= self.max_line else None
        self._compact()
        if line is None:
            raise self._over_limit()
        return line

    def _find_line_end(self) -> int:
        end = self._data.find(b"\n", max(self._scanned, self._start))
        self._scanned = len(self._data) if end < 0 else end
        return end

    def _drop_tail(self) -> None:
        del self._data[self._tail:]
        self._scanned = min(self._scanned, self._tail)
        self._skipping = True
        self._dropped.append(self._tail)

    def _compact(self) -> None:
        if self._start < _COMPACT_AFTER or self._start * 2 < len(self._data):
            return
        shift = self._start
        del self._data[:shift]
        self._start = 0
        self._scanned = max(self._scanned - shift, 0)
        self._tail = max(self._tail - shift, 0)
        self._dropped = collections.deque(at - shift for at in self._dropped)

    def _over_limit(self) -> ProtocolError:
        return no_message("a line longer than %d bytes" % self.max_line)
