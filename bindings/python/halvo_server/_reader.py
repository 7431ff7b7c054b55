"""Typed reads of the current incoming message through the C readers."""

import ctypes

from .kinds import TEXT_ERRORS, Kind

_SCALAR = {
    Kind.I32: "hvs_msgin_get_param_i32",
    Kind.I64: "hvs_msgin_get_param_i64",
    Kind.STR: "hvs_msgin_get_param_utf8_string",
    Kind.BIN: "hvs_msgin_get_param_binary",
}
_ITEM = {
    Kind.I32: "hvs_msgin_get_array_item_i32",
    Kind.I64: "hvs_msgin_get_array_item_i64",
    Kind.STR: "hvs_msgin_get_array_item_utf8_string",
    Kind.BIN: "hvs_msgin_get_array_item_binary",
}


def _convert(kind, result, size):
    if kind in (Kind.I32, Kind.I64):
        return result
    data = ctypes.string_at(result, size.value) if result else b""
    return data.decode("utf-8", TEXT_ERRORS) if kind is Kind.STR else data


def _call(lib, function, kind, name, *index):
    # The readers write err only on failure, so it starts at 0.
    err = ctypes.c_int32(0)
    size = ctypes.c_int32(0)
    sized = (ctypes.byref(size),) if kind in (Kind.STR, Kind.BIN) else ()
    result = getattr(lib, function)(name, *index, *sized, ctypes.byref(err))
    if err.value != 0:
        return False, None
    return True, _convert(kind, result, size)


def read_scalar(lib, name, kind):
    """(found, value) of the scalar of that kind under name."""
    return _call(lib, _SCALAR[kind], kind, name)


def read_item(lib, name, index, kind):
    """(found, value) of the array item of that kind."""
    return _call(lib, _ITEM[kind], kind, name, index)


def read_array_size(lib, name):
    """The number of items, or None when name holds no array."""
    err = ctypes.c_int32(0)
    count = lib.hvs_msgin_get_array_size(name, ctypes.byref(err))
    return None if err.value != 0 else count


def scalar_kind(lib, name):
    """The kind of the scalar under name, or None."""
    for kind in Kind:
        if read_scalar(lib, name, kind)[0]:
            return kind
    return None


def item_kind(lib, name, index):
    for kind in Kind:
        if read_item(lib, name, index, kind)[0]:
            return kind
    return None
