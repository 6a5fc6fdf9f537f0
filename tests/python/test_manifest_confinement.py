"""Manifests whose frame names lead out of their folder or name a FIFO: vxq.ImageFile raises an
error naming the frame file and the reason, reads nothing outside and never blocks."""
import json
import os

import numpy as np
import pytest

import vxq

tifffile = pytest.importorskip("tifffile")


def _layouts(root):
    outside = root / "outside"
    return {
        "dot dot": ("../outside/victim.tif", None, "through \"..\""),
        "absolute": (str(outside / "victim.tif"), None, "the name is absolute"),
        "symlinked folder": ("sub/victim.tif", lambda s: os.symlink("../outside", s / "sub"),
                             "leads out of the manifest's folder"),
        "symlinked frame": ("link.tif", lambda s: os.symlink("../outside/victim.tif", s / "link.tif"),
                            "leads out of the manifest's folder"),
        "FIFO": ("pipe.tif", lambda s: os.mkfifo(s / "pipe.tif"), "not a regular file"),
    }


@pytest.mark.timeout(60)
@pytest.mark.parametrize("layout", ["dot dot", "absolute", "symlinked folder", "symlinked frame", "FIFO"])
def test_frames_outside_the_folder_are_refused(tmp_path, layout):
    (tmp_path / "outside").mkdir()
    (tmp_path / "set").mkdir()
    tifffile.imwrite(tmp_path / "outside" / "victim.tif", np.full((4, 4), 7, np.uint8))
    tifffile.imwrite(tmp_path / "set" / "own.tif", np.full((4, 4), 1, np.uint8))
    name, arrange, reason = _layouts(tmp_path)[layout]
    if arrange:
        arrange(tmp_path / "set")
    attributes = {"widthPx": 4, "heightPx": 4, "componentCount": 1, "bitsPerComponentInMemory": 8,
                  "sequenceCount": 2}
    manifest = {"attributes": attributes, "frames": [{"files": ["own.tif"]}, {"files": [name]}]}
    (tmp_path / "set" / "set.json").write_text(json.dumps(manifest))
    with vxq.ImageFile(tmp_path / "set" / "set.json") as f:
        assert f.frame(0).max() == 1
        with pytest.raises(vxq.VxqError) as error:
            f.frame(1)
    message = str(error.value)
    assert f'"{name}" refused' in message and reason in message
