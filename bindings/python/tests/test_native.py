"""The ctypes declarations against the C header and the built library."""

import ctypes
import os
import re
import unittest

import halvo_server
from halvo_server import _native
from hostproc import PACKAGE_ROOT, require_library

HEADER = os.path.join(PACKAGE_ROOT, os.pardir, os.pardir, "include", "halvo_server.h")
DECLARATION = re.compile(r"HVS_EXPORT\s+([\w\s*]+?)\s*\b(\w+)\s*\(([^)]*)\)\s*;")
C_TYPES = {
    "void": None,
    "int32_t": ctypes.c_int32,
    "int64_t": ctypes.c_int64,
    "char*": ctypes.c_char_p,
    "int32_t*": _native.i32_ptr,
}


def c_type(declaration):
    return C_TYPES[declaration.replace("const", "").replace(" ", "")]


def parameter_type(parameter):
    return c_type(re.sub(r"\b\w+$", "", parameter.strip()))


def header_functions():
    with open(HEADER, encoding="utf-8") as header:
        text = header.read()
    functions = {}
    for restype, name, parameters in DECLARATION.findall(text):
        listed = [p for p in parameters.split(",") if p.strip() != "void"]
        argtypes = [parameter_type(p) for p in listed]
        result = c_type(restype)
        # A reader that reports a byte count returns raw bytes, which c_char_p would cut at a NUL.
        if result is ctypes.c_char_p and any(p.strip().endswith("size") for p in listed):
            result = _native.buffer
        functions[name] = (result, argtypes)
    return functions


class DeclarationTest(unittest.TestCase):
    def test_every_header_function_is_declared_with_its_types(self):
        if not os.path.exists(HEADER):
            self.skipTest("the C header is not next to the binding")
        declared = header_functions()
        # Every declaration was parsed, the ones that span lines too.
        with open(HEADER, encoding="utf-8") as header:
            self.assertEqual(len(declared), len(re.findall(r"^HVS_EXPORT\s", header.read(), re.M)))
        self.assertEqual(_native.FUNCTIONS, declared)

    def test_library_exports_every_declared_function(self):
        require_library()
        lib = ctypes.CDLL(_native.library_path())
        missing = [name for name in _native.FUNCTIONS if not hasattr(lib, name)]
        self.assertEqual(missing, [])

    def test_version_and_descriptions_need_no_context(self):
        require_library()
        self.assertEqual(halvo_server.library_version(), "3.0.0")
        self.assertEqual(halvo_server.library_version_number(), 30000)
        for code, text in ((0, "OK (no error)"), (1, "Generic error"), (-1, "Unknown error")):
            with self.subTest(code=code):
                self.assertEqual(halvo_server.error_description(code), text)


if __name__ == "__main__":
    unittest.main()
