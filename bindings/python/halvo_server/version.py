"""Library facts that need no server."""

from . import _native


def library_version() -> str:
    """The C library's version text, "3.0.0"."""
    return str(_native.library().halvo_get_library_version().decode("ascii"))


def library_version_number() -> int:
    """The C library's version as major * 10000 + minor * 100 + patch."""
    return int(_native.library().hvs_get_library_version())


def error_description(code: int) -> str:
    """The library's description of an error code."""
    return str(_native.library().hvs_get_error_code_description(int(code)).decode("utf-8"))
