"""Sub-ranges of an image file for the command line: ``T=0:10,Z=3,C=1`` style selections."""

from __future__ import annotations

import itertools
from typing import Dict, Iterator, Tuple

import numpy as np

from vxq._errors import VxqError
from vxq._imagefile import ImageFile

__all__ = ["parse_index", "Selection", "slice_text", "axis_range"]


def parse_index(text: str) -> Dict[str, slice]:
    """Parses ``AXIS=start:stop[:step]`` or ``AXIS=i`` items separated by commas into slices;
    a single index keeps its axis (as a slice of length one)."""
    selection: Dict[str, slice] = {}
    for item in filter(None, (part.strip() for part in (text or "").split(","))):
        name, equals, value = item.partition("=")
        name = name.strip()
        if not equals or not name:
            raise ValueError(f"expected AXIS=RANGE, got {item!r}")
        if name in selection:
            raise ValueError(f"axis {name} given twice")
        try:
            if ":" in value:
                parts = [int(p) if p.strip() else None for p in value.split(":")]
                if len(parts) > 3:
                    raise ValueError
                selection[name] = slice(*parts)
            else:
                index = int(value)
                selection[name] = slice(index, index + 1 if index != -1 else None)
        except ValueError:
            raise ValueError(f"bad range for axis {name}: {value!r}") from None
    return selection


def slice_text(chosen: slice) -> str:
    """A slice as it is written after AXIS= on the command line."""
    start, stop, step = chosen.start, chosen.stop, chosen.step
    if step is None and isinstance(start, int) and (stop == start + 1 or (start == -1 and stop is None)):
        return str(start)
    text = f"{'' if start is None else start}:{'' if stop is None else stop}"
    return text if step is None else f"{text}:{step}"


def axis_range(size: int) -> str:
    return "none" if size == 0 else f"0 to {size - 1}"


class Selection:
    """The frames and channels of an image file that a command works on."""

    def __init__(self, image_file: ImageFile, index: Dict[str, slice]):
        unknown = set(index) - set(image_file.dims) - {"Y", "X"}
        if unknown:
            raise ValueError(f"unknown axis {', '.join(sorted(unknown))}; the file has {', '.join(image_file.dims)}")
        self.file = image_file
        self.ranges: Dict[str, range] = {}
        for name, size in image_file.sizes.items():
            chosen = range(size)[index.get(name, slice(None))]
            if len(chosen) == 0 and name not in index:
                raise VxqError(f"{image_file.path}: axis {name} has length 0, so there is nothing to read: the file's "
                               "attributes are damaged or incomplete")
            if len(chosen) == 0:
                raise IndexError(f"--index {name}={slice_text(index[name])} selects nothing: axis {name} has "
                                 f"{size} step{'s' if size != 1 else ''} ({axis_range(size)})")
            self.ranges[name] = chosen
        for name in ("Y", "X"):
            if self.ranges[name].step != 1:
                raise ValueError(f"axis {name} takes a range without a step")
        self.loop_dims: Tuple[str, ...] = tuple(d for d in image_file.dims if d not in ("Y", "X", "C", "S"))

    def size(self, name: str) -> int:
        return len(self.ranges[name]) if name in self.ranges else 1

    @property
    def frame_shape(self) -> Tuple[int, ...]:
        """(Y, X, C[, S]) of a selected frame."""
        shape = (self.size("Y"), self.size("X"), self.size("C"))
        return shape + ((self.size("S"),) if "S" in self.ranges else ())

    @property
    def frame_bytes(self) -> int:
        return int(np.prod(self.frame_shape)) * self.file.dtype.itemsize

    def loop_positions(self, dims: Tuple[str, ...]) -> Iterator[Dict[str, int]]:
        """Every combination of the selected positions of `dims`, the last fastest."""
        for values in itertools.product(*(self.ranges[d] for d in dims)):
            yield dict(zip(dims, values))

    def frame_index(self, position: Dict[str, int]) -> int:
        """The file's frame at a full loop position; -1 where the file has no frame there."""
        try:
            return self.file.index(**{d: position[d] for d in self.loop_dims})
        except IndexError:
            return -1

    def _crop(self, frame: np.ndarray) -> np.ndarray:
        y, x = self.ranges["Y"], self.ranges["X"]
        return self._crop_channels(frame[y.start:y.stop, x.start:x.stop])

    def frame(self, position: Dict[str, int]) -> np.ndarray:
        """The selected part of the frame at a full loop position; zeros where the file has none."""
        index = self.frame_index(position)
        if index < 0:
            return np.zeros(self.frame_shape, dtype=self.file.dtype)
        return self._crop(self.file.frame(index))

    def reduced_frame(self, position: Dict[str, int], height: int, width: int) -> np.ndarray:
        """The selected frame reduced to height x width by the library's nearest sampling."""
        index = self.frame_index(position)
        channels_shape = self.frame_shape[2:]
        if index < 0:
            return np.zeros((height, width) + channels_shape, dtype=self.file.dtype)
        full_h, full_w = self.file.shape[self.file.dims.index("Y")], self.file.shape[self.file.dims.index("X")]
        y, x = self.ranges["Y"], self.ranges["X"]
        if (len(y), len(x)) == (full_h, full_w):
            reduced = self.file._reduced(index, width, height)
            return self._crop_channels(reduced)
        return self._crop(self.file.frame(index))[_nearest(len(y), height)][:, _nearest(len(x), width)]

    def _crop_channels(self, frame: np.ndarray) -> np.ndarray:
        if list(self.ranges["C"]) != list(range(frame.shape[2])):
            frame = frame[:, :, list(self.ranges["C"])]
        if "S" in self.ranges and list(self.ranges["S"]) != list(range(frame.shape[3])):
            frame = frame[..., list(self.ranges["S"])]
        return frame


def _nearest(size: int, reduced: int) -> np.ndarray:
    """The sampled positions of the library's nearest reduction of `size` to `reduced`."""
    half = (size // reduced) // 2
    return (np.arange(reduced) * size) // reduced + half
