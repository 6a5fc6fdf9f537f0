"""Reads the same TIFF files through VXQReader._image and through tifffile in one process and
prints tifffile time / vxq time for each (higher is better; 1.0 means as fast as tifffile).

    python3 -P benchmarks/bench_tiff.py [--repeat N]
"""
import argparse
import tempfile
import time
from pathlib import Path

import numpy as np
import tifffile

from vxq._sdk.latest import VXQReader


def _best(function, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def _files(directory):
    rng = np.random.default_rng(7)
    # Smooth data with some noise, so deflate has work that resembles a real image.
    y, x = np.mgrid[0:2048, 0:2048]
    mono = ((x * 7 + y * 3) % 4096 + rng.integers(0, 64, size=(2048, 2048))).astype(np.uint16)
    rgb = np.stack([(x + y) % 256, (x * 2) % 256, (y * 3) % 256], axis=-1).astype(np.uint8)
    files = {
        "2048x2048 16-bit, uncompressed strips": (directory / "strips.tif", mono, {"rowsperstrip": 64}),
        "2048x2048 16-bit, deflate strips": (directory / "deflate.tif", mono,
                                            {"rowsperstrip": 64, "compression": "zlib"}),
        "2048x2048 RGB 8-bit, 256x256 tiles": (directory / "tiles.tif", rgb,
                                               {"photometric": "rgb", "tile": (256, 256)}),
    }
    for path, data, options in files.values():
        tifffile.imwrite(path, data, **options)
    return {name: (path, data) for name, (path, data, _) in files.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7, help="timings per reader; the best one counts")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        for name, (path, data) in _files(Path(folder)).items():
            with VXQReader(path) as reader, tifffile.TiffFile(path) as tif:
                frame = reader._image(0)
                reference = tif.pages[0].asarray()
                # Same pixels first, or the timing means nothing (colour arrives as B, G, R).
                expected = reference[..., ::-1] if reference.ndim == 3 else reference[..., None]
                assert np.array_equal(frame, expected), name
                assert np.array_equal(reference, data), name
                vxq_time = _best(lambda: reader._image(0), args.repeat)
                tifffile_time = _best(lambda: tif.pages[0].asarray(), args.repeat)
            print(f"{name:40s} vxq {vxq_time * 1e3:8.2f} ms  tifffile {tifffile_time * 1e3:8.2f} ms"
                  f"  ratio {tifffile_time / vxq_time:5.2f}")


if __name__ == "__main__":
    main()
