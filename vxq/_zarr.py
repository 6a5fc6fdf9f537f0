"""A read-only zarr v3 store over an image file, presenting its OME-Zarr layout: metadata made
from the file's documents, chunks decoded from its frames when asked for, nothing written. It
pickles as the file's path (and options), so dask.distributed workers reopen the file."""

from __future__ import annotations

import asyncio
import os
import threading
import weakref
from concurrent.futures import ThreadPoolExecutor
from typing import Any, AsyncIterator, Dict, Iterable, List, Mapping, Optional, Tuple

import numpy as np
from zarr.abc.store import ByteRequest, OffsetByteRequest, RangeByteRequest, Store, SuffixByteRequest
from zarr.core.buffer import Buffer, BufferPrototype, default_buffer_prototype

from vxq._imagefile import ImageFile
from vxq._ngff import Layout, Level, document_bytes
from vxq._ome import ome_xml_provider
from vxq._parallel import get_max_workers, spread_over_threads

__all__ = ["ImageFileStore", "open_zarr"]

# Threads reading raw frames for zarr (see ImageFileStore._reader_threads).
_RAW_FRAME_READERS = 3


def _open_file(path: str, storage_options: Optional[Mapping[str, Any]]) -> ImageFile:
    if storage_options:
        return ImageFile(path, storage_options=dict(storage_options))  # type: ignore[call-arg]
    return ImageFile(path)


class ImageFileStore(Store):
    """The OME-Zarr view of one image file as a read-only zarr v3 store.

    ``chunks={"Y": 512, "X": 512}`` splits frames into tiles; by default a chunk is one frame
    (all channels of one t, z); ``{"T": 10}`` or ``{"Z": 8}`` stacks several time points or Z
    steps in one chunk (fewer, larger chunks for zarr to copy: faster whole reads, while reading
    one frame reads its whole chunk). Missing frames read as zeros, chunks without any frame as
    absent chunks."""

    supports_writes = False
    supports_deletes = False
    supports_partial_writes = False
    supports_listing = True
    _opened: Optional[Layout]

    def __init__(self, path: str, *, chunks: Optional[Mapping[str, int]] = None,
                 storage_options: Optional[Mapping[str, Any]] = None,
                 image_file: Optional[ImageFile] = None) -> None:
        self._set_up(path, chunks, storage_options)
        self._opened = self._lay_out(image_file if image_file is not None
                                     else _open_file(self._path, self._storage_options))

    def _set_up(self, path: str, chunks: Optional[Mapping[str, int]],
                storage_options: Optional[Mapping[str, Any]]) -> None:
        super().__init__(read_only=True)
        self._path = os.fspath(path)
        self._chunks = dict(chunks or {})
        self._storage_options = dict(storage_options or {})
        self._metadata: Dict[str, bytes] = {}
        self._executor: Optional[ThreadPoolExecutor] = None
        self._readers = 1
        self._executor_lock = threading.Lock()
        self._buffers = _ChunkBuffers()
        self._opened = None
        self._open_lock = threading.Lock()

    def _lay_out(self, image_file: ImageFile) -> Layout:
        return Layout(image_file, chunks=self._chunks, ome_xml=ome_xml_provider())

    @property
    def _layout(self) -> Layout:
        # A store made by unpickling opens its file when first used: dask unpickles stores to
        # check their tokens, and workers get stores they may never read from.
        layout = self._opened
        if layout is None:
            with self._open_lock:
                if self._opened is None:
                    self._opened = self._lay_out(_open_file(self._path, self._storage_options))
                layout = self._opened
        return layout

    # --- identity and pickling ---------------------------------------------------------------

    def __getstate__(self) -> Dict[str, Any]:
        return {"path": self._path, "chunks": self._chunks, "storage_options": self._storage_options}

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self._set_up(state["path"], state["chunks"], state["storage_options"])

    def __dask_tokenize__(self) -> Tuple[Any, ...]:
        # Without this dask pickles the store and loads it again to check that the token is
        # deterministic.
        try:
            stat = os.stat(self._path)
            version: Tuple[Any, ...] = (stat.st_size, stat.st_mtime_ns)
        except OSError:
            version = ()
        return ("vxq.ImageFileStore", self._path, sorted(self._chunks.items()),
                repr(sorted(self._storage_options.items())), version)

    def __eq__(self, other: object) -> bool:
        return (isinstance(other, ImageFileStore) and self._path == other._path and self._chunks == other._chunks
                and self._storage_options == other._storage_options)

    def __hash__(self) -> int:
        return hash((self._path, tuple(sorted(self._chunks.items()))))

    def __repr__(self) -> str:
        return f"<vxq.ImageFileStore {self._path!r}>"

    def _reader_threads(self) -> ThreadPoolExecutor:
        """Threads that decode zarr's concurrent chunk requests (one frame each, while zarr copies
        out the chunks already read); as many as vxq.set_max_workers allows, every CPU by default.
        Raw frames read about as fast as zarr's one thread copies them out: a few threads keep up
        with it, more only take the interpreter lock and memory bandwidth from it."""
        with self._executor_lock:
            if self._executor is None:
                workers = get_max_workers()
                if self._layout.file._raw_frames():
                    workers = min(workers, _RAW_FRAME_READERS)
                self._readers = workers
                self._executor = ThreadPoolExecutor(workers, thread_name_prefix="vxq-zarr")
            return self._executor

    def close(self) -> None:
        super().close()
        self._buffers.clear()
        with self._executor_lock:
            if self._executor is not None:
                self._executor.shutdown(wait=False)
                self._executor = None

    def as_fsspec(self, path: str = "") -> Any:
        """The same view as a ``zarr.storage.FsspecStore``, for tools that take only fsspec
        stores (ome-zarr-py's reader: ``ome_zarr.io.ZarrLocation(store.as_fsspec())``); rooted
        at the group `path` where given (``"1"``: the second position's image, which that
        reader does not find from the root of the bioformats2raw layout)."""
        from zarr.storage import FsspecStore

        path = path.strip("/")
        if path and path not in self._layout.group_paths():
            raise KeyError(f"no group {path!r} in the view; groups: {', '.join(self._layout.group_paths()[1:])}")
        return FsspecStore(_view_filesystem(self), read_only=True, path=f"{_FSSPEC_ROOT}/{path}".rstrip("/"))

    def with_read_only(self, read_only: bool = False) -> ImageFileStore:
        if not read_only:
            raise ValueError("the OME-Zarr view of an image file is read-only")
        return self

    @property
    def layout(self) -> Layout:
        """The OME-Zarr layout this store presents."""
        return self._layout

    # --- reading -----------------------------------------------------------------------------

    def _metadata_keys(self) -> List[str]:
        layout = self._layout
        keys = [f"{p}/zarr.json" if p else "zarr.json" for p in layout.group_paths()]
        keys += [f"{p}/zarr.json" for p in layout.arrays]
        return keys + layout.extra_keys()

    def _metadata_bytes(self, key: str) -> Optional[bytes]:
        cached = self._metadata.get(key)
        if cached is not None:
            return cached
        layout = self._layout
        node, _, name = key.rpartition("/")
        data: Optional[bytes] = None
        if name == "zarr.json":
            if node in layout.arrays:
                data = document_bytes(layout.array_document(node))
            elif node in layout.group_paths():
                data = document_bytes(layout.group_document(node))
        elif key in layout.extra_keys():
            data = layout.extra_file(key)
        if data is not None:
            self._metadata[key] = data
        return data

    def _chunk_address(self, key: str) -> Optional[Tuple[str, Tuple[int, ...]]]:
        array, marker, rest = key.partition("/c/")
        if not marker:
            array, marker, rest = ("", "c/", key[2:]) if key.startswith("c/") else ("", "", "")
        level = self._layout.arrays.get(array)
        if level is None or not rest:
            return None
        try:
            coords = tuple(int(part) for part in rest.split("/"))
        except ValueError:
            return None
        if len(coords) != 5 or any(not 0 <= c < n for c, n in zip(coords, level.grid)):
            return None
        return array, coords

    def _read_chunk(self, level: Level, coords: Tuple[int, ...]) -> Optional[np.ndarray]:
        with spread_over_threads():
            return self._layout.chunk(level, coords, self._buffers.take(level.chunks, self._layout.file.dtype))

    def _read_frames_into(self, level: Level, coords: Tuple[int, ...], frames: List[Tuple[int, int, int]],
                          out: np.ndarray) -> None:
        with spread_over_threads():
            for frame in frames:
                self._layout.frame_into_chunk(level, coords, frame, out)

    async def _chunk_bytes(self, key: str) -> Optional[np.ndarray]:
        """The chunk at `key`, its frames read off the event loop (the library releases the GIL
        meanwhile, so they overlap with zarr's copies of the chunks already read); the frames of
        a chunk of several spread over the reader threads."""
        address = self._chunk_address(key)
        if address is None:
            return None
        array, coords = address
        level = self._layout.arrays[array]
        loop, threads = asyncio.get_running_loop(), self._reader_threads()
        chunk: Optional[np.ndarray]
        if level.stack == (1, 1):
            chunk = await loop.run_in_executor(threads, self._read_chunk, level, coords)
        else:
            frames = self._layout.chunk_frames(level, coords)
            if not frames:
                return None
            chunk = self._layout.chunk_array(level, coords, len(frames),
                                             self._buffers.take(level.chunks, self._layout.file.dtype))
            await asyncio.gather(*(loop.run_in_executor(threads, self._read_frames_into, level, coords, part, chunk)
                                   for part in _split(frames, self._readers)))
        if chunk is None:
            return None
        if chunk.dtype.byteorder == ">":
            chunk = chunk.astype(chunk.dtype.newbyteorder("<"))
        return chunk.reshape(-1).view(np.uint8)

    async def get(self, key: str, prototype: Optional[BufferPrototype] = None,
                  byte_range: Optional[ByteRequest] = None) -> Optional[Buffer]:
        prototype = prototype or default_buffer_prototype()
        data: Optional[Any]
        if _is_chunk_key(key):
            data = await self._chunk_bytes(key)
        else:
            data = self._metadata_bytes(key)
        if data is None:
            return None
        view = np.frombuffer(data, dtype=np.uint8) if isinstance(data, bytes) else data
        start, stop = _byte_span(len(view), byte_range)
        return prototype.buffer.from_array_like(view[start:stop])

    async def get_partial_values(self, prototype: BufferPrototype,
                                 key_ranges: Iterable[Tuple[str, Optional[ByteRequest]]]) -> List[Optional[Buffer]]:
        return list(await asyncio.gather(*(self.get(key, prototype, byte_range) for key, byte_range in key_ranges)))

    async def exists(self, key: str) -> bool:
        if key in self._metadata_keys():
            return True
        address = self._chunk_address(key)
        if address is None:
            return False
        return bool(self._layout.chunk_frames(self._layout.arrays[address[0]], address[1]))

    # --- writing is refused ------------------------------------------------------------------

    async def set(self, key: str, value: Buffer) -> None:
        self._check_writable()

    async def delete(self, key: str) -> None:
        self._check_writable()

    async def set_partial_values(self, key_start_values: Iterable[Tuple[str, int, Any]]) -> None:
        self._check_writable()

    # --- listing -----------------------------------------------------------------------------

    def _chunk_keys(self) -> Iterable[str]:
        for path, level in self._layout.arrays.items():
            for t in range(level.grid[0]):
                for z in range(level.grid[2]):
                    if not self._layout.chunk_frames(level, (t, 0, z, 0, 0)):
                        continue
                    for y in range(level.grid[3]):
                        for x in range(level.grid[4]):
                            yield f"{path}/c/{t}/0/{z}/{y}/{x}" if path else f"c/{t}/0/{z}/{y}/{x}"

    async def list(self) -> AsyncIterator[str]:
        for key in self._metadata_keys():
            yield key
        for key in self._chunk_keys():
            yield key

    async def list_prefix(self, prefix: str) -> AsyncIterator[str]:
        async for key in self.list():
            if key.startswith(prefix):
                yield key

    async def list_dir(self, prefix: str) -> AsyncIterator[str]:
        prefix = prefix.rstrip("/")
        children = set()
        for key in self._metadata_keys():
            rest = _child_of(prefix, key)
            if rest:
                children.add(rest)
        level = self._layout.arrays.get(prefix)
        if level is not None:
            children.add("c")
        else:
            children.update(self._chunk_dir(prefix))
        for child in sorted(children):
            yield child

    def _chunk_dir(self, prefix: str) -> List[str]:
        """Children of a directory inside an array's chunk tree ("0/c", "0/c/3", ...)."""
        array, marker, rest = (prefix + "/").partition("/c/")
        if not marker and prefix == "c":
            array, marker, rest = "", "c/", ""
        level = self._layout.arrays.get(array)
        if level is None or not marker:
            return []
        try:
            taken = [int(part) for part in rest.split("/") if part]
        except ValueError:
            return []
        depth = len(taken)
        if depth >= 5 or any(not 0 <= c < n for c, n in zip(taken, level.grid)):
            return []
        return [str(i) for i in range(level.grid[depth])]


class _ChunkBuffers:
    """Arrays for decoded chunks, each taken back once nothing refers to it any more (zarr drops
    a chunk once it has copied it out): a fresh array costs page faults that cost about as much
    as reading the frame into it, and freeing it costs the event loop's thread an unmapping.

    A lent array is made over a memoryview of the kept block, so every array made from it
    (reshaped, sliced, viewed as bytes) refers to that one array; when the last goes, the block
    is free again. Free blocks are kept up to `kept_bytes`."""

    def __init__(self, kept_bytes: int = 128 << 20) -> None:
        self._kept_bytes = kept_bytes
        self._free: Dict[int, List[np.ndarray]] = {}
        self._free_bytes = 0
        self._lock = threading.Lock()

    def take(self, shape: Tuple[int, ...], dtype: np.dtype) -> np.ndarray:
        size = int(np.prod(shape)) * dtype.itemsize
        with self._lock:
            blocks = self._free.get(size)
            block = blocks.pop() if blocks else None
            if block is not None:
                self._free_bytes -= size
        if block is None:
            block = np.empty(size, dtype=np.uint8)
        # NumPy gives every view of `flat` `flat` itself as base (its own base is no array).
        flat = np.frombuffer(block.data, dtype=dtype)
        weakref.finalize(flat, self._give_back, block).atexit = False
        return flat.reshape(shape)

    def clear(self) -> None:
        with self._lock:
            self._free.clear()
            self._free_bytes = 0

    def _give_back(self, block: np.ndarray) -> None:
        with self._lock:
            if self._free_bytes + block.size <= self._kept_bytes:
                self._free.setdefault(block.size, []).append(block)
                self._free_bytes += block.size


_FSSPEC_ROOT = "view"


def _view_filesystem(store: ImageFileStore) -> Any:
    """An asynchronous fsspec file system whose files are the store's keys under "view/"."""
    from fsspec.asyn import AsyncFileSystem  # type: ignore[import-untyped]

    class ViewFileSystem(AsyncFileSystem):  # type: ignore[misc]
        protocol = "vxq-view"
        cachable = False
        async_impl = True

        def __init__(self) -> None:
            super().__init__(asynchronous=True)

        @staticmethod
        def _key(path: str) -> str:
            path = path.strip("/")
            return path[len(_FSSPEC_ROOT):].lstrip("/") if path.startswith(_FSSPEC_ROOT) else path

        async def _cat_file(self, path: str, start: Optional[int] = None, end: Optional[int] = None,
                            **kwargs: Any) -> bytes:
            buffer = await store.get(self._key(path), default_buffer_prototype())
            if buffer is None:
                raise FileNotFoundError(path)
            return buffer.to_bytes()[start:end]

        async def _exists(self, path: str, **kwargs: Any) -> bool:
            key = self._key(path)
            return not key or await store.exists(key) or bool([c async for c in store.list_dir(key)])

        async def _ls(self, path: str, detail: bool = True, **kwargs: Any) -> List[Any]:
            key = self._key(path)
            names = [f"{_FSSPEC_ROOT}/{key}/{c}".replace("//", "/") async for c in store.list_dir(key)]
            if not detail:
                return names
            return [await self._info(name) for name in names]

        async def _info(self, path: str, **kwargs: Any) -> Dict[str, Any]:
            key = self._key(path)
            if key and await store.exists(key):
                buffer = await store.get(key, default_buffer_prototype())
                return {"name": path, "size": len(buffer) if buffer is not None else 0, "type": "file"}
            if await self._exists(path):
                return {"name": path, "size": 0, "type": "directory"}
            raise FileNotFoundError(path)

    return ViewFileSystem()


def _split(items: List[Any], parts: int) -> List[List[Any]]:
    """`items` in at most `parts` runs of about equal length, in order."""
    count = max(1, min(parts, len(items)))
    return [items[len(items) * n // count:len(items) * (n + 1) // count] for n in range(count)]


def _is_chunk_key(key: str) -> bool:
    return "/c/" in key or key.startswith("c/")


def _child_of(prefix: str, key: str) -> Optional[str]:
    if not prefix:
        return key.split("/", 1)[0]
    if key.startswith(prefix + "/"):
        return key[len(prefix) + 1:].split("/", 1)[0]
    return None


def _byte_span(size: int, byte_range: Optional[ByteRequest]) -> Tuple[int, int]:
    if byte_range is None:
        return 0, size
    if isinstance(byte_range, RangeByteRequest):
        return byte_range.start, byte_range.end
    if isinstance(byte_range, OffsetByteRequest):
        return byte_range.offset, size
    if isinstance(byte_range, SuffixByteRequest):
        return max(0, size - byte_range.suffix), size
    raise TypeError(f"unexpected byte range {byte_range!r}")


def open_zarr(path_or_url: os.PathLike[str] | str, storage_options: Optional[Mapping[str, Any]] = None,
              *, chunks: Optional[Mapping[str, int]] = None) -> Any:
    """The OME-Zarr view of an image file as a read-only ``zarr.Group`` (nothing is written)."""
    import zarr

    store = ImageFileStore(os.fspath(path_or_url), chunks=chunks, storage_options=storage_options)
    return zarr.open_group(store, mode="r", zarr_format=3)
