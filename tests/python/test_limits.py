"""Sizes a file declares but cannot hold are refused before anything is allocated."""
import subprocess
import sys
import textwrap
import zlib

import pytest
from containers import attributes_dic, metadata_dic, write


@pytest.fixture
def huge_compressed(tmp_path):
    """A container of a few kilobytes whose attributes declare one 20000 x 20000 float frame,
    stored compressed in a chunk that could never inflate to it."""
    stream = zlib.compress(b"\0" * 4096)
    return write(tmp_path / "huge.vxq", attributes_dic(20000, 20000, bits=32, frames=1, compression=0),
                 metadata=metadata_dic(["x"]), chunks=[("ImageDataSeq|0!", b"\0" * 8 + stream)])


def test_compressed_frame_larger_than_its_chunk_is_refused_at_once(huge_compressed):
    assert huge_compressed.stat().st_size < 64 * 1024
    script = textwrap.dedent(f"""
        import time
        from vxq._sdk.latest import VXQReader
        reader = VXQReader({str(huge_compressed)!r})
        start = time.perf_counter()
        try:
            reader._image(0)
        except RuntimeError as error:
            print("refused", error)
        print(time.perf_counter() - start)
        # VmHWM, not ru_maxrss: Linux carries the parent's peak into ru_maxrss across exec
        print(next(line.split()[1] for line in open("/proc/self/status") if line.startswith("VmHWM")))
    """)
    result = subprocess.run([sys.executable, "-P", "-c", script], capture_output=True, text=True, timeout=60)
    refused, seconds, peak_kib = result.stdout.splitlines()
    assert refused.startswith("refused Error retrieving image data"), result.stdout + result.stderr
    assert float(seconds) < 0.5
    assert int(peak_kib) < 300 * 1024  # the frame alone would be 1.6 GB
