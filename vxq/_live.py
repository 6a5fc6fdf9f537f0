"""Files still being written: which frames a growing container holds whole, waiting for the
next ones, and following a file until its writer finishes."""

from __future__ import annotations

import math
import time
from typing import Any, Iterator, Optional, Sequence, Tuple

# Polling starts quick, for a writer that stores a frame every few milliseconds, and backs off
# to a pace that costs nothing while a slow acquisition runs.
_FIRST_POLL_S = 0.005
_LONGEST_POLL_S = 0.25


def ready_layout(frames_stored: int, planned_frames: int, loop_sizes: Sequence[int]) -> Tuple[int, Tuple[int, ...]]:
    """The frame count and loop sizes of what a growing file holds: every stored frame counts,
    and the outermost loop covers its complete steps only, so the array never has a hole."""
    count = min(frames_stored, planned_frames)
    sizes = tuple(loop_sizes)
    if not sizes:
        return count, sizes
    inner = math.prod(sizes[1:])
    outer = count // inner if inner else 0
    return count, (min(sizes[0], outer),) + sizes[1:]


def poll_delays() -> Iterator[float]:
    """Sleeps between looks at a growing file: short at first, then steady."""
    delay = _FIRST_POLL_S
    while True:
        yield delay
        delay = min(_LONGEST_POLL_S, delay * 2)


def wait_for(image_file: Any, index: int, timeout: Optional[float]) -> None:
    """Block until frame `index` of a live file is readable. IndexError when the writer
    finished without writing it, TimeoutError after `timeout` seconds."""
    deadline = None if timeout is None else time.monotonic() + max(0.0, float(timeout))
    delays = poll_delays()
    while True:
        if index < image_file.frame_count:
            return
        image_file.refresh()
        if index < image_file.frame_count:
            return
        if image_file.complete:
            raise IndexError(f"{image_file.path}: frame {index} was never written: the writer finished with "
                             f"{image_file.frame_count} frames")
        delay = next(delays)
        if deadline is not None:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"{image_file.path}: frame {index} not written within {timeout} s "
                                   f"({image_file.frame_count} frames so far)")
            delay = min(delay, left)
        time.sleep(delay)


def wait_for_documents(image_file: Any) -> None:
    """Block until a live file's writer has stored the documents (they come before any frame)."""
    delays = poll_delays()
    while not image_file.dims and not image_file.complete:
        if not image_file.refresh():
            time.sleep(next(delays))


def follow(image_file: Any, start: int = 0) -> Iterator[int]:
    """Frame indexes of a live file from `start` on, each as soon as it is readable, until the
    writer finishes (every frame of the finished file is given)."""
    index = start
    delays = poll_delays()
    while True:
        while index < image_file.frame_count:
            yield index
            index += 1
            delays = poll_delays()
        if image_file.complete:
            return
        if not image_file.refresh():
            time.sleep(next(delays))
