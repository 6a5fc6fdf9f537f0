"""The napari reader plugin (napari-vxq): its manifest, the layer data of each file kind, and one
viewer under Xvfb that draws a two-channel file in both channel colours."""
import json
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import tiffbuilders as tb
from containers import attributes_dic, frame_pixels, item, level, metadata_dic, write

import vxq

napari_vxq = pytest.importorskip("napari_vxq")
pytest.importorskip("napari")

TIME, XY, ZSTACK = 1, 2, 4
RED, GREEN = 0x0000FF, 0x00FF00  # channel colours with red in the low byte


def two_channels(tmp_path, width=320, height=200):
    """T=2 over Z=3, channel "left" (red) bright on the left half, "right" (green) on the right."""
    frames = []
    for i in range(6):
        pixels = frame_pixels(i, width, height, 2) % 200
        pixels[:, width // 2:, 0] = 0
        pixels[:, : width // 2, 0] += 3000
        pixels[:, : width // 2, 1] = 0
        pixels[:, width // 2:, 1] += 3000
        frames.append(pixels)
    metadata = metadata_dic(["left", "right"], calibration=0.5)
    planes = metadata["sPicturePlanes_dic"]["sPlaneNew_dic"]
    planes[item(0)]["uiColor_u32"], planes[item(1)]["uiColor_u32"] = RED, GREEN
    experiment = level(TIME, 2, level(ZSTACK, 3, dZStep_dbl=2.0, dZLow_dbl=0.0, dZHigh_dbl=4.0), dPeriod_dbl=250.0)
    return write(tmp_path / "two.vxq", attributes_dic(width, height, components=2, frames=6), experiment=experiment,
                 metadata=metadata, frames=frames)


def rgb_file(tmp_path):
    pixels = frame_pixels(0, 300, 260, 3, dtype="u1")
    return write(tmp_path / "rgb.vxq", attributes_dic(300, 260, components=3, bits=8, frames=1),
                 metadata=metadata_dic(["Brightfield"], components=3), frames=[pixels])


def positions_file(tmp_path):
    points = {item(0): {"dPosX_dbl": 100.0, "dPosY_dbl": 20.0, "pPosName_str": "A1"},
              item(1): {"dPosX_dbl": 260.0, "dPosY_dbl": -40.0, "pPosName_str": "B2"}}
    return write(tmp_path / "positions.vxq", attributes_dic(64, 48, frames=2),
                 experiment=level(XY, 2, Points_dic=points), metadata=metadata_dic(["mono"], calibration=1.5),
                 frames=[frame_pixels(i, 64, 48) for i in range(2)])


def tiff_file(tmp_path):
    """A TIFF with the private tags: a time loop of two frames of three components."""
    frames = [(np.arange(24, dtype=np.uint8).reshape(4, 6) * (seed + 1)) for seed in range(6)]
    directories = [tb.image(6, 4, 8, strips=[f.tobytes()]) for f in frames]
    directories[-1]["tags"][tb.KIV_DATA] = (tb.BYTE, tb.flat_blob([("ExperimentTiffV1_0", tb.lite_time_loop(2))]))
    directories[-1]["tags"][tb.KIV_COMP_PLANES] = (tb.DOUBLE, [3.0])
    path = tmp_path / "sequence.tif"
    path.write_bytes(tb.tiff(directories))
    return path


def manifest_file(tmp_path):
    tifffile = pytest.importorskip("tifffile")
    for i in range(3):
        tifffile.imwrite(tmp_path / f"frame{i}.tif", np.full((30, 20), 100 * (i + 1), dtype=np.uint16))
    attributes = {"widthPx": 20, "heightPx": 30, "componentCount": 1, "bitsPerComponentInMemory": 16,
                  "bitsPerComponentSignificant": 16, "sequenceCount": 3}
    manifest = {"attributes": attributes, "frames": [{"files": [f"frame{i}.tif"]} for i in range(3)]}
    path = tmp_path / "set.json"
    path.write_text(json.dumps(manifest))
    return path


def colour_of(layer_kwargs, c):
    colormap = layer_kwargs["colormap"][c]
    return tuple(np.round(np.asarray(colormap.colors)[-1][:3] * 255).astype(int))


def test_manifest_validates_with_its_imports():
    result = subprocess.run([sys.executable, "-m", "npe2", "validate", "--imports", "napari-vxq"],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr


def test_reader_declines_what_vxq_cannot_read(tmp_path):
    (tmp_path / "settings.json").write_text(json.dumps({"theme": "dark"}))
    (tmp_path / "photo.png").write_bytes(b"\x89PNG\r\n")
    for name in ("settings.json", "photo.png", "missing.vxq"):
        assert napari_vxq.get_reader(str(tmp_path / name)) is None, name
    assert napari_vxq.get_reader(str(manifest_file(tmp_path))) is not None


@pytest.mark.parametrize("in_memory", [True, False])
def test_two_channel_stack_gives_one_coloured_layer_per_channel(tmp_path, in_memory):
    path = two_channels(tmp_path)
    [(data, kwargs, kind)] = napari_vxq.read(path, in_memory=in_memory)
    assert kind == "image" and kwargs["channel_axis"] == 1 and kwargs["multiscale"]
    assert kwargs["name"] == ["left", "right"]
    assert [colour_of(kwargs, c) for c in range(2)] == [(255, 0, 0), (0, 255, 0)]
    assert kwargs["scale"] == [[250.0, 2.0, 0.5, 0.5]] * 2
    assert kwargs["units"] == [["millisecond", "micrometer", "micrometer", "micrometer"]] * 2
    assert kwargs["axis_labels"] == [["t", "z", "y", "x"]] * 2
    for key in ("contrast_limits", "translate", "metadata", "blending"):
        assert len(kwargs[key]) == 2, key
    assert kwargs["metadata"][1]["channel"] == "right" and kwargs["metadata"][0]["metadata"]["channels"]
    assert [level.shape for level in data] == [(2, 2, 3, 200, 320), (2, 2, 3, 100, 160)]
    assert all(isinstance(level, np.ndarray) == in_memory for level in data)
    with vxq.ImageFile(path) as f:
        expected = f.asarray()  # T, Z, Y, X, C
        assert np.array_equal(np.asarray(data[0]), np.moveaxis(expected, 4, 1))
        reduced = f._reduced(f.index(T=1, Z=2), 160, 100)
        assert np.array_equal(np.asarray(data[1][1, :, 2]), np.moveaxis(reduced, 2, 0))
        middle = f._reduced(f.index(T=1, Z=0), 160, 100)  # frame 3 of 6
    for c, (low, high) in enumerate(kwargs["contrast_limits"]):
        assert middle[:, :, c].min() <= low < high <= middle[:, :, c].max()


def test_rgb_file_is_one_rgb_layer_in_red_green_blue_order(tmp_path):
    path = rgb_file(tmp_path)
    [(data, kwargs, _)] = napari_vxq.read(path)
    assert kwargs["rgb"] is True and kwargs["name"] == "Brightfield" and kwargs["multiscale"]
    assert [level.shape for level in data] == [(260, 300, 3), (130, 150, 3)]
    with vxq.ImageFile(path) as f:
        # Samples as the public API gives them (red, green, blue), never reordered here.
        assert np.array_equal(np.asarray(data[0]), f.frame(0)[:, :, 0])
    tifffile = pytest.importorskip("tifffile")
    rgb = np.random.default_rng(3).integers(0, 255, (260, 300, 3), dtype=np.uint8)
    tifffile.imwrite(tmp_path / "rgb.tif", rgb, photometric="rgb")
    [(data, kwargs, _)] = napari_vxq.read(tmp_path / "rgb.tif")
    assert kwargs["rgb"] is True and np.array_equal(np.asarray(data[0]), rgb)


def test_positions_are_layer_sets_placed_by_the_stage(tmp_path):
    path = positions_file(tmp_path)
    layers = napari_vxq.read(path)
    assert [kwargs["name"] for _, kwargs, _ in layers] == [["mono [A1]"], ["mono [B2]"]]
    assert [kwargs["translate"] for _, kwargs, _ in layers] == [[[20.0, 100.0]], [[-40.0, 260.0]]]
    assert [kwargs["metadata"][0]["position"] for _, kwargs, _ in layers] == [{"P": 0}, {"P": 1}]
    with vxq.ImageFile(path) as f:
        for p, (data, kwargs, _) in enumerate(layers):
            assert kwargs["scale"] == [[1.5, 1.5]]
            assert np.array_equal(data[0], f.frame(f.index(P=p))[:, :, 0])


def test_tiff_with_private_tags_and_manifest_open_as_layers(tmp_path):
    # The TIFF's frames have three components in one channel: an RGB layer.
    path = tiff_file(tmp_path)
    [(data, kwargs, _)] = napari_vxq.get_reader(str(path))(str(path))
    assert kwargs["rgb"] is True and kwargs["axis_labels"] == ["t", "y", "x"] and data.shape == (2, 4, 6, 3)
    with vxq.ImageFile(path) as f:
        assert np.array_equal(data, f.asarray()[:, :, :, 0])
    path = manifest_file(tmp_path)
    [(data, kwargs, _)] = napari_vxq.get_reader(str(path))(str(path))
    assert data.shape == (3, 1, 30, 20) and len(kwargs["name"]) == len(kwargs["colormap"]) == 1
    with vxq.ImageFile(path) as f:
        assert np.array_equal(data, np.moveaxis(f.asarray(), -1, 1))


def test_size_setting_chooses_lazy_or_in_memory(tmp_path, monkeypatch):
    path = two_channels(tmp_path)
    monkeypatch.setattr(napari_vxq.settings, "in_memory_bytes", 1024)
    [(data, _, _)] = napari_vxq.read(path)
    assert not isinstance(data[0], np.ndarray)
    monkeypatch.setattr(napari_vxq.settings, "in_memory_bytes", 2**30)
    [(data, _, _)] = napari_vxq.read(path)
    assert isinstance(data[0], np.ndarray)


_VIEWER = textwrap.dedent("""
    import sys
    import napari
    from PIL import Image

    viewer = napari.Viewer(show=True)
    layers = viewer.open(sys.argv[1], plugin="napari-vxq")
    print(len(layers), [layer.name for layer in layers])
    shot = viewer.screenshot(canvas_only=True, flash=False)
    Image.fromarray(shot).save(sys.argv[2])
    viewer.close()
""")


@pytest.mark.skipif(shutil.which("xvfb-run") is None, reason="needs xvfb-run")
def test_viewer_shows_both_channel_colours(tmp_path):
    path = two_channels(tmp_path)
    shot = tmp_path / "shot.png"
    env = dict(os.environ, QT_QPA_PLATFORM="xcb", QT_API="pyqt6")
    result = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1024x768x24", sys.executable, "-P", "-c", _VIEWER,
                             str(path), str(shot)], capture_output=True, text=True, timeout=300, env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines()[-1] == "2 ['left', 'right']"
    from PIL import Image

    pixels = np.asarray(Image.open(shot).convert("RGB")).astype(int)
    red, green, blue = pixels[..., 0], pixels[..., 1], pixels[..., 2]
    reddish = (red > 100) & (green < 40) & (blue < 40)
    greenish = (green > 100) & (red < 40) & (blue < 40)
    assert reddish.mean() > 0.02 and greenish.mean() > 0.02, (reddish.mean(), greenish.mean())
    # The red channel's half lies left of the green one's.
    assert np.nonzero(reddish)[1].mean() < np.nonzero(greenish)[1].mean()
