"""One name per stage position in every output: the OME model's images, the OME-Zarr view and
export, xarray coordinates, bioio scenes, napari layers and an exported OME-TIFF read back."""
import subprocess
import sys

import pytest
from containers import attributes_dic, frame_pixels, item, level, metadata_dic, write

import vxq

ome_types = pytest.importorskip("ome_types")
zarr = pytest.importorskip("zarr")

TIME, XY = 1, 2


def positions_file(tmp_path, names):
    points = {item(k): {"dPosX_dbl": 10.0 * k, "dPosY_dbl": 5.0, "dPosZ_dbl": 0.0,
                        **({"pPosName_str": name} if name is not None else {})} for k, name in enumerate(names)}
    count = 2 * len(names)
    return write(tmp_path / "plate.vxq", attributes_dic(6, 4, frames=count),
                 experiment=level(TIME, 2, level(XY, len(names), Points_dic=points), dPeriod_dbl=100.0),
                 metadata=metadata_dic(["mono"]), frames=[frame_pixels(i, 6, 4) for i in range(count)])


def run(*args):
    return subprocess.run([sys.executable, "-P", "-m", "vxq", *map(str, args)], capture_output=True, text=True,
                          timeout=300)


@pytest.mark.parametrize("given, expected", [
    (["well 1", "well 2"], ["well 1", "well 2"]),
    ([None, None, None], ["P0", "P1", "P2"]),
    # an empty name is no name; a name given twice says which of the two it is
    (["A1", "", "A1"], ["A1 (P0)", "P1", "A1 (P2)"]),
])
def test_every_output_names_positions_alike(tmp_path, given, expected):
    path = positions_file(tmp_path, given)
    with vxq.ImageFile(path) as f:
        assert [image.name for image in f.ome_metadata().images] == expected
        assert list(f.to_xarray().coords["P"].values) == expected
        root = zarr.open_group(f.zarr_store(), mode="r")
        view_names = [root[str(p)].attrs["ome"]["multiscales"][0]["name"] for p in range(len(given))]
    assert view_names == [f"plate.vxq {name}" for name in expected]

    out = tmp_path / "plate.ome.zarr"
    assert run("export", path, out).returncode == 0
    exported = zarr.open_group(str(out), mode="r")
    assert [exported[str(p)].attrs["ome"]["multiscales"][0]["name"] for p in range(len(given))] == view_names
    xml = ome_types.from_xml((out / "OME" / "METADATA.ome.xml").read_text(encoding="utf-8"))
    assert [image.name for image in xml.images] == expected

    tiff = tmp_path / "plate.ome.tif"
    assert run("export", path, tiff).returncode == 0
    with vxq.ImageFile(tiff) as back:
        assert list(back.to_xarray().coords["P"].values) == expected
        assert [image.name for image in back.ome_metadata().images] == expected

    bioio = pytest.importorskip("bioio")
    assert bioio.BioImage(path).scenes == tuple(expected)


def test_second_position_loop_and_other_loops_are_told_apart(tmp_path):
    # T over two position loops (P, P1) over a custom loop (U): every image has its own name
    experiment = level(TIME, 1, level(XY, 2, level(XY, 2, level(7, 2), Points_dic={
        item(k): {"dPosX_dbl": float(k), "dPosY_dbl": 0.0, "dPosZ_dbl": 0.0} for k in range(2)}), Points_dic={
        item(k): {"dPosX_dbl": float(k), "dPosY_dbl": 0.0, "dPosZ_dbl": 0.0, "pPosName_str": "AB"[k]}
        for k in range(2)}))
    path = write(tmp_path / "nested.vxq", attributes_dic(4, 3, frames=8), experiment=experiment,
                 metadata=metadata_dic(["mono"]), frames=[frame_pixels(i, 4, 3) for i in range(8)])
    with vxq.ImageFile(path) as f:
        assert f.dims[:4] == ("T", "P", "P1", "U")
        assert [image.name for image in f.ome_metadata().images] == [
            f"{p}, P1_{q}, U{u}" for p in "AB" for q in range(2) for u in range(2)]
        assert list(f.to_xarray().coords["P1"].values) == ["P1_0", "P1_1"]


def test_napari_layers_carry_the_position_names(tmp_path):
    napari_vxq = pytest.importorskip("napari_vxq")
    path = positions_file(tmp_path, ["well 1", None])
    assert [kwargs["name"] for _, kwargs, _ in napari_vxq.read(path)] == [["mono [well 1]"], ["mono [P1]"]]
