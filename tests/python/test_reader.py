"""VXQReader over container files written by the library."""
import importlib
import os
import pickle
import sys
from pathlib import Path

import numpy as np
import pytest
from containers import attributes_dic, frame_pixels, level, metadata_dic, write

import vxq._sdk.latest as latest
from vxq import structures
from vxq._sdk.latest import KIV_ERR_CODE, VXQReader

TIME, XY, ZSTACK = 1, 2, 4


@pytest.fixture
def basic(tmp_path):
    """A time loop of two 4 x 3 frames of 16-bit data, two named channels, a description."""
    frames = [frame_pixels(i, 4, 3, 2) for i in range(2)]
    path = write(tmp_path / "basic.vxq", attributes_dic(components=2, frames=2),
                 experiment=level(TIME, 2, dPeriod_dbl=10.0),
                 metadata=metadata_dic(["DAPI", "GFP"]),
                 text={"TextInfoItem_5_str": "two frames", "TextInfoItem_13_str": "Plan Apo 60x"}, frames=frames)
    return path, frames


@pytest.fixture
def looped(tmp_path):
    """A time loop of 3 over a Z stack of 4; only some frames are stored."""
    stored = {0: frame_pixels(0, 4, 3), 6: frame_pixels(6, 4, 3), 7: frame_pixels(7, 4, 3)}
    frames = [stored.get(i) for i in range(8)]
    experiment = level(TIME, 3, level(ZSTACK, 4, dZStep_dbl=0.5, dZLow_dbl=0.0, dZHigh_dbl=1.5), dPeriod_dbl=100.0)
    path = write(tmp_path / "looped.vxq", attributes_dic(frames=12), experiment=experiment,
                 metadata=metadata_dic(["only"]), frames=frames)
    return path, stored


def test_module_level_names():
    assert len(KIV_ERR_CODE) == 20
    assert KIV_ERR_CODE[0] == "KIV_OK" and KIV_ERR_CODE[-9] == "KIV_ERR_FAIL"
    assert KIV_ERR_CODE[-19] == "KIV_ERR_VERSION" and sorted(KIV_ERR_CODE) == list(range(-19, 1))
    assert latest.__test__ == {}
    assert latest.np is np and latest.structures is structures and latest.Path is Path
    assert latest.json.__name__ == "json" and latest.mmap.__name__ == "mmap"
    assert latest.read_new_chunkmap.__module__ == "vxq._chunkmap"
    assert importlib.import_module("vxq._sdk.latest") is latest
    assert VXQReader.__module__ == "vxq._sdk.latest"


def test_construction_with_path_objects_and_keyword(basic):
    path, _ = basic
    for reader in (VXQReader(path), VXQReader(path=path), VXQReader(str(path))):
        assert reader.path == str(path)
        assert reader._seq_count() == 2
        reader.close()
    with pytest.raises(TypeError):
        VXQReader()
    with pytest.raises(TypeError):
        VXQReader(path, path)
    with pytest.raises(TypeError):
        VXQReader(file=path)


def test_refused_version_is_an_os_error(basic, tmp_path):
    path, _ = basic
    damaged = tmp_path / "v4.vxq"
    damaged.write_bytes(path.read_bytes().replace(b"Ver3.0", b"Ver4.0", 1))
    with pytest.raises(OSError) as error:
        VXQReader(damaged)
    assert str(error.value) == "Could not open file: " + str(damaged)


def _open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def test_context_manager_close_and_reopen(basic):
    path, frames = basic
    with VXQReader(path) as reader:
        assert isinstance(reader, VXQReader)
        before = _open_descriptors()
        reader.open()  # already open: no second handle
        assert _open_descriptors() == before
    assert reader._seq_count() == 0  # closed
    reader.close()
    reader.open()
    assert reader._seq_count() == 2
    np.testing.assert_array_equal(reader._image(1), frames[1])
    reader.close()
    with pytest.raises(TypeError):
        reader.__exit__(None, None, None, extra=1)


def test_the_library_reads_the_file_it_opens_not_the_map_read_before(tmp_path):
    """The chunk map the constructor reads serves the library's open only when the file is still
    the one it was read from: here the file is replaced between the two (same size, same chunk
    names, frames stored in the other order), and again before a reopen."""
    from containers import frame_bytes

    frames = [frame_pixels(i, 4, 3) for i in range(3)]

    def stored(name, order):
        chunks = [("ImageDataSeq|%d!" % i, bytes(8) + frame_bytes(frames[i])) for i in order]
        return write(tmp_path / name, attributes_dic(frames=3), experiment=level(TIME, 3), chunks=chunks)

    path = stored("read.vxq", (0, 1, 2))
    replacements = [stored("reversed.vxq", (2, 1, 0)), stored("rotated.vxq", (1, 2, 0))]
    assert {os.path.getsize(p) for p in replacements} == {os.path.getsize(path)}

    class Replacing(VXQReader):
        def open(self):
            os.replace(replacements.pop(0), self.path)
            super().open()

    reader = Replacing(path)
    for _ in range(2):
        assert reader._seq_count() == 3
        for i in range(3):
            np.testing.assert_array_equal(reader._image(i), frames[i])
        reader.close()
        if replacements:
            reader.open()


def _bytes_read():
    with open("/proc/self/io") as counters:
        return next(int(line.split()[1]) for line in counters if line.startswith("rchar:"))


@pytest.mark.skipif(not os.path.exists("/proc/self/io"), reason="needs the kernel's I/O counters")
def test_a_large_chunk_map_is_read_from_the_file_once(tmp_path):
    """The map the constructor reads is the one the library's open takes over: a map of about
    a megabyte costs one read of its bytes, not one on each side. A reopen reads the file as it
    is then, so the library reads the map itself."""
    names = [b"Named%03d" % i + b"x" * 3000 + b"!" for i in range(300)]
    path = write(tmp_path / "names.vxq", attributes_dic(), chunks=[(name, b"d") for name in names])
    map_bytes = sum(len(name) + 16 for name in names)
    before = _bytes_read()
    reader = VXQReader(path)
    constructed = _bytes_read()
    assert reader._get_meta_chunk(names[-1].decode()) == b"d"
    reader.close()
    reopening = _bytes_read()
    reader.open()
    reopened = _bytes_read()
    reader.close()
    assert map_bytes < constructed - before < 1.5 * map_bytes
    assert map_bytes < reopened - reopening < 1.5 * map_bytes


def test_exceptions_in_the_body_propagate_and_close(basic):
    path, _ = basic
    with pytest.raises(KeyError):
        with VXQReader(path) as reader:
            raise KeyError("body")
    assert reader._seq_count() == 0


def test_pickling_is_refused(basic):
    path, _ = basic
    with VXQReader(path) as reader:
        with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
            pickle.dumps(reader)
        with pytest.raises(TypeError, match="no default __reduce__ due to non-trivial __cinit__"):
            reader.__setstate__({})


def test_path_attribute_rules(basic):
    path, _ = basic
    reader = VXQReader(path)
    with pytest.raises(TypeError, match="Expected unicode, got int"):
        reader.path = 3
    reader.close()
    reader.path = None
    assert reader.path is None
    with pytest.raises(TypeError):
        reader.open()
    del reader.path
    assert reader.path is None
    reader.path = str(path)
    reader.open()
    assert reader._seq_count() == 2
    reader.close()


def test_closed_reader_gives_neutral_results(basic):
    path, _ = basic
    reader = VXQReader(path)
    reader.close()
    assert reader._attributes() == {} and reader._metadata() == {} and reader.text_info() == {}
    assert reader._experiment() == [] and reader._coord_size() == 0
    assert reader._coords_from_seq_index(0) == () and reader._seq_index_from_coords([]) == -1
    with pytest.raises(IndexError, match=r"Sequence 0 out of range \(sequence count: 0\)"):
        reader._image(0)


# --- metadata ----------------------------------------------------------------------------------

def test_metadata_documents_and_records(basic):
    path, _ = basic
    with VXQReader(path) as reader:
        raw = reader._attributes()
        assert (raw["widthPx"], raw["heightPx"], raw["componentCount"]) == (4, 3, 2)
        attributes = reader.attributes
        assert isinstance(attributes, structures.Attributes)
        assert reader.attributes is attributes  # cached
        assert (attributes.widthPx, attributes.heightPx, attributes.channelCount) == (4, 3, 2)
        assert attributes.pixelDataType == "unsigned" and attributes.bitsPerComponentInMemory == 16
        record = reader.metadata()
        assert isinstance(record, structures.Metadata)
        assert reader.channel_names() == ["DAPI", "GFP"]
        assert reader.voxel_size() == (0.5, 0.5, 1.0)
        assert reader.text_info() == {"description": "two frames", "optics": "Plan Apo 60x"}
        assert reader._description() == "two frames"
        assert [(loop.type, loop.count) for loop in reader.experiment()] == [("TimeLoop", 2)]
        frame = reader._frame_metadata(1)
        assert [c["channel"]["name"] for c in frame["channels"]] == ["DAPI", "GFP"]
        assert reader._frame_metadata(2) == {} and reader._frame_metadata(2**32 - 1) == {}


@pytest.mark.parametrize("metadata, attributes, expected", [
    (metadata_dic(["a", "b", "c"]), attributes_dic(components=1, frames=1), 3),  # contents win
    (metadata_dic(), attributes_dic(components=3, frames=None), 3),  # no contents: componentCount
    (metadata_dic(), attributes_dic(components=2, frames=1), 2),  # contents without channelCount
])
def test_channel_count_sources(tmp_path, metadata, attributes, expected):
    path = write(tmp_path / "c.vxq", attributes, metadata=metadata,
                 frames=[frame_pixels(0, 4, 3, attributes["uiComp_u32"])])
    with VXQReader(path) as reader:
        assert reader.attributes.channelCount == expected


@pytest.fixture
def bare(tmp_path):
    """One frame, no loops, no channels, no texts."""
    return write(tmp_path / "bare.vxq", attributes_dic(frames=1), frames=[frame_pixels(0, 4, 3)])


def test_file_without_channels_or_texts(bare):
    with VXQReader(bare) as reader:
        assert reader.experiment() == [] and reader._experiment() == []
        assert reader.voxel_size() == (1, 1, 1)
        assert reader.channel_names() == []
        assert reader._description() == ""
        assert reader.text_info() == {}


def test_custom_data_and_meta_chunks(bare, tmp_path):
    block = (b'<?xml version="1.0" encoding="UTF-8"?><variant version="1.0">'
             b'<Item runtype="CQxListVariant"><n runtype="qx_int32" value="%d"/></Item></variant>')
    path = write(tmp_path / "custom.vxq", attributes_dic(frames=1), frames=[frame_pixels(0, 4, 3)],
                 chunks=[("CustomDataVar|A!", block % 1), ("CustomDataVar|B!", block % 2), ("CustomData|C!", b"raw")])
    with VXQReader(path) as reader:
        assert reader._custom_data() == {"A": {"n": 1}, "B": {"n": 2}}
        assert reader._get_meta_chunk("CustomData|C!") == b"raw"
        with pytest.raises(KeyError) as error:
            reader._get_meta_chunk("nope")
        assert "No metdata chunk with key nope. Options include {" in str(error.value)
        assert "'CustomData|C!'" in str(error.value)
        with pytest.raises(KeyError, match="No metdata chunk with key None"):
            reader._get_meta_chunk(None)
    with VXQReader(bare) as reader:
        assert reader._custom_data() == {}


# --- frames ------------------------------------------------------------------------------------

def test_read_image_is_a_read_only_view_of_the_file(basic):
    path, frames = basic
    with VXQReader(path) as reader:
        array = reader._read_image(1)
        assert array.shape == (3, 4, 2, 1) and array.dtype == np.dtype("u2")
        np.testing.assert_array_equal(array[:, :, :, 0], frames[1])
        assert not array.flags.writeable and not array.flags.owndata
        with pytest.raises(IndexError, match="^Frame out of range: 2$"):
            reader._read_image(2)
        with pytest.raises(BufferError):
            reader.close()  # the array still looks into the map
        del array
        reader.close()
    assert VXQReader._read_image.__doc__ == "Read a chunk directly without using SDK"


def test_read_image_with_padded_lines_and_components(tmp_path):
    # 3 pixels x 3 components of 8 bits: 9 bytes per line, stored in 12.
    frames = [frame_pixels(i, 3, 2, 3, "u1") for i in range(2)]
    path = write(tmp_path / "rgb.vxq", attributes_dic(width=3, height=2, components=3, bits=8, frames=2),
                 experiment=level(TIME, 2), metadata=metadata_dic(["RGB"], components=3), frames=frames)
    with VXQReader(path) as reader:
        assert reader._strides == (12, 3, 3, 1)
        for i in range(2):
            array = reader._read_image(i)
            assert array.shape == (2, 3, 1, 3)
            np.testing.assert_array_equal(array[:, :, 0, :], frames[i])
            np.testing.assert_array_equal(reader._image(i), frames[i])
            del array


def test_missing_frames_read_as_zeros(looped):
    path, stored = looped
    with VXQReader(path) as reader:
        assert reader._seq_count() == 12
        for index in range(8):
            array = reader._read_image(index)
            expected = stored[index][:, :, None, :] if index in stored else np.zeros((3, 4, 1, 1), "u2")
            np.testing.assert_array_equal(array, expected)
            del array
        with pytest.raises(IndexError, match="^Frame out of range: 8$"):
            reader._read_image(8)
        with pytest.raises(RuntimeError, match="^Error retrieving image data: KIV_ERR_FAIL$"):
            reader._image(3)
        np.testing.assert_array_equal(reader._image(6), stored[6])


def test_frame_running_past_the_end_of_the_file_reads_as_zeros(basic):
    path, _ = basic

    class Taller(VXQReader):
        @property
        def attributes(self):
            real = VXQReader.attributes.__get__(self)
            return structures.Attributes(**{**real.__dict__, "heightPx": 100000})

    with Taller(path) as reader:
        array = reader._read_image(1)
        assert array.shape == (100000, 4, 2, 1) and not array.any()


@pytest.mark.parametrize("fields, shape, dtype, strides", [
    (dict(widthPx=1024, heightPx=1024, componentCount=1, channelCount=1, widthBytes=2048), (1024, 1024, 1, 1), "u2",
     None),
    (dict(widthPx=1024, heightPx=1024, componentCount=1, channelCount=1, widthBytes=2052), (1024, 1024, 1, 1), "u2",
     (2052, 2, 2, 2)),
    (dict(widthPx=10, heightPx=5, componentCount=3, channelCount=1, widthBytes=60), (5, 10, 1, 3), "u2", None),
    (dict(widthPx=10, heightPx=5, componentCount=3, channelCount=3, widthBytes=64), (5, 10, 3, 1), "u2",
     (64, 6, 2, 2)),
    (dict(widthPx=10, heightPx=5, componentCount=1, channelCount=1, widthBytes=40, bitsPerComponentInMemory=32,
          pixelDataType="float"), (5, 10, 1, 1), "f4", None),
    (dict(widthPx=None, heightPx=5, componentCount=1, channelCount=None, widthBytes=None), (5, -1, 1, 1), "u2",
     None),
])
def test_frame_geometry_from_attributes(basic, fields, shape, dtype, strides):
    path, _ = basic
    record = structures.Attributes(**{"bitsPerComponentInMemory": 16, "pixelDataType": None, **fields})

    class Geometry(VXQReader):
        @property
        def attributes(self):
            return record

    with Geometry(path) as reader:
        assert reader._strides == strides
        if shape[1] > 0:
            zeros = reader._read_image(-1)  # within range, no offset: zeros of the frame's geometry
            assert zeros.shape == shape and zeros.dtype == np.dtype(dtype) and not zeros.any()


def test_image_index_errors(basic):
    path, frames = basic
    with VXQReader(path) as reader:
        np.testing.assert_array_equal(reader._image(0), frames[0])
        with pytest.raises(IndexError) as error:
            reader._image(2)
        assert str(error.value) == "Sequence 2 out of range (sequence count: 2)"
        with pytest.raises(OverflowError, match="can't convert negative value to KIVUINT"):
            reader._image(-1)
        with pytest.raises(OverflowError, match="value too large to convert to KIVUINT"):
            reader._image(2**32)


@pytest.mark.parametrize("missing", ["bitsPerComponentInMemory", "componentCount"])
def test_strides_of_attributes_without_bits_or_components(basic, missing):
    # Found by probing: attributes without bits per component raised a TypeError here.
    path, _ = basic
    fields = dict(widthPx=10, heightPx=5, componentCount=1, channelCount=1, widthBytes=64, bitsPerComponentInMemory=16)
    fields[missing] = None

    class Geometry(VXQReader):
        @property
        def attributes(self):
            return structures.Attributes(**fields)

    with Geometry(path) as reader:
        assert reader._strides is None


def test_image_array_owns_its_copy(basic):
    path, frames = basic
    with VXQReader(path) as reader:
        image = reader._image(1)
    assert image.shape == (3, 4, 2) and image.dtype == np.dtype("u2")
    image[0, 0, 0] = 7  # a private copy, still alive after the reader closed
    assert image[0, 0, 0] == 7 and image[1, 1, 1] == frames[1][1, 1, 1]


def test_compressed_file_opens_and_reads_through_the_library(tmp_path):
    frames = [frame_pixels(i, 4, 3) for i in range(3)]
    path = write(tmp_path / "z.vxq", attributes_dic(frames=3, compression=0), experiment=level(TIME, 3),
                 frames=frames)
    with VXQReader(path) as reader:
        assert reader.attributes.compressionType == "lossless"
        for i in range(3):
            np.testing.assert_array_equal(reader._image(i), frames[i])
        with pytest.raises(IndexError, match="^Frame out of range: 0$"):
            reader._read_image(0)


# --- coordinates -------------------------------------------------------------------------------

def test_coordinates_both_ways(looped):
    path, _ = looped
    with VXQReader(path) as reader:
        assert reader._coord_size() == 2
        assert reader._coord_info() == [(0, "TimeLoop", 3), (1, "ZStackLoop", 4)]
        assert reader._seq_index_from_coords([1, 2]) == 6
        assert reader._seq_index_from_coords((2, 3)) == 11
        assert reader._coords_from_seq_index(6) == (1, 2)
        assert all(reader._seq_index_from_coords(reader._coords_from_seq_index(i)) == i for i in range(12))
        with pytest.raises(ValueError, match="^Coords must be length: 2$"):
            reader._seq_index_from_coords([1])
        with pytest.raises(ValueError, match=r"^Coordinate \[3, 0\] has no sequence index$"):
            reader._seq_index_from_coords([3, 0])
        with pytest.raises(OverflowError, match="can't convert negative value to KIVUINT"):
            reader._seq_index_from_coords([-1, 0])
        with pytest.raises(IndexError, match=r"Sequence 12 out of range \(sequence count: 12\)"):
            reader._coords_from_seq_index(12)
        loops = reader.experiment()
        assert [type(loop) for loop in loops] == [structures.TimeLoop, structures.ZStackLoop]
        assert [(loop.count, loop.nestingLevel) for loop in loops] == [(3, 0), (4, 1)]


def test_file_without_loops(bare):
    with VXQReader(bare) as reader:
        assert reader._seq_count() == 1
        assert reader._coord_size() == 0 and reader._coord_info() == []
        assert reader._coords_from_seq_index(0) == () and reader._seq_index_from_coords([5]) == -1


# --- subclasses --------------------------------------------------------------------------------

def test_overrides_reach_the_readers_own_calls(basic):
    path, _ = basic
    calls = []

    class Sub(VXQReader):
        def open(self):
            calls.append("open")
            super().open()

        def _seq_count(self):
            return 1

        def _metadata(self):
            document = super()._metadata()
            document["contents"]["channelCount"] = 7
            return document

    with Sub(path) as reader:
        assert calls[0] == "open"  # from the constructor
        with pytest.raises(IndexError, match=r"Sequence 1 out of range \(sequence count: 1\)"):
            reader._image(1)
        assert reader.attributes.channelCount == 7


def test_broken_count_overrides_count_as_zero(basic, monkeypatch):
    path, _ = basic
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reported.append(report.exc_value))

    class Broken(VXQReader):
        def _coord_size(self):
            raise RuntimeError("broken override")

        def _seq_count(self):
            return "many"

    with Broken(path) as reader:
        assert reader._coords_from_seq_index(0) == ()
        with pytest.raises(IndexError, match=r"sequence count: 0"):
            reader._image(0)
    assert [type(error) for error in reported] == [RuntimeError, TypeError]
    assert str(reported[0]) == "broken override"


# --- damaged files -----------------------------------------------------------------------------

def _exercise(path):
    try:
        reader = VXQReader(path)
    except (OSError, ValueError, TypeError):
        return
    with reader:
        for operation in (lambda: reader.attributes, reader.metadata, reader.text_info, reader._custom_data,
                          reader._coord_info, lambda: reader._frame_metadata(0), lambda: reader._image(0),
                          lambda: reader._read_image(0), lambda: reader._read_image(1)):
            try:
                result = operation()
            except (OSError, ValueError, TypeError, KeyError, IndexError, RuntimeError, AttributeError):
                continue
            if isinstance(result, np.ndarray):
                assert result.size < 10**6
                del result


def test_damaged_files_give_clean_errors(basic, tmp_path):
    path, _ = basic
    data = path.read_bytes()
    damaged = tmp_path / "damaged.vxq"
    cuts = list(range(0, len(data), 2048)) + [len(data) - 40, len(data) - 1]
    for cut in cuts:
        damaged.write_bytes(data[:cut])
        _exercise(damaged)
    for offset in range(0, len(data), 509):
        for value in (0x00, 0xFF):
            corrupted = bytearray(data)
            corrupted[offset] = value
            damaged.write_bytes(bytes(corrupted))
            _exercise(damaged)


@pytest.mark.parametrize("bits, dtype", [(8, "u1"), (16, "u2"), (32, "f4")])
def test_element_types_agree_between_both_frame_paths(tmp_path, bits, dtype):
    frames = [(np.arange(12, dtype=dtype).reshape(3, 4, 1) * (i + 1.5 if dtype == "f4" else i + 1)).astype(dtype)
              for i in range(2)]
    path = write(tmp_path / "t.vxq", attributes_dic(bits=bits, frames=2), experiment=level(TIME, 2), frames=frames)
    with VXQReader(path) as reader:
        assert reader.attributes.pixelDataType == ("float" if bits == 32 else "unsigned")
        for i, frame in enumerate(frames):
            copied, mapped = reader._image(i), reader._read_image(i)
            assert copied.dtype == mapped.dtype == np.dtype(dtype)
            np.testing.assert_array_equal(copied, frame)
            np.testing.assert_array_equal(mapped[:, :, 0, :], frame)
            del mapped
