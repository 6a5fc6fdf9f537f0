"""Reading many frames at once: frames are decoded on a pool of threads, each by the library
with the interpreter lock released, straight into its place in the caller's array."""

from __future__ import annotations

import itertools
import os
import threading
from collections import deque
from concurrent.futures import Future, ThreadPoolExecutor, wait
from typing import Any, Callable, Deque, Generator, Iterable, List, Optional, Sequence

__all__ = ["set_max_workers", "get_max_workers", "usable_cpus", "run_frames", "read_ahead", "copy_threads",
           "spread_over_threads", "running_reads"]

_max_workers: Optional[int] = None
# Frames per task: enough that handing out a task costs little next to reading it, few
# enough that every worker gets several tasks and they finish together.
_TASKS_PER_WORKER = 4


_spread = threading.local()


def copy_threads() -> int:
    """Threads one frame's copy may use on this thread: what a pool allotted to each of the
    frames it reads at once (1 when it reads as many as it has threads), else 0 (the library
    chooses from the frame's size)."""
    allotted = getattr(_spread, "threads", [])
    return allotted[-1] if allotted else 0


class spread_over_threads:
    """Marks the current thread as one of several reading frames at once, each frame's copy
    given `threads` threads, for a `with` block."""

    def __init__(self, threads: int = 1) -> None:
        self._threads = max(1, threads)

    def __enter__(self) -> None:
        if not hasattr(_spread, "threads"):
            _spread.threads = []
        _spread.threads.append(self._threads)

    def __exit__(self, *args: Any) -> None:
        _spread.threads.pop()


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


class _Readers:
    """Threads kept for frame reads, started when first needed (so a whole-file read does
    not pay for starting them each time) and made anew in a child process after fork."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.pool: Optional[ThreadPoolExecutor] = None
        self.size = 0
        self.running = 0  # readers inside a read, for tests and the curious

    def executor(self, workers: int) -> ThreadPoolExecutor:
        with self.lock:
            if self.pool is None or self.size < workers:
                if self.pool is not None:
                    self.pool.shutdown(wait=False)  # its threads end once idle
                self.pool = ThreadPoolExecutor(max_workers=workers, thread_name_prefix="vxq-read")
                self.size = workers
            return self.pool


_readers = _Readers()
_inside_reader = threading.local()


def _forget_readers_in_child() -> None:
    global _readers
    _readers = _Readers()  # the parent's threads do not exist here


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_readers_in_child)


def running_reads() -> int:
    """Readers of :func:`run_frames` still inside a read (0 once every call has returned)."""
    return _readers.running


def run_frames(read: Callable[[Any], None], jobs: Sequence[Any], max_workers: Optional[int] = None,
               progress: Optional[Callable[[int], None]] = None) -> None:
    """Calls ``read(job)`` for every job, on up to `max_workers` threads: the calling thread and
    kept reader threads take the next job in turn. The first error stops the jobs not yet
    started, waits for those running and is raised; nothing is left running. Called from
    inside such a read, the jobs run on the calling thread."""
    workers = min(get_max_workers(max_workers), len(jobs))
    if workers <= 1 or getattr(_inside_reader, "active", False):
        for job in jobs:
            read(job)
            if progress:
                progress(1)
        return
    readers = _readers
    taken = itertools.count()  # next() on it is atomic under the interpreter lock
    stop = threading.Event()
    failed: List[BaseException] = []
    reported = threading.Lock()

    def reader() -> None:
        with readers.lock:
            readers.running += 1
        _inside_reader.active = True
        try:
            with spread_over_threads():
                while not stop.is_set():
                    k = next(taken)
                    if k >= len(jobs):
                        return
                    read(jobs[k])
                    if progress:
                        with reported:
                            progress(1)
        except BaseException as error:
            failed.append(error)
            stop.set()
        finally:
            _inside_reader.active = False
            with readers.lock:
                readers.running -= 1

    pool = readers.executor(workers - 1)
    futures = [pool.submit(reader) for _ in range(workers - 1)]
    try:
        reader()
        wait(futures)
    except BaseException:
        # Interrupted while waiting: the jobs not started are dropped, the running ones end.
        stop.set()
        wait(futures)
        raise
    if failed:
        raise failed[0]


def read_ahead(read: Callable[[Any], Any], jobs: Iterable[Any], max_workers: Optional[int] = None,
               in_flight: Optional[int] = None) -> Generator[Any, None, None]:
    """Yields ``read(job)`` for every job in order, the reads running ahead on a pool of
    threads with at most twice the workers (or `in_flight`, if fewer) in flight, so memory
    holds a few results whatever the count; with fewer reads in flight than threads, each
    read's copy gets a share of them. When the consumer stops early or a read fails, the
    reads not started are dropped and the running ones end before this returns."""
    workers = get_max_workers(max_workers)
    window = max(1, min(2 * workers, in_flight or 2 * workers))
    if workers <= 1 or window <= 1:
        for job in jobs:
            yield read(job)
        return
    pending: Deque[Future[Any]] = deque()
    stop = threading.Event()
    share = max(1, workers // window)

    def guarded(job: Any) -> Any:
        if stop.is_set():
            return None
        with spread_over_threads(share):
            return read(job)

    with ThreadPoolExecutor(max_workers=min(workers, window), thread_name_prefix="vxq-ahead") as pool:
        try:
            for job in jobs:
                pending.append(pool.submit(guarded, job))
                if len(pending) >= window:
                    yield pending.popleft().result()
            while pending:
                yield pending.popleft().result()
        finally:
            stop.set()
            for future in pending:
                future.cancel()
