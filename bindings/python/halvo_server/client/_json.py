"""The JSON text of a message, read as the server's reader reads it: only the first value of the
text, which must be an object nesting at most MAX_DEPTH containers deep, with finite numbers and
no unpaired surrogate escape. What follows the first value is not read."""

import json
import math
import re
from itertools import accumulate
from typing import Any, Dict

from .errors import no_message
from ..kinds import TEXT_ERRORS

# The message object, "params" and a parameter array take three levels; the bound is the server
# reader's, and keeps a hostile text from exhausting the stack.
MAX_DEPTH = 100

_ESCAPE = re.compile(rb"\\.", re.S)
_NOT_STRUCTURE = bytes(byte for byte in range(256) if byte not in b'[]{}"')
_STEPS = [0] * 256
_STEPS[ord("[")] = _STEPS[ord("{")] = 1
_STEPS[ord("]")] = _STEPS[ord("}")] = -1

_LEADING_WHITE_SPACE = re.compile(r"[ \t\n\r]*")
_SURROGATE_HINT = re.compile(r"\\u[dD][89a-fA-F]")
# Every escape, left to right, so that an escaped backslash is never taken for the start of one;
# group 1 holds the code unit of a surrogate escape.
_TEXT_ESCAPE = re.compile(r"\\(?:u([dD][89a-fA-F][0-9a-fA-F]{2})|.)", re.S)


def _refuse_constant(name: str) -> Any:
    raise ValueError("%s is no number of this format" % name)


def _finite(text: str) -> float:
    number = float(text)
    if not math.isfinite(number):
        raise ValueError("the number %.40s is out of range" % text)
    return number


def _finite_int(text: str) -> int:
    _finite(text)
    return int(text)


_DECODER = json.JSONDecoder(parse_float=_finite, parse_int=_finite_int, parse_constant=_refuse_constant)


def _brackets(text: bytes) -> bytes:
    """The brackets of the text outside its strings, in order. Without its escapes, every quote
    of the text starts or ends a string."""
    return b"".join(_ESCAPE.sub(b"", text).translate(None, _NOT_STRUCTURE).split(b'"')[::2])


def _nesting_fits(text: bytes) -> bool:
    """Whether the first value of the text nests at most MAX_DEPTH containers deep."""
    brackets = _brackets(text)
    if len(brackets) <= MAX_DEPTH or max(accumulate(map(_STEPS.__getitem__, brackets))) <= MAX_DEPTH:
        return True
    # Deeper somewhere: whether that is inside the first value or in what follows it.
    depth = 0
    for step in map(_STEPS.__getitem__, brackets):
        depth += step
        if depth > MAX_DEPTH:
            return False
        if depth <= 0:
            return True
    return True


def _surrogates_paired(text: str, start: int, end: int) -> bool:
    """Whether every surrogate escape between start and end is a first half directly followed by
    its second half, so that every string of the value is text."""
    if _SURROGATE_HINT.search(text, start, end) is None:
        return True
    second_half_at = -1
    for escape in _TEXT_ESCAPE.finditer(text, start, end):
        unit = escape.group(1)
        second_half = unit is not None and unit[1] in "cdefCDEF"
        if second_half_at >= 0:
            if escape.start() != second_half_at or not second_half:
                return False
            second_half_at = -1
        elif unit is not None:
            if second_half:
                return False
            second_half_at = escape.end()
    return second_half_at < 0


def read_object(text: bytes) -> Dict[str, Any]:
    """The JSON object at the start of the text (ProtocolError when there is none within the
    bounds). Bytes that are not UTF-8 read as lone surrogates, as everywhere in the package."""
    if not _nesting_fits(text):
        raise no_message("JSON nested deeper than %d levels" % MAX_DEPTH)
    decoded = text.decode("utf-8", TEXT_ERRORS)
    match = _LEADING_WHITE_SPACE.match(decoded)
    start = match.end() if match else 0
    try:
        value, end = _DECODER.raw_decode(decoded, start)
    except ValueError as error:
        raise no_message("bad JSON: %s" % error) from None
    if not isinstance(value, dict):
        raise no_message("the JSON text is not an object")
    if not _surrogates_paired(decoded, start, end):
        raise no_message("an unpaired surrogate escape")
    return value
