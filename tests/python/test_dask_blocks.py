"""dask blocks of an image file, read straight into their own arrays: every key equals the same
slice of the whole-file array (tiles at the frame's edges, a frame missing from the file as
zeros, keys the direct read leaves to the general indexing), the tiles of one row of the grid
share one read of their lines in any order and on any thread, failures name the file and the
frame, a closed file refuses, and the blocks pickle by path."""
import pickle
import random
import zlib
from concurrent.futures import ThreadPoolExecutor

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


ROWS, COLUMNS = (8, 8, 7), (16, 16, 5)  # a grid of tiles over each frame, edges included


def grid_keys(loops, rows, columns):
    keys = []
    for position in loops:
        y = 0
        for height in rows:
            x = 0
            for width in columns:
                keys.append(tuple(S(p, p + 1) for p in position) + (S(y, y + height), S(x, x + width), S(0, 2)))
                x += width
            y += height
    return keys


def test_tiles_of_a_row_share_its_lines_in_any_order_on_any_thread(stack):
    path, whole = stack
    positions = [(t, z) for t in range(3) for z in range(2)]
    keys = grid_keys(positions, ROWS, COLUMNS)
    with vxq.ImageFile(path) as f, ThreadPoolExecutor(8) as pool:
        blocks = blocks_of(f, ROWS, COLUMNS)
        for run in range(3):
            order = keys[:]
            random.Random(run).shuffle(order)
            for key, block in zip(order, pool.map(blocks.__getitem__, order)):
                np.testing.assert_array_equal(block, whole[key])
        # Rows left half read (their other tiles never asked for), then read whole again.
        for key in keys[::len(COLUMNS)]:
            np.testing.assert_array_equal(blocks[key], whole[key])
        for key in keys:
            np.testing.assert_array_equal(blocks[key], whole[key])
        # A rectangle that is not a tile of the grid is read on its own.
        odd = (S(1, 2), S(0, 1), S(3, 11), S(16, 32), S(0, 2))
        np.testing.assert_array_equal(blocks[odd], whole[odd])


def test_a_row_that_fails_fails_each_of_its_tiles(tmp_path):
    pixels = frame_pixels(0, WIDTH, HEIGHT, 2)
    stream = zlib.compress(frame_bytes(pixels))
    damaged = stream[:10] + bytes(b ^ 0x5A for b in stream[10:40]) + stream[40:]
    path = write(tmp_path / "damaged.vxq", attributes_dic(WIDTH, HEIGHT, components=2, frames=2, compression=0),
                 chunks=[("ImageDataSeq|0!", b"\0" * 8 + damaged),
                         ("ImageDataSeq|1!", b"\0" * 8 + zlib.compress(frame_bytes(pixels)))],
                 experiment=time_z_experiment(times=1))
    with vxq.ImageFile(path) as f, ThreadPoolExecutor(4) as pool:
        blocks = blocks_of(f, ROWS, COLUMNS)
        keys = grid_keys([(0, 0)], ROWS, COLUMNS)
        for _ in range(2):  # a failed row is read again, not kept
            for future in [pool.submit(blocks.__getitem__, key) for key in keys]:
                with pytest.raises(vxq.VxqError, match=r"damaged\.vxq.*frame 0"):
                    future.result()
        for key in grid_keys([(0, 1)], ROWS, COLUMNS):
            np.testing.assert_array_equal(blocks[key][0, 0], pixels[key[2:]])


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
