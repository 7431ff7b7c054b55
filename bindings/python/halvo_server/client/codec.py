"""Lines from the server judged and read: the line's encoding and format tag, its JSON text, and
the members that each type of message carries, with their JSON types, as the server's own reader
requires them. Whatever that reader refuses is a ProtocolError here."""

import base64
import binascii
import math
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Mapping, Optional, Tuple

from .errors import no_message
from ._json import read_object
from .._reader import NO_KIND
from ..kinds import I32, I64, INT32_MAX, INT32_MIN, INT64_MAX, INT64_MIN

QIV = "2.0"
_BASE64_ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
_NOT_BASE64 = bytes(byte for byte in range(256) if byte not in _BASE64_ALPHABET)


@dataclass
class ClientMessage:
    """A message from the server: type is its wire name ("RES", "SIG", ...); params hold I32,
    I64, str, bytes or lists of them (NO_KIND for a value without a kind tag)."""

    type: str
    id: int = 0
    version: int = 0
    name: str = ""
    req_id: int = 0
    err_code: int = 0
    err_text: str = ""
    params: Dict[str, Any] = field(default_factory=dict)


def decode_line(line: bytes) -> bytes:
    """The payload of an encoded line, decoded as the server's codec decodes it: both alphabets,
    and every character outside them (pad characters included) skipped."""
    text = line.replace(b"-", b"+").replace(b"_", b"/").translate(None, _NOT_BASE64)
    text = text[:len(text) - len(text) % 4] if len(text) % 4 == 1 else text
    try:
        return base64.b64decode(text + b"=" * (-len(text) % 4))
    except (binascii.Error, ValueError):
        return b""


def _int_text(text: str) -> int:
    try:
        return int(text.strip(), 10)
    except ValueError:
        return 0


def _bin_value(text: str) -> bytes:
    data = text.split("\0", 1)[0].encode("ascii", "ignore").translate(None, _NOT_BASE64)
    data = data[:len(data) - len(data) % 4] if len(data) % 4 == 1 else data
    return base64.b64decode(data + b"=" * (-len(data) % 4))


def _typed_scalar(value: Any) -> Any:
    if not isinstance(value, str) or len(value) < 5:
        return NO_KIND
    tag, text = value[:5], value[5:]
    if tag == "(I32)":
        number = _int_text(text)
        return I32(number if INT32_MIN <= number <= INT32_MAX else 0)
    if tag == "(I64)":
        number = _int_text(text)
        return I64(number if INT64_MIN <= number <= INT64_MAX else 0)
    if tag == "(STR)":
        return text.split("\0", 1)[0]
    if tag == "(BIN)":
        return _bin_value(text)
    return NO_KIND


def typed_params(params: Any) -> Dict[str, Any]:
    """The typed values of a JSON "params" object (as the host side's readers read them)."""
    if not isinstance(params, dict):
        return {}
    result: Dict[str, Any] = {}
    for key, value in params.items():
        if isinstance(value, list):
            items = [_typed_scalar(item) for item in value]
            result[key] = NO_KIND if any(item is NO_KIND for item in items) else items
        else:
            result[key] = _typed_scalar(value)
    return result


def _int32(value: Any, member: str) -> int:
    """A header number: finite and whole; beyond the int32 range it saturates, as the server
    reads it."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise no_message("%s is not a number" % member)
    if isinstance(value, float) and not (math.isfinite(value) and value.is_integer()):
        raise no_message("%s %r is not a whole number" % (member, value))
    return max(INT32_MIN, min(INT32_MAX, int(value)))


def _text(value: Any, member: str) -> str:
    """A header text, which ends at its first NUL character."""
    if not isinstance(value, str):
        raise no_message("%s is not a string" % member)
    end = value.find("\0")
    return value if end < 0 else value[:end]


def _params(value: Any, member: str) -> Dict[str, Any]:
    if not isinstance(value, dict):
        raise no_message("%s is not an object" % member)
    return typed_params(value)


# Each member the header may carry: the ClientMessage field it fills and its reader.
_MEMBERS: Dict[str, Tuple[str, Callable[[Any, str], Any]]] = {
    "id": ("id", _int32), "ver": ("version", _int32), "name": ("name", _text), "req_id": ("req_id", _int32),
    "err_code": ("err_code", _int32), "err_text": ("err_text", _text), "params": ("params", _params),
}
_ID, _OPTIONAL_ID, _VER, _NAME, _REQ_ID = ("id", True), ("id", False), ("ver", True), ("name", True), ("req_id", True)
_ERROR = (("err_code", False), ("err_text", False))
_PARAMS = ("params", False)
# The members each type carries, each with whether it must be there. Other members are not read,
# whatever they hold.
_CARRIED: Dict[str, Tuple[Tuple[str, bool], ...]] = {
    "REQ": (_ID, _VER, _NAME, _PARAMS),
    "SRQ": (_ID, _VER, _NAME, _PARAMS),
    "RES": (_ID, _VER, _NAME, _REQ_ID) + _ERROR + (_PARAMS,),
    "ACK": (_ID, _VER, _NAME, _REQ_ID) + _ERROR + (_PARAMS,),
    "SRS": (_ID, _VER, _NAME, _REQ_ID) + _ERROR + (_PARAMS,),
    "SIG": (_OPTIONAL_ID, _VER, _NAME, _PARAMS),
    "INF": (_VER, _NAME, _PARAMS),
    "SSI": (_VER, _NAME, _PARAMS),
    "LNK": (_VER, _PARAMS),
    "BRK": (_VER,) + _ERROR + (_PARAMS,),
    "ALI": (),
}


def _wire_type(message: Mapping[str, Any]) -> str:
    if message.get("qiv") != QIV:
        raise no_message("qiv is not %r" % QIV)
    kind = message.get("type")
    if not isinstance(kind, str) or kind not in _CARRIED:
        raise no_message("no message type %r" % (kind,))
    return kind


def to_message(message: Mapping[str, Any]) -> ClientMessage:
    """The message of a decoded JSON object (ProtocolError when it is none)."""
    kind = _wire_type(message)
    fields: Dict[str, Any] = {}
    for member, required in _CARRIED[kind]:
        if member in message:
            attribute, read = _MEMBERS[member]
            fields[attribute] = read(message[member], member)
        elif required:
            raise no_message("a %s without %s" % (kind, member))
    return ClientMessage(type=kind, **fields)


def parse_line(line: bytes) -> Optional[ClientMessage]:
    """The message of a received line, None for an empty line (ProtocolError for no message)."""
    if not line.strip():
        return None
    payload = decode_line(line)
    if payload[:1] != b"a":
        raise no_message("no format tag in %r" % line[:80])
    return to_message(read_object(payload[1:]))

