"""TIFF files without the private tags read through vxq.ImageFile as the stacks they are:
OME-TIFF (one file or several, several images as positions), ImageJ hyperstacks, plain
multi-page files, and the library's own OME-TIFF export read back."""
import subprocess
import sys

import numpy as np
import pytest
import tiffbuilders
from containers import attributes_dic, frame_pixels, item, level, metadata_dic, write

import vxq

tifffile = pytest.importorskip("tifffile")

TIME, XY, ZSTACK = 1, 2, 4


def ramp(shape, dtype):
    values = np.arange(int(np.prod(shape)), dtype=np.int64) * 7 - 500
    if np.dtype(dtype).kind == "u":
        values = values % np.iinfo(dtype).max
    return values.astype(dtype).reshape(shape)


def test_ome_tiff_from_tifffile(tmp_path):
    data = ramp((4, 5, 2, 16, 20), np.uint16)  # T, Z, C, Y, X
    planes = {"DeltaT": [float(t) * 1.5 for t in range(4) for _ in range(5) for _ in range(2)],
              "PositionZ": [float(z) for _ in range(4) for z in range(5) for _ in range(2)]}
    path = tmp_path / "stack.ome.tif"
    tifffile.imwrite(path, data, compression="zlib", metadata={
        "axes": "TZCYX", "PhysicalSizeX": 0.2, "PhysicalSizeY": 0.3, "PhysicalSizeZ": 1.5, "PhysicalSizeZUnit": "µm",
        "TimeIncrement": 1.5, "TimeIncrementUnit": "s", "Channel": {"Name": ["DAPI", "GFP"],
                                                                     "Color": [-16776961, 16711935]},
        "Plane": planes})
    with vxq.ImageFile(path) as f:
        assert f.dims == ("T", "Z", "Y", "X", "C") and f.shape == (4, 5, 16, 20, 2)
        assert f.voxel_size == (0.2, 0.3, 1.5)
        assert f.channel_names == ["DAPI", "GFP"]
        assert f.metadata["channels"][0]["channel"]["colorRGB"] == 0x0000FF  # red, red in the low byte
        assert f._reader._use_library  # deflate pages through the library's TIFF device
        np.testing.assert_array_equal(f.asarray(), np.moveaxis(data, 2, -1))
        np.testing.assert_array_equal(f[2, 3, 4:9, 5:11], np.moveaxis(data[2, 3, :, 4:9, 5:11], 0, -1))
        np.testing.assert_array_equal(f.to_dask().compute(), np.moveaxis(data, 2, -1))
        assert f.frame_metadata(f.index(T=3, Z=2))["channels"][1]["time"]["relativeTimeMs"] == 4500.0
        coords = f.to_xarray().coords
        np.testing.assert_array_equal(coords["T"].values, [0.0, 1500.0, 3000.0, 4500.0])
        np.testing.assert_array_equal(coords["Z"].values, [0.0, 1.0, 2.0, 3.0, 4.0])
        assert f.thumbnail(0, 10).shape == (8, 10, 2)


def test_imagej_hyperstack_and_plain_pages(tmp_path):
    data = ramp((3, 4, 2, 10, 12), np.uint8)  # T, Z, C, Y, X
    path = tmp_path / "hyper.tif"
    tifffile.imwrite(path, data, imagej=True, resolution=(1 / 0.25, 1 / 0.25),
                     metadata={"axes": "TZCYX", "spacing": 2.0, "unit": "um", "finterval": 0.5})
    with vxq.ImageFile(path) as f:
        assert f.dims == ("T", "Z", "Y", "X", "C") and f.sizes["C"] == 2
        assert f.voxel_size == (0.25, 0.25, 2.0)
        np.testing.assert_array_equal(f.asarray(), np.moveaxis(data, 2, -1))
        assert f.frame_metadata(f.index(T=2, Z=0))["channels"][0]["time"]["relativeTimeMs"] == 1000.0
    pages = ramp((6, 8, 9), np.uint16)
    plain = tmp_path / "pages.tif"
    with tifffile.TiffWriter(plain) as tif:
        for page in pages:
            tif.write(page, metadata=None, resolution=(4.0, 4.0), resolutionunit="CENTIMETER")
    with vxq.ImageFile(plain) as f:
        assert f.dims == ("T", "Y", "X", "C") and f.frame_count == 6
        assert f.voxel_size.x == 2500.0 and f.voxel_size.z is None
        np.testing.assert_array_equal(f.asarray()[..., 0], pages)
        assert f.experiment[0]["type"] == "TimeLoop"


@pytest.mark.parametrize("labels, names", [
    (["DAPI", "GFP"] * 6, ["DAPI", "GFP"]),  # a label per channel, on each of its slices
    ([f"t{t}z{z}c{c}" for t in range(3) for z in range(2) for c in range(2)], ["C0", "C1"]),  # slice names
    (["DAPI", ""] * 6, ["DAPI", "C1"]),
])
def test_imagej_slice_labels_name_channels(tmp_path, labels, names):
    path = tmp_path / "labels.tif"
    tifffile.imwrite(path, ramp((3, 2, 2, 4, 5), np.uint8), imagej=True, metadata={"axes": "TZCYX", "Labels": labels})
    with vxq.ImageFile(path) as f:
        assert f.channel_names == names


@pytest.mark.parametrize("dtype, photometric, library", [
    (np.int16, "minisblack", True),
    (np.int32, "minisblack", True),
    (np.float32, "minisblack", True),
    (np.float64, "minisblack", False),  # no such sample size in the library: tifffile reads it
    (np.uint8, "rgb", True),  # the library gives red, green, blue as tifffile does
    (np.uint8, "rgb planes", True),
])
def test_sample_formats(tmp_path, dtype, photometric, library):
    shape = (3, 6, 7, 3) if photometric.startswith("rgb") else (3, 6, 7)
    data = ramp(shape, dtype)
    path = tmp_path / "samples.tif"
    if photometric == "rgb planes":
        tifffile.imwrite(path, np.moveaxis(data, -1, 1), photometric="rgb", planarconfig="separate",
                         metadata={"axes": "ZSYX"})
    else:
        tifffile.imwrite(path, data, photometric=photometric,
                         metadata={"axes": "ZYXS" if photometric == "rgb" else "ZYX"})
    with vxq.ImageFile(path) as f:
        assert f.dtype == np.dtype(dtype) and f._reader._use_library == library
        expected = data[:, :, :, None] if photometric.startswith("rgb") else data[..., None]
        np.testing.assert_array_equal(f.asarray(), expected)
        if np.dtype(dtype).kind == "i":
            assert f.asarray().min() < 0
    single = tmp_path / "signed.tif"
    tifffile.imwrite(single, np.array([[-3, 2], [1, -32768]], dtype=np.int16))
    with vxq.ImageFile(single) as f:
        assert f.dtype == np.int16 and f.frame(0)[1, 1, 0] == -32768


def test_several_images_and_several_files(tmp_path):
    path = tmp_path / "positions.ome.tif"
    images = [ramp((2, 3, 8, 9), np.uint16) + k for k in range(3)]  # Z, C, Y, X
    with tifffile.TiffWriter(path, ome=True) as tif:
        for k, image in enumerate(images):
            tif.write(image, metadata={"axes": "ZCYX", "Name": f"well {k}", "PhysicalSizeX": 0.5,
                                       "Plane": {"PositionX": [100.0 * k] * 6, "PositionY": [7.0] * 6}})
    with vxq.ImageFile(path) as f:
        assert f.dims == ("P", "Z", "Y", "X", "C") and f.sizes["P"] == 3
        np.testing.assert_array_equal(f.asarray(), np.moveaxis(np.stack(images), 2, -1))
        points = f.experiment[0]["parameters"]["points"]
        assert [p["name"] for p in points] == ["well 0", "well 1", "well 2"]
        assert [p["stagePositionUm"][0] for p in points] == [0.0, 100.0, 200.0]
    # One channel per file; the first file's OME-XML names both.
    ome_types = pytest.importorskip("ome_types")
    from ome_types import model

    channels = [ramp((4, 8, 9), np.uint8) + 10 * c for c in range(2)]  # T, Y, X
    uuids = ["urn:uuid:00000000-0000-0000-0000-00000000000%d" % c for c in range(2)]
    names = ["multi_c0.ome.tif", "multi_c1.ome.tif"]
    # Time fastest, so that each file's four pages are one run of planes.
    ome = model.OME(uuid=uuids[0], images=[model.Image(id="Image:0", pixels=model.Pixels(
        id="Pixels:0", dimension_order="XYTCZ", type="uint8", size_x=9, size_y=8, size_z=1, size_c=2, size_t=4,
        channels=[model.Channel(id=f"Channel:0:{c}", name=f"cam{c}", samples_per_pixel=1) for c in range(2)],
        tiff_data_blocks=[model.TiffData(first_c=c, ifd=0, plane_count=4,
                                         uuid=model.TiffData.UUID(value=uuids[c], file_name=names[c]))
                          for c in range(2)]))])
    for c in range(2):
        description = ome_types.to_xml(ome).encode() if c == 0 else None
        tifffile.imwrite(tmp_path / names[c], channels[c], photometric="minisblack", description=description,
                         metadata=None)
    with vxq.ImageFile(tmp_path / names[0]) as f:
        assert f.dims == ("T", "Y", "X", "C") and f.channel_names == ["cam0", "cam1"]
        np.testing.assert_array_equal(f.asarray(), np.stack(channels, axis=-1))


def run(*args):
    return subprocess.run([sys.executable, "-P", "-m", "vxq", *map(str, args)], capture_output=True, text=True,
                          timeout=300)


def test_own_export_reads_back(tmp_path):
    import struct

    planes = {item(i): {"sDescription_str": name, "uiCompCount_u32": 1, "uiColor_u32": color}
              for i, (name, color) in enumerate((("DAPI", 0xFF0000), ("GFP", 0x00FF00)))}
    metadata = {"dCalibration_dbl": 0.25, "bCalibrated_bol": True,
                "sPicturePlanes_dic": {"uiCount_u32": 2, "sPlaneNew_dic": planes}}
    experiment = level(TIME, 3, level(ZSTACK, 2, dZStep_dbl=0.5, dZLow_dbl=0.0, dZHigh_dbl=0.5), dPeriod_dbl=100.0)
    times = struct.pack("<6d", *(100.0 * i + 3.0 for i in range(6)))
    source = write(tmp_path / "source.vxq", attributes_dic(10, 7, components=2, frames=6), experiment=experiment,
                   metadata=metadata, frames=[frame_pixels(i, 10, 7, 2) for i in range(6)],
                   chunks=[("CustomData|AcqTimesCache!", times)])
    out = tmp_path / "back.ome.tif"
    assert run("export", source, out).returncode == 0
    with vxq.ImageFile(source) as original, vxq.ImageFile(out) as back:
        assert back.dims == original.dims and back.shape == original.shape
        np.testing.assert_array_equal(back.asarray(), original.asarray())
        assert back.voxel_size == original.voxel_size and back.channel_names == original.channel_names
        for i in range(original.frame_count):
            assert back.loop_indexes(i) == original.loop_indexes(i)
            assert (back.frame_metadata(i)["channels"][0]["time"]["relativeTimeMs"]
                    == original.frame_metadata(i)["channels"][0]["time"]["relativeTimeMs"])
    # Positions come back as positions.
    points = {item(i): {"dPosX_dbl": 10.0 * i, "dPosY_dbl": 0.0, "dPosZ_dbl": 0.0} for i in range(2)}
    source = write(tmp_path / "xy.vxq", attributes_dic(4, 3, frames=2), experiment=level(XY, 2, Points_dic=points),
                   metadata=metadata_dic(["a"]), frames=[frame_pixels(i, 4, 3) for i in range(2)])
    out = tmp_path / "xy.ome.tif"
    assert run("export", source, out).returncode == 0
    with vxq.ImageFile(source) as original, vxq.ImageFile(out) as back:
        assert back.dims == ("P", "Y", "X", "C") == original.dims
        np.testing.assert_array_equal(back.asarray(), original.asarray())
        assert [p["stagePositionUm"][0] for p in back.experiment[0]["parameters"]["points"]] == [0.0, 10.0]


CUSTOM = 7
START_JULIAN_DAY = 2460000.25


def nested_loops(loops, names):
    """The legacy experiment of `loops` ((axis, count), outermost first); positions 10 µm apart,
    named from `names` when it is given."""
    record = None
    for axis, count in reversed(loops):
        children = (record,) if record is not None else ()
        if axis == "T":
            record = level(TIME, count, *children, dPeriod_dbl=100.0)
        elif axis == "Z":
            record = level(ZSTACK, count, *children, dZStep_dbl=0.5, dZLow_dbl=0.0, dZHigh_dbl=0.5 * (count - 1))
        elif axis == "P":
            points = {item(k): {"dPosX_dbl": 10.0 * k, "dPosY_dbl": -4.0 * k, "dPosZ_dbl": 0.0,
                                **({"pPosName_str": names[k]} if names else {})} for k in range(count)}
            record = level(XY, count, *children, Points_dic=points)
        else:
            record = level(CUSTOM, count, *children)
    return record


@pytest.mark.parametrize("loops, channels, names, index", [
    ([("T", 3), ("P", 2), ("Z", 2)], 1, ["well 1", "well 2"], None),
    ([("T", 3), ("P", 2), ("Z", 2)], 2, None, None),
    ([("P", 2), ("T", 3)], 1, ["A1", "B1"], None),
    ([("Z", 2), ("T", 3)], 2, None, None),
    ([("T", 2), ("P", 2), ("U", 3)], 1, ["x", "y"], None),  # two loops split the images
    ([("T", 1), ("Z", 3)], 1, None, None),  # a loop of one step stays an axis
    ([("T", 4), ("P", 3), ("Z", 2)], 1, ["a", "b", "c"], "T=1:4:2,P=1:3"),
    ([("T", 2), ("Z", 5)], 1, None, "Z=0:5:2"),  # every other plane: twice the Z spacing
], ids=["TxPxZ", "TxPxZxC", "PxT", "ZxTxC", "TxPxU", "T1xZ", "TxPxZ-selection", "TxZ-every-other-plane"])
def test_export_reads_back_as_it_was(tmp_path, loops, channels, names, index):
    import struct

    import pandas.testing

    count = int(np.prod([n for _, n in loops]))
    metadata = metadata_dic([f"ch{c}" for c in range(channels)], components=channels)
    metadata["dTimeAbsolute_dbl"] = START_JULIAN_DAY
    times = struct.pack("<%dd" % count, *(100.0 * i + 3.25 for i in range(count)))
    source = write(tmp_path / "source.vxq", attributes_dic(5, 3, components=channels, frames=count),
                   experiment=nested_loops(loops, names), metadata=metadata,
                   frames=[frame_pixels(i, 5, 3, channels) for i in range(count)],
                   chunks=[("CustomData|AcqTimesCache!", times)])
    out = tmp_path / "back.ome.tif"
    result = run("export", source, out, *(("--index", index) if index else ()))
    assert result.returncode == 0, result.stderr
    picked = {}
    for item_text in (index or "").split(","):
        if item_text:
            axis, _, text = item_text.partition("=")
            picked[axis] = slice(*(int(v) for v in text.split(":")))
    ome_types = pytest.importorskip("ome_types")
    with tifffile.TiffFile(out) as tif:
        ome_types.validate_xml(tif.ome_metadata)
    with vxq.ImageFile(source) as original, vxq.ImageFile(out) as back:
        assert back.dims == original.dims == tuple(a for a, _ in loops) + ("Y", "X", "C")
        expected = original.to_xarray().isel(picked)
        assert back.sizes == dict(expected.sizes)
        np.testing.assert_array_equal(back.asarray(), expected.values)
        if "Z" in picked:
            assert back.voxel_size == original.voxel_size._replace(z=original.voxel_size.z * picked["Z"].step)
        else:
            assert back.voxel_size == original.voxel_size
        assert back.channel_names == original.channel_names
        coordinates = back.to_xarray().coords
        # a selection's times are those of its own first position, not the file's
        for axis in (a for a in expected.coords if index is None or a != "T"):
            np.testing.assert_array_equal(coordinates[axis].values, expected.coords[axis].values, err_msg=axis)
        steps = {axis: range(original.sizes[axis])[picked.get(axis, slice(None))] for axis, _ in loops}
        for i in range(back.frame_count):
            at = back.loop_indexes(i)
            source_frame = original.index(**{axis: steps[axis][k] for axis, k in at.items()})
            assert ([(e["time"], e["position"]) for e in back.frame_metadata(i)["channels"]]
                    == [(e["time"], e["position"]) for e in original.frame_metadata(source_frame)["channels"]])
        if index is None:
            assert [back.loop_indexes(i) for i in range(back.frame_count)] == [
                original.loop_indexes(i) for i in range(original.frame_count)]
            pandas.testing.assert_frame_equal(back.frame_table(), original.frame_table())
            if "P" in back.dims:
                assert back.experiment[back.dims.index("P")]["parameters"]["points"] == original.experiment[
                    original.dims.index("P")]["parameters"]["points"]

AS_PAGES = ("Z", "T", "Y", "X", "C")


@pytest.mark.parametrize("recorded, dims", [
    # a record that fits is followed, even for a loop of one step
    ({"U": {"type": "CustomLoop", "count": 1}, "Z": {"type": "ZStackLoop", "count": 2},
      "T": {"type": "TimeLoop", "count": 3}}, ("U",) + AS_PAGES),
    ({"P": {"type": "XYPosLoop", "count": 2}, "T": {"type": "TimeLoop", "count": 3}}, AS_PAGES),  # no such images
    ({"Z": {"type": "ZStackLoop", "count": 2}, "T": {"type": "TimeLoop", "count": 4}}, AS_PAGES),  # counts differ
    ({"Q": {"type": "CustomLoop", "count": 1}, "Z": {"type": "ZStackLoop", "count": 2},
      "T": {"type": "TimeLoop", "count": 3}}, AS_PAGES),  # an axis the loop kinds do not name so
    ({"Z": "not a loop", "T": {"type": "TimeLoop", "count": 3}}, AS_PAGES),
    # points that are not stage positions are left out, the loop is kept
    ({"P": {"type": "XYPosLoop", "count": 1, "points": [{"stagePositionUm": [1.0, "x", 3.0], "name": 7}]},
      "Z": {"type": "ZStackLoop", "count": 2}, "T": {"type": "TimeLoop", "count": 3}}, ("P",) + AS_PAGES),
])
def test_recorded_loops_are_followed_only_where_they_fit_the_pixels(tmp_path, recorded, dims):
    ome_types = pytest.importorskip("ome_types")
    import json

    from ome_types import model

    from vxq._ome import LOOPS_NAMESPACE

    data = ramp((2, 3, 4, 5), np.uint16)  # Z, T, Y, X, the pages in that order
    annotation = model.MapAnnotation(id="Annotation:0", namespace=LOOPS_NAMESPACE, value=model.Map(ms=[
        model.Map.M(k=axis, value=json.dumps(loop)) for axis, loop in recorded.items()]))
    ome = model.OME(images=[model.Image(id="Image:0", pixels=model.Pixels(
        id="Pixels:0", dimension_order="XYCTZ", type="uint16", size_x=5, size_y=4, size_z=2, size_c=1, size_t=3,
        channels=[model.Channel(id="Channel:0:0", samples_per_pixel=1)],
        tiff_data_blocks=[model.TiffData(ifd=0, plane_count=6)]),
        annotation_refs=[model.AnnotationRef(id="Annotation:0")])],
        structured_annotations=model.StructuredAnnotations(map_annotations=[annotation]))
    path = tmp_path / "recorded.ome.tif"
    tifffile.imwrite(path, data, photometric="minisblack", description=ome_types.to_xml(ome).encode(), metadata=None)
    with vxq.ImageFile(path) as f:
        assert f.dims == dims
        np.testing.assert_array_equal(f.asarray().reshape(data.shape), data)
        if "P" in dims:
            assert f.experiment[0]["parameters"]["points"] == [{"stagePositionUm": [0.0, 0.0, 0.0]}]


def test_bioio_reads_a_tiff_stack(tmp_path):
    bioio = pytest.importorskip("bioio")
    data = ramp((3, 2, 6, 8), np.uint16)  # T, C, Y, X
    path = tmp_path / "bio.ome.tif"
    tifffile.imwrite(path, data, metadata={"axes": "TCYX", "PhysicalSizeX": 0.4, "PhysicalSizeY": 0.4,
                                           "Channel": {"Name": ["a", "b"]}})
    image = bioio.BioImage(path)
    assert image.dims.T == 3 and image.dims.C == 2
    assert image.physical_pixel_sizes.X == 0.4 and list(image.channel_names) == ["a", "b"]
    np.testing.assert_array_equal(image.get_image_data("TCYX"), data)


def test_a_page_tifffile_cannot_decode_is_the_library_error(tmp_path):
    # One-bit samples go through tifffile; rows per strip 0 makes it divide by zero.
    path = tmp_path / "damaged.tif"
    path.write_bytes(tiffbuilders.tiff([tiffbuilders.image(4, 2, 1, strips=[bytes(8)], rows_per_strip=0)]))
    with vxq.ImageFile(path) as f, pytest.raises(vxq.VxqError, match=r"damaged\.tif: page 0 cannot be decoded"):
        f.frame(0)
