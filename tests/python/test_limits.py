"""Sizes a file declares but cannot hold are refused before anything is allocated."""
import json
import subprocess
import sys
import textwrap
import zlib

import pytest
from containers import attributes_dic, metadata_dic, write
from tiffbuilders import image, tiff

# The child's own peak resident memory: getrusage's maximum would include the parent's, which a
# child keeps across exec on Linux.
PEAK = textwrap.dedent("""
    def PEAK_KIB():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
""")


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
        from vxq._sdk.latest import VXQReader
        reader = VXQReader({str(huge_compressed)!r})
        try:
            reader._image(0)
        except RuntimeError as error:
            print("refused", error)
        print(PEAK_KIB())
    """)
    result = subprocess.run([sys.executable, "-P", "-c", PEAK + script], capture_output=True, text=True, timeout=60)
    refused, peak_kib = result.stdout.splitlines()
    assert refused.startswith("refused Error retrieving image data"), result.stdout + result.stderr
    assert int(peak_kib) < 300 * 1024  # the frame alone would be 1.6 GB


def _small_bombs(folder):
    """Files of a few kilobytes found by probing to cost gigabytes or minutes."""
    from containers import frame_pixels, level

    missing = write(folder / "missing.vxq", attributes_dic(60000, 60000, frames=1), frames=[])
    count = 1 << 24
    many = write(folder / "many.vxq", attributes_dic(4, 3, frames=count), experiment=level(1, count),
                 frames=[frame_pixels(0, 4, 3)])
    # Found by fuzzing: 146 bytes declaring a 1-bit page in 25 million strips, one of them stored.
    strips = folder / "strips.tif"
    strips.write_bytes(tiff([image(4, 50331650, 1, strips=[b"\0" * 12], rows_per_strip=2)]))
    # A manifest of some 200 bytes declaring 16 M frames, the first of them in a file beside it:
    # exporting a few of them once built a row of times and positions for every declared frame.
    (folder / "frame.tif").write_bytes(tiff([image(4, 3, 8, strips=[bytes(12)])]))
    manifest = folder / "many.json"
    manifest.write_text(json.dumps({
        "attributes": {"widthPx": 4, "heightPx": 3, "componentCount": 1, "bitsPerComponentInMemory": 8,
                       "bitsPerComponentSignificant": 8, "sequenceCount": count},
        "frames": [{"files": ["frame.tif"]}]}))
    return {"missing": missing, "many": many, "strips": strips, "manifest": manifest}


# (file, code run on the open ImageFile `f`, what it must end with); each runs in a child process
# whose peak memory is reported.
BOMBS = [
    ("missing", "f.frame(0)", "refused VXQ ImageData: the frame is larger than the file can hold"),
    ("missing", "vxq.cli.main(['export', path, path + '.ome.tif', '--quiet'])", "done 1"),
    ("many", "(f.loop_indexes(5), f.index(T=7), f[7].shape)", "done ({'T': 5}, 7, (3, 4, 1))"),
    ("many", "vxq.cli.main(['info', path, '--frames'])", "done 1"),
    ("many", "f.frame_table()", "refused declares 16777216 frames"),
    ("many", "vxq.cli.main(['info', path, '--table', path + '.csv'])", "done 1"),
    ("many", "vxq.cli.main(['info', path, '--table', '-'])", "done 1"),
    ("many", "vxq.cli.main(['export', path, path + '.ome.tif', '--quiet'])", "done 1"),
    ("many", "f.to_dask()", "refused"),
    ("many", "f.asarray()", "refused"),
    ("strips", "f.thumbnail(0, 7)", "refused not a readable TIFF file"),
    ("manifest", "vxq.cli.main(['export', path, path + '.ome.tif', '--index', 'T=0:1', '--quiet'])", "done 0"),
    ("manifest", "vxq.cli.main(['export', path, path + '.ome.zarr', '--index', 'T=0:1', '--quiet'])", "done 0"),
    # frames 1 and 2 are declared but not named: refused when the export reaches them
    ("manifest", "vxq.cli.main(['export', path, path + '.ome.tif', '--index', 'T=0:3', '--quiet'])", "done 1"),
    ("manifest", "vxq.cli.main(['export', path, path + '.ome.tif', '--quiet'])", "done 1"),
    ("manifest", "vxq.cli.main(['info', path, '--frames'])", "done 1"),
]


@pytest.mark.parametrize("name, code, outcome", BOMBS)
def test_small_files_cannot_ask_for_gigabytes_or_minutes(tmp_path, name, code, outcome):
    path = str(_small_bombs(tmp_path)[name])
    script = textwrap.dedent(f"""
        import vxq, vxq.cli
        path = {path!r}
        try:
            with vxq.ImageFile(path) as f:
                print("done", {code})
        except vxq.VxqError as error:
            print("refused", error)
        print(PEAK_KIB())
    """)
    result = subprocess.run([sys.executable, "-P", "-c", PEAK + script], capture_output=True, text=True, timeout=120)
    *said, peak_kib = result.stdout.splitlines()
    kind, _, text = outcome.partition(" ")
    assert said[-1].startswith(kind) and text in said[-1], result.stdout + result.stderr
    assert int(peak_kib) < 256 * 1024
