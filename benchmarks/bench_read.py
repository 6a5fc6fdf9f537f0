"""Reading speed of the installed vxq package, each figure a ratio against a reference
measured in the same process (reference time / vxq time: higher is better).

    python3 benchmarks/bench_read.py [--cpp-benchmark build-release/benchmarks/ImageDataBenchmark]
        [--figures container,tiff,open,thumbnail,downsampled]

Writes its own files into a temporary directory. The machine is shared and noisy, so the two
sides of every figure alternate and the best of several runs of each is kept; the load average
is printed with the figures. The reduced read is measured through vxq.ImageFile.thumbnail, and
through the C++ benchmark as well when it is built.
"""
import argparse
import json
import mmap
import os
import re
import subprocess
import sys
import tempfile
import time
import zlib

import numpy as np

from vxq._chunkmap import read_new_chunkmap
from vxq._sdk._native import write_container
from vxq._sdk.latest import VXQReader

WIDTH = HEIGHT = 2048
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def smooth_frame(width=WIDTH, height=HEIGHT, seed=0):
    """A 16-bit microscope-like frame: smooth background, a little noise."""
    y, x = np.mgrid[0:height, 0:width]
    rng = np.random.default_rng(seed)
    values = 1000 + 800 * np.sin(x * 0.01) * np.cos(y * 0.013) + rng.integers(0, 5, (height, width))
    return values.astype("<u2")


def raw_metadata(width, height, frames=1, compressed=False, experiment=None):
    return {
        "Attributes_dic": {
            "uiWidth_u32": width, "uiHeight_u32": height, "uiComp_u32": 1, "uiBpcInMemory_u32": 16,
            "uiBpcSignificant_u32": 16, "uiWidthBytes_u32": width * 2, "uiSequenceCount_u32": frames,
            # 0 is lossless (zlib); anything else is stored raw
            "eCompression_i32": 0 if compressed else 2, "dCompressionParam_dbl": 0.0,
        },
        "Experiment_dic": experiment or {"uiNextLevelCount_u32": 0},
        "Metadata_dic": {"dCalibration_dbl": 0.5, "bCalibrated_bol": True},
        "TextInfo_dic": {"TextInfoItem_5_str": "benchmark"},
    }


def loop_level(kind, count, child=None):
    record = {"eType_u32": kind, "uLoopPars_dic": {"uiCount_u32": count}}
    if kind == 2:  # an XY loop counts its points
        record["uLoopPars_dic"]["Points_dic"] = {
            "i%010d_dic" % i: {"dPosX_dbl": 100.0 * i, "dPosY_dbl": 0.0, "dPosZ_dbl": 0.0} for i in range(count)}
    if child is not None:
        record["ppNextLevelEx_dic"] = {"i0000000000_dic": child}
        record["uiNextLevelCount_u32"] = 1
    return record


def best_pair(reference, ours, runs):
    """Best time of each side over `runs` alternating runs, after one warm-up of each."""
    reference()
    ours()
    best_reference = best_ours = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        reference()
        best_reference = min(best_reference, time.perf_counter() - start)
        start = time.perf_counter()
        ours()
        best_ours = min(best_ours, time.perf_counter() - start)
    return best_reference, best_ours


def best_each(reference, ours, runs):
    """Best time of each side over `runs` runs in a row: what each side costs when it repeats
    (a viewer redrawing one frame), its data still in the processor's caches."""
    def best(action):
        action()
        fastest = float("inf")
        for _ in range(runs):
            start = time.perf_counter()
            action()
            fastest = min(fastest, time.perf_counter() - start)
        return fastest
    return best(reference), best(ours)


def report(name, reference_name, timing, conditions, target=None):
    reference, ours = timing
    ratio = reference / ours
    goal = "" if target is None else f" (target >= {target})"
    print(f"{name}\n    vs {reference_name}: ratio {ratio:.2f}{goal}\n"
          f"    vxq {ours * 1e3:.3f} ms, reference {reference * 1e3:.3f} ms; {conditions}")
    return ratio


def frame_offsets(path):
    with open(path, "rb") as file:
        return read_new_chunkmap(file)[0]["safe"]


def frame_view(file_map, offset, shape, dtype="<u2"):
    return np.ndarray(shape, dtype=dtype, buffer=file_map, offset=offset)


def container_figures(directory, runs):
    frame = smooth_frame()
    frame_bytes = frame.nbytes
    raw_path = os.path.join(directory, "raw.vxq")
    write_container(raw_path, raw_metadata(WIDTH, HEIGHT), [frame.tobytes()])
    stream = zlib.compress(frame.tobytes(), 6)
    zlib_path = os.path.join(directory, "zlib.vxq")
    # The library writes zlib frames at level 0; a real file's frame is a compressed stream.
    write_container(zlib_path, raw_metadata(WIDTH, HEIGHT, compressed=True),
                    chunks=[("ImageDataSeq|0!", bytes(8) + stream)])
    stack_path = os.path.join(directory, "stack.vxq")
    stack = [smooth_frame(seed=i) for i in range(8)]
    write_container(stack_path, raw_metadata(WIDTH, HEIGHT, frames=8, experiment=loop_level(4, 8)),
                    [f.tobytes() for f in stack])

    conditions = f"2048x2048 16-bit, file in the page cache, best of {runs}"
    with VXQReader(raw_path) as reader, open(raw_path, "rb") as file:
        file_map = mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ)
        offset = frame_offsets(raw_path)[0]
        source = frame_view(file_map, offset, (HEIGHT, WIDTH))
        assert np.array_equal(reader._image(0)[:, :, 0], source)

        def copy_reference(source=source):
            destination = np.empty((HEIGHT, WIDTH), dtype="<u2")
            np.copyto(destination, source)

        report("VXQReader._image, raw frame (flat interface copy)",
               "numpy.empty + numpy.copyto of the same bytes from an mmap",
               best_pair(copy_reference, lambda: reader._image(0), runs), conditions, 0.8)

        calls = 2000
        shape = (HEIGHT, WIDTH, 1, 1)
        assert np.array_equal(reader._read_image(0), np.ndarray(shape, "<u2", file_map, offset))

        def view_reference():
            for _ in range(calls):
                np.ndarray(shape, "<u2", file_map, offset)

        def views():
            read = reader._read_image
            for _ in range(calls):
                read(0)

        report("VXQReader._read_image (zero-copy view)",
               "numpy.ndarray over the same mmap at the same offset",
               best_pair(view_reference, views, runs), f"{calls} calls per run, best of {runs}", 0.5)
        del source
        file_map.close()

    with VXQReader(zlib_path) as reader:
        assert np.array_equal(reader._image(0)[:, :, 0], frame)
        report("VXQReader._image, zlib frame (level 6 stream)",
               "one-shot zlib.decompress of the same stream",
               best_pair(lambda: zlib.decompress(stream), lambda: reader._image(0), runs),
               f"{conditions}, stream {len(stream) / frame_bytes:.2f} of the frame", 1.8)

    with VXQReader(stack_path) as reader, open(stack_path, "rb") as file:
        file_map = mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ)
        offsets = [frame_offsets(stack_path)[i] for i in range(8)]
        assert all(np.array_equal(reader._image(i)[:, :, 0], stack[i]) for i in range(8))

        def copy_stack():
            for o in offsets:
                np.array(frame_view(file_map, o, (HEIGHT, WIDTH)))

        def read_stack():
            for i in range(8):
                reader._image(i)

        report("VXQReader._image, stack of 8 raw frames",
               "copying the file's bytes of the same frames from an mmap (numpy.array)",
               best_pair(copy_stack, read_stack, max(3, runs // 2)), conditions)
        file_map.close()


def open_figure(directory, runs):
    """A 100 000-frame file with three loops: open and read every document."""
    frames = 100_000
    experiment = loop_level(1, 100, loop_level(2, 10, loop_level(4, 100)))
    path = os.path.join(directory, "many.vxq")
    start = time.perf_counter()
    pixel = bytes(4)  # 1 x 1 pixels: the file's size is its chunks
    write_container(path, raw_metadata(1, 1, frames=frames, experiment=experiment),
                    [pixel] * frames)
    written = time.perf_counter() - start

    def open_and_read():
        with VXQReader(path) as reader:
            _ = reader.attributes
            reader.metadata()
            reader.text_info()
            reader.experiment()
            reader._coord_info()
            reader._frame_metadata(frames - 1)
            assert reader._seq_count() == frames

    def read_bytes():
        with open(path, "rb") as file:
            file.read()

    count = max(3, runs // 3)
    timing = best_pair(read_bytes, open_and_read, count)
    size = os.path.getsize(path)
    print(f"VXQReader open + every document, 100 000 frames in loops 100 x 10 x 100, in this (warm) process\n"
          f"    {timing[1] * 1e3:.1f} ms (target < 50 ms; 50 ms / time = {50e-3 / timing[1]:.2f});"
          f" vs reading the file's {size / 2**20:.0f} MiB once with file.read() in this process:"
          f" ratio {timing[0] / timing[1]:.2f} (reference {timing[0] * 1e3:.0f} ms), best of {count} each\n"
          f"    documents: attributes, metadata, text info, experiment, loop info, last frame's metadata;"
          f" file written in {written:.1f} s, in the page cache (bench_parallel.py --figures open: fresh interpreters)")


def tiff_figures(directory, runs):
    try:
        import tifffile
    except ImportError:
        print("TIFF figures skipped: tifffile is not installed")
        return
    frame = smooth_frame()
    rgb = np.stack([smooth_frame(seed=s) >> 4 for s in range(3)], axis=-1).astype("u1")
    cases = [
        ("2048x2048 16-bit uncompressed", "plain.tif", frame, {}),
        ("2048x2048 16-bit deflate", "deflate.tif", frame, {"compression": "zlib"}),
        ("2048x2048 RGB 8-bit, 256x256 tiles", "tiled.tif", rgb, {"tile": (256, 256), "photometric": "rgb"}),
    ]
    for name, file_name, data, options in cases:
        path = os.path.join(directory, file_name)
        tifffile.imwrite(path, data, **options)
        # vxq hands colour components over in blue, green, red order
        expected = data[..., ::-1] if data.ndim == 3 else data
        with VXQReader(path) as reader, tifffile.TiffFile(path) as tif:
            ours = reader._image(0)
            if not np.array_equal(ours.reshape(data.shape), expected):
                print(f"TIFF {name}: vxq gives other pixels than tifffile; not timed")
                continue
            report(f"VXQReader._image, TIFF {name}", "tifffile.TiffFile(path).pages[0].asarray()",
                   best_pair(lambda: tif.pages[0].asarray(), lambda: reader._image(0), runs),
                   f"both files opened once, page cache, tifffile {tifffile.__version__}, best of {runs}")


def thumbnail_figure(directory, runs):
    """4096 x 4096 16-bit raw frame reduced to 512 x 512 through the public API, against a full
    read of the same frame through the same API."""
    import vxq

    side = 4096
    path = os.path.join(directory, "large.vxq")
    write_container(path, raw_metadata(side, side), [smooth_frame(side, side).tobytes()])
    with vxq.ImageFile(path) as image:
        full = image.frame(0)
        reduced = image.thumbnail(0, 512)
        assert reduced.shape[:2] == (512, 512) and np.array_equal(reduced[0, 0], full[4, 4])
        after_full = best_pair(lambda: image.frame(0), lambda: image.thumbnail(0, 512), runs)
        repeated = best_each(lambda: image.frame(0), lambda: image.thumbnail(0, 512), runs)
    # Sampling every eighth line needs every cache line of those lines: an eighth of the frame.
    # Right after a full read they come from memory; read again, mostly from the processor's cache.
    report("vxq.ImageFile.thumbnail(0, 512), 4096x4096 16-bit raw frame -> 512x512",
           "vxq.ImageFile.frame(0), the full frame", after_full,
           f"alternating with the full read (sampled lines from memory), mapped from the page cache, "
           f"best of {runs}", 20)
    report("vxq.ImageFile.thumbnail(0, 512) repeated, 4096x4096 16-bit raw frame -> 512x512",
           "vxq.ImageFile.frame(0) repeated", repeated,
           f"each side {runs} times in a row (sampled lines in the processor's cache), mapped, best of {runs}", 20)


def downsampled_figures(executable):
    if not executable or not os.access(executable, os.X_OK):
        print("Downsampled read: C++ benchmark not built (configure with -DVXQ_BUILD_BENCHMARKS=ON)")
        return
    output = subprocess.run([executable], capture_output=True, text=True, check=True).stdout
    lines = [line for line in output.splitlines() if "downsampled" in line]
    for line in lines:
        match = re.search(r"4096x4096 16-bit (.*?), threads (-?\d+).*?speed-up ([\d.]+)x.*?speed-up ([\d.]+)x", line)
        if match:
            print(f"packedDownsampledRect 4096x4096 -> 512x512 ({match[1]}, threads {match[2]}), C++ benchmark\n"
                  f"    vs a full packedImage of the same frame: ratio {match[3]} alternating, {match[4]} repeated "
                  f"(target >= 20 for mapped)")


FIGURES = ("container", "tiff", "open", "thumbnail", "downsampled")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cpp-benchmark", default=os.path.join(REPO, "build-release", "benchmarks",
                                                                "ImageDataBenchmark"))
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--figures", default=",".join(FIGURES),
                        help="comma-separated figures to measure, of: " + ", ".join(FIGURES))
    arguments = parser.parse_args()
    only = set(arguments.figures.split(","))
    if only - set(FIGURES):
        parser.error("unknown figures: " + ", ".join(sorted(only - set(FIGURES))))
    load = os.getloadavg()
    try:
        from importlib.metadata import distribution
        origin = json.loads(distribution("vxq").read_text("direct_url.json") or "{}").get("url", "unknown")
    except Exception:  # not installed through pip
        origin = "unknown"
    print(f"package measured: {os.path.dirname(sys.modules['vxq'].__file__)} (installed from {origin})")
    print(f"vxq read benchmark: ratio = reference time / vxq time, higher is better; "
          f"{os.cpu_count()} cores, load average {load[0]:.1f} at start, NumPy {np.__version__}, "
          f"Python {sys.version.split()[0]}")
    with tempfile.TemporaryDirectory(prefix="vxq-bench-") as directory:
        for name, figure in (("container", container_figures), ("tiff", tiff_figures), ("open", open_figure),
                             ("thumbnail", thumbnail_figure)):
            if name in only:
                figure(directory, arguments.runs)
    if "downsampled" in only:
        downsampled_figures(arguments.cpp_benchmark)
    print(f"load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
