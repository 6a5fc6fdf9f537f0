"""Public API read speed, as ratios against references measured in the same run.

- asarray of a 100-frame 1024 x 1024 16-bit raw container against numpy.fromfile of the same
  number of bytes (ratio = fromfile time / asarray time; 0.8 means asarray takes 1.25 times as long);
- dask over two threads against one thread on disjoint frames (ratio = one-thread time / two-thread time).

Run: python3 -P benchmarks/bench_imagefile.py [frames]
"""
import os
import sys
import tempfile
import time

import numpy as np

import vxq
from vxq._sdk._native import write_container


def best(function, repeats=5):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def write_sample(path, frames, width=1024, height=1024):
    item = "i%010d_dic"
    raw = {
        "Attributes_dic": {"uiWidth_u32": width, "uiWidthBytes_u32": width * 2, "uiHeight_u32": height,
                           "uiComp_u32": 1, "uiBpcInMemory_u32": 16, "uiBpcSignificant_u32": 16,
                           "uiSequenceCount_u32": frames, "eCompression_i32": 2, "dCompressionParam_dbl": 0.0},
        "Experiment_dic": {"eType_u32": 1, "uLoopPars_dic": {"uiCount_u32": frames, "dPeriod_dbl": 10.0}},
        "Metadata_dic": {"dCalibration_dbl": 0.5, "bCalibrated_bol": True,
                         "sPicturePlanes_dic": {"uiCount_u32": 1, "sPlaneNew_dic": {
                             item % 0: {"sDescription_str": "c0", "uiCompCount_u32": 1}}}},
        "TextInfo_dic": {"TextInfoItem_0_str": "benchmark"},
    }
    rng = np.random.default_rng(0)
    base = rng.integers(0, 4096, (height, width), dtype=np.uint16)
    write_container(path, raw, [(base + i).tobytes() for i in range(frames)])


def main():
    frames = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "bench.vxq")
        write_sample(path, frames)
        frame_bytes = 1024 * 1024 * 2
        with vxq.ImageFile(path) as f:
            f.asarray()  # warm the page cache and the device pool
            t_asarray = best(f.asarray)
        t_fromfile = best(lambda: np.fromfile(path, dtype=np.uint8, count=frames * frame_bytes))
        print(f"asarray of {frames} x 1024 x 1024 16-bit raw frames: {t_asarray * 1e3:.1f} ms, "
              f"numpy.fromfile of the same bytes: {t_fromfile * 1e3:.1f} ms, "
              f"ratio {t_fromfile / t_asarray:.2f} (target >= 0.8)")
        try:
            import dask
        except ImportError:
            print("dask not installed: thread figure skipped")
            return
        with vxq.ImageFile(path) as f:
            lazy = f.to_dask()
            with dask.config.set(scheduler="threads", num_workers=1):
                t_one = best(lazy.compute, 3)
            with dask.config.set(scheduler="threads", num_workers=2):
                t_two = best(lazy.compute, 3)
        print(f"dask compute, 1 thread: {t_one * 1e3:.1f} ms, 2 threads: {t_two * 1e3:.1f} ms, "
              f"ratio {t_one / t_two:.2f} (> 1 means two threads finish faster)")


if __name__ == "__main__":
    main()
