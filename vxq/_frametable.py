"""Per-frame times and stage positions of a whole file in one pass, and the frame table built
from them (one row per frame and channel)."""

from __future__ import annotations

from typing import Any, List, Optional, Tuple

import numpy as np

from vxq._acquisition import channel_acquisitions

__all__ = ["frame_values", "frame_table", "write_frame_table", "start_ms", "row_starts_us", "channel_exposures_ms",
           "RELATIVE_MS", "JULIAN_DAY", "STAGE"]

# Columns of frame_values' last axis.
RELATIVE_MS, JULIAN_DAY = 0, 1
STAGE = slice(2, 5)
_MS_PER_DAY = 86_400_000.0
_UNIX_EPOCH_JULIAN_DAY = 2440587.5
# A time this many milliseconds or more from 1970 (some 70 000 years) is damage, not a time: a
# start and a relative time below it add up to microseconds that fit the table's timestamps.
_MAX_TIME_MS = float(2**61 // 1000)


def frame_values(image_file: Any, frames: Optional[np.ndarray] = None) -> np.ndarray:
    """float64 (frames, channels, 5): relative time (ms), absolute time (Julian day) and stage
    X, Y, Z (µm) of every frame and channel, NaN where the file records none; with `frames`
    (frame indexes), row k holds frame frames[k] and no other frame is read."""
    channels = max(1, len(image_file.channel_names))
    if frames is not None:
        chosen = np.ascontiguousarray(frames, dtype=np.uint32)
        out = np.full((len(chosen), channels, 5), np.nan)
        if len(chosen):
            with image_file._explained("the times and stage positions of its frames"):
                image_file._open_reader().frame_values_of(chosen, out)
        return out
    out = np.full((image_file.frame_count, channels, 5), np.nan)
    if image_file.frame_count:
        with image_file._explained("the times and stage positions of its frames"):
            image_file._open_reader().frame_values(out)
    return out


def _usable(relative_ms: np.ndarray) -> np.ndarray:
    """Relative times that are none (NaN) or that an absolute time can be made of."""
    with np.errstate(invalid="ignore"):
        return np.isnan(relative_ms) | (np.abs(relative_ms) < _MAX_TIME_MS)


def start_ms(relative_ms: np.ndarray, julian_day: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """int64 Unix milliseconds of each row's acquisition start (its absolute time less its
    relative time), and whether the row has an absolute time at all. A Julian day in a double
    resolves to some 40 µs, so the start is taken to the millisecond; consecutive rows whose
    starts round at most 1 ms apart share the first one's, so that a start near half a
    millisecond does not make times jitter from row to row."""
    relative = np.where(_usable(relative_ms) & ~np.isnan(relative_ms), relative_ms, 0.0)
    valid = np.isfinite(julian_day) & (julian_day > 0)
    estimate = np.where(valid, (julian_day - _UNIX_EPOCH_JULIAN_DAY) * _MS_PER_DAY - relative, 0.0)
    valid &= np.abs(estimate) < _MAX_TIME_MS
    start = np.zeros(len(estimate), dtype=np.int64)
    kept = np.flatnonzero(valid)
    if kept.size:
        rounded = np.round(estimate[kept]).astype(np.int64)
        steps = np.abs(np.diff(rounded)) > 1
        firsts = np.concatenate(([0], np.flatnonzero(steps) + 1))
        start[kept] = rounded[firsts][np.concatenate(([0], np.cumsum(steps)))]
    return start, valid


def row_starts_us(image_file: Any, values: np.ndarray,
                  frames: Optional[np.ndarray] = None) -> Tuple[np.ndarray, np.ndarray]:
    """int64 microseconds since 1970 of the acquisition start of every row (frame, channel) of
    `values`, and whether the row has one: exact where the reader knows the start to the
    microsecond (a TIFF stack's OME dates), else from the rows' Julian days to the millisecond.
    `values` holds the first frames, or those `frames` names (as frame_values gives them)."""
    count, channels = values.shape[:2]
    exact = getattr(image_file._open_reader(), "frame_starts_us", None)
    if exact is not None:
        starts, known = exact()
        rows = np.arange(count) if frames is None else np.asarray(frames, dtype=np.int64)
        return np.repeat(starts[rows], channels), np.repeat(known[rows], channels)
    flat = values.reshape(count * channels, 5)
    start, valid = start_ms(flat[:, RELATIVE_MS], flat[:, JULIAN_DAY])
    return start * 1000, valid


def _utc_timestamps(pd: Any, image_file: Any, values: np.ndarray) -> Any:
    """The rows' absolute times at microsecond resolution: the start plus the relative time to
    the microsecond, in integers, so a whole millisecond stays whole."""
    start, valid = row_starts_us(image_file, values)
    relative_ms = values[:, :, RELATIVE_MS].reshape(-1)
    usable = _usable(relative_ms)
    # a frame without a relative time was taken at the start, as its document says
    relative_us = np.round(np.where(usable & ~np.isnan(relative_ms), relative_ms, 0.0) * 1000.0).astype(np.int64)
    microseconds = np.where(valid & usable, start + relative_us, np.iinfo(np.int64).min)  # the minimum is NaT
    return pd.to_datetime(microseconds.view("datetime64[us]"), utc=True)


def channel_exposures_ms(image_file: Any, channels: int) -> List[Optional[float]]:
    """Each channel's exposure time: from the raw metadata's sample settings, or from the OME
    planes of a TIFF stack."""
    stated = getattr(image_file._open_reader(), "channel_exposures_ms", None)
    if stated is not None:
        return (list(stated()) + [None] * channels)[:channels]
    return [a.exposure_ms for a in channel_acquisitions(image_file._document(4), channels)]


def frame_table(image_file: Any) -> Any:
    """A pandas DataFrame, one row per frame and channel: "frame", one column per loop axis,
    "channel", "time_ms", "time_utc", "stage_x_um", "stage_y_um", "stage_z_um", "exposure_ms"."""
    try:
        import pandas as pd
    except ImportError as error:
        raise ImportError("frame_table() needs pandas: pip install 'vxq[table]'") from error
    # A few hundred bytes declaring millions of frames would take minutes and gigabytes here.
    image_file._require_whole_file_explainable(
        pixels=False, instead="read the metadata of the frames it has with frame_metadata()")
    values = frame_values(image_file)
    frames, channels = values.shape[:2]
    names = list(image_file.channel_names) or [""]
    names = (names + [""] * channels)[:channels]
    columns: dict = {"frame": np.repeat(np.arange(frames, dtype=np.int64), channels)}
    loop_dims = [d for d in image_file.dims if d not in ("Y", "X", "C", "S")]
    if loop_dims:
        # the first frames only: a file still being written has fewer than its loops plan
        indexes = np.asarray(image_file._all_loop_indexes()[:frames], dtype=np.int64).reshape(frames, -1)
        for k, name in enumerate(loop_dims):
            columns[name] = np.repeat(indexes[:, k], channels)
    columns["channel"] = pd.Categorical(np.tile(np.asarray(names, dtype=object), frames), categories=list(
        dict.fromkeys(names)))
    flat = values.reshape(frames * channels, 5)
    columns["time_ms"] = flat[:, RELATIVE_MS]
    columns["time_utc"] = _utc_timestamps(pd, image_file, values)
    columns["stage_x_um"], columns["stage_y_um"], columns["stage_z_um"] = flat[:, 2], flat[:, 3], flat[:, 4]
    exposures = np.array([np.nan if e is None else e for e in channel_exposures_ms(image_file, channels)],
                         dtype=np.float64)
    columns["exposure_ms"] = np.tile(exposures, frames)
    return pd.DataFrame(columns)


def write_frame_table(image_file: Any, path: str) -> None:
    """Writes the frame table as CSV, or as Parquet for a name ending in .parquet (needs pyarrow)."""
    table = frame_table(image_file)
    if path.lower().endswith(".parquet"):
        try:
            import pyarrow  # noqa: F401
        except ImportError as error:
            raise ImportError("writing .parquet needs pyarrow: pip install pyarrow") from error
        table.to_parquet(path, index=False)
    else:
        table.to_csv(path, index=False)
