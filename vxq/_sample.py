"""Demonstration containers written through the library's writer, one frame at a time: time,
stage-position and Z loops, named channels with colours and wavelengths, calibration, frame
times and stage positions, and pixels that look like fluorescent cells on a dark background."""

from __future__ import annotations

import math
import os
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

import numpy as np

__all__ = ["SAMPLE_SHAPE", "parse_shape", "refuse_impossible", "sample_metadata", "sample_frames", "write_sample"]

# Loop axes in loop order (outermost first), then the frame axes.
_LOOP_AXES = ("T", "P", "Z")
_FRAME_AXES = ("C", "Y", "X")
SAMPLE_SHAPE = {"T": 10, "Z": 5, "C": 3, "Y": 512, "X": 512}
_DTYPES = {"uint8": (8, 8), "uint16": (16, 12), "float32": (32, 32)}
_COMPRESSION_CODES = {"none": 2, "zlib": 0}
# name, colour (red in the low byte), excitation and emission in nm
_CHANNELS = [
    ("DAPI", 0xFF0000, 405.0, 461.0),
    ("GFP", 0x00FF00, 488.0, 509.0),
    ("mCherry", 0x0000FF, 587.0, 610.0),
    ("Cy5", 0xFF00FF, 649.0, 670.0),
    ("Cy7", 0x00FFFF, 743.0, 767.0),
    ("BFP", 0xFFFF00, 381.0, 445.0),
]
_PERIOD_MS = 2000.0
_Z_STEP_UM = 0.5
_PIXEL_UM = 0.325
_CELLS = 12
_TIMES_CACHE = "CustomData|AcqTimesCache!"
# Bytes of the float planes of one band of rows (its working memory is a few times this),
# whatever the frame's size.
_BAND_BYTES = 1 << 20
# A line's byte count and the frame count are 32-bit fields of the container.
_MAX_U32 = 0xFFFFFFFF

AfterFrame = Callable[[Any, int], None]


def parse_shape(text: str) -> Dict[str, int]:
    """`T=10,Z=5,C=3,Y=512,X=512` as sizes by axis; axes left out take the default shape's size
    (Y, X and C) or are absent (loops)."""
    sizes: Dict[str, int] = {}
    for item in filter(None, (part.strip() for part in (text or "").split(","))):
        name, equals, value = item.partition("=")
        name = name.strip().upper()
        if not equals or name not in _LOOP_AXES + _FRAME_AXES:
            raise ValueError(f"--shape takes AXIS=SIZE items with the axes {', '.join(_LOOP_AXES + _FRAME_AXES)}, "
                             f"e.g. T=10,Z=5,C=3,Y=512,X=512; got {item!r}")
        if name in sizes:
            raise ValueError(f"--shape gives axis {name} twice")
        try:
            size = int(value)
        except ValueError:
            raise ValueError(f"--shape {name}={value.strip()!r}: the size must be a whole number") from None
        if size < 1:
            raise ValueError(f"--shape {name}={size}: every size must be at least 1")
        sizes[name] = size
    if not text:
        return dict(SAMPLE_SHAPE)
    return {**{axis: SAMPLE_SHAPE[axis] for axis in _FRAME_AXES if axis not in sizes}, **sizes}


def _entry(i: int) -> str:
    return "i%010d_dic" % i


def _line_bytes(width: int, components: int, itemsize: int) -> int:
    return -(-(width * components * itemsize) // 4) * 4


def _spectrum(wavelength: float) -> Dict[str, Any]:
    return {"uiCount_u32": 1, "pPoint_dic": {"Point0_dic": {"eType_u32": 4, "dWavelength_dbl": wavelength,
                                                            "dTValue_dbl": 1.0}}}


def _planes(channels: int, rgb: bool) -> Dict[str, Any]:
    if rgb:
        return {_entry(0): {"sDescription_str": "Brightfield", "uiCompCount_u32": 3, "uiColor_u32": 0xFFFFFF}}
    planes = {}
    for c in range(channels):
        name, color, excitation, emission = _CHANNELS[c % len(_CHANNELS)]
        if c >= len(_CHANNELS):
            name = f"{name} {c // len(_CHANNELS) + 1}"
        planes[_entry(c)] = {
            "sDescription_str": name, "uiCompCount_u32": 1, "uiColor_u32": color,
            "pFluorescentProbe_dic": {"m_ExcitationSpectrum_dic": _spectrum(excitation),
                                      "m_EmissionSpectrum_dic": _spectrum(emission)},
        }
    return planes


def _positions(count: int) -> List[Tuple[float, float]]:
    """Stage positions of a multi-point loop: a row of wells 9 mm apart."""
    return [(1000.0 + 9000.0 * p, 2000.0) for p in range(count)]


def _experiment(sizes: Dict[str, int]) -> Optional[Dict[str, Any]]:
    """The legacy loop levels, outermost first, for the loop axes present."""
    levels: List[Dict[str, Any]] = []
    if "T" in sizes:
        levels.append({"eType_u32": 1, "uLoopPars_dic": {
            "uiCount_u32": sizes["T"], "dPeriod_dbl": _PERIOD_MS, "dStart_dbl": 0.0,
            "dDuration_dbl": _PERIOD_MS * sizes["T"]}})
    if "P" in sizes:
        points = {_entry(p): {"dPosX_dbl": x, "dPosY_dbl": y, "dPosZ_dbl": 0.0, "pPosName_str": f"well {p + 1}"}
                  for p, (x, y) in enumerate(_positions(sizes["P"]))}
        levels.append({"eType_u32": 2, "uLoopPars_dic": {"uiCount_u32": sizes["P"], "Points_dic": points}})
    if "Z" in sizes:
        high = _Z_STEP_UM * (sizes["Z"] - 1)
        levels.append({"eType_u32": 4, "uLoopPars_dic": {
            "uiCount_u32": sizes["Z"], "dZLow_dbl": 0.0, "dZHigh_dbl": high, "dZStep_dbl": _Z_STEP_UM}})
    root: Optional[Dict[str, Any]] = None
    for level in reversed(levels):
        if root is not None:
            level["ppNextLevelEx_dic"] = {_entry(0): root}
            level["uiNextLevelCount_u32"] = 1
        root = level
    return root


def sample_metadata(sizes: Dict[str, int], dtype: str = "uint16", compression: str = "none",
                    rgb: bool = False) -> Dict[str, Any]:
    """The raw metadata of a sample container of `sizes` (as parse_shape gives them)."""
    if dtype not in _DTYPES:
        raise ValueError(f"--dtype {dtype}: a sample is uint8, uint16 or float32")
    if compression not in _COMPRESSION_CODES:
        raise ValueError(f"--compression {compression}: a sample is stored with none or zlib")
    if rgb and dtype != "uint8":
        raise ValueError("--rgb samples are uint8, as colour cameras give them")
    in_memory, significant = _DTYPES[dtype]
    channels = 1 if rgb else sizes["C"]
    components = 3 if rgb else channels
    width, height = sizes["X"], sizes["Y"]
    frames = math.prod(sizes.get(axis, 1) for axis in _LOOP_AXES)
    raw: Dict[str, Any] = {
        "Attributes_dic": {
            "uiWidth_u32": width, "uiHeight_u32": height, "uiComp_u32": components,
            "uiWidthBytes_u32": _line_bytes(width, components, in_memory // 8),
            "uiBpcInMemory_u32": in_memory, "uiBpcSignificant_u32": significant,
            "uiSequenceCount_u32": frames, "eCompression_i32": _COMPRESSION_CODES[compression],
            "dCompressionParam_dbl": 0.0,
        },
        "Metadata_dic": {
            "dCalibration_dbl": _PIXEL_UM, "bCalibrated_bol": True, "dObjectiveMag_dbl": 20.0,
            "dObjectiveNA_dbl": 0.75, "wsObjectiveName_str": "Plan Apo 20x",
            "dXPos_dbl": 1000.0, "dYPos_dbl": 2000.0, "dZPos_dbl": 100.0,
            # 2024-01-01 09:00 UTC as a Julian day number
            "dTimeAbsolute_dbl": 2460310.875,
            "sPicturePlanes_dic": {"uiCount_u32": channels, "sPlaneNew_dic": _planes(channels, rgb)},
        },
        "TextInfo_dic": {"TextInfoItem_5_str": "vxq sample", "TextInfoItem_13_str": "Plan Apo 20x"},
    }
    # The writer stores every section: a file without loops has a record without levels.
    raw["Experiment_dic"] = _experiment(sizes) or {"uiNextLevelCount_u32": 0}
    return raw


def _cells(seed: int, width: int, height: int) -> np.ndarray:
    """(x, y, radius, brightness) of the cells of one stage position."""
    rng = np.random.default_rng(seed)
    radius = max(1.0, min(width, height) / 24)
    return np.column_stack([rng.uniform(0, width, _CELLS), rng.uniform(0, height, _CELLS),
                            rng.uniform(0.6, 1.4, _CELLS) * radius, rng.uniform(0.4, 1.0, _CELLS)])


def _plane(cells: np.ndarray, channel: int, t: int, z: int, z_count: int, grid: Tuple[np.ndarray, np.ndarray],
           rng: np.random.Generator) -> np.ndarray:
    """Rows of one channel of one frame in 0..1 (`grid` is a column of their y and a row of the
    x of every pixel): cells drifting with time, sharpest in the middle plane."""
    y, x = grid
    focus = 1.0 + abs(z - (z_count - 1) / 2)
    plane = np.full((y.shape[0], x.shape[1]), 0.04, dtype=np.float32)
    for k, (cx, cy, radius, brightness) in enumerate(cells.tolist()):  # Python floats keep float32
        # nuclei in the first channel, larger cell bodies in the others
        size = radius * (1.0 if channel == 0 else 1.8) * focus
        dx = cx + 1.5 * t * math.cos(k + channel) - x
        dy = cy + 1.5 * t * math.sin(k) - y
        spot = np.multiply(dx, dx) + np.multiply(dy, dy)  # the band's only temporary
        spot *= -1.0 / (2 * size * size)
        np.exp(spot, out=spot)
        spot *= brightness / focus
        plane += spot
    plane += 0.01 * rng.standard_normal(plane.shape, dtype=np.float32)
    return np.clip(plane, 0.0, 1.0, out=plane)


def _scaled(values: np.ndarray, dtype: str) -> np.ndarray:
    if dtype == "float32":
        return values.astype(np.float32)
    top = 255 if dtype == "uint8" else 4095
    values *= top
    values += 0.5
    return values.astype(np.dtype(dtype).newbyteorder("<"))


def _band_rows(width: int, channels: int) -> int:
    """Rows made at once: a few MiB of working planes whatever the frame's size."""
    return max(1, _BAND_BYTES // (4 * width * max(1, channels)))


Band = Tuple[int, np.ndarray]


def _frame_bands(sizes: Dict[str, int], dtype: str, rgb: bool, t: int, z: int, cells: np.ndarray,
                 rng: np.random.Generator) -> Iterator[Band]:
    """One frame as (first row, packed padded lines) bands, top to bottom."""
    width, height = sizes["X"], sizes["Y"]
    channels = 1 if rgb else sizes["C"]
    z_count = sizes.get("Z", 1)
    line = _line_bytes(width, 3 if rgb else channels, _DTYPES[dtype][0] // 8)
    x = np.arange(width, dtype=np.float32)[np.newaxis, :]
    step = _band_rows(width, 3 if rgb else channels)
    for first in range(0, height, step):
        grid = (np.arange(first, min(height, first + step), dtype=np.float32)[:, np.newaxis], x)
        if rgb:
            shade = _plane(cells, 1, t, z, z_count, grid, rng)
            # stained tissue on white, stored blue, green, red
            pixels = np.stack([1.0 - 0.3 * shade, 1.0 - 0.8 * shade, 1.0 - 0.5 * shade], axis=-1)
        else:
            pixels = np.stack([_plane(cells, c, t, z, z_count, grid, rng) for c in range(channels)], axis=-1)
        data = _scaled(pixels, dtype).reshape(pixels.shape[0], -1).view(np.uint8)
        if data.shape[1] != line:
            data = np.pad(data, ((0, 0), (0, line - data.shape[1])))
        yield first, np.ascontiguousarray(data)


def sample_frames(sizes: Dict[str, int], dtype: str = "uint16", rgb: bool = False) -> Iterator[Iterator[Band]]:
    """The frames of a sample in sequence order, each as its bands of packed (padded) lines
    (first row, lines), made one band at a time: take each frame's bands before the next frame."""
    width, height = sizes["X"], sizes["Y"]
    rng = np.random.default_rng(7)
    for t in range(sizes.get("T", 1)):
        for p in range(sizes.get("P", 1)):
            cells = _cells(p, width, height)
            for z in range(sizes.get("Z", 1)):
                yield _frame_bands(sizes, dtype, rgb, t, z, cells, rng)


def _frame_times(sizes: Dict[str, int]) -> np.ndarray:
    """Acquisition times in ms: each time point starts on the period, positions and planes follow
    each other a few tens of milliseconds apart."""
    times = [t * _PERIOD_MS + (p * sizes.get("Z", 1) + z) * 35.0
             for t in range(sizes.get("T", 1)) for p in range(sizes.get("P", 1)) for z in range(sizes.get("Z", 1))]
    return np.array(times, dtype="<f8")


def _size_text(count: float) -> str:
    for unit in ("bytes", "KiB", "MiB", "GiB", "TiB"):
        if count < 1024 or unit == "TiB":
            return f"{count:.0f} {unit}" if unit == "bytes" else f"{count:.1f} {unit}"
        count /= 1024
    raise AssertionError("unreachable")


def _memory_available() -> Optional[int]:
    """Bytes of memory the system can give a process now, where it says."""
    try:
        with open("/proc/meminfo") as info:
            for line in info:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, AttributeError):
        return None


def _disk_free(path: str) -> Optional[int]:
    try:
        status = os.statvfs(os.path.dirname(os.path.abspath(path)))
    except OSError:
        return None
    return status.f_bavail * status.f_frsize


def refuse_impossible(path: str, sizes: Dict[str, int], dtype: str = "uint16", compression: str = "none",
                      rgb: bool = False) -> None:
    """Refuse, before anything is written, a sample that a container cannot hold or that this
    machine cannot write: a line or frame count past the format's 32-bit fields, a compressed
    frame larger than the memory it is compressed in, an uncompressed file larger than the free
    disk space. The message gives the sizes and what to try."""
    width, height = sizes["X"], sizes["Y"]
    components = 3 if rgb else sizes["C"]
    itemsize = _DTYPES[dtype][0] // 8
    line = _line_bytes(width, components, itemsize)
    frames = math.prod(sizes.get(axis, 1) for axis in _LOOP_AXES)
    frame = line * height
    what = f"a frame of {width} x {height} px x {components} component(s) of {dtype} is {_size_text(frame)}"
    available = _memory_available()
    needed = 2 * frame  # a compressed frame is gathered whole, then deflated into a second buffer
    if line > _MAX_U32:
        raise ValueError(f"--shape X={width}: a line of {_size_text(line)} is more than a container's line can be "
                         f"(4 GiB); try a smaller X")
    if frames > _MAX_U32:
        raise ValueError(f"--shape: {frames} frames are more than a container counts (2^32 - 1); "
                         f"try fewer time points, positions or planes")
    if compression == "zlib":
        if available is not None and needed > available:
            raise ValueError(f"--compression zlib: {what} and is deflated whole in memory, which needs about "
                             f"{_size_text(needed)}; {_size_text(available)} is available. Try --compression none "
                             f"(written in bands of rows) or smaller Y and X")
        return
    free = _disk_free(path)
    total = frames * frame
    if free is not None and total > free:
        smaller = "smaller Y and X, or fewer frames" + (
            "" if available is not None and needed > available else ", or --compression zlib")
        raise ValueError(f"--shape: the sample needs {_size_text(total)} on disk ({frames} "
                         f"frame{'s' if frames != 1 else ''}; {what}); {os.path.dirname(os.path.abspath(path))} "
                         f"has {_size_text(free)} free. Try {smaller}")


def write_sample(path: str, sizes: Optional[Dict[str, int]] = None, dtype: str = "uint16", compression: str = "none",
                 rgb: bool = False, after_frame: Optional[AfterFrame] = None, times_as_written: bool = False) -> int:
    """Write a sample container at `path` frame by frame (raw frames in bands of rows), so memory
    stays that of a band (of a frame, for zlib) whatever the file's size;
    `after_frame(writer, index)` runs after each frame is stored (to pause, or to flush for a
    reader following the file). With `times_as_written` the frame-time cache is stored again
    after each frame, as a microscope that records times while it acquires does, so a reader
    following the file has each frame's time as soon as the frame (the file then holds one
    superseded cache per frame). Returns the number of frames."""
    from vxq._sdk._native import ContainerWriter

    sizes = dict(sizes or SAMPLE_SHAPE)
    raw = sample_metadata(sizes, dtype, compression, rgb)
    refuse_impossible(path, sizes, dtype, compression, rgb)
    count = 0
    times = _frame_times(sizes)
    with ContainerWriter(path, raw) as writer:
        for index, bands in enumerate(sample_frames(sizes, dtype, rgb)):
            if times_as_written:
                # before the frame: a follower that sees the frame has its time too
                writer.add_chunk(_TIMES_CACHE, times[: index + 1].tobytes())
            writer.add_frame_rows(index, bands)
            count += 1
            if after_frame is not None:
                after_frame(writer, index)
        if not times_as_written:
            writer.add_chunk(_TIMES_CACHE, times.tobytes())
    return count
