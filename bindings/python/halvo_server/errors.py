"""The exception types of the binding."""

from typing import Optional


class HalvoError(Exception):
    """A halvo_server call failed (its C function returned its failure value).

    function names the C function when the failure came from one, else None. code is the
    library's reason (an HVS_ERR_* code, as hvs_get_last_error() gave it right after the call; 0
    when the failure did not come from the library) and reason its text, which the message
    carries too: "hvs_init('host.ini') failed: 103 Invalid setting network/host".
    """

    def __init__(self, message: str, function: Optional[str] = None, code: int = 0, reason: str = "") -> None:
        super().__init__(message)
        self.function = function
        self.code = code
        self.reason = reason


class StaleMessageError(HalvoError):
    """respond() was given a message that can no longer be answered.

    The C interface answers only the current message, one per process: a message can be answered
    until the next next_message() (or the next step of messages()) of any Server of the process,
    or close(), and only once. Nor can a request be answered once the connection it came on has
    ended: the next client would take the answer for its own.
    """
