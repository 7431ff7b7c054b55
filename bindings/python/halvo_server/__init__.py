"""Python binding of the halvo_server library (ctypes, no other dependencies).

    from halvo_server import Server, MessageType

    with Server() as server:
        server.init("host.ini")
        server.start([1, 2])
        ...

The library is found through an explicit path (load_library(path), Server(library=path)), then
HALVO_SERVER_LIBRARY (full path), then the installed library's pkg-config libdir, then the
system's loader.
One library context exists per process and cannot be created again after Server.close().
"""

from ._native import load_library
from ._version import __version__
from .errors import HalvoError, StaleMessageError
from .kinds import I32, I64, Kind, classify
from .message import BreakCause, LinkDown, LinkUp, Message, MessageType
from .server import COUNTER_NAMES, Server
from .version import error_description, library_version, library_version_number

__all__ = [
    "BreakCause", "COUNTER_NAMES", "HalvoError", "I32", "I64", "Kind", "LinkDown", "LinkUp", "Message", "MessageType", "Server", "StaleMessageError",
    "__version__", "classify", "error_description", "load_library", "library_version", "library_version_number",
]
