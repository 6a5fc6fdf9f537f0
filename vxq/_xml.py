"""Decoding of XML variant blocks (custom-data chunks) into plain Python values."""

import base64
import binascii
import re
from xml.parsers import expat

__all__ = ["parse_xml_block"]

_INTEGER_RUNTYPES = {"qx_int32", "qx_uint32", "qx_int64", "qx_uint64"}
_LEADING_INT = re.compile(r"\s*([+-]?\d+)")
_LEADING_FLOAT = re.compile(r"\s*([+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?|[+-]?(?:inf(?:inity)?|nan))", re.I)
_ENTITIES = (("&#x003C;", "<"), ("&#x0022;", '"'), ("&#x000d;", "\r"), ("&#x000a;", "\n"), ("&#x0026;", "&"))
_CONTROL_ESCAPE = re.compile("\udb80([\udc00-\udcff])")


def _unescape(text):
    """Undo the writer's escapes that survive XML attribute decoding."""
    text = _CONTROL_ESCAPE.sub(lambda m: m.group(0) if ord(m.group(1)) - 0xDC00 in (9, 10, 13)
                               else chr(ord(m.group(1)) & 0xFF), text)
    if "&" in text:
        for entity, char in _ENTITIES:
            text = text.replace(entity, char)
    return text


def _integer(text):
    match = _LEADING_INT.match(text)
    return int(match.group(1)) if match else 0


def _double(text):
    match = _LEADING_FLOAT.match(text)
    return float(match.group(1)) if match else 0.0


def _scalar(runtype, text):
    """The value of a scalar element, or _NOT_SCALAR for a list or record."""
    if runtype == "" or runtype == "CQxStringW":
        return _unescape(text) if text is not None else ""
    if text is None:
        text = ""
    if runtype in _INTEGER_RUNTYPES:
        return _integer(text)
    if runtype == "double":
        return _double(text)
    if runtype == "bool":
        return text == "true"
    if runtype == "voidPtr":
        try:
            return int(text, 16)
        except ValueError:
            return 0
    if runtype == "CQxByteArray":
        try:
            return base64.b64decode(text.strip(), validate=True)
        except (binascii.Error, ValueError):
            return b""
    if runtype == "unknown":
        return None
    return _NOT_SCALAR


_NOT_SCALAR = object()


def _child_key(name, position):
    if name in ("", "no_name"):
        return "i%010d" % position
    return name


class _Builder:
    def __init__(self):
        self.depth = -1
        self.done = False
        self.result = None
        self.stack = []  # open data elements: [container dict or None, children seen]

    def start(self, name, attributes):
        if self.done:
            return
        lowered = {key.lower(): value for key, value in attributes.items()}
        if self.depth == -1:
            if name.lower() != "variant":
                raise ValueError("XML block: the root element is not a variant")
            if lowered.get("version", "").lower() != "1.0":
                raise ValueError("XML block: unsupported variant version")
            self.depth = 0
            return
        runtype = lowered.get("runtype", "")
        value = _scalar(runtype, lowered.get("value"))
        container = {} if value is _NOT_SCALAR else None
        item = container if container is not None else value
        if self.depth == 0:
            self.result = item
        else:
            parent = self.stack[-1]
            if parent[0] is not None:
                parent[0][_child_key(name, parent[1])] = item
            parent[1] += 1
        self.stack.append([container, 0])
        self.depth += 1

    def end(self, name):
        if self.done or self.depth <= 0:
            return
        self.depth -= 1
        self.stack.pop()
        if self.depth == 0:
            self.done = True


def parse_xml_block(data):
    """Decode one XML variant document into numbers, strings, bytes, booleans and nested dicts.

    Lists and records become dicts keyed by child name (unnamed children by their
    position, "i0000000000", ...); only the first data element is read.
    """
    if isinstance(data, str):
        data = data.encode("utf-8")
    data = bytes(data)
    builder = _Builder()
    parser = expat.ParserCreate()
    parser.StartElementHandler = builder.start
    parser.EndElementHandler = builder.end
    try:
        parser.Parse(data, True)
    except expat.ExpatError as error:
        raise ValueError(f"XML block: {error}") from None
    if builder.depth == -1 or not builder.done:
        raise ValueError("XML block: no variant data element")
    return builder.result
