"""vxq.ImageFile behaves like the arrays users know: numpy.asarray and len, index errors that
name the axis and its range, integer-only frame numbers, dask chunks in every form
dask.array.from_array takes, and coordinates and documents of the right types."""
import json

import numpy as np
import pytest
from containers import attributes_dic, frame_pixels, level, metadata_dic, write

import vxq
from vxq._sample import write_sample

TIME = 1
SIZES = {"T": 3, "Z": 2, "C": 2, "Y": 24, "X": 40}


@pytest.fixture(scope="module")
def sample(tmp_path_factory):
    path = tmp_path_factory.mktemp("sample") / "sample.vxq"
    write_sample(str(path), SIZES)
    return path


@pytest.fixture(scope="module")
def whole(sample):
    with vxq.ImageFile(sample) as f:
        return f.asarray()


def test_asarray_and_len(sample, whole):
    with vxq.ImageFile(sample) as f:
        assert len(f) == 3 and f.dims == ("T", "Z", "Y", "X", "C")
        np.testing.assert_array_equal(np.asarray(f), whole)
        as_float = np.asarray(f, dtype=np.float32)
        assert as_float.dtype == np.float32 and np.array_equal(as_float, whole.astype(np.float32))
        assert np.array(f).shape == f.shape
        with pytest.raises(ValueError, match="cannot avoid a copy"):
            np.asarray(f, copy=False)


@pytest.mark.parametrize("index, error, message", [
    (6, IndexError, r"frame 6 is out of range: .*sample.vxq has 6 frames \(0 to 5\)"),
    (-1, IndexError, r"frame -1 is out of range"),
    (1.5, TypeError, r"must be an integer, not float \(1.5\)"),
    ("1", TypeError, r"must be an integer, not str \('1'\)"),
    (True, TypeError, r"not a boolean"),
    (None, TypeError, r"not NoneType"),
])
def test_frame_numbers_are_integers_in_range(sample, index, error, message):
    with vxq.ImageFile(sample) as f:
        for call in (f.frame, f.frame_metadata, f.loop_indexes):
            with pytest.raises(error, match=message):
                call(index)


def test_numpy_integers_are_frame_numbers(sample, whole):
    with vxq.ImageFile(sample) as f:
        np.testing.assert_array_equal(f.frame(np.int64(3)), whole[1, 1])
        np.testing.assert_array_equal(f.frame(np.uint8(0)), whole[0, 0])


@pytest.mark.parametrize("key, message", [
    (3, r"index 3 is out of range for axis T of length 3 \(0 to 2, or -3 to -1 from the end\)"),
    (-4, r"index -4 is out of range for axis T"),
    ((0, 2), r"index 2 is out of range for axis Z of length 2"),
    ((0, 0, 24), r"index 24 is out of range for axis Y of length 24"),
    ((0, 0, 0, 0, 2), r"index 2 is out of range for axis C of length 2"),
    ((0, 0, 0, 0, 0, 0), r"too many indices: 6 given, the file has 5 axes \(T, Z, Y, X, C\)"),
    ((0, 1.0), r"axis Z takes an integer or a slice, not float"),
    ((..., 0, ...), r"single ellipsis"),
])
def test_index_errors_name_the_axis(sample, key, message):
    with vxq.ImageFile(sample) as f, pytest.raises(IndexError, match=message):
        f[key]


@pytest.mark.parametrize("key", [
    -1, (slice(None), -1), (0, 1, -1), (..., -1), (1, slice(None), slice(3, 9), -2), (Ellipsis, 0, 1),
    (slice(None, None, -1), 0, slice(2, 20, 3)),
])
def test_indexing_matches_numpy(sample, whole, key):
    with vxq.ImageFile(sample) as f:
        np.testing.assert_array_equal(f[key], whole[key])


@pytest.mark.parametrize("chunks, expected", [
    (None, ((1, 1, 1), (1, 1), (24,), (40,), (2,))),
    ({"Y": 10, "X": 16}, ((1, 1, 1), (1, 1), (10, 10, 4), (16, 16, 8), (2,))),
    ({"C": 1}, ((1, 1, 1), (1, 1), (24,), (40,), (1, 1))),
    ({"T": -1, "Z": None}, ((3,), (2,), (24,), (40,), (2,))),
    ({2: 12}, ((1, 1, 1), (1, 1), (12, 12), (40,), (2,))),
    ((1, 2, 12, 40, 1), ((1, 1, 1), (2,), (12, 12), (40,), (1, 1))),
    (((2, 1), 1, 24, (20, 20), 2), ((2, 1), (1, 1), (24,), (20, 20), (2,))),
    (8, ((3,), (2,), (8, 8, 8), (8, 8, 8, 8, 8), (2,))),
    ("auto", None),
])
def test_dask_chunk_forms(sample, whole, chunks, expected):
    pytest.importorskip("dask.array")
    with vxq.ImageFile(sample) as f:
        lazy = f.to_dask(chunks=chunks)
        if expected is not None:
            assert lazy.chunks == expected
        np.testing.assert_array_equal(lazy.compute(scheduler="synchronous"), whole)


@pytest.mark.parametrize("chunks, message", [
    ({"Y": 0}, r"chunks for axis Y must be a positive number of elements, -1 or None \(the whole axis\), not 0"),
    ({"X": -5}, r"axis X must be a positive number"),
    ({"Q": 2}, r"chunks names axis 'Q', which the file does not have; its axes are T, Z, Y, X, C"),
    ({9: 2}, r"axis number 9; the file has 5 axes"),
    ((1, 512, 512), r"chunks has 3 entries but the file has 5 axes \(T, Z, Y, X, C\)"),
    ({"Y": (10, 10)}, r"chunks \(10, 10\) for axis Y must be positive and add up to its length 24"),
    ({"Y": "big"}, r"number of elements, -1, None or 'auto', not 'big'"),
    ({"Y": 2.5}, r"whole number of elements, not 2.5"),
])
def test_dask_chunk_errors(sample, chunks, message):
    pytest.importorskip("dask.array")
    with vxq.ImageFile(sample) as f, pytest.raises(ValueError, match=message):
        f.to_dask(chunks=chunks)


def test_frame_metadata_of_a_plain_tiff_is_none(tmp_path):
    tifffile = pytest.importorskip("tifffile")
    tifffile.imwrite(tmp_path / "plain.tif", np.zeros((4, 5), np.uint8))
    with vxq.ImageFile(tmp_path / "plain.tif") as f:
        assert f.frame_metadata(0) is None


def test_time_coordinate_from_the_period_when_frames_carry_no_times(tmp_path):
    pytest.importorskip("xarray")
    frames = [frame_pixels(i, 4, 3) for i in range(3)]
    path = write(tmp_path / "untimed.vxq", attributes_dic(4, 3, frames=3), experiment=level(TIME, 3, dPeriod_dbl=250.0),
                 metadata=metadata_dic(["a"]), frames=frames)
    with vxq.ImageFile(path) as f:
        assert all("relativeTimeMs" not in ((f.frame_metadata(i)["channels"][0]).get("time") or {}) for i in range(3))
        np.testing.assert_array_equal(f.to_xarray().coords["T"].values, [0.0, 250.0, 500.0])


def test_frame_times_win_over_the_period(sample):
    pytest.importorskip("xarray")
    with vxq.ImageFile(sample) as f:
        times = f.to_xarray().coords["T"].values
        expected = [f.frame_metadata(f.index(T=t, Z=0))["channels"][0]["time"]["relativeTimeMs"] for t in range(3)]
        np.testing.assert_array_equal(times, expected)
        assert json.loads(f.to_xarray().attrs["experiment"])[0]["type"] == "TimeLoop"
