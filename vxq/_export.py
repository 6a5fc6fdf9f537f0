"""Exports to open formats: OME-TIFF (tifffile) and OME-Zarr (zarr, in the layout of vxq._ngff), written one
frame at a time so that memory stays within a few frames whatever the file's size."""

from __future__ import annotations

import contextlib
import math
import os
import posixpath
import sys
from typing import Any, Callable, Dict, Generator, List, Optional, Set, Tuple

import numpy as np

from vxq._imagefile import ImageFile
from vxq._live import Watch
from vxq._ngff import Layout, channel_rgb, document_bytes, ome_color, roles
from vxq._ome import ome_xml_provider
from vxq._parallel import read_ahead
from vxq._selection import Selection, _nearest
from vxq._staging import staged_output

__all__ = ["export", "export_following", "is_export_target", "ome_color", "channel_rgb"]

_TIFF_SUFFIXES = (".ome.tif", ".ome.tiff")
_ZARR_SUFFIXES = (".ome.zarr", ".zarr")
# BigTIFF once the pixels alone come near the 4 GiB offsets of classic TIFF.
_CLASSIC_TIFF_LIMIT = 2**32 - 2**26
# The view's chunks, compressed on disk.
_ZARR_COMPRESSORS = ({"name": "zstd", "configuration": {"level": 0, "checksum": False}},)

Progress = Callable[[int], None]
# Frames read ahead at once: memory holds a few frames whatever the file's size (each one
# with its smaller levels and zarr's encoded chunks); each frame's read and zarr's chunk
# encoding use the other cores.
_FRAMES_IN_FLIGHT = 4


def is_export_target(path: str) -> bool:
    return path.lower().endswith(_TIFF_SUFFIXES + _ZARR_SUFFIXES)


def _write_ome_tiff(image_file: ImageFile, selection: Selection, out: str, progress: Progress) -> None:
    import tifffile

    from vxq._ome import ome_xml

    time, z, image_dims = roles(selection)
    stack_dims = tuple(d for d in selection.loop_dims if d in (time, z))
    rgb = "S" in selection.ranges
    total = selection.frame_bytes * math.prod(selection.size(d) for d in selection.loop_dims)
    # The model's XML maps every image's planes to the pages below, in the same order; as
    # UTF-8 bytes, since units such as µm are not ASCII.
    description = ome_xml(image_file, selection, tiff_data=True).encode("utf-8")
    shape = tuple(selection.size(d) for d in stack_dims) + (selection.size("C"), selection.size("Y"),
                                                             selection.size("X")) + ((3,) if rgb else ())

    def pages(outer: Dict[str, int]) -> Generator[np.ndarray, None, None]:
        # Frames are read and decoded ahead on the pool; pages are written in order as they come.
        positions = ({**outer, **inner} for inner in selection.loop_positions(stack_dims))
        with contextlib.closing(read_ahead(selection.frame, positions, in_flight=_FRAMES_IN_FLIGHT)) as frames:
            for frame in frames:
                progress(1)
                for c in range(frame.shape[2]):
                    # Colour frames arrive red, green, blue, as OME-TIFF stores them.
                    yield np.ascontiguousarray(frame[:, :, c])

    with tifffile.TiffWriter(out, bigtiff=total > _CLASSIC_TIFF_LIMIT) as tif:
        for number, outer in enumerate(selection.loop_positions(image_dims)):
            # Closed on the way out of a failure or Ctrl-C, not when the traceback lets go of it:
            # the reads still running end before the staging folder is removed.
            with contextlib.closing(pages(outer)) as planes:
                tif.write(planes, shape=shape, dtype=image_file.dtype,
                          photometric="rgb" if rgb else "minisblack", planarconfig="contig" if rgb else None,
                          description=description if number == 0 else None, metadata=None)


def _write_ome_zarr(image_file: ImageFile, selection: Selection, out: str, progress: Progress,
                    target: Optional[Tuple[Callable[[str, bytes], None], Any]] = None) -> None:
    """Writes to the local folder `out`, or with `target` (a writer of one key's bytes and a
    zarr store) to any store."""
    import zarr

    layout = Layout(image_file, selection, ome_xml=ome_xml_provider())
    if target is None:
        os.makedirs(out)
        target = (lambda key, data: _write_file(os.path.join(out, key), data), zarr.storage.LocalStore(out))
    write, store = target
    for key, document in layout.documents(_ZARR_COMPRESSORS):
        write(key, document_bytes(document))
    for key in layout.extra_keys():
        write(key, layout.extra_file(key))
    for image in layout.images:
        arrays = [zarr.open_array(store, path=level.path, mode="r+") for level in image.levels]

        def write_frame(position: Tuple[int, int], image: Any = image, arrays: List[Any] = arrays) -> None:
            # Each worker reads its frame once, makes the smaller levels from it in memory and
            # writes them all; zarr encodes the chunks of concurrent writes concurrently.
            t, z = position
            planes = layout.frame_planes(image.levels[0], t, z)
            if planes is None:
                return
            arrays[0][t, :, z] = planes
            for level, array in zip(image.levels[1:], arrays[1:]):
                array[t, :, z] = _nearest_level(planes, level.height, level.width)

        jobs = ((t, z) for t, z, _ in image.inner_positions())
        # Closed on the way out of a failure or a signal, so that no worker still writes into the
        # staging folder while it is removed.
        with contextlib.closing(read_ahead(write_frame, jobs, in_flight=_FRAMES_IN_FLIGHT)) as written:
            for _ in written:
                progress(1)


def _nearest_level(planes: np.ndarray, height: int, width: int) -> np.ndarray:
    """(c, height, width) of full-level planes by the library's nearest sampling, as its reduced
    read (and so `thumbnail`) samples the frame."""
    rows = _nearest(planes.shape[1], height)
    columns = _nearest(planes.shape[2], width)
    return planes[:, rows][:, :, columns]


def export_following(image_file: ImageFile, index: Dict[str, slice], out: str, overwrite: bool = False,
                     progress: Optional[Progress] = None, watch: Optional[Watch] = None) -> None:
    """An OME-Zarr of a file still being written (opened with ``live=True``), kept growing along
    its outermost loop while the writer runs. It is written in place, so a viewer can open it at
    any moment: each frame is written once, as it arrives, and the documents describe what is
    there. Returns once the writer has finished and the output describes the whole file; a
    `watch` with an idle timeout raises WriterSilent for a writer that stopped (the output then
    holds the frames that arrived)."""
    import shutil

    if not out.lower().endswith(_ZARR_SUFFIXES):
        raise ValueError(f"{out}: following a file writes OME-Zarr: the output must end in .zarr or .ome.zarr")
    if os.path.lexists(out):
        if not overwrite:
            raise FileExistsError(f"{out} exists (use --overwrite to replace it)")
        shutil.rmtree(out) if os.path.isdir(out) and not os.path.islink(out) else os.remove(out)
    step = progress or (lambda n: None)
    written: Set[Tuple[str, int, int]] = set()
    watch = watch or Watch(image_file)
    while True:
        image_file.refresh()
        finished = image_file.complete
        added = 0
        if image_file.dims and all(n > 0 for n in image_file.sizes.values()):
            added = _grow_ome_zarr(image_file, Selection(image_file, index), out, written, step)
        if finished:
            return
        if added:
            watch.lively()
        else:
            watch.pause(f"frame {image_file.frame_count}")


def _grow_ome_zarr(image_file: ImageFile, selection: Selection, out: str, written: Set[Tuple[str, int, int]],
                   progress: Progress) -> int:
    """Brings the OME-Zarr at `out` up to what the file holds now: the documents for the current
    sizes (each replaced whole, so a reader never sees half of one), then the frames not yet
    written. Returns the count of frames written."""
    import zarr

    layout = Layout(image_file, selection, ome_xml=ome_xml_provider())
    for key, document in layout.documents(_ZARR_COMPRESSORS):
        _replace_file(os.path.join(out, key), document_bytes(document))
    for key in layout.extra_keys():
        _replace_file(os.path.join(out, key), layout.extra_file(key))
    store = zarr.storage.LocalStore(out)
    added = 0
    for image in layout.images:
        arrays = None
        for t, z, _ in image.inner_positions():
            if (image.path, t, z) in written or image.frame_index(t, z) < 0:
                continue
            if arrays is None:
                arrays = [zarr.open_array(store, path=level.path, mode="r+") for level in image.levels]
            for level, array in zip(image.levels, arrays):
                planes = layout.frame_planes(level, t, z)
                if planes is not None:
                    array[t, :, z] = planes
            written.add((image.path, t, z))
            added += 1
            progress(1)
    return added


def _replace_file(path: str, data: bytes) -> None:
    folder = os.path.dirname(path)
    os.makedirs(folder, exist_ok=True)
    partial = os.path.join(folder, f".{os.path.basename(path)}.partial")
    with open(partial, "wb") as stream:
        stream.write(data)
    os.replace(partial, path)


def _export_to_url(image_file: ImageFile, selection: Selection, out: str, overwrite: bool, step: Progress,
                   storage_options: Optional[Dict[str, Any]]) -> None:
    """OME-Zarr straight into the store; OME-TIFF written to a local staging file, then uploaded
    (an object appears whole or not at all)."""
    import tempfile

    import fsspec

    from vxq._remote import display_url

    fs, path = fsspec.core.url_to_fs(out, **(storage_options or {}))
    path = path.rstrip("/")
    if fs.exists(path):
        if not overwrite:
            raise FileExistsError(f"{display_url(out)} exists (use --overwrite to replace it)")
        fs.rm(path, recursive=True)
    if out.lower().endswith(_TIFF_SUFFIXES):
        with tempfile.TemporaryDirectory(prefix="vxq-export-") as staging:
            local = os.path.join(staging, posixpath.basename(path))
            _write_ome_tiff(image_file, selection, local, step)
            fs.put_file(local, path)
        return
    import zarr

    def write(key: str, data: bytes) -> None:
        fs.pipe_file(f"{path}/{key}", data)

    store = zarr.storage.FsspecStore.from_url(out, storage_options=storage_options, read_only=False)
    try:
        _write_ome_zarr(image_file, selection, out, step, target=(write, store))
    except BaseException:
        # What was written of the store is removed again, so no half store is left behind.
        with contextlib.suppress(Exception):
            fs.rm(path, recursive=True)
        raise


def _write_file(path: str, data: bytes) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as stream:
        stream.write(data)


def frame_total(selection: Selection) -> int:
    return math.prod(selection.size(d) for d in selection.loop_dims)


def export(image_file: ImageFile, selection: Selection, out: str, overwrite: bool = False,
           progress: Optional[Progress] = None, storage_options: Optional[Dict[str, Any]] = None) -> None:
    """Writes the selection to `out` (kind chosen by its ending). The output appears only when
    complete: it is written beside its final place and moved there at the end. `out` may be an
    fsspec URL, with `storage_options` for its file system."""
    from vxq._remote import is_remote

    lower = out.lower()
    if not is_export_target(out):
        raise ValueError(f"{out}: the output must end in .ome.tif, .ome.tiff, .zarr or .ome.zarr")
    # A few hundred bytes declaring millions of frames would take minutes and gigabytes here.
    image_file._require_whole_file_explainable(pixels=False, frames=frame_total(selection),
                                               instead="export the frames it has with --index")
    step = progress or (lambda n: None)
    if is_remote(out):
        _export_to_url(image_file, selection, out, overwrite, step, storage_options)
        return
    with staged_output(out, overwrite) as partial:
        if lower.endswith(_TIFF_SUFFIXES):
            _write_ome_tiff(image_file, selection, partial, step)
        else:
            _write_ome_zarr(image_file, selection, partial, step)


def make_progress(total: int, quiet: bool, description: str) -> Tuple[Progress, Callable[[], None]]:
    """A progress callback and its closer: a tqdm bar on standard error when it is a terminal."""
    if quiet or not sys.stderr.isatty():
        return (lambda n: None), (lambda: None)
    try:
        from tqdm import tqdm
    except ImportError:
        return (lambda n: None), (lambda: None)
    bar = tqdm(total=total, unit="frame", desc=description, file=sys.stderr)
    return bar.update, bar.close
