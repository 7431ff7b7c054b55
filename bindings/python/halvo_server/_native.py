"""Thin ctypes declarations of the halvo_server C interface.

Every exported function of halvo_server.h is declared here with its exact types; nothing else
happens in this module. The library is looked up on first use, in this order: an explicit path
(load_library(path) or Server(library=path)), the environment variable HALVO_SERVER_LIBRARY, the
libdir of the installed library's pkg-config data (pkg-config --variable=libdir halvo_server),
then the system's loader (its search for "halvo_server", then the soname). The error of a failed
load names every place tried.
"""

import ctypes
import ctypes.util
import os
import shutil
import subprocess
import threading
from typing import Any, Dict, List, Optional, Tuple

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
FUNCTIONS: Dict[str, Tuple[Any, List[Any]]] = {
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
    "hvs_msgout_send_get_next": (i32, [i32_ptr, i32_ptr]),
    "hvs_msgout_has_undelivered": (i32, []),
    "hvs_get_counter": (i64, [i32]),
}

PKG_CONFIG_TIMEOUT = 10.0

_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None
_loaded_from: Optional[str] = None


def _pkg_config_libdir() -> Tuple[Optional[str], str]:
    """(libdir or None, what happened) from the installed library's pkg-config data."""
    tool = shutil.which("pkg-config")
    if tool is None:
        return None, "pkg-config is not installed"
    try:
        done = subprocess.run([tool, "--variable=libdir", "halvo_server"], capture_output=True,
                              text=True, timeout=PKG_CONFIG_TIMEOUT, check=False)
    except (OSError, subprocess.SubprocessError) as error:
        return None, "pkg-config failed: %s" % error
    # The installed .pc gives its prefix relative to its own folder.
    libdir = os.path.normpath(done.stdout.strip()) if done.stdout.strip() else ""
    if done.returncode != 0 or not libdir:
        return None, "pkg-config knows no halvo_server"
    return libdir, libdir


def candidates(path: Optional[str] = None) -> List[Tuple[str, Optional[str]]]:
    """[(place, path to load or None when the place gave none)] in the order they are tried."""
    places: List[Tuple[str, Optional[str]]] = []
    if path:
        places.append(("the path given", os.fspath(path)))
    env = os.environ.get(LIBRARY_ENV)
    places.append((LIBRARY_ENV, env or None))
    libdir, note = _pkg_config_libdir()
    places.append(("pkg-config libdir" if libdir else "pkg-config libdir (%s)" % note,
                   os.path.join(libdir, SONAME) if libdir else None))
    places.append(("the system's loader", ctypes.util.find_library("halvo_server") or SONAME))
    return places


def library_path() -> str:
    """The path that library() loaded, else the first place it would try."""
    if _loaded_from is not None:
        return _loaded_from
    return next(found for _, found in candidates() if found)


def _declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    for name, (restype, argtypes) in FUNCTIONS.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


def _check_version(lib: ctypes.CDLL, path: str) -> None:
    major = lib.hvs_get_library_version() // 10000
    if major != SUPPORTED_MAJOR:
        raise HalvoError("%s is version %s; this binding needs %d.x"
                         % (path, lib.halvo_get_library_version().decode(), SUPPORTED_MAJOR))


def library(path: Optional[str] = None) -> ctypes.CDLL:
    """The loaded and declared library (loaded once per process; path is tried first).

    Raises HalvoError naming every place looked at when none loads.
    """
    global _library, _loaded_from
    with _lock:
        if _library is not None:
            return _library
        tried: List[str] = []
        for place, found in candidates(path):
            if found is None:
                tried.append("%s: not set" % place)
                continue
            try:
                lib = _declare(ctypes.CDLL(found))
            except (OSError, AttributeError) as error:
                tried.append("%s: %s (%s)" % (place, found, error))
                continue
            _check_version(lib, found)
            _library, _loaded_from = lib, found
            return lib
        raise HalvoError("cannot load the halvo_server library; looked at: " + "; ".join(tried)
                         + " (pass its path, or set %s to its full path)" % LIBRARY_ENV)


def load_library(path: Optional[str] = None) -> None:
    """Loads the library now, trying path first (HalvoError when no place has it)."""
    library(path)
