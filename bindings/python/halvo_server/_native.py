"""Thin ctypes declarations of the halvo_server C interface.

Every exported function of halvo_server.h is declared here with its exact types; nothing else
happens in this module. The library is looked up on first use: the full path in the environment
variable HALVO_SERVER_LIBRARY, else the system's search for "halvo_server", else the soname.
"""

import ctypes
import ctypes.util
import os
import threading

from .errors import HalvoError

LIBRARY_ENV = "HALVO_SERVER_LIBRARY"
SONAME = "libhalvo_server.so.3"
SUPPORTED_MAJOR = 3

i32 = ctypes.c_int32
i64 = ctypes.c_int64
text = ctypes.c_char_p
i32_ptr = ctypes.POINTER(ctypes.c_int32)
# The parameter readers return a buffer with a byte count, so the pointer must stay raw
# (c_char_p would cut binary data at its first NUL byte).
buffer = ctypes.c_void_p

# name: (restype, argtypes), in the order of the header.
FUNCTIONS = {
    "hvs_init": (i32, [text]),
    "hvs_start": (i32, [i32, i32_ptr]),
    "hvs_stop": (None, []),
    "hvs_get_connection_state": (i32, [i32_ptr]),
    "hvs_cleanup": (None, []),
    "hvs_get_error_code_description": (text, [i32]),
    "hvs_get_last_error": (i32, []),
    "hvs_get_listen_port": (i32, []),
    "hvs_get_library_version": (i32, []),
    "halvo_get_library_version": (text, []),
    "hvs_msgin_clear": (None, []),
    "hvs_msgin_count": (i32, []),
    "hvs_msgin_wait": (i32, [i32]),
    "hvs_msgin_get_next": (i32, []),
    "hvs_msgin_type": (i32, []),
    "hvs_msgin_id": (i32, []),
    "hvs_msgin_version": (i32, []),
    "hvs_msgin_command": (text, []),
    "hvs_msgin_error_code": (i32, []),
    "hvs_msgin_error_text": (text, []),
    "hvs_msgin_get_param_i32": (i32, [text, i32_ptr]),
    "hvs_msgin_get_param_i64": (i64, [text, i32_ptr]),
    "hvs_msgin_get_param_utf8_string": (buffer, [text, i32_ptr, i32_ptr]),
    "hvs_msgin_get_param_binary": (buffer, [text, i32_ptr, i32_ptr]),
    "hvs_msgin_get_array_size": (i32, [text, i32_ptr]),
    "hvs_msgin_get_array_item_i32": (i32, [text, i32, i32_ptr]),
    "hvs_msgin_get_array_item_i64": (i64, [text, i32, i32_ptr]),
    "hvs_msgin_get_array_item_utf8_string": (buffer, [text, i32, i32_ptr, i32_ptr]),
    "hvs_msgin_get_array_item_binary": (buffer, [text, i32, i32_ptr, i32_ptr]),
    "hvs_msgin_get_param_count": (i32, []),
    "hvs_msgin_get_param_name": (buffer, [i32, i32_ptr]),
    "hvs_msgin_get_param_kind": (i32, [text]),
    "hvs_msgout_create_new_response": (i32, [i32, text]),
    "hvs_msgout_create_new_signal": (i32, [i32, text]),
    "hvs_msgout_set_param_i32": (i32, [text, i32]),
    "hvs_msgout_set_param_i64": (i32, [text, i64]),
    "hvs_msgout_set_param_utf8_string": (i32, [text, text, i32]),
    "hvs_msgout_set_param_binary": (i32, [text, text, i32]),
    "hvs_msgout_set_empty_array": (i32, [text]),
    "hvs_msgout_add_array_item_i32": (i32, [text, i32]),
    "hvs_msgout_add_array_item_i64": (i32, [text, i64]),
    "hvs_msgout_add_array_item_utf8_string": (i32, [text, text, i32]),
    "hvs_msgout_add_array_item_binary": (i32, [text, text, i32]),
    "hvs_msgout_send": (i32, [i32_ptr]),
    "hvs_msgout_has_undelivered": (i32, []),
}

_lock = threading.Lock()
_library = None


def library_path():
    """The path or name that library() loads."""
    path = os.environ.get(LIBRARY_ENV)
    if path:
        return path
    return ctypes.util.find_library("halvo_server") or SONAME


def _declare(lib):
    for name, (restype, argtypes) in FUNCTIONS.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


def _check_version(lib, path):
    major = lib.hvs_get_library_version() // 10000
    if major != SUPPORTED_MAJOR:
        raise HalvoError("%s is version %s; this binding needs %d.x"
                         % (path, lib.halvo_get_library_version().decode(), SUPPORTED_MAJOR))


def library():
    """The loaded and declared library (loaded once per process)."""
    global _library
    with _lock:
        if _library is None:
            path = library_path()
            try:
                lib = _declare(ctypes.CDLL(path))
            except (OSError, AttributeError) as error:
                raise HalvoError("cannot load the halvo_server library %r (set %s to its full path): %s"
                                 % (path, LIBRARY_ENV, error)) from error
            _check_version(lib, path)
            _library = lib
        return _library
