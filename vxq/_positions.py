"""Names of the steps of the loops a file is split by (stage positions and every other loop
that is neither time nor Z), the same in every output: the OME model's images, the OME-Zarr
images, xarray coordinates and napari layers. A position is named as the file names it; a
step without a name is the axis and its index ("P0"; "P1_0" for an axis that ends in a digit)."""

from __future__ import annotations

import weakref
from typing import Any, Dict, List, Mapping

__all__ = ["loop_step_names", "position_label"]

# Names per file and axis, made once: a plate of many wells asks for them per image.
_CACHE: weakref.WeakKeyDictionary[Any, Dict[str, List[str]]] = weakref.WeakKeyDictionary()


def _file_names(image_file: Any, dim: str) -> List[Any]:
    dims = tuple(image_file.dims)
    experiment = image_file.experiment or []
    position = dims.index(dim) if dim in dims else -1
    loop = experiment[position] if 0 <= position < len(experiment) else None
    points = ((loop or {}).get("parameters") or {}).get("points") if isinstance(loop, dict) else None
    return [(point or {}).get("name") if isinstance(point, dict) else None for point in points or ()]


def _unnamed(dim: str, k: int) -> str:
    # "P1" step 0 is "P1_0", not "P10"
    return f"{dim}_{k}" if dim[-1:].isdigit() else f"{dim}{k}"


def _named(dim: str, size: int, given: List[Any]) -> List[str]:
    names = [given[k] if k < len(given) and isinstance(given[k], str) and given[k].strip() else _unnamed(dim, k)
             for k in range(size)]
    # A name given twice would make two images, coordinates or layers alike: each such one
    # also says its index.
    counts: Dict[str, int] = {}
    for name in names:
        counts[name] = counts.get(name, 0) + 1
    return [f"{name} ({_unnamed(dim, k)})" if counts[name] > 1 else name for k, name in enumerate(names)]


def loop_step_names(image_file: Any, dim: str) -> List[str]:
    """The name of every step of loop axis `dim` of `image_file`."""
    try:
        cached = _CACHE.setdefault(image_file, {})
    except TypeError:  # an object that takes no weak reference is named afresh
        cached = {}
    if dim not in cached:
        cached[dim] = _named(dim, int(image_file.sizes.get(dim, 0)), _file_names(image_file, dim))
    return cached[dim]


def position_label(image_file: Any, outer: Mapping[str, int]) -> str:
    """The name of the image at `outer` (step per axis): its steps' names, joined by ", "."""
    return ", ".join(loop_step_names(image_file, dim)[value] for dim, value in outer.items())
