"""Outputs that appear whole or not at all: written in a staging folder beside their final place,
then moved there by renames that never leave the path without a whole output; staging folders
left by killed runs are removed by the next run in the same folder."""

from __future__ import annotations

import contextlib
import ctypes
import errno
import logging
import os
import shutil
import tempfile
import time
from typing import IO, Iterator, List, Optional

__all__ = ["staged_output", "remove_stale_staging", "STAGING_PREFIX"]

STAGING_PREFIX = ".vxq-export-"
# Held locked by the run that owns the folder; a lock anyone else can take means the owner died.
_OWNER = ".owner"
# The previous output, moved aside where the kernel cannot swap two paths in one step.
_PREVIOUS = ".previous"
# A folder without an owner file is either being created this instant or left by an older version.
_UNOWNED_GRACE_S = 60.0

_log = logging.getLogger("vxq")

try:
    import fcntl
except ImportError:  # not POSIX: stale folders are recognised by age only
    fcntl = None  # type: ignore[assignment]

_AT_FDCWD = -100
_RENAME_NOREPLACE = 1
_RENAME_EXCHANGE = 2


def _renameat2(source: str, target: str, flags: int) -> bool:
    """Linux's renameat2; False when this system or file system does not offer it."""
    try:
        call = ctypes.CDLL(None, use_errno=True).renameat2
    except (AttributeError, OSError):
        return False
    if call(_AT_FDCWD, os.fsencode(source), _AT_FDCWD, os.fsencode(target), flags) == 0:
        return True
    code = ctypes.get_errno()
    if code in (errno.EINVAL, errno.ENOSYS, errno.ENOTSUP, errno.EOPNOTSUPP):
        return False
    raise OSError(code, os.strerror(code), target)


def _flush_to_storage(path: str) -> None:
    """Puts the bytes of `path` (a file, or a folder and everything in it) on storage, so that a
    power cut after the rename that replaces an old output cannot leave a new one half written."""
    syncfs = getattr(ctypes.CDLL(None, use_errno=True), "syncfs", None)
    if syncfs is not None:
        # One call for the whole file system beats an fsync for each of an OME-Zarr's chunk files.
        descriptor = os.open(path, os.O_RDONLY)
        try:
            if syncfs(descriptor) == 0:
                return
        finally:
            os.close(descriptor)
    _fsync_path(path)
    if _is_folder(path):
        for parent, folders, files in os.walk(path):
            for name in files + folders:
                _fsync_path(os.path.join(parent, name))


def _fsync_path(path: str) -> None:
    descriptor = os.open(path, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def _is_folder(path: str) -> bool:
    return os.path.isdir(path) and not os.path.islink(path)


def _move_in(partial: str, out: str, overwrite: bool, staging: str) -> None:
    """Puts `partial` at `out`. An old output is replaced in one step where the kernel allows it
    (a file over a file, or two paths exchanged); otherwise it is moved aside first and put back
    by the next run should this one die between the two renames."""
    if not os.path.lexists(out):
        if not _renameat2(partial, out, _RENAME_NOREPLACE):
            if os.path.lexists(out):
                raise FileExistsError(f"{out} exists (use --overwrite to replace it)")
            os.rename(partial, out)
        return
    if not overwrite:
        raise FileExistsError(f"{out} exists (use --overwrite to replace it)")
    if not _is_folder(partial) and not _is_folder(out):
        os.replace(partial, out)
        return
    if _renameat2(partial, out, _RENAME_EXCHANGE):
        return  # the old output now sits in the staging folder, which is removed next
    previous = os.path.join(staging, _PREVIOUS)
    os.rename(out, previous)
    os.rename(partial, out)


def _lock(path: str) -> Optional[IO[bytes]]:
    """The owner file opened and locked without waiting, or None when someone holds it."""
    handle = open(path, "a+b")
    if fcntl is None:
        return handle
    try:
        fcntl.flock(handle.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        handle.close()
        return None
    return handle


def _restore_previous(staging: str, folder: str) -> None:
    """A run killed between moving the old output aside and moving the new one in left the
    path empty: the old output goes back."""
    previous = os.path.join(staging, _PREVIOUS)
    if not os.path.lexists(previous):
        return
    names = [n for n in os.listdir(staging) if n not in (_OWNER, _PREVIOUS)]
    for name in names:
        target = os.path.join(folder, name)
        if not os.path.lexists(target):
            os.rename(previous, target)
            _log.warning("vxq: put back %s, which an interrupted export had moved aside", target)
            return


def remove_stale_staging(folder: str) -> List[str]:
    """Removes the staging folders in `folder` whose runs have ended; returns their paths."""
    removed: List[str] = []
    try:
        names = [n for n in os.listdir(folder) if n.startswith(STAGING_PREFIX)]
    except OSError:
        return removed
    for name in names:
        staging = os.path.join(folder, name)
        if not _is_folder(staging):
            continue
        owner = os.path.join(staging, _OWNER)
        try:
            if os.path.exists(owner):
                handle = _lock(owner)
                if handle is None:
                    continue  # another export is writing here
                with handle:
                    _restore_previous(staging, folder)
                    shutil.rmtree(staging)
            elif time.time() - os.stat(staging).st_mtime > _UNOWNED_GRACE_S:
                shutil.rmtree(staging)
            else:
                continue
        except OSError as error:
            _log.warning("vxq: could not remove the stale staging folder %s: %s", staging, error)
            continue
        removed.append(staging)
        _log.info("vxq: removed %s, left by an interrupted export", staging)
    return removed


@contextlib.contextmanager
def staged_output(out: str, overwrite: bool) -> Iterator[str]:
    """The path to write the output at; when the block ends without an error the output is
    moved to `out`. The staging folder is removed however the block ends."""
    if os.path.lexists(out) and not overwrite:
        raise FileExistsError(f"{out} exists (use --overwrite to replace it)")
    folder = os.path.dirname(os.path.abspath(out))
    remove_stale_staging(folder)
    staging = tempfile.mkdtemp(prefix=STAGING_PREFIX, dir=folder)
    owner = None
    try:
        owner = _lock(os.path.join(staging, _OWNER))
        partial = os.path.join(staging, os.path.basename(out))
        yield partial
        replacing = os.path.lexists(out)
        if replacing:
            _flush_to_storage(partial)
        _move_in(partial, out, overwrite, staging)
        if replacing:
            _fsync_path(folder)  # the rename itself
    finally:
        shutil.rmtree(staging, ignore_errors=True)
        if owner is not None:
            owner.close()
