"""napari reader for microscope image files read by vxq: one image layer per channel, in the
channel's colour, with physical scale, lazy multiscale levels and one set of layers per position."""

from napari_vxq._reader import get_reader, read, settings

__all__ = ["get_reader", "read", "settings"]
