"""The command line: `python -m vxq sample` writes a container that `vxq info` describes."""
import json
import subprocess
import sys


def _run(*args):
    return subprocess.run([sys.executable, "-P", "-m", "vxq", *args], capture_output=True, text=True, timeout=120)


def test_sample_then_info(tmp_path):
    path = tmp_path / "sample.vxq"
    assert _run("sample", str(path)).returncode == 0
    result = _run("info", str(path))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert "frames: 6" in lines
    assert "frame: 64 x 48 px, 2 component(s), unsigned 16-bit in memory (12 significant)" in lines
    assert "loops: TimeLoop (3), ZStackLoop (2)" in lines
    assert any(line.startswith("channel 0: DAPI") for line in lines)
    assert any(line.startswith("channel 1: GFP") for line in lines)
    assert "calibration: 0.325 x 0.325 x 1 um" in lines
    assert "description: vxq sample" in lines and "optics: Plan Apo 20x" in lines


def test_info_json_prints_the_documents(tmp_path):
    path = tmp_path / "sample.vxq"
    _run("sample", str(path))
    documents = json.loads(_run("info", "--json", str(path)).stdout)
    assert documents["attributes"]["widthPx"] == 64
    assert [loop["type"] for loop in documents["experiment"]] == ["TimeLoop", "ZStackLoop"]
    assert documents["textInfo"]["description"] == "vxq sample"


def test_info_on_a_bad_file_fails_cleanly(tmp_path):
    path = tmp_path / "bad.vxq"
    path.write_bytes(b"not a container")
    result = _run("info", str(path))
    assert result.returncode == 1 and result.stderr.startswith("vxq: ")
    assert _run("info", str(tmp_path / "missing.vxq")).returncode == 1
