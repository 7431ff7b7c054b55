"""The lines that the client writes: requests, acknowledgements, keep-alives and the version
request, each one encoded line."""

import base64
import json
from typing import Any, Dict, Mapping, Optional, Sequence

from .codec import QIV, ClientMessage
from ..kinds import TEXT_ERRORS, Kind, Scalar, classify_params


def encode_line(payload: bytes) -> bytes:
    """One encoded line: Base64url without pad characters and a line feed."""
    return base64.urlsafe_b64encode(payload).rstrip(b"=") + b"\n"


def _wire_scalar(scalar: Scalar) -> str:
    kind, value = scalar
    if kind is Kind.STR:
        assert isinstance(value, bytes)
        return "(STR)" + value.decode("utf-8", TEXT_ERRORS)
    if kind is Kind.BIN:
        assert isinstance(value, bytes)
        return "(BIN)" + base64.b64encode(value).decode("ascii")
    assert isinstance(value, int)
    return "(%s)%d" % (kind.value, value)


def wire_params(params: Optional[Mapping[str, Any]]) -> Dict[str, Any]:
    """The JSON "params" object of a mapping, typed by the host side's rules (kinds.classify)."""
    result: Dict[str, Any] = {}
    for name, value in classify_params(params):
        key = name.decode("utf-8", TEXT_ERRORS)
        result[key] = [_wire_scalar(item) for item in value] if isinstance(value, list) else _wire_scalar(value)
    return result


def message_line(message: Mapping[str, Any]) -> bytes:
    text = json.dumps(message, ensure_ascii=False, separators=(",", ":"))
    return encode_line(b"a" + text.encode("utf-8", TEXT_ERRORS))


def request_line(request_id: int, version: int, name: str, params: Optional[Mapping[str, Any]]) -> bytes:
    return message_line({"qiv": QIV, "type": "REQ", "id": request_id, "ver": version, "name": name,
                         "params": wire_params(params)})


def version_request(offered: Sequence[int]) -> Dict[str, Any]:
    """The third handshake line's message: an SRQ named version with the offered I32 list."""
    return {"qiv": QIV, "type": "SRQ", "id": 1, "ver": 0, "name": "version",
            "params": {"version": ["(I32)%d" % v for v in offered]}}


def ack_for(message: ClientMessage) -> Dict[str, Any]:
    """The ACK of a RES or SIG: its req_id is the id that the message's line carried."""
    return {"qiv": QIV, "type": "ACK", "id": 0, "ver": message.version, "name": message.name,
            "req_id": message.id, "err_code": 0, "err_text": "", "params": {}}


ALIVE_LINE = message_line({"qiv": QIV, "type": "ALI"})
