"""Files still being written: which frames a growing container holds whole, waiting for the
next ones, and following a file until its writer finishes or gives no sign of life."""

from __future__ import annotations

import math
import os
import time
from typing import Any, Callable, Iterator, Optional, Sequence, Tuple

# Polling starts quick, for a writer that stores a frame every few milliseconds, and backs off
# to a pace that costs nothing while a slow acquisition runs.
_FIRST_POLL_S = 0.005
_LONGEST_POLL_S = 0.25

# A follower gives up on a file that shows no sign of its writer for this long, or for three
# periods of the file's time loop when that is longer (a slow time-lapse is not abandoned).
DEFAULT_IDLE_TIMEOUT_S = 600.0
_PERIODS_OF_PATIENCE = 3
# A quiet spell this long is reported once, saying what is awaited and how to stop.
QUIET_NOTICE_S = 30.0

Notice = Callable[[str], None]


class WriterSilent(TimeoutError):
    """A followed file showed no sign of its writer for the follower's idle timeout."""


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
                                   f"({image_file.frame_count} frames so far; the writer has not finished)")
            delay = min(delay, left)
        time.sleep(delay)


def idle_timeout_for(image_file: Any, asked: Optional[float]) -> Optional[float]:
    """The idle timeout of a follower: the one asked for (0, less or infinite: none), else the
    default, stretched to three periods of the file's time loop."""
    if asked is not None:
        return float(asked) if 0 < asked < math.inf else None
    periods_ms = [(loop.get("parameters") or {}).get("periodMs") for loop in image_file.experiment or ()
                  if isinstance(loop, dict)]
    longest_s = max((p / 1000.0 for p in periods_ms if isinstance(p, (int, float)) and math.isfinite(p)),
                    default=0.0)
    return max(DEFAULT_IDLE_TIMEOUT_S, _PERIODS_OF_PATIENCE * longest_s)


class Watch:
    """Paces a follower's looks at a growing file and tells a quiet writer from a silent one:
    any change of the file's size or modification time, or a new frame, is a sign of life.
    After `notice_after` seconds without one, `notice` is told once per quiet spell; after
    `idle_timeout` seconds, WriterSilent is raised (None: wait as long as the writer takes)."""

    def __init__(self, image_file: Any, idle_timeout: Optional[float] = None, notice: Optional[Notice] = None,
                 notice_after: float = QUIET_NOTICE_S):
        self.image_file = image_file
        self.idle_timeout = idle_timeout
        self.notice = notice
        self.notice_after = notice_after
        self._delays = poll_delays()
        self._sign = self._file_sign()
        self._frames = image_file.frame_count
        self._since = time.monotonic()
        self._noticed = False

    def _file_sign(self) -> Tuple[int, int]:
        try:
            status = os.stat(self.image_file.path)
        except OSError:
            return (-1, -1)
        return (status.st_size, status.st_mtime_ns)

    def idle_seconds(self) -> float:
        return time.monotonic() - self._since

    def lively(self) -> None:
        """The follower found something new: look again soon, and the quiet spell is over."""
        self._delays = poll_delays()
        self._since = time.monotonic()
        self._noticed = False

    def pause(self, waiting_for: str) -> None:
        """Sleep before the next look; `waiting_for` says what is awaited, for the notice and
        the timeout's message."""
        sign, frames = self._file_sign(), self.image_file.frame_count
        if sign != self._sign or frames != self._frames:
            self._sign, self._frames = sign, frames
            self.lively()
        idle = self.idle_seconds()
        if self.idle_timeout is not None and idle >= self.idle_timeout:
            raise WriterSilent(self._silent_message(waiting_for, idle))
        if self.notice is not None and not self._noticed and idle >= self.notice_after:
            self._noticed = True
            limit = (f"gives up after {self.idle_timeout:g} s of silence" if self.idle_timeout
                     else "no time limit")
            self.notice(f"{self.image_file.path}: nothing new for {idle:.0f} s, still waiting for {waiting_for} "
                        f"({self._progress()}; {limit}; Ctrl-C stops)")
        delay = next(self._delays)
        if self.idle_timeout is not None:
            delay = min(delay, max(0.0, self.idle_timeout - idle))
        time.sleep(delay)

    def _progress(self) -> str:
        f = self.image_file
        try:
            planned = f.planned_frame_count if f.dims else 0
        except Exception:  # documents not written yet, or not readable
            planned = 0
        return f"{f.frame_count} of {planned} frames written" if planned else f"{f.frame_count} frames written"

    def _silent_message(self, waiting_for: str, idle: float) -> str:
        path = self.image_file.path
        return (f"{path}: no sign of its writer for {idle:.0f} s while waiting for {waiting_for} "
                f"({self._progress()}). If the writer stopped, `vxq recover {path} OUT.vxq` keeps what it wrote; "
                f"to wait longer, give --timeout SECONDS (0: no limit).")


def wait_for_documents(image_file: Any, watch: Optional[Watch] = None) -> None:
    """Block until a live file's writer has stored the documents (they come before any frame)."""
    watch = watch or Watch(image_file)
    while not image_file.dims and not image_file.complete:
        if image_file.refresh():
            watch.lively()
        else:
            watch.pause("the file's metadata")


def follow(image_file: Any, start: int = 0, watch: Optional[Watch] = None) -> Iterator[int]:
    """Frame indexes of a live file from `start` on, each as soon as it is readable, until the
    writer finishes (every frame of the finished file is given); a `watch` with an idle timeout
    raises WriterSilent for a file whose writer stopped."""
    index = start
    watch = watch or Watch(image_file)
    while True:
        while index < image_file.frame_count:
            yield index
            index += 1
            watch.lively()
        if image_file.complete:
            return
        if not image_file.refresh():
            watch.pause(f"frame {index}")
