"""The napari reader: each image of a file's OME-Zarr layout (one per stage position) becomes one
image layer per channel, or one RGB layer, with lazy pyramid levels read through vxq. The levels
are vxq's own lazy arrays: napari does not import dask.array or zarr before a first file, and
importing them would take a good part of the time to the first view."""

from __future__ import annotations

import math
import os
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

import vxq

__all__ = ["get_reader", "read", "settings"]

LayerData = Tuple[Any, Dict[str, Any], str]
_SUFFIXES = (".vxq", ".tif", ".tiff", ".stk", ".json")
_AXES = ("t", "c", "z", "y", "x")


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
    from vxq._ngff import Layout

    layout = Layout(image_file)
    if in_memory is None:
        in_memory = _pixel_bytes(image_file) < settings.in_memory_bytes
    documents = {"attributes": image_file.attributes, "metadata": image_file.metadata,
                 "experiment": image_file.experiment, "text_info": image_file.text_info}
    names, colors = layout.channel_names_and_colors()
    # Axes napari shows: t and z only where the file has those loops; c is split off.
    keep = {"t": layout.time_dim is not None, "c": True, "z": layout.z_dim is not None, "y": True, "x": True}
    layers: List[LayerData] = []
    for image in layout.images:
        levels = _levels(image, keep, in_memory)
        data = levels if len(levels) > 1 else levels[0]
        channel_axis = [a for a in _AXES if keep[a]].index("c")
        place = _placement(layout, image, keep)
        suffix = f" [{image.label}]" if image.label else ""
        metadata = {**documents, "path": image_file.path, "position": dict(image.outer)}
        if image.samples == 3:
            layers += _rgb_layers(data, channel_axis, names, suffix, place, metadata, len(levels) > 1)
            continue
        windows = [c["window"] for c in layout.group_attributes(image.path)["ome"]["omero"]["channels"]]
        count = image.channel_count
        kwargs = {
            "channel_axis": channel_axis,
            "name": [name + suffix for name in names],
            "colormap": [_colormap(color) for color in colors],
            "contrast_limits": [[w["start"], w["end"]] for w in windows],
            "metadata": [dict(metadata, channel=name) for name in names],
            "blending": ["additive"] * count,
            "multiscale": len(levels) > 1,
        }
        # Full-length lists always: napari cannot mistake a per-axis list for a per-channel one.
        kwargs.update({key: [list(value)] * count for key, value in place.items()})
        layers.append((data, kwargs, "image"))
    return layers


def _levels(image: Any, keep: Dict[str, bool], in_memory: bool) -> List[Any]:
    """The image's pyramid as lazy arrays (or read whole), absent t and z dropped. A view of a
    level reads only the frames and the rectangle napari shows."""
    import numpy as np

    from vxq._levelarray import LevelArray

    picks = tuple(slice(None) if keep[a] else 0 for a in _AXES)
    levels = [LevelArray(level)[picks] for level in image.levels]
    return [np.asarray(level) for level in levels] if in_memory else levels


def _placement(layout: Any, image: Any, keep: Dict[str, bool]) -> Dict[str, List[Any]]:
    """scale, translate, units and axis_labels of the axes napari shows (all but c)."""
    shown = [a for a in _AXES if keep[a] and a != "c"]
    scale = dict(zip(_AXES, layout.scale(image.levels[0])))
    translate = dict(zip(_AXES, layout.translation(image) or [0.0] * len(_AXES)))
    units = {axis["name"]: axis.get("unit", "pixel") for axis in layout.axes()}
    return {"scale": [scale[a] for a in shown], "translate": [translate[a] for a in shown],
            "units": [units[a] for a in shown], "axis_labels": shown}


def _rgb_layers(data: Any, channel_axis: int, names: List[str], suffix: str, place: Dict[str, List[Any]],
                metadata: Dict[str, Any], multiscale: bool) -> List[LayerData]:
    """One rgb=True layer per colour channel: its red, green and blue samples moved last."""
    import numpy as np

    def samples(array: Any, first: int) -> Any:
        picked = array[(slice(None),) * channel_axis + (slice(first, first + 3),)]
        return np.moveaxis(picked, channel_axis, -1) if isinstance(picked, np.ndarray) else picked.channels_last()

    levels = data if multiscale else [data]
    layers: List[LayerData] = []
    for first in range(0, levels[0].shape[channel_axis], 3):
        rgb = [samples(level, first) for level in levels]
        name = names[first].rsplit(" ", 1)[0]
        kwargs = {"rgb": True, "name": name + suffix, "metadata": dict(metadata, channel=name),
                  "multiscale": multiscale, **place}
        layers.append((rgb if multiscale else rgb[0], kwargs, "image"))
    return layers


def _colormap(color: Tuple[int, int, int]) -> Any:
    """A colormap from black to the channel's colour."""
    from napari.utils.colormaps import Colormap

    rgb = [c / 255.0 for c in color]
    return Colormap([[0.0, 0.0, 0.0, 1.0], rgb + [1.0]], name="vxq-%02x%02x%02x" % color)
