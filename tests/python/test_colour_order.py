"""RGB files give red, green, blue through every public path (the reader of the lower-level
interface keeps the library's blue, green, red), for containers, TIFF files and manifests."""
import json

import numpy as np
import pytest
from containers import attributes_dic, level, metadata_dic, write

import vxq
from vxq._sdk.latest import VXQReader

tifffile = pytest.importorskip("tifffile")

WIDTH, HEIGHT = 12, 10


def rgb_planes(count, dtype):
    """Frames whose three samples differ everywhere, so any reordering shows."""
    rng = np.random.default_rng(7)
    top = np.iinfo(dtype).max
    return [rng.integers(0, top, (HEIGHT, WIDTH, 3), endpoint=True).astype(dtype) for _ in range(count)]


def container(tmp_path, dtype, compression):
    """Frames stored blue, green, red, as the library stores colour."""
    stored = rgb_planes(2, dtype)
    bits = np.dtype(dtype).itemsize * 8
    path = write(tmp_path / "rgb.vxq", attributes_dic(WIDTH, HEIGHT, components=3, bits=bits, frames=2,
                                                      compression=compression),
                 experiment=level(1, 2), metadata=metadata_dic(["RGB"], components=3), frames=stored)
    with VXQReader(str(path)) as reader:
        library = [reader._image(i) for i in range(2)]
    # The reader's order is the stored one.
    assert np.array_equal(library[0].reshape(HEIGHT, WIDTH, 3), stored[0])
    return path, [frame.reshape(HEIGHT, WIDTH, 3)[..., ::-1] for frame in library]


def tiff(tmp_path, dtype):
    """An RGB TIFF stores red, green, blue; the library reads it as blue, green, red."""
    [rgb] = rgb_planes(1, dtype)
    path = tmp_path / "rgb.tif"
    tifffile.imwrite(path, rgb, photometric="rgb")
    with VXQReader(str(path)) as reader:
        library = reader._image(0).reshape(HEIGHT, WIDTH, 3)
    assert np.array_equal(library[..., ::-1], rgb)
    return path, [rgb]


def manifest(tmp_path, dtype):
    planes = rgb_planes(2, dtype)
    for i, plane in enumerate(planes):
        tifffile.imwrite(tmp_path / f"frame{i}.tif", plane, photometric="rgb")
    bits = np.dtype(dtype).itemsize * 8
    attributes = {"widthPx": WIDTH, "heightPx": HEIGHT, "componentCount": 3, "bitsPerComponentInMemory": bits,
                  "bitsPerComponentSignificant": bits, "sequenceCount": 2}
    document = {"attributes": attributes, "frames": [{"files": [f"frame{i}.tif"]} for i in range(2)]}
    path = tmp_path / "rgb.json"
    path.write_text(json.dumps(document))
    expected = []
    for i in range(2):
        with VXQReader(str(tmp_path / f"frame{i}.tif")) as reader:
            expected.append(reader._image(0).reshape(HEIGHT, WIDTH, 3)[..., ::-1])
    assert np.array_equal(expected[1], planes[1])
    return path, expected


FILES = {
    "container raw 8-bit": lambda tmp_path: container(tmp_path, np.uint8, 2),
    "container zlib 16-bit": lambda tmp_path: container(tmp_path, np.uint16, 0),
    "TIFF 8-bit": lambda tmp_path: tiff(tmp_path, np.uint8),
    "TIFF 16-bit": lambda tmp_path: tiff(tmp_path, np.uint16),
    "manifest 8-bit": lambda tmp_path: manifest(tmp_path, np.uint8),
}


def frames_of(array, f):
    """Frames of a whole-file array with axes f.dims, in frame order, as (Y, X, 3)."""
    loops = len(f.dims) - 4
    flat = np.asarray(array).reshape((-1,) + array.shape[loops:])
    return [flat[i][:, :, 0, :] for i in range(f.frame_count)]


def exported_tiff(path, f, tmp_path):
    out = tmp_path / "out.ome.tif"
    _export(f, out)
    pages = tifffile.imread(out)
    return [pages.reshape((-1, HEIGHT, WIDTH, 3))[i] for i in range(f.frame_count)]


def exported_zarr(path, f, tmp_path):
    import zarr

    out = tmp_path / "out.ome.zarr"
    _export(f, out)
    group = zarr.open_group(str(out), mode="r")
    axes = [axis["name"] for axis in group.attrs["ome"]["multiscales"][0]["axes"]]
    # The three samples are NGFF channels: move "c" last.
    channels_last = np.moveaxis(group["0"][...], axes.index("c"), -1)
    return [channels_last.reshape((-1, HEIGHT, WIDTH, 3))[i] for i in range(f.frame_count)]


def _export(f, out):
    from vxq._export import export
    from vxq._selection import Selection

    export(f, Selection(f, {}), str(out))


@pytest.mark.parametrize("kind", FILES)
def test_every_public_path_gives_red_green_blue(kind, tmp_path):
    xr = pytest.importorskip("xarray")
    path, expected = FILES[kind](tmp_path)
    with vxq.ImageFile(path) as f:
        count = f.frame_count
        assert f.dims[-1] == "S" and f.shape[-2:] == (1, 3)
        xarray_view = f.to_xarray()
        assert list(xarray_view.coords["S"].values) == ["R", "G", "B"]
        paths = {
            "frame": [f.frame(i)[:, :, 0] for i in range(count)],
            "asarray": frames_of(f.asarray(), f),
            "imread": frames_of(vxq.imread(path), f),
            "indexing": frames_of(f[...], f),
            "thumbnail at full size": [f.thumbnail(i, max(WIDTH, HEIGHT))[:, :, 0] for i in range(count)],
            "to_dask": frames_of(f.to_dask().compute(), f),
            "to_dask tiles": frames_of(f.to_dask(chunks={"Y": 4, "X": 5}).compute(), f),
            "to_xarray": frames_of(xarray_view.values, f),
            "xarray backend": frames_of(xr.open_dataarray(path, engine="vxq").values, f),
            "OME-TIFF export": exported_tiff(path, f, tmp_path),
            "OME-Zarr export": exported_zarr(path, f, tmp_path),
        }
        for name, frames in paths.items():
            assert len(frames) == count, name
            for i in range(count):
                assert np.array_equal(frames[i], expected[i]), f"{name}, frame {i}"
        # A rectangle and a reduced frame keep the order too.
        y, x = slice(2, 7), slice(3, 11)
        rect = f[(0,) * (len(f.dims) - 4) + (y, x)] if len(f.dims) > 4 else f[y, x]
        assert np.array_equal(rect[:, :, 0], expected[0][y, x])
        small = f.thumbnail(0, 5)
        library = np.empty_like(small)
        f._reader.read_reduced(0, small.shape[1], small.shape[0], library, False)
        assert np.array_equal(small, library[..., ::-1]) and not np.array_equal(small, library)


def test_bioio_plugin_and_preview_give_red_green_blue(tmp_path):
    bioio = pytest.importorskip("bioio")
    pytest.importorskip("PIL")
    from vxq._preview import preview_image

    path, expected = container(tmp_path, np.uint8, 2)
    image = bioio.BioImage(path)
    assert list(image.dims.order)[-1] == "S"
    assert np.array_equal(image.get_image_data("YXS", T=0, Z=0, C=0), expected[0])
    with vxq.ImageFile(path) as f:
        picture = preview_image(f, {}, max(WIDTH, HEIGHT))
    assert np.array_equal(picture, expected[0])
