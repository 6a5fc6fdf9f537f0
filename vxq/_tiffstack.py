"""TIFF files without the library's private tags as stacks: an OME-TIFF (one or several files,
several images as positions), an ImageJ hyperstack or a plain multi-page TIFF becomes frames
over time, Z and position loops with the library's documents, from tifffile's parsing of the
OME-XML and ImageJ metadata. Pixels come through the library's TIFF device, a page per
channel, where it reads the pages' codec and sample layout, and through tifffile otherwise."""

from __future__ import annotations

import contextlib
import datetime
import itertools
import json
import logging
import math
import threading
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple

import numpy as np

__all__ = ["open_stack", "TiffStack"]

_TIFF_SUFFIXES = (".tif", ".tiff", ".stk")
_PRIVATE_TAGS = (65328, 65330, 65331, 65332, 65333)
# Codecs the library's TIFF device decodes: none, LZW, deflate (both codes), PackBits, LZMA.
_LIBRARY_CODECS = {1, 5, 8, 32946, 32773, 34925}
_LOSSY_CODECS = {6, 7, 33003, 33004, 33005, 34712, 34892, 34933, 34934, 50001, 50002, 52546}
_LIBRARY_DTYPES = {"uint8", "uint16", "uint32", "int8", "int16", "int32", "float32"}
_MAX_LIBRARY_PAGE = 0xFFFF
# A page decodes to at most this, or to 4096 bytes per byte of its file when that is more: the
# library's own rule for TIFF frames (no codec expands a stored byte further).
_ALWAYS_ACCEPTED_PAGE_BYTES = 256 << 20
_DECODED_BYTES_PER_FILE_BYTE = 4096
_UNIX_EPOCH_JULIAN_DAY = 2440587.5
_UNIX_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
_FRAME_AXES = "YXS"
# Micrometres per unit, for the length units OME and ImageJ name.
_MICROMETRES = {"µm": 1.0, "um": 1.0, "micron": 1.0, "microns": 1.0, "\\u00b5m": 1.0, "nm": 1e-3, "Å": 1e-4,
                "pm": 1e-6, "mm": 1e3, "cm": 1e4, "m": 1e6}
_MILLISECONDS = {"s": 1e3, "sec": 1e3, "ms": 1.0, "µs": 1e-3, "us": 1e-3, "ns": 1e-6, "min": 6e4, "h": 3.6e6}
# Screen and print defaults many writers put in the resolution tags: no calibration.
_DEFAULT_DPI = (72.0, 96.0)


@contextlib.contextmanager
def _quiet_tifffile() -> Iterator[None]:
    """tifffile logs what it finds odd in a damaged file; the library's own reader reports it
    in its words instead."""
    logger = logging.getLogger("tifffile")
    level = logger.level
    logger.setLevel(logging.CRITICAL)
    try:
        yield
    finally:
        logger.setLevel(level)


def open_stack(path: str, source: Any = None) -> Optional[TiffStack]:
    """The stack view of a TIFF file without the private tags; None for any other file, or
    when tifffile is not installed or cannot parse it (the library then reads it alone). A file
    kept elsewhere comes with its `source` (vxq._remote): tifffile parses it through a file
    object of its file system, the library reads its pixels through the source."""
    if not path.lower().split("?")[0].endswith(_TIFF_SUFFIXES):
        return None
    try:
        import tifffile
    except ImportError:
        return None
    try:
        with _quiet_tifffile():
            tif = tifffile.TiffFile(path if source is None else source.file_object())
    except Exception:  # tifffile refuses it: the library's own reader decides and reports
        return None
    try:
        if not len(tif.pages) or not tif.series or _has_private_tags(tif) or not _explainable(tif):
            tif.close()
            return None
        return TiffStack(path, tif, source)
    except Exception:  # a damaged layout tifffile cannot make sense of: the library reads it alone
        tif.close()
        return None


def _explainable(tif: Any) -> bool:
    """Whether the first page's decoded size is one the file could hold, as the library judges
    its own frames (so a few kilobytes declaring a 4-billion-pixel page are refused by the
    library's reader with its message instead of being decoded here), and whether the file
    could list its strips or tiles: each takes bytes of its own for its place and size, and
    tifffile's work and memory grow with their count (146 bytes declaring 25 million strips
    took gigabytes)."""
    keyframe = tif.series[0].keyframe
    decoded = math.prod(int(n) for n in keyframe.shape) * np.dtype(keyframe.dtype).itemsize
    file_bytes = int(tif.filehandle.size)
    try:
        segments = math.prod(int(n) for n in keyframe.chunked)
    except Exception:  # a layout tifffile cannot grid (rows per strip 0): decoding the page says so
        segments = 0
    return decoded <= max(_ALWAYS_ACCEPTED_PAGE_BYTES, file_bytes * _DECODED_BYTES_PER_FILE_BYTE) and (
        segments <= file_bytes)


def page_file_is_main(tif: Any, path: str) -> bool:
    """Whether a page's file is the stack's own file (not another file of an OME-TIFF set)."""
    return bool(path == tif.filehandle.path)


def _has_private_tags(tif: Any) -> bool:
    pages = tif.pages
    candidates = {0, len(pages) - 1}
    for index in candidates:
        page = pages[index]
        tags = getattr(page, "tags", None)
        if tags is not None and any(tag in tags for tag in _PRIVATE_TAGS):
            return True
    return False


def _listed(value: Any) -> List[Any]:
    if value is None:
        return []
    return list(value) if isinstance(value, list) else [value]


def _number(value: Any) -> Optional[float]:
    try:
        number = float(value)
    except (TypeError, ValueError):
        return None
    return number if math.isfinite(number) else None


def _length_um(value: Any, unit: Any, default: float = 1.0) -> Optional[float]:
    number = _number(value)
    if number is None:
        return None
    return number * _MICROMETRES.get(str(unit), default) if unit is not None else number * default


def _time_ms(value: Any, unit: Any) -> Optional[float]:
    number = _number(value)
    if number is None:
        return None
    return number * _MILLISECONDS.get(str(unit) if unit is not None else "s", 1e3)


def _unix_us(text: Any) -> Optional[int]:
    """Microseconds since 1970 of an ISO date (UTC when it names no zone), exactly."""
    if not isinstance(text, str):
        return None
    try:
        moment = datetime.datetime.fromisoformat(text.strip().replace("Z", "+00:00"))
    except ValueError:
        return None
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=datetime.timezone.utc)
    return (moment - _UNIX_EPOCH) // datetime.timedelta(microseconds=1)


def _julian_day(text: Any) -> Optional[float]:
    microseconds = _unix_us(text)
    return None if microseconds is None else _UNIX_EPOCH_JULIAN_DAY + microseconds / 86_400_000_000.0


def _packed_rgb(red: int, green: int, blue: int) -> int:
    """The library's colour: red in the low byte."""
    return (red & 255) | ((green & 255) << 8) | ((blue & 255) << 16)


def _ome_color(value: Any) -> Optional[int]:
    number = _number(value)
    if number is None:
        return None
    rgba = int(number) & 0xFFFFFFFF
    return _packed_rgb(rgba >> 24, rgba >> 16, rgba >> 8)


def _nearest(size: int, reduced: int) -> np.ndarray:
    """The sampled positions of the library's nearest reduction of `size` to `reduced`."""
    half = (size // reduced) // 2
    return (np.arange(reduced) * size) // reduced + half


class _Image:
    """One tifffile series: its axes and shape with no length-1 axis dropped, and its pages."""

    def __init__(self, series: Any, ome: Optional[Dict[str, Any]]) -> None:
        self.series = series
        self.axes = series.get_axes(False)
        self.shape = tuple(int(n) for n in series.get_shape(False))
        self.pages = list(series.pages)
        self.ome = ome or {}
        self.page_axes = [a for a in self.axes if a not in _FRAME_AXES]
        self.page_shape = tuple(n for a, n in zip(self.axes, self.shape) if a not in _FRAME_AXES)
        # Samples stored plane by plane read as (S, Y, X).
        self.planar = "S" in self.axes and self.axes.index("S") < self.axes.index("Y")

    def size(self, axis: str) -> int:
        return self.shape[self.axes.index(axis)] if axis in self.axes else 1

    def page(self, coords: Dict[str, int]) -> Any:
        index = int(np.ravel_multi_index(tuple(coords.get(a, 0) for a in self.page_axes), self.page_shape)) \
            if self.page_shape else 0
        return self.pages[index] if index < len(self.pages) else None


class TiffStack:
    """The reader the public ImageFile uses for a TIFF stack; it answers as the library's
    reader does (documents as JSON text, frames copied into caller arrays)."""

    def __init__(self, path: str, tif: Any, source: Any = None) -> None:
        self.path = path
        self._tif = tif
        self._source = source
        self._lock = threading.Lock()
        self._readers: Dict[str, Any] = {}
        ome = tifffile_ome(tif)
        ome_images = _listed(ome.get("Image")) if ome else []
        first = tif.series[0]
        images = [_Image(first, ome_images[0] if ome_images else None)]
        if ome_images:
            for k, series in enumerate(tif.series[1:], start=1):
                # Other images of the same layout are stage positions; any other is left out.
                if series.get_shape(False) == first.get_shape(False) and series.dtype == first.dtype \
                        and series.get_axes(False) == first.get_axes(False):
                    images.append(_Image(series, ome_images[k] if k < len(ome_images) else None))
        self._images = images
        self._ome = ome
        self._imagej = tif.imagej_metadata if tif.is_imagej else None
        self.dtype = np.dtype(first.dtype)
        key = images[0]
        self._height, self._width = key.size("Y"), key.size("X")
        self._channels, self._samples = key.size("C"), key.size("S")
        self._planned_points: Dict[int, Dict[str, Any]] = {}
        self._loops = self._loop_axes()
        self._loop_sizes = [n for _, _, n in self._loops]
        self._indexes = list(itertools.product(*(range(n) for n in self._loop_sizes)))
        self._frame_images = self._image_numbers()
        self._use_library = self._library_reads()
        self._calibration = self._physical_sizes()
        self._build_documents()

    # --- layout ------------------------------------------------------------------------------

    def _loop_axes(self) -> List[Tuple[str, str, int]]:
        """(loop type, axis, count), outermost first: a tifffile axis, or "#k" for the k-th loop
        the images are split by (several images are positions)."""
        planned = self._planned_loops()
        if planned is not None:
            return planned
        key = self._images[0]
        loops: List[Tuple[str, str, int]] = []
        if len(self._images) > 1:
            loops.append(("XYPosLoop", "#0", len(self._images)))
        time_taken = "T" in key.axes
        for axis, size in zip(key.axes, key.shape):
            if axis in _FRAME_AXES or axis == "C":
                continue
            if axis == "T":
                loops.append(("TimeLoop", axis, size))
            elif axis == "Z":
                loops.append(("ZStackLoop", axis, size))
            elif size > 1 and not time_taken:
                # Pages of no stated meaning are frames in time.
                loops.append(("TimeLoop", axis, size))
                time_taken = True
            else:
                loops.append(("CustomLoop", axis, size))
        # Length-1 loops say nothing; a stack keeps at least its time loop when it has pages.
        return [loop for loop in loops if loop[2] > 1]

    def _planned_loops(self) -> Optional[List[Tuple[str, str, int]]]:
        """The loops the library's own OME-TIFF export recorded (order, kinds, counts, stage
        points), when they describe this file's images and pages; None otherwise."""
        from vxq._imagefile import loop_axis_names

        recorded = _recorded_loops(self._ome)
        key = self._images[0]
        stack = {a: n for a, n in zip(key.page_axes, key.page_shape) if a != "C"}
        if not recorded or len(self._images) != len(self._tif.series):
            return None
        loops: List[Tuple[str, str, int]] = []
        points: Dict[int, Dict[str, Any]] = {}
        image_count = 1
        for axis, loop in recorded:
            kind, count = loop.get("type"), loop.get("count")
            if not isinstance(kind, str) or not isinstance(count, int) or isinstance(count, bool) or count < 1:
                return None
            if axis in ("T", "Z"):
                if stack.pop(axis, 1) != count:
                    return None
                loops.append(("TimeLoop" if axis == "T" else "ZStackLoop", axis, count))
                continue
            given = _recorded_points(loop, count)
            if given is not None:
                points[len(loops)] = given
            loops.append((kind, f"#{sum(a.startswith('#') for _, a, _ in loops)}", count))
            image_count *= count
        if any(n > 1 for n in stack.values()) or image_count != len(self._images):
            return None
        if loop_axis_names([{"type": kind} for kind, _, _ in loops]) != tuple(axis for axis, _ in recorded):
            return None
        self._planned_points = points
        return loops

    def _image_numbers(self) -> List[int]:
        """The image of every frame: its steps of the "#" loops, the last fastest."""
        at = [k for k, (_, axis, _) in enumerate(self._loops) if axis.startswith("#")]
        if not at:
            return [0] * len(self._indexes)
        sizes = [self._loops[k][2] for k in at]
        return [int(np.ravel_multi_index([index[k] for k in at], sizes)) for index in self._indexes]

    def _page_of(self, frame: int, channel: int) -> Tuple[Any, bool]:
        position = dict(zip((axis for _, axis, _ in self._loops), self._indexes[frame]))
        image = self._images[self._frame_images[frame]]
        position["C"] = channel
        return image.page(position), image.planar

    def _library_reads(self) -> bool:
        """Whether the library's TIFF device reads every page of the stack: monochrome pages, and
        RGB pages of three samples (the library gives them red, green, blue as tifffile does)."""
        if self.dtype.name not in _LIBRARY_DTYPES or self._samples not in (1, 3):
            return False
        photometric = 1 if self._samples == 1 else 2
        for image in self._images:
            keyframe = image.series.keyframe
            if int(keyframe.compression) not in _LIBRARY_CODECS or int(keyframe.photometric) != photometric:
                return False
            if int(keyframe.samplesperpixel) != self._samples:
                return False
            if int(keyframe.bitspersample) != self.dtype.itemsize * 8:
                return False
            if any(page is not None and page.index > _MAX_LIBRARY_PAGE for page in image.pages):
                return False
        return True

    # --- metadata ----------------------------------------------------------------------------

    def _physical_sizes(self) -> List[Optional[float]]:
        """X, Y, Z in micrometres; None where the file states none."""
        pixels = self._images[0].ome.get("Pixels") or {}
        if pixels:
            return [_length_um(pixels.get(f"PhysicalSize{a}"), pixels.get(f"PhysicalSize{a}Unit")) for a in "XYZ"]
        page = self._tif.pages[0]
        sizes: List[Optional[float]] = [None, None, None]
        if self._imagej is not None:
            unit = str(self._imagej.get("unit", "")).replace("\\u00B5", "µ")
            per_unit = _MICROMETRES.get(unit)
            if per_unit is not None:
                for k, tag in enumerate(("XResolution", "YResolution")):
                    resolution = _resolution(page, tag)
                    sizes[k] = per_unit / resolution if resolution else None
                spacing = _number(self._imagej.get("spacing"))
                sizes[2] = spacing * per_unit if spacing else None
            return sizes
        unit_tag = page.tags.get("ResolutionUnit")
        code = int(unit_tag.value) if unit_tag is not None else 2
        per_code = {2: 25400.0, 3: 10000.0}.get(code)
        for k, tag in enumerate(("XResolution", "YResolution")):
            resolution = _resolution(page, tag)
            if per_code and resolution and not (code == 2 and resolution in _DEFAULT_DPI):
                sizes[k] = per_code / resolution
        return sizes

    def _time_increment_ms(self) -> Optional[float]:
        pixels = self._images[0].ome.get("Pixels") or {}
        if pixels.get("TimeIncrement") is not None:
            return _time_ms(pixels.get("TimeIncrement"), pixels.get("TimeIncrementUnit"))
        if self._imagej is not None and _number(self._imagej.get("finterval")):
            return _time_ms(self._imagej["finterval"], self._imagej.get("tunit", "s"))
        return None

    def _channel_entries(self) -> List[Dict[str, Any]]:
        pixels = self._images[0].ome.get("Pixels") or {}
        ome_channels = _listed(pixels.get("Channel"))
        luts = _listed((self._imagej or {}).get("LUTs"))
        labels = self._imagej_channel_labels()
        entries = []
        for c in range(self._channels):
            ome = ome_channels[c] if c < len(ome_channels) else {}
            default = ("RGB" if self._samples == 3 else "Mono") if self._channels == 1 else f"C{c}"
            channel: Dict[str, Any] = {"index": c, "name": str(ome.get("Name") or labels.get(c) or default),
                                       "colorRGB": _ome_color(ome.get("Color"))}
            if channel["colorRGB"] is None and c < len(luts):
                lut = np.asarray(luts[c])
                if lut.shape[0] == 3:
                    channel["colorRGB"] = _packed_rgb(*(int(v) for v in lut[:, -1]))
            if channel["colorRGB"] is None:
                channel["colorRGB"] = 0xFFFFFF
            for key, name in (("emissionLambdaNm", "EmissionWavelength"),
                              ("excitationLambdaNm", "ExcitationWavelength")):
                value = _length_um(ome.get(name), ome.get(name + "Unit"), default=1e-3)
                if value:
                    channel[key] = value * 1e3
            entries.append({"channel": channel})
        return entries

    def _imagej_channel_labels(self) -> Dict[int, str]:
        """ImageJ's slice labels as channel names, for each channel whose slices all carry the
        same label (labels that change along time or Z name slices, not channels)."""
        labels = _listed((self._imagej or {}).get("Labels"))
        key = self._images[0]
        if "C" not in key.page_axes or len(labels) != math.prod(key.page_shape):
            return {}
        channel_of = np.unravel_index(np.arange(len(labels)), key.page_shape)[key.page_axes.index("C")]
        names: Dict[int, str] = {}
        for c in range(self._channels):
            given = {str(labels[k]).strip() for k in np.flatnonzero(channel_of == c)}
            if len(given) == 1 and "" not in given:
                names[c] = given.pop()
        return names

    def _microscope(self) -> Dict[str, Any]:
        instrument = (_listed((self._ome or {}).get("Instrument")) or [{}])[0]
        objective = (_listed(instrument.get("Objective")) or [{}])[0]
        settings = self._images[0].ome.get("ObjectiveSettings") or {}
        microscope: Dict[str, Any] = {}
        for key, value in (("objectiveName", objective.get("Model") or objective.get("ID")),
                           ("objectiveMagnification", _number(objective.get("NominalMagnification"))),
                           ("objectiveNumericalAperture", _number(objective.get("LensNA"))),
                           ("immersionRefractiveIndex", _number(settings.get("RefractiveIndex")))):
            if value and (key != "objectiveName" or objective):
                microscope[key] = value
        return microscope

    def _plane_values(self) -> np.ndarray:
        """(frames, channels, 5) relative time, Julian day, stage X, Y, Z; NaN where unknown."""
        values = np.full((len(self._indexes), max(1, self._channels), 5), np.nan)
        axes = [axis for _, axis, _ in self._loops]

        def step(index: Tuple[int, ...], axis: str) -> int:
            return index[axes.index(axis)] if axis in axes else 0

        frame_of = {(self._frame_images[k], step(index, "T"), step(index, "Z")): k
                    for k, index in enumerate(self._indexes)}
        increment = self._time_increment_ms()
        z_step = self._calibration[2]
        for number, image in enumerate(self._images):
            start = _julian_day(image.ome.get("AcquisitionDate"))
            for plane in _listed((image.ome.get("Pixels") or {}).get("Plane")):
                c = int(plane.get("TheC", 0))
                frame = frame_of.get((number, int(plane.get("TheT", 0)), int(plane.get("TheZ", 0))))
                if frame is None or not 0 <= c < values.shape[1]:
                    continue
                row = values[frame, c]
                delta = _time_ms(plane.get("DeltaT"), plane.get("DeltaTUnit"))
                if delta is not None:
                    row[0] = delta
                    if start is not None:
                        row[1] = start + delta / 86_400_000.0
                for k, axis in enumerate("XYZ"):
                    value = _length_um(plane.get(f"Position{axis}"), plane.get(f"Position{axis}Unit"))
                    if value is not None:
                        row[2 + k] = value
            if start is not None:
                frames = [k for k, image in enumerate(self._frame_images) if image == number]
                missing = np.isnan(values[frames, :, 1])
                values[frames, :, 1] = np.where(missing, start + np.nan_to_num(values[frames, :, 0]) / 86_400_000.0,
                                                values[frames, :, 1])
        for k, (kind, axis, _) in enumerate(self._loops):
            if axis.startswith("#"):
                continue
            if kind == "TimeLoop":
                if increment is not None:
                    steps = np.array([index[k] for index in self._indexes], dtype=np.float64) * increment
                    unknown = np.isnan(values[:, :, 0])
                    values[:, :, 0] = np.where(unknown, steps[:, None], values[:, :, 0])
            elif axis == "Z" and z_step:
                steps = np.array([index[k] for index in self._indexes], dtype=np.float64) * z_step
                unknown = np.isnan(values[:, :, 4])
                values[:, :, 4] = np.where(unknown, steps[:, None], values[:, :, 4])
        # A stage position stated in part reads as zeros elsewhere.
        known = ~np.all(np.isnan(values[:, :, 2:5]), axis=2)
        values[:, :, 2:5] = np.where(known[:, :, None], np.nan_to_num(values[:, :, 2:5]), np.nan)
        return values

    def _build_documents(self) -> None:
        bits = int(getattr(self._images[0].series.keyframe, "bitspersample", self.dtype.itemsize * 8))
        components = self._channels * self._samples
        kind = "float" if self.dtype.kind == "f" else "signed" if self.dtype.kind == "i" else "unsigned"
        self._attributes: Dict[str, Any] = {
            "widthPx": self._width, "heightPx": self._height, "componentCount": components,
            "widthBytes": self._width * components * self.dtype.itemsize,
            "bitsPerComponentInMemory": self.dtype.itemsize * 8, "bitsPerComponentSignificant": bits,
            "sequenceCount": len(self._indexes), "pixelDataType": kind,
            # As the library describes a plain TIFF: its codecs keep every value, except JPEG's.
            "compressionType": "lossy" if int(self._images[0].series.keyframe.compression) in _LOSSY_CODECS
            else "lossless", "compressionLevel": 1.0,
        }
        self._values = self._plane_values()
        self._has_frame_values = bool(np.isfinite(self._values).any())
        increment = self._time_increment_ms()
        experiment = []
        for level, (kind_name, _, count) in enumerate(self._loops):
            loop: Dict[str, Any] = {"type": kind_name, "count": count, "nestingLevel": level}
            if kind_name == "TimeLoop" and increment is not None:
                loop["parameters"] = {"periodMs": increment}
            elif kind_name == "ZStackLoop":
                loop["parameters"] = {"stepUm": self._calibration[2] or 0.0, "homeIndex": 0, "bottomToTop": True}
            elif kind_name == "XYPosLoop":
                loop["parameters"] = self._points(level)
            experiment.append(loop)
        self._experiment = experiment or None
        loops = {kind_name: k for k, (kind_name, _, _) in enumerate(self._loops)}
        calibrated = [value is not None and value > 0 for value in self._calibration]
        volume = {
            "voxelCount": [self._width, self._height, self._images[0].size("Z")],
            "axesCalibrated": calibrated,
            "axesCalibration": [value if ok else 1.0 for value, ok in zip(self._calibration, calibrated)],
            "axesInterpretation": ["distance"] * 3,
            "bitsPerComponentInMemory": self.dtype.itemsize * 8, "bitsPerComponentSignificant": bits,
            "componentCount": self._samples, "componentDataType": kind,
        }
        microscope = self._microscope()
        entries = self._channel_entries()
        for entry in entries:
            entry.update({"loops": loops, "volume": volume})
            if microscope:
                entry["microscope"] = microscope
        contents = {"frameCount": len(self._indexes), "channelCount": len(entries)}
        self._metadata: Dict[str, Any] = {"contents": contents, "channels": entries}
        description = self._images[0].ome.get("Description")
        self._text_info = {"description": str(description)} if description else None

    def _points(self, loop: int) -> Dict[str, Any]:
        """The parameters of position loop `loop`: as the export recorded them, else each step's
        stage position from its first frame, named after its image when it is the only such loop."""
        if loop in self._planned_points:
            return self._planned_points[loop]
        named = sum(axis.startswith("#") for _, axis, _ in self._loops) == 1
        first: Dict[int, int] = {}
        for k, index in enumerate(self._indexes):
            first.setdefault(index[loop], k)
        points = []
        for value in range(self._loops[loop][2]):
            frame = first[value]
            stage = self._values[frame, 0, 2:5]
            point: Dict[str, Any] = {"stagePositionUm": [float(v) if math.isfinite(v) else 0.0 for v in stage]}
            name = self._images[self._frame_images[frame]].ome.get("Name") if named else None
            if name:
                point["name"] = str(name)
            points.append(point)
        return {"points": points, "isSettingZ": False}

    # --- the reader's answers ------------------------------------------------------------------

    def document(self, which: int) -> str:
        documents = (self._attributes, self._metadata, self._experiment, self._text_info, None)
        return json.dumps(documents[which] if 0 <= which < 4 else None)

    def frame_metadata(self, index: int) -> str:
        self._check(index)
        if not self._has_frame_values:
            return "null"  # as the library answers for a TIFF that keeps nothing per frame
        channels = []
        for c, entry in enumerate(self._metadata["channels"]):
            row = self._values[index, c]
            frame_entry: Dict[str, Any] = dict(entry)
            time: Dict[str, float] = {}
            if math.isfinite(row[0]):
                time["relativeTimeMs"] = float(row[0])
            if math.isfinite(row[1]):
                time["absoluteJulianDayNumber"] = float(row[1])
            if time:
                frame_entry["time"] = time
            if math.isfinite(row[2]):
                frame_entry["position"] = {"stagePositionUm": [float(v) for v in row[2:5]]}
            channels.append(frame_entry)
        return json.dumps({"contents": self._metadata["contents"], "channels": channels})

    def frame_values(self, out: np.ndarray) -> None:
        out[...] = self._values[:, :out.shape[1]]

    def frame_values_of(self, frames: np.ndarray, out: np.ndarray) -> None:
        out[...] = self._values[frames, :out.shape[1]]

    def channel_exposures_ms(self) -> List[Optional[float]]:
        """Each channel's exposure time, from the first image's first plane of that channel that states one."""
        exposures: List[Optional[float]] = [None] * max(1, self._channels)
        for plane in _listed((self._images[0].ome.get("Pixels") or {}).get("Plane")):
            c = _number(plane.get("TheC", 0)) if isinstance(plane, dict) else None
            if c is None or not 0 <= int(c) < len(exposures) or exposures[int(c)] is not None:
                continue
            exposures[int(c)] = _time_ms(plane.get("ExposureTime"), plane.get("ExposureTimeUnit"))
        return exposures

    def frame_starts_us(self) -> Tuple[np.ndarray, np.ndarray]:
        """Each frame's acquisition start in microseconds since 1970, exact as its image's OME
        date states it (a Julian day in a double holds some 40 µs), and whether it states one."""
        starts = [_unix_us(image.ome.get("AcquisitionDate")) for image in self._images]
        per_frame = [starts[n] for n in self._frame_images]
        return (np.array([0 if s is None else s for s in per_frame], dtype=np.int64),
                np.array([s is not None for s in per_frame], dtype=bool))

    def sequence_count(self) -> int:
        return len(self._indexes)

    def all_loop_indexes(self) -> List[Tuple[int, ...]]:
        return list(self._indexes)

    def loop_indexes(self, index: int) -> Tuple[int, ...]:
        self._check(index)
        return tuple(self._indexes[index])

    def sequence_index(self, loop_indexes: Sequence[int]) -> Optional[int]:
        position = tuple(int(p) for p in loop_indexes)
        if len(position) != len(self._loop_sizes) or any(not 0 <= p < n for p, n in zip(position, self._loop_sizes)):
            return None
        # Frames run as itertools.product runs: the last loop fastest.
        return int(np.ravel_multi_index(position, self._loop_sizes)) if position else 0

    def loop_index_table(self, out: np.ndarray) -> None:
        out[...] = np.asarray(self._indexes, dtype=np.uint32).reshape(out.shape)

    def check_frame(self, index: int) -> None:
        self._check(index)  # every frame of a stack is a page the file holds

    def geometry(self) -> Tuple[int, int, int, int, int, bool]:
        return (self._height, self._width, self._channels * self._samples, self.dtype.itemsize,
                int(self._attributes["bitsPerComponentSignificant"]), self.dtype.kind == "f")

    def _check(self, index: int) -> None:
        if not 0 <= index < len(self._indexes):
            raise IndexError(f"frame index {index} out of range 0..{len(self._indexes) - 1}")

    def close(self) -> None:
        with self._lock:
            self._readers.clear()
            self._tif.close()

    # --- pixels ------------------------------------------------------------------------------

    def _library_reader(self, path: str) -> Any:
        with self._lock:
            reader = self._readers.get(path)
            if reader is None:
                if self._source is not None:
                    from vxq._remote import open_reader

                    if page_file_is_main(self._tif, path):
                        reader = open_reader(self._source, pages=True)
                    else:
                        from vxq._errors import VxqError

                        raise VxqError(f"{self.path}: an OME-TIFF of several files reads from local files only")
                else:
                    from vxq._sdk.imagefile import Reader

                    reader = Reader(path, pages=True)
                self._readers[path] = reader
            return reader

    def _plane(self, page: Any, planar: bool, shape: Tuple[int, ...], read: Any, crop: Any) -> np.ndarray:
        """One channel's pixels, (rows, columns, samples): zeros for a page the file lacks."""
        out = np.zeros(shape, dtype=self.dtype)
        if page is None:
            return out
        if self._use_library:
            read(self._library_reader(page.parent.filehandle.path), page.index, out)
            return out
        with self._lock:
            pixels = self._decoded(page)
        if planar:
            pixels = np.moveaxis(pixels.reshape(self._samples, self._height, self._width), 0, -1)
        out[...] = crop(pixels.reshape(self._height, self._width, self._samples))
        return out

    def _decoded(self, page: Any) -> np.ndarray:
        """A page tifffile decodes; its failures on a damaged page (of any kind) become the library's error."""
        try:
            return np.asarray(page.asarray())
        except Exception as error:
            from vxq._errors import VxqError

            reason = f"{type(error).__name__}: {error}"
            raise VxqError(f"{self.path}: page {page.index} cannot be decoded ({reason})") from error

    def _read(self, index: int, out: np.ndarray, rows: int, columns: int, read: Any, crop: Any) -> None:
        self._check(index)
        target = out.reshape(rows, columns, self._channels, self._samples)
        for c in range(self._channels):
            page, planar = self._page_of(index, c)
            if self._channels == 1 and page is not None and self._use_library and out.flags.c_contiguous:
                # One channel's pixels are the whole frame: the library reads straight into it.
                read(self._library_reader(page.parent.filehandle.path), page.index,
                     out.reshape(rows, columns, self._samples))
                continue
            target[:, :, c] = self._plane(page, planar, (rows, columns, self._samples), read, crop)

    # rgb and threads as the library's reader takes them; pages tifffile decodes are red,
    # green, blue already.
    def read_frame(self, index: int, out: np.ndarray, rgb: bool = True, threads: int = 0) -> None:
        self._read(index, out, self._height, self._width,
                   lambda reader, page, plane: reader.read_frame(page, plane, rgb, threads),
                   lambda pixels: pixels if rgb else pixels[..., ::-1])

    def read_rect(self, index: int, x: int, y: int, width: int, height: int, out: np.ndarray, rgb: bool = True,
                  threads: int = 0) -> None:
        if x < 0 or y < 0 or width <= 0 or height <= 0 or x + width > self._width or y + height > self._height:
            from vxq._errors import VxqError

            raise VxqError("rectangle outside the frame")
        self._read(index, out, height, width,
                   lambda reader, page, plane: reader.read_rect(page, x, y, width, height, plane, rgb, threads),
                   lambda pixels: (pixels if rgb else pixels[..., ::-1])[y:y + height, x:x + width])

    def read_reduced(self, index: int, width: int, height: int, out: np.ndarray, rgb: bool = True,
                     threads: int = 0) -> None:
        rows, columns = _nearest(self._height, height), _nearest(self._width, width)
        self._read(index, out, height, width,
                   lambda reader, page, plane: reader.read_reduced(page, width, height, plane, rgb, threads),
                   lambda pixels: (pixels if rgb else pixels[..., ::-1])[rows][:, columns])


def _resolution(page: Any, name: str) -> Optional[float]:
    tag = page.tags.get(name)
    if tag is None:
        return None
    value = tag.value
    number = value[0] / value[1] if isinstance(value, tuple) and len(value) == 2 and value[1] else _number(value)
    return float(number) if number and number > 0 else None


def tifffile_ome(tif: Any) -> Optional[Dict[str, Any]]:
    """tifffile's parse of the file's OME-XML, without the root element; None without OME."""
    if not tif.is_ome:
        return None
    import tifffile

    try:
        parsed = tifffile.xml2dict(tif.ome_metadata)
    except Exception:  # damaged XML: the pages still read as a plain stack
        return None
    return parsed.get("OME") if isinstance(parsed, dict) else None


def _recorded_loops(ome: Optional[Dict[str, Any]]) -> List[Tuple[str, Dict[str, Any]]]:
    """(axis, loop) pairs of the library's loop annotation, outermost first; empty without one."""
    from vxq._ome import LOOPS_NAMESPACE

    annotations = ((ome or {}).get("StructuredAnnotations") or {})
    for annotation in _listed(annotations.get("MapAnnotation") if isinstance(annotations, dict) else None):
        if not isinstance(annotation, dict) or annotation.get("Namespace") != LOOPS_NAMESPACE:
            continue
        value = annotation.get("Value")
        loops = []
        for entry in _listed(value.get("M") if isinstance(value, dict) else None):
            try:
                loop = json.loads(entry["value"])
                axis = entry["K"]
            except (KeyError, TypeError, ValueError):
                return []
            if not isinstance(loop, dict) or not isinstance(axis, str):
                return []
            loops.append((axis, loop))
        return loops
    return []


def _recorded_points(loop: Dict[str, Any], count: int) -> Optional[Dict[str, Any]]:
    """A recorded position loop's parameters when its points are whole: a point per step, each
    with three finite stage coordinates."""
    points = loop.get("points")
    if not isinstance(points, list) or len(points) != count:
        return None
    kept = []
    for point in points:
        stage = point.get("stagePositionUm") if isinstance(point, dict) else None
        if not isinstance(stage, list) or len(stage) != 3 or not all(
                isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v) for v in stage):
            return None
        kept_point: Dict[str, Any] = {"stagePositionUm": [float(v) for v in stage]}
        if isinstance(point.get("name"), str) and point["name"]:
            kept_point["name"] = point["name"]
        offset = point.get("zefOffset")
        if isinstance(offset, (int, float)) and not isinstance(offset, bool) and math.isfinite(offset):
            kept_point["zefOffset"] = float(offset)
        kept.append(kept_point)
    return {"points": kept, "isSettingZ": loop.get("isSettingZ") is True}
