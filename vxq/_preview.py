"""A PNG or JPEG preview of one frame: reduced by the library's nearest sampling, each chosen
channel contrast-stretched and coloured with its channel colour, channels added into one RGB
image."""

from __future__ import annotations

import os
from typing import Dict, Optional, Sequence

import numpy as np

from vxq._export import channel_rgb
from vxq._imagefile import ImageFile

__all__ = ["preview_image", "write_preview", "preview_format"]

_FORMATS = {".png": "PNG", ".jpg": "JPEG", ".jpeg": "JPEG"}

_LOW, _HIGH = 0.1, 99.9


def _stretch(plane: np.ndarray) -> np.ndarray:
    values = plane.astype(np.float64)
    finite = values[np.isfinite(values)]
    if finite.size == 0:
        return np.zeros(values.shape)
    low, high = np.percentile(finite, [_LOW, _HIGH])
    if high <= low:
        return (values > low).astype(np.float64)
    return np.clip((values - low) / (high - low), 0.0, 1.0)


def preview_format(out: str) -> str:
    """The picture format an output name asks for: PNG or JPEG."""
    extension = os.path.splitext(out)[1].lower()
    if extension not in _FORMATS:
        raise ValueError(f"{out}: a preview is written as PNG (.png) or JPEG (.jpg, .jpeg), "
                         f"not {extension or 'a name without an extension'}")
    return _FORMATS[extension]


def preview_image(image_file: ImageFile, position: Dict[str, int], size: int,
                  channels: Optional[Sequence[int]] = None) -> np.ndarray:
    """An RGB uint8 image of the frame at `position` (loop axes not given are 0) whose longest
    side is at most `size`, drawing the `channels` given (all by default)."""
    loops = {d: position.get(d, 0) for d in image_file.dims if d not in ("Y", "X", "C", "S")}
    index = image_file.index(**loops)
    frame = image_file.thumbnail(index, size)
    if frame.ndim == 4:
        # An RGB file in its own colours (ImageFile gives red, green, blue).
        rgb = frame[:, :, 0]
        if rgb.dtype != np.uint8:
            rgb = np.stack([_stretch(rgb[..., k]) for k in range(3)], axis=-1) * 255
        return np.ascontiguousarray(rgb.astype(np.uint8))
    entries = image_file.metadata.get("channels") or []
    picture = np.zeros(frame.shape[:2] + (3,))
    for c in range(frame.shape[2]) if channels is None else channels:
        entry = ((entries[c] if c < len(entries) else {}) or {}).get("channel") or {}
        color = np.array(channel_rgb(entry.get("colorRGB")), dtype=np.float64) / 255.0
        picture += _stretch(frame[:, :, c])[:, :, None] * color
    return (np.clip(picture, 0.0, 1.0) * 255 + 0.5).astype(np.uint8)


def write_preview(image_file: ImageFile, position: Dict[str, int], size: int, out: str,
                  channels: Optional[Sequence[int]] = None) -> None:
    from PIL import Image

    picture_format = preview_format(out)
    Image.fromarray(preview_image(image_file, position, size, channels)).save(out, format=picture_format)
