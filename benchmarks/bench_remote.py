"""Reading a container over HTTP on the loopback interface, each figure a ratio against a
reference measured in the same run (reference time / vxq time: higher is better).

    python3 benchmarks/bench_remote.py [--frames 100] [--threads 8] [--runs 3]

Writes a container of 2048 x 2048 16-bit frames and the same frames as OME-TIFF into a
temporary directory and serves both from a range server in a process of its own. Figures:

- all frames through vxq.ImageFile.frame on `--threads` threads, against fetching the same byte
  ranges (each frame's chunk) on as many threads through fsspec alone and keeping them: the
  transport is the limit, so this shows what vxq adds to it;
- the same against tifffile reading the OME-TIFF through an fsspec file of the same server.

The sides alternate and the best of `--runs` runs of each is kept; CPU count and load average
are printed with the figures.
"""
import argparse
import multiprocessing
import os
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "python"))

WIDTH = HEIGHT = 2048


def frame_of(index):
    rng = np.random.default_rng(index)
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    return (1000 + 800 * np.sin(x * 0.01 + index) * np.cos(y * 0.013) + rng.integers(0, 5, (HEIGHT, WIDTH))).astype(
        "<u2")


def write_files(folder, frames):
    import tifffile
    from containers import attributes_dic, frame_bytes, level

    from vxq._sdk._native import write_container

    raw = {"Attributes_dic": attributes_dic(WIDTH, HEIGHT, frames=frames), "Experiment_dic": level(1, frames),
           "Metadata_dic": {"dCalibration_dbl": 0.5, "bCalibrated_bol": True},
           "TextInfo_dic": {"TextInfoItem_5_str": "benchmark"}}
    pixels = [frame_of(i) for i in range(frames)]
    write_container(os.path.join(folder, "frames.vxq"), raw, [frame_bytes(p[..., None]) for p in pixels])
    with tifffile.TiffWriter(os.path.join(folder, "frames.ome.tif"), ome=True) as tif:
        tif.write(np.stack(pixels), photometric="minisblack", metadata={"axes": "TYX"})


def serve(folder, ports):
    from servers import RangeServer

    with RangeServer(folder) as server:
        ports.put(server.port)
        while True:
            time.sleep(3600)


def frame_ranges(path, frames):
    """(start, end) of each frame's chunk: its pixel lines from the chunk map, after the chunk's
    first 4096 bytes (header, name and leading field of a short name)."""
    from vxq._chunkmap import read_new_chunkmap

    with open(path, "rb") as stream:
        frame_map, _ = read_new_chunkmap(stream)
    return [(frame_map["safe"][i] - 4096, frame_map["safe"][i] + WIDTH * HEIGHT * 2) for i in range(frames)]


def best(function, runs):
    times = []
    for _ in range(runs):
        started = time.perf_counter()
        function()
        times.append(time.perf_counter() - started)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=100)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()

    import fsspec
    import tifffile

    import vxq

    with tempfile.TemporaryDirectory(prefix="vxq-bench-remote-") as folder:
        write_files(folder, args.frames)
        ports = multiprocessing.get_context("spawn").Queue()
        server = multiprocessing.get_context("spawn").Process(target=serve, args=(folder, ports), daemon=True)
        server.start()
        try:
            port = ports.get(timeout=60)
            base = f"http://127.0.0.1:{port}"
            fs = fsspec.filesystem("http")
            ranges = frame_ranges(os.path.join(folder, "frames.vxq"), args.frames)
            expected = [frame_of(i) for i in (0, args.frames - 1)]

            def fsspec_ranges():
                with ThreadPoolExecutor(args.threads) as pool:
                    kept = list(pool.map(lambda r: fs.cat_file(f"{base}/frames.vxq", start=r[0], end=r[1]), ranges))
                assert len(kept) == args.frames

            def vxq_frames():
                with vxq.ImageFile(f"{base}/frames.vxq") as f, ThreadPoolExecutor(args.threads) as pool:
                    kept = list(pool.map(f.frame, range(args.frames)))
                assert np.array_equal(kept[0][..., 0], expected[0])
                assert np.array_equal(kept[-1][..., 0], expected[1])

            def tifffile_frames():
                with fs.open(f"{base}/frames.ome.tif", "rb") as stream:
                    data = tifffile.imread(stream, maxworkers=args.threads)
                assert np.array_equal(data[-1], expected[1])

            sides = {"fsspec": [], "vxq": [], "tifffile": []}
            for _ in range(args.runs):
                sides["fsspec"].append(best(fsspec_ranges, 1))
                sides["vxq"].append(best(vxq_frames, 1))
                sides["tifffile"].append(best(tifffile_frames, 1))
            fastest = {name: min(times) for name, times in sides.items()}
        finally:
            server.terminate()
            server.join(timeout=10)

    megabytes = args.frames * WIDTH * HEIGHT * 2 / 2**20
    load = os.getloadavg()
    print(f"{args.frames} frames of {WIDTH} x {HEIGHT} 16-bit ({megabytes:.0f} MiB), {args.threads} threads, "
          f"loopback HTTP; {os.cpu_count()} CPUs, load {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")
    for name, seconds in fastest.items():
        print(f"  {name:9s} {seconds:7.3f} s  {megabytes / seconds:7.0f} MiB/s")
    print(f"vxq frames vs fsspec fetching the same ranges:  {fastest['fsspec'] / fastest['vxq']:.2f} (target >= 0.7)")
    print(f"vxq frames vs tifffile reading OME-TIFF:        {fastest['tifffile'] / fastest['vxq']:.2f} (target >= 1.0)")


if __name__ == "__main__":
    main()
