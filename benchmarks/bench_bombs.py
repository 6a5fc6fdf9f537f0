#!/usr/bin/env python3
"""Small files that declare huge work, each operation run in a child process: wall time, peak
resident memory and how it ended (done or refused). Prints one line per case.

Usage: python3 -P benchmarks/bench_bombs.py [--timeout SECONDS]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import textwrap
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

from containers import attributes_dic, frame_pixels, level, write  # noqa: E402

CHILD = textwrap.dedent("""
    import itertools, sys
    import vxq, vxq.cli
    path = sys.argv[1]
    def peak_kib():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
    try:
        with vxq.ImageFile(path) as f:
            result = eval(sys.argv[2])
        print("done", str(result)[:60])
    except vxq.VxqError as error:
        print("refused", str(error)[:60])
    print(peak_kib())
""")

CASES = [
    ("missing", "ImageFile.frame(0) of a missing 60000 x 60000 frame", "f.frame(0)"),
    ("missing", "vxq export of it", "vxq.cli.main(['export', path, path + '.ome.tif', '--quiet', '--overwrite'])"),
    ("many", "loop_indexes/index of 16 M declared frames", "(f.loop_indexes(5), f.index(T=7))"),
    ("many", "first lines of vxq info --frames", "list(itertools.islice(vxq.cli._frame_lines(f), 3))"),
    ("many", "to_dask() of 16 M frames", "f.to_dask()"),
    ("many", "asarray() of 16 M frames", "f.asarray()"),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--timeout", type=float, default=120.0)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="vxq-bombs-")
    files = {
        "missing": write(os.path.join(folder, "missing.vxq"), attributes_dic(60000, 60000, frames=1), frames=[]),
        "many": write(os.path.join(folder, "many.vxq"), attributes_dic(4, 3, frames=1 << 24),
                      experiment=level(1, 1 << 24), frames=[frame_pixels(0, 4, 3)]),
    }
    print(f"{os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}")
    for name, title, code in CASES:
        start = time.perf_counter()
        try:
            result = subprocess.run([sys.executable, "-P", "-c", CHILD, files[name], code], capture_output=True,
                                    text=True, timeout=args.timeout)
            lines = result.stdout.splitlines()
            outcome, peak = (lines[0], int(lines[1])) if len(lines) == 2 else (result.stderr[-80:], 0)
        except subprocess.TimeoutExpired:
            outcome, peak = f"still running after {args.timeout:.0f} s", 0
        seconds = time.perf_counter() - start
        size = os.path.getsize(files[name])
        print(f"{title} ({size // 1024} KB file): {seconds:.2f} s, {peak // 1024} MiB peak, {outcome}")


if __name__ == "__main__":
    main()
