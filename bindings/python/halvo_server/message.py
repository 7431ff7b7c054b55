"""Incoming messages: their type codes and the typed parameter readers."""

import enum

from . import _reader
from .kinds import I32, I64, Kind, encode_name


class MessageType(enum.IntEnum):
    NONE = 0
    REQ = 1
    RES = 2
    SIG = 3
    INF = 4
    LNK = 5
    BRK = 6
    ALI = 128
    ACK = 129
    SRQ = 130
    SRS = 131
    SSI = 132


class BreakCause(enum.IntEnum):
    """error_code of a BRK notice."""

    STOPPED = 0
    DISCONNECTED = 1
    SEND_FAILED = -2
    RECEIVE_FAILED = -3
    KEEPALIVE_FAILED = -4
    SILENCE = -5


def message_type(code):
    try:
        return MessageType(code)
    except ValueError:
        return code


_WRAPPERS = {Kind.I32: I32, Kind.I64: I64, Kind.STR: str, Kind.BIN: bytes}


class Message:
    """One incoming message (a REQ from the client, or a LNK/BRK notice).

    The header fields are copied when the message is fetched. The parameters stay in the
    library, which holds a single current incoming message: the readers work until the next
    Server.next_message() or close(), and raise HalvoError afterwards.
    """

    __slots__ = ("type", "id", "version", "name", "error_code", "error_text", "_server", "_token")

    def __init__(self, server, token, header):
        self._server = server
        self._token = token
        self.type, self.id, self.version, self.name, self.error_code, self.error_text = header

    def __repr__(self):
        return "Message(type=%s, id=%d, version=%d, name=%r)" % (
            getattr(self.type, "name", self.type), self.id, self.version, self.name)

    def get_i32(self, name):
        return self._scalar(name, Kind.I32)

    def get_i64(self, name):
        return self._scalar(name, Kind.I64)

    def get_str(self, name):
        return self._scalar(name, Kind.STR)

    def get_bytes(self, name):
        return self._scalar(name, Kind.BIN)

    def get_array(self, name, kind):
        """The items of the array under name, all of the given Kind."""
        kind = Kind(kind)
        with self._server._reading(self._token) as lib:
            key = encode_name(name)
            count = self._array_size(lib, name, key)
            return [self._item(lib, name, key, index, kind) for index in range(count)]

    def get_param(self, name):
        """The value under name whatever its kind: I32, I64, str, bytes or a list of them.

        Integers come back as I32/I64 so that sending them again keeps their kind.
        """
        with self._server._reading(self._token) as lib:
            key = encode_name(name)
            kind = _reader.scalar_kind(lib, key)
            if kind is not None:
                return _WRAPPERS[kind](_reader.read_scalar(lib, key, kind)[1])
            count = self._array_size(lib, name, key)
            return [self._any_item(lib, name, key, index) for index in range(count)]

    def _scalar(self, name, kind):
        with self._server._reading(self._token) as lib:
            key = encode_name(name)
            found, value = _reader.read_scalar(lib, key, kind)
            if found:
                return value
            if _reader.scalar_kind(lib, key) is not None or _reader.read_array_size(lib, key) is not None:
                raise TypeError("parameter %r is not %s" % (name, kind.value))
            raise KeyError(name)

    @staticmethod
    def _array_size(lib, name, key):
        count = _reader.read_array_size(lib, key)
        if count is not None:
            return count
        if _reader.scalar_kind(lib, key) is not None:
            raise TypeError("parameter %r is not an array" % name)
        raise KeyError(name)

    @staticmethod
    def _item(lib, name, key, index, kind):
        found, value = _reader.read_item(lib, key, index, kind)
        if not found:
            raise TypeError("item %d of %r is not %s" % (index, name, kind.value))
        return value

    @staticmethod
    def _any_item(lib, name, key, index):
        kind = _reader.item_kind(lib, key, index)
        if kind is None:
            raise TypeError("item %d of %r has no parameter kind" % (index, name))
        return _WRAPPERS[kind](_reader.read_item(lib, key, index, kind)[1])
