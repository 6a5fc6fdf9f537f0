"""Exports to open formats: OME-TIFF (tifffile) and OME-Zarr (ome-zarr on zarr), written one
frame at a time so that memory stays within a few frames whatever the file's size."""

from __future__ import annotations

import math
import os
import shutil
import sys
import tempfile
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

import numpy as np

from vxq._imagefile import ImageFile
from vxq._selection import Selection

__all__ = ["export", "is_export_target", "ome_color", "channel_rgb"]

_TIFF_SUFFIXES = (".ome.tif", ".ome.tiff")
_ZARR_SUFFIXES = (".ome.zarr", ".zarr")
# BigTIFF once the pixels alone come near the 4 GiB offsets of classic TIFF.
_CLASSIC_TIFF_LIMIT = 2**32 - 2**26
_PYRAMID_TOP = 256

Progress = Callable[[int], None]


def is_export_target(path: str) -> bool:
    return path.lower().endswith(_TIFF_SUFFIXES + _ZARR_SUFFIXES)


def channel_rgb(color: Any) -> Tuple[int, int, int]:
    """(red, green, blue) of a channel colour: "#rrggbb" text or a number with red in the low byte."""
    if isinstance(color, str):
        text = color.lstrip("#")
        if len(text) == 6:
            try:
                value = int(text, 16)
                return (value >> 16) & 255, (value >> 8) & 255, value & 255
            except ValueError:
                pass
        return 255, 255, 255
    if isinstance(color, int):
        return color & 255, (color >> 8) & 255, (color >> 16) & 255
    return 255, 255, 255


def ome_color(rgb: Tuple[int, int, int]) -> int:
    """OME's signed 32-bit RGBA colour."""
    value = (rgb[0] << 24) | (rgb[1] << 16) | (rgb[2] << 8) | 255
    return value - 2**32 if value >= 2**31 else value


def _channel_info(image_file: ImageFile, selection: Selection) -> Tuple[List[str], List[Tuple[int, int, int]]]:
    entries = image_file.metadata.get("channels") or []
    names, colors = [], []
    for c in selection.ranges["C"]:
        channel = ((entries[c] if c < len(entries) else {}) or {}).get("channel") or {}
        names.append(str(channel.get("name", f"C{c}")))
        colors.append(channel_rgb(channel.get("colorRGB")))
    return names, colors


def _time_increment_ms(image_file: ImageFile, dim: Optional[str]) -> Optional[float]:
    if dim is None:
        return None
    loop = (image_file.experiment or [])[image_file.dims.index(dim)]
    parameters = loop.get("parameters") or {}
    period = parameters.get("periodMs")
    if period is None and parameters.get("periods"):
        period = (parameters["periods"][0] or {}).get("periodMs")
    return float(period) if isinstance(period, (int, float)) and period > 0 else None


def _roles(selection: Selection) -> Tuple[Optional[str], Optional[str], Tuple[str, ...]]:
    """The loop axis shown as time, the one shown as Z, and the loop axes that become
    separate images (positions and every other kind)."""
    time = next((d for d in selection.loop_dims if d == "T"), None)
    z = next((d for d in selection.loop_dims if d == "Z"), None)
    images = tuple(d for d in selection.loop_dims if d not in (time, z))
    return time, z, images


def _write_ome_tiff(image_file: ImageFile, selection: Selection, out: str, progress: Progress) -> None:
    import tifffile

    time, z, image_dims = _roles(selection)
    stack_dims = tuple(d for d in selection.loop_dims if d in (time, z))
    names, colors = _channel_info(image_file, selection)
    rgb = "S" in selection.ranges
    voxel = image_file.voxel_size
    total = selection.frame_bytes * math.prod(selection.size(d) for d in selection.loop_dims)
    metadata: Dict[str, Any] = {
        "axes": "".join(stack_dims) + "CYX" + ("S" if rgb else ""),
        "Channel": {"Name": names, "Color": [ome_color(color) for color in colors]},
    }
    if voxel.x is not None:
        metadata.update(PhysicalSizeX=voxel.x, PhysicalSizeXUnit="µm")
    if voxel.y is not None:
        metadata.update(PhysicalSizeY=voxel.y, PhysicalSizeYUnit="µm")
    if voxel.z is not None and z is not None:
        metadata.update(PhysicalSizeZ=voxel.z, PhysicalSizeZUnit="µm")
    increment = _time_increment_ms(image_file, time)
    if increment is not None:
        metadata.update(TimeIncrement=increment, TimeIncrementUnit="ms")
    shape = tuple(selection.size(d) for d in stack_dims) + (selection.size("C"), selection.size("Y"),
                                                             selection.size("X")) + ((3,) if rgb else ())

    def pages(outer: Dict[str, int]) -> Iterator[np.ndarray]:
        for inner in selection.loop_positions(stack_dims):
            frame = selection.frame({**outer, **inner})
            progress(1)
            for c in range(frame.shape[2]):
                # Colour frames arrive red, green, blue, as OME-TIFF stores them.
                yield np.ascontiguousarray(frame[:, :, c])

    with tifffile.TiffWriter(out, bigtiff=total > _CLASSIC_TIFF_LIMIT, ome=True) as tif:
        for outer in selection.loop_positions(image_dims):
            label = ", ".join(f"{d}={v}" for d, v in outer.items())
            tif.write(pages(outer), shape=shape, dtype=image_file.dtype,
                      photometric="rgb" if rgb else "minisblack", planarconfig="contig" if rgb else None,
                      metadata={**metadata, "Name": label or os.path.basename(image_file.path)})


def _pyramid_sizes(height: int, width: int) -> List[Tuple[int, int]]:
    sizes = [(height, width)]
    while max(sizes[-1]) > _PYRAMID_TOP:
        h, w = sizes[-1]
        sizes.append((max(1, h // 2), max(1, w // 2)))
    return sizes


def _write_ome_zarr_image(image_file: ImageFile, selection: Selection, group: Any, outer: Dict[str, int],
                          progress: Progress) -> None:
    from ome_zarr.format import CurrentFormat
    from ome_zarr.writer import write_multiscales_metadata

    time, z, _ = _roles(selection)
    stack_dims = tuple(d for d in (time, z) if d is not None)
    rgb = "S" in selection.ranges
    channels = selection.size("C") * (3 if rgb else 1)
    height, width = selection.size("Y"), selection.size("X")
    levels = _pyramid_sizes(height, width)
    voxel = image_file.voxel_size
    increment = _time_increment_ms(image_file, time)

    axes: List[Dict[str, str]] = []
    lead: List[int] = []
    scale_lead: List[float] = []
    if time is not None:
        axes.append({"name": "t", "type": "time", "unit": "millisecond"})
        lead.append(selection.size(time))
        scale_lead.append(increment or 1.0)
    axes.append({"name": "c", "type": "channel"})
    if z is not None:
        axes.append({"name": "z", "type": "space", "unit": "micrometer"})
    axes += [{"name": "y", "type": "space", "unit": "micrometer"}, {"name": "x", "type": "space", "unit": "micrometer"}]

    arrays, datasets = [], []
    for level, (h, w) in enumerate(levels):
        shape = tuple(lead) + (channels,) + ((selection.size(z),) if z else ()) + (h, w)
        chunks = tuple(1 for _ in lead) + (channels,) + ((1,) if z else ()) + (h, w)
        arrays.append(group.create_array(str(level), shape=shape, chunks=chunks, dtype=image_file.dtype,
                                         fill_value=0))
        factor_y, factor_x = height / h, width / w
        scale = scale_lead + [1.0] + ([voxel.z or 1.0] if z else []) + [(voxel.y or 1.0) * factor_y,
                                                                           (voxel.x or 1.0) * factor_x]
        datasets.append({"path": str(level), "coordinateTransformations": [{"type": "scale", "scale": scale}]})

    for inner in selection.loop_positions(stack_dims):
        position = {**outer, **inner}
        for level, (h, w) in enumerate(levels):
            frame = selection.frame(position) if level == 0 else selection.reduced_frame(position, h, w)
            if rgb:
                frame = frame.reshape(h, w, channels)  # red, green, blue as three channels
            planes = np.moveaxis(frame, 2, 0)  # (c, y, x)
            key: Tuple[Any, ...] = tuple(inner[d] - selection.ranges[d].start for d in ((time,) if time else ()))
            target = key + (slice(None),) + ((inner[z] - selection.ranges[z].start,) if z else ())
            arrays[level][target] = planes
        progress(1)

    names, colors = _channel_info(image_file, selection)
    if rgb:
        names = [f"{names[0]} {part}" for part in ("red", "green", "blue")]
        colors = [(255, 0, 0), (0, 255, 0), (0, 0, 255)]
    maximum = float(np.finfo(image_file.dtype).max) if image_file.dtype.kind == "f" else float(
        np.iinfo(image_file.dtype).max)
    omero = {"channels": [{"label": name, "color": "%02X%02X%02X" % color, "active": True,
                           "window": {"start": 0.0, "end": maximum, "min": 0.0, "max": maximum}}
                          for name, color in zip(names, colors)]}
    write_multiscales_metadata(group, datasets, fmt=CurrentFormat(), axes=axes,
                               name=os.path.basename(image_file.path), metadata={"omero": omero})


def _write_ome_zarr(image_file: ImageFile, selection: Selection, out: str, progress: Progress) -> None:
    import zarr
    from ome_zarr.format import CurrentFormat

    _, _, image_dims = _roles(selection)
    root = zarr.open_group(out, mode="w", zarr_format=CurrentFormat().zarr_format)
    if not image_dims:
        _write_ome_zarr_image(image_file, selection, root, {}, progress)
        return
    # Positions and other loops: one image per combination, as numbered groups.
    for number, outer in enumerate(selection.loop_positions(image_dims)):
        group = root.create_group(str(number))
        group.attrs["vxq"] = {"position": outer}
        _write_ome_zarr_image(image_file, selection, group, outer, progress)


def frame_total(selection: Selection) -> int:
    return math.prod(selection.size(d) for d in selection.loop_dims)


def export(image_file: ImageFile, selection: Selection, out: str, overwrite: bool = False,
           progress: Optional[Progress] = None) -> None:
    """Writes the selection to `out` (kind chosen by its ending). The output appears only when
    complete: it is written beside its final place and moved there at the end."""
    lower = out.lower()
    if not is_export_target(out):
        raise ValueError(f"{out}: the output must end in .ome.tif, .ome.tiff, .zarr or .ome.zarr")
    if os.path.lexists(out) and not overwrite:
        raise FileExistsError(f"{out} exists (use --overwrite to replace it)")
    folder = os.path.dirname(os.path.abspath(out))
    staging = tempfile.mkdtemp(prefix=".vxq-export-", dir=folder)
    partial = os.path.join(staging, os.path.basename(out))
    step = progress or (lambda n: None)
    try:
        if lower.endswith(_TIFF_SUFFIXES):
            _write_ome_tiff(image_file, selection, partial, step)
        else:
            _write_ome_zarr(image_file, selection, partial, step)
        if os.path.lexists(out):
            _remove(out)
        os.replace(partial, out)
    finally:
        shutil.rmtree(staging, ignore_errors=True)


def _remove(path: str) -> None:
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path)
    else:
        os.remove(path)


def make_progress(total: int, quiet: bool, description: str) -> Tuple[Progress, Callable[[], None]]:
    """A progress callback and its closer: a tqdm bar on standard error when it is a terminal."""
    if quiet or not sys.stderr.isatty():
        return (lambda n: None), (lambda: None)
    try:
        from tqdm import tqdm
    except ImportError:
        return (lambda n: None), (lambda: None)
    bar = tqdm(total=total, unit="frame", desc=description, file=sys.stderr)
    return bar.update, bar.close
