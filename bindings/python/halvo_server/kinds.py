"""Parameter kinds and the mapping from Python values to them.

int goes out as I32 when it fits, else as I64; I32(...) and I64(...) force a kind. str is STR
(UTF-8), bytes-like is BIN, list or tuple is an array whose items follow the same rule, except
that its plain ints share one kind: I64 when any of them needs it, so that [1, 2**40] is an I64
array that a reader of I64 items takes whole.
"""

import enum
from typing import Any, List, Mapping, Tuple, Union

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


def _checked(value: int, low: int, high: int, kind: str, what: str = "value") -> int:
    if not low <= value <= high:
        raise OverflowError("%s %d does not fit in %s" % (what, value, kind))
    return value


def int32_argument(value: object, what: str) -> int:
    """An int argument that the C interface takes as int32 (TypeError, OverflowError naming what)."""
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError("%s must be an int, not %s" % (what, type(value).__name__))
    return _checked(int(value), INT32_MIN, INT32_MAX, "I32", what)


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


def encode_name(name: object, what: str = "name") -> bytes:
    """A parameter or message name as the NUL-free UTF-8 bytes the C interface takes."""
    return encode_text(name, what)


def encode_text(value: object, what: str = "text") -> bytes:
    """value as NUL-free UTF-8 bytes: TypeError for a non-str, ValueError for a NUL, a lone
    surrogate outside the escaped bytes, or a size beyond the interface's."""
    if not isinstance(value, str):
        raise TypeError("%s must be str, not %s" % (what, type(value).__name__))
    try:
        data = value.encode("utf-8", TEXT_ERRORS)
    except UnicodeEncodeError as error:
        raise ValueError("%s %r cannot be encoded as UTF-8: %s" % (what, value, error.reason)) from None
    if b"\0" in data:
        raise ValueError("%s %r holds a NUL character, which the C interface cannot carry" % (what, value))
    return _sized(data, what)


def _sized(data: bytes, what: str) -> bytes:
    if len(data) > SIZE_MAX:
        raise ValueError("%s: %d bytes exceed the interface's size limit" % (what, len(data)))
    return data


def _scalar(value: Any, what: str) -> "Scalar":
    if isinstance(value, bool):
        raise TypeError("%s: bool has no parameter kind; pass I32(int(flag)) if a number is meant" % what)
    if isinstance(value, I32):
        return Kind.I32, int(value)
    if isinstance(value, I64):
        return Kind.I64, int(value)
    if isinstance(value, int):
        if INT32_MIN <= value <= INT32_MAX:
            return Kind.I32, value
        return Kind.I64, _checked(value, INT64_MIN, INT64_MAX, "I64", what)
    if isinstance(value, str):
        return Kind.STR, encode_text(value, what)
    if isinstance(value, (bytes, bytearray, memoryview)):
        return Kind.BIN, _sized(bytes(value), what)
    raise TypeError("%s: %s has no parameter kind" % (what, type(value).__name__))


def classify(value: Any, what: str = "value") -> Union["Scalar", List["Scalar"]]:
    """(kind, wire value) of a scalar, or a list of them for a list or tuple.

    The wire value is an int for I32/I64 and bytes for STR/BIN. Raises TypeError for a value
    without a kind (nested lists included), OverflowError and ValueError for values out of reach;
    their texts name the value as what.
    """
    if isinstance(value, (list, tuple)):
        items: List[Scalar] = [_item(item, "%s[%d]" % (what, index)) for index, item in enumerate(value)]
        plain = [index for index, item in enumerate(value) if _plain_int(item)]
        if any(items[index][0] is Kind.I64 for index in plain):
            for index in plain:
                items[index] = (Kind.I64, items[index][1])
        return items
    return _scalar(value, what)


def _plain_int(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, (bool, I32, I64))


def _item(item: Any, what: str) -> "Scalar":
    if isinstance(item, (list, tuple)):
        raise TypeError("%s: an array item cannot be an array (%r)" % (what, item))
    return _scalar(item, what)


def classify_params(params: object, what: str = "params") -> "Classified":
    """[(encoded name, classify(value))] for a mapping of name to value, checked before any C call.

    The errors of classify and encode_name name the mapping as what, and the value as what[name].
    """
    if params is None:
        return []
    if not isinstance(params, Mapping):
        raise TypeError("%s must be a mapping of names to values (a dict) or None, not %s"
                        % (what, type(params).__name__))
    return [(encode_name(name, "a name in " + what), classify(value, "%s[%r]" % (what, name)))
            for name, value in params.items()]
