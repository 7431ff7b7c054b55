"""Parameter kinds and the mapping from Python values to them.

int goes out as I32 when it fits, else as I64; I32(...) and I64(...) force a kind. str is STR
(UTF-8), bytes-like is BIN, list or tuple is an array whose items follow the same rule, except
that its plain ints share one kind: I64 when any of them needs it, so that [1, 2**40] is an I64
array that a reader of I64 items takes whole.
"""

import enum
from typing import Any, List, Mapping, Optional, Tuple, Union

INT32_MIN, INT32_MAX = -2 ** 31, 2 ** 31 - 1
INT64_MIN, INT64_MAX = -2 ** 63, 2 ** 63 - 1
SIZE_MAX = INT32_MAX
# Lone surrogates stand for bytes that were not valid UTF-8, so text read from a peer can be
# written back unchanged.
TEXT_ERRORS = "surrogateescape"


# (kind, wire value): an int for I32/I64, bytes for STR/BIN.
Scalar = Tuple["Kind", Union[int, bytes]]
# [(encoded name, a Scalar or a list of them)], as classify_params gives it.
Classified = List[Tuple[bytes, Union[Scalar, List[Scalar]]]]


class Kind(enum.Enum):
    """Kind of a typed parameter value."""

    I32 = "I32"
    I64 = "I64"
    STR = "STR"
    BIN = "BIN"


def _checked(value: int, low: int, high: int, kind: str) -> int:
    if not low <= value <= high:
        raise OverflowError("%d does not fit in %s" % (value, kind))
    return value


class I32(int):
    """An int that is sent as I32 (OverflowError outside the int32 range)."""

    def __new__(cls, value: Any) -> "I32":
        return super().__new__(cls, _checked(int(value), INT32_MIN, INT32_MAX, "I32"))

    def __repr__(self) -> str:
        return "I32(%d)" % self


class I64(int):
    """An int that is sent as I64 (OverflowError outside the int64 range)."""

    def __new__(cls, value: Any) -> "I64":
        return super().__new__(cls, _checked(int(value), INT64_MIN, INT64_MAX, "I64"))

    def __repr__(self) -> str:
        return "I64(%d)" % self


def encode_name(name: str) -> bytes:
    """A parameter or message name as the NUL-free UTF-8 bytes the C interface takes."""
    if not isinstance(name, str):
        raise TypeError("a name must be str, not %s" % type(name).__name__)
    return encode_text(name, "name")


def encode_text(value: str, what: str = "text") -> bytes:
    """value as NUL-free UTF-8 bytes (ValueError for a NUL or a size beyond the interface's)."""
    data = value.encode("utf-8", TEXT_ERRORS)
    if b"\0" in data:
        raise ValueError("%s %r holds a NUL character, which the C interface cannot carry" % (what, value))
    return _sized(data)


def _sized(data: bytes) -> bytes:
    if len(data) > SIZE_MAX:
        raise ValueError("%d bytes exceed the interface's size limit" % len(data))
    return data


def _scalar(value: Any) -> "Scalar":
    if isinstance(value, bool):
        raise TypeError("bool has no parameter kind; pass I32(int(flag)) if a number is meant")
    if isinstance(value, I32):
        return Kind.I32, int(value)
    if isinstance(value, I64):
        return Kind.I64, int(value)
    if isinstance(value, int):
        if INT32_MIN <= value <= INT32_MAX:
            return Kind.I32, value
        return Kind.I64, int(I64(value))
    if isinstance(value, str):
        return Kind.STR, encode_text(value, "STR value")
    if isinstance(value, (bytes, bytearray, memoryview)):
        return Kind.BIN, _sized(bytes(value))
    raise TypeError("%s has no parameter kind" % type(value).__name__)


def classify(value: Any) -> Union["Scalar", List["Scalar"]]:
    """(kind, wire value) of a scalar, or a list of them for a list or tuple.

    The wire value is an int for I32/I64 and bytes for STR/BIN. Raises TypeError for a value
    without a kind (nested lists included), OverflowError and ValueError for values out of reach.
    """
    if isinstance(value, (list, tuple)):
        items: List[Scalar] = [_item(item) for item in value]
        plain = [index for index, item in enumerate(value) if _plain_int(item)]
        if any(items[index][0] is Kind.I64 for index in plain):
            for index in plain:
                items[index] = (Kind.I64, items[index][1])
        return items
    return _scalar(value)


def _plain_int(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, (bool, I32, I64))


def _item(item: Any) -> "Scalar":
    if isinstance(item, (list, tuple)):
        raise TypeError("an array item cannot be an array (%r)" % (item,))
    return _scalar(item)


def classify_params(params: Optional[Mapping[str, Any]]) -> "Classified":
    """[(encoded name, classify(value))] for a mapping of name to value, checked before any C call."""
    if params is None:
        return []
    return [(encode_name(name), classify(value)) for name, value in params.items()]
