"""Filling the outgoing message through the C setters."""

import ctypes
from typing import Any

from .errors import HalvoError
from .kinds import Classified, Kind

_SET = {
    Kind.I32: "hvs_msgout_set_param_i32",
    Kind.I64: "hvs_msgout_set_param_i64",
    Kind.STR: "hvs_msgout_set_param_utf8_string",
    Kind.BIN: "hvs_msgout_set_param_binary",
}
_ADD = {
    Kind.I32: "hvs_msgout_add_array_item_i32",
    Kind.I64: "hvs_msgout_add_array_item_i64",
    Kind.STR: "hvs_msgout_add_array_item_utf8_string",
    Kind.BIN: "hvs_msgout_add_array_item_binary",
}


def _call(lib: ctypes.CDLL, function: str, *args: Any) -> None:
    if getattr(lib, function)(*args) != 0:
        raise HalvoError("%s failed (no library context)" % function, function)


def _put(lib: ctypes.CDLL, table: "dict[Kind, str]", key: bytes, kind: Kind, value: Any) -> None:
    if kind in (Kind.STR, Kind.BIN):
        _call(lib, table[kind], key, value, len(value))
    else:
        _call(lib, table[kind], key, value)


def write_params(lib: ctypes.CDLL, classified: Classified) -> None:
    """Sets every (name, classify(value)) pair on the outgoing message."""
    for key, value in classified:
        if isinstance(value, list):
            _call(lib, "hvs_msgout_set_empty_array", key)
            for kind, item in value:
                _put(lib, _ADD, key, kind, item)
        else:
            _put(lib, _SET, key, *value)
