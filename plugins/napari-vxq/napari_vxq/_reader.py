"""The napari reader: each image of a file's OME-Zarr view (one per stage position) becomes one
image layer per channel, or one RGB layer, with lazy pyramid levels read through vxq."""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

import vxq

__all__ = ["get_reader", "read", "settings"]

LayerData = Tuple[Any, Dict[str, Any], str]
_SUFFIXES = (".vxq", ".tif", ".tiff", ".stk", ".json")
# Frames larger than this are read as tiles, so a zoomed-in view decodes only what it shows.
_TILE = 1024


@dataclass
class Settings:
    """Files whose pixels take fewer bytes than `in_memory_bytes` are read whole into memory
    (fast scrolling); larger ones stay lazy. The environment variable NAPARI_VXQ_IN_MEMORY_MIB
    sets the default."""

    in_memory_bytes: int = int(float(os.environ.get("NAPARI_VXQ_IN_MEMORY_MIB", "256")) * 2**20)


settings = Settings()


def get_reader(path: Union[str, Sequence[str]]) -> Optional[Callable[[Any], List[LayerData]]]:
    """The reader function for `path` when vxq reads it, else None (napari then tries others).
    A .json file that is not a manifest of frames is declined."""
    paths = [path] if isinstance(path, (str, os.PathLike)) else list(path)
    if not paths or not all(os.fspath(p).lower().endswith(_SUFFIXES) for p in paths):
        return None
    try:
        opened = [vxq.ImageFile(os.fspath(p)) for p in paths]
    except (vxq.VxqError, OSError, ValueError):
        return None

    def reader(_: Any) -> List[LayerData]:
        layers: List[LayerData] = []
        for image_file in opened:
            layers += _layers(image_file)
        return layers

    return reader


def read(path: Union[str, os.PathLike[str]], in_memory: Optional[bool] = None) -> List[LayerData]:
    """The layer data napari gets for `path`; `in_memory` overrides the size rule of `settings`."""
    return _layers(vxq.ImageFile(os.fspath(path)), in_memory)


def _pixel_bytes(image_file: vxq.ImageFile) -> int:
    return math.prod(image_file.shape) * image_file.dtype.itemsize


def _layers(image_file: vxq.ImageFile, in_memory: Optional[bool] = None) -> List[LayerData]:
    import dask.array as da
    import zarr

    height, width = image_file.sizes["Y"], image_file.sizes["X"]
    chunks = {"Y": _TILE, "X": _TILE} if max(height, width) > 2 * _TILE else None
    store = image_file.zarr_store(chunks=chunks)
    layout = store.layout
    if in_memory is None:
        in_memory = _pixel_bytes(image_file) < settings.in_memory_bytes
    documents = {"attributes": image_file.attributes, "metadata": image_file.metadata,
                 "experiment": image_file.experiment, "text_info": image_file.text_info}
    names, colors = layout.channel_names_and_colors()
    layers: List[LayerData] = []
    for image in layout.images:
        # Axes napari shows: t and z only where the file has those loops; c is split off.
        keep = (layout.time_dim is not None, True, layout.z_dim is not None, True, True)
        picks = tuple(slice(None) if k else 0 for k in keep)
        levels = []
        for level in image.levels:
            array = zarr.open_array(store, path=level.path, mode="r")
            levels.append(da.from_zarr(array, inline_array=True)[picks])
        if in_memory:
            levels = [level.compute() for level in levels]
        axes = [a for a, k in zip("tczyx", keep) if k]
        channel_axis = axes.index("c")
        shown = [a for a in axes if a != "c"]
        scale = [s for s, k, a in zip(layout.scale(image.levels[0]), keep, "tczyx") if k and a != "c"]
        shift = layout.translation(image)
        translate = [v for v, k, a in zip(shift or [0.0] * 5, keep, "tczyx") if k and a != "c"]
        known = {axis["name"]: axis.get("unit", "pixel") for axis in layout.axes()}
        units = [known[a] for a in shown]
        omero = _omero(layout, image)
        limits = [(c["window"]["start"], c["window"]["end"]) for c in omero["channels"]]
        suffix = f" [{image.label}]" if image.label else ""
        metadata = {**documents, "path": image_file.path, "position": dict(image.outer)}
        data = levels if len(levels) > 1 else levels[0]
        if image.samples == 3:
            layers += _rgb_layers(data, channel_axis, names, suffix, scale, translate, units, shown, metadata,
                                  len(levels) > 1)
            continue
        count = image.channel_count
        kwargs = {
            "channel_axis": channel_axis,
            "name": [name + suffix for name in names],
            "colormap": [_colormap(color) for color in colors],
            "contrast_limits": [list(window) for window in limits],
            "scale": [list(scale)] * count,
            "translate": [list(translate)] * count,
            "units": [list(units)] * count,
            "axis_labels": [list(shown)] * count,
            "metadata": [dict(metadata, channel=name) for name in names],
            "blending": ["additive"] * count,
            "multiscale": len(levels) > 1,
        }
        layers.append((data, kwargs, "image"))
    return layers


def _omero(layout: Any, image: Any) -> Dict[str, Any]:
    return layout.group_attributes(image.path)["ome"]["omero"]


def _rgb_layers(data: Any, channel_axis: int, names: List[str], suffix: str, scale: List[float],
                translate: List[float], units: List[str], shown: List[str], metadata: Dict[str, Any],
                multiscale: bool) -> List[LayerData]:
    """One rgb=True layer per colour channel: its red, green and blue samples moved last."""
    import dask.array as da

    def samples(array: Any, first: int) -> Any:
        picked = array[(slice(None),) * channel_axis + (slice(first, first + 3),)]
        mover = da.moveaxis if isinstance(picked, da.Array) else _np_moveaxis
        return mover(picked, channel_axis, -1)

    levels = data if multiscale else [data]
    layers: List[LayerData] = []
    for first in range(0, (levels[0].shape[channel_axis]), 3):
        rgb = [samples(level, first) for level in levels]
        name = names[first].rsplit(" ", 1)[0]
        kwargs = {"rgb": True, "name": name + suffix, "scale": scale, "translate": translate, "units": units,
                  "axis_labels": shown, "metadata": dict(metadata, channel=name), "multiscale": multiscale}
        layers.append((rgb if multiscale else rgb[0], kwargs, "image"))
    return layers


def _np_moveaxis(array: Any, source: int, destination: int) -> Any:
    import numpy as np

    return np.moveaxis(array, source, destination)


def _colormap(color: Tuple[int, int, int]) -> Any:
    """A colormap from black to the channel's colour."""
    from napari.utils.colormaps import Colormap

    rgb = [c / 255.0 for c in color]
    return Colormap([[0.0, 0.0, 0.0, 1.0], rgb + [1.0]], name="vxq-%02x%02x%02x" % color)
