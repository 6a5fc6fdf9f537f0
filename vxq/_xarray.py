"""xarray backend: ``xarray.open_dataarray(path, engine="vxq")`` opens an image file lazily; a URL
takes ``storage_options=`` as zarr's backend does."""

from __future__ import annotations

import os
from typing import Any, Iterable, Optional

from xarray.backends import BackendEntrypoint

from vxq._imagefile import ImageFile

__all__ = ["VxqBackendEntrypoint"]

_EXTENSIONS = (".vxq", ".tif", ".tiff", ".stk", ".json")


class VxqBackendEntrypoint(BackendEntrypoint):
    """Opens .vxq, TIFF and .json manifest files as a Dataset with one lazy variable, "image"."""

    description = "Microscope image files (.vxq containers, TIFF, JSON manifests) read by vxq"
    open_dataset_parameters = ("filename_or_obj", "drop_variables", "chunks_yx", "storage_options")

    def open_dataset(  # type: ignore[override]
        self,
        filename_or_obj: Any,
        *,
        drop_variables: Optional[Iterable[str]] = None,
        chunks_yx: Optional[dict] = None,
        storage_options: Optional[dict] = None,
    ) -> Any:
        target = filename_or_obj if hasattr(filename_or_obj, "read") else os.fspath(filename_or_obj)
        image_file = ImageFile(target, storage_options=storage_options)
        array = image_file.to_xarray(chunks_yx)
        dataset = array.to_dataset(name="image")
        dataset.attrs.update(array.attrs)
        if drop_variables:
            dataset = dataset.drop_vars(list(drop_variables))
        return dataset

    def guess_can_open(self, filename_or_obj: Any) -> bool:
        try:
            name = os.fspath(filename_or_obj)
        except TypeError:
            return False
        return isinstance(name, str) and name.lower().split("?")[0].endswith(_EXTENSIONS)
