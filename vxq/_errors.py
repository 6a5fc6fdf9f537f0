"""The exception of the public API."""

__all__ = ["VxqError"]


class VxqError(ValueError):
    """A file that exists but cannot be read as its kind, or a part of it that cannot be
    decoded; the message is the library's own."""
