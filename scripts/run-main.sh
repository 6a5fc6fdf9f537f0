#!/usr/bin/env bash
# Builds the library and its tools, writes a small container through the library
# and prints its chunk list.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

cmake -S . -B build/main -G Ninja -DCMAKE_BUILD_TYPE=Release -DVXQ_BUILD_TESTS=OFF
cmake --build build/main -j2
build/main/tools/vxqchunks --write-sample build/main/sample.vxq
# The same file through the flat C interface.
build/main/examples/vxq_copy_frame build/main/sample.vxq

# The Python package: build it, write a sample through it and read it back with VXQReader.
python3 -m pip install --quiet --disable-pip-version-check --no-build-isolation .
python3 -P -m vxq sample build/main/sample-python.vxq --overwrite
python3 -P -m vxq info build/main/sample-python.vxq
# The same file converted to the open formats, and a picture of one frame.
python3 -P -m vxq export build/main/sample-python.vxq build/main/sample.ome.tif --overwrite --quiet
python3 -P -m vxq export build/main/sample-python.vxq build/main/sample.ome.zarr --overwrite --quiet
python3 -P -m vxq preview build/main/sample-python.vxq build/main/preview.png --size 256 --index T=1
echo "wrote build/main/sample.ome.tif, build/main/sample.ome.zarr and build/main/preview.png"
