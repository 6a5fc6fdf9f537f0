"""One pyramid level of an image file's OME-Zarr layout as a lazy array (t, c, z, y, x):
indexing gives another lazy view, NumPy conversion reads only the frames and the rectangle the
view covers. Viewers take it where a dask array would cost them the import of dask.array."""

from __future__ import annotations

from typing import Any, List, Optional, Sequence, Tuple, Union

import numpy as np

from vxq._ngff import Level
from vxq._parallel import run_frames

__all__ = ["LevelArray"]

Axis = Union[range, int]
_CHANNEL = 1


class LevelArray:
    """A lazy view of `level`: each of its axes t, c, z, y, x a range of the level's positions
    or one position (an integer: the axis is dropped); `order` lists the kept axes as the view
    shows them. Basic indexing only: integers, slices and ``...``."""

    def __init__(self, level: Level, axes: Optional[Sequence[Axis]] = None,
                 order: Optional[Sequence[int]] = None) -> None:
        self._level = level
        self._axes: Tuple[Axis, ...] = tuple(axes) if axes is not None else tuple(range(n) for n in level.shape)
        kept = [n for n, axis in enumerate(self._axes) if isinstance(axis, range)]
        self._order = tuple(order) if order is not None else tuple(kept)
        if sorted(self._order) != kept:
            raise ValueError(f"order {self._order} must list the kept axes {kept}")
        self.dtype = level.image.layout.file.dtype

    @property
    def shape(self) -> Tuple[int, ...]:
        return tuple(len(self._axes[n]) for n in self._order)  # type: ignore[arg-type]

    @property
    def ndim(self) -> int:
        return len(self._order)

    @property
    def size(self) -> int:
        return int(np.prod(self.shape, dtype=np.int64))

    @property
    def nbytes(self) -> int:
        return self.size * self.dtype.itemsize

    def __len__(self) -> int:
        if not self.shape:
            raise TypeError("len() of a 0-d array")
        return self.shape[0]

    def __repr__(self) -> str:
        return f"<vxq.LevelArray {self._level.path!r} shape={self.shape} dtype={self.dtype}>"

    def channels_last(self) -> LevelArray:
        """The same view with its channel axis moved last (RGB samples for a viewer)."""
        if _CHANNEL not in self._order:
            raise ValueError("the view has no channel axis")
        return LevelArray(self._level, self._axes, [n for n in self._order if n != _CHANNEL] + [_CHANNEL])

    def __getitem__(self, key: Any) -> Any:
        axes = list(self._axes)
        for n, item in zip(self._order, self._items(key)):
            axis = axes[n]
            assert isinstance(axis, range)
            axes[n] = axis[item]  # an integer out of range raises IndexError, as NumPy does
        order = [n for n in self._order if isinstance(axes[n], range)]
        view = LevelArray(self._level, axes, order)
        return view.__array__()[()] if view.ndim == 0 else view

    def _items(self, key: Any) -> List[Union[slice, int]]:
        items = list(key) if isinstance(key, tuple) else [key]
        if sum(item is Ellipsis for item in items) > 1:
            raise IndexError("an index can only have a single ellipsis ('...')")
        if any(item is Ellipsis for item in items):
            at = next(n for n, item in enumerate(items) if item is Ellipsis)
            items[at:at + 1] = [slice(None)] * (self.ndim - len(items) + 1)
        if len(items) > self.ndim:
            raise IndexError(f"too many indices: the array has {self.ndim} dimensions, {len(items)} were given")
        items += [slice(None)] * (self.ndim - len(items))
        for item in items:
            if not isinstance(item, slice) and not (isinstance(item, (int, np.integer)) and not isinstance(item, bool)):
                raise TypeError(f"only integers, slices and '...' index a LevelArray, not {item!r}")
        return [item if isinstance(item, slice) else int(item) for item in items]

    def __array__(self, dtype: Any = None, copy: Any = None) -> np.ndarray:
        ranges = [axis if isinstance(axis, range) else range(axis, axis + 1) for axis in self._axes]
        out = np.zeros(tuple(len(r) for r in ranges), dtype=self.dtype)
        if out.size:
            self._read_into(out, *ranges)
        out = out[tuple(slice(None) if isinstance(axis, range) else 0 for axis in self._axes)]
        kept = [n for n, axis in enumerate(self._axes) if isinstance(axis, range)]
        out = np.transpose(out, [kept.index(n) for n in self._order])
        return out if dtype is None else out.astype(dtype, copy=False)

    def _read_into(self, out: np.ndarray, t_axis: range, c_axis: range, z_axis: range, y_axis: range,
                   x_axis: range) -> None:
        level, image = self._level, self._level.image
        layout = image.layout
        # The bounding rectangle is read, then the view's steps taken from it.
        y0, y1 = min(y_axis[0], y_axis[-1]), max(y_axis[0], y_axis[-1]) + 1
        x0, x1 = min(x_axis[0], x_axis[-1]), max(x_axis[0], x_axis[-1]) + 1
        rows, columns, channels = _relative(y_axis, y0), _relative(x_axis, x0), list(c_axis)
        jobs = [(i, j, index) for i, t in enumerate(t_axis) for j, z in enumerate(z_axis)
                if (index := image.frame_index(t, z)) >= 0]

        def read(job: Tuple[int, int, int]) -> None:
            i, j, index = job
            region = layout.region(level, index, y0, y1, x0, x1)[rows, columns][:, :, channels]
            out[i, :, j] = np.moveaxis(region, 2, 0)

        run_frames(read, jobs)


def _relative(axis: range, start: int) -> slice:
    """`axis` as a slice of the rectangle that bounds it, read from `start` (its lowest value)."""
    return slice(axis[0] - start, None, axis.step)
