"""The OME-Zarr view and the napari plugin on large files, with the installed vxq and napari-vxq.

    python3 benchmarks/bench_zarr.py [--skip-napari] [--big-frames 128]

1. Every level-0 chunk of a 100-frame file read through the zarr view (``zarr`` array ``[...]``)
   against ``ImageFile.asarray()`` of the same file: the ratio asarray time / view time (target
   at least 0.8), all readers alternating, best of several runs; one and two channels of raw
   frames, and two channels of zlib frames. The view with chunks of one frame (its default) and
   of ten time points, each with zarr's defaults and with the fastest of a sweep of zarr
   settings (requests in flight, chunks per batch); the same chunks read by zarr
   from its own MemoryStore (zarr's part: it copies every chunk into its output on its one
   event-loop thread, the most any store can reach), also as one chunk holding everything;
   ``asarray(max_workers=1)``; ``dask.array.from_zarr`` over the view.
2. A 4 GiB container (128 frames of 4096 x 4096 16-bit) opened in napari under Xvfb: the
   reader function's time, the time to the first screenshot, and the bytes read from storage
   meanwhile (/proc/self/io read_bytes, after the file's pages were dropped from the page cache).
   A "new" session opens its first file (napari's own work for a first layer counts); a "warm"
   one has shown a layer before.

Writes its files into a temporary directory (the big one needs 4 GiB of disk).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time
import zlib
from functools import partial

import numpy as np

import vxq
from vxq._sdk._native import ContainerWriter

TIME = 1


def raw_metadata(width, height, frames, channels=1, compressed=False):
    planes = {"i%010d_dic" % c: {"sDescription_str": f"ch{c}", "uiCompCount_u32": 1,
                                  "uiColor_u32": (0x00FF00, 0xFF00FF)[c % 2]} for c in range(channels)}
    return {
        "Attributes_dic": {
            "uiWidth_u32": width, "uiHeight_u32": height, "uiComp_u32": channels, "uiBpcInMemory_u32": 16,
            "uiBpcSignificant_u32": 16, "uiWidthBytes_u32": width * 2 * channels, "uiSequenceCount_u32": frames,
            # 0 is lossless (zlib); anything else is stored raw
            "eCompression_i32": 0 if compressed else 2, "dCompressionParam_dbl": 0.0,
        },
        "Experiment_dic": {"eType_u32": TIME, "uLoopPars_dic": {"uiCount_u32": frames, "dPeriod_dbl": 100.0}},
        "Metadata_dic": {"dCalibration_dbl": 0.325, "bCalibrated_bol": True,
                         "sPicturePlanes_dic": {"uiCount_u32": channels, "sPlaneNew_dic": planes}},
        "TextInfo_dic": {"TextInfoItem_5_str": "benchmark"},
    }


def write_file(path, width, height, frames, channels=1, compressed=False):
    y, x = np.mgrid[0:height, 0:width]
    rng = np.random.default_rng(0)
    base = (1000 + 800 * np.sin(x * 0.01) * np.cos(y * 0.013)).astype("<u2")
    frame = np.repeat(base[:, :, None], channels, axis=2)
    with ContainerWriter(path, raw_metadata(width, height, frames, channels, compressed)) as writer:
        for i in range(frames):
            frame[:8, :8] = i  # frames differ, cheaply
            if compressed:
                noisy = frame + rng.integers(0, 8, frame.shape, dtype="u2")
                writer.add_chunk("ImageDataSeq|%d!" % i, b"\0" * 8 + zlib.compress(noisy.tobytes(), 1))
            else:
                writer.add_frame(i, frame)
    return path


def load_text():
    return "load average %.2f %.2f %.2f, %d CPUs" % (os.getloadavg() + (os.cpu_count(),))


def zarr_settings():
    """zarr settings tried for the fastest read: chunk requests in flight (zarr's default 10, one
    or more per CPU) and chunks per decoding batch."""
    cpus = os.cpu_count() or 1
    return [{"async.concurrency": concurrency, "codec_pipeline.batch_size": batch}
            for concurrency in sorted({10, cpus, 2 * cpus, 4 * cpus}) for batch in (1, 4)]


def settings_text(settings):
    return ", ".join(f"{key.split('.')[-1]} {value}" for key, value in settings.items())


def timed(read, settings=None):
    import zarr

    with zarr.config.set(settings or {}):
        start = time.perf_counter()
        read()
        return time.perf_counter() - start


def dask_read(array):
    import dask.array

    return dask.array.from_zarr(array).compute()


# Chunk shapes tried: the view's default of one frame, and ten time points per chunk.
CHUNKINGS = ({}, {"T": 10})


def chunking_text(chunks):
    return "chunks of " + (", ".join(f"{value} {axis}" for axis, value in chunks.items()) if chunks else "one frame")


def view_against_asarray(directory, runs):
    import zarr

    print("zarr view, all level-0 chunks of 100 frames of 1024 x 1024 16-bit (zarr array [...]) against "
          "ImageFile.asarray() of the same file, best of %d, all readers alternating (target ratio >= 0.8):" % runs)
    for channels, compressed in ((1, False), (2, False), (2, True)):
        name = f"hundred-{channels}-{int(compressed)}.vxq"
        path = write_file(os.path.join(directory, name), 1024, 1024, 100, channels, compressed)
        image_file = vxq.ImageFile(path)
        expected = np.moveaxis(image_file.asarray(), 3, 1)[:, :, None]
        arrays = {}
        for n, chunks in enumerate(CHUNKINGS):
            view = zarr.open_array(image_file.zarr_store(chunks=chunks), path="0", mode="r")
            if not np.array_equal(view[...], expected):
                raise SystemExit("the view's level 0 differs from ImageFile.asarray()")
            # The same chunks served by zarr from memory: zarr's own part, the most any store can reach.
            in_memory = zarr.create_array(zarr.storage.MemoryStore(), shape=view.shape, chunks=view.chunks,
                                          dtype=view.dtype, compressors=None, filters=None)
            in_memory[...] = expected
            arrays["view", n], arrays["MemoryStore", n] = view, in_memory
        # One chunk covering the whole selection: zarr copies it into its output all the same.
        one_chunk = zarr.create_array(zarr.storage.MemoryStore(), shape=expected.shape, chunks=expected.shape,
                                      dtype=expected.dtype, compressors=None, filters=None)
        one_chunk[...] = expected
        size = expected.nbytes
        del expected
        readers = {"asarray": image_file.asarray, "asarray, one thread": partial(image_file.asarray, max_workers=1),
                   "dask.array.from_zarr": partial(dask_read, arrays["view", 0]),
                   "MemoryStore, one chunk": partial(one_chunk.__getitem__, ...)}
        times = {label: [] for label in readers}
        swept = {(key, n): [] for key in arrays for n in range(len(zarr_settings()))}
        for _ in range(runs):
            for label, read in readers.items():
                times[label].append(timed(read))
            for n, settings in enumerate(zarr_settings()):
                for key, array in arrays.items():
                    swept[key, n].append(timed(partial(array.__getitem__, ...), settings))
        best = {label: min(values) for label, values in times.items()}
        reference, one_thread = best["asarray"], best["asarray, one thread"]
        kind = "zlib frames" if compressed else "raw frames"
        print(f"  {channels} channel(s), {kind} ({size / 2**20:.0f} MiB; {load_text()}):")
        print(f"    asarray {reference * 1e3:.1f} ms, asarray(max_workers=1) {one_thread * 1e3:.1f} ms")
        fastest = {}
        for key in arrays:
            label, chunking = key
            default = min(swept[key, 0])
            n = min(range(len(zarr_settings())), key=lambda n: min(swept[key, n]))
            fastest[key] = min(swept[key, n])
            print(f"    {label}, {chunking_text(CHUNKINGS[chunking])}: zarr's defaults {default * 1e3:.1f} ms, ratio "
                  f"{reference / default:.2f}; fastest ({settings_text(zarr_settings()[n])}) "
                  f"{fastest[key] * 1e3:.1f} ms, ratio {reference / fastest[key]:.2f}")
        view_best = min((key for key in arrays if key[0] == "view"), key=fastest.get)
        print(f"    the view's fastest ({chunking_text(CHUNKINGS[view_best[1]])}) against asarray(max_workers=1): "
              f"ratio {one_thread / fastest[view_best]:.2f}; against zarr over a MemoryStore of the same chunks: "
              f"{fastest['MemoryStore', view_best[1]] / fastest[view_best]:.2f}")
        print(f"    dask.array.from_zarr(view).compute() {best['dask.array.from_zarr'] * 1e3:.1f} ms, ratio "
              f"{reference / best['dask.array.from_zarr']:.2f}; MemoryStore of one chunk holding it all "
              f"{best['MemoryStore, one chunk'] * 1e3:.1f} ms, ratio {reference / best['MemoryStore, one chunk']:.2f}")
        verdict = "reaches" if reference / fastest[view_best] >= 0.8 else "does not reach"
        print(f"    the view's fastest read {verdict} 0.8 of asarray ({load_text()})")
        del arrays, one_chunk


_NAPARI = textwrap.dedent("""
    import json, sys, time

    def read_bytes():
        with open("/proc/self/io") as io:
            return dict(line.split(": ") for line in io.read().splitlines())

    import napari
    from napari_vxq import get_reader
    viewer = napari.Viewer(show=True)
    if sys.argv[2] == "warm":
        # A session that has shown a layer before: napari's own first-layer work is done.
        import numpy
        viewer.add_image(numpy.zeros((8, 8)))
        viewer.screenshot(canvas_only=True, flash=False)
        viewer.layers.clear()
    before = read_bytes()
    start = time.perf_counter()
    reader = get_reader(sys.argv[1])
    layers = reader(sys.argv[1])
    opened = time.perf_counter()
    for data, kwargs, kind in layers:
        viewer._add_layer_from_data(data, kwargs, kind)
    viewer.screenshot(canvas_only=True, flash=False)
    shot = time.perf_counter()
    after = read_bytes()
    print(json.dumps({"reader": opened - start, "screenshot": shot - start,
                      "read_bytes": int(after["read_bytes"]) - int(before["read_bytes"]),
                      "rchar": int(after["rchar"]) - int(before["rchar"]),
                      "levels": [list(level.shape) for level in layers[0][0]]}))
    viewer.close()
""")


def drop_from_page_cache(path):
    with open(path, "rb") as file:
        os.fsync(file.fileno())
        os.posix_fadvise(file.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)


def napari_open(directory, frames):
    import json

    path = os.path.join(directory, "big.vxq")
    start = time.perf_counter()
    write_file(path, 4096, 4096, frames)
    size = os.path.getsize(path)
    print(f"napari, a {size / 2**30:.2f} GiB container ({frames} frames of 4096 x 4096 16-bit, "
          f"written in {time.perf_counter() - start:.0f} s):")
    for run, session in enumerate(("new", "warm") * 2):
        drop_from_page_cache(path)
        env = dict(os.environ, QT_QPA_PLATFORM="xcb", QT_API="pyqt6")
        result = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1024x768x24", sys.executable, "-P", "-c", _NAPARI,
                                 path, session], capture_output=True, text=True, env=env, timeout=600)
        if result.returncode != 0:
            raise SystemExit(result.stdout + result.stderr)
        figures = json.loads(result.stdout.strip().splitlines()[-1])
        print(f"  run {run + 1}, {session} session: reader function {figures['reader'] * 1e3:.0f} ms, first screenshot "
              f"{figures['screenshot'] * 1e3:.0f} ms after the open began; read from storage "
              f"{figures['read_bytes'] / 2**20:.1f} MiB = {100 * figures['read_bytes'] / size:.3f} % of the file "
              f"(target < 1 s and < 2 %; {load_text()})")
    print(f"  levels {figures['levels']}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--skip-napari", action="store_true")
    parser.add_argument("--big-frames", type=int, default=128, help="frames of the big file (128 = 4 GiB)")
    args = parser.parse_args()
    directory = tempfile.mkdtemp(prefix="vxq-bench-zarr-")
    try:
        view_against_asarray(directory, args.runs)
        if not args.skip_napari:
            if shutil.which("xvfb-run") is None:
                raise SystemExit("the napari figure needs xvfb-run")
            napari_open(directory, args.big_frames)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
