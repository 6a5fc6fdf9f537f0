"""The public API: vxq.ImageFile, vxq.imread, dask and xarray views, over containers, TIFF
files and manifests."""
import json
import pickle
import struct
import threading

import numpy as np
import pytest
from containers import attributes_dic, frame_pixels, level, metadata_dic, write

import vxq
from vxq._chunkmap import _chunk_header, _file_size, read_new_chunkmap
from vxq._sdk.latest import VXQReader

TIME, ZSTACK = 1, 4
WIDTH, HEIGHT = 40, 24


@pytest.fixture
def timelapse(tmp_path):
    """T=3 over Z=2, two channels of 40 x 24 16-bit pixels, calibrated in X and Y, frame times."""
    frames = [frame_pixels(i, WIDTH, HEIGHT, 2) for i in range(6)]
    experiment = level(TIME, 3, level(ZSTACK, 2, dZStep_dbl=0.5, dZLow_dbl=0.0, dZHigh_dbl=0.5), dPeriod_dbl=100.0)
    times = struct.pack("<6d", *(100.0 * (i // 2) + i % 2 for i in range(6)))
    path = write(tmp_path / "timelapse.vxq", attributes_dic(WIDTH, HEIGHT, components=2, frames=6),
                 experiment=experiment, metadata=metadata_dic(["DAPI", "GFP"], calibration=0.25), frames=frames,
                 chunks=[("CustomData|AcqTimesCache!", times)])
    return path


@pytest.fixture
def rgb(tmp_path):
    """One RGB channel: C = 1, S = 3."""
    frames = [frame_pixels(0, 8, 5, 3, dtype="u1")]
    return write(tmp_path / "rgb.vxq", attributes_dic(8, 5, components=3, bits=8, frames=1),
                 metadata=metadata_dic(["RGB"], components=3), frames=frames)


def reader_stack(path):
    """Every frame through VXQReader._image, keyed by its loop indexes."""
    with VXQReader(str(path)) as reader:
        return [reader._image(i) for i in range(reader._seq_count())]


def test_axes_sizes_and_documents(timelapse, rgb):
    with vxq.ImageFile(timelapse) as f:
        assert f.dims == ("T", "Z", "Y", "X", "C")
        assert f.sizes == {"T": 3, "Z": 2, "Y": HEIGHT, "X": WIDTH, "C": 2}
        assert f.shape == (3, 2, HEIGHT, WIDTH, 2) and f.ndim == 5 and f.dtype == np.uint16
        assert f.channel_names == ["DAPI", "GFP"]
        assert f.attributes["widthPx"] == WIDTH and [loop["type"] for loop in f.experiment] == ["TimeLoop",
                                                                                                 "ZStackLoop"]
        assert f.loop_indexes(5) == {"T": 2, "Z": 1} and f.index(T=2, Z=1) == 5
        assert f.frame_metadata(3)["channels"][0]["time"]["relativeTimeMs"] == 101.0
    with vxq.ImageFile(rgb) as f:
        assert f.dims == ("Y", "X", "C", "S") and f.shape == (5, 8, 1, 3) and f.dtype == np.uint8
        assert f.index() == 0


@pytest.mark.parametrize("coords, error", [({"T": 1}, ValueError), ({"T": 1, "Z": 0, "Q": 1}, ValueError),
                                           ({"T": 3, "Z": 0}, IndexError), ({"T": 0, "Z": -1}, IndexError)])
def test_index_needs_every_loop_axis_in_range(timelapse, coords, error):
    with vxq.ImageFile(timelapse) as f, pytest.raises(error):
        f.index(**coords)


def test_loop_axis_names_take_the_next_free_ordinal():
    loops = [{"type": t} for t in ("TimeLoop", "XYPosLoop", "ZStackLoop", "NETimeLoop", "PolarLoop", "CustomLoop",
                                   "SpectLoop")]
    assert vxq._imagefile.loop_axis_names(loops) == ("T", "P", "Z", "T1", "A", "U", "U1")


def test_asarray_equals_the_reader_frames(timelapse, rgb):
    expected = reader_stack(timelapse)
    data = vxq.imread(timelapse)
    assert data.shape == (3, 2, HEIGHT, WIDTH, 2)
    for i, frame in enumerate(expected):
        assert np.array_equal(data[i // 2, i % 2], frame)
    # The public API gives red, green, blue; the reader keeps the stored blue, green, red.
    assert np.array_equal(vxq.imread(rgb)[:, :, 0, :], reader_stack(rgb)[0][..., ::-1])


def test_voxel_size_and_xarray_coordinates(timelapse):
    pytest.importorskip("xarray")
    with vxq.ImageFile(timelapse) as f:
        assert f.voxel_size == (0.25, 0.25, None) or f.voxel_size[:2] == (0.25, 0.25)
        array = f.to_xarray()
        assert array.dims == f.dims
        assert list(array.coords["T"].values) == [0.0, 100.0, 200.0]
        assert list(array.coords["C"].values) == ["DAPI", "GFP"]
        assert np.allclose(array.coords["X"].values, np.arange(WIDTH) * 0.25)
        assert json.loads(array.attrs["attributes"]) == f.attributes
        assert np.array_equal(array.values, f.asarray())


def test_dask_frames_and_tiles_equal_asarray(timelapse):
    pytest.importorskip("dask.array")
    with vxq.ImageFile(timelapse) as f:
        whole = f.asarray()
        assert f.to_dask().chunksize == (1, 1, HEIGHT, WIDTH, 2)
        assert np.array_equal(f.to_dask().compute(scheduler="threads"), whole)
        tiled = f.to_dask(chunks={"Y": 16, "X": 32})
        assert tiled.chunks[2] == (16, 8) and tiled.chunks[3] == (32, 8)
        assert np.array_equal(tiled.compute(scheduler="threads"), whole)
        assert np.array_equal(f.to_dask(chunks={"C": 1}).compute(scheduler="threads"), whole)
        with pytest.raises(ValueError):
            f.to_dask(chunks={"Q": 1})


def test_dask_on_worker_processes(timelapse):
    distributed = pytest.importorskip("distributed")
    with vxq.ImageFile(timelapse) as f:
        whole = f.asarray()
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as cluster, distributed.Client(cluster) as client:
            assert np.array_equal(client.compute(f.to_dask(chunks={"Y": 16})).result(), whole)


def test_xarray_backend(timelapse):
    xr = pytest.importorskip("xarray")
    with vxq.ImageFile(timelapse) as f:
        whole = f.asarray()
    array = xr.open_dataarray(timelapse, engine="vxq")
    assert array.name == "image" and array.dims == ("T", "Z", "Y", "X", "C")
    assert np.array_equal(array.values, whole)


def test_pickle_reopens_by_path(timelapse):
    with vxq.ImageFile(timelapse) as f:
        copy = pickle.loads(pickle.dumps(f))
        assert copy.path == f.path and np.array_equal(copy.frame(4), f.frame(4))


def test_threads_reading_frames_at_once(timelapse):
    expected = reader_stack(timelapse)
    errors = []
    with vxq.ImageFile(timelapse) as f:
        def work(offset):
            for n in range(30):
                i = (n + offset) % 6
                if not np.array_equal(f.frame(i), expected[i]):
                    errors.append(i)
        threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    assert errors == []


def test_frames_are_owned_and_outlive_the_file(timelapse):
    f = vxq.ImageFile(timelapse)
    frame = f.frame(2)
    saved = frame.copy()
    f.close()
    assert f.closed and frame.flags.owndata and frame.flags.writeable
    with open(timelapse, "r+b") as file:
        file.truncate(4096)
    assert np.array_equal(frame, saved)
    with pytest.raises(ValueError):
        f.frame(0)


def test_indexing_reads_regions(timelapse):
    with vxq.ImageFile(timelapse) as f:
        whole = f.asarray()
        for key in [(1, 0), (slice(None), 1, slice(3, 9), 5), (2, 1, slice(None, None, 2), slice(-7, None), 1),
                    (Ellipsis, 0), (0, 0, -1)]:
            assert np.array_equal(f[key], whole[key]), key


def test_thumbnail_reduces_to_the_longest_side(timelapse):
    with vxq.ImageFile(timelapse) as f:
        small = f.thumbnail(0, 10)
        assert small.shape == (6, 10, 2)
        rows = (np.arange(6) * HEIGHT) // 6 + (HEIGHT // 6) // 2
        columns = (np.arange(10) * WIDTH) // 10 + (WIDTH // 10) // 2
        assert np.array_equal(small, f.frame(0)[rows][:, columns])
        assert f.thumbnail(0, 1000).shape == (HEIGHT, WIDTH, 2)


def test_progress_needs_tqdm(timelapse, monkeypatch):
    import builtins
    real_import = builtins.__import__

    def no_tqdm(name, *args, **kwargs):
        if name == "tqdm":
            raise ImportError("no tqdm")
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", no_tqdm)
    with vxq.ImageFile(timelapse) as f, pytest.raises(ImportError, match="vxq\\[progress\\]"):
        f.asarray(progress=True)


def test_errors(tmp_path, timelapse):
    with pytest.raises(FileNotFoundError):
        vxq.ImageFile(tmp_path / "missing.vxq")
    text = tmp_path / "notes.txt"
    text.write_text("hello")
    with pytest.raises(vxq.VxqError):
        vxq.ImageFile(text)
    garbage = tmp_path / "garbage.tif"
    garbage.write_bytes(b"II*\0" + b"\xff" * 100)
    with pytest.raises(vxq.VxqError):
        vxq.ImageFile(garbage)
    # A damaged attributes chunk: the library's message, not an empty document.
    with open(timelapse, "r+b") as file:
        _, metadata_map = read_new_chunkmap(file)
        _, length, start = _chunk_header(file, metadata_map["ImageAttributesLV!"], _file_size(file))
        file.seek(start)
        file.write(b"\xa5" * length)
    with pytest.raises(vxq.VxqError, match="."):
        vxq.ImageFile(timelapse)
    assert issubclass(vxq.VxqError, ValueError)


def test_tiff_and_manifest(tmp_path):
    tifffile = pytest.importorskip("tifffile")
    planes = [np.arange(30 * 20, dtype=np.uint16).reshape(30, 20) * (i + 1) for i in range(3)]
    tifffile.imwrite(tmp_path / "one.tif", planes[0])
    with vxq.ImageFile(tmp_path / "one.tif") as f:
        assert f.dims == ("Y", "X", "C") and np.array_equal(f.asarray()[..., 0], planes[0])
    for i, plane in enumerate(planes):
        tifffile.imwrite(tmp_path / f"frame{i}.tif", plane)
    attributes = {"widthPx": 20, "heightPx": 30, "componentCount": 1, "bitsPerComponentInMemory": 16,
                  "bitsPerComponentSignificant": 16, "sequenceCount": 3}
    manifest = {"attributes": attributes, "frames": [{"files": [f"frame{i}.tif"]} for i in range(3)]}
    (tmp_path / "set.json").write_text(json.dumps(manifest))
    with vxq.ImageFile(tmp_path / "set.json") as f:
        assert f.frame_count == 3 and f.dims == ("T", "Y", "X", "C")
        data = f.asarray()
        for i, plane in enumerate(planes):
            assert np.array_equal(data[f.loop_indexes(i)["T"], ..., 0], plane)


def test_public_names_have_docstrings():
    for name in vxq.__all__:
        if name != "__version__":
            assert getattr(vxq, name).__doc__, name
    for name, member in vars(vxq.ImageFile).items():
        if not name.startswith("_"):
            assert member.__doc__, name


def test_missing_frames_are_zeros_and_damaged_frames_raise(tmp_path):
    path = write(tmp_path / "gaps.vxq", attributes_dic(4, 3, frames=3), experiment=level(TIME, 3),
                 metadata=metadata_dic(["a"]), frames=[None, frame_pixels(1, 4, 3), None])
    with vxq.ImageFile(path) as f:
        assert f.shape == (3, 3, 4, 1)
        data = f.asarray()
        assert not data[0].any() and not data[2].any() and np.array_equal(data[1], frame_pixels(1, 4, 3))
        assert not f.frame(0).any() and not f[0, 1:2, 1:3].any()
    damaged = write(tmp_path / "damaged.vxq", attributes_dic(4, 3, frames=1, compression=0),
                    metadata=metadata_dic(["a"]), chunks=[("ImageDataSeq|0!", b"\0" * 8 + b"not a zlib stream" * 4)])
    with vxq.ImageFile(damaged) as f, pytest.raises(vxq.VxqError, match="zlib"):
        f.frame(0)


@pytest.mark.parametrize("width", [4, 5])  # lines packed as in the frame (inflated in place) or not
def test_zlib_frames_match_the_reader(tmp_path, width):
    import zlib

    from containers import frame_bytes

    frames = [frame_pixels(i, width, 3) | 0xF000 for i in range(2)]  # above the 12 significant bits
    attributes = dict(attributes_dic(width, 3, frames=2, compression=0), uiBpcSignificant_u32=12)
    chunks = [("ImageDataSeq|%d!" % i, b"\0" * 8 + zlib.compress(frame_bytes(f))) for i, f in enumerate(frames)]
    path = write(tmp_path / "zlib.vxq", attributes, experiment=level(TIME, 2), metadata=metadata_dic(["a"]),
                 chunks=chunks)
    with vxq.ImageFile(path) as f:
        data = f.asarray()
        for i, expected in enumerate(frames):
            assert np.array_equal(data[i], expected & 0x0FFF)
            assert np.array_equal(f.frame(i), reader_stack(path)[i][:, :, 0:1])
