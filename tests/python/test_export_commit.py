"""`vxq export` puts its output in place whole or not at all: a run killed at any step leaves the
old or the new output at the path, and the staging folders of killed runs are removed by the next
export into the same folder."""
import fcntl
import os
import shutil
import subprocess
import sys
import time

import numpy as np
import pytest
from containers import attributes_dic, frame_pixels, level, write

from vxq import cli
from vxq._staging import STAGING_PREFIX, remove_stale_staging

tifffile = pytest.importorskip("tifffile")

TIME = 1

# Runs one export with a fault injected at the named step; exit 137 stands for SIGKILL.
CHILD = r"""
import os, signal, sys
import vxq
import vxq._staging as staging
from vxq import cli

point, source, out = sys.argv[1:4]

def killed(*args, **kwargs):
    os._exit(137)

def at_second_frame(action):
    real, calls = vxq.ImageFile.frame, []
    def frame(self, index):
        calls.append(index)
        if len(calls) == 2:
            action()
        return real(self, index)
    vxq.ImageFile.frame = frame

if point == "killed while writing":
    at_second_frame(killed)
elif point == "terminated while writing":
    at_second_frame(lambda: os.kill(os.getpid(), signal.SIGTERM))
elif point == "killed before the move":
    staging._move_in = killed
elif point == "killed after the move":
    real_move = staging._move_in
    def move(*args):
        real_move(*args)
        killed()
    staging._move_in = move
elif point == "killed between the renames":
    # A file system that cannot exchange two paths: the old output is moved aside first.
    staging._renameat2 = lambda *args: False
    real_rename = os.rename
    def rename(a, b):
        real_rename(a, b)
        killed()
    os.rename = rename
sys.exit(cli.main(["export", source, out, "--overwrite", "--quiet"]))
"""


def _source(path, frames, seed):
    pixels = [frame_pixels(i + seed, 48, 20) for i in range(frames)]
    return write(path, attributes_dic(48, 20, frames=frames), experiment=level(TIME, frames), frames=pixels)


def _content(path):
    """The pixels of an export, or None when the path holds no whole output."""
    if not os.path.lexists(path):
        return None
    if str(path).endswith(".ome.tif"):
        return tifffile.imread(path)
    import zarr
    return np.asarray(zarr.open_group(str(path), mode="r")["0"][...])


def _staging_folders(folder):
    return [n for n in os.listdir(folder) if n.startswith(STAGING_PREFIX)]


@pytest.fixture(params=[".ome.tif", ".ome.zarr"])
def outputs(request, tmp_path):
    """An old export at out, and the old and new outputs for reference."""
    if request.param == ".ome.zarr":
        pytest.importorskip("ome_zarr")
    old_source = _source(tmp_path / "old.vxq", 2, 0)
    new_source = _source(tmp_path / "new.vxq", 3, 100)
    folder = tmp_path / "out"
    folder.mkdir()
    out = folder / ("result" + request.param)
    assert cli.main(["export", str(old_source), str(out), "--quiet"]) == 0
    reference = tmp_path / "reference"
    reference.mkdir()
    assert cli.main(["export", str(new_source), str(reference / out.name), "--quiet"]) == 0
    return new_source, out, _content(out), _content(reference / out.name)


@pytest.mark.parametrize("point, status, whole", [
    ("killed while writing", 137, "old"),
    ("terminated while writing", 143, "old"),
    ("killed before the move", 137, "old"),
    ("killed after the move", 137, "new"),
    ("killed between the renames", 137, "none"),
])
def test_a_killed_overwrite_leaves_a_whole_output(outputs, point, status, whole):
    new_source, out, old, new = outputs
    if whole == "none" and out.name.endswith(".ome.tif"):
        whole, status = "new", 0  # a file replaces a file in one rename: there is no second one
    folder = out.parent
    child = subprocess.run([sys.executable, "-P", "-c", CHILD, point, str(new_source), str(out)],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == status, child.stderr
    assert "Traceback" not in child.stderr
    got = _content(out)
    if whole == "none":
        assert got is None  # the one window the fallback has; the next run closes it
    else:
        assert np.array_equal(got, old if whole == "old" else new)
    if point == "terminated while writing":
        assert _staging_folders(folder) == []  # cleaned up on the way out
    # The next export into the folder removes what the killed run left, and puts back an output
    # it had moved aside.
    other = folder / ("other" + out.name[len("result"):])
    assert cli.main(["export", str(new_source), str(other), "--quiet"]) == 0
    assert _staging_folders(folder) == []
    assert np.array_equal(_content(out), new if whole == "new" else old)
    assert sorted(os.listdir(folder)) == sorted([out.name, other.name])


def test_only_staging_folders_of_ended_runs_are_removed(tmp_path):
    live = tmp_path / (STAGING_PREFIX + "live")
    live.mkdir()
    (live / "partial.ome.tif").write_bytes(b"half")
    owner = open(live / ".owner", "a+b")
    fcntl.flock(owner.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
    ended = tmp_path / (STAGING_PREFIX + "ended")
    ended.mkdir()
    (ended / ".owner").write_bytes(b"")
    # Folders without an owner file (older versions): removed once they are a minute old.
    fresh = tmp_path / (STAGING_PREFIX + "fresh")
    fresh.mkdir()
    old = tmp_path / (STAGING_PREFIX + "old")
    (old / "sub").mkdir(parents=True)
    an_hour_ago = time.time() - 3600
    os.utime(old, (an_hour_ago, an_hour_ago))
    unrelated = tmp_path / "vxq-export-lookalike"
    unrelated.mkdir()
    try:
        removed = remove_stale_staging(str(tmp_path))
    finally:
        owner.close()
    assert sorted(os.path.basename(p) for p in removed) == [STAGING_PREFIX + "ended", STAGING_PREFIX + "old"]
    assert sorted(os.listdir(tmp_path)) == sorted([live.name, fresh.name, unrelated.name])
    assert remove_stale_staging(str(tmp_path)) == [str(live)]  # its owner has let go


def test_an_output_that_appears_meanwhile_is_not_replaced_without_overwrite(tmp_path, monkeypatch):
    import vxq._export as export_module

    source = _source(tmp_path / "s.vxq", 2, 0)
    out = tmp_path / "late.ome.tif"
    real = export_module._write_ome_tiff

    def write_then_race(*args):
        real(*args)
        out.write_bytes(b"someone else's")

    monkeypatch.setattr(export_module, "_write_ome_tiff", write_then_race)
    assert cli.main(["export", str(source), str(out), "--quiet"]) == cli.FAILED
    assert out.read_bytes() == b"someone else's"
    assert _staging_folders(tmp_path) == []


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
def test_a_replacing_export_reaches_storage_before_the_rename(outputs, tmp_path):
    new_source, out, _, new = outputs
    trace = tmp_path / "trace"
    subprocess.run(["strace", "-f", "-qq", "-o", str(trace), "-e", "trace=fsync,syncfs,rename,renameat2",
                    sys.executable, "-P", "-m", "vxq", "export", str(new_source), str(out), "--overwrite", "--quiet"],
                   check=True, timeout=120)
    calls = [line.split(None, 1)[1] for line in trace.read_text().splitlines() if "(" in line]
    moves = [n for n, call in enumerate(calls) if call.startswith("rename") and str(out) in call]
    syncs = [n for n, call in enumerate(calls) if call.startswith(("fsync", "syncfs"))]
    assert moves and syncs, calls
    # The new output is on storage before it replaces the old one, and the rename after it.
    assert syncs[0] < moves[0] and syncs[-1] > moves[-1]
    assert np.array_equal(_content(out), new)
