# Type stubs of the reader extension module, with the docstrings the reference shows.
import os
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

from vxq import structures

KIV_ERR_CODE: Dict[int, str]
"""Result codes of the flat C interface by value: 0 "KIV_OK", -1 "KIV_ERR_UNEXPECTED" ... -19
"KIV_ERR_VERSION"."""

class VXQReader:
    """Reader of one `.vxq` container or TIFF file through the flat C interface.

    Its behaviour is fixed for programs written against it (errors included: an `OSError`
    "Could not open file: PATH" for a file the interface refuses, `IndexError` and
    `RuntimeError` for frames); new code uses [`vxq.ImageFile`][vxq.ImageFile]. Open as soon
    as it is made; use it as a context manager or call `close()`.
    """

    def __init__(self, path: Union[str, bytes, os.PathLike[str]]) -> None:
        """Read the file's chunk map and open it through the flat interface."""
    path: Optional[str]
    """The file's path as a string."""
    def open(self) -> None:
        """Open the file again after `close()`; does nothing on an open reader."""
    def close(self) -> None:
        """Close the file handle and the memory map; does nothing on a closed reader."""
    def __enter__(self) -> VXQReader: ...
    def __exit__(self, *args: Any) -> None: ...
    def _attributes(self) -> Dict[str, Any]:
        """The attributes document as a dictionary; empty when the file has none."""
    @property
    def attributes(self) -> structures.Attributes:
        """The attributes as a typed record, with the channel count; built once."""
    def _metadata(self) -> Dict[str, Any]:
        """The global metadata document as a dictionary."""
    def metadata(self) -> structures.Metadata:
        """The global metadata as a typed record."""
    def _frame_metadata(self, seq_index: int) -> Dict[str, Any]:
        """The metadata document of frame `seq_index`; empty beyond the last frame."""
    def text_info(self) -> Dict[str, Any]:
        """The descriptive texts as a dictionary."""
    def _description(self) -> str:
        """The "description" text, "" when there is none."""
    def _experiment(self) -> List[Dict[str, Any]]:
        """The experiment loops as dictionaries, outermost first."""
    def experiment(self) -> List[Any]:
        """The experiment loops as typed loop records."""
    def voxel_size(self) -> Sequence[float]:
        """The first channel's axes calibration (x, y, z) in micrometres, (1, 1, 1) without channels."""
    def channel_names(self) -> List[str]:
        """Channel names in channel order (a method: call it)."""
    def _custom_data(self) -> Dict[str, Any]:
        """The custom data chunks of a container by item name, decoded."""
    def _get_meta_chunk(self, key: str) -> Any:
        """The bytes of the metadata chunk named `key`; `KeyError` listing the names for an unknown one."""
    def _seq_count(self) -> int:
        """Number of frames."""
    def _coord_size(self) -> int:
        """Number of experiment loops."""
    @property
    def _strides(self) -> Optional[Tuple[int, ...]]:
        """Byte strides of a raw frame when its lines are padded, else None."""
    def _seq_index_from_coords(self, coords: Sequence[int]) -> int:
        """The frame index at the loop indexes `coords` (one per loop); -1 for a file without loops."""
    def _coords_from_seq_index(self, seq_index: int) -> Tuple[int, ...]:
        """The loop indexes of frame `seq_index`; empty for a file without loops."""
    def _coord_info(self) -> List[Tuple[int, str, int]]:
        """(loop number, loop type, count) of every loop, outermost first."""
    def _image(self, seq_index: int) -> np.ndarray:
        """Frame `seq_index` copied through the flat interface: (height, width, components);
        colour frames come as blue, green, red."""
    def _read_image(self, index: int) -> np.ndarray:
        """Read a chunk directly without using SDK: a read-only array over the file's memory
        map, without copying, or zeros for a frame the file lacks. Colour frames come as blue,
        green, red.

        The array reads the file's pages in place: bytes rewritten in the file show through, and
        if the file is cut (truncated) while the array or a view of it is alive, touching bytes
        past the new end kills the process with SIGBUS, which Python cannot catch. For arrays
        that survive changes to the file, copy the frame (``_image``, ``numpy.array(view)``) or
        use :class:`vxq.ImageFile`. Once an array is dropped and another frame is read, its
        pages are given back to the system."""
