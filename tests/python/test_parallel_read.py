"""Whole-file and many-frame reads on a pool of threads: the same arrays as one thread reads,
for every kind of file; a frame that fails stops the read with its error and leaves nothing
running; missing frames are zeros."""
import json
import subprocess
import sys
import threading
import zlib

import numpy as np
import pytest
from containers import attributes_dic, frame_bytes, frame_pixels, level, metadata_dic, write

import vxq
from vxq._parallel import running_reads

TIME = 1
WIDTH, HEIGHT, FRAMES = 48, 36, 12


def _raw(tmp_path):
    frames = [frame_pixels(i, WIDTH, HEIGHT, 2) for i in range(FRAMES)]
    path = write(tmp_path / "raw.vxq", attributes_dic(WIDTH, HEIGHT, components=2, frames=FRAMES),
                 experiment=level(TIME, FRAMES), metadata=metadata_dic(["a", "b"]), frames=frames)
    return path, np.stack(frames)


def _zlib(tmp_path, width=WIDTH):
    frames = [frame_pixels(i, width, HEIGHT) for i in range(FRAMES)]
    chunks = [("ImageDataSeq|%d!" % i, b"\0" * 8 + zlib.compress(frame_bytes(f))) for i, f in enumerate(frames)]
    path = write(tmp_path / f"zlib{width}.vxq", attributes_dic(width, HEIGHT, frames=FRAMES, compression=0),
                 experiment=level(TIME, FRAMES), metadata=metadata_dic(["a"]), chunks=chunks)
    return path, np.stack(frames)


def _manifest(tmp_path, name, **options):
    tifffile = pytest.importorskip("tifffile")
    frames = [frame_pixels(i, WIDTH, HEIGHT)[..., 0] for i in range(FRAMES)]
    for i, plane in enumerate(frames):
        tifffile.imwrite(tmp_path / f"{name}{i}.tif", plane, **options)
    attributes = {"widthPx": WIDTH, "heightPx": HEIGHT, "componentCount": 1, "bitsPerComponentInMemory": 16,
                  "bitsPerComponentSignificant": 16, "sequenceCount": FRAMES}
    manifest = {"attributes": attributes, "frames": [{"files": [f"{name}{i}.tif"]} for i in range(FRAMES)]}
    path = tmp_path / f"{name}.json"
    path.write_text(json.dumps(manifest))
    return path, np.stack(frames)[..., None]


def _tiff_stack(tmp_path):
    tifffile = pytest.importorskip("tifffile")
    frames = np.stack([frame_pixels(i, WIDTH, HEIGHT)[..., 0] for i in range(FRAMES)])
    path = tmp_path / "stack.tif"
    tifffile.imwrite(path, frames, rowsperstrip=8, compression="zlib")
    return path, frames[..., None]


FILE_KINDS = {
    "raw container": _raw,
    "zlib container": _zlib,
    "zlib container, padded lines": lambda tmp_path: _zlib(tmp_path, width=WIDTH - 1),
    "TIFF strips": lambda tmp_path: _manifest(tmp_path, "strips", rowsperstrip=5),
    "TIFF tiles": lambda tmp_path: _manifest(tmp_path, "tiles", tile=(16, 16)),
    "TIFF deflate strips": lambda tmp_path: _manifest(tmp_path, "deflate", rowsperstrip=7, compression="zlib"),
    "TIFF deflate tiles": lambda tmp_path: _manifest(tmp_path, "deflatetiles", tile=(16, 16), compression="zlib"),
    "multi-page TIFF, deflate": _tiff_stack,
    "TIFF deflate with predictor": lambda tmp_path: _manifest(tmp_path, "predictor", compression="zlib",
                                                              predictor=True),
}


@pytest.mark.parametrize("kind", sorted(FILE_KINDS))
def test_parallel_reads_equal_the_serial_read(tmp_path, kind):
    path, expected = FILE_KINDS[kind](tmp_path)
    with vxq.ImageFile(path) as f:
        serial = f.asarray(max_workers=1)
        assert np.array_equal(serial, expected)
        for workers in (2, 5):
            assert np.array_equal(f.asarray(max_workers=workers), serial), workers
        # Indexing across frames, whole and as rectangles, read in parallel too.
        assert np.array_equal(f[2:11], serial[2:11])
        assert np.array_equal(f[1:12:3, 5:30, 3:41], serial[1:12:3, 5:30, 3:41])
        assert np.array_equal(f[:, ::2, 1], serial[:, ::2, 1])
        # dask blocks of one frame or one tile are read straight into their arrays.
        assert np.array_equal(f.to_dask(chunks={"Y": 16, "X": 20}).compute(), serial)
        assert np.array_equal(f.to_dask().compute(), serial)
    assert np.array_equal(vxq.imread(path, max_workers=3), serial)


def test_the_module_setting_and_its_checks(tmp_path):
    path, expected = _zlib(tmp_path)
    assert vxq.get_max_workers() >= 1
    try:
        vxq.set_max_workers(3)
        assert vxq.get_max_workers() == 3 and vxq.get_max_workers(2) == 2
        assert np.array_equal(vxq.imread(path), expected)
    finally:
        vxq.set_max_workers(None)
    for bad in (0, -1, 1.5, True, "2"):
        with pytest.raises(ValueError, match="max_workers"):
            vxq.set_max_workers(bad)
        with pytest.raises(ValueError, match="max_workers"), vxq.ImageFile(path) as f:
            f.asarray(max_workers=bad)


def _damaged_and_missing(tmp_path):
    """Frames 0-11 of a zlib stack: frame 7's stream is damaged, frames 3 and 9 are not stored."""
    frames = [frame_pixels(i, WIDTH, HEIGHT) for i in range(FRAMES)]
    chunks = []
    for i, f in enumerate(frames):
        if i in (3, 9):
            continue
        stream = zlib.compress(frame_bytes(f))
        if i == 7:
            stream = stream[:20] + bytes(b ^ 0x5A for b in stream[20:60]) + stream[60:]
        chunks.append(("ImageDataSeq|%d!" % i, b"\0" * 8 + stream))
    path = write(tmp_path / "damaged.vxq", attributes_dic(WIDTH, HEIGHT, frames=FRAMES, compression=0),
                 experiment=level(TIME, FRAMES), metadata=metadata_dic(["a"]), chunks=chunks)
    return path, frames


def test_a_frame_that_fails_stops_the_read_and_leaves_nothing_running(tmp_path):
    path, frames = _damaged_and_missing(tmp_path)
    with vxq.ImageFile(path) as f:
        # Reader threads are kept between reads, parked: no read is left running and each
        # failed read leaves no thread more behind.
        kept = None
        for workers in (1, 4, 4, 4):
            with pytest.raises(vxq.VxqError, match="zlib"):
                f.asarray(max_workers=workers)
            assert running_reads() == 0
            if workers > 1:
                kept = kept or threading.active_count()
                assert threading.active_count() == kept
        with pytest.raises(vxq.VxqError, match="zlib"):
            f[5:10]
        assert running_reads() == 0 and threading.active_count() == kept
        # The frames around it still read, and the missing ones are zeros.
        part = f[0:7]
        assert not part[3].any()
        for i in (0, 1, 2, 4, 5, 6):
            assert np.array_equal(part[i], frames[i])
        tail = f[8:12]
        assert not tail[1].any() and np.array_equal(tail[0], frames[8])
        tiles = f.to_dask(chunks={"Y": 16, "X": 20})
        assert not tiles[3].compute().any() and np.array_equal(tiles[8].compute(), frames[8])
        with pytest.raises(vxq.VxqError, match="zlib"):
            tiles[7].compute()


def test_progress_counts_every_frame(tmp_path, monkeypatch):
    tqdm = pytest.importorskip("tqdm")
    updates = []
    original = tqdm.tqdm.update

    def update(self, n=1):
        updates.append(n)
        return original(self, n)

    monkeypatch.setattr(tqdm.tqdm, "update", update)
    path, expected = _zlib(tmp_path)
    with vxq.ImageFile(path) as f:
        assert np.array_equal(f.asarray(progress=True, max_workers=4), expected)
    assert sum(updates) == FRAMES


def test_a_rectangle_inflates_only_up_to_its_last_row(tmp_path):
    frame = frame_pixels(0, WIDTH, HEIGHT)
    stream = zlib.compress(frame_bytes(frame), 6)
    cut = stream[: len(stream) // 2]  # holds the upper rows only
    path = write(tmp_path / "cut.vxq", attributes_dic(WIDTH, HEIGHT, frames=1, compression=0),
                 metadata=metadata_dic(["a"]), chunks=[("ImageDataSeq|0!", b"\0" * 8 + cut)])
    with vxq.ImageFile(path) as f:
        assert np.array_equal(f[0:5, 3:40], frame[0:5, 3:40])
        with pytest.raises(vxq.VxqError, match="zlib"):
            f[30:36, 3:40]
        with pytest.raises(vxq.VxqError, match="zlib"):
            f.frame(0)


def test_runs_of_small_raw_frames_land_at_their_loop_positions(tmp_path):
    """asarray reads runs of frames in one call each: in two loops every frame lands at its
    position, a frame the file lacks is zeros, and the binding refuses slots outside its array."""
    times, steps = 7, 9
    frames = [None if i == 40 else frame_pixels(i, 6, 5) for i in range(times * steps)]
    path = write(tmp_path / "small.vxq", attributes_dic(6, 5, frames=times * steps),
                 experiment=level(TIME, times, level(4, steps)), frames=frames)
    with vxq.ImageFile(path) as f:
        assert f.shape[:2] == (times, steps)
        for workers in (1, 3, 16):
            data = f.asarray(max_workers=workers)
            for i, expected in enumerate(frames):
                got = data[i // steps, i % steps]
                assert not got.any() if expected is None else np.array_equal(got, expected), (workers, i)
        reader = f._open_reader()
        out = np.zeros((2, 5, 6, 1), dtype="<u2")
        reader.read_frames(np.array([5, 3], dtype=np.uint32), np.array([1, 0], dtype=np.int64), out)
        assert np.array_equal(out[0], frames[3]) and np.array_equal(out[1], frames[5])
        for slots in ([0, 2], [-1, 0]):
            with pytest.raises(vxq.VxqError, match="destination too small"):
                reader.read_frames(np.array([5, 3], dtype=np.uint32), np.array(slots, dtype=np.int64), out)
        with pytest.raises(ValueError, match="one slot"):
            reader.read_frames(np.array([5], dtype=np.uint32), np.array([0, 1], dtype=np.int64), out)


def _read_in_child(path, expected, results):
    with vxq.ImageFile(path) as f:
        results.put(bool(np.array_equal(f.asarray(max_workers=4), expected)
                         and np.array_equal(f.frame(1), expected[1])))


def test_reads_work_in_a_child_forked_after_parallel_reads(tmp_path):
    """The reader threads and the library's worker threads of the parent do not exist in a
    child made by fork (multiprocessing, dask workers): the child reads with threads of its own."""
    multiprocessing = pytest.importorskip("multiprocessing")
    if "fork" not in multiprocessing.get_all_start_methods():
        pytest.skip("no fork on this platform")
    # Frames large enough that the library reads each in parts on its worker threads.
    width, height, count = 1024, 1024, 3
    frames = [frame_pixels(i, width, height, 2) for i in range(count)]
    path = write(tmp_path / "large.vxq", attributes_dic(width, height, components=2, frames=count),
                 experiment=level(TIME, count), frames=frames)
    expected = np.stack(frames)
    with vxq.ImageFile(path) as f:
        assert np.array_equal(f.asarray(max_workers=4), expected)
        assert np.array_equal(f.frame(1), expected[1])
    context = multiprocessing.get_context("fork")
    results = context.Queue()
    children = [context.Process(target=_read_in_child, args=(path, expected, results)) for _ in range(3)]
    for child in children:
        child.start()
    for child in children:
        child.join(60)
        if child.is_alive():
            child.kill()
        assert child.exitcode == 0, child.exitcode
    assert [results.get(timeout=5) for _ in children] == [True] * len(children)


_EXIT_WHILE_READING = """
import sys, threading, time
import vxq

def read_forever(path):
    with vxq.ImageFile(path) as f:
        while True:
            f.frame(0)

for _ in range(3):
    threading.Thread(target=read_forever, args=(sys.argv[1],), daemon=True).start()
time.sleep(0.2)
"""


def test_the_process_exits_cleanly_while_threads_read_frames(tmp_path):
    """The library's worker threads are stopped at exit while other threads are still in the
    middle of parted reads: no hang, no crash."""
    frames = [frame_pixels(0, 1024, 1024, 2)]
    path = write(tmp_path / "large.vxq", attributes_dic(1024, 1024, components=2, frames=1), frames=frames)
    for _ in range(5):
        done = subprocess.run([sys.executable, "-P", "-c", _EXIT_WHILE_READING, str(path)], capture_output=True,
                              text=True, timeout=60)
        assert done.returncode == 0, done.stderr
