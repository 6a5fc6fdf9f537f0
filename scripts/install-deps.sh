#!/usr/bin/env bash
# Installs what building and testing vxq needs; does nothing for what is already there.
set -euo pipefail

debian_packages=(cmake ninja-build g++ pkg-config zlib1g-dev libtiff-dev libtiff-tools libexpat1-dev nlohmann-json3-dev libgtest-dev clang-format clang libclang-rt-14-dev libisal-dev xvfb xauth strace
    # napari's Qt 6 under Xvfb: the xcb platform plugin's libraries and software OpenGL.
    libxcb-cursor0 libxcb-icccm4 libxcb-keysyms1 libxcb-image0 libxcb-randr0 libxcb-render-util0 libxcb-shape0
    libxcb-xkb1 libxkbcommon-x11-0 libfontconfig1 libdbus-1-3 libegl1 libgl1 libgl1-mesa-dri)
missing=()
for package in "${debian_packages[@]}"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if ((${#missing[@]})); then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get install -y --no-install-recommends "${missing[@]}" ||
        { $sudo apt-get update && $sudo apt-get install -y --no-install-recommends "${missing[@]}"; }
fi

python3 -m pip install --quiet --disable-pip-version-check \
    "scikit-build-core>=0.10" "cython>=3.0" "numpy>=1.23" "pytest>=7" "tifffile>=2023.1" \
    "dask[array]>=2023.1" "distributed>=2023.1" "xarray>=2023.1" "tqdm>=4.60" "mypy>=1.5" \
    "ome-zarr>=0.9" "zarr>=2.16" "Pillow>=9" "bioio-base>=1.0" "bioio>=1.0" "setuptools>=61" "ruff>=0.4" \
    "zarr>=3" "fsspec>=2023.1" "s3fs>=2023.1" "moto[server]>=5" "aiohttp>=3.8" "requests>=2.28" \
    "psutil>=5.9" "pandas>=1.5" "pyarrow>=12" "ome-types>=0.5" "ome-zarr-models>=0.1" \
    "mkdocs>=1.5" "mkdocstrings[python]>=0.24" "pytest-markdown-docs>=0.5" "atheris>=2.3" \
    "pytest-httpserver>=1.0" "pytest-timeout>=2.1" "npe2>=0.7" "napari>=0.5" "PyQt6>=6.7"
