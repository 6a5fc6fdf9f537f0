"""The OME-Zarr view and the napari plugin on large files, with the installed vxq and napari-vxq.

    python3 benchmarks/bench_zarr.py [--skip-napari] [--big-frames 128]

1. Every level-0 chunk of a 100-frame file read through the zarr view (``zarr`` array ``[...]``)
   against ``ImageFile.asarray()`` of the same file: the ratio asarray time / view time (target
   at least 0.8), the two sides alternating, best of several runs; one and two channels of raw
   frames, and two channels of zlib frames. The same chunks read by zarr from its own MemoryStore
   show zarr's part (it copies every chunk into its output on one thread), the most any store can reach.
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


def view_against_asarray(directory, runs):
    import zarr

    print("zarr view, all level-0 chunks of 100 frames of 1024 x 1024 16-bit (zarr array [...]) against "
          "ImageFile.asarray() of the same file, best of %d (target ratio >= 0.8):" % runs)
    for channels, compressed in ((1, False), (2, False), (2, True)):
        name = f"hundred-{channels}-{int(compressed)}.vxq"
        path = write_file(os.path.join(directory, name), 1024, 1024, 100, channels, compressed)
        image_file = vxq.ImageFile(path)
        array = zarr.open_array(image_file.zarr_store(), path="0", mode="r")
        expected = np.moveaxis(image_file.asarray(), 3, 1)[:, :, None]
        if not np.array_equal(array[...], expected):
            raise SystemExit("the view's level 0 differs from ImageFile.asarray()")
        # zarr assembles the chunks into its output on one thread whatever the store: the same
        # chunks served from memory show the most any store can reach.
        in_memory = zarr.create_array(zarr.storage.MemoryStore(), shape=array.shape, chunks=array.chunks,
                                      dtype=array.dtype, compressors=None, filters=None)
        in_memory[...] = expected
        reference, ours, floor = [], [], []
        for _ in range(runs):
            for times, read in ((reference, image_file.asarray), (ours, partial(array.__getitem__, ...)),
                                (floor, partial(in_memory.__getitem__, ...))):
                start = time.perf_counter()
                read()
                times.append(time.perf_counter() - start)
        kind = "zlib frames" if compressed else "raw frames"
        print(f"  {channels} channel(s), {kind} ({expected.nbytes / 2**20:.0f} MiB): asarray "
              f"{min(reference) * 1e3:.1f} ms, view {min(ours) * 1e3:.1f} ms, ratio {min(reference) / min(ours):.2f}; "
              f"zarr over a MemoryStore of the same chunks {min(floor) * 1e3:.1f} ms, ratio "
              f"{min(reference) / min(floor):.2f} ({load_text()})")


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
