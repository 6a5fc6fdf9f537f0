"""Bad inputs through vxq.ImageFile, vxq.imread and each command: one error of the right kind
whose message names the file and says what is wrong (and what to try); the commands exit with
status 1 and print one line, never a traceback. Files are told apart by their content, the
name choosing first."""
import json
import shutil
import subprocess
import sys
import zlib

import numpy as np
import pytest
from containers import attributes_dic, metadata_dic, write

import vxq
from vxq._sample import write_sample


def _run(*args):
    return subprocess.run([sys.executable, "-P", "-m", "vxq", *map(str, args)], capture_output=True, text=True,
                          timeout=120)


@pytest.fixture(scope="module")
def good(tmp_path_factory):
    path = tmp_path_factory.mktemp("good") / "good.vxq"
    write_sample(str(path), {"T": 2, "C": 2, "Y": 16, "X": 24})
    return path


def _signature_with_version(good, text):
    data = bytearray(good.read_bytes())
    data[48:112] = text.encode().ljust(64, b"\0")
    return bytes(data)


def _png():
    raw = b"\0\0\0\0"
    def chunk(kind, body):
        return len(body).to_bytes(4, "big") + kind + body + zlib.crc32(kind + body).to_bytes(4, "big")
    header = (1).to_bytes(4, "big") * 2 + bytes([8, 0, 0, 0, 0])
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw[:2])) + chunk(b"IEND", b"")


# (id, file name, what to put there given the good container, exception, words the message holds)
CASES = [
    ("missing", "missing.vxq", None, FileNotFoundError, ["missing.vxq", "no such file"]),
    ("folder", "folder.vxq", "folder", IsADirectoryError, ["folder.vxq", "a folder, not an image file"]),
    ("empty", "empty.vxq", lambda g: b"", vxq.VxqError,
     ["empty.vxq", "not a container: the file does not start with the container signature", "empty (0 bytes)",
      "not written, or a copy or download of it was cut short"]),
    ("text named .vxq", "notes.vxq", lambda g: b"shopping list: milk\n", vxq.VxqError,
     ["notes.vxq", "does not start with the container signature", "the file is text"]),
    ("zeros", "zeros.vxq", lambda g: bytes(10000), vxq.VxqError, ["zeros.vxq", "only zero bytes"]),
    ("cut in half", "cut.vxq", lambda g: g.read_bytes()[:len(g.read_bytes()) // 2], vxq.VxqError,
     ["cut.vxq", "chunk map cannot be loaded: the file is cut short or damaged", "vxq recover", "recover=True"]),
    ("future version", "future.vxq", lambda g: _signature_with_version(g, "Ver9.0"), vxq.VxqError,
     ["future.vxq", "a container of a version this library does not read (it reads versions 2 and 3); this one says "
      "Ver9.0"]),
    ("no version", "old.vxq", lambda g: _signature_with_version(g, "Ver0.5"), vxq.VxqError,
     ["old.vxq", "not a container"]),
    ("JPEG 2000 named .vxq", "j2k.vxq", lambda g: bytes.fromhex("0000000c6a5020200d0a870a") + bytes(200),
     vxq.VxqError, ["j2k.vxq", "starts with a JPEG 2000 signature box"]),
    ("text named .txt", "notes.txt", lambda g: b"hello\n", vxq.VxqError,
     ["notes.txt", "not an image file vxq reads: the file is text, not a .vxq container, a TIFF file or a .json"]),
    ("PNG named .tif", "picture.tif", lambda g: _png(), vxq.VxqError,
     ["picture.tif", "not a readable TIFF file", "the file is a PNG image"]),
    ("broken TIFF", "broken.tif", lambda g: b"II*\0" + b"\xff" * 100, vxq.VxqError,
     ["broken.tif", "not a readable TIFF file: the TIFF reader refused its header or first image directory"]),
    ("manifest not JSON", "set.json", lambda g: b"{not json", vxq.VxqError,
     ["set.json", "cannot read", "not valid JSON", "json.exception.parse_error"]),
    ("manifest without attributes", "bare.json", lambda g: b'{"frames": []}', vxq.VxqError,
     ["bare.json", "cannot read", "no \"attributes\" object"]),
    ("manifest with a string width", "typed.json", lambda g: json.dumps({"attributes": {
        "widthPx": "wide", "heightPx": 2, "componentCount": 1, "bitsPerComponentInMemory": 8,
        "sequenceCount": 1}}).encode(), vxq.VxqError, ["typed.json", "cannot read", "json.exception.type_error"]),
]


def _make(tmp_path, good, name, content):
    path = tmp_path / name
    if content == "folder":
        path.mkdir()
    elif content is not None:
        path.write_bytes(content(good))
    return path


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_bad_inputs(tmp_path, good, case):
    _, name, content, kind, words = case
    path = _make(tmp_path, good, name, content)
    for call in (vxq.ImageFile, vxq.imread):
        with pytest.raises(kind) as raised:
            call(path)
        message = str(raised.value)
        for text in words:
            assert text in message, (call.__name__, message)
        assert "code " not in message  # codes come with their meaning
    for command in (("info", path), ("export", path, tmp_path / "out.ome.tif"), ("preview", path, tmp_path / "p.png")):
        result = _run(*command)
        assert result.returncode == 1, (command, result.stderr)
        lines = result.stderr.splitlines()
        assert len(lines) == 1 and lines[0].startswith("vxq: ") and "Traceback" not in result.stderr, result.stderr
        for text in words:
            assert text in lines[0], (command, lines[0])
    assert not (tmp_path / "out.ome.tif").exists() and not (tmp_path / "p.png").exists()


@pytest.mark.parametrize("name", ["good", "good.tif", "good.TIFF", "good.data"])
def test_a_container_opens_by_its_content(tmp_path, good, name):
    """Without its extension, or under another kind's, a container still opens as one."""
    path = tmp_path / name
    shutil.copy(good, path)
    with vxq.ImageFile(path) as f, vxq.ImageFile(good) as original:
        assert f.dims == original.dims and f.metadata == original.metadata
        np.testing.assert_array_equal(f.asarray(), original.asarray())
    assert _run("info", path).returncode == 0


def test_tiff_and_manifest_open_by_their_content(tmp_path):
    tifffile = pytest.importorskip("tifffile")
    plane = np.arange(6 * 5, dtype=np.uint16).reshape(6, 5)
    tifffile.imwrite(tmp_path / "frame.tif", plane)
    shutil.copy(tmp_path / "frame.tif", tmp_path / "frame.vxq")
    shutil.copy(tmp_path / "frame.tif", tmp_path / "frame")
    manifest = {"attributes": {"widthPx": 5, "heightPx": 6, "componentCount": 1, "bitsPerComponentInMemory": 16,
                               "bitsPerComponentSignificant": 16, "sequenceCount": 1},
                "frames": [{"files": ["frame.tif"]}]}
    (tmp_path / "set").write_text(json.dumps(manifest))
    for name in ("frame.vxq", "frame", "set"):
        with vxq.ImageFile(tmp_path / name) as f:
            np.testing.assert_array_equal(f.frame(0)[..., 0], plane)


def test_damaged_frame_and_document_name_the_part(tmp_path):
    damaged = write(tmp_path / "damaged.vxq", attributes_dic(4, 3, frames=1, compression=0),
                    metadata=metadata_dic(["a"]), chunks=[("ImageDataSeq|0!", b"\0" * 8 + b"not a zlib stream" * 4)])
    with vxq.ImageFile(damaged) as f, pytest.raises(vxq.VxqError) as raised:
        f.frame(0)
    message = str(raised.value)
    assert message.startswith(f"{damaged}: cannot read frame 0: its compressed pixel data is damaged (")
    result = _run("export", damaged, tmp_path / "o.ome.tif")
    assert result.returncode == 1 and "cannot read frame 0" in result.stderr and "Traceback" not in result.stderr


def test_closed_file_and_recover_that_finds_nothing(tmp_path, good):
    f = vxq.ImageFile(good)
    f.close()
    with pytest.raises(ValueError, match="closed ImageFile.*good.vxq"):
        f.frame(0)
    nothing = tmp_path / "nothing.vxq"
    nothing.write_bytes(good.read_bytes()[:200])
    with pytest.raises(vxq.VxqError, match="nothing.vxq"):
        vxq.ImageFile(nothing, recover=True)



@pytest.mark.parametrize("width, height", [(0, 3), (4, 0)])
def test_frames_of_no_pixels_are_refused_in_words(tmp_path, width, height):
    path = write(tmp_path / "flat.vxq", attributes_dic(width, height, frames=1), metadata=metadata_dic(["a"]))
    with vxq.ImageFile(path) as f:
        for read in (lambda: f.frame(0), f.asarray, lambda: f.thumbnail(0, 8)):
            with pytest.raises(vxq.VxqError, match=f"cannot read frame 0: the file declares frames of {width} x "
                                                   f"{height} pixels .*attributes are damaged or incomplete"):
                read()
    result = _run("export", path, tmp_path / "o.ome.tif")
    assert result.returncode == 1 and "attributes are damaged or incomplete" in result.stderr
    assert "Traceback" not in result.stderr
