"""The command line: `python -m vxq sample` writes a container that `vxq info` describes."""
import json
import subprocess
import sys
import tracemalloc

import numpy as np
import pytest

import vxq


def _run(*args):
    return subprocess.run([sys.executable, "-P", "-m", "vxq", *args], capture_output=True, text=True, timeout=120)


SMALL = "T=3,Z=2,C=2,Y=48,X=64"


def test_sample_then_info(tmp_path):
    path = tmp_path / "sample.vxq"
    assert _run("sample", str(path), "--shape", SMALL).returncode == 0
    result = _run("info", str(path))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert "frames: 6" in lines
    assert "frame: 64 x 48 px, 2 component(s), unsigned 16-bit in memory (12 significant), uncompressed" in lines
    assert "loops: TimeLoop (3), ZStackLoop (2)" in lines
    assert "channel 0: DAPI, emission 461 nm, excitation 405 nm" in lines
    assert "channel 1: GFP, emission 509 nm, excitation 488 nm" in lines
    assert "calibration: 0.325 x 0.325 x 0.5 um" in lines
    assert "description: vxq sample" in lines and "optics: Plan Apo 20x" in lines


def test_info_json_prints_the_documents(tmp_path):
    path = tmp_path / "sample.vxq"
    _run("sample", str(path), "--shape", SMALL)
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


# (options, dims, shape, dtype, compression type)
SAMPLES = [
    ((), ("T", "Z", "Y", "X", "C"), (10, 5, 512, 512, 3), "uint16", None),
    (("--shape", "T=4,Y=30,X=20,C=1"), ("T", "Y", "X", "C"), (4, 30, 20, 1), "uint16", None),
    (("--shape", "Y=7,X=9"), ("Y", "X", "C"), (7, 9, 3), "uint16", None),
    (("--shape", "T=2,P=3,Z=2,C=4,Y=16,X=24", "--dtype", "float32", "--compression", "zlib"),
     ("T", "P", "Z", "Y", "X", "C"), (2, 3, 2, 16, 24, 4), "float32", "lossless"),
    (("--shape", "T=2,Y=15,X=13", "--rgb", "--dtype", "uint8"), ("T", "Y", "X", "C", "S"), (2, 15, 13, 1, 3), "uint8",
     None),
    (("--shape", "Z=3,C=1,Y=12,X=10", "--dtype", "uint8", "--compression", "zlib"), ("Z", "Y", "X", "C"),
     (3, 12, 10, 1), "uint8", "lossless"),
]


@pytest.mark.parametrize("options, dims, shape, dtype, compression", SAMPLES)
def test_sample_shapes_read_back(tmp_path, options, dims, shape, dtype, compression):
    path = tmp_path / "s.vxq"
    result = _run("sample", str(path), *options)
    assert result.returncode == 0, result.stderr
    with vxq.ImageFile(path) as f:
        assert (f.dims, f.shape, str(f.dtype)) == (dims, shape, dtype)
        assert f.attributes.get("compressionType") == compression
        data = f.asarray()
        assert len(np.unique(data)) > 1  # pictures, not constant planes
        assert f.voxel_size.x == 0.325
        last = f.frame_metadata(f.frame_count - 1)["channels"][0]
        if "T" in dims:
            assert last["time"]["relativeTimeMs"] >= 2000.0 * (f.sizes["T"] - 1)
        if "P" in dims:
            xs = {f.frame_metadata(f.index(T=0, P=p, Z=0))["channels"][0]["position"]["stagePositionUm"][0]
                  for p in range(f.sizes["P"])}
            assert len(xs) == f.sizes["P"]
    if "S" not in dims:
        names = [entry["channel"]["name"] for entry in f.metadata["channels"]]
        assert names[:2] == ["DAPI", "GFP"][:len(names)]


def test_sample_streams_frame_by_frame(tmp_path):
    """Memory stays that of a few frames whatever the number of frames (NumPy's allocations
    are traced)."""
    from vxq._sample import write_sample

    frame_bytes = 64 * 64 * 2 * 2
    peaks = []
    for frames in (4, 40):
        tracemalloc.start()
        write_sample(str(tmp_path / f"s{frames}.vxq"), {"T": frames, "C": 2, "Y": 64, "X": 64})
        peaks.append(tracemalloc.get_traced_memory()[1])
        tracemalloc.stop()
    assert peaks[1] < peaks[0] + 4 * frame_bytes and peaks[1] < 40 * frame_bytes


def test_sample_frames_larger_than_a_band_stream_in_bands(tmp_path):
    """A raw frame goes to the file a band of rows at a time: memory stays far below the frame
    (NumPy's allocations are traced), and the bands join without a seam."""
    from vxq._sample import write_sample

    path = tmp_path / "wide.vxq"
    frame_bytes = 2048 * 2048 * 2 * 2
    tracemalloc.start()
    write_sample(str(path), {"T": 1, "C": 2, "Y": 2048, "X": 2048})
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    assert peak < frame_bytes / 2, f"{peak} bytes traced for a {frame_bytes}-byte frame"
    pixels = vxq.ImageFile(path).frame(0).astype(np.float64)
    steps = np.abs(np.diff(pixels, axis=0)).mean(axis=(1, 2))
    assert pixels.std() > 50 and steps.max() < 3 * np.median(steps), "a band differs from its neighbours"


@pytest.mark.parametrize("compression", [0, 2], ids=["zlib", "raw"])
def test_frames_written_in_bands_read_back_as_written_whole(tmp_path, compression):
    from containers import attributes_dic, frame_bytes, frame_pixels

    from vxq._sdk._native import ContainerWriter

    pixels = frame_pixels(3, 10, 7)
    lines = np.frombuffer(frame_bytes(pixels), np.uint8).reshape(7, -1)
    raw = {"Attributes_dic": attributes_dic(10, 7, frames=2, compression=compression),
           "Experiment_dic": {"uiNextLevelCount_u32": 0}, "Metadata_dic": {"dCalibration_dbl": 1.0},
           "TextInfo_dic": {"TextInfoItem_5_str": "bands"}}
    path = tmp_path / "bands.vxq"
    with ContainerWriter(path, raw) as writer:
        writer.add_frame_rows(0, [(4, lines[4:]), (0, lines[:1]), (1, lines[1:4])])  # any order
        for bad in ([(5, lines[:3])], [(0, lines[0])]):  # past the last row; not (rows, bytes)
            with pytest.raises(ValueError):
                writer.add_frame_rows(1, bad)
    np.testing.assert_array_equal(vxq.ImageFile(path).frame(0), pixels)


@pytest.mark.parametrize("options, message", [
    (("--shape", "T=1000,Y=70000,X=70000"), "the sample needs 26.7 TiB on disk"),
    (("--shape", "Y=300000,X=300000", "--compression", "zlib"), "is deflated whole in memory"),
    (("--shape", "T=100000,Z=100000,Y=1,X=1"), "more than a container counts"),
    (("--shape", "Y=1,X=800000000"), "more than a container's line can be"),
])
def test_sample_refuses_impossible_sizes_before_writing(tmp_path, options, message):
    path = tmp_path / "huge.vxq"
    result = _run("sample", str(path), *options)
    assert result.returncode == 1 and message in result.stderr and "Traceback" not in result.stderr
    assert "try " in result.stderr.lower() and not path.exists()


@pytest.mark.parametrize("options, message", [
    (("--shape", "T=0"), "every size must be at least 1"),
    (("--shape", "Q=3"), "--shape takes AXIS=SIZE items"),
    (("--shape", "T=two"), "the size must be a whole number"),
    (("--rgb", "--dtype", "uint16"), "--rgb samples are uint8"),
])
def test_sample_refuses_bad_options(tmp_path, options, message):
    result = _run("sample", str(tmp_path / "s.vxq"), *options)
    assert result.returncode == 1 and message in result.stderr and "Traceback" not in result.stderr
    assert _run("sample", str(tmp_path / "s.vxq"), "--dtype", "int3").returncode == 2


@pytest.fixture
def two_channels(tmp_path):
    path = tmp_path / "two.vxq"
    assert _run("sample", str(path), "--shape", "T=2,C=2,Y=32,X=48").returncode == 0
    return path


def _picture(path):
    from PIL import Image

    with Image.open(path) as picture:
        return picture.format, np.asarray(picture.convert("RGB"))


def test_preview_draws_the_channels_asked_for(two_channels, tmp_path):
    pytest.importorskip("PIL")
    out = tmp_path / "p.png"
    drawn = {}
    for index in ("", "C=0", "C=1", "T=1,C=0:2"):
        result = _run("preview", str(two_channels), str(out), *(("--index", index) if index else ()))
        assert result.returncode == 0, result.stderr
        drawn[index] = _picture(out)[1]
    # DAPI is drawn in blue, GFP in green
    assert drawn["C=0"][..., 2].any() and not drawn["C=0"][..., :2].any()
    assert drawn["C=1"][..., 1].any() and not drawn["C=1"][..., [0, 2]].any()
    assert drawn[""][..., 1:].any() and not np.array_equal(drawn[""], drawn["T=1,C=0:2"])


def test_preview_format_follows_the_name(two_channels, tmp_path):
    pytest.importorskip("PIL")
    for name, expected in (("p.jpg", "JPEG"), ("p.JPEG", "JPEG"), ("p.png", "PNG")):
        assert _run("preview", str(two_channels), str(tmp_path / name)).returncode == 0
        assert _picture(tmp_path / name)[0] == expected


@pytest.mark.parametrize("out, index, message", [
    ("p.gif", None, "a preview is written as PNG (.png) or JPEG (.jpg, .jpeg), not .gif"),
    ("p", None, "not a name without an extension"),
    ("p.png", "T=0:2", "--index T=0:2 selects 2 steps of axis T; a preview shows one frame: give one index, e.g. T=0"),
    ("p.png", "T=5", "--index T=5 selects nothing: axis T has 2 steps (0 to 1)"),
    ("p.png", "C=2", "--index C=2 selects nothing: axis C has 2 steps (0 to 1)"),
    ("p.png", "Z=0", "--index names axis Z, which"),
    ("p.png", "Y=0:4", "a preview shows whole frames"),
    ("p.png", "T=x", "bad range for axis T"),
])
def test_preview_refusals(two_channels, tmp_path, out, index, message):
    result = _run("preview", str(two_channels), str(tmp_path / out), *(("--index", index) if index else ()))
    assert result.returncode == 1 and message in result.stderr, result.stderr
    assert "Traceback" not in result.stderr and not (tmp_path / out).exists()


def test_export_selection_outside_the_file(two_channels, tmp_path):
    result = _run("export", str(two_channels), str(tmp_path / "o.ome.tif"), "--index", "T=5")
    assert result.returncode == 1 and "--index T=5 selects nothing: axis T has 2 steps (0 to 1)" in result.stderr


@pytest.fixture(scope="module")
def long_listing(tmp_path_factory):
    """A file whose listings are longer than a pipe holds."""
    path = tmp_path_factory.mktemp("long") / "long.vxq"
    assert _run("sample", str(path), "--shape", "T=3000,C=1,Y=2,X=2", "--dtype", "uint8").returncode == 0
    return path


@pytest.mark.parametrize("options, first", [
    (("--frames",), b"file: "),
    (("--table", "-"), b"frame,T,channel,"),
    (("--follow",), b"file: "),
])
def test_listings_into_a_closed_pipe_end_quietly_with_success(long_listing, options, first):
    process = subprocess.Popen([sys.executable, "-P", "-m", "vxq", "info", str(long_listing), *options],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert process.stdout.readline().startswith(first)
    process.stdout.close()  # as `| head -1` does
    stderr = process.stderr.read()
    assert process.wait(timeout=120) == 0
    assert stderr == b""


def test_frame_table_to_standard_output_is_the_csv_alone(long_listing, tmp_path):
    table = tmp_path / "frames.csv"
    assert _run("info", str(long_listing), "--table", str(table)).returncode == 0
    result = _run("info", str(long_listing), "--table", "-")
    assert result.returncode == 0 and result.stdout == table.read_text()
    refused = _run("info", str(long_listing), "--table", "-", "--frames")
    assert refused.returncode == 2 and "prints the frame table alone" in refused.stderr


def test_recover_refuses_an_existing_output(two_channels, tmp_path):
    data = two_channels.read_bytes()
    damaged = tmp_path / "cut.vxq"
    damaged.write_bytes(data[:len(data) - 3000])
    out = tmp_path / "out.vxq"
    out.write_bytes(b"keep me")
    result = _run("recover", str(damaged), str(out))
    assert result.returncode == 1 and "exists (use --overwrite to replace it)" in result.stderr
    assert out.read_bytes() == b"keep me"
    result = _run("recover", str(damaged), str(damaged), "--overwrite")
    assert result.returncode == 1 and "is the damaged file itself" in result.stderr
    assert _run("recover", str(damaged), str(out), "--overwrite").returncode == 0
    with vxq.ImageFile(out) as f:
        assert f.shape == (2, 32, 48, 2)
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".vxq")] == []


@pytest.mark.parametrize("make, expected", [
    (lambda p, tifffile: tifffile.imwrite(p, np.zeros((8, 8), np.uint8)), ", uncompressed"),
    (lambda p, tifffile: tifffile.imwrite(p, np.zeros((8, 8), np.uint16), compression="zlib"), ", deflate (lossless)"),
    (lambda p, tifffile: tifffile.imwrite(p, np.zeros((8, 8), np.uint8), bigtiff=True), ", uncompressed"),
    (lambda p, tifffile: __import__("PIL.Image").Image.fromarray(np.zeros((16, 16, 3), np.uint8)).save(
        p, compression="jpeg"), ", JPEG (lossy)"),
])
def test_info_names_the_tiff_compression(tmp_path, make, expected):
    tifffile = pytest.importorskip("tifffile")
    pytest.importorskip("PIL")
    path = tmp_path / "x.tif"
    make(str(path), tifffile)
    frame_line = _run("info", str(path)).stdout.splitlines()[2]
    assert frame_line.startswith("frame: ") and frame_line.endswith(expected)


def test_an_interrupted_sample_leaves_the_existing_file_as_it_was(tmp_path):
    import os
    import signal
    import time

    path = tmp_path / "keep.vxq"
    assert _run("sample", str(path), "--shape", "T=2,C=1,Y=8,X=8").returncode == 0
    before = path.read_bytes()
    process = subprocess.Popen([sys.executable, "-P", "-m", "vxq", "sample", str(path), "--overwrite", "--shape",
                                "T=20000,C=1,Y=256,X=256"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 60
    while not any(name.startswith(".vxq-export-") for name in os.listdir(tmp_path)):
        assert process.poll() is None and time.monotonic() < deadline, "the sample was not staged"
        time.sleep(0.01)
    time.sleep(0.2)  # some frames into the staged file
    process.send_signal(signal.SIGTERM)
    _, errors = process.communicate(timeout=60)
    assert process.returncode == 128 + signal.SIGTERM and b"Traceback" not in errors
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["keep.vxq"]


def test_sample_keeps_an_existing_file_and_rgb_means_uint8(tmp_path):
    target = tmp_path / "kept.vxq"
    target.write_bytes(b"mine")
    refused = _run("sample", str(target), "--shape", "C=1,Y=8,X=8")
    assert refused.returncode == 1 and "--overwrite" in refused.stderr and target.read_bytes() == b"mine"
    assert _run("sample", str(target), "--shape", "Y=8,X=8", "--rgb", "--overwrite").returncode == 0
    with vxq.ImageFile(target) as image:
        assert image.dtype == np.uint8 and image.sizes["S"] == 3
