"""The bioio reader over vxq.ImageFile: stage positions (and any loop other than time and
Z) become scenes; time, channels, Z, Y, X and RGB samples keep bioio's standard names."""

import itertools
from typing import Any, Dict, List, Optional, Tuple

import xarray as xr
from bioio_base import constants, exceptions, io
from bioio_base.reader import Reader as BaseReader
from bioio_base.types import PhysicalPixelSizes
from fsspec.implementations.local import LocalFileSystem

import vxq

_STANDARD = ("T", "Z", "Y", "X", "C", "S")
_EXTENSIONS = (".vxq", ".tif", ".tiff", ".stk", ".json")


class Reader(BaseReader):
    """Reads .vxq containers, TIFF files and .json manifests through vxq."""

    _xarray_dask_data = None
    _xarray_data = None
    _mosaic_xarray_dask_data = None
    _mosaic_xarray_data = None
    _dims = None
    _metadata = None
    _scenes = None
    _current_scene_index = 0
    _physical_pixel_sizes = None

    def __init__(self, image: Any, fs_kwargs: Optional[Dict[str, Any]] = None, **kwargs: Any):
        self._fs, self._path = io.pathlike_to_fs(image, enforce_exists=True, fs_kwargs=fs_kwargs or {})
        try:
            if isinstance(self._fs, LocalFileSystem):
                self._file = vxq.ImageFile(self._path)
            else:
                # Object stores and web servers: the URL and its options, so that the file
                # pickles for dask.distributed workers.
                self._file = vxq.ImageFile(self._fs.unstrip_protocol(self._path), storage_options=fs_kwargs or None)
        except vxq.VxqError as error:
            raise exceptions.UnsupportedFileFormatError(self.__class__.__name__, self._path, str(error)) from error
        self._scene_dims = tuple(d for d in self._file.dims if d not in _STANDARD)
        self._scene_positions: List[Tuple[int, ...]] = list(
            itertools.product(*(range(self._file.sizes[d]) for d in self._scene_dims)))

    @staticmethod
    def _is_supported_image(fs: Any, path: str, **kwargs: Any) -> bool:
        if not isinstance(fs, LocalFileSystem):
            # Opening costs round trips: the name decides, the open in __init__ checks the rest.
            return path.lower().split("?")[0].endswith(_EXTENSIONS)
        try:
            with vxq.ImageFile(path):
                return True
        except (vxq.VxqError, OSError):
            return False

    @property
    def scenes(self) -> Tuple[str, ...]:
        if self._scenes is None:
            if not self._scene_dims:
                self._scenes = ("Image:0",)
            else:
                # Named as every other output names the images (the file's position names).
                from vxq._positions import position_label

                self._scenes = tuple(position_label(self._file, dict(zip(self._scene_dims, position)))
                                     for position in self._scene_positions)
        return self._scenes

    def _documents(self) -> Dict[str, Any]:
        return {"attributes": self._file.attributes, "experiment": self._file.experiment,
                "metadata": self._file.metadata, "text_info": self._file.text_info}

    def _read_delayed(self) -> xr.DataArray:
        array = self._file.to_xarray()
        if self._scene_dims:
            position = self._scene_positions[self._current_scene_index]
            array = array.isel(dict(zip(self._scene_dims, position)))
        # where bioio readers keep the file's own metadata
        array.attrs[constants.METADATA_UNPROCESSED] = self._documents()
        array.attrs[constants.METADATA_PROCESSED] = self._documents()
        return array

    @property
    def metadata(self) -> Dict[str, Any]:
        """The file's documents: "attributes" (frame layout), "experiment" (the loops),
        "metadata" (channels, calibration, optics) and "text_info", as vxq.ImageFile gives them."""
        if self._metadata is None:
            self._metadata = self._documents()
        return self._metadata

    def _read_immediate(self) -> xr.DataArray:
        delayed = self._read_delayed()
        return delayed.copy(data=delayed.data.compute())

    @property
    def physical_pixel_sizes(self) -> PhysicalPixelSizes:
        voxel = self._file.voxel_size
        return PhysicalPixelSizes(voxel.z, voxel.y, voxel.x)

    @property
    def ome_metadata(self) -> Any:
        """The file's OME model (one Image per scene), from which bioio's ``standard_metadata``
        takes the objective, acquisition date and time interval."""
        if getattr(self, "_ome", None) is None:
            self._ome = self._file.ome_metadata()
        return self._ome
