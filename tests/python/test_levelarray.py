"""The lazy arrays over the levels of an image file's OME-Zarr layout that the napari reader
hands to napari: indexing keeps them lazy, conversion reads what the view covers, and the
pixels equal the library's own reads."""
import numpy as np
import pytest
from containers import attributes_dic, frame_pixels, level, metadata_dic, write

import vxq
from vxq._levelarray import LevelArray
from vxq._ngff import Layout

TIME, ZSTACK = 1, 4


@pytest.fixture
def stack(tmp_path):
    """T=3 over Z=2, two channels of 520 x 300 16-bit pixels: levels of 520, 260 and 130 columns."""
    frames = [frame_pixels(i, 520, 300, 2) for i in range(6)]
    experiment = level(TIME, 3, level(ZSTACK, 2, dZStep_dbl=1.0, dZLow_dbl=0.0, dZHigh_dbl=1.0), dPeriod_dbl=10.0)
    return write(tmp_path / "stack.vxq", attributes_dic(520, 300, components=2, frames=6), experiment=experiment,
                 metadata=metadata_dic(["a", "b"]), frames=frames)


def expected_levels(f, sizes):
    """Every level as (t, c, z, y, x): level 0 from ImageFile's whole-frame reads, the others
    from its reduced reads."""
    levels = [np.moveaxis(f.asarray(), 4, 1)]  # T, Z, Y, X, C -> T, C, Z, Y, X
    for height, width in sizes[1:]:
        reduced = np.zeros((3, 2, 2, height, width), dtype=levels[0].dtype)
        for t in range(3):
            for z in range(2):
                reduced[t, :, z] = np.moveaxis(f._reduced(f.index(T=t, Z=z), width, height), 2, 0)
        levels.append(reduced)
    return levels


KEYS = [
    (),
    (...,),
    (1,),
    (-1, 0),
    (slice(None), 1, 0),
    (0, slice(None), 1, slice(5, 20), slice(3, 40, 4)),
    (slice(None, None, -1), ..., slice(None, None, -3)),
    (..., 7, slice(2, 9)),
    (2, 1, 1, 13, 22),  # one pixel: a scalar
    (1, 0, 1, 74, 129),
    (slice(1, 1),),  # nothing selected
    (0, 0, 0, slice(70, 10, -7), slice(None, 5)),
    (1, ..., slice(-20, None), slice(-1, -30, -1)),
]


@pytest.mark.parametrize("key", KEYS, ids=repr)
def test_views_equal_numpy_indexing_of_the_library_reads(stack, key):
    with vxq.ImageFile(stack) as f:
        levels = Layout(f).images[0].levels
        sizes = [(lv.height, lv.width) for lv in levels]
        assert sizes == [(300, 520), (150, 260), (75, 130)]
        for lv, expected in zip(levels, expected_levels(f, sizes)):
            view = LevelArray(lv)[key]
            wanted = expected[key]
            if np.ndim(wanted) == 0:
                assert not isinstance(view, LevelArray) and view == wanted
                continue
            assert isinstance(view, LevelArray) and view.shape == wanted.shape and view.dtype == wanted.dtype
            assert np.array_equal(np.asarray(view), wanted)
            # A view of a view composes as NumPy does.
            if view.ndim >= 2:
                assert np.array_equal(np.asarray(view[1:, ::-2]), wanted[1:, ::-2])


def test_channels_last_and_refused_keys(stack):
    with vxq.ImageFile(stack) as f:
        full = np.moveaxis(f.asarray(), 4, 1)
        view = LevelArray(Layout(f).images[0].levels[0])[:, :, 1]  # t, c, y, x
        moved = view.channels_last()
        assert moved.shape == (3, 300, 520, 2)
        assert np.array_equal(np.asarray(moved[1, 10:20]), np.moveaxis(full[:, :, 1], 1, -1)[1, 10:20])
        assert len(view) == 3 and view.nbytes == 3 * 2 * 300 * 520 * 2
        for key, error in (((0, 0, 0, 0, 0), IndexError), ((3,), IndexError), ((..., ...), IndexError),
                           (([0, 1],), TypeError), ((None,), TypeError), ((True,), TypeError)):
            with pytest.raises(error):
                view[key]
        with pytest.raises(ValueError, match="no channel axis"):
            view[:, 0].channels_last()
