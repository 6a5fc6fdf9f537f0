"""vxq: reader for microscope image files (.vxq containers, TIFF, JSON manifests).

    import vxq
    data = vxq.imread("stack.vxq")            # NumPy array, axes as ImageFile.dims
    with vxq.ImageFile("stack.vxq") as f:
        print(f.dims, f.sizes, f.channel_names, f.voxel_size)
        frame = f.frame(f.index(T=2, Z=1))
        lazy = f.to_dask()                    # needs the "dask" extra
"""

from vxq._errors import VxqError
from vxq._imagefile import ImageFile, imread

__all__ = ["ImageFile", "imread", "VxqError", "__version__"]

try:
    from importlib.metadata import PackageNotFoundError
    from importlib.metadata import version as _version

    __version__ = _version("vxq")
except PackageNotFoundError:  # running from a source tree
    __version__ = "0.0.0"
