"""The arguments of respond() and signal(), checked and encoded before any library call, so that a
mistake sends nothing and its error names the argument."""

from typing import Optional, Tuple

from .kinds import Classified, classify_params, encode_name, encode_text, int32_argument
from .message import Message, MessageType


def response_arguments(message: object, err_code: object, err_text: object,
                       params: object) -> Tuple[Message, int, bytes, Classified]:
    """(message, err_code, encoded err_text, classified params) of respond()."""
    if not isinstance(message, Message):
        raise TypeError("message must be a Message that next_message() gave, not %s" % type(message).__name__)
    if message.type != MessageType.REQ:
        raise ValueError("only a REQ can be answered, not %r" % (message,))
    return message, int32_argument(err_code, "err_code"), encode_text(err_text, "err_text"), classify_params(params)


def signal_arguments(name: object, params: object, more: Tuple[object, ...],
                     version: object) -> Tuple[bytes, Classified, Optional[int]]:
    """(encoded name, classified params, version or None) of signal(name, params, *, version=None)
    or of the older signal(version, name, params=None); more holds the positionals after params."""
    if isinstance(name, int) and not isinstance(name, bool):
        if version is not None:
            raise TypeError("signal(version, name, params=None) takes no version= keyword")
        if len(more) > 1:
            raise TypeError("signal(version, name, params=None) takes at most 3 positional arguments")
        version, name, params = name, params, (more[0] if more else None)
    elif more:
        raise TypeError("signal(name, params=None, *, version=None) takes at most 2 positional arguments")
    checked = None if version is None else int32_argument(version, "version")
    return encode_name(name, "name"), classify_params(params), checked
