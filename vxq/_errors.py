"""The exception of the public API, and the words for what went wrong: the library's result
codes by name and meaning, and its internal messages explained with the file, the part being
read and what to try."""

from __future__ import annotations

from typing import Dict, Optional, Tuple

__all__ = ["VxqError", "OPEN_CODES", "open_code_words", "explain", "recover_hint"]


class VxqError(ValueError):
    """A file that exists but cannot be read as its kind, or a part of it that cannot be
    decoded. The message starts with the file's path, says what is wrong and, where something
    can be done, what to try; the library's own message follows where there is one."""

    code: Optional[int] = None


# Codes a container's open gives: (name, meaning).
OPEN_CODES: Dict[int, Tuple[str, str]] = {
    100: ("not chunked", "not a container: the file starts with a JPEG 2000 signature box, not the container "
                         "signature"),
    101: ("unsupported version", "a container of a version this library does not read (it reads versions 2 and 3)"),
    102: ("not a container", "not a container: the file does not start with the container signature"),
    103: ("signature not written", "the container signature could not be written"),
    -1: ("version too long", "the container's version text is too long"),
    -200: ("chunk map not loaded", "the container's chunk map cannot be loaded: the file is cut short or damaged "
                                   "(a writer that stopped early, a copy or download cut off)"),
}


def open_code_words(code: Optional[int]) -> Optional[str]:
    """The meaning of a container's open code, None for no code or an unknown one."""
    entry = OPEN_CODES.get(code) if code is not None else None
    return entry[1] if entry else None


def recover_hint(path: str) -> str:
    """What to try for a container that is cut short or whose map is damaged."""
    return (f"`vxq recover {path} RECOVERED.vxq` copies what is left into a new file, and "
            f"vxq.ImageFile(path, recover=True) reads it in place")


def _internal_words(message: str) -> Optional[str]:
    """Words for a message that comes from inside the library rather than from a check a user
    can understand."""
    if message.startswith("[json.exception.parse_error"):
        return "it is not valid JSON"
    if message == "JsonFileDevice: object attributes missing":
        return 'it has no "attributes" object with the frame layout (see the JSON manifest format in the docs)'
    if message.startswith("[json.exception."):
        return "its metadata is damaged or not what this library expects"
    if "zlib" in message or "inflate" in message:
        return "its compressed pixel data is damaged"
    return None


def explain(path: str, what: str, error: BaseException, hint: Optional[str] = None) -> VxqError:
    """A VxqError for a failure while reading `what` of the file at `path`, keeping the
    original text."""
    original = str(error) or type(error).__name__
    words = _internal_words(original)
    if original.startswith(path):
        original = original[len(path):].lstrip(": ")
    detail = f"{words} ({original})" if words else original
    message = f"{path}: cannot read {what}: {detail}"
    if hint:
        message += f"; {hint}"
    explained = VxqError(message)
    explained.code = getattr(error, "code", None)
    return explained
