"""Typed reads of the current incoming message through the C readers and the listing."""

import ctypes
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple, Union

from .kinds import TEXT_ERRORS, Kind

_SCALAR = {
    Kind.I32: "hvs_msgin_get_param_i32",
    Kind.I64: "hvs_msgin_get_param_i64",
    Kind.STR: "hvs_msgin_get_param_utf8_string",
    Kind.BIN: "hvs_msgin_get_param_binary",
}
# The HVS_KIND_* codes of hvs_msgin_get_param_kind().
_SCALAR_CODES = {1: Kind.I32, 2: Kind.I64, 3: Kind.STR, 4: Kind.BIN}
_ARRAY_CODES = {5: Kind.I32, 6: Kind.I64, 7: Kind.STR, 8: Kind.BIN}
KIND_NONE, KIND_EMPTY_ARRAY, KIND_OTHER = 0, 9, 10
_ITEM = {
    Kind.I32: "hvs_msgin_get_array_item_i32",
    Kind.I64: "hvs_msgin_get_array_item_i64",
    Kind.STR: "hvs_msgin_get_array_item_utf8_string",
    Kind.BIN: "hvs_msgin_get_array_item_binary",
}


Wrappers = Mapping[Kind, Callable[[Any], Any]]


def _convert(kind: Kind, result: Any, size: ctypes.c_int32) -> Any:
    if kind in (Kind.I32, Kind.I64):
        return result
    data = ctypes.string_at(result, size.value) if result else b""
    return data.decode("utf-8", TEXT_ERRORS) if kind is Kind.STR else data


def _call(lib: ctypes.CDLL, function: str, kind: Kind, name: bytes, *index: int) -> Tuple[bool, Any]:
    # The readers write err only on failure, so it starts at 0.
    err = ctypes.c_int32(0)
    size = ctypes.c_int32(0)
    sized: Tuple[Any, ...] = (ctypes.byref(size),) if kind in (Kind.STR, Kind.BIN) else ()
    result = getattr(lib, function)(name, *index, *sized, ctypes.byref(err))
    if err.value != 0:
        return False, None
    return True, _convert(kind, result, size)


def read_scalar(lib: ctypes.CDLL, name: bytes, kind: Kind) -> Tuple[bool, Any]:
    """(found, value) of the scalar of that kind under name."""
    return _call(lib, _SCALAR[kind], kind, name)


def read_item(lib: ctypes.CDLL, name: bytes, index: int, kind: Kind) -> Tuple[bool, Any]:
    """(found, value) of the array item of that kind."""
    return _call(lib, _ITEM[kind], kind, name, index)


def read_array_size(lib: ctypes.CDLL, name: bytes) -> Optional[int]:
    """The number of items, or None when name holds no array."""
    err = ctypes.c_int32(0)
    count = lib.hvs_msgin_get_array_size(name, ctypes.byref(err))
    return None if err.value != 0 else int(count)


def scalar_kind(lib: ctypes.CDLL, name: bytes) -> Optional[Kind]:
    """The kind of the scalar under name, or None."""
    for kind in Kind:
        if read_scalar(lib, name, kind)[0]:
            return kind
    return None


def item_kind(lib: ctypes.CDLL, name: bytes, index: int) -> Optional[Kind]:
    """The kind of the array item, or None."""
    for kind in Kind:
        if read_item(lib, name, index, kind)[0]:
            return kind
    return None


def param_names(lib: ctypes.CDLL) -> List[bytes]:
    """The names of the current message's parameters as bytes, in the message's order."""
    names: List[bytes] = []
    for index in range(lib.hvs_msgin_get_param_count()):
        size = ctypes.c_int32(0)
        result = lib.hvs_msgin_get_param_name(index, ctypes.byref(size))
        names.append(ctypes.string_at(result, size.value) if result else b"")
    return names


class NoKind:
    """Stands for a parameter that no reader reads: a plain JSON number, an object, a string
    without a kind tag, an array with such an item."""

    __slots__ = ()

    def __repr__(self) -> str:
        return "NO_KIND"


NO_KIND = NoKind()


def read_param(lib: ctypes.CDLL, name: bytes, wrappers: Wrappers) -> Any:
    """The value under name (bytes) with wrappers[kind] applied to each scalar: a value, a list of
    them, NO_KIND, or None when there is no such parameter."""
    code = lib.hvs_msgin_get_param_kind(name)
    if code in _SCALAR_CODES:
        scalar = _SCALAR_CODES[code]
        return wrappers[scalar](read_scalar(lib, name, scalar)[1])
    if code == KIND_NONE:
        return None
    count = read_array_size(lib, name)
    if count is None:
        return NO_KIND
    items: List[Any] = []
    for index in range(count):
        kind = _ARRAY_CODES.get(code) or item_kind(lib, name, index)
        if kind is None:
            return NO_KIND
        items.append(wrappers[kind](read_item(lib, name, index, kind)[1]))
    return items


def read_params(lib: ctypes.CDLL, wrappers: Wrappers) -> Dict[str, Any]:
    """{name: value} of every parameter of the current message; names are decoded UTF-8 (bytes
    that are not UTF-8 as lone surrogates). A name holding a NUL byte is left out: the readers
    take a name only up to its NUL, so its value cannot be reached."""
    params: Dict[str, Any] = {}
    for key in param_names(lib):
        if b"\0" in key:
            continue
        value = read_param(lib, key, wrappers)
        if value is not None:
            params[key.decode("utf-8", TEXT_ERRORS)] = value
    return params
