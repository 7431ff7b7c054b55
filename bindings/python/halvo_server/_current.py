"""Which fetched Message the library holds as its current incoming message: one per process."""

import threading
from typing import TYPE_CHECKING

from .errors import StaleMessageError

if TYPE_CHECKING:
    from .message import Message

_ONLY_CURRENT = "the C interface answers only the current incoming message, and "
FETCHED = _ONLY_CURRENT + "next_message() has fetched the next one since"
CLOSED = _ONLY_CURRENT + "close() has run"


class CurrentMessage:
    """The token of the message that respond() may answer, renewed by every fetch and by close().

    The library has one current incoming message and one outgoing message per process, shared by
    every Server and not locked: lock serialises every library call of every Server, so that a
    fetch cannot slip between the check of a token and the answer that follows it.
    """

    def __init__(self) -> None:
        self.lock = threading.RLock()
        self._token = 0
        self._why = "no message has been fetched"
        self._by: object = None
        self._answered = False

    def renew(self, by: object, why: str) -> int:
        """A new token, the one of the message just fetched; every older one is stale, for why."""
        with self.lock:
            self._token += 1
            self._why, self._by, self._answered = why, by, False
            return self._token

    def answered(self) -> None:
        """The current message has had its answer; a request has only one."""
        with self.lock:
            self._answered = True

    def check(self, server: object, message: "Message") -> None:
        """Raises StaleMessageError unless server fetched message and may still answer it."""
        with self.lock:
            if message._server is not server:
                raise StaleMessageError("%r came from another Server, which alone can answer it" % (message,))
            if message._token != self._token:
                where = "" if self._by is server else " (by another Server: every Server of a process shares it)"
                raise StaleMessageError("%r can no longer be answered: %s%s" % (message, self._why, where))
            if self._answered:
                raise StaleMessageError("%r can no longer be answered: respond() has sent its answer already "
                                        "(a request has one answer)" % (message,))


CURRENT = CurrentMessage()
