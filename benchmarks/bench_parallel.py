"""Whole-file reads, dask, exports and TIFF against the best the machine does on the same work,
each figure a ratio measured in this run (reference time / vxq time: higher is better).

    python3 -P benchmarks/bench_parallel.py [--frames 100] [--side 2048] [--small-frames 100000]
        [--figures stack,dask,export,open,tiff,small]

Writes its own files into a temporary directory (about 3 GB with the defaults). Both sides of a
figure use the same thread count (vxq.get_max_workers(), the usable CPUs unless set), alternate,
and the best of a few runs of each is kept; CPU count and load are printed with the figures.
"""
import argparse
import mmap
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zlib
from concurrent.futures import ThreadPoolExecutor

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_read import best_pair, frame_offsets, loop_level, raw_metadata, report, smooth_frame  # noqa: E402

import vxq  # noqa: E402
from vxq._sdk._native import write_container  # noqa: E402


def _stack(count, side):
    return [smooth_frame(side, side, seed=i) for i in range(count)]


def _write_stack(directory, name, frames, compressed):
    path = os.path.join(directory, name)
    side = frames[0].shape[0]
    metadata = raw_metadata(side, side, frames=len(frames), compressed=compressed,
                            experiment=loop_level(1, len(frames)))
    if compressed:
        streams = [zlib.compress(f.tobytes(), 6) for f in frames]
        write_container(path, metadata, chunks=[("ImageDataSeq|%d!" % i, bytes(8) + s) for i, s in enumerate(streams)])
        return path, streams
    write_container(path, metadata, [f.tobytes() for f in frames])
    return path, None


def stack_figures(directory, frames, workers, runs, with_dask=True):
    side = frames[0].shape[0]
    conditions = f"{len(frames)} frames of {side}x{side} 16-bit, page cache, {workers} threads, best of {runs}"
    zlib_path, streams = _write_stack(directory, "zlib.vxq", frames, True)
    with vxq.ImageFile(zlib_path) as f, ThreadPoolExecutor(workers) as pool:
        assert np.array_equal(f.asarray()[:, :, :, 0], np.stack(frames))
        report("ImageFile.asarray, zlib stack", f"zlib.decompress of the same streams on {workers} threads",
               best_pair(lambda: list(pool.map(zlib.decompress, streams)), f.asarray, runs), conditions, 1.5)
        rect = f[:, 0:512, 0:512]
        assert np.array_equal(rect[..., 0], np.stack(frames)[:, 0:512, 0:512])
        zarr_figure(directory, np.stack(frames), lambda: f[:, 0:512, 0:512], runs, conditions)

    raw_path, _ = _write_stack(directory, "raw.vxq", frames, False)
    with vxq.ImageFile(raw_path) as f, open(raw_path, "rb") as file, ThreadPoolExecutor(workers) as pool:
        file_map = mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ)
        offsets = frame_offsets(raw_path)
        views = [np.ndarray((side, side), "<u2", file_map, offsets[i]) for i in range(len(frames))]
        def copy_all():
            # Into a new array, as asarray gives one.
            out = np.empty((len(frames), side, side), "<u2")
            list(pool.map(lambda i: np.copyto(out[i], views[i]), range(len(frames))))

        assert np.array_equal(f.asarray()[:, :, :, 0], np.stack(frames))
        report("ImageFile.asarray, raw stack", f"copying the same bytes from an mmap on {workers} threads",
               best_pair(copy_all, f.asarray, runs), conditions, 0.7)
        views.clear()
        file_map.close()
        if with_dask:
            dask_figure(directory, f, np.stack(frames), runs)
    return raw_path, zlib_path


def zarr_figure(directory, data, ours, runs, conditions):
    import warnings

    warnings.filterwarnings("ignore", message="Numcodecs codecs")
    try:
        import zarr
        from zarr.codecs.numcodecs import Zlib
    except ImportError:
        print("512 x 512 rectangles vs zarr: skipped, zarr >= 3.1.3 is not installed")
        return
    store = os.path.join(directory, "reference.zarr")
    array = zarr.create_array(store, shape=data.shape, chunks=(1, 512, 512), dtype=data.dtype,
                              compressors=[Zlib(level=6)])
    array[...] = data
    assert np.array_equal(array[:, 0:512, 0:512], data[:, 0:512, 0:512])
    report("ImageFile[:, 0:512, 0:512], every frame of the zlib stack",
           "zarr, same data in 512 x 512 zlib chunks", best_pair(lambda: array[:, 0:512, 0:512], ours, runs),
           conditions, 0.5)


def dask_figure(directory, image_file, data, runs):
    try:
        import dask.array as da
    except ImportError:
        print("dask figure skipped: dask is not installed")
        return
    path = os.path.join(directory, "memmap.bin")
    data.tofile(path)
    memmap = np.memmap(path, dtype=data.dtype, mode="r", shape=data.shape)
    reference = da.from_array(memmap, chunks=(1, 512, 512))
    ours = image_file.to_dask(chunks={"Y": 512, "X": 512})
    assert int(ours.sum().compute()) == int(reference.sum().compute())
    report("ImageFile.to_dask(chunks 512 x 512).sum(), raw stack", "dask over a numpy.memmap of the same bytes",
           best_pair(lambda: reference.sum().compute(), lambda: ours.sum().compute(), runs),
           "dask's threaded scheduler, page cache", 1.0)
    # from_array copies an array that has .copy(), a memmap too: the figure above is against
    # blocks in memory. Through an object without it, dask reads the mapped file itself.
    mapped = da.from_array(_Mapped(memmap), chunks=(1, 512, 512), asarray=False)
    assert int(mapped.sum().compute()) == int(reference.sum().compute())
    report("ImageFile.to_dask(chunks 512 x 512).sum(), raw stack", "dask over the memmap itself (not copied)",
           best_pair(lambda: mapped.sum().compute(), lambda: ours.sum().compute(), runs),
           "dask's threaded scheduler, page cache")


class _Mapped:
    """A memmap as dask slices it when it does not copy it first."""

    def __init__(self, memmap):
        self._memmap = memmap
        self.shape, self.dtype, self.ndim = memmap.shape, memmap.dtype, memmap.ndim

    def __getitem__(self, key):
        return self._memmap[key]


def _export_seconds(source, out):
    start = time.perf_counter()
    subprocess.run([sys.executable, "-P", "-m", "vxq", "export", source, out, "--quiet"], check=True)
    return time.perf_counter() - start


def _remove(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.exists(path):
        os.remove(path)


def export_figures(directory, raw_path, zlib_path, data, runs):
    one_path, _ = _write_stack(directory, "one.vxq", [data[0]], False)
    for suffix, reference_name in ((".ome.zarr", "zarr writing the same levels from memory"),
                                   (".ome.tif", "tifffile.imwrite of the same array from memory")):
        fixed = min(_export_seconds(one_path, os.path.join(directory, f"one{i}{suffix}")) for i in range(3))
        for kind, source in (("raw", raw_path), ("zlib", zlib_path)):
            # The two sides alternate, each output removed before the next run.
            ours = reference = float("inf")
            for _ in range(max(2, runs // 2)):
                out = os.path.join(directory, f"out{suffix}")
                ours = min(ours, _export_seconds(source, out) - fixed)
                if suffix == ".ome.zarr":
                    reference = min(reference, _zarr_from_memory(directory, out, data))
                else:
                    reference = min(reference, _tifffile_from_memory(directory, data))
                _remove(out)
            report(f"vxq export {suffix}, {kind} stack, fixed cost ({fixed * 1e3:.0f} ms, a 1-frame export) left out",
                   reference_name, (reference, ours), f"{len(data)} frames, best of {max(2, runs // 2)}",
                   0.8 if suffix == ".ome.zarr" else 0.9)


def _zarr_from_memory(directory, exported, data):
    import warnings

    import zarr

    from vxq._selection import _nearest

    warnings.filterwarnings("ignore", message="Numcodecs codecs")

    root = zarr.open_group(exported, mode="r")
    levels = sorted((k for k in root.array_keys()), key=int)
    arrays = []
    for key in levels:
        source = root[key]
        h, w = source.shape[3:]
        plane = data[:, _nearest(data.shape[1], h)][:, :, _nearest(data.shape[2], w)]
        arrays.append((source, plane.reshape(source.shape)))
    store = os.path.join(directory, "memory.zarr")
    _remove(store)
    start = time.perf_counter()
    for key, (source, plane) in zip(levels, arrays):
        target = zarr.create_array(store, name=key, shape=source.shape, chunks=source.chunks, dtype=source.dtype,
                                   compressors=source.compressors, serializer=source.serializer,
                                   filters=source.filters)
        target[...] = plane
    seconds = time.perf_counter() - start
    _remove(store)
    return seconds


def _tifffile_from_memory(directory, data):
    import tifffile

    path = os.path.join(directory, "memory.tif")
    start = time.perf_counter()
    tifffile.imwrite(path, data[:, None], photometric="minisblack")
    seconds = time.perf_counter() - start
    _remove(path)
    return seconds


def _fresh_interpreter_seconds(script):
    """What `script` prints: the seconds its timed part took, in an interpreter of its own."""
    return float(subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True,
                                check=True).stdout)


def open_figure(directory, runs):
    """A fresh interpreter opens a 100 000-frame file and reads every document; so does the
    reference, which reads the whole file once in a fresh interpreter of its own (a warm process
    reads into memory it already holds, which a fresh one first has to be given)."""
    frames = 100_000
    path = os.path.join(directory, "many.vxq")
    write_container(path, raw_metadata(1, 1, frames=frames, experiment=loop_level(1, 100, loop_level(2, 10,
                    loop_level(4, 100)))), [bytes(4)] * frames)
    ours_script = (
        "import time, sys\n"
        "from vxq._sdk.latest import VXQReader\n"
        "start = time.perf_counter()\n"
        f"with VXQReader({path!r}) as r:\n"
        "    r.attributes; r.metadata(); r.text_info(); r.experiment(); r._coord_info()\n"
        f"    r._frame_metadata({frames - 1})\n"
        "print(time.perf_counter() - start)\n")
    reference_script = (
        "import time\n"
        "start = time.perf_counter()\n"
        f"with open({path!r}, 'rb') as file:\n"
        "    file.read()\n"
        "print(time.perf_counter() - start)\n")
    count = max(5, runs)
    reference = ours = float("inf")
    for _ in range(count):  # alternating, so both sides see the same machine
        reference = min(reference, _fresh_interpreter_seconds(reference_script))
        ours = min(ours, _fresh_interpreter_seconds(ours_script))
    report("VXQReader open + every document, 100 000 frames, fresh interpreter (imports before the clock)",
           f"reading the file's {os.path.getsize(path) / 2**20:.0f} MiB once with file.read(), fresh interpreter",
           (reference, ours), f"page cache, best of {count} interpreters each", 50)


def tiff_figures(directory, workers, runs):
    try:
        import tifffile
    except ImportError:
        print("TIFF figures skipped: tifffile is not installed")
        return
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:2048, 0:2048]
    mono = ((x * 7 + y * 3) % 4096 + rng.integers(0, 64, size=(2048, 2048))).astype(np.uint16)
    rgb = np.stack([(x + y) % 256, (x * 2) % 256, (y * 3) % 256], axis=-1).astype(np.uint8)
    cases = [("uncompressed 16-bit strips", mono, {"rowsperstrip": 64}, 1.2),
             ("deflate 16-bit strips", mono, {"rowsperstrip": 64, "compression": "zlib"}, 1.6),
             ("RGB 8-bit, 256 x 256 tiles", rgb, {"photometric": "rgb", "tile": (256, 256)}, 1.5)]
    for name, data, options, target in cases:
        path = os.path.join(directory, name.replace(" ", "_") + ".tif")
        tifffile.imwrite(path, data, **options)
        with vxq.ImageFile(path) as f, tifffile.TiffFile(path) as tif:
            assert np.array_equal(f.frame(0).reshape(data.shape), tif.pages[0].asarray())
            report(f"ImageFile.frame, TIFF {name}, one 2048 x 2048 page", "tifffile TiffFile.pages[0].asarray()",
                   best_pair(lambda: tif.pages[0].asarray(), lambda: f.frame(0), runs),
                   f"tifffile {tifffile.__version__}, both opened once, page cache", target)
    stack = np.stack([mono + i for i in range(100)])
    path = os.path.join(directory, "stack.tif")
    tifffile.imwrite(path, stack, rowsperstrip=64, compression="zlib")
    with vxq.ImageFile(path) as f:
        if f.frame_count != len(stack):
            print(f"TIFF 100-page deflate stack: not measured, vxq.ImageFile reads {f.frame_count} frame(s) of it")
            return
        assert np.array_equal(f.asarray().reshape(stack.shape), stack)
        report("ImageFile.asarray, TIFF 100-page deflate stack", f"tifffile.imread(maxworkers={workers})",
               best_pair(lambda: tifffile.imread(path, maxworkers=workers), f.asarray, max(3, runs // 3)),
               "page cache", 1.3)


def small_frames_figure(directory, count, runs):
    frames = [np.full((64, 64), i % 65536, "<u2") for i in range(min(count, 256))]
    path = os.path.join(directory, "small.vxq")
    write_container(path, raw_metadata(64, 64, frames=count, experiment=loop_level(1, count)),
                    [frames[i % len(frames)].tobytes() for i in range(count)])
    plain = os.path.join(directory, "small.bin")
    with open(plain, "wb") as file:
        for i in range(count):
            file.write(frames[i % len(frames)].tobytes())
    with vxq.ImageFile(path) as f:
        data = f.asarray()
        assert data.shape[0] == count and np.array_equal(data[count - 1, :, :, 0], frames[(count - 1) % len(frames)])
        report(f"ImageFile.asarray, {count} raw frames of 64 x 64 16-bit", "numpy.fromfile of the same bytes",
               best_pair(lambda: np.fromfile(plain, "<u2"), f.asarray, max(3, runs // 3)), "page cache", 0.5)


FIGURES = ("stack", "dask", "export", "open", "tiff", "small")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=100)
    parser.add_argument("--side", type=int, default=2048)
    parser.add_argument("--small-frames", type=int, default=100_000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--figures", default=",".join(FIGURES),
                        help="comma-separated figures to measure, of: " + ", ".join(FIGURES))
    arguments = parser.parse_args()
    chosen = set(arguments.figures.split(","))
    if not chosen <= set(FIGURES):
        parser.error(f"unknown figures: {', '.join(sorted(chosen - set(FIGURES)))}")
    workers = vxq.get_max_workers()
    print(f"vxq parallel benchmark: ratio = reference time / vxq time, higher is better; "
          f"{len(os.sched_getaffinity(0))} usable CPUs of {os.cpu_count()}, {workers} threads, "
          f"load average {os.getloadavg()[0]:.1f} at start")
    with tempfile.TemporaryDirectory(prefix="vxq-bench-") as directory:
        if chosen & {"stack", "dask", "export"}:
            frames = _stack(arguments.frames, arguments.side)
            if "stack" in chosen or "export" in chosen:
                raw_path, zlib_path = stack_figures(directory, frames, workers, arguments.runs,
                                                    with_dask="dask" in chosen)
            else:
                raw_path, _ = _write_stack(directory, "raw.vxq", frames, False)
                with vxq.ImageFile(raw_path) as f:
                    dask_figure(directory, f, np.stack(frames), arguments.runs)
            if "export" in chosen:
                export_figures(directory, raw_path, zlib_path, np.stack(frames), arguments.runs)
            for name in os.listdir(directory):
                if name.startswith(("raw", "zlib", "memmap", "reference", "memory", "out", "one")):
                    _remove(os.path.join(directory, name))
        if "open" in chosen:
            open_figure(directory, arguments.runs)
        if "tiff" in chosen:
            tiff_figures(directory, workers, arguments.runs)
        if "small" in chosen:
            small_frames_figure(directory, arguments.small_frames, arguments.runs)
    print(f"load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
