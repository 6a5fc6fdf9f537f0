"""VXQReader over TIFF files made at test time: by tifffile, by libtiff's tiffcp, and byte by byte
where no writer produces the layout. Frames come as (lines, pixels, components) arrays; colour
pixels as blue, green, red without alpha."""
import base64
import shutil
import subprocess
import sys

import numpy as np
import pytest
import tiffbuilders as tb
import tifffile

import vxq
import vxq._chunkmap as chunkmap
from vxq._sdk.latest import VXQReader


def _pixels(shape, dtype, seed=0):
    values = np.arange(int(np.prod(shape)), dtype=np.uint64) * 2654435761 + seed
    info = np.iinfo(dtype) if np.dtype(dtype).kind == "u" else None
    if info is None:
        return (values % 100000).astype(dtype).reshape(shape) / np.float32(7)
    return (values % (int(info.max) + 1)).astype(dtype).reshape(shape)


def _delivered(data, photometric):
    """What the reader hands out for an array written by tifffile: components last, B,G,R order."""
    if data.ndim == 2:
        return data[..., None]
    if photometric == "rgb":
        return data[..., 2::-1]
    return data


def _smooth(height, width, components=None):
    """A gradient that JPEG keeps close."""
    y, x = np.mgrid[0:height, 0:width]
    base = (x * 255 // max(width - 1, 1) + y * 64 // max(height - 1, 1)) // 2
    if components is None:
        return base.astype(np.uint8)
    return np.stack([base, 255 - base, (base + 60) % 200], axis=-1).astype(np.uint8)


LAYOUTS = {
    "mono 8, one strip": dict(shape=(21, 37), dtype="u1", kwargs={}),
    "mono 16, strips of 3 rows": dict(shape=(20, 13), dtype="u2", kwargs={"rowsperstrip": 3}),
    "mono 32 float": dict(shape=(9, 7), dtype="f4", kwargs={}),
    "mono 16 tiles with partial edges": dict(shape=(37, 50), dtype="u2", kwargs={"tile": (16, 16)}),
    "mono 8 deflate": dict(shape=(33, 40), dtype="u1", kwargs={"compression": "zlib", "rowsperstrip": 8}),
    "mono 16 deflate tiles": dict(shape=(40, 35), dtype="u2", kwargs={"compression": "zlib", "tile": (16, 32)}),
    "RGB 8": dict(shape=(11, 13, 3), dtype="u1", kwargs={"photometric": "rgb"}),
    "RGB 16 tiles": dict(shape=(20, 19, 3), dtype="u2", kwargs={"photometric": "rgb", "tile": (16, 16)}),
    "RGBA 8": dict(shape=(6, 5, 4), dtype="u1", kwargs={"photometric": "rgb", "extrasamples": ["unassalpha"]}),
    "RGB 8 deflate tiles": dict(shape=(30, 20, 3), dtype="u1",
                                kwargs={"photometric": "rgb", "tile": (16, 16), "compression": "zlib"}),
    "RGB 16 separate planes": dict(shape=(3, 8, 9), dtype="u2",
                                   kwargs={"photometric": "rgb", "planarconfig": "separate"}),
    "two samples, minisblack": dict(shape=(5, 4, 2), dtype="u1",
                                    kwargs={"photometric": "minisblack", "planarconfig": "contig"}),
}


@pytest.mark.parametrize("name", sorted(LAYOUTS))
def test_tifffile_layouts(tmp_path, name):
    layout = LAYOUTS[name]
    data = _pixels(layout["shape"], layout["dtype"])
    path = tmp_path / "image.tif"
    tifffile.imwrite(path, data, **layout["kwargs"])
    written = tifffile.TiffFile(path).pages[0].asarray()
    if layout["kwargs"].get("planarconfig") == "separate":
        written = np.moveaxis(written, 0, -1)
    expected = _delivered(written, layout["kwargs"].get("photometric"))
    with VXQReader(path) as reader:
        frame = reader._image(0)
        assert frame.shape == expected.shape
        # 32-bit samples arrive as float32 whatever they were; compare the bits.
        assert frame.dtype.itemsize == expected.dtype.itemsize
        np.testing.assert_array_equal(frame.view(expected.dtype), expected)
        attributes = reader.attributes
        assert (attributes.widthPx, attributes.heightPx) == (expected.shape[1], expected.shape[0])
        assert attributes.componentCount == expected.shape[2]
        assert attributes.sequenceCount == 1 and reader._seq_count() == 1
        tile = layout["kwargs"].get("tile")
        if tile:
            assert (attributes.tileHeightPx, attributes.tileWidthPx) == tile


LARGE_LAYOUTS = {
    # Large enough that the library reads them on several threads.
    "mono 16 deflate tiles, 1030 x 700": dict(shape=(700, 1030), dtype="u2",
                                               kwargs={"compression": "zlib", "tile": (256, 256)}),
    "RGB 8 tiles, 1400 x 1030": dict(shape=(1030, 1400, 3), dtype="u1", kwargs={"photometric": "rgb",
                                                                               "tile": (256, 256)}),
    "mono 32 strips of 64 rows, 1100 x 1030": dict(shape=(1030, 1100), dtype="u4", kwargs={"rowsperstrip": 64}),
}


@pytest.mark.parametrize("name", sorted(LAYOUTS) + sorted(LARGE_LAYOUTS))
def test_public_api_reads_pages_and_regions_as_tifffile(tmp_path, name):
    layout = {**LAYOUTS, **LARGE_LAYOUTS}[name]
    data = _pixels(layout["shape"], layout["dtype"])
    path = tmp_path / "image.tif"
    tifffile.imwrite(path, data, **layout["kwargs"])
    expected = tifffile.imread(path)
    if layout["kwargs"].get("planarconfig") == "separate":
        expected = np.moveaxis(expected, 0, -1)
    height, width = expected.shape[:2]
    with vxq.ImageFile(path) as f:
        frame = f.frame(0)
        np.testing.assert_array_equal(frame.view(expected.dtype).reshape(expected.shape), expected)
        # Inside a strip or tile, across their edges, and the last rows and columns.
        for y, x in [(slice(1, 3), slice(2, 5)), (slice(height // 4, height - 2), slice(width // 3, width)),
                     (slice(height - 1, height), slice(0, width)), (slice(0, height), slice(width - 3, width))]:
            region = f[y, x]
            np.testing.assert_array_equal(region.view(expected.dtype).reshape(expected[y, x].shape), expected[y, x])


needs_tiffcp = pytest.mark.skipif(shutil.which("tiffcp") is None, reason="tiffcp (libtiff-tools) is not installed")


@needs_tiffcp
@pytest.mark.parametrize("compression, options", [
    ("lzw", []), ("lzw", ["-t", "-w", "16", "-l", "16"]), ("jpeg", []), ("jpeg", ["-t", "-w", "16", "-l", "16"]),
])
@pytest.mark.parametrize("colour", [False, True])
def test_tiffcp_conversions(tmp_path, compression, options, colour):
    # JPEG turns RGB into YCbCr, which the reader decodes through libtiff's RGBA interface.
    data = _smooth(45, 38, 3 if colour else None)
    source, converted, decoded = tmp_path / "plain.tif", tmp_path / "converted.tif", tmp_path / "decoded.tif"
    tifffile.imwrite(source, data, photometric="rgb" if colour else "minisblack", rowsperstrip=16)
    subprocess.run(["tiffcp", "-c", compression, *options, str(source), str(converted)], check=True)
    # libtiff's own decoding, stored uncompressed, is the reference for lossy data.
    subprocess.run(["tiffcp", "-c", "none", str(converted), str(decoded)], check=True)
    reference = _delivered(tifffile.imread(decoded), "rgb" if colour else None).astype(int)
    with VXQReader(converted) as reader:
        frame = reader._image(0)
    assert frame.shape == reference.shape and frame.dtype == np.uint8
    assert np.abs(frame.astype(int) - reference).max() <= (1 if compression == "jpeg" else 0)
    source_view = _delivered(data, "rgb" if colour else None).astype(int)
    # Chroma subsampling costs colour detail; a frame upside down or out of order would cost far more.
    assert np.abs(frame.astype(int) - source_view).mean() < (8 if compression == "jpeg" else 1e-9)


def test_multipage_file_without_private_tags_is_one_frame(tmp_path):
    pages = _pixels((3, 6, 5), "u2")
    path = tmp_path / "pages.tif"
    with tifffile.TiffWriter(path) as writer:
        for page in pages:
            writer.write(page, photometric="minisblack")
    assert len(tifffile.TiffFile(path).pages) == 3
    with VXQReader(path) as reader:
        assert reader._seq_count() == 1 and reader.attributes.sequenceCount == 1
        assert reader._coord_size() == 0 and reader._coords_from_seq_index(0) == ()
        np.testing.assert_array_equal(reader._image(0), pages[0][..., None])
        with pytest.raises(IndexError, match=r"^Sequence 1 out of range \(sequence count: 1\)$"):
            reader._image(1)


@pytest.mark.parametrize("name", ["a.tif", "b.TIF", "c.tiff", "d.TiFf", "e.stk", "f.STK"])
def test_tiff_names_in_any_letter_case(tmp_path, name):
    data = _pixels((4, 3), "u1")
    path = tmp_path / name
    path.write_bytes(tb.tiff([tb.image(3, 4, 8, strips=[data.tobytes()])]))
    with VXQReader(path) as reader:
        np.testing.assert_array_equal(reader._image(0), data[..., None])


def test_read_image_and_chunk_map_of_a_tiff(tmp_path):
    path = tmp_path / "frame.tif"
    tifffile.imwrite(path, _pixels((4, 4), "u2"))
    with open(path, "rb") as file:
        assert chunkmap.read_new_chunkmap(file) == ({"safe": {}}, {})
    with VXQReader(path) as reader:
        with pytest.raises(IndexError, match=r"^Frame out of range: 0$"):
            reader._read_image(0)
        assert reader._image(0).shape == (4, 4, 1)


def _unpacking_cases():
    """(bits, samples, expected element values, element type) for each row of the unpacking table."""
    cases = []
    for bits in (1, 2, 4, 6, 8, 10, 12, 14, 16, 24, 32):
        top = (1 << bits) - 1
        samples = (np.arange(15, dtype=np.uint64).reshape(3, 5) * 2654435761 >> 5) & top
        samples[0, :3] = (0, top, 5 & top)
        if bits == 1:
            expected, dtype = np.where(samples > 0, 255, 0), "u1"
        elif bits < 8:
            expected, dtype = samples * (1 << (8 - bits)) + (1 << (8 - bits)) - 1, "u1"
        elif bits == 8:
            expected, dtype = samples, "u1"
        elif bits <= 16:
            expected, dtype = samples, "u2"
        elif bits == 24:
            expected, dtype = samples << 8, "u4"  # the three bytes land in the upper bytes
        else:
            expected, dtype = samples, "u4"
        cases.append((bits, samples, expected.astype(dtype)))
    return cases


@pytest.mark.parametrize("bits, samples, expected", _unpacking_cases(),
                         ids=lambda v: str(v) if isinstance(v, int) else "")
def test_every_sample_width(tmp_path, bits, samples, expected):
    if bits % 8:
        strips = [tb.pack_rows(samples[:2], bits), tb.pack_rows(samples[2:], bits)]
    else:
        stored = samples.astype("<u%d" % (bits // 8)) if bits != 24 else None
        if bits == 24:
            rows = [b"".join(int(v).to_bytes(3, "little") for v in row) for row in samples]
            strips = [rows[0] + rows[1], rows[2]]
        else:
            strips = [stored[:2].tobytes(), stored[2:].tobytes()]
    path = tmp_path / ("bits%d.tif" % bits)
    path.write_bytes(tb.tiff([tb.image(5, 3, bits, strips=strips, rows_per_strip=2)]))
    with VXQReader(path) as reader:
        frame = reader._image(0)
        assert frame.shape == (3, 5, 1)
        np.testing.assert_array_equal(frame[..., 0].view(expected.dtype), expected)
        significant = {1: 8, 2: 8, 4: 8, 6: 8}.get(bits, bits)
        assert reader.attributes.bitsPerComponentSignificant == significant


def test_builder_layouts(tmp_path):
    """Maximum sample value, rows per strip 2**32 - 1, palette, minimum-is-white."""
    files = {}
    twelve = np.arange(12, dtype="<u2").reshape(3, 4) * 341
    files["max"] = tb.image(4, 3, 16, strips=[twelve.tobytes()], extra={tb.MAX_SAMPLE_VALUE: (tb.SHORT, [4095])})
    files["rows"] = tb.image(4, 3, 16, strips=[twelve.tobytes()], rows_per_strip=2**32 - 1)
    red, green, blue = (np.arange(256) * 257)[::-1], np.arange(256) * 256, np.full(256, 0x1234)
    indices = np.array([[0, 1, 2, 255], [128, 7, 9, 200], [3, 3, 3, 3]], dtype=np.uint8)
    files["palette"] = tb.image(4, 3, 8, photometric=3, strips=[indices.tobytes()],
                                extra={tb.COLOR_MAP: (tb.SHORT, [int(v) for v in np.concatenate([red, green, blue])])})
    files["white"] = tb.image(4, 3, 8, photometric=0, strips=[indices.tobytes()])
    for name, directory in files.items():
        (tmp_path / (name + ".tif")).write_bytes(tb.tiff([directory]))

    with VXQReader(tmp_path / "max.tif") as reader:
        assert reader.attributes.bitsPerComponentSignificant == 12
        np.testing.assert_array_equal(reader._image(0)[..., 0], twelve)
    with VXQReader(tmp_path / "rows.tif") as reader:
        assert reader.attributes.tileHeightPx is None and reader.attributes.bitsPerComponentSignificant == 16
        np.testing.assert_array_equal(reader._image(0)[..., 0], twelve)
    with VXQReader(tmp_path / "palette.tif") as reader:
        expected = np.stack([blue[indices] >> 8, green[indices] >> 8, red[indices] >> 8], axis=-1)
        np.testing.assert_array_equal(reader._image(0), expected)
    with VXQReader(tmp_path / "white.tif") as reader:
        np.testing.assert_array_equal(reader._image(0)[..., 0], 255 - indices)


def test_private_tags_make_a_frame_sequence(tmp_path):
    frames = [_pixels((4, 6), "u1", seed) for seed in range(6)]
    directories = [tb.image(6, 4, 8, strips=[f.tobytes()]) for f in frames]
    times = np.array([0.0, 40.0], dtype="<f8").tobytes()
    directories[-1]["tags"][tb.KIV_DATA] = (tb.BYTE, tb.flat_blob([("ExperimentTiffV1_0", tb.lite_time_loop(2)),
                                                                    ("AcqTimesCache", times)]))
    directories[-1]["tags"][tb.KIV_COMP_PLANES] = (tb.DOUBLE, [3.0])
    path = tmp_path / "sequence.tif"
    path.write_bytes(tb.tiff(directories))
    with VXQReader(path) as reader:
        assert reader._seq_count() == 2
        assert reader._coord_info() == [(0, "TimeLoop", 2)]
        assert reader._coords_from_seq_index(1) == (1,)
        assert reader._seq_index_from_coords([1]) == 1
        assert reader.attributes.componentCount == 3 and reader.attributes.sequenceCount == 2
        for i in range(2):
            np.testing.assert_array_equal(reader._image(i), np.stack(frames[3 * i:3 * i + 3], axis=-1))
        assert reader._frame_metadata(1)["channels"][0]["time"]["relativeTimeMs"] == 40.0


def test_info_prints_the_summary_of_a_tiff(tmp_path):
    path = tmp_path / "info.tif"
    tifffile.imwrite(path, _pixels((48, 64), "u2"), photometric="minisblack")
    result = subprocess.run([sys.executable, "-P", "-m", "vxq", "info", str(path)], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert "file: " + str(path) in lines
    assert "frames: 1" in lines and "loops: none" in lines
    assert ("frame: 64 x 48 px, 1 component(s), unsigned 16-bit in memory (16 significant), uncompressed"
            in lines)
    # A TIFF without private tags has no frame metadata (null): each frame still gets its line.
    frames = subprocess.run([sys.executable, "-P", "-m", "vxq", "info", str(path), "--frames"], capture_output=True,
                            text=True, timeout=120)
    assert frames.returncode == 0, frames.stderr
    assert frames.stdout.splitlines()[-1] == "frame 0: -, time - ms, stage - um"


def _short_strip_tiff(path, width=64, height=64, stored=100):
    """A width x height 8-bit image whose only strip holds `stored` bytes and ends the file, so
    nothing after the strip can stand in for the missing bytes."""
    data = bytes(1 + i % 0x50 for i in range(stored))

    def build(offset):
        return tb.tiff([tb.image(width, height, 8, extra={tb.STRIP_OFFSETS: (tb.LONG, [offset]),
                                                          tb.STRIP_BYTE_COUNTS: (tb.LONG, [stored])})])

    head = build(0)
    path.write_bytes(build(len(head)) + data)
    return data


def _fill_freed_heap(size, count=64):
    """Leaves freed heap blocks of `size` bytes holding 0x5A, where the next arrays may land."""
    blocks = [bytearray(b"\x5a" * size) for _ in range(count)]
    del blocks


def test_a_strip_cut_short_never_delivers_earlier_memory(tmp_path):
    import vxq
    from vxq import cli

    path = tmp_path / "short.tif"
    data = _short_strip_tiff(path)
    reads = {
        "ImageFile.frame": lambda f, r: f.frame(0),
        "a rectangle": lambda f, r: f[..., 10:60, 3:40, :],
        "a thumbnail": lambda f, r: f.thumbnail(0, 32),
        "VXQReader._image": lambda f, r: r._image(0),
    }
    with vxq.ImageFile(path) as image_file, VXQReader(path) as reader:
        for name, read in reads.items():
            for _ in range(3):
                _fill_freed_heap(64 * 64)
                pixels = np.asarray(read(image_file, reader))
                assert not (pixels == 0x5A).any(), name
        frame = image_file.frame(0).reshape(-1)
        assert set(frame[:len(data)].tolist()) <= set(data) | {0}
        assert not frame[len(data):].any()
    out = tmp_path / "out.ome.tif"
    _fill_freed_heap(64 * 64)
    assert cli.main(["export", str(path), str(out), "--quiet"]) == 0
    exported = tifffile.imread(out)
    assert not (exported == 0x5A).any() and not exported.reshape(-1)[len(data):].any()


@pytest.mark.parametrize("first_rows, second_rows", [(6, 1), (1, 6), (2, 3), (1, 1)])
def test_each_page_reads_by_its_own_strips(tmp_path, first_rows, second_rows):
    # Both pages store all 48 bytes in one strip; a page whose rows per strip asks for more
    # strips than its tags list has only its first strip's rows, the rest zeros (libtiff
    # would read the missing strips from the file's first bytes).
    pixels = np.arange(48, dtype=np.uint8).reshape(6, 8)
    pages = [tb.image(8, 6, 8, strips=[pixels.tobytes()], rows_per_strip=rows) for rows in (first_rows, second_rows)]
    pages[1]["tags"][tb.KIV_DATA] = (tb.BYTE, tb.flat_blob([("ExperimentTiffV1_0", tb.lite_time_loop(2))]))
    path = tmp_path / "pages.tif"
    path.write_bytes(tb.tiff(pages))
    with vxq.ImageFile(path) as f:
        assert f.frame_count == 2
        for index, rows in enumerate((first_rows, second_rows)):
            expected = pixels.copy()
            expected[rows:] = 0
            assert np.array_equal(f.frame(index).reshape(6, 8), expected), index


# Found by the Python fuzz target: a page whose width tag is damaged (a count of 50 LONGs at
# offset 4) makes tifffile divide by zero while working out the stack's shape.
DAMAGED_WIDTH_TAG = base64.b64decode(
    "SUkqAAgAAAAPAAABBAAyAAAABAAAAAEBBAABAAAABQAAAAIBAwABAAAAIAAAAAMBAwABAAAAAQAAAAYBAwABAAAAAQAAAA4BAgAS"
    "AAAAwgAAABEBBAABAAAAAAEAABUBAwABAAAAAQAAABYBBAABAAAABQAAABcBBAABAAAAUAAAABoBBQABAAAA5AAAABsBBQABAAAA"
    "7AAAACgBAwABAAAAAQAAADEBAgAMAAAA9AAAAFMBAwABAAAAAwAAAAAAAAB7InNoYXBlIjogWzUsIDRdfQAAAAAAAAAAAAAAAAAA"
    "AAAAAQAAAAEAAAABAAAAAQAAAHRpZmZmaWxlLnB5AMFJMT/CAqU+wEEbP4vwSz9B8TY/fLxmPjTz0j5sgLk+IdsxP8K71T52wtY+"
    "2JkKP/dRFD/4oeY9Y8lsP3Zb0D4MrTM+AKCdObCe3j68jz4/")


@pytest.mark.parametrize("name, data", [
    ("damaged width tag", DAMAGED_WIDTH_TAG),
    # 4 294 705 159 pixels declared in a file of a few hundred bytes: decoding it took 32 GiB.
    ("page wider than the file can hold", tb.tiff([tb.image(4294705159, 1, 8, strips=[b"\1" * 10])])),
])
def test_damaged_tiff_stacks_are_left_to_the_library(tmp_path, name, data):
    path = tmp_path / "damaged.tif"
    path.write_bytes(data)
    try:
        with vxq.ImageFile(path) as image_file:
            image_file.thumbnail(0, 7)
    except vxq.VxqError:
        pass  # refused with the library's message, not a foreign error or an allocation
    for args in (["info", str(path), "--frames"], ["preview", str(path), str(tmp_path / "p.png")]):
        result = subprocess.run([sys.executable, "-P", "-m", "vxq", *args], capture_output=True, text=True,
                                timeout=120)
        assert result.returncode in (0, 1) and "Traceback" not in result.stderr, (name, args, result.stderr)
