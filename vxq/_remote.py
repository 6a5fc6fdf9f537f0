"""Files kept elsewhere: fsspec URLs, fsspec ``OpenFile`` objects and binary file objects as
sources of positional reads for the library, which groups its reads into few ranged requests.

A source answers ``size()``, ``read(offset, length) -> bytes`` and, for manifests,
``beside(name)`` (the source of a frame file named relative to it). A failed read is kept on
the calling thread, so the public API can raise ``OSError`` naming the URL even where the
library below only sees that a read failed.
"""

from __future__ import annotations

import errno
import io
import os
import posixpath
import threading
from typing import Any, Dict, Optional, Tuple
from urllib.parse import urlsplit, urlunsplit

__all__ = ["RemoteSource", "open_source", "open_reader", "is_remote", "local_path", "display_url", "ReadFailures"]


def is_remote(target: Any) -> bool:
    """Whether `target` is read through fsspec rather than as a local path: a URL with a
    protocol other than ``file``, an fsspec ``OpenFile`` or a binary file object."""
    if isinstance(target, (str, os.PathLike)):
        text = os.fspath(target)
        if isinstance(text, bytes):
            return False
        return "://" in text and not text.startswith("file://")
    return hasattr(target, "read") or (hasattr(target, "fs") and hasattr(target, "path"))


def local_path(target: Any) -> str:
    """A local path or ``file://`` URL as a path."""
    text = os.fspath(target)
    if isinstance(text, bytes):
        text = os.fsdecode(text)
    if text.startswith("file://"):
        from urllib.parse import unquote

        text = unquote(urlsplit(text).path)
    return text


def display_url(url: str) -> str:
    """The URL without user name, password or query (where signed URLs keep their keys)."""
    parts = urlsplit(url)
    if not parts.scheme:
        return url
    host = parts.hostname or ""
    if parts.port:
        host = f"{host}:{parts.port}"
    return urlunsplit((parts.scheme, host, parts.path, "", ""))


class ReadFailures:
    """The last failed read of each thread, shared by a file's source and its frame files'."""

    def __init__(self) -> None:
        self._local = threading.local()

    def record(self, error: BaseException) -> None:
        self._local.error = error

    def take(self) -> Optional[BaseException]:
        error = getattr(self._local, "error", None)
        self._local.error = None
        return error

    def clear(self) -> None:
        self._local.error = None


def _julian_date(info: Dict[str, Any]) -> float:
    """The modification time that a file system's info gives (each names it its own way)."""
    import datetime

    for key in ("LastModified", "last_modified", "mtime", "created", "ctime"):
        value = info.get(key)
        if isinstance(value, datetime.datetime):
            if value.tzinfo is None:
                value = value.replace(tzinfo=datetime.timezone.utc)
            value = value.timestamp()
        if isinstance(value, (int, float)) and value > 0:
            return float(value) / 86400.0 + 2440587.5
    return 0.0


class RemoteSource:
    """Positional reads of one file through an fsspec file system (``fs.cat_file``: one
    ranged request each, safe from several threads at once) or through a caller's file
    object (seek and read under a lock, as such an object allows one reader at a time)."""

    def __init__(self, url: str, fs: Any = None, path: Optional[str] = None, fileobj: Any = None,
                 failures: Optional[ReadFailures] = None) -> None:
        self.url = url
        self._fs = fs
        self._path = path
        self._file = fileobj
        self._file_lock = threading.Lock()
        self._size: Optional[int] = None
        self._time = 0.0
        self.failures = failures or ReadFailures()

    @property
    def name(self) -> str:
        """The name the file's kind is judged by: the URL's path."""
        return display_url(self.url)

    def size(self) -> int:
        if self._size is None:
            try:
                self._size = self._fetch_size()
            except BaseException as error:
                self.failures.record(error)
                raise
        return self._size

    def file_time(self) -> float:
        """When the object was last written, as a Julian date; 0 when its file system does not say."""
        self.size()
        return self._time

    def _fetch_size(self) -> int:
        if self._fs is not None:
            info = self._fs.info(self._path)
            self._time = _julian_date(info)
            return int(info["size"])
        size = getattr(self._file, "size", None)
        if isinstance(size, int):
            return size
        with self._file_lock:
            here = self._file.tell()
            end = self._file.seek(0, os.SEEK_END)
            self._file.seek(here)
        return int(end)

    def read(self, offset: int, length: int) -> bytes:
        try:
            return self._read(offset, length)
        except BaseException as error:
            self.failures.record(error)
            raise

    def _read(self, offset: int, length: int) -> bytes:
        if length <= 0:
            return b""
        if self._fs is None:
            with self._file_lock:
                self._file.seek(offset)
                return bytes(self._file.read(length))
        data = self._fs.cat_file(self._path, start=offset, end=offset + length)
        if len(data) > length:
            # A server that ignores ranges sends the whole file.
            if len(data) == self.size():
                return bytes(data[offset:offset + length])
            raise OSError(errno.EIO, f"{display_url(self.url)}: the server sent {len(data)} bytes for a "
                          f"range of {length}")
        return bytes(data)

    def file_object(self) -> Any:
        """A file object over the same bytes, for parsers that want one (tifffile): reads
        through a read-ahead cache of the file system; a caller's file object itself."""
        if self._fs is None:
            return _LockedFile(self)
        return self._fs.open(self._path, "rb", block_size=1 << 20, cache_type="readahead", size=self.size())

    def beside(self, name: str) -> RemoteSource:
        """The source of a file named relative to this one (a manifest's frame file); the
        library has checked that the name stays inside this file's folder."""
        if self._fs is None:
            error = OSError(errno.EINVAL, f"{self.url}: a manifest given as a file object cannot reach its "
                            "frame files; give its URL instead")
            self.failures.record(error)
            raise error
        path = posixpath.join(posixpath.dirname(self._path or ""), name)
        url_folder = posixpath.dirname(urlsplit(self.url).path)
        parts = urlsplit(self.url)
        url = urlunsplit((parts.scheme, parts.netloc, posixpath.join(url_folder, name), parts.query, ""))
        return RemoteSource(url, fs=self._fs, path=path, failures=self.failures)


class _LockedFile(io.RawIOBase):
    """A caller's file object seen through the source's positional reads."""

    def __init__(self, source: RemoteSource) -> None:
        self._source = source
        self._position = 0
        self.name = source.url

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def seek(self, offset: int, whence: int = os.SEEK_SET) -> int:
        base = {os.SEEK_SET: 0, os.SEEK_CUR: self._position, os.SEEK_END: self._source.size()}[whence]
        self._position = max(0, base + offset)
        return self._position

    def tell(self) -> int:
        return self._position

    def readinto(self, buffer: Any) -> int:
        data = self._source.read(self._position, len(buffer))
        buffer[:len(data)] = data
        self._position += len(data)
        return len(data)


def _url_and_options(target: Any) -> Tuple[str, Any, Optional[str], Any]:
    """(url, fs, path, file object) of an ``OpenFile`` or a file object."""
    if hasattr(target, "fs") and hasattr(target, "path") and not hasattr(target, "read"):
        fs, path = target.fs, target.path  # an fsspec OpenFile
        return fs.unstrip_protocol(path), fs, path, None
    fs = getattr(target, "fs", None)
    path = getattr(target, "path", None)
    if fs is not None and isinstance(path, str):  # an open fsspec file: read through its file system
        return fs.unstrip_protocol(path), fs, path, None
    if not hasattr(target, "seek"):
        raise TypeError("a file object must be opened in binary mode and allow seek()")
    name = getattr(target, "name", None)
    return (os.fspath(name) if isinstance(name, (str, os.PathLike)) else "<file object>"), None, None, target


def open_source(target: Any, storage_options: Optional[Dict[str, Any]] = None) -> RemoteSource:
    """The source of a URL (with `storage_options` for its file system), an ``OpenFile`` or a
    binary file object. A missing file raises ``FileNotFoundError``; a file system that cannot
    be reached, ``OSError``; both name the URL."""
    if isinstance(target, (str, os.PathLike)):
        url = os.fspath(target)
        if isinstance(url, bytes):
            url = os.fsdecode(url)
        try:
            import fsspec
        except ImportError as error:
            raise ImportError("reading URLs needs fsspec: pip install 'vxq[remote]'") from error
        fs, path = fsspec.core.url_to_fs(url, **(storage_options or {}))
        source = RemoteSource(url, fs=fs, path=path)
    else:
        if storage_options:
            raise ValueError("storage_options apply to URLs only; a file object brings its own")
        url, fs, path, fileobj = _url_and_options(target)
        source = RemoteSource(url, fs=fs, path=path, fileobj=fileobj)
    try:
        source.size()
    except FileNotFoundError as error:
        raise FileNotFoundError(errno.ENOENT, "no such file", display_url(source.url)) from error
    except OSError as error:
        raise OSError(error.errno, f"cannot reach {display_url(source.url)}: {error}") from error
    except Exception as error:  # file systems raise their own kinds (HTTP client errors, ...)
        raise OSError(errno.EIO, f"cannot reach {display_url(source.url)}: {error}") from error
    source.failures.clear()
    return source


def raise_read_failure(source: RemoteSource, error: Optional[BaseException] = None) -> None:
    """Raise the read failure recorded on this thread as ``OSError`` naming the URL (or
    ``FileNotFoundError`` for a file that went away); nothing when no read failed."""
    failure = source.failures.take()
    if failure is None:
        return
    url = display_url(source.url)
    if isinstance(failure, FileNotFoundError):
        raise FileNotFoundError(errno.ENOENT, f"{url}: a file is gone: {failure}", url) from failure
    code = failure.errno if isinstance(failure, OSError) and failure.errno else errno.EIO
    raise OSError(code, f"reading {url} failed: {failure}; try again once the server answers") from (
        error or failure)


class CheckedReader:
    """The binding's reader over a remote source: a call during which a read failed raises
    ``OSError`` naming the URL, whatever the library made of the failure below (a TIFF strip
    libtiff could not read, a chunk that came back short), so no wrong array gets through."""

    def __init__(self, reader: Any, source: RemoteSource) -> None:
        self._reader = reader
        self._source = source

    def __getattr__(self, name: str) -> Any:
        member = getattr(self._reader, name)
        if not callable(member):
            return member
        source = self._source

        def checked(*args: Any, **kwargs: Any) -> Any:
            return _checked_call(source, member, args, kwargs)

        return checked


def _checked_call(source: RemoteSource, function: Any, args: Tuple[Any, ...], kwargs: Dict[str, Any]) -> Any:
    source.failures.clear()
    try:
        result = function(*args, **kwargs)
    except Exception as error:
        raise_read_failure(source, error)
        raise
    raise_read_failure(source)
    return result


def open_reader(source: RemoteSource, pages: bool = False) -> CheckedReader:
    """The binding's reader for the file of `source`; `pages`: a TIFF has one frame per page."""
    from vxq._sdk.imagefile import Reader

    return CheckedReader(_checked_call(source, Reader, (source.name,), {"source": source, "pages": pages}), source)


def open_image_reader(source: RemoteSource) -> Any:
    """The reader the public ImageFile uses: a TIFF without the private tags as the stack its
    OME, ImageJ or page layout says, as for a local file; anything else the library's."""
    from vxq._tiffstack import open_stack

    try:
        stack = open_stack(source.name, source)
    except Exception as error:
        raise_read_failure(source, error)
        raise
    raise_read_failure(source)
    return stack if stack is not None else open_reader(source)
