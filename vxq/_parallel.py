"""Reading many frames at once: frames are decoded on a pool of threads, each by the library
with the interpreter lock released, straight into its place in the caller's array."""

from __future__ import annotations

import os
import threading
from collections import deque
from concurrent.futures import FIRST_EXCEPTION, Future, ThreadPoolExecutor, wait
from typing import Any, Callable, Deque, Iterable, Iterator, List, Optional, Sequence

__all__ = ["set_max_workers", "get_max_workers", "usable_cpus", "run_frames", "read_ahead"]

_max_workers: Optional[int] = None
# Frames per task: enough that handing out a task costs little next to reading it, few
# enough that every worker gets several tasks and they finish together.
_TASKS_PER_WORKER = 4


def usable_cpus() -> int:
    """The CPUs this process may run on."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def _checked(value: Optional[int], name: str) -> Optional[int]:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise ValueError(f"{name} must be a positive integer or None, not {value!r}")
    return value


def set_max_workers(value: Optional[int]) -> None:
    """Threads that whole-file and many-frame reads use unless a call says otherwise
    (``max_workers=``); None, the default, means every usable CPU."""
    global _max_workers
    _max_workers = _checked(value, "max_workers")


def get_max_workers(requested: Optional[int] = None) -> int:
    """The thread count a read uses: `requested`, else the module setting, else the usable CPUs."""
    requested = _checked(requested, "max_workers")
    if requested is not None:
        return requested
    return _max_workers if _max_workers is not None else usable_cpus()


def run_frames(read: Callable[[Any], None], jobs: Sequence[Any], max_workers: Optional[int] = None,
               progress: Optional[Callable[[int], None]] = None) -> None:
    """Calls ``read(job)`` for every job, on up to `max_workers` threads. The first error stops
    the jobs not yet started, waits for those running and is raised; nothing is left running."""
    workers = min(get_max_workers(max_workers), len(jobs))
    if workers <= 1:
        for job in jobs:
            read(job)
            if progress:
                progress(1)
        return
    size = max(1, len(jobs) // (workers * _TASKS_PER_WORKER))
    blocks = [jobs[start:start + size] for start in range(0, len(jobs), size)]
    stop = threading.Event()

    def read_block(block: Sequence[Any]) -> int:
        for job in block:
            if stop.is_set():
                break
            read(job)
        return len(block)

    with ThreadPoolExecutor(max_workers=workers, thread_name_prefix="vxq-read") as pool:
        futures = [pool.submit(read_block, block) for block in blocks]
        try:
            pending = set(futures)
            while pending:
                done, pending = wait(pending, return_when=FIRST_EXCEPTION)
                failed: List[BaseException] = [e for e in (f.exception() for f in done) if e is not None]
                if failed:
                    stop.set()
                    wait(pending)
                    raise failed[0]
                if progress:
                    for future in done:
                        progress(future.result())
        except BaseException:
            # Interrupted or failed: the jobs not started are dropped, the running ones end.
            stop.set()
            for future in futures:
                future.cancel()
            raise


def read_ahead(read: Callable[[Any], Any], jobs: Iterable[Any], max_workers: Optional[int] = None) -> Iterator[Any]:
    """Yields ``read(job)`` for every job in order, the reads running ahead on a pool of
    threads with at most twice the workers in flight, so memory holds a few results whatever
    the count. When the consumer stops early or a read fails, the reads not started are
    dropped and the running ones end before this returns."""
    workers = get_max_workers(max_workers)
    if workers <= 1:
        for job in jobs:
            yield read(job)
        return
    pending: Deque[Future[Any]] = deque()
    stop = threading.Event()

    def guarded(job: Any) -> Any:
        if stop.is_set():
            return None
        return read(job)

    with ThreadPoolExecutor(max_workers=workers, thread_name_prefix="vxq-ahead") as pool:
        try:
            for job in jobs:
                pending.append(pool.submit(guarded, job))
                if len(pending) >= 2 * workers:
                    yield pending.popleft().result()
            while pending:
                yield pending.popleft().result()
        finally:
            stop.set()
            for future in pending:
                future.cancel()
