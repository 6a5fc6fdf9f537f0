"""What kind of file a path holds, by its name and by its first bytes: the name chooses the
reader first, the content tells a container saved without its extension, and either way the
words for a file that is none of the kinds this library reads."""

from __future__ import annotations

import os
from typing import Optional, Tuple

__all__ = ["CONTAINER", "TIFF", "MANIFEST", "KIND_NUMBERS", "kind_by_name", "kind_by_content", "SUFFIXES"]

CONTAINER, TIFF, MANIFEST = "container", "TIFF file", "JSON manifest"
# The binding's device classes by kind.
KIND_NUMBERS = {CONTAINER: 0, TIFF: 1, MANIFEST: 2}
SUFFIXES = {CONTAINER: ".vxq", TIFF: ".tif", MANIFEST: ".json"}

_CONTAINER_MAGIC = bytes.fromhex("dacebe0a")
_TIFF_MAGICS = (b"II*\0", b"MM\0*", b"II+\0", b"MM\0+")
# Other kinds that end up under these names, so that the message can say what a file is.
_OTHER_KINDS = (
    (bytes.fromhex("0000000c6a502020"), "a JPEG 2000 file"),
    (b"\x89PNG\r\n\x1a\n", "a PNG image"),
    (b"\xff\xd8\xff", "a JPEG image"),
    (b"\x89HDF\r\n\x1a\n", "an HDF5 file"),
    (b"PK\x03\x04", "a ZIP archive"),
    (b"\x1f\x8b", "a gzip-compressed file"),
    (b"%PDF", "a PDF document"),
    (b"GIF8", "a GIF image"),
    (b"BM", "a BMP image"),
)
_SNIFF_BYTES = 4096


def kind_by_name(path: str) -> Optional[str]:
    """The kind the file's last extension names, in any letter case; None for another name."""
    extension = os.path.splitext(path)[1].lower()
    if extension == ".vxq":
        return CONTAINER
    if extension in (".tif", ".tiff", ".stk"):
        return TIFF
    if extension == ".json":
        return MANIFEST
    return None


def _looks_like_text(head: bytes) -> bool:
    try:
        text = head.decode("utf-8")
    except UnicodeDecodeError:
        # a multi-byte character cut at the end of the sample
        try:
            text = head[:-3].decode("utf-8")
        except UnicodeDecodeError:
            return False
    return all(c.isprintable() or c in "\t\r\n\f" for c in text)


def kind_by_content(path: str) -> Tuple[Optional[str], str]:
    """(the kind this library reads that the first bytes show, or None; what the file is, in
    words, for messages)."""
    try:
        with open(path, "rb") as file:
            head = file.read(_SNIFF_BYTES)
    except OSError as error:
        return None, f"a file that cannot be read ({error.strerror})"
    if not head:
        return None, "empty (0 bytes)"
    if head.startswith(_CONTAINER_MAGIC):
        return CONTAINER, "a container"
    if head.startswith(_TIFF_MAGICS):
        return TIFF, "a TIFF file"
    for magic, words in _OTHER_KINDS:
        if head.startswith(magic):
            return None, words
    stripped = head.lstrip(b" \t\r\n\xef\xbb\xbf")
    if stripped.startswith(b"{"):
        return MANIFEST, "JSON text"
    if not head.strip(b"\0"):
        return None, "only zero bytes at its start"
    if _looks_like_text(head):
        return None, "text"
    return None, f"data of an unknown kind (it starts with {head[:8].hex(' ')})"
