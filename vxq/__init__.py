"""vxq: reader for microscope image files (.vxq containers, TIFF, JSON manifests).

    import vxq
    data = vxq.imread("stack.vxq")            # NumPy array, axes as ImageFile.dims
    with vxq.ImageFile("stack.vxq") as f:
        print(f.dims, f.sizes, f.channel_names, f.voxel_size)
        frame = f.frame(f.index(T=2, Z=1))
        lazy = f.to_dask()                    # needs the "dask" extra
"""

from typing import Any

from vxq._errors import VxqError
from vxq._imagefile import ImageFile, imread
from vxq._parallel import get_max_workers, set_max_workers

__all__ = ["ImageFile", "imread", "set_max_workers", "get_max_workers", "open_zarr", "VxqError", "__version__"]


def __getattr__(name: str) -> Any:
    # zarr is optional: the view's module is imported when first used.
    if name == "open_zarr":
        from vxq._zarr import open_zarr

        return open_zarr
    raise AttributeError(f"module 'vxq' has no attribute {name!r}")

try:
    from importlib.metadata import PackageNotFoundError
    from importlib.metadata import version as _version

    __version__ = _version("vxq")
except PackageNotFoundError:  # running from a source tree
    __version__ = "0.0.0"
