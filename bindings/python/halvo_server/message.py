"""Incoming messages: their type codes, and the message value with its parameters."""

import ctypes
import enum
from typing import TYPE_CHECKING, Any, Dict, Iterator, KeysView, List, Mapping, Optional, Tuple, Type, Union, cast

from . import _reader
from .kinds import I32, I64, Kind, encode_name


if TYPE_CHECKING:
    from .server import Server

# A parameter's value: I32, I64, str, bytes, or a list of them.
Value = Union[I32, I64, str, bytes, List[Union[I32, I64, str, bytes]]]


class MessageType(enum.IntEnum):
    """Type code of a message (REQ from the client; LNK/BRK notices of the link going up or down)."""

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


def message_type(code: int) -> Union["MessageType", int]:
    """The MessageType of a code, or the plain int of a code this binding does not know."""
    try:
        return MessageType(code)
    except ValueError:
        return code


# (type, id, version, name, error_code, error_text) of a fetched message.
Header = Tuple[Union["MessageType", int], int, int, str, int, str]

_WRAPPERS: Dict[Kind, Any] = {Kind.I32: I32, Kind.I64: I64, Kind.STR: str, Kind.BIN: bytes}


def read_message(server: "Server", token: int, header: Header, lib: ctypes.CDLL) -> "Message":
    """The current incoming message, its parameters copied: a LinkUp, a LinkDown or a Message."""
    cls = _CLASSES.get(header[0], Message)
    return cls(server, token, header, _reader.read_params(lib, _WRAPPERS))


class Message:
    """One incoming message (a REQ from the client, or a LNK/BRK notice).

    The header fields and every parameter are copied when the message is fetched, so a Message
    stays readable after the next Server.next_message() and after close(); only Server.respond()
    needs it to be the library's current incoming message still.

    The parameters read like a mapping: keys() lists every name, `name in message` tests one, and
    message[name] is the value whatever its kind: I32, I64, str, bytes or a list of them (an
    array may mix kinds). A parameter that no reader reads (a plain JSON number, an object, a
    string without a kind tag, an array with such an item) is listed, but reading it raises
    TypeError. Integers come back as I32/I64 so that sending them again keeps their kind.
    """

    __slots__ = ("type", "id", "version", "name", "error_code", "error_text", "_server", "_token", "_params")

    type: Union[MessageType, int]
    id: int
    version: int
    name: str
    error_code: int
    error_text: str

    def __init__(self, server: Optional["Server"], token: int, header: Header,
                 params: Optional[Mapping[str, Any]] = None) -> None:
        self._server = server
        self._token = token
        self.type, self.id, self.version, self.name, self.error_code, self.error_text = header
        self._params = dict(params or {})

    def __repr__(self) -> str:
        return "Message(type=%s, id=%d, version=%d, name=%r, params=%s)" % (
            getattr(self.type, "name", self.type), self.id, self.version, self.name, sorted(self._params))

    def keys(self) -> KeysView[str]:
        """The parameters' names, in the message's order."""
        return self._params.keys()

    def __contains__(self, name: object) -> bool:
        return name in self._params

    def __iter__(self) -> Iterator[str]:
        return iter(self._params)

    def __len__(self) -> int:
        return len(self._params)

    def __getitem__(self, name: str) -> Value:
        return self.get_param(name)

    def get_i32(self, name: str) -> int:
        """The I32 under name (KeyError when missing, TypeError for another kind)."""
        return cast(int, self._scalar(name, I32))

    def get_i64(self, name: str) -> int:
        """The I64 under name, or an I32, which every I64 reader takes (KeyError when missing,
        TypeError for another kind)."""
        return cast(int, self._scalar(name, I64))

    def get_str(self, name: str) -> str:
        """The STR under name (KeyError when missing, TypeError for another kind)."""
        return cast(str, self._scalar(name, str))

    def get_bytes(self, name: str) -> bytes:
        """The BIN under name (KeyError when missing, TypeError for another kind)."""
        return cast(bytes, self._scalar(name, bytes))

    def get_array(self, name: str, kind: Union[Kind, str]) -> List[Any]:
        """The items of the array under name, all of the given Kind (an I64 array takes I32 items)."""
        wanted = _WRAPPERS[Kind(kind)]
        value = self._value(name)
        if not isinstance(value, list):
            raise TypeError("parameter %r is not an array" % name)
        for index, item in enumerate(value):
            if type(item) not in _READABLE_AS[wanted]:
                raise TypeError("item %d of %r is not %s" % (index, name, Kind(kind).value))
        return [_plain(item) for item in value]

    def get_param(self, name: str) -> Value:
        """The value under name whatever its kind: I32, I64, str, bytes or a list of them."""
        value = self._value(name)
        return list(value) if isinstance(value, list) else value

    def _value(self, name: str) -> Any:
        encode_name(name)
        try:
            value = self._params[name]
        except KeyError:
            raise KeyError(name) from None
        if value is _reader.NO_KIND:
            raise TypeError("parameter %r has no parameter kind" % name)
        return value

    def _scalar(self, name: str, wanted: Any) -> Any:
        value = self._value(name)
        if type(value) not in _READABLE_AS[wanted]:
            raise TypeError("parameter %r is not %s" % (name, _KIND_OF[wanted]))
        return _plain(value)


_KIND_OF = {wrapper: kind.value for kind, wrapper in _WRAPPERS.items()}
# What each reader takes: its own kind, and a wider reader the narrower kind too. A client in
# another language may send a small number as I32 where the host reads I64; the C readers keep
# their exact kinds.
_READABLE_AS: Dict[Any, Tuple[Any, ...]] = {wrapper: (wrapper,) for wrapper in _WRAPPERS.values()}
_READABLE_AS[I64] = (I64, I32)


def _plain(value: Any) -> Any:
    """A typed reader's result: a plain int for I32/I64."""
    return int(value) if isinstance(value, int) else value


class LinkUp(Message):
    """The LNK notice: a client finished its handshake; version is the agreed user-protocol version."""

    __slots__ = ()

    def __repr__(self) -> str:
        return "LinkUp(version=%d)" % self.version


class LinkDown(Message):
    """The BRK notice: the link went down; code tells why (a BreakCause when known), text describes it."""

    __slots__ = ()

    @property
    def code(self) -> Union[BreakCause, int]:
        """Why the link went down: a BreakCause, or the plain int of a code this binding does not know."""
        try:
            return BreakCause(self.error_code)
        except ValueError:
            return self.error_code

    @property
    def text(self) -> str:
        """The library's description of why the link went down."""
        return self.error_text

    def __repr__(self) -> str:
        return "LinkDown(code=%r, text=%r)" % (self.code, self.text)


_CLASSES: Dict[Union[MessageType, int], Type[Message]] = {MessageType.LNK: LinkUp, MessageType.BRK: LinkDown}
