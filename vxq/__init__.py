"""vxq: reader for microscope image files (.vxq containers, TIFF, JSON manifests)."""
