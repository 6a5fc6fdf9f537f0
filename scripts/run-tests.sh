#!/usr/bin/env bash
# Runs every test: the C++ suites with warnings as errors, the same suites under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the Python package's tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

# House formatting of the C++ sources and lint of the Python ones.
git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format --dry-run --Werror
ruff check .

# -O1 without debug information: the suites need correct code, not fast code, and CI time counts.
cmake -S . -B build/tests -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS=-O1 -DVXQ_WERROR=ON
cmake --build build/tests -j2
ctest --test-dir build/tests --output-on-failure -j2

# The installed library and its package config serve a C program outside the tree.
rm -rf build/install build/consumer
cmake --install build/tests --prefix build/install
cmake -S tests/install -B build/consumer -G Ninja -DCMAKE_PREFIX_PATH="$PWD/build/install" \
    -DVXQ_EXAMPLE_SOURCE="$PWD/examples/copy_frame.c"
cmake --build build/consumer
build/tests/tools/vxqchunks --write-sample build/consumer/sample.vxq
build/consumer/copy_frame build/consumer/sample.vxq

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS=-O1 -DVXQ_WERROR=ON -DVXQ_SANITIZE=ON \
    -DVXQ_BUILD_TOOLS=OFF
cmake --build build/sanitize -j2
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/sanitize --output-on-failure -j2

# The package links the library the C++ suites above tested rather than compiling it again.
python3 -m pip install --quiet --disable-pip-version-check --no-build-isolation \
    -C cmake.build-type=None -C cmake.define.CMAKE_CXX_FLAGS=-O1 \
    -C cmake.define.VXQ_PREBUILT_LIBRARY="$PWD/build/tests/libvxq.a" .
# The bioio reader plugin is a distribution of its own (bioio finds plugins by distribution name).
python3 -m pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps ./plugins/bioio-vxq
# So is the napari reader plugin (napari finds it through its npe2 manifest's entry point).
python3 -m pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps ./plugins/napari-vxq
# -P keeps the source tree's vxq/ (which lacks the compiled modules) off the path.
python3 -P -m pytest -q tests/python
# Every example of the README and the docs pages (C ones against the library installed above), in a
# directory of sample files made by the run.
VXQ_INSTALL_PREFIX="$PWD/build/install" PYTHONPATH=tests/docs python3 -P -m pytest -q -p vxq_doc_examples --markdown-docs -o testpaths= README.md docs
# The docs site, from the installed package's docstrings; every warning fails it.
python3 -P -m mkdocs build --strict --quiet
# Type hints of the package and the stubs of its extension modules.
python3 -m mypy

# Every parser under coverage-guided fuzzing for a short while, the same inputs each time;
# findings fail the run.
scripts/fuzz.sh ci
