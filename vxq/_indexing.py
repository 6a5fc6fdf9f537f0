"""Array-style arguments of an ImageFile checked against its axes: frame numbers, basic index
keys and dask chunk sizes, with errors that name the axis and its range."""

from __future__ import annotations

import operator
from typing import Any, List, Mapping, Sequence, Tuple, Union

import numpy as np

__all__ = ["frame_number", "check_frame", "normalize_key", "dask_chunks"]

Key = Tuple[Union[int, slice], ...]


def frame_number(index: Any) -> int:
    """`index` as a Python int: integers and NumPy integers only (a float or a string is almost
    always a mistake that int() would hide)."""
    if isinstance(index, (bool, np.bool_)):
        raise TypeError(f"a frame index must be an integer, not a boolean ({index!r})")
    try:
        return operator.index(index)
    except TypeError:
        raise TypeError(f"a frame index must be an integer, not {type(index).__name__} ({index!r})") from None


def check_frame(index: Any, count: int, path: str) -> int:
    """The frame number `index` when the file has it."""
    number = frame_number(index)
    if not 0 <= number < count:
        if count == 0:
            raise IndexError(f"frame {number} is out of range: {path} has no frames")
        raise IndexError(f"frame {number} is out of range: {path} has {count} frame{'s' if count != 1 else ''} "
                         f"(0 to {count - 1})")
    return number


def _axis_index(value: Any, name: str, size: int) -> int:
    number = operator.index(value)
    if not -size <= number < size:
        raise IndexError(f"index {number} is out of range for axis {name} of length {size} "
                         f"(0 to {size - 1}, or -{size} to -1 from the end)")
    return number + size if number < 0 else number


def normalize_key(key: Any, dims: Sequence[str], shape: Sequence[int]) -> Key:
    """A basic index key (integers, slices, one Ellipsis) as one entry per axis: integers made
    non-negative and checked against their axis, slices as given."""
    if not isinstance(key, tuple):
        key = (key,)
    ellipses = sum(1 for k in key if k is Ellipsis)
    if ellipses > 1:
        raise IndexError("an index can only have a single ellipsis ('...')")
    if ellipses:
        at = key.index(Ellipsis)
        key = key[:at] + (slice(None),) * max(0, len(dims) - len(key) + 1) + key[at + 1:]
    if len(key) > len(dims):
        raise IndexError(f"too many indices: {len(key)} given, the file has {len(dims)} axes ({', '.join(dims)})")
    entries: List[Union[int, slice]] = []
    for value, name, size in zip(key, dims, shape):
        if isinstance(value, slice):
            entries.append(value)
        elif isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_)):
            entries.append(_axis_index(value, name, size))
        else:
            raise IndexError(f"axis {name} takes an integer or a slice, not {type(value).__name__} ({value!r}); "
                             "only integers, slices and '...' are supported")
    return tuple(entries) + (slice(None),) * (len(dims) - len(entries))


def _chunk_entry(value: Any, name: str, size: int) -> Any:
    """One axis of the chunk sizes, checked: a positive length, a tuple of lengths, -1 or
    None (the whole axis) or "auto"."""
    if value is None or value == -1:
        return size
    if isinstance(value, str):
        if value != "auto":
            raise ValueError(f"chunks for axis {name} must be a number of elements, -1, None or 'auto', not {value!r}")
        return value
    if isinstance(value, (tuple, list)):
        if sum(value) != size or any(operator.index(v) <= 0 for v in value):
            raise ValueError(f"chunks {tuple(value)} for axis {name} must be positive and add up to its length {size}")
        return tuple(value)
    try:
        number = operator.index(value)
    except TypeError:
        raise ValueError(f"chunks for axis {name} must be a whole number of elements, not {value!r}") from None
    if number <= 0:
        raise ValueError(f"chunks for axis {name} must be a positive number of elements, -1 or None (the whole "
                         f"axis), not {number}")
    return number


def dask_chunks(chunks: Any, dims: Sequence[str], shape: Sequence[int], loop_count: int,
                dtype: np.dtype) -> Tuple[Tuple[int, ...], ...]:
    """Chunks for dask as `dask.array.from_array` takes them (None, "auto", a number, a tuple
    with one entry per axis, or a dict by axis name or number), normalised. Axes a dict leaves
    out, and every axis when `chunks` is None, get one frame per chunk: 1 on the loop axes, the
    whole length on the frame axes."""
    from dask.array.core import normalize_chunks

    default: List[Any] = [1] * loop_count + list(shape[loop_count:])
    if chunks is None:
        sizes: Any = tuple(default)
    elif isinstance(chunks, Mapping):
        sizes = list(default)
        for key, value in chunks.items():
            position = _axis_position(key, dims)
            sizes[position] = _chunk_entry(value, dims[position], shape[position])
        sizes = tuple(sizes)
    elif isinstance(chunks, (tuple, list)):
        if len(chunks) != len(dims):
            raise ValueError(f"chunks has {len(chunks)} entries but the file has {len(dims)} axes ({', '.join(dims)}): "
                             "give one per axis, or a dict by axis name such as {'Y': 512, 'X': 512}")
        sizes = tuple(_chunk_entry(value, name, size) for value, name, size in zip(chunks, dims, shape))
    else:
        sizes = tuple(_chunk_entry(chunks, name, size) for name, size in zip(dims, shape))
    return normalize_chunks(sizes, tuple(shape), dtype=dtype)


def _axis_position(key: Any, dims: Sequence[str]) -> int:
    if isinstance(key, str):
        if key not in dims:
            raise ValueError(f"chunks names axis {key!r}, which the file does not have; its axes are {', '.join(dims)}")
        return list(dims).index(key)
    try:
        position = operator.index(key)
    except TypeError:
        raise ValueError(f"chunks keys are axis names ({', '.join(dims)}) or numbers, not {key!r}") from None
    if not -len(dims) <= position < len(dims):
        raise ValueError(f"chunks names axis number {position}; the file has {len(dims)} axes ({', '.join(dims)})")
    return position % len(dims)

