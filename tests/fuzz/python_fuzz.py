"""Python-level fuzz target (atheris) over the public API and the command line: the input becomes a
container or a TIFF file (as its first bytes say), which is opened with vxq.ImageFile, read whole,
by rectangles, reduced and lazily, and run through `vxq info`, `info --frames`, `export` and
`preview`. The library's refusals are ordinary outcomes; any other exception, and any traceback
from the command line, is a finding.

Usage: python3 -P tests/fuzz/python_fuzz.py [libFuzzer options] CORPUS_DIR [SEED_DIR...]
"""
import atexit
import contextlib
import io
import logging
import math
import os
import shutil
import sys
import tempfile

import atheris

with atheris.instrument_imports(include=["vxq"]):
    import vxq
    from vxq import cli

# What reading a damaged file may raise: the library's error (a ValueError, as are the TIFF
# reader's refusals of damaged tags), a file the system refuses, or an
# index the file says is not there. NotImplementedError: TIFF stacks the library does not read
# go through tifffile, which cannot unpack 12-bit and other odd sample widths without the
# optional imagecodecs package (a known gap of that path, not a fault this target looks for).
EXPECTED = (vxq.VxqError, ValueError, OSError, IndexError, NotImplementedError)
# Work per input stays small: frames beyond these are left out.
MAX_FRAMES = 8
MAX_FRAME_BYTES = 16 << 20
SCRATCH = tempfile.mkdtemp(prefix="vxq-pyfuzz-")
atexit.register(shutil.rmtree, SCRATCH, True)
logging.getLogger("tifffile").disabled = True  # its warnings about damaged tags drown the fuzzer's log


def _read(path):
    with vxq.ImageFile(path) as f:
        for value in (f.dims, f.shape, f.dtype, f.sizes, f.channel_names, f.voxel_size, f.text_info, f.experiment):
            repr(value)
        loops = f.dims.index("Y") if "Y" in f.dims else f.ndim
        frame_bytes = f.dtype.itemsize * math.prod(f.shape[loops:])
        for index in range(min(f.frame_count, MAX_FRAMES)):
            f.frame_metadata(index)
            f.loop_indexes(index)
            if frame_bytes <= MAX_FRAME_BYTES:
                f.frame(index)
            f.thumbnail(index, 7)
        if f.frame_count and loops < f.ndim:
            f[(0,) * loops + (slice(0, 3), slice(1, 4))]
        if f.frame_count and frame_bytes * f.frame_count <= MAX_FRAME_BYTES:
            f.asarray()


def _commands(path):
    out = os.path.join(SCRATCH, "out")
    runs = [["info", path], ["info", path, "--frames"], ["info", path, "--json"],
            ["export", path, out + ".ome.tif", "--overwrite", "--quiet"],
            ["preview", path, out + ".png", "--size", "16"]]
    for argv in runs:
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            status = cli.main(argv)
        if status not in (0, cli.FAILED):
            raise RuntimeError(f"vxq {' '.join(argv)} ended with {status}")


def test_one_input(data):
    suffix = ".tif" if data[:2] in (b"II", b"MM") else ".vxq"
    path = os.path.join(SCRATCH, "input" + suffix)
    with open(path, "wb") as file:
        file.write(data)
    try:
        _read(path)
    except EXPECTED:
        pass
    _commands(path)


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
