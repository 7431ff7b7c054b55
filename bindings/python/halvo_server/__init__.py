"""Python binding of the halvo_server library (ctypes, no other dependencies).

    from halvo_server import Server, MessageType

    with Server() as server:
        server.init("host.ini")
        server.start([1, 2])
        ...

The library is found through HALVO_SERVER_LIBRARY (full path), else the system's search.
One library context exists per process and cannot be created again after Server.close().
"""

from .errors import HalvoError
from .kinds import I32, I64, Kind, classify
from .message import BreakCause, Message, MessageType
from .server import Server
from .version import error_description, library_version, library_version_number

__all__ = [
    "BreakCause", "HalvoError", "I32", "I64", "Kind", "Message", "MessageType", "Server",
    "classify", "error_description", "library_version", "library_version_number",
]
