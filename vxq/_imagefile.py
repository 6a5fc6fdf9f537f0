"""The public image file class: one open file with named axes, its documents as Python
objects, frames as owned NumPy arrays, and lazy dask and xarray views."""

from __future__ import annotations

import contextlib
import errno
import json
import math
import operator
import os
import threading
from collections import namedtuple
from typing import Any, Dict, Iterator, List, Mapping, Optional, Sequence, Sized, Tuple

import numpy as np

from vxq._errors import VxqError, explain, open_code_words, recover_hint
from vxq._filekind import CONTAINER, KIND_NUMBERS, MANIFEST, TIFF, kind_by_content, kind_by_name
from vxq._indexing import check_frame, frame_number, normalize_key
from vxq._parallel import copy_threads, get_max_workers, run_frames

__all__ = ["ImageFile", "imread", "VoxelSize", "loop_axis_names"]

VoxelSize = namedtuple("VoxelSize", ["x", "y", "z"])
VoxelSize.__doc__ = "Voxel size in micrometres; None for an axis that is not calibrated."

_LOOP_LETTERS = {
    "TimeLoop": "T", "NETimeLoop": "T", "ManTimeLoop": "T",
    "XYPosLoop": "P", "XYDiscrLoop": "P",
    "ZStackLoop": "Z", "ZStackLoopAccurate": "Z",
    "PolarLoop": "A",
}
_FRAME_AXES = ("Y", "X", "C", "S")
# Frames larger than this are checked against their file before their array is allocated; the
# check costs one frame lookup, nothing next to reading a frame of this size.
_CHECK_BEFORE_ALLOCATING = 64 << 20
# Reading a whole file costs work per frame and memory per byte it declares, so both are held to
# what the file could hold: a frame takes at least a few bytes of its file (a chunk, a directory,
# a manifest name), and no codec expands a stored byte into more than 4096 decoded ones. Below
# these floors every file is accepted.
_ALWAYS_ACCEPTED_FRAMES = 1 << 16
_BYTES_PER_DECLARED_FRAME = 16
_ALWAYS_ACCEPTED_ARRAY_BYTES = 256 << 20
_DECODED_BYTES_PER_FILE_BYTE = 4096


def loop_axis_names(experiment: Optional[Sequence[Mapping[str, Any]]]) -> Tuple[str, ...]:
    """Axis names of the experiment loops, outermost first: "T" time, "P" stage position,
    "Z" Z stack, "A" polarisation, "U" any other kind; a letter already taken gets the next
    free ordinal ("T", then "T1")."""
    names: List[str] = []
    taken = set(_FRAME_AXES)
    for loop in experiment or ():
        letter = _LOOP_LETTERS.get(str(loop.get("type")), "U")
        name, ordinal = letter, 0
        while name in taken:
            ordinal += 1
            name = f"{letter}{ordinal}"
        taken.add(name)
        names.append(name)
    return tuple(names)


def _reopen_recovered(path: str) -> ImageFile:
    return ImageFile(path, recover=True)


def _reopen_live(path: str) -> ImageFile:
    return ImageFile(path, live=True)


def _reopen_remote(target: Any, storage_options: Optional[Dict[str, Any]]) -> ImageFile:
    return ImageFile(target, storage_options=storage_options)


_DOCUMENT_NAMES = {0: "the attributes", 1: "the metadata", 2: "the experiment loops", 3: "the text information",
                   4: "the raw metadata"}


def _check_path(path: str) -> None:
    if not os.path.exists(path):
        raise FileNotFoundError(errno.ENOENT, "no such file", path)
    if os.path.isdir(path):
        raise IsADirectoryError(errno.EISDIR, "a folder, not an image file (give the path of a .vxq, TIFF or .json "
                                              "file in it)", path)


_UNCODED_REFUSALS = {
    CONTAINER: "not a readable container",
    TIFF: "not a readable TIFF file: the TIFF reader refused its header or first image directory",
    MANIFEST: "the manifest cannot be opened for reading",
}


def _version_text(path: str) -> str:
    """The version text of a container's signature ("Ver3.0")."""
    with open(path, "rb") as file:
        file.seek(48)
        return file.read(64).split(b"\0")[0].decode("ascii", "replace") or "no version"


def _refusal(path: str, kind: str, content: Optional[str], description: str, error: VxqError, recover: bool) -> str:
    """Why the file could not be opened as `kind`, in words, with what to try."""
    code = getattr(error, "code", None)
    words = open_code_words(code) or _UNCODED_REFUSALS[kind]
    if code == 101:
        words += f"; this one says {_version_text(path)}"
    if code == -200:
        if recover:
            return f"{path}: {words}, and no chunk survived that a map could be rebuilt from"
        return f"{path}: {words}; {recover_hint(path)}"
    if content is None:
        reason = f"{path}: {words}; the file is {description}"
        if description.startswith(("empty", "only zero")):
            reason += ": it was not written, or a copy or download of it was cut short"
        return reason
    if content != kind:
        return f"{path}: {words}; it starts like a {content} but does not open as one either"
    return f"{path}: {words}"


def _open_reader(path: str, recover: bool, live: bool) -> Any:
    """The binding's reader for the file: by the kind its name says, else by the kind its first
    bytes show; a refusal in words that say what the file is and what to try."""
    from vxq._sdk.imagefile import Reader

    _check_path(path)
    by_name = kind_by_name(path)
    content, description = kind_by_content(path)
    kind = by_name or content
    if kind is None:
        raise VxqError(f"{path}: not an image file vxq reads: the file is {description}, not a .vxq container, a "
                       "TIFF file or a .json manifest")
    try:
        return Reader(path, recover, live, kind=KIND_NUMBERS[kind] if by_name is None else -1)
    except VxqError as error:
        if content is not None and content != kind:
            try:
                return Reader(path, recover, live, kind=KIND_NUMBERS[content])
            except VxqError:
                pass
        if getattr(error, "code", None) is None and not str(error).startswith("cannot open"):
            # opened, but its documents or its first frame's layout could not be read
            what = "the manifest" if kind == MANIFEST else "its metadata"
            raise explain(path, what, error, recover_hint(path) if kind == CONTAINER else None) from error
        raise VxqError(_refusal(path, kind, content, description, error, recover)) from error


def _dtype(bytes_per_component: int, is_float: bool) -> np.dtype:
    if is_float:
        return np.dtype("float32")
    kinds = {1: "uint8", 2: "uint16", 4: "uint32", 8: "uint64"}
    if bytes_per_component not in kinds:
        raise VxqError(f"unsupported component size: {bytes_per_component} bytes")
    return np.dtype(kinds[bytes_per_component])


class ImageFile:
    """An open microscope image file: a ``.vxq`` container, a TIFF file (``.tif``, ``.tiff``,
    ``.stk``) or a ``.json`` manifest of TIFF frames.

    The array view has one axis per experiment loop (in loop order), then "Y", "X", "C"
    (channels) and "S" (samples of a multi-component channel such as RGB, only when present).
    Every array it gives holds the samples of an RGB channel as red, green, blue (what
    matplotlib, napari, scikit-image and tifffile expect), whatever order the file stores them
    in. Frames are copied out of the file with reads, never through a mapping of it: memory
    holds only the frames being read, and a file cut while open raises :class:`VxqError`
    rather than crashing.
    Use it as a context manager or call :meth:`close`.

    With ``recover=True`` a ``.vxq`` file whose chunk map is lost or damaged opens read-only
    through a map rebuilt in memory from its chunk headers (nothing is written); frames that
    did not survive read as zeros, like frames a file never stored (``vxq recover`` lists
    them). A file whose map loads opens as usual.

    `path` may also be an fsspec URL (``s3://``, ``gs://``, ``az://``, ``https://``,
    ``memory://``, ...; ``file://`` reads the local file), with ``storage_options`` for its file
    system (credentials, ``endpoint_url``, ...), or an fsspec ``OpenFile`` or binary file object.
    Reads then come as few ranged requests (README: "Files in object stores and on web servers").
    A missing object raises :class:`FileNotFoundError`; a failed request or a lost connection
    part way through a read raises :class:`OSError` naming the URL, and the same object reads
    again once the server answers. It pickles as the URL and ``storage_options`` as given.

    With ``live=True`` a ``.vxq`` file that its writer is still writing opens with the frames it
    holds whole; :meth:`refresh` picks up what was added since (reading only the new bytes),
    :meth:`wait_for` blocks until a frame is there. :attr:`frame_count` counts the frames
    written so far and the outermost loop axis of :attr:`sizes` its complete steps; a frame
    not yet written raises :class:`IndexError`. Once the writer has finished (see
    :attr:`complete`), the file reads as if opened the usual way.
    """

    _frame_count: int
    _loop_dims: Tuple[str, ...]
    _loop_sizes: Tuple[int, ...]
    _frame_dims: Tuple[str, ...]
    _frame_shape: Tuple[int, ...]

    def __init__(self, path: Any, *, recover: bool = False, live: bool = False,
                 storage_options: Optional[Mapping[str, Any]] = None) -> None:
        from vxq import _remote

        self._recover = bool(recover)
        self._live = bool(live)
        self._target = path
        self._storage_options = dict(storage_options) if storage_options else None
        self._source: Optional[_remote.RemoteSource] = None
        if _remote.is_remote(path) or self._storage_options:
            if self._recover or self._live:
                raise ValueError("recover and live read local files only")
            self._source = _remote.open_source(path, self._storage_options)
            self._path = self._source.url
            self._name = _remote.display_url(self._path)
            self._reader: Any = _remote.open_image_reader(self._source)
        else:
            self._path = _remote.local_path(path)
            self._name = self._path
            from vxq._tiffstack import open_stack

            _check_path(self._path)
            # A TIFF without the private tags reads as the stack its OME, ImageJ or page layout says.
            stack = None if self._recover or self._live else open_stack(self._path)
            self._reader = stack if stack is not None else _open_reader(self._path, self._recover, self._live)
        self._lock = threading.Lock()
        self._documents: Dict[int, Any] = {}
        with self._explained("its metadata"):
            self._layout()

    # --- lifecycle -------------------------------------------------------------------------

    def close(self) -> None:
        """Release the file. Arrays already returned stay valid: they own their memory."""
        reader, self._reader = self._reader, None
        if hasattr(reader, "close"):
            reader.close()

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` was called."""
        return self._reader is None

    def __enter__(self) -> ImageFile:
        return self

    def __exit__(self, *args: Any) -> None:
        self.close()

    def __reduce__(self) -> Any:
        # Reopened by path (or URL and storage options) in the receiving process.
        if self._source is not None:
            if hasattr(self._target, "read"):
                raise TypeError(f"an ImageFile over a file object cannot be pickled ({self._name}); open it by URL")
            return (_reopen_remote, (self._target, self._storage_options))
        if self._recover:
            return (_reopen_recovered, (self._path,))
        if self._live:
            return (_reopen_live, (self._path,))
        return (ImageFile, (self._path,))

    def __repr__(self) -> str:
        state = "closed" if self.closed else ", ".join(f"{d}={n}" for d, n in self.sizes.items())
        return f"<vxq.ImageFile {self._name!r} {state}>"

    @property
    def path(self) -> str:
        """The file's path (or URL) as given."""
        return self._path

    def _open_reader(self) -> Any:
        if self._reader is None:
            raise ValueError(f"I/O operation on a closed ImageFile ({self._name})")
        return self._reader

    @contextlib.contextmanager
    def _explained(self, what: str) -> Iterator[None]:
        """Failures of the library while reading `what` as a VxqError that names the file and
        keeps the library's text."""
        try:
            yield
        except VxqError as error:
            explained = self._explanation(what, error)
            if explained is error:
                raise
            raise explained from error

    def _explanation(self, what: str, error: VxqError) -> VxqError:
        """`error`, a failure of the library while reading `what`, in words that name the file
        (the error itself when it does already)."""
        if str(error).startswith(self._name + ": "):
            return error
        container = kind_by_name(self._name) == CONTAINER
        hint = recover_hint(self._path) if container and self._source is None else None
        return explain(self._name, what, error, hint)

    # --- documents -------------------------------------------------------------------------

    def _document(self, which: int) -> Any:
        with self._lock:
            if which not in self._documents:
                with self._explained(_DOCUMENT_NAMES.get(which, "a document")):
                    self._documents[which] = json.loads(self._open_reader().document(which))
            return self._documents[which]

    @property
    def attributes(self) -> Dict[str, Any]:
        """The attributes document (frame size, components, bit depths, ...)."""
        return self._document(0)

    @property
    def metadata(self) -> Dict[str, Any]:
        """The metadata document (contents and one entry per channel)."""
        return self._document(1)

    @property
    def experiment(self) -> Optional[List[Dict[str, Any]]]:
        """The experiment loops, outermost first; None when the file has none."""
        return self._document(2)

    @property
    def text_info(self) -> Optional[Dict[str, Any]]:
        """The descriptive texts; None when the file has none."""
        return self._document(3)

    def frame_metadata(self, index: int) -> Optional[Dict[str, Any]]:
        """The metadata document of frame `index` (time and stage position per channel); None
        when the file keeps no metadata per frame (a TIFF file without the library's tags whose
        OME or ImageJ metadata gives no plane times or positions)."""
        index = self._check_index(index)
        with self._explained(f"the metadata of frame {index}"):
            return json.loads(self._open_reader().frame_metadata(index))

    def ome_metadata(self) -> Any:
        """The file as an ``ome_types.OME`` model (needs the "ome" extra): one Image per stage
        position (or other loop that is neither time nor Z) with its pixels, channels,
        instrument and a Plane per frame and channel; the documents kept as annotations."""
        from vxq._ome import ome_model

        return ome_model(self)

    def frame_table(self) -> Any:
        """A ``pandas.DataFrame`` (needs the "table" extra) with one row per frame and channel:
        frame index, loop indexes by axis name, channel name, relative time (ms), absolute
        time (UTC), stage X, Y, Z (µm) and exposure (ms)."""
        from vxq._frametable import frame_table

        return frame_table(self)

    @property
    def channel_names(self) -> List[str]:
        """Channel names in channel order."""
        names = []
        for entry in self.metadata.get("channels") or ():
            names.append(str(((entry or {}).get("channel") or {}).get("name", "")))
        return names

    @property
    def voxel_size(self) -> VoxelSize:
        """Voxel size (x, y, z) in micrometres, judged by the first channel; None where the
        axis is not calibrated."""
        channels = self.metadata.get("channels") or [{}]
        volume = (channels[0] or {}).get("volume") or {}
        calibrated = list(volume.get("axesCalibrated") or [False] * 3) + [False] * 3
        calibration = list(volume.get("axesCalibration") or [0.0] * 3) + [0.0] * 3
        return VoxelSize(*(float(calibration[i]) if calibrated[i] else None for i in range(3)))

    # --- geometry --------------------------------------------------------------------------

    def _layout(self) -> None:
        reader = self._open_reader()
        if self._live and not reader.is_complete():
            try:
                self._frame_layout(reader)
            except VxqError:
                self._empty_layout()  # the writer has not stored the documents yet
            from vxq._live import ready_layout

            count, sizes = ready_layout(reader.frames_stored(), self._frame_count, self._loop_sizes)
            self._frame_count = count
            self._loop_sizes = sizes
            return
        self._frame_layout(reader)

    def _empty_layout(self) -> None:
        self._frame_count = 0
        self._dtype = np.dtype("uint8")
        self._loop_dims = ()
        self._loop_sizes = ()
        self._frame_dims = ()
        self._frame_shape = ()
        self._components = 0

    def _frame_layout(self, reader: Any) -> None:
        height, width, components, item_bytes, _, is_float = reader.geometry()
        self._frame_count = reader.sequence_count()
        self._dtype = _dtype(item_bytes, is_float) if self._frame_count else np.dtype("uint8")
        # A stack knows its samples' signedness, which the library's frame layout does not say.
        self._dtype = np.dtype(getattr(reader, "dtype", self._dtype))
        channels = components
        contents = self.metadata.get("contents") if isinstance(self.metadata, dict) else None
        count = (contents or {}).get("channelCount")
        if isinstance(count, int) and count > 0 and components % count == 0:
            channels = count
        samples = components // channels if channels else 1
        loops = self.experiment or []
        self._loop_dims = loop_axis_names(loops)
        self._loop_sizes = tuple(int(loop.get("count", 1)) for loop in loops)
        frame_dims: Tuple[str, ...] = ("Y", "X", "C") + (("S",) if samples > 1 else ())
        frame_shape: Tuple[int, ...] = (height, width, channels) + ((samples,) if samples > 1 else ())
        self._frame_dims = frame_dims
        self._frame_shape = frame_shape
        self._components = components

    @property
    def dims(self) -> Tuple[str, ...]:
        """Axis names in array order."""
        return self._loop_dims + self._frame_dims

    @property
    def sizes(self) -> Dict[str, int]:
        """Length of each axis by name."""
        return dict(zip(self.dims, self.shape))

    @property
    def shape(self) -> Tuple[int, ...]:
        """Shape of the whole file as one array."""
        return self._loop_sizes + self._frame_shape

    @property
    def ndim(self) -> int:
        """Number of axes."""
        return len(self.shape)

    @property
    def dtype(self) -> np.dtype:
        """Element type of the pixels."""
        return self._dtype

    @property
    def frame_count(self) -> int:
        """Number of frames in the file's sequence."""
        return self._frame_count

    # --- files still being written ----------------------------------------------------------

    @property
    def live(self) -> bool:
        """Whether the file was opened with ``live=True``."""
        return self._live

    @property
    def complete(self) -> bool:
        """False while the writer of a file opened with ``live=True`` is still at work."""
        return not self._live or bool(self._open_reader().is_complete())

    @property
    def planned_frame_count(self) -> int:
        """The frames the file's experiment plans: :attr:`frame_count` once it is complete."""
        return int(self._open_reader().sequence_count())

    def refresh(self) -> int:
        """A file opened with ``live=True``: pick up what the writer added since the last look
        (only the new bytes are read) and return the count of frames that became readable."""
        if not self._live:
            return 0
        before = self._frame_count
        reader = self._open_reader()
        if reader.refresh():
            with self._lock:
                self._documents.clear()
            self._layout()
        return max(0, self._frame_count - before)

    def frame_ready(self, index: int) -> bool:
        """Whether frame `index` can be read now (for a live file, after looking for new frames)."""
        index = operator.index(index)
        if 0 <= index < self._frame_count:
            return True
        if self._live and index >= 0:
            self.refresh()
        return 0 <= index < self._frame_count

    def wait_for(self, index: int, timeout: Optional[float] = None) -> None:
        """Block until frame `index` is readable: at once for a file that is not live. Raises
        :class:`TimeoutError` after `timeout` seconds (None waits as long as the writer takes,
        which is forever for a file whose writer died: give a timeout when that can happen) and
        :class:`IndexError` when the writer finished without writing that frame."""
        from vxq._live import wait_for

        index = operator.index(index)
        if index < 0:
            raise IndexError(f"frame index {index} is negative")
        if not self._live:
            self._check_index(index)
            return
        wait_for(self, index, timeout)

    def _all_loop_indexes(self) -> np.ndarray:
        """Every frame's loop indexes, (frames, loops), for callers that need the whole table."""
        out = np.zeros((self._frame_count, len(self._loop_dims)), dtype=np.uint32)
        if out.size:
            with self._explained("the loop positions of the frames"):
                self._open_reader().loop_index_table(out)
        return out

    def loop_indexes(self, index: int) -> Dict[str, int]:
        """The loop position of frame `index`, by loop axis name."""
        index = self._check_index(index)
        return dict(zip(self._loop_dims, self._open_reader().loop_indexes(index) if self._loop_dims else ()))

    def index(self, **coords: int) -> int:
        """The frame index at the given loop positions, e.g. ``f.index(T=2, Z=1)``; every loop
        axis must be given."""
        unknown = set(coords) - set(self._loop_dims)
        missing = [d for d in self._loop_dims if d not in coords]
        if unknown or missing:
            raise ValueError(f"index() needs exactly the loop axes {self._loop_dims}: "
                             f"unknown {sorted(unknown)}, missing {missing}")
        key = []
        for name, size in zip(self._loop_dims, self._loop_sizes):
            value = coords[name]
            if not 0 <= value < size:
                raise IndexError(f"{name}={value} out of range 0..{size - 1}")
            key.append(int(value))
        found = self._frame_at(tuple(key))
        if found is None:
            raise IndexError(f"no frame at {coords}")
        return found

    def _frame_at(self, position: Tuple[int, ...]) -> Optional[int]:
        """The frame at a loop position, found by arithmetic (no per-frame table is built);
        None when the file has no frame there."""
        if not self._loop_dims:
            found: Optional[int] = 0
        else:
            found = self._open_reader().sequence_index(position)
        return found if found is not None and found < self._frame_count else None

    def _check_index(self, index: int) -> int:
        index = frame_number(index)
        if not 0 <= index < self._frame_count:
            if self._live and index >= self._frame_count and not self.complete:
                raise IndexError(f"frame {index} of {self._name} is not written yet ({self._frame_count} frames so "
                                 f"far): call refresh() or wait_for({index})")
        return check_frame(index, self._frame_count, self._name)

    # --- pixels ----------------------------------------------------------------------------

    def frame(self, index: int) -> np.ndarray:
        """Frame `index` as a new array (Y, X, C[, S]) owned by the caller; RGB samples in
        red, green, blue order."""
        return self._frame(index)

    def _frame(self, index: int, threads: int = 0) -> np.ndarray:
        # threads: 0 lets the library choose from the frame's size; 1 where frames are
        # already spread over threads (a pool, dask tasks).
        index = self._check_index(index)
        self._require_pixels(index)
        reader = self._open_reader()
        with self._explained(f"frame {index}"):
            if math.prod(self._frame_shape) * self._dtype.itemsize > _CHECK_BEFORE_ALLOCATING:
                reader.check_frame(index)  # a size the file cannot explain is refused before the array exists
            out = np.empty(self._frame_shape, dtype=self._dtype)
            reader.read_frame(index, out, True, threads or copy_threads())
        return out

    def _require_pixels(self, index: int) -> None:
        """A frame layout with a side of 0 pixels comes from attributes that are damaged or
        incomplete: there is nothing to read."""
        if 0 in self._frame_shape:
            height, width = self._frame_shape[:2]
            raise VxqError(f"{self._name}: cannot read frame {index}: the file declares frames of {width} x {height} "
                           f"pixels with {self._components} component(s): its attributes are damaged or incomplete")

    def thumbnail(self, index: int, max_size: int) -> np.ndarray:
        """Frame `index` reduced by nearest sampling so that its longest side is at most
        `max_size` (never enlarged); the short side is rounded, at least 1. RGB samples in red,
        green, blue order."""
        height, width = self._frame_shape[:2]
        scale = min(1.0, max_size / max(height, width, 1))
        h = max(1, int(round(height * scale)))
        w = max(1, int(round(width * scale)))
        return self._reduced(index, w, h)

    def _reduced(self, index: int, width: int, height: int) -> np.ndarray:
        out = np.empty((height, width) + self._frame_shape[2:], dtype=self._dtype)
        index = self._check_index(index)
        self._require_pixels(index)
        with self._explained(f"frame {index}"):
            self._open_reader().read_reduced(index, width, height, out, True, copy_threads())
        return out

    def _read_region(self, index: int, y: slice, x: slice, threads: int = 0) -> np.ndarray:
        height, width = self._frame_shape[:2]
        y0, y1, y_step = y.indices(height)
        x0, x1, x_step = x.indices(width)
        if (y0, y1, x0, x1) == (0, height, 0, width) or y_step < 0 or x_step < 0:
            whole = self.frame(index) if threads == 0 else self._frame(index, threads)
            return whole[y, x]
        out = np.empty((max(0, y1 - y0), max(0, x1 - x0)) + self._frame_shape[2:], dtype=self._dtype)
        if out.size:
            with self._explained(f"frame {index}"):
                self._open_reader().read_rect(self._check_index(index), x0, y0, x1 - x0, y1 - y0, out, True,
                                              threads or copy_threads())
        return out[::y_step, ::x_step]

    def _read_region_into(self, index: int, y: slice, x: slice, out: np.ndarray, threads: int = 0) -> None:
        # Straight into the caller's array where the region's lines lie as its own.
        height, width = self._frame_shape[:2]
        y0, y1, y_step = y.indices(height)
        x0, x1, x_step = x.indices(width)
        if y_step != 1 or x_step != 1 or not out.flags.c_contiguous:
            out[...] = self._read_region(index, y, x, threads)
        elif (y0, y1, x0, x1) == (0, height, 0, width):
            self._open_reader().read_frame(self._check_index(index), out, True, threads or copy_threads())
        else:
            self._open_reader().read_rect(self._check_index(index), x0, y0, x1 - x0, y1 - y0, out, True,
                                          threads or copy_threads())

    def _raw_frames(self) -> bool:
        """Whether the frames are stored as they are read (a container's uncompressed frames),
        so that reading one costs little more than copying it."""
        return self._name.lower().endswith(".vxq") and not self.attributes.get("compressionType")

    def _read_workers(self, max_workers: Optional[int], jobs: int, frame_bytes: int) -> int:
        # A container's raw frames cost little more than the interpreter's share of reading
        # one, so small ones are read on fewer threads; decoding compressed frames or TIFF
        # files keeps every thread busy.
        workers = get_max_workers(max_workers)
        if max_workers is not None or not self._raw_frames():
            return workers
        return max(1, min(workers, frame_bytes // _RAW_BYTES_PER_WORKER))

    def __getitem__(self, key: Any) -> np.ndarray:
        """Basic indexing of the whole-file array, reading only the frames (and, for slices
        of Y and X, only the rectangles) it needs; several frames are read on a pool of
        threads (see :func:`vxq.set_max_workers`)."""
        return self._select(key)

    def _select(self, key: Any, threads: int = 0) -> np.ndarray:
        key = normalize_key(key, self.dims, self.shape)
        loops = len(self._loop_dims)
        loop_ranges = [range(size)[k] if isinstance(k, slice) else [k]
                       for k, size in zip(key[:loops], self._loop_sizes)]
        y, x = (k if isinstance(k, slice) else slice(k, k + 1) for k in key[loops:loops + 2])
        rest = tuple(key[loops + 2:])
        counts = tuple(len(r) for r in loop_ranges)
        height, width = self._frame_shape[:2]
        region = (len(range(height)[y]), len(range(width)[x])) + self._frame_shape[2:]
        result = np.zeros(counts + region, dtype=self._dtype)
        jobs = []
        if result.size:
            for position in np.ndindex(*counts) if counts else [()]:
                index = self._frame_at(tuple(loop_ranges[d][p] for d, p in enumerate(position)))
                if index is not None:
                    jobs.append((index, position))
        workers = self._read_workers(None, len(jobs), result.nbytes // max(1, len(jobs)))
        threads = _frame_threads(jobs, workers, threads)
        run_frames(lambda job: self._read_region_into(job[0], y, x, result[job[1]], threads), jobs, workers)
        # Integer keys drop their axis, as NumPy does.
        frame_key = tuple(0 if isinstance(k, int) else slice(None) for k in key[loops:loops + 2]) + rest
        loop_key = tuple(0 if isinstance(k, int) else slice(None) for k in key[:loops])
        return result[loop_key + frame_key]

    def _require_whole_file_explainable(self, pixels: bool = True, instead: str = "read the frames it has with frame()",
                                        frames: Optional[int] = None) -> None:
        """Refuses work over every frame that the file's size cannot explain: a small file
        declaring millions of frames or terabytes of zeros would otherwise take minutes and
        gigabytes. With `pixels` False only the frame count is weighed (a walk over the frames'
        metadata reads no pixels); `instead` is what the message suggests; `frames`, when given,
        is the number of frames the work goes over instead of all."""
        if not os.path.isfile(self._path):
            return  # a remote file: no local size to weigh it against
        file_bytes = os.path.getsize(self._path)
        array_bytes = math.prod(self.shape) * self._dtype.itemsize
        most_frames = max(_ALWAYS_ACCEPTED_FRAMES, file_bytes // _BYTES_PER_DECLARED_FRAME)
        # A manifest names its frames but their pixels live in the frame files.
        weigh_bytes = pixels and not self._path.lower().endswith(".json")
        most_bytes = max(_ALWAYS_ACCEPTED_ARRAY_BYTES, file_bytes * _DECODED_BYTES_PER_FILE_BYTE)
        count = self._frame_count if frames is None else frames
        if count > most_frames or (weigh_bytes and array_bytes > most_bytes):
            raise VxqError(f"{self._path}: declares {self._frame_count} frames ({array_bytes} bytes), more than a "
                           f"file of {file_bytes} bytes can hold; {instead}")

    def __len__(self) -> int:
        """Length of the first axis, as for a NumPy array."""
        return self.shape[0]

    def __array__(self, dtype: Any = None, copy: Optional[bool] = None) -> np.ndarray:
        """The whole file read into a new array, so that ``numpy.asarray(f)`` works."""
        if copy is False:
            raise ValueError("an ImageFile is read from its file: numpy.asarray(f, copy=False) cannot avoid a copy")
        data = self.asarray()
        return data if dtype is None else data.astype(dtype, copy=False)

    def asarray(self, progress: bool = False, max_workers: Optional[int] = None) -> np.ndarray:
        """The whole file as one array with axes :attr:`dims` (RGB samples in red, green, blue
        order); frames missing from the file are zeros. Frames are decoded on `max_workers`
        threads (default: :func:`vxq.set_max_workers`, else every usable CPU). ``progress=True``
        shows a progress bar (needs the "progress" extra: tqdm)."""
        self._require_whole_file_explainable()
        bar = None
        if progress:
            try:
                from tqdm import tqdm
            except ImportError as error:
                raise ImportError("progress=True needs tqdm: pip install 'vxq[progress]'") from error
            bar = tqdm(total=self._frame_count, unit="frame")
        out = np.zeros(self.shape, dtype=self._dtype)
        reader = self._open_reader()
        indexes, slots = self._frame_slots()
        if len(indexes):
            self._require_pixels(int(indexes[0]))
        frames = out.reshape((-1,) + self._frame_shape)
        try:
            frame_bytes = math.prod(self._frame_shape) * self._dtype.itemsize
            # Runs of raw frames cost their bytes: weighed together, not frame by frame.
            workers = self._read_workers(max_workers, len(indexes), frame_bytes * len(indexes))
            threads = _frame_threads(indexes, workers, 0)
            # Runs of frames, one call each: a file of many small frames costs its bytes, not calls.
            size = max(1, -(-len(indexes) // (workers * _BLOCKS_PER_WORKER)))
            blocks = [(start, min(start + size, len(indexes))) for start in range(0, len(indexes), size)]

            def read_block(block: Tuple[int, int]) -> None:
                start, stop = block
                _read_frames(reader, indexes[start:stop], slots[start:stop], frames, threads)
                if bar is not None:
                    bar.update(stop - start)

            with self._explained("a frame"):
                run_frames(read_block, blocks, workers)
        finally:
            if bar is not None:
                bar.close()
        return out

    def _frame_slots(self) -> Tuple[np.ndarray, np.ndarray]:
        """(frame indexes, their places among the frames of the whole-file array in C order),
        for every frame whose loop position lies inside the array."""
        if not self._loop_dims:
            count = min(self._frame_count, 1)  # the array is one frame
            return np.arange(count, dtype=np.uint32), np.zeros(count, dtype=np.int64)
        table = self._all_loop_indexes()
        sizes = np.array(self._loop_sizes, dtype=np.int64)
        inside = np.all(table < sizes, axis=1) if len(sizes) == table.shape[1] else np.zeros(len(table), dtype=bool)
        indexes = np.flatnonzero(inside).astype(np.uint32)
        slots = np.ravel_multi_index(tuple(table[inside].astype(np.int64).T), self._loop_sizes).astype(np.int64)
        return indexes, slots

    def to_dask(self, chunks: Any = None) -> Any:
        """A lazily read dask array with axes :attr:`dims`. By default one chunk per frame;
        ``chunks`` takes what ``dask.array.from_array`` takes: a dict by axis name such as
        ``{"Y": 512, "X": 512}`` or ``{"C": 1}`` (axes left out keep one frame per chunk), a tuple
        with one entry per axis, a number or "auto". Tiles of Y and X are read as rectangles.
        RGB samples in red, green, blue order; each block holds only its own bytes in memory."""
        from vxq._dask import dask_array

        self._require_whole_file_explainable()
        return dask_array(self, chunks)

    def zarr_store(self, chunks: Optional[Mapping[str, int]] = None) -> Any:
        """A read-only zarr v3 store presenting this file as OME-Zarr (NGFF 0.5): one image per
        position, axes t, c, z, y, x, a pyramid down to 256 px read on demand, chunks of one frame
        or tiles (``chunks={"Y": 512, "X": 512}``) or of several time points or Z steps
        (``{"T": 10}``, ``{"Z": 8}``). Needs the "zarr" extra; it pickles by path."""
        from vxq._zarr import ImageFileStore

        return ImageFileStore(self._path, chunks=chunks, storage_options=self._storage_options, image_file=self)

    def _coordinates(self) -> Dict[str, Any]:
        coords: Dict[str, Any] = {}
        zero = {d: 0 for d in self._loop_dims}

        def frame_at(**where: int) -> Optional[Dict[str, Any]]:
            try:
                return self.frame_metadata(self.index(**{**zero, **where}))
            except IndexError:
                return None

        def channel0(document: Optional[Dict[str, Any]]) -> Dict[str, Any]:
            channels = (document or {}).get("channels") or [{}]
            return channels[0] or {}

        for name, size in zip(self._loop_dims, self._loop_sizes):
            if name.startswith("T"):
                from vxq._ngff import time_increment_ms

                # Frames that carry no time of their own are placed by the loop's period.
                period = time_increment_ms(self, name)
                times = []
                for t in range(size):
                    time = channel0(frame_at(**{name: t})).get("time") or {}
                    value = time.get("relativeTimeMs")
                    if isinstance(value, (int, float)):
                        times.append(float(value))
                    else:
                        times.append(t * period if period is not None else math.nan)
                coords[name] = (name, np.array(times), {"units": "ms"})
            elif name.startswith("Z"):
                positions = []
                for z in range(size):
                    stage = (channel0(frame_at(**{name: z})).get("position") or {}).get("stagePositionUm")
                    positions.append(float(stage[2]) if stage and len(stage) > 2 else math.nan)
                values = np.array(positions) - (positions[0] if positions else 0.0)
                coords[name] = (name, values, {"units": "um"})
            elif name.startswith("P"):
                from vxq._positions import loop_step_names

                coords[name] = (name, loop_step_names(self, name))
        voxel = self.voxel_size
        height, width = self._frame_shape[:2]
        if voxel.y is not None:
            coords["Y"] = ("Y", np.arange(height) * voxel.y, {"units": "um"})
        if voxel.x is not None:
            coords["X"] = ("X", np.arange(width) * voxel.x, {"units": "um"})
        names = self.channel_names
        if len(names) == self._frame_shape[2]:
            coords["C"] = ("C", names)
        if self._frame_shape[3:] == (3,):
            coords["S"] = ("S", ["R", "G", "B"])
        return coords

    def to_xarray(self, chunks: Any = None) -> Any:
        """An ``xarray.DataArray`` over :meth:`to_dask` with physical coordinates ("T" in ms,
        "Z", "Y", "X" in µm, "C" the channel names, "S" ``["R", "G", "B"]`` for an RGB channel)
        and the documents as JSON text in ``attrs``."""
        import xarray as xr

        attrs = {
            "attributes": json.dumps(self.attributes),
            "metadata": json.dumps(self.metadata),
            "experiment": json.dumps(self.experiment),
            "text_info": json.dumps(self.text_info),
        }
        return xr.DataArray(self.to_dask(chunks), dims=self.dims, coords=self._coordinates(), attrs=attrs,
                            name="image")


# Bytes of a raw frame per reading thread: below this, threads mostly wait for one another.
_RAW_BYTES_PER_WORKER = 128 << 10


# Calls of the binding per worker for a whole-file read: few, so a file of small frames costs
# little more than its bytes; several, so the workers finish together.
_BLOCKS_PER_WORKER = 4


def _read_frames(reader: Any, indexes: np.ndarray, slots: np.ndarray, frames: np.ndarray, threads: int) -> None:
    """Frame ``indexes[k]`` into ``frames[slots[k]]``: in one call where the reader takes runs of
    frames, else frame by frame."""
    read_frames = getattr(reader, "read_frames", None)
    if read_frames is not None:
        read_frames(indexes, slots, frames, True, threads)
        return
    for index, slot in zip(indexes.tolist(), slots.tolist()):
        reader.read_frame(index, frames[slot], True, threads)


def _frame_threads(jobs: Sized, max_workers: Optional[int], threads: int) -> int:
    """Threads each frame's copy may use: 1 when the frames themselves go to a pool."""
    return 1 if len(jobs) > 1 and get_max_workers(max_workers) > 1 else threads


def imread(path: Any, progress: bool = False, max_workers: Optional[int] = None,
           storage_options: Optional[Mapping[str, Any]] = None) -> np.ndarray:
    """Read a whole image file (a path, an fsspec URL with its ``storage_options``, an
    ``OpenFile`` or a binary file object) into one NumPy array with the axes of
    :attr:`ImageFile.dims`, decoding frames on `max_workers` threads (see :meth:`ImageFile.asarray`)."""
    with ImageFile(path, storage_options=storage_options) as image_file:
        return image_file.asarray(progress=progress, max_workers=max_workers)
