"""The exception types of the binding."""

from typing import Optional


class HalvoError(Exception):
    """A halvo_server call failed (its C function returned its failure value).

    function names the C function when the failure came from one, else None.
    """

    def __init__(self, message: str, function: Optional[str] = None) -> None:
        super().__init__(message)
        self.function = function


class StaleMessageError(HalvoError):
    """respond() was given a message that can no longer be answered.

    The C interface answers only the current message, one per process: a message can be answered
    until the next next_message() (or the next step of messages()) of any Server of the process,
    or close(), and only once. Nor can a request be answered once the connection it came on has
    ended: the next client would take the answer for its own.
    """
