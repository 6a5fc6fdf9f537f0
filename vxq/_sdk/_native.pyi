# Type stubs of the low-level container module.
import os
from typing import Any, Dict, Iterable, List, Mapping, Tuple, Union

def chunk_names(path: Union[str, os.PathLike[str]]) -> List[str]: ...
def write_container(
    path: Union[str, os.PathLike[str]],
    raw_metadata: Union[str, bytes, Mapping[str, Any]],
    frames: Iterable[Any] = ...,
    chunks: Iterable[Tuple[Union[str, bytes], bytes]] = ...,
    version: Tuple[int, int] = ...,
) -> None: ...
def recover_container(
    source: Union[str, os.PathLike[str]], target: Union[str, os.PathLike[str]]
) -> Dict[str, Any]: ...
