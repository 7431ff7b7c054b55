"""Python values and the wire text each one must become, shared by the unit and wire tests."""

from halvo_server import I32, I64

# (parameter name, Python value, parameter value on the wire)
MAPPED = [
    ("small", 5, "(I32)5"),
    ("min32", -2 ** 31, "(I32)-2147483648"),
    ("max32", 2 ** 31 - 1, "(I32)2147483647"),
    ("above32", 2 ** 31, "(I64)2147483648"),
    ("below32", -2 ** 31 - 1, "(I64)-2147483649"),
    ("max64", 2 ** 63 - 1, "(I64)9223372036854775807"),
    ("forced64", I64(5), "(I64)5"),
    ("forced32", I32(-7), "(I32)-7"),
    ("text", "h\u00e9llo / \"q\"", "(STR)h\u00e9llo / \"q\""),
    ("empty_text", "", "(STR)"),
    ("bytes", b"\x00\x01\x02\xff", "(BIN)AAEC/w=="),
    ("bytearray", bytearray(b"xyz"), "(BIN)eHl6"),
    ("empty_bytes", b"", "(BIN)"),
    ("list", [1, 2 ** 40, "a", b"z"], ["(I64)1", "(I64)1099511627776", "(STR)a", "(BIN)eg=="]),
    # Plain ints of an array share the widest kind among them; a forced kind stays.
    ("ints32", [1, -2 ** 31, 2 ** 31 - 1], ["(I32)1", "(I32)-2147483648", "(I32)2147483647"]),
    ("ints64", [-1, 2 ** 40, 0], ["(I64)-1", "(I64)1099511627776", "(I64)0"]),
    ("ints_forced", [I32(1), 2 ** 31, I64(2)], ["(I32)1", "(I64)2147483648", "(I64)2"]),
    ("ints_forced64", [I64(1), 2], ["(I64)1", "(I32)2"]),
    ("tuple", (I64(1),), ["(I64)1"]),
    ("empty_list", [], []),
    ("", 1, "(I32)1"),
]

# (Python value, exception that classifying it raises)
REJECTED = [
    (True, TypeError),
    (None, TypeError),
    (1.5, TypeError),
    ({"a": 1}, TypeError),
    ([[1]], TypeError),
    ([None], TypeError),
    (2 ** 63, OverflowError),
    (-2 ** 63 - 1, OverflowError),
    ("a\0b", ValueError),
]
