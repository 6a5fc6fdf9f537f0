"""The command line's export, preview and info --frames, and the bioio plugin."""
import os
import struct
import subprocess
import sys
import tracemalloc

import numpy as np
import pytest
from containers import attributes_dic, frame_pixels, level, metadata_dic, time_z_experiment, write, write_time_z_stack

import vxq
from vxq import cli

tifffile = pytest.importorskip("tifffile")

TIME = 1


@pytest.fixture
def sample(tmp_path):
    """T=3 over Z=2 (0.5 um steps), two channels of 600 x 300 16-bit pixels at 0.25 um, 100 ms period."""
    return write_time_z_stack(tmp_path / "sample.vxq")


def run(*args):
    return subprocess.run([sys.executable, "-P", "-m", "vxq", *map(str, args)], capture_output=True, text=True,
                          timeout=300)


def test_ome_tiff_round_trip(sample, tmp_path):
    out = tmp_path / "out.ome.tif"
    result = run("export", sample, out)
    assert result.returncode == 0, result.stderr
    expected = vxq.imread(sample)  # T, Z, Y, X, C
    with tifffile.TiffFile(out) as tif:
        series = tif.series[0]
        assert series.axes == "TZCYX"
        assert np.array_equal(series.asarray(), np.moveaxis(expected, 4, 2))
        ome = tif.ome_metadata
    for text in ('PhysicalSizeX="0.25"', 'PhysicalSizeY="0.25"', 'TimeIncrement="100.0"', 'Name="DAPI"',
                 'Name="GFP"'):
        assert text in ome


def test_ome_zarr_round_trip(sample, tmp_path):
    zarr = pytest.importorskip("zarr")
    pytest.importorskip("ome_zarr")
    out = tmp_path / "out.ome.zarr"
    result = run("export", sample, out, "--quiet")
    assert result.returncode == 0, result.stderr
    root = zarr.open_group(str(out), mode="r")
    attrs = dict(root.attrs)
    multiscale = (attrs.get("ome") or attrs)["multiscales"][0]
    assert [a["name"] for a in multiscale["axes"]] == ["t", "c", "z", "y", "x"]
    scales = [d["coordinateTransformations"][0]["scale"] for d in multiscale["datasets"]]
    assert scales[0] == [100.0, 1.0, 0.5, 0.25, 0.25] or scales[0][:2] == [100.0, 1.0]
    assert scales[1][3:] == [0.5, 0.5]
    assert [c["label"] for c in (attrs.get("ome") or attrs)["omero"]["channels"]] == ["DAPI", "GFP"]
    with vxq.ImageFile(sample) as f:
        expected = f.asarray()
        level0 = root["0"][...]
        assert root["0"].chunks == (1, 2, 1, 300, 600)
        assert np.array_equal(level0, np.moveaxis(expected, 4, 1).transpose(0, 1, 2, 3, 4))
        level1 = root["1"][...]
        assert level1.shape == (3, 2, 2, 150, 300)
        for t in range(3):
            for z in range(2):
                reduced = f._reduced(f.index(T=t, Z=z), 300, 150)
                assert np.array_equal(level1[t, :, z], np.moveaxis(reduced, 2, 0))
        assert len(multiscale["datasets"]) == 3  # 300 x 600, 150 x 300, 75 x 150


def test_index_selects_a_sub_range(sample, tmp_path):
    out = tmp_path / "part.ome.tif"
    assert run("export", sample, out, "--index", "T=1:3,Z=1,C=1").returncode == 0
    expected = vxq.imread(sample)[1:3, 1:2, :, :, 1:2]
    with tifffile.TiffFile(out) as tif:
        series = tif.series[0]
        assert series.get_shape(False)[:5] == (2, 1, 1, 300, 600) and series.get_axes(False)[:5] == "TZCYX"
        assert np.array_equal(series.asarray().reshape(2, 1, 1, 300, 600), np.moveaxis(expected, 4, 2))


@pytest.mark.parametrize("index", ["Q=1", "T=5", "T=a:b", "T=1,T=2"])
def test_bad_index_is_a_clean_failure(sample, tmp_path, index):
    result = run("export", sample, tmp_path / "x.ome.tif", "--index", index)
    assert result.returncode == 1 and result.stderr.startswith("vxq: ")
    assert not (tmp_path / "x.ome.tif").exists()


def test_existing_output_and_unreadable_input(sample, tmp_path):
    out = tmp_path / "out.ome.tif"
    out.write_bytes(b"keep me")
    result = run("export", sample, out)
    assert result.returncode == 1 and "--overwrite" in result.stderr and out.read_bytes() == b"keep me"
    assert run("export", sample, out, "--overwrite").returncode == 0
    assert tifffile.TiffFile(out).series[0].shape[0] == 3
    bad = tmp_path / "bad.vxq"
    bad.write_bytes(b"\0" * 5000)
    result = run("export", bad, tmp_path / "bad.ome.tif")
    assert result.returncode == 1 and result.stderr.startswith("vxq: ")
    assert run("export").returncode == 2


@pytest.mark.parametrize("suffix", [".ome.tif", ".ome.zarr"])
@pytest.mark.parametrize("failure", [RuntimeError("frame cannot be decoded"), KeyboardInterrupt()])
def test_failed_export_leaves_nothing(sample, tmp_path, monkeypatch, suffix, failure):
    pytest.importorskip("ome_zarr")
    real_frame = vxq.ImageFile.frame
    calls = []

    def failing_frame(self, index):
        calls.append(index)
        if len(calls) == 3:
            raise failure
        return real_frame(self, index)

    monkeypatch.setattr(vxq.ImageFile, "frame", failing_frame)
    out = tmp_path / ("out" + suffix)
    status = cli.main(["export", str(sample), str(out), "--quiet"])
    assert status == (130 if isinstance(failure, KeyboardInterrupt) else 1)
    assert sorted(os.listdir(tmp_path)) == ["sample.vxq"]


@pytest.mark.parametrize("suffix", [".ome.tif", ".ome.zarr"])
def test_export_memory_stays_within_a_few_frames(tmp_path, suffix):
    pytest.importorskip("ome_zarr")
    frames = 200
    frame = frame_pixels(0, 256, 256, 2)
    path = write(tmp_path / "long.vxq", attributes_dic(256, 256, components=2, frames=frames),
                 experiment=level(TIME, frames, dPeriod_dbl=10.0), metadata=metadata_dic(["a", "b"]),
                 frames=[frame] * frames)
    frame_bytes = frame.nbytes
    budget = 8 * frame_bytes + 8 * 2**20
    assert frames * frame_bytes > 4 * budget
    # A one-frame export first, so that the libraries the export imports are not counted.
    small = write(tmp_path / "small.vxq", attributes_dic(4, 4, components=2, frames=1),
                  metadata=metadata_dic(["a", "b"]), frames=[frame_pixels(0, 4, 4, 2)])
    assert cli.main(["export", str(small), str(tmp_path / ("small" + suffix)), "--quiet"]) == 0
    tracemalloc.start()
    try:
        assert cli.main(["export", str(path), str(tmp_path / ("out" + suffix)), "--quiet"]) == 0
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < budget, f"peak {peak / 2**20:.1f} MiB over a budget of {budget / 2**20:.1f} MiB"


def test_preview(sample, tmp_path):
    image_module = pytest.importorskip("PIL.Image")
    out = tmp_path / "p.png"
    result = run("preview", sample, out, "--size", "120", "--index", "T=2,Z=1")
    assert result.returncode == 0, result.stderr
    picture = np.asarray(image_module.open(out))
    assert picture.shape == (60, 120, 3)
    assert picture.std() > 0 and picture.max() > 200
    assert run("preview", sample, out, "--size", "5000").returncode == 0
    assert np.asarray(image_module.open(out)).shape == (300, 600, 3)


def test_preview_of_an_rgb_file_keeps_its_colours(tmp_path):
    pytest.importorskip("PIL")
    from vxq._preview import preview_image

    pixels = np.zeros((4, 6, 3), dtype=np.uint8)
    pixels[..., 0] = 10   # blue in memory
    pixels[..., 2] = 200  # red in memory
    path = write(tmp_path / "rgb.vxq", attributes_dic(6, 4, components=3, bits=8, frames=1),
                 metadata=metadata_dic(["RGB"], components=3), frames=[pixels])
    with vxq.ImageFile(path) as f:
        picture = preview_image(f, {}, 6)
    assert picture.shape == (4, 6, 3) and tuple(picture[0, 0]) == (200, 0, 10)


def test_info_frames_and_damaged_files(sample, tmp_path):
    times = struct.pack("<6d", *(100.0 * i for i in range(6)))
    path = write(tmp_path / "timed.vxq", attributes_dic(8, 4, components=1, frames=6),
                 experiment=time_z_experiment(),
                 metadata=metadata_dic(["a"]), frames=[frame_pixels(i, 8, 4) for i in range(6)],
                 chunks=[("CustomData|AcqTimesCache!", times)])
    result = run("info", path, "--frames")
    assert result.returncode == 0, result.stderr
    lines = [line for line in result.stdout.splitlines() if line.startswith("frame ") and ":" in line]
    assert len(lines) == 6
    assert lines[3].startswith("frame 3: T=1 Z=1, time 300 ms, stage (")
    damaged = tmp_path / "damaged.vxq"
    data = bytearray(sample.read_bytes())
    data[4096:4096 + 2000] = b"\x5a" * 2000
    damaged.write_bytes(bytes(data))
    result = run("info", damaged)
    assert result.returncode == 1 and result.stderr.startswith("vxq: ") and "None" not in result.stdout


def test_bioio_plugin(sample):
    bioio = pytest.importorskip("bioio")
    image = bioio.BioImage(sample)
    assert image.dims.order == "TCZYX" and image.shape == (3, 2, 2, 300, 600)
    assert image.physical_pixel_sizes.X == 0.25 and image.physical_pixel_sizes.Y == 0.25
    assert list(image.channel_names) == ["DAPI", "GFP"]
    assert np.array_equal(image.dask_data.compute(), np.moveaxis(vxq.imread(sample), 4, 1))
    with vxq.ImageFile(sample) as f:
        documents = {"attributes": f.attributes, "experiment": f.experiment, "metadata": f.metadata,
                     "text_info": f.text_info}
    assert image.metadata == documents
    assert image.xarray_dask_data.attrs["unprocessed"] == documents


def test_bioio_plugin_depends_on_bioio():
    from importlib.metadata import requires

    names = {requirement.split(">")[0].split("[")[0].strip() for requirement in requires("bioio-vxq") or ()}
    assert {"bioio", "bioio-base", "vxq"} <= names
