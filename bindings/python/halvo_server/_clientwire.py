"""Lines from the server read into messages."""

import base64
import binascii
import json
from dataclasses import dataclass, field
from typing import Any, Dict, Mapping, Optional

from ._clienterrors import ProtocolError
from ._reader import NO_KIND
from .kinds import I32, I64, TEXT_ERRORS

QIV = "2.0"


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
    """The payload of an encoded line (the standard alphabet and pad characters accepted)."""
    text = line.strip().replace(b"-", b"+").replace(b"_", b"/").rstrip(b"=")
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


def _typed_scalar(value: Any) -> Any:
    if not isinstance(value, str) or len(value) < 5:
        return NO_KIND
    tag, text = value[:5], value[5:]
    if tag == "(I32)":
        number = _int_text(text)
        return I32(number if -2 ** 31 <= number < 2 ** 31 else 0)
    if tag == "(I64)":
        number = _int_text(text)
        return I64(number if -2 ** 63 <= number < 2 ** 63 else 0)
    if tag == "(STR)":
        return text.split("\0", 1)[0]
    if tag == "(BIN)":
        data = text.split("\0", 1)[0].encode("ascii", "ignore")
        data = bytes(ch for ch in data if ch in b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
        data = data[:len(data) - len(data) % 4] if len(data) % 4 == 1 else data
        return base64.b64decode(data + b"=" * (-len(data) % 4))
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


def _int_field(message: Mapping[str, Any], key: str) -> int:
    value = message.get(key, 0)
    return int(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else 0


def _str_field(message: Mapping[str, Any], key: str) -> str:
    value = message.get(key, "")
    return value if isinstance(value, str) else ""


def to_message(message: Mapping[str, Any]) -> ClientMessage:
    return ClientMessage(
        type=_str_field(message, "type"), id=_int_field(message, "id"), version=_int_field(message, "ver"),
        name=_str_field(message, "name"), req_id=_int_field(message, "req_id"),
        err_code=_int_field(message, "err_code"), err_text=_str_field(message, "err_text"),
        params=typed_params(message.get("params", {})))


def parse_line(line: bytes) -> Optional[ClientMessage]:
    """The message of a received line, None for an empty line (ProtocolError for no message)."""
    if not line.strip():
        return None
    payload = decode_line(line)
    if payload[:1] != b"a":
        raise ProtocolError("a line without the format tag: %r" % line[:80])
    try:
        decoded = json.loads(payload[1:].decode("utf-8", TEXT_ERRORS))
    except ValueError as error:
        raise ProtocolError("a line that is not JSON: %s" % error) from error
    if not isinstance(decoded, dict) or decoded.get("qiv") != QIV:
        raise ProtocolError("not a message: %r" % (decoded,))
    return to_message(decoded)
