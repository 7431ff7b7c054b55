"""The binding's version (it follows the C library's major version that it needs)."""

__version__ = "3.0.0"
