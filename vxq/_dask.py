"""dask arrays over image files: each block read straight from the file into its own array,
the graph built as ``dask.array.from_array`` builds it. Needs the "dask" extra."""
from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, Tuple

import numpy as np

from vxq._errors import VxqError
from vxq._indexing import dask_chunks

if TYPE_CHECKING:
    from vxq._imagefile import ImageFile

__all__ = ["dask_array", "blocks_of"]


def dask_array(image_file: ImageFile, chunks: Any) -> Any:
    """The file's whole-file array as a dask array with `chunks` (as ``ImageFile.to_dask``)."""
    import dask.array as da
    from dask.base import tokenize

    f = image_file
    chunk_shape = dask_chunks(chunks, f.dims, f.shape, len(f._loop_dims), f.dtype)
    if f._source is not None:
        name = "vxq-" + tokenize(f._path, f._storage_options, f._source.size(), chunk_shape)
    else:
        stat = os.stat(f._path)
        name = "vxq-" + tokenize(os.path.abspath(f._path), stat.st_mtime_ns, stat.st_size, chunk_shape)
    loops = len(f._loop_dims)
    grid = chunk_shape[loops:loops + 2]  # the chunk sizes along Y and X
    return da.from_array(blocks_of(f, *grid), chunks=chunk_shape, name=name, lock=False, asarray=False,
                         fancy=False, meta=np.empty((0,) * f.ndim, dtype=f.dtype))


def blocks_of(image_file: ImageFile, rows: Tuple[int, ...] = (), columns: Tuple[int, ...] = ()) -> Any:
    """The array-like dask reads blocks from; it pickles as the file (reopened by path). `rows`
    and `columns`: the chunk sizes along Y and X (the tiles of one row share a read)."""
    from vxq._sdk.imagefile import BlockReader

    f = image_file

    def failed(index: int, error: VxqError) -> VxqError:
        return f._explanation(f"frame {index}", error)

    # A file still being written gains frames: where none is yet, a later block looks again,
    # and reads its lines afresh.
    if f._live:
        rows = columns = ()
    return BlockReader(f._open_reader, f._frame_at, lambda key: f._select(key, threads=1), failed, f.shape,
                       len(f._loop_dims), f.dtype, not f._live, (blocks_of, (f, rows, columns)), rows, columns)
