"""Writes the fuzz targets' seed corpora from the tests' own builders: small containers
(raw and zlib frames, loops, custom data), their lite-variant chunks, XML variant documents,
TIFF files (strips, tiles, colour, palette-free private tags) and manifests.

Usage: python3 -P tests/fuzz/make_seeds.py OUTDIR   (needs the vxq package installed)
"""
import json
import os
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))

import numpy as np  # noqa: E402
from containers import attributes_dic, frame_pixels, level, metadata_dic, write  # noqa: E402
from tiffbuilders import (  # noqa: E402
    BYTE,
    DOUBLE,
    KIV_COMP_PLANES,
    KIV_DATA,
    KIV_DATA_SEQ,
    flat_blob,
    image,
    lite_time_loop,
    per_frame_blob,
    tiff,
)

from vxq._chunkmap import read_chunk, read_new_chunkmap  # noqa: E402


def save(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as file:
        file.write(data)


def containers(out):
    folder = os.path.join(out, "container")
    lite = os.path.join(out, "litevariant")
    with tempfile.TemporaryDirectory() as scratch:
        cases = {
            "raw": dict(attributes=attributes_dic(8, 4, components=2, frames=2),
                        experiment=level(1, 2, dPeriod_dbl=10.0), metadata=metadata_dic(["a", "b"]),
                        frames=[frame_pixels(i, 8, 4, 2) for i in range(2)]),
            "zlib": dict(attributes=attributes_dic(8, 4, components=1, frames=2, compression=0),
                         experiment=level(1, 2, level(4, 1, dZStep_dbl=1.0)), metadata=metadata_dic(["z"]),
                         frames=[frame_pixels(i, 8, 4) for i in range(2)]),
            "rgb": dict(attributes=attributes_dic(5, 3, components=3, bits=8, frames=1),
                        metadata=metadata_dic(["RGB"], components=3), frames=[frame_pixels(0, 5, 3, 3, "u1")],
                        chunks=[("CustomData|AcqTimesCache!", struct.pack("<d", 1.5))]),
        }
        for name, case in cases.items():
            path = write(os.path.join(scratch, name + ".vxq"), case.pop("attributes"), **case)
            with open(path, "rb") as file:
                data = file.read()
                save(folder, name, data)
                _, chunks = read_new_chunkmap(file)
                for chunk_name, position in chunks.items():
                    section = read_chunk(file, position)
                    if section and chunk_name.endswith("LV!") or "LV|" in chunk_name:
                        save(lite, f"{name}-{chunk_name.replace('|', '_').strip('!')}", section or b"")


def xml_documents(out):
    folder = os.path.join(out, "xmlvariant")
    head = b'<?xml version="1.0" encoding="UTF-8"?><variant version="1.0">'
    documents = {
        "scalars": b'<no_name runtype="CQxListVariant"><uiCount runtype="qx_uint32" value="3"/>'
                   b'<dPeriod runtype="double" value="100.5"/><sName runtype="CQxStringW" value="a&amp;b"/>'
                   b'<bOn runtype="bool" value="true"/><aBytes runtype="CQxByteArray" value="AAEC/w=="/></no_name>',
        "nested": b'<no_name runtype="CQxListVariant"><uLoopPars runtype="CQxListVariant">'
                  b'<uiCount runtype="qx_uint32" value="2"/></uLoopPars><eType runtype="qx_uint32" value="1"/>'
                  b'</no_name>',
    }
    for name, inner in documents.items():
        save(folder, name, head + inner + b"</variant>")


def tiffs(out):
    import tifffile

    folder = os.path.join(out, "tiff")
    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory() as scratch:
        samples = {
            "strips16": (rng.integers(0, 4096, (16, 12), dtype=np.uint16), dict(rowsperstrip=5)),
            "tiles8": (rng.integers(0, 255, (40, 36), dtype=np.uint8), dict(tile=(16, 16), compression="zlib")),
            "rgb": (rng.integers(0, 255, (6, 7, 3), dtype=np.uint8), dict(photometric="rgb")),
            "planar": (rng.integers(0, 255, (3, 6, 7), dtype=np.uint8),
                       dict(photometric="rgb", planarconfig="separate")),
            "float": (rng.random((5, 4), dtype=np.float32), {}),
        }
        for name, (data, options) in samples.items():
            path = os.path.join(scratch, name + ".tif")
            tifffile.imwrite(path, data, **options)
            with open(path, "rb") as file:
                save(folder, name, file.read())
    pixels = bytes(range(48))
    blobs = {KIV_DATA: (BYTE, flat_blob([("ExperimentTiffV1_0", lite_time_loop(2)),
                                          ("AcqTimesCache", struct.pack("<2d", 0.0, 100.0))])),
             KIV_DATA_SEQ: (BYTE, per_frame_blob([("MetadataTiffV1_0", [(0, b"\x00" * 8)])])),
             KIV_COMP_PLANES: (DOUBLE, [1.0])}
    directories = [image(8, 6, 8, strips=[pixels], extra=blobs if i == 1 else None) for i in range(2)]
    save(folder, "private-tags", tiff(directories))
    save(folder, "bits12", tiff([image(4, 2, 12, strips=[bytes(range(12))])]))


def manifests(out):
    folder = os.path.join(out, "manifest")
    attributes = {"widthPx": 4, "heightPx": 3, "componentCount": 1, "bitsPerComponentInMemory": 16,
                  "bitsPerComponentSignificant": 12, "sequenceCount": 2}
    texts = {
        "minimal": {"attributes": attributes, "frames": [{"files": ["a.tif"]}, {"files": ["b.tif", "c.tif"]}]},
        "full": {"attributes": attributes, "experiment": [{"type": "TimeLoop", "count": 2}],
                 "metadata": {"channels": [{"channel": {"name": "x", "colorRGB": "#ff0000"}}]},
                 "textInfo": {"description": "d"},
                 "frames": [{"metadata": {"channels": [{"time": {"relativeTimeMs": 5}}]}}]},
        # Names of the fuzz target's scratch folder: frames inside, links in and out, a FIFO.
        "scratch": {"attributes": dict(attributes, sequenceCount=8),
                    "frames": [{"files": [name]} for name in ("a.tif", "sub/d.tif", "in.tif", "out/victim.tif",
                                                              "pipe.tif", "dir.tif", "../outside/victim.tif",
                                                              "b.tif")]},
        "components": {"attributes": dict(attributes, componentCount=2, sequenceCount=1),
                       "frames": [{"files": ["b.tif", "c.tif"]}]},
    }
    for name, text in texts.items():
        save(folder, name, json.dumps(text, indent=2).encode("utf-8"))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "build/fuzz/seeds"
    containers(out)
    xml_documents(out)
    tiffs(out)
    manifests(out)
    print(f"seeds in {out}")


if __name__ == "__main__":
    main()
