"""dask blocks of an image file, read straight into their own arrays: every key equals the same
slice of the whole-file array (tiles at the frame's edges, a frame missing from the file as
zeros, keys the direct read leaves to the general indexing), failures name the file and the
frame, a closed file refuses, and the blocks pickle by path."""
import pickle
import zlib

import numpy as np
import pytest
from containers import attributes_dic, frame_bytes, frame_pixels, metadata_dic, time_z_experiment, write

import vxq
from vxq._dask import blocks_of

WIDTH, HEIGHT = 37, 23
MISSING = 4  # T 2, Z 0


@pytest.fixture(scope="module")
def stack(tmp_path_factory):
    """T=3 over Z=2, two channels of 37 x 23, frame 4 not stored; with its whole-file array."""
    frames = [None if i == MISSING else frame_pixels(i, WIDTH, HEIGHT, 2) for i in range(6)]
    path = write(tmp_path_factory.mktemp("blocks") / "stack.vxq", attributes_dic(WIDTH, HEIGHT, components=2, frames=6),
                 experiment=time_z_experiment(), metadata=metadata_dic(["a", "b"]), frames=frames)
    whole = np.zeros((3, 2, HEIGHT, WIDTH, 2), np.uint16)
    for i, pixels in enumerate(frames):
        if pixels is not None:
            whole[i // 2, i % 2] = pixels
    return path, whole


S = slice
KEYS = {
    "inner tile": (S(1, 2), S(0, 1), S(0, 16), S(16, 32), S(0, 2)),
    "tile at the frame's corner": (S(2, 3), S(1, 2), S(16, 23), S(32, 37), S(None)),
    "whole frame": (S(0, 1), S(1, 2), S(0, 23), S(0, 37), S(0, 2)),
    "full-width band, open bounds": (S(0, 1), S(None, 1), S(5, 9), S(None), S(None, None, 1)),
    "one pixel": (S(1, 2), S(1, 2), S(22, 23), S(36, 37), S(0, 2)),
    "missing frame": (S(2, 3), S(0, 1), S(3, 20), S(1, 30), S(0, 2)),
    "numpy integer bounds": (S(np.int64(1), np.int64(2)), S(0, 1), S(np.int32(2), 9), S(0, 37), S(0, 2)),
    # keys the direct read does not take
    "stepped rows": (S(0, 1), S(0, 1), S(0, 23, 2), S(0, 37), S(0, 2)),
    "reversed columns": (S(0, 1), S(1, 2), S(0, 23), S(None, None, -1), S(0, 2)),
    "several loop positions": (S(0, 3), S(0, 2), S(0, 8), S(0, 8), S(0, 2)),
    "one channel": (S(1, 2), S(0, 1), S(0, 23), S(0, 37), S(1, 2)),
    "integer keys": (1, 0, S(2, 5), 7, S(0, 2)),
    "negative bounds": (S(-1, None), S(-2, -1), S(-5, None), S(-9, -2), S(0, 2)),
    "bounds past the end": (S(2, 9), S(1, 5), S(20, 99), S(30, 99), S(0, 2)),
    "empty rows": (S(0, 1), S(0, 1), S(3, 3), S(0, 37), S(0, 2)),
    "fewer axes": (S(0, 1), S(1, 2)),
    "ellipsis": (1, Ellipsis, 0),
}


@pytest.mark.parametrize("name", sorted(KEYS))
def test_every_block_equals_the_slice_of_the_whole_array(stack, name):
    path, whole = stack
    key = KEYS[name]
    with vxq.ImageFile(path) as f:
        block = blocks_of(f)[key]
        expected = whole[key]
        assert block.shape == expected.shape and block.dtype == expected.dtype
        np.testing.assert_array_equal(block, expected)


@pytest.mark.parametrize("chunks", [{"Y": 16, "X": 16}, {"Y": 5}, {"X": 10, "C": 1}, None, {"T": 2, "Y": 8}])
def test_dask_arrays_of_tiles_compute_the_whole_array(stack, chunks):
    pytest.importorskip("dask.array")
    path, whole = stack
    with vxq.ImageFile(path) as f:
        lazy = f.to_dask(chunks=chunks)
        np.testing.assert_array_equal(lazy.compute(scheduler="threads"), whole)
        # Slices of the dask array reach the blocks fused with dask's own slicing.
        np.testing.assert_array_equal(lazy[1, :, 3:20:3, 30:].compute(), whole[1, :, 3:20:3, 30:])
        np.testing.assert_array_equal(pickle.loads(pickle.dumps(lazy))[2].compute(), whole[2])


def test_a_block_that_fails_names_the_file_and_the_frame_and_a_closed_file_refuses(tmp_path):
    pytest.importorskip("dask.array")
    pixels = frame_pixels(0, WIDTH, HEIGHT)
    stream = zlib.compress(frame_bytes(pixels))
    damaged = stream[:10] + bytes(b ^ 0x5A for b in stream[10:40]) + stream[40:]
    chunks = [("ImageDataSeq|0!", b"\0" * 8 + damaged)]
    path = write(tmp_path / "damaged.vxq", attributes_dic(WIDTH, HEIGHT, frames=1, compression=0), chunks=chunks)
    f = vxq.ImageFile(path)
    tiles = f.to_dask(chunks={"Y": 8, "X": 8})
    with pytest.raises(vxq.VxqError, match=r"damaged\.vxq.*frame 0"):
        tiles.compute(scheduler="threads")
    f.close()
    with pytest.raises(ValueError, match="closed ImageFile"):
        tiles[0:8, 0:8].compute()
