"""The package imports and its compiled module reads a container laid out byte by byte."""
from bytebuilders import container

import vxq
import vxq._sdk
from vxq._sdk import _native


def test_package_imports():
    assert vxq.__name__ == "vxq"
    assert vxq._sdk.__name__ == "vxq._sdk"


def test_chunk_names_in_file_order(tmp_path):
    path = tmp_path / "two.vxq"
    path.write_bytes(container([(b"Z!", b"last name first"), (b"A!", b"x" * 5000)])[0])
    assert _native.chunk_names(path) == ["Z!", "A!"]


def test_not_a_container_is_refused(tmp_path):
    path = tmp_path / "text.vxq"
    path.write_bytes(b"just some text, long enough to fill a signature chunk " * 4)
    try:
        _native.chunk_names(path)
    except ValueError as error:
        assert "code 102" in str(error)
    else:
        raise AssertionError("a text file opened as a container")
