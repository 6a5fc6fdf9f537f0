"""bioio reader plugin for the files vxq reads: ``bioio.BioImage("stack.vxq")``."""

from typing import List

from bioio_base.reader import Reader as _BaseReader
from bioio_base.reader_metadata import ReaderMetadata as _BaseReaderMetadata

__all__ = ["Reader", "ReaderMetadata"]


class ReaderMetadata(_BaseReaderMetadata):
    @staticmethod
    def get_supported_extensions() -> List[str]:
        return ["vxq", "json", "tif", "tiff", "stk"]

    @staticmethod
    def get_reader() -> _BaseReader:
        from bioio_vxq.reader import Reader

        return Reader  # type: ignore[return-value]


def __getattr__(name: str):
    if name == "Reader":
        from bioio_vxq.reader import Reader

        return Reader
    raise AttributeError(name)
