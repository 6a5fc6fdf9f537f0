"""The OME-Zarr view of an image file (zarr store) and the OME-Zarr export that shares its layout."""
import asyncio
import json
import os
import pickle
import subprocess
import sys
import warnings
import zlib

import numpy as np
import pytest
from containers import attributes_dic, frame_bytes, frame_pixels, item, level, metadata_dic, write, write_time_z_stack

import vxq

zarr = pytest.importorskip("zarr")
models = pytest.importorskip("ome_zarr_models")
BioFormats2Raw = pytest.importorskip("ome_zarr_models.v05.bioformats2raw").BioFormats2Raw

TIME, XY = 1, 2


@pytest.fixture
def stack(tmp_path):
    """T=3 over Z=2 (0.5 um), two channels of 600 x 300 16-bit pixels at 0.25 um, 100 ms period."""
    return write_time_z_stack(tmp_path / "stack.vxq")


def positions_file(tmp_path, with_frames=True):
    """Two stage positions over T=2, one channel of 320 x 200 pixels."""
    count = 4 if with_frames else 1  # one frame: the loops outnumber the sequence
    frames = [frame_pixels(i, 320, 200) for i in range(count)]
    points = {item(0): {"dPosX_dbl": 100.0, "dPosY_dbl": 20.0, "pPosName_str": "A1"},
              item(1): {"dPosX_dbl": 260.0, "dPosY_dbl": -40.0, "pPosName_str": "B2"}}
    experiment = level(TIME, 2, level(XY, 2, Points_dic=points), dPeriod_dbl=50.0)
    return write(tmp_path / "positions.vxq", attributes_dic(320, 200, frames=count), experiment=experiment,
                 metadata=metadata_dic(["mono"], calibration=0.5), frames=frames)


def test_view_presents_the_file_as_valid_ome_zarr(stack):
    with vxq.ImageFile(stack) as f:
        group = zarr.open_group(f.zarr_store(), mode="r")
        assert type(models.open_ome_zarr(group)).__name__ == "Image"
        ome = group.attrs["ome"]
        multiscale = ome["multiscales"][0]
        assert [(a["name"], a["type"], a.get("unit")) for a in multiscale["axes"]] == [
            ("t", "time", "millisecond"), ("c", "channel", None), ("z", "space", "micrometer"),
            ("y", "space", "micrometer"), ("x", "space", "micrometer")]
        scales = [d["coordinateTransformations"][0]["scale"] for d in multiscale["datasets"]]
        assert scales == [[100.0, 1.0, 0.5, 0.25, 0.25], [100.0, 1.0, 0.5, 0.5, 0.5], [100.0, 1.0, 0.5, 1.0, 1.0]]
        channels = ome["omero"]["channels"]
        assert [c["label"] for c in channels] == ["DAPI", "GFP"]
        assert all(c["color"] == "00FF00" for c in channels)  # the file's colour, 0xFF00 = green
        middle = f._reduced(f.index(T=1, Z=1), 150, 75)  # frame 3 of 6, the pyramid's top
        for c, channel in enumerate(channels):
            window = channel["window"]
            assert (window["min"], window["max"]) == (0, 65535)
            assert np.percentile(middle[:, :, c], 0.1) <= window["start"] < window["end"]
            assert window["end"] <= middle[:, :, c].max() < 65535

        expected = f.asarray()
        level0 = group["0"]
        assert level0.metadata.dimension_names == ("t", "c", "z", "y", "x")
        assert level0.chunks == (1, 2, 1, 300, 600)
        assert np.array_equal(level0[...], np.moveaxis(expected, 4, 1))
        for name, (h, w) in (("1", (150, 300)), ("2", (75, 150))):
            data = group[name][...]
            assert data.shape == (3, 2, 2, h, w)
            for t in range(3):
                for z in range(2):
                    assert np.array_equal(data[t, :, z], np.moveaxis(f._reduced(f.index(T=t, Z=z), w, h), 2, 0))


@pytest.mark.parametrize("kind", ["stack", "positions"])
def test_export_writes_what_the_view_presents(stack, tmp_path, kind):
    source = stack if kind == "stack" else positions_file(tmp_path)
    out = tmp_path / "out.ome.zarr"
    result = subprocess.run([sys.executable, "-P", "-m", "vxq", "export", str(source), str(out), "--quiet"],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    written = zarr.open_group(str(out), mode="r")
    view = vxq.open_zarr(source)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # zarr warns of a folder in the hierarchy that is no node
        assert "OME" in dict(written.members()) and "OME" in dict(view.members())
    if kind == "stack":
        models.open_ome_zarr(written)
    else:
        assert BioFormats2Raw.from_zarr(written).image_paths == ["0", "1"]
        # ome-zarr-py's finder takes a bioformats2raw root's images from its OME-XML, in order.
        utils = pytest.importorskip("ome_zarr.utils")
        assert [(path.name, name) for path, name, _ in utils.find_multiscales(out)] == [("0", "A1"), ("1", "B2")]
    keys = sorted(key for key, _ in view.store.layout.documents())
    assert sorted(str(p.relative_to(out)) for p in out.rglob("zarr.json")) == keys
    for key in keys:
        on_disk = json.loads((out / key).read_text())
        shown = json.loads(view.store._metadata_bytes(key))
        if on_disk["node_type"] == "array":
            assert [c["name"] for c in shown.pop("codecs")] == ["bytes"]
            assert [c["name"] for c in on_disk.pop("codecs")] == ["bytes", "zstd"]
            path = key[: -len("/zarr.json")]
            assert np.array_equal(written[path][...], view[path][...])
        assert on_disk == shown


@pytest.mark.parametrize("tile", [(128, 128), (300, 256), (64, 600)])
def test_tiles_hold_the_same_pixels_as_frames(stack, tile):
    whole = vxq.open_zarr(stack)
    tiled = vxq.open_zarr(stack, chunks={"Y": tile[0], "X": tile[1]})
    for name in ("0", "1", "2"):
        h, w = whole[name].shape[3:]
        assert tiled[name].chunks == (1, 2, 1, min(tile[0], h), min(tile[1], w))
        assert np.array_equal(tiled[name][...], whole[name][...])
        assert np.array_equal(tiled[name][1, 1, 0, 10:90, 100:250], whole[name][1, 1, 0, 10:90, 100:250])


@pytest.mark.parametrize("chunks, shape", [({"T": 2}, (2, 2, 1)), ({"Z": 2}, (1, 2, 2)), ({"T": 5, "Z": 3}, (3, 2, 2)),
                                           ({"T": 2, "Y": 128, "X": 256}, (2, 2, 1))])
def test_stacked_chunks_hold_the_same_pixels_as_frames(stack, chunks, shape):
    """Several time points or Z steps per chunk (T=3: the last chunk of two holds one)."""
    whole = vxq.open_zarr(stack)
    stacked = vxq.open_zarr(stack, chunks=chunks)
    for name in ("0", "1", "2"):
        h, w = whole[name].shape[3:]
        assert stacked[name].chunks == shape + (min(chunks.get("Y", h), h), min(chunks.get("X", w), w))
        assert np.array_equal(stacked[name][...], whole[name][...])
        assert np.array_equal(stacked[name][2, 1, 1, 10:90], whole[name][2, 1, 1, 10:90])


def test_stacked_chunks_of_missing_frames(tmp_path):
    """A stack with some frames is a chunk with zeros for the others; one with none is absent."""
    path = positions_file(tmp_path, with_frames=False)
    frames = vxq.ImageFile(path).zarr_store()
    store = vxq.ImageFile(path).zarr_store(chunks={"T": 2})
    for image in ("0", "1"):
        assert np.array_equal(zarr.open_array(store, path=f"{image}/0")[...],
                              zarr.open_array(frames, path=f"{image}/0")[...])
    assert zarr.open_array(store, path="0/0")[0].any() and not zarr.open_array(store, path="0/0")[1].any()

    def stacked(key):  # the key of the chunk that holds the frame of `key`
        head, _, coords = key.partition("/c/")
        t, rest = coords.split("/", 1)
        return f"{head}/c/{int(t) // 2}/{rest}"

    chunk_keys = {key for key in _listed(frames) if "/c/" in key}
    assert {key for key in _listed(store) if "/c/" in key} == {stacked(key) for key in chunk_keys}
    assert all(asyncio.run(store.exists(stacked(key))) for key in chunk_keys)
    assert not asyncio.run(store.exists("0/0/c/1/0/0/0/0"))  # beyond T=2 in stacks of two


def test_positions_follow_the_bioformats2raw_layout(tmp_path):
    path = positions_file(tmp_path)
    with vxq.ImageFile(path) as f:
        expected = f.asarray()  # T, P, Y, X, C
        root = zarr.open_group(f.zarr_store(), mode="r")
        assert BioFormats2Raw.from_zarr(root).image_paths == ["0", "1"]
        assert root.attrs["ome"] == {"version": "0.5", "bioformats2raw.layout": 3}
        assert zarr.open_group(root.store, path="OME", mode="r").attrs["ome"]["series"] == ["0", "1"]
        for p in range(2):
            image = root[str(p)]
            models.open_ome_zarr(image)
            transforms = image.attrs["ome"]["multiscales"][0]["datasets"][0]["coordinateTransformations"]
            assert transforms[1] == {"type": "translation",
                                     "translation": [0.0, 0.0, 0.0, (20.0, -40.0)[p], (100.0, 260.0)[p]]}
            assert image.attrs["ome"]["multiscales"][0]["name"] == f"positions.vxq {('A1', 'B2')[p]}"
            assert image.attrs["vxq"] == {"position": {"P": p}}
            data = image["0"][...]
            assert data.shape == (2, 1, 1, 200, 320)
            assert np.array_equal(data[:, :, 0], np.moveaxis(expected[:, p], 3, 1))
        pytest.importorskip("ome_zarr")
        from ome_zarr.io import ZarrLocation
        from ome_zarr.reader import Reader

        store = f.zarr_store()
        # ome-zarr-py's reader finds no image at a bioformats2raw root; each image group it reads.
        assert list(Reader(ZarrLocation(store.as_fsspec()))()) == []
        for p in range(2):
            [node] = list(Reader(ZarrLocation(store.as_fsspec(str(p))))())
            assert node.metadata["name"] == f"positions.vxq {('A1', 'B2')[p]}"
            assert np.array_equal(np.asarray(node.data[0])[:, :, 0], np.moveaxis(expected[:, p], 3, 1))
        with pytest.raises(KeyError, match="no group '2'"):
            store.as_fsspec("2")


def test_missing_frames_read_as_zeros_and_listing_names_every_node(tmp_path):
    path = positions_file(tmp_path, with_frames=False)
    store = vxq.ImageFile(path).zarr_store()
    root = zarr.open_group(store, mode="r")
    assert root["0"]["0"][0].any() and not root["1"]["0"][...].any()
    keys = set(_listed(store))
    assert {"zarr.json", "OME/zarr.json", "0/zarr.json", "1/0/zarr.json", "1/0/c/1/0/0/0/0"} <= keys
    assert "1/1/zarr.json" in keys and "1/2/zarr.json" not in keys  # 320 x 200, then 160 x 100
    assert sorted(_listed_dir(store, "")) == ["0", "1", "OME", "zarr.json"]
    assert sorted(_listed_dir(store, "0/0/c")) == ["0", "1"]
    assert set(root.group_keys()) == {"0", "1", "OME"}


def _listed(store):
    import asyncio

    async def collect():
        return [key async for key in store.list()]

    return asyncio.run(collect())


def _listed_dir(store, prefix):
    import asyncio

    async def collect():
        return [key async for key in store.list_dir(prefix)]

    return asyncio.run(collect())


def test_view_refuses_writes_and_unknown_keys(stack):
    import asyncio

    from zarr.core.buffer import default_buffer_prototype

    store = vxq.ImageFile(stack).zarr_store()
    prototype = default_buffer_prototype()
    assert store.read_only and not store.supports_writes
    with pytest.raises(ValueError):
        asyncio.run(store.set("0/zarr.json", prototype.buffer.from_bytes(b"{}")))
    with pytest.raises(ValueError):
        zarr.open_group(store, mode="a").create_array("new", shape=(1,), dtype="u1")
    for key in ("3/zarr.json", "0/c/0/0/0/0", "0/c/3/0/0/0/0", "0/c/0/1/0/0/0", "0/c/a/0/0/0/0", "nothing"):
        assert asyncio.run(store.get(key, prototype)) is None, key
        assert not asyncio.run(store.exists(key))
    with pytest.raises(ValueError, match="chunks can only split T, Z, Y and X"):
        vxq.ImageFile(stack).zarr_store(chunks={"C": 1})


def test_byte_ranges_and_existence(stack):
    import asyncio

    from zarr.abc.store import OffsetByteRequest, RangeByteRequest, SuffixByteRequest
    from zarr.core.buffer import default_buffer_prototype

    store = vxq.ImageFile(stack).zarr_store()
    prototype = default_buffer_prototype()
    for key in ("zarr.json", "0/c/2/0/1/0/0"):
        whole = asyncio.run(store.get(key, prototype)).to_bytes()
        for request, expected in ((RangeByteRequest(5, 40), whole[5:40]), (OffsetByteRequest(17), whole[17:]),
                                  (SuffixByteRequest(9), whole[-9:])):
            assert asyncio.run(store.get(key, prototype, request)).to_bytes() == expected, (key, request)
        assert asyncio.run(store.exists(key))
    [first, last] = asyncio.run(store.get_partial_values(prototype, [("zarr.json", None), ("0/zarr.json", None)]))
    assert json.loads(first.to_bytes())["node_type"] == "group"
    assert json.loads(last.to_bytes())["node_type"] == "array"


def test_chunks_keep_their_pixels_while_referred_to_and_free_memory_is_reused(stack):
    """Chunks are decoded into recycled memory: a chunk still referred to (its Buffer, or any
    array zarr's decoding makes of it) keeps its pixels while later chunks are read."""
    import asyncio

    from zarr.core.buffer import default_buffer_prototype

    store = vxq.ImageFile(stack).zarr_store()
    expected = np.moveaxis(vxq.imread(stack), 4, 1)  # (t, c, z, y, x)

    def chunk(t, z):
        return asyncio.run(store.get(f"0/c/{t}/0/{z}/0/0", default_buffer_prototype()))

    def pixels(data):
        return np.frombuffer(data, dtype="<u2").reshape(2, 300, 600)

    held = chunk(0, 0)
    derived = held.as_numpy_array().view("<u2").reshape(1, 2, 1, 300, 600)[0, 1, 0]
    exported = memoryview(chunk(0, 1).as_numpy_array())
    del held
    address = None
    for _ in range(3):
        for t in range(3):
            data = chunk(t, 1).as_numpy_array()
            assert np.array_equal(pixels(data), expected[t, :, 1])
            if address is not None:
                assert data.ctypes.data == address  # the chunk dropped before came back
            address = data.ctypes.data
            del data
    assert np.array_equal(derived, expected[0, 1, 0])
    assert np.array_equal(pixels(exported), expected[0, :, 1])


def test_one_chunk_decodes_one_frame(tmp_path):
    """1000 zlib frames of which only frame 7 is a valid stream: reading its chunk never touches
    the others, and the metadata of a damaged middle frame falls back to the type's range."""
    good = frame_pixels(7, 16, 8)
    damaged = b"\0" * 8 + b"not a zlib stream" * 4
    chunks = [("ImageDataSeq|%d!" % i, b"\0" * 8 + zlib.compress(frame_bytes(good)) if i == 7 else damaged)
              for i in range(1000)]
    path = write(tmp_path / "long.vxq", attributes_dic(16, 8, frames=1000, compression=0),
                 experiment=level(TIME, 1000), metadata=metadata_dic(["a"]), chunks=chunks)
    store = vxq.ImageFile(path).zarr_store()
    array = zarr.open_array(store, path="0", mode="r")
    assert array.shape == (1000, 1, 1, 8, 16)
    assert np.array_equal(array[7, 0, 0], good[:, :, 0])
    with pytest.raises(vxq.VxqError, match="zlib"):
        array[8]
    # A chunk of several frames fails with its damaged ones (its frames read on several threads).
    stacked = zarr.open_array(vxq.ImageFile(path).zarr_store(chunks={"T": 4}), path="0", mode="r")
    with pytest.raises(vxq.VxqError, match="zlib"):
        stacked[7]
    window = zarr.open_group(store, mode="r").attrs["ome"]["omero"]["channels"][0]["window"]
    assert (window["start"], window["end"]) == (0, 65535)


def test_view_pickles_by_path_and_computes_on_distributed(stack, monkeypatch):
    da = pytest.importorskip("dask.array")
    distributed = pytest.importorskip("distributed")
    store = vxq.ImageFile(stack).zarr_store(chunks={"Y": 256, "X": 256})
    copy = pickle.loads(pickle.dumps(store))
    assert copy == store and len(pickle.dumps(store)) < 1000
    expected = np.moveaxis(vxq.imread(stack), 4, 1)
    assert np.array_equal(zarr.open_array(copy, path="0", mode="r")[...], expected)
    # dask names its arrays by a token of the store, which must not cost a reopening of the file.
    from dask.base import tokenize

    from vxq import _zarr

    opened = []
    monkeypatch.setattr(_zarr, "_open_file", lambda *args: opened.append(args))
    assert tokenize(store) == tokenize(copy) != tokenize(vxq.ImageFile(stack).zarr_store())
    da.from_zarr(zarr.open_array(store, path="1", mode="r"))
    assert opened == []
    monkeypatch.undo()
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0")
    with cluster, distributed.Client(cluster) as client:
        lazy = da.from_zarr(store, component="0")
        assert client.compute(lazy.sum(dtype="u8")).result() == int(expected.sum(dtype="u8"))


def test_other_zarr_tools_read_the_view(stack):
    xarray = pytest.importorskip("xarray")
    store = vxq.ImageFile(stack).zarr_store()
    # The levels differ in size along y and x, so xarray takes one level at a time.
    dataset = xarray.open_zarr(store, consolidated=False, drop_variables=["1", "2"])
    assert dataset["0"].dims == ("t", "c", "z", "y", "x")
    assert np.array_equal(dataset["0"].values, np.moveaxis(vxq.imread(stack), 4, 1))
    pytest.importorskip("ome_zarr")
    from ome_zarr.io import ZarrLocation
    from ome_zarr.reader import Reader

    [node] = list(Reader(ZarrLocation(store.as_fsspec()))())
    assert node.metadata["channel_names"] == ["DAPI", "GFP"]
    assert [level.shape for level in node.data] == [(3, 2, 2, 300, 600), (3, 2, 2, 150, 300), (3, 2, 2, 75, 150)]
    assert np.array_equal(np.asarray(node.data[1]), zarr.open_array(store, path="1", mode="r")[...])


def test_rgb_channels_become_three_ngff_channels(tmp_path):
    pixels = frame_pixels(0, 300, 280, 3, dtype="u1")
    path = write(tmp_path / "rgb.vxq", attributes_dic(300, 280, components=3, bits=8, frames=1),
                 metadata=metadata_dic(["Brightfield"], components=3), frames=[pixels])
    with vxq.ImageFile(path) as f:
        group = zarr.open_group(f.zarr_store(), mode="r")
        models.open_ome_zarr(group)
        channels = group.attrs["ome"]["omero"]["channels"]
        assert [(c["label"], c["color"]) for c in channels] == [
            ("Brightfield red", "FF0000"), ("Brightfield green", "00FF00"), ("Brightfield blue", "0000FF")]
        frame = f.frame(0)  # (Y, X, 1, S), samples in the public API's order
        assert np.array_equal(group["0"][0, :, 0], np.moveaxis(frame[:, :, 0], 2, 0))
        assert group["1"].shape == (1, 3, 1, 140, 150)
    # An RGB TIFF stores red, green, blue: the view's channels keep that order.
    tifffile = pytest.importorskip("tifffile")
    rgb = np.random.default_rng(3).integers(0, 255, (280, 300, 3), dtype=np.uint8)
    tifffile.imwrite(tmp_path / "rgb.tif", rgb, photometric="rgb")
    view = vxq.open_zarr(tmp_path / "rgb.tif")
    assert np.array_equal(view["0"][0, :, 0], np.moveaxis(rgb, 2, 0))


def test_open_zarr_is_public_and_needs_the_file(tmp_path):
    assert "open_zarr" in vxq.__all__
    with pytest.raises(FileNotFoundError):
        vxq.open_zarr(os.fspath(tmp_path / "missing.vxq"))
