"""Library facts that need no server."""

from . import _native


def library_version():
    """The C library's version text, "3.0.0"."""
    return _native.library().halvo_get_library_version().decode("ascii")


def library_version_number():
    """The C library's version as major * 10000 + minor * 100 + patch."""
    return _native.library().hvs_get_library_version()


def error_description(code):
    """The library's description of an error code."""
    return _native.library().hvs_get_error_code_description(int(code)).decode("utf-8")
