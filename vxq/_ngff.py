"""The OME-Zarr (NGFF 0.5) layout of an image file: the groups, arrays and attributes that the
export writes and the zarr view presents, and the pixels of each chunk. Both go through this
one module so that what is written and what is shown cannot drift apart."""

from __future__ import annotations

import json
import math
import os
import threading
from collections import OrderedDict
from typing import Any, Callable, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple

import numpy as np

from vxq._errors import VxqError
from vxq._imagefile import ImageFile
from vxq._positions import position_label
from vxq._selection import Selection

__all__ = [
    "Layout", "Image", "Level", "NGFF_VERSION", "PYRAMID_TOP", "pyramid_sizes", "robust_limits", "channel_rgb",
    "ome_color", "stage_position",
]

NGFF_VERSION = "0.5"
PYRAMID_TOP = 256
AXES = ("t", "c", "z", "y", "x")
# Display windows skip the darkest and brightest tenth of a percent (hot pixels, empty borders).
LOW_PERCENTILE, HIGH_PERCENTILE = 0.1, 99.9
# Reduced frames of the pyramid kept for tiled chunks: tiles of one level read one reduced frame.
_REDUCED_CACHE = 8
_BYTES_CODEC = {"name": "bytes", "configuration": {"endian": "little"}}

# Returns the OME-XML text of the file (or of the selection) for OME/METADATA.ome.xml.
OmeXmlProvider = Callable[[ImageFile, Selection], str]

_SAMPLE_NAMES = ("red", "green", "blue")
_SAMPLE_COLORS = ((255, 0, 0), (0, 255, 0), (0, 0, 255))
# Colours for channels that have none (or white): distinct hues so that overlays stay readable.
DEFAULT_COLORS = ((0, 255, 0), (255, 0, 255), (0, 255, 255), (255, 255, 0), (255, 0, 0), (0, 0, 255))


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
    if isinstance(color, int) and not isinstance(color, bool):
        return color & 255, (color >> 8) & 255, (color >> 16) & 255
    return 255, 255, 255


def ome_color(rgb: Tuple[int, int, int]) -> int:
    """OME's signed 32-bit RGBA colour."""
    value = (rgb[0] << 24) | (rgb[1] << 16) | (rgb[2] << 8) | 255
    return value - 2**32 if value >= 2**31 else value


def pyramid_sizes(height: int, width: int, top: int = PYRAMID_TOP) -> List[Tuple[int, int]]:
    """(height, width) of each level: the frame, then halved until both sides are at most `top`."""
    sizes = [(height, width)]
    while max(sizes[-1]) > top:
        h, w = sizes[-1]
        sizes.append((max(1, h // 2), max(1, w // 2)))
    return sizes


def robust_limits(values: np.ndarray) -> Tuple[float, float]:
    """(low, high) display limits of `values` that ignore outliers; high > low always."""
    data = np.asarray(values)
    if data.dtype.kind == "f":
        data = data[np.isfinite(data)]
    if data.size == 0:
        return 0.0, 1.0
    low, high = (float(v) for v in np.percentile(data, [LOW_PERCENTILE, HIGH_PERCENTILE]))
    if high <= low:
        # A flat or nearly flat plane: its true range, else one step above its value.
        low, high = float(data.min()), float(data.max())
        if high <= low:
            high = low + 1.0
    return low, high


def _type_range(dtype: np.dtype) -> Optional[Tuple[float, float]]:
    if dtype.kind in "ui":
        info = np.iinfo(dtype)
        return float(info.min), float(info.max)
    return None


def stage_position(image_file: ImageFile, index: int) -> Optional[Tuple[float, float, float]]:
    """Stage position (x, y, z) in µm of frame `index` by its first channel; None when unknown."""
    try:
        document = image_file.frame_metadata(index)
    except (IndexError, VxqError):
        return None
    channels = (document or {}).get("channels") or [{}]
    stage = ((channels[0] or {}).get("position") or {}).get("stagePositionUm")
    if not isinstance(stage, (list, tuple)) or len(stage) < 2:
        return None
    try:
        values = [float(v) for v in stage[:3]] + [0.0] * (3 - len(stage[:3]))
    except (TypeError, ValueError):
        return None
    if not all(math.isfinite(v) for v in values):
        return None
    return values[0], values[1], values[2]


def time_increment_ms(image_file: ImageFile, dim: Optional[str]) -> Optional[float]:
    if dim is None:
        return None
    loop = (image_file.experiment or [])[image_file.dims.index(dim)]
    parameters = loop.get("parameters") or {}
    period = parameters.get("periodMs")
    if period is None and parameters.get("periods"):
        period = (parameters["periods"][0] or {}).get("periodMs")
    return float(period) if isinstance(period, (int, float)) and period > 0 else None


def roles(selection: Selection) -> Tuple[Optional[str], Optional[str], Tuple[str, ...]]:
    """The loop axis shown as time, the one shown as Z, and the loop axes that become separate
    images (positions and every other kind)."""
    time = next((d for d in selection.loop_dims if d == "T"), None)
    z = next((d for d in selection.loop_dims if d == "Z"), None)
    images = tuple(d for d in selection.loop_dims if d not in (time, z))
    return time, z, images


class Level:
    """One array of the pyramid: level `number` of `image`, at `path` from the root."""

    def __init__(self, image: Image, number: int, height: int, width: int, tile: Tuple[int, int],
                 stack: Tuple[int, int] = (1, 1)) -> None:
        self.image = image
        self.number = number
        self.height = height
        self.width = width
        self.path = f"{image.path}/{number}" if image.path else str(number)
        self.tile = (min(tile[0], height), min(tile[1], width))
        # Frames of a chunk along t and z (one by default).
        self.stack = (max(1, min(stack[0], image.time_count)), max(1, min(stack[1], image.z_count)))
        # Fixed once the image is laid out; every chunk read asks for them.
        self.shape = (image.time_count, image.channel_count, image.z_count, height, width)
        self.chunks = (self.stack[0], image.channel_count, self.stack[1]) + self.tile
        self.grid = tuple(-(-n // c) for n, c in zip(self.shape, self.chunks))


class Image:
    """One multiscale image: the frames of one combination of the loops other than time and Z."""

    def __init__(self, layout: Layout, path: str, outer: Dict[str, int]) -> None:
        selection = layout.selection
        self.layout = layout
        self.path = path
        self.outer = outer
        self.time_dim, self.z_dim = layout.time_dim, layout.z_dim
        self.time_values = list(selection.ranges[self.time_dim]) if self.time_dim else [0]
        self.z_values = list(selection.ranges[self.z_dim]) if self.z_dim else [0]
        self.time_count, self.z_count = len(self.time_values), len(self.z_values)
        self.samples = selection.size("S") if "S" in selection.ranges else 1
        self.channel_count = selection.size("C") * self.samples
        height, width = selection.size("Y"), selection.size("X")
        self.levels = [Level(self, n, h, w, layout.tile, layout.stack)
                       for n, (h, w) in enumerate(pyramid_sizes(height, width))]
        self.label = position_label(layout.file, outer)
        self._frames: Dict[Tuple[int, int], int] = {}

    def inner_positions(self) -> Iterator[Tuple[int, int, Dict[str, int]]]:
        """(t, z, loop position) of every frame of the image, z fastest."""
        for t, time in enumerate(self.time_values):
            for z, depth in enumerate(self.z_values):
                position = dict(self.outer)
                if self.time_dim:
                    position[self.time_dim] = time
                if self.z_dim:
                    position[self.z_dim] = depth
                yield t, z, position

    def frame_index(self, t: int, z: int) -> int:
        """The file's frame at (t, z) of this image; -1 where the file has none."""
        # Every chunk read asks; the lookup through the loops costs more than a small frame's copy.
        found = self._frames.get((t, z))
        if found is not None:
            return found
        position = dict(self.outer)
        if self.time_dim:
            position[self.time_dim] = self.time_values[t]
        if self.z_dim:
            position[self.z_dim] = self.z_values[z]
        index = self.layout.selection.frame_index(position)
        self._frames[(t, z)] = index
        return index

    def first_frame(self) -> int:
        for t, z, _ in self.inner_positions():
            index = self.frame_index(t, z)
            if index >= 0:
                return index
        return -1


class Layout:
    """The OME-Zarr hierarchy of an image file (or of a selection of it).

    One file position (loops other than time and Z) becomes one image at the root; several
    become the bioformats2raw layout: images "0", "1", ... with "bioformats2raw.layout": 3 at
    the root and the series list in "OME". Arrays have axes t, c, z, y, x; channels of several
    samples (RGB) give one NGFF channel per sample. Chunks hold one frame, or tiles of it with
    ``chunks={"Y": 512, "X": 512}``, or several time points or Z steps with ``{"T": 10}``,
    ``{"Z": 8}``. `ome_xml`, when given, supplies OME/METADATA.ome.xml.
    """

    def __init__(self, image_file: ImageFile, selection: Optional[Selection] = None, *,
                 chunks: Optional[Mapping[str, int]] = None, ome_xml: Optional[OmeXmlProvider] = None) -> None:
        self.file = image_file
        self.selection = selection if selection is not None else Selection(image_file, {})
        self.ome_xml = ome_xml
        chunks = dict(chunks or {})
        unknown = set(chunks) - {"T", "Z", "Y", "X"}
        if unknown:
            raise ValueError(f"chunks can only split T, Z, Y and X, not {sorted(unknown)}")
        if any(int(v) < 1 for v in chunks.values()):
            raise ValueError("chunk sizes must be at least 1")
        self.tile = (int(chunks.get("Y", self.selection.size("Y"))), int(chunks.get("X", self.selection.size("X"))))
        self.stack = (int(chunks.get("T", 1)), int(chunks.get("Z", 1)))
        self.time_dim, self.z_dim, self.image_dims = roles(self.selection)
        outers = list(self.selection.loop_positions(self.image_dims))
        self.bioformats2raw = bool(self.image_dims)
        self.images = [Image(self, str(n) if self.bioformats2raw else "", outer) for n, outer in enumerate(outers)]
        self.arrays: Dict[str, Level] = {level.path: level for image in self.images for level in image.levels}
        self._images_by_path = {image.path: image for image in self.images}
        self._attributes: Dict[str, Dict[str, Any]] = {}
        self._lock = threading.Lock()
        self._reduced: OrderedDict[Tuple[int, int, int], np.ndarray] = OrderedDict()

    # --- hierarchy -------------------------------------------------------------------------

    def group_paths(self) -> List[str]:
        """Paths of the groups, the root ("") first."""
        if not self.bioformats2raw:
            # OME/ holds the OME-XML document; made a group of its own so zarr tools that list the
            # root find a node there, not an unknown folder.
            return ["", "OME"] if self.ome_xml is not None else [""]
        return ["", "OME"] + [image.path for image in self.images]

    def extra_keys(self) -> List[str]:
        """Keys of the files that are not zarr nodes (the OME-XML document)."""
        # A single image keeps the document in the same place under its own root.
        return ["OME/METADATA.ome.xml"] if self.ome_xml is not None else []

    def extra_file(self, key: str) -> bytes:
        if key not in self.extra_keys() or self.ome_xml is None:
            raise KeyError(key)
        return self.ome_xml(self.file, self.selection).encode("utf-8")

    def documents(self, compressors: Sequence[Mapping[str, Any]] = ()) -> Iterator[Tuple[str, Dict[str, Any]]]:
        """(key, zarr.json document) of every group and array; `compressors` follow the bytes codec
        (the view presents raw chunks, the export compresses them)."""
        for path in self.group_paths():
            yield _key(path, "zarr.json"), self.group_document(path)
        for path in self.arrays:
            yield _key(path, "zarr.json"), self.array_document(path, compressors)

    def group_document(self, path: str) -> Dict[str, Any]:
        return {"zarr_format": 3, "node_type": "group", "attributes": self.group_attributes(path)}

    def group_attributes(self, path: str) -> Dict[str, Any]:
        """The attributes of the group at `path`; an image's display windows read one reduced frame,
        so they are worked out when first asked for."""
        with self._lock:
            cached = self._attributes.get(path)
        if cached is not None:
            return cached
        if path == "" and self.bioformats2raw:
            attributes: Dict[str, Any] = {"ome": {"version": NGFF_VERSION, "bioformats2raw.layout": 3}}
        elif path == "OME" and self.bioformats2raw:
            attributes = {"ome": {"version": NGFF_VERSION, "series": [image.path for image in self.images]}}
        elif path == "OME":
            attributes = {}
        elif path in self._images_by_path:
            attributes = self._image_attributes(self._images_by_path[path])
        else:
            raise KeyError(path)
        with self._lock:
            self._attributes[path] = attributes
        return attributes

    def array_document(self, path: str, compressors: Sequence[Mapping[str, Any]] = ()) -> Dict[str, Any]:
        level = self.arrays[path]
        dtype = self.file.dtype
        codecs = [dict(_BYTES_CODEC)] + [dict(codec) for codec in compressors]
        return {
            "zarr_format": 3,
            "node_type": "array",
            "shape": list(level.shape),
            "data_type": dtype.name,
            "chunk_grid": {"name": "regular", "configuration": {"chunk_shape": list(level.chunks)}},
            "chunk_key_encoding": {"name": "default", "configuration": {"separator": "/"}},
            "fill_value": 0.0 if dtype.kind == "f" else 0,
            "codecs": codecs,
            "attributes": {},
            "dimension_names": list(AXES),
        }

    # --- image metadata --------------------------------------------------------------------

    def axes(self) -> List[Dict[str, str]]:
        """The NGFF axes t, c, z, y, x; a unit only where the file is calibrated."""
        voxel = self.file.voxel_size
        increment = time_increment_ms(self.file, self.time_dim)
        t: Dict[str, str] = {"name": "t", "type": "time"}
        if increment is not None:
            t["unit"] = "millisecond"
        axes = [t, {"name": "c", "type": "channel"}]
        for name, size in (("z", voxel.z), ("y", voxel.y), ("x", voxel.x)):
            axis = {"name": name, "type": "space"}
            if size is not None:
                axis["unit"] = "micrometer"
            axes.append(axis)
        return axes

    def scale(self, level: Level) -> List[float]:
        """Scale of `level` along t, c, z, y, x: ms, 1, then µm (1 where the file is uncalibrated)."""
        voxel = self.file.voxel_size
        increment = time_increment_ms(self.file, self.time_dim) or 1.0
        height, width = self.selection.size("Y"), self.selection.size("X")
        # every n-th time point or Z step of a selection lies n steps apart
        ranges = self.selection.ranges
        increment *= abs(ranges[self.time_dim].step) if self.time_dim else 1
        z_step = (voxel.z or 1.0) * (abs(ranges[self.z_dim].step) if self.z_dim else 1)
        return [increment, 1.0, z_step, (voxel.y or 1.0) * height / level.height,
                (voxel.x or 1.0) * width / level.width]

    def translation(self, image: Image) -> Optional[List[float]]:
        """Where a position's image lies: its stage position in µm, for a mosaic of positions."""
        if not self.bioformats2raw:
            return None
        stage = self._planned_position(image.outer)
        if stage is None:
            index = image.first_frame()
            stage = stage_position(self.file, index) if index >= 0 else None
        if stage is None:
            return None
        y0 = self.selection.ranges["Y"].start * (self.file.voxel_size.y or 1.0)
        x0 = self.selection.ranges["X"].start * (self.file.voxel_size.x or 1.0)
        return [0.0, 0.0, 0.0, stage[1] + y0, stage[0] + x0]

    def _planned_position(self, outer: Mapping[str, int]) -> Optional[Tuple[float, float, float]]:
        """The stage point of the position loop, which the experiment records for every position."""
        experiment = self.file.experiment or []
        for dim, value in outer.items():
            loop = experiment[self.file.dims.index(dim)] or {}
            if loop.get("type") != "XYPosLoop":
                continue
            points = (loop.get("parameters") or {}).get("points") or []
            stage = (points[value] or {}).get("stagePositionUm") if value < len(points) else None
            if isinstance(stage, list) and len(stage) >= 2 and all(isinstance(v, (int, float)) for v in stage):
                return float(stage[0]), float(stage[1]), float(stage[2]) if len(stage) > 2 else 0.0
        return None

    def _image_attributes(self, image: Image) -> Dict[str, Any]:
        translation = self.translation(image)
        datasets = []
        for level in image.levels:
            transforms: List[Dict[str, Any]] = [{"type": "scale", "scale": self.scale(level)}]
            if translation is not None:
                transforms.append({"type": "translation", "translation": translation})
            datasets.append({"path": str(level.number), "coordinateTransformations": transforms})
        name = os.path.basename(self.file.path) + (f" {image.label}" if image.label else "")
        multiscale = {"name": name, "axes": self.axes(), "datasets": datasets}
        attributes: Dict[str, Any] = {"ome": {"version": NGFF_VERSION, "multiscales": [multiscale],
                                              "omero": self.omero(image)}}
        if image.outer:
            attributes["vxq"] = {"position": dict(image.outer)}
        return attributes

    def channel_names_and_colors(self) -> Tuple[List[str], List[Tuple[int, int, int]]]:
        """Name and colour of every NGFF channel: a sample of an RGB channel is named after its
        channel and coloured red, green or blue; a channel without a colour gets a default one."""
        entries = self.file.metadata.get("channels") or []
        samples = self.selection.size("S") if "S" in self.selection.ranges else 1
        names: List[str] = []
        colors: List[Tuple[int, int, int]] = []
        for n, c in enumerate(self.selection.ranges["C"]):
            channel = ((entries[c] if c < len(entries) else {}) or {}).get("channel") or {}
            name = str(channel.get("name") or f"C{c}")
            if samples == 3:
                for s in self.selection.ranges["S"]:
                    names.append(f"{name} {_SAMPLE_NAMES[s]}")
                    colors.append(_SAMPLE_COLORS[s])
                continue
            color = channel.get("colorRGB")
            rgb = channel_rgb(color) if color is not None else None
            if rgb is None or (rgb == (255, 255, 255) and self.selection.size("C") > 1):
                rgb = DEFAULT_COLORS[n % len(DEFAULT_COLORS)]
            for s in range(samples):
                names.append(name if samples == 1 else f"{name} {s}")
                colors.append(rgb)
        return names, colors

    def windows(self, image: Image) -> List[Tuple[float, float]]:
        """Display window of every NGFF channel from a reduced read of the image's middle frame."""
        count = image.channel_count
        frames = [i for i in (image.frame_index(t, z) for t, z, _ in image.inner_positions()) if i >= 0]
        if not frames:
            return [(0.0, 1.0)] * count
        middle = frames[len(frames) // 2]
        top = image.levels[-1]
        try:
            reduced = self._reduced_frame(middle, top.height, top.width)
        except VxqError:
            # A damaged middle frame still leaves the file viewable with the type's range.
            span = _type_range(self.file.dtype) or (0.0, 1.0)
            return [span] * count
        planes = reduced.reshape(top.height, top.width, count)
        return [robust_limits(planes[:, :, k]) for k in range(count)]

    def omero(self, image: Image) -> Dict[str, Any]:
        names, colors = self.channel_names_and_colors()
        windows = self.windows(image)
        span = _type_range(self.file.dtype)
        channels = []
        for name, color, (low, high), waves in zip(names, colors, windows, self.channel_wavelengths()):
            minimum, maximum = span if span is not None else (min(low, 0.0), high)
            channels.append({"label": name, "color": "%02X%02X%02X" % color, "active": True,
                             "window": {"start": low, "end": high, "min": minimum, "max": maximum}, **waves})
        return {"channels": channels, "rdefs": {"model": "color"}}

    def channel_wavelengths(self) -> List[Dict[str, float]]:
        """Emission and excitation wavelengths (nm) of every NGFF channel, under the names of
        OMERO's rendering settings; empty where the file states none."""
        entries = self.file.metadata.get("channels") or []
        samples = self.selection.size("S") if "S" in self.selection.ranges else 1
        waves: List[Dict[str, float]] = []
        for c in self.selection.ranges["C"]:
            channel = ((entries[c] if c < len(entries) else {}) or {}).get("channel") or {}
            found = {name: float(channel[key]) for name, key in (("emissionWave", "emissionLambdaNm"),
                                                                 ("excitationWave", "excitationLambdaNm"))
                     if isinstance(channel.get(key), (int, float)) and channel[key] > 0}
            waves.extend(dict(found) for _ in range(samples))
        return waves

    # --- pixels ----------------------------------------------------------------------------

    def _reduced_frame(self, index: int, height: int, width: int) -> np.ndarray:
        """The selected frame reduced to height x width, (h, w, NGFF channels); recent ones cached."""
        key = (index, height, width)
        with self._lock:
            cached = self._reduced.get(key)
            if cached is not None:
                self._reduced.move_to_end(key)
                return cached
        position = self.file.loop_indexes(index) if self.selection.loop_dims else {}
        reduced = self.selection.reduced_frame(position, height, width)
        reduced = reduced.reshape(height, width, -1)
        with self._lock:
            self._reduced[key] = reduced
            while len(self._reduced) > _REDUCED_CACHE:
                self._reduced.popitem(last=False)
        return reduced

    def _frame_region(self, level: Level, index: int, y0: int, y1: int, x0: int, x1: int) -> np.ndarray:
        """(h, w, NGFF channels) of a rectangle of `level` of frame `index`."""
        if level.number == 0:
            ys, xs = self.selection.ranges["Y"].start, self.selection.ranges["X"].start
            region = self.file._read_region(index, slice(ys + y0, ys + y1), slice(xs + x0, xs + x1))
            region = self.selection._crop_channels(region)
        elif (y0, y1, x0, x1) == (0, level.height, 0, level.width):
            position = self.file.loop_indexes(index) if self.selection.loop_dims else {}
            region = self.selection.reduced_frame(position, level.height, level.width)
        else:
            region = self._reduced_frame(index, level.height, level.width)[y0:y1, x0:x1]
        return region.reshape(y1 - y0, x1 - x0, -1)

    def region(self, level: Level, index: int, y0: int, y1: int, x0: int, x1: int) -> np.ndarray:
        """(h, w, NGFF channels) of a rectangle of `level` of frame `index`, for views that read
        one frame of a level many times (a viewer's channels, pans, zooms): reduced frames are
        read once and kept among the recent ones."""
        if level.number == 0:
            return self._frame_region(level, index, y0, y1, x0, x1)
        return self._reduced_frame(index, level.height, level.width)[y0:y1, x0:x1]

    def frame_planes(self, level: Level, t: int, z: int) -> Optional[np.ndarray]:
        """(c, y, x) planes of `level` at (t, z); None where the file has no frame."""
        index = level.image.frame_index(t, z)
        if index < 0:
            return None
        return np.moveaxis(self._frame_region(level, index, 0, level.height, 0, level.width), 2, 0)

    def chunk_frames(self, level: Level, coords: Sequence[int]) -> List[Tuple[int, int, int]]:
        """(t, z within the chunk, the file's frame) of every frame the chunk at grid `coords` holds."""
        if len(coords) != 5 or any(not 0 <= v < n for v, n in zip(coords, level.grid)):
            raise KeyError(tuple(coords))
        (tt, tz), image = level.stack, level.image
        t0, z0 = coords[0] * tt, coords[2] * tz
        frames = []
        for t in range(t0, min(t0 + tt, image.time_count)):
            for z in range(z0, min(z0 + tz, image.z_count)):
                index = image.frame_index(t, z)
                if index >= 0:
                    frames.append((t - t0, z - z0, index))
        return frames

    def chunk(self, level: Level, coords: Sequence[int], out: Optional[np.ndarray] = None) -> Optional[np.ndarray]:
        """The chunk at grid `coords` (t, c, z, y, x) as a C-ordered array of the full chunk shape
        (edge chunks and missing frames zeros), written into `out` where given; None where the
        file has none of its frames."""
        frames = self.chunk_frames(level, coords)
        if not frames:
            return None
        out = self.chunk_array(level, coords, len(frames), out)
        for frame in frames:
            self.frame_into_chunk(level, coords, frame, out)
        return out

    def _tile_span(self, level: Level, coords: Sequence[int]) -> Tuple[int, int, int, int]:
        """(y0, y1, x0, x1) of the chunk at `coords` in its level's frames."""
        th, tw = level.tile
        y0, x0 = coords[3] * th, coords[4] * tw
        return y0, min(y0 + th, level.height), x0, min(x0 + tw, level.width)

    def chunk_array(self, level: Level, coords: Sequence[int], frames: int,
                    out: Optional[np.ndarray] = None) -> np.ndarray:
        """`out` (else a new array) made ready for the chunk at `coords` that holds `frames`
        frames: zeros wherever none of them lands."""
        if out is None:
            out = np.empty(level.chunks, dtype=self.file.dtype)
        y0, y1, x0, x1 = self._tile_span(level, coords)
        if (y1 - y0, x1 - x0) != level.tile or frames < level.stack[0] * level.stack[1]:
            out.fill(0)
        return out

    def frame_into_chunk(self, level: Level, coords: Sequence[int], frame: Tuple[int, int, int],
                         out: np.ndarray) -> None:
        """One of `chunk_frames(level, coords)` into the chunk's array `out`."""
        t, z, index = frame
        y0, y1, x0, x1 = self._tile_span(level, coords)
        whole = (y1 - y0, x1 - x0) == level.tile
        self._frame_into_chunk(level, index, out[t, :, z, : y1 - y0, : x1 - x0], y0, x0, whole)

    def _frame_into_chunk(self, level: Level, index: int, planes: np.ndarray, y0: int, x0: int, whole: bool) -> None:
        """Frame `index`'s rectangle at (y0, x0) of `level` into a chunk's (c, y, x) `planes`."""
        y1, x1 = y0 + planes.shape[1], x0 + planes.shape[2]
        if level.number == 0 and self._all_channels():
            ys, xs = self.selection.ranges["Y"].start, self.selection.ranges["X"].start
            rows, columns = slice(ys + y0, ys + y1), slice(xs + x0, xs + x1)
            region_shape = (y1 - y0, x1 - x0) + self.selection.frame_shape[2:]
            if whole and planes.shape[0] == 1 and planes.flags.c_contiguous:
                # One channel: (1, y, x) is (y, x, 1) in memory, so the frame is read straight into the chunk.
                self.file._read_region_into(index, rows, columns, planes.reshape(region_shape))
            else:
                region = _scratch(region_shape, self.file.dtype)
                self.file._read_region_into(index, rows, columns, region)
                planes[...] = np.moveaxis(region.reshape(y1 - y0, x1 - x0, -1), 2, 0)
        else:
            planes[...] = np.moveaxis(self._frame_region(level, index, y0, y1, x0, x1), 2, 0)

    def _all_channels(self) -> bool:
        return self.selection.frame_shape[2:] == tuple(self.file._frame_shape[2:])


_scratch_space = threading.local()
# A thread keeps its scratch region for the next chunk up to this size (one 2048 x 2048 frame of
# two 16-bit channels); larger ones are made for each chunk.
_SCRATCH_KEPT_BYTES = 16 << 20


def _scratch(shape: Tuple[int, ...], dtype: np.dtype) -> np.ndarray:
    """A C-ordered array of `shape` that only the calling thread uses, for a frame region on its
    way into a chunk: reused, it costs no fresh pages (their faults cost as much as the read)."""
    size = math.prod(shape) * dtype.itemsize
    if size > _SCRATCH_KEPT_BYTES:
        return np.empty(shape, dtype=dtype)
    space = getattr(_scratch_space, "bytes", None)
    if space is None or space.size < size:
        space = _scratch_space.bytes = np.empty(size, dtype=np.uint8)
    return space[:size].view(dtype).reshape(shape)


def _key(path: str, name: str) -> str:
    return f"{path}/{name}" if path else name


def document_bytes(document: Mapping[str, Any]) -> bytes:
    return json.dumps(document, indent=2, allow_nan=False).encode("utf-8")
