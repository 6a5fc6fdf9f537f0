"""Containers whose chunk map is lost: `vxq recover` writes what is left into a new container,
vxq.ImageFile(path, recover=True) reads it in place; both against the file before the damage."""
import pickle
import subprocess
import sys

import numpy as np
import pytest
from containers import attributes_dic, frame_pixels, level, metadata_dic, write

import vxq
from vxq._chunkmap import _chunk_header, read_chunk, read_new_chunkmap
from vxq._sdk._native import chunk_names
from vxq._sdk.latest import VXQReader

TIME = 1
WIDTH, HEIGHT = 64, 40  # 5120 bytes a frame: each frame chunk spans two 4096-byte blocks
EXPECTED, WRITTEN = 5, 3  # the attributes promise 5 frames, the writer stored 3


def _run(*args):
    return subprocess.run([sys.executable, "-P", "-m", "vxq", *args], capture_output=True, text=True, timeout=120)


@pytest.fixture(params=[2, 0], ids=["raw", "zlib"])
def original(request, tmp_path):
    """A container written by the library: metadata, a custom chunk, 3 of 5 frames, the map."""
    frames = [frame_pixels(i, WIDTH, HEIGHT) for i in range(WRITTEN)]
    path = write(tmp_path / "original.vxq", attributes_dic(WIDTH, HEIGHT, frames=EXPECTED, compression=request.param),
                 experiment=level(TIME, EXPECTED, dPeriod_dbl=100.0), metadata=metadata_dic(["DAPI"]),
                 text={"TextInfoItem_5_str": "cut short"}, frames=frames,
                 chunks=[("CustomData|notes!", bytes(range(256)) * 20)])
    with vxq.ImageFile(path) as image:
        documents = (image.attributes, image.experiment, image.metadata, image.text_info)
    return path, path.read_bytes(), frames, documents


def _chunks(path):
    """name -> (position, end of data) of the chunks of an intact file, in a walk from chunk to chunk."""
    data = path.read_bytes()
    positions = {}
    with open(path, "rb") as file:
        size = len(data)
        position = 4096
        while position < size:
            header = _chunk_header(file, position, size)
            _, length, start = header
            name = data[position + 16:start].split(b"\0")[0].decode()
            positions[name] = (position, start + length)
            position = -(-(start + length) // 4096) * 4096
    return positions


def _frame_chunk(i):
    return f"ImageDataSeq|{i}!"


# (id, where the file is cut or what is zeroed, frames present, frames missing, chunks cut off)
CASES = [
    ("inside frame 1", lambda c, size: c[_frame_chunk(1)][1] - 1000, "0", "1-4", "ImageDataSeq|1! at byte"),
    ("inside frame 2's header", lambda c, size: c[_frame_chunk(2)][0] + 10, "0-1", "2-4", "(name lost) at byte"),
    ("at the start of frame 0", lambda c, size: c[_frame_chunk(0)][0], "none", "0-4", "none"),
    ("inside the text information", lambda c, size: c["ImageTextInfoLV!"][1] - 1, "none", "0-4",
     "ImageTextInfoLV! at byte"),
    ("just before the map", lambda c, size: c["VXQ CHUNK MAP SIGNATURE 0000001!"][0], "0-2", "3-4", "none"),
    ("inside the map", lambda c, size: c["VXQ CHUNK MAP SIGNATURE 0000001!"][0] + 100, "0-2", "3-4", "none"),
    ("without the trailer", lambda c, size: size - 40, "0-2", "3-4", "none"),
    ("map overwritten with zeros", None, "0-2", "3-4", "none"),
]


def _damage(original, tmp_path, where):
    path, data, _, _ = original
    chunks = _chunks(path)
    if where is None:
        start = chunks["VXQ CHUNK MAP SIGNATURE 0000001!"][0]
        damaged = data[:start] + bytes(len(data) - start)
    else:
        damaged = data[:where(chunks, len(data))]
    target = tmp_path / "damaged.vxq"
    target.write_bytes(damaged)
    return target, damaged


@pytest.mark.parametrize("case", CASES, ids=[case[0] for case in CASES])
def test_recover_writes_what_survived(original, tmp_path, case):
    _, where, present, missing, cut = case
    path, data, frames, documents = original
    damaged, damaged_bytes = _damage(original, tmp_path, where)
    out = tmp_path / "recovered.vxq"

    result = _run("recover", str(damaged), str(out))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert f"wrote {out}" in lines
    assert "chunk map: rebuilt from the chunk headers" in lines
    assert any(line.startswith(f"frames present: {present} (") and line.endswith(f"of {EXPECTED} expected)")
               for line in lines), lines
    assert f"frames missing: {missing}" in lines
    assert any(line.startswith(f"chunks cut off: {cut}") for line in lines), lines
    metadata_line = next(line for line in lines if line.startswith("metadata chunks: "))
    assert "ImageAttributesLV!" in metadata_line
    assert damaged.read_bytes() == damaged_bytes  # only read

    kept = [int(i) for i in range(WRITTEN) if _frame_chunk(i) in chunk_names(out)]
    with VXQReader(str(out)) as reader:  # a complete container with its own map
        assert reader._attributes() == documents[0]
    # A plain ImageFile takes the frame layout from frame 0; without it only recover mode opens.
    with vxq.ImageFile(out, recover=0 not in kept) as recovered:
        assert recovered.attributes == documents[0]
        if "ImageTextInfoLV!" in metadata_line:
            assert (recovered.experiment, recovered.metadata, recovered.text_info) == documents[1:]
        for i in range(EXPECTED):
            if i in kept:
                np.testing.assert_array_equal(recovered.frame(i)[..., 0], frames[i][..., 0])
            else:
                assert not recovered.frame(i).any()
    assert len(kept) == (0 if present == "none" else int(present[-1]) + 1)


@pytest.mark.parametrize("case", CASES, ids=[case[0] for case in CASES])
def test_image_file_recovers_in_place(original, tmp_path, case):
    _, where, present, _, _ = case
    path, data, frames, documents = original
    damaged, damaged_bytes = _damage(original, tmp_path, where)
    # the flat interface and the plain open keep refusing the file
    with pytest.raises(OSError, match="Could not open file"):
        VXQReader(str(damaged))
    with pytest.raises(vxq.VxqError):
        vxq.ImageFile(damaged)

    with vxq.ImageFile(damaged, recover=True) as image:
        assert image.attributes == documents[0]
        assert image.shape == (EXPECTED, HEIGHT, WIDTH, 1)
        kept = 0 if present == "none" else int(present[-1]) + 1
        for i in range(EXPECTED):
            if i < kept:
                np.testing.assert_array_equal(image.frame(i)[..., 0], frames[i][..., 0])
            else:
                assert not image.frame(i).any()
    assert damaged.read_bytes() == damaged_bytes


def test_lost_first_frame_still_gives_the_layout(original, tmp_path):
    path, data, frames, _ = original
    first = _chunks(path)[_frame_chunk(0)][0]
    damaged = tmp_path / "damaged.vxq"
    damaged.write_bytes(data[:first] + bytes(16) + data[first + 16:-40])
    with vxq.ImageFile(damaged, recover=True) as image:
        assert image.shape == (EXPECTED, HEIGHT, WIDTH, 1)
        assert not image.frame(0).any()
        np.testing.assert_array_equal(image.frame(1)[..., 0], frames[1][..., 0])
        with pickle.loads(pickle.dumps(image)) as clone:  # reopened in recover mode too
            np.testing.assert_array_equal(clone.frame(1), image.frame(1))


def test_intact_file_opens_as_usual_with_recover(original, tmp_path):
    path, data, frames, documents = original
    with vxq.ImageFile(path, recover=True) as image:
        assert (image.attributes, image.experiment, image.metadata, image.text_info) == documents
        np.testing.assert_array_equal(image.frame(2)[..., 0], frames[2][..., 0])
    result = _run("recover", str(path), str(tmp_path / "copy.vxq"))
    assert result.returncode == 0, result.stderr
    assert "chunk map: intact" in result.stdout.splitlines()
    assert path.read_bytes() == data


def test_chunk_stored_twice_keeps_the_later(tmp_path):
    path = write(tmp_path / "twice.vxq", attributes_dic(frames=1), frames=[frame_pixels(0, 4, 3)],
                 chunks=[("CustomData|twice!", b"first"), ("CustomData|twice!", b"second")])
    damaged = tmp_path / "damaged.vxq"
    damaged.write_bytes(path.read_bytes()[:-40])
    out = tmp_path / "out.vxq"
    assert _run("recover", str(damaged), str(out)).returncode == 0
    with open(out, "rb") as file:
        position = read_new_chunkmap(file)[1]["CustomData|twice!"]
        assert read_chunk(file, position) == b"second"


def _signature(tmp_path):
    path = write(tmp_path / "small.vxq", attributes_dic(frames=1), frames=[frame_pixels(0, 4, 3)])
    return path.read_bytes()[:4096]


@pytest.mark.parametrize("contents, message", [
    (lambda sig, noise: noise, "is not a container (code 102)"),
    (lambda sig, noise: sig + noise, "no chunk could be recovered"),
    (lambda sig, noise: sig, "no chunk could be recovered"),
], ids=["random bytes", "random bytes after a signature", "signature only"])
def test_nothing_to_recover_fails_cleanly(tmp_path, contents, message):
    noise = np.random.default_rng(15).integers(0, 256, 6 * 4096 + 7, dtype=np.uint8).tobytes()
    damaged = tmp_path / "damaged.vxq"
    damaged.write_bytes(contents(_signature(tmp_path), noise))
    out = tmp_path / "out.vxq"
    result = _run("recover", str(damaged), str(out))
    assert result.returncode == 1
    assert result.stderr.startswith("vxq: ") and message in result.stderr
    assert result.stdout == ""
    assert not out.exists()
    with pytest.raises(vxq.VxqError):
        vxq.ImageFile(damaged, recover=True)


def test_lost_attributes_fail_cleanly(original, tmp_path):
    path, data, _, _ = original
    attributes = _chunks(path)["ImageAttributesLV!"][0]
    damaged = tmp_path / "damaged.vxq"
    damaged.write_bytes(data[:attributes] + bytes(64) + data[attributes + 64:-40])
    out = tmp_path / "out.vxq"
    result = _run("recover", str(damaged), str(out))
    assert result.returncode == 1
    assert "the image attributes could not be recovered" in result.stderr
    assert not out.exists()
    assert _run("recover", str(path), str(path)).returncode == 1
    assert path.read_bytes() == data
