"""Following a large container that is still being written: what one refresh() costs after the
writer added one frame, in bytes read (the process's rchar) and time, against the frame's size.

    python benchmarks/bench_live.py [--gib 10] [--folder /tmp]

Writes a raw container of 2048 x 2048 16-bit frames of about the given size (removed after)."""

from __future__ import annotations

import argparse
import os
import tempfile
import time

import numpy as np

import vxq
from vxq._sdk._native import ContainerWriter

WIDTH = HEIGHT = 2048


def read_chars() -> int:
    with open("/proc/self/io") as counters:
        return int(next(line for line in counters if line.startswith("rchar")).split()[1])


def raw_metadata(frames: int) -> dict:
    return {
        "Attributes_dic": {"uiWidth_u32": WIDTH, "uiWidthBytes_u32": WIDTH * 2, "uiHeight_u32": HEIGHT,
                           "uiComp_u32": 1, "uiBpcInMemory_u32": 16, "uiBpcSignificant_u32": 16,
                           "uiSequenceCount_u32": frames, "eCompression_i32": 2, "dCompressionParam_dbl": 0.0},
        "Experiment_dic": {"eType_u32": 1, "uLoopPars_dic": {"uiCount_u32": frames, "dPeriod_dbl": 100.0}},
        "Metadata_dic": {"dCalibration_dbl": 0.5, "bCalibrated_bol": True},
        "TextInfo_dic": {"TextInfoItem_5_str": "bench"},
    }


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--gib", type=float, default=10.0)
    parser.add_argument("--folder", default=tempfile.gettempdir())
    args = parser.parse_args()
    frame = np.random.default_rng(1).integers(0, 4096, (HEIGHT, WIDTH), dtype=np.uint16)
    frames = max(3, int(args.gib * 2**30 // frame.nbytes))
    path = os.path.join(args.folder, "vxq-bench-live.vxq")
    try:
        with ContainerWriter(path, raw_metadata(frames + 1)) as writer:
            for i in range(frames):
                writer.add_frame(i, frame)
            writer.flush()
            before, start = read_chars(), time.perf_counter()
            image = vxq.ImageFile(path, live=True)
            opened, open_bytes = time.perf_counter() - start, read_chars() - before
            writer.add_frame(frames, frame)
            writer.flush()
            before, start = read_chars(), time.perf_counter()
            new = image.refresh()
            spent, seconds = read_chars() - before, time.perf_counter() - start
        size = os.path.getsize(path)
        print(f"load {os.getloadavg()[0]:.1f}, {os.cpu_count()} CPUs; file {size / 2**30:.2f} GiB, "
              f"{frames} frames of {frame.nbytes / 2**20:.0f} MiB")
        print(f"open (live): {opened * 1e3:.1f} ms, {open_bytes / 2**20:.2f} MiB read")
        print(f"refresh after one frame: {new} new frame(s), {seconds * 1e3:.2f} ms, {spent} bytes read "
              f"({spent / frame.nbytes:.4f} of a frame)")
    finally:
        if os.path.exists(path):
            os.remove(path)


if __name__ == "__main__":
    main()
