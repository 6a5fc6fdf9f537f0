"""Containers read while another process is still writing them (ImageFile(live=True))."""
import os
import pickle
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from containers import attributes_dic, frame_bytes, frame_pixels, level, metadata_dic

import vxq
from vxq._sdk._native import ContainerWriter

WIDTH, HEIGHT = 40, 24
ZLIB, RAW = 0, 2


def raw_metadata(frames, compression, z=1):
    experiment = level(1, frames // z, level(4, z, dZLow_dbl=0.0, dZHigh_dbl=1.0, dZStep_dbl=1.0)) if z > 1 \
        else level(1, frames, dPeriod_dbl=50.0)
    return {
        "Attributes_dic": attributes_dic(WIDTH, HEIGHT, frames=frames, compression=compression),
        "Experiment_dic": experiment,
        "Metadata_dic": metadata_dic(["one"]),
        "TextInfo_dic": {"TextInfoItem_5_str": "live"},
    }


def expected(index):
    return frame_pixels(index, WIDTH, HEIGHT)


WRITER = textwrap.dedent("""
    import json, sys, time
    sys.path.insert(0, {tests!r})
    from containers import frame_bytes, frame_pixels
    from vxq._sdk._native import ContainerWriter
    path, frames, delay = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    raw = json.loads(sys.argv[4])
    with ContainerWriter(path, raw) as writer:
        writer.flush()
        for i in range(frames):
            time.sleep(delay)
            writer.add_frame(i, frame_bytes(frame_pixels(i, {width}, {height})))
            writer.flush()
""")


def start_writer(tmp_path, path, frames, compression, delay, z=1):
    import json

    script = tmp_path / "writer.py"
    script.write_text(WRITER.format(tests=os.path.dirname(__file__), width=WIDTH, height=HEIGHT))
    return subprocess.Popen([sys.executable, "-P", str(script), str(path), str(frames), str(delay),
                             json.dumps(raw_metadata(frames, compression, z))])


def open_when_created(path, timeout=30.0):
    deadline = time.monotonic() + timeout
    while True:
        try:
            return vxq.ImageFile(path, live=True)
        except (FileNotFoundError, vxq.VxqError):
            # not created yet, or not even the signature written
            if time.monotonic() > deadline:
                raise
            time.sleep(0.01)


@pytest.mark.parametrize("compression", [RAW, ZLIB], ids=["raw", "zlib"])
def test_a_reader_follows_a_writer_in_another_process(tmp_path, compression):
    path = tmp_path / "growing.vxq"
    frames = 60
    writer = start_writer(tmp_path, path, frames, compression, delay=0.004)
    try:
        image = open_when_created(path)
        counts, seen = [], {}
        while not image.complete:
            image.refresh()
            counts.append(image.frame_count)
            for i in range(len(seen), image.frame_count):
                seen[i] = image.frame(i)  # every frame counted is readable at once
            with pytest.raises(IndexError, match="not written yet|out of range"):
                image.frame(image.frame_count if not image.complete else frames)
        image.wait_for(frames - 1, timeout=30)
    finally:
        assert writer.wait(timeout=60) == 0
    assert counts == sorted(counts), "the frame count went back"
    assert image.frame_count == frames and image.sizes["T"] == frames
    for i, pixels in seen.items():
        np.testing.assert_array_equal(pixels, expected(i), err_msg=f"frame {i}")
    usual = vxq.ImageFile(path)
    assert image.attributes == usual.attributes and image.experiment == usual.experiment
    assert image.metadata == usual.metadata
    np.testing.assert_array_equal(image.asarray(), usual.asarray())


def test_sizes_grow_by_whole_outer_steps_and_dask_covers_what_is_there(tmp_path):
    path = tmp_path / "stack.vxq"
    with ContainerWriter(path, raw_metadata(6, ZLIB, z=2)) as writer:
        writer.flush()
        image = vxq.ImageFile(path, live=True)
        assert (image.frame_count, image.sizes["T"], image.sizes["Z"]) == (0, 0, 2)
        assert not image.frame_ready(0)
        writer.add_frame(0, frame_bytes(expected(0)))
        writer.flush()
        assert image.frame_ready(0)
        np.testing.assert_array_equal(image.frame(0), expected(0))  # a pooled device, made now
        for i in range(1, 3):
            writer.add_frame(i, frame_bytes(expected(i)))
        writer.flush()
        assert image.refresh() == 2 and image.frame_ready(2) and not image.frame_ready(3)
        np.testing.assert_array_equal(image.frame(2), expected(2))  # the pooled device caught up
        # three frames: one whole Z stack in the array, the third frame readable on its own
        assert image.sizes["T"] == 1 and image.shape[:2] == (1, 2)
        lazy = image.to_dask()
        np.testing.assert_array_equal(lazy.compute()[0, 1, ..., 0], expected(1)[..., 0])
        np.testing.assert_array_equal(image.frame(2), expected(2))
        with pytest.raises(TimeoutError):
            image.wait_for(3, timeout=0.05)
        table = image.frame_table()  # the frames written so far
        assert list(table["frame"]) == [0, 1, 2] and list(table["T"]) == [0, 0, 1]
        again = pickle.loads(pickle.dumps(image))
        assert again.live and again.frame_count == 3
    image.refresh()
    assert image.complete and image.sizes["T"] == 3 and image.frame_count == 6
    with pytest.raises(IndexError, match="never written"):
        image.wait_for(6, timeout=1)  # the writer finished without it: no point waiting


def test_a_writer_killed_inside_a_frame_leaves_only_whole_frames(tmp_path):
    path = tmp_path / "killed.vxq"
    writer = start_writer(tmp_path, path, 400, RAW, delay=0.003)
    time.sleep(0.5)
    writer.kill()
    writer.wait()
    image = vxq.ImageFile(path, live=True)
    if image.complete:
        pytest.skip("the writer finished before it was killed")
    assert image.frame_count < 400
    for i in range(image.frame_count):
        np.testing.assert_array_equal(image.frame(i), expected(i), err_msg=f"frame {i}")


def read_chars():
    with open("/proc/self/io") as counters:
        return int(next(line for line in counters if line.startswith("rchar")).split()[1])


def test_refresh_reads_only_what_was_added(tmp_path):
    path = tmp_path / "long.vxq"
    frames = 400
    frame = frame_bytes(expected(0))
    with ContainerWriter(path, raw_metadata(frames, RAW)) as writer:
        for i in range(frames - 1):
            writer.add_frame(i, frame)
        writer.flush()
        image = vxq.ImageFile(path, live=True)
        assert image.frame_count == frames - 2  # the last raw frame counts once the writer moves on
        writer.add_frame(frames - 1, frame)
        writer.flush()
        before = read_chars()
        assert image.refresh() == 1
        spent = read_chars() - before
    assert os.path.getsize(path) > 100 * len(frame)
    # a chunk is the frame's bytes and at most a page of header and padding
    assert spent < 4 * (len(frame) + 4096), f"refresh read {spent} bytes for one {len(frame)}-byte frame"


def test_info_follow_prints_each_frame_as_it_arrives(tmp_path):
    path = tmp_path / "followed.vxq"
    frames = 12
    writer = start_writer(tmp_path, path, frames, ZLIB, delay=0.02)
    try:
        open_when_created(path).close()
        result = subprocess.run([sys.executable, "-P", "-m", "vxq", "info", str(path), "--follow"], capture_output=True,
                                text=True, timeout=120)
    finally:
        assert writer.wait(timeout=60) == 0
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert [line.split(":")[0] for line in lines if line.startswith("frame ")] == [f"frame {i}" for i in range(frames)]
    assert lines[-1] == f"complete: {frames} frames"


def test_export_follow_grows_an_ome_zarr_that_ends_as_the_usual_export(tmp_path):
    import zarr

    path = tmp_path / "acquiring.vxq"
    out = tmp_path / "growing.ome.zarr"
    frames = 16
    writer = start_writer(tmp_path, path, frames, ZLIB, delay=0.05)
    try:
        open_when_created(path).close()
        export = subprocess.Popen([sys.executable, "-P", "-m", "vxq", "export", str(path), str(out), "--follow",
                                   "--quiet"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        lengths = []
        while export.poll() is None and len(lengths) < 400:
            try:
                lengths.append(zarr.open_array(zarr.storage.LocalStore(out), path="0", mode="r").shape[0])
            except (FileNotFoundError, KeyError, ValueError, zarr.errors.NodeNotFoundError):
                pass  # not written yet
            time.sleep(0.01)
        _, errors = export.communicate(timeout=120)
    finally:
        assert writer.wait(timeout=60) == 0
    assert export.returncode == 0, errors
    assert lengths == sorted(lengths) and 0 < lengths[0] < frames, "the output did not grow along T"
    usual = tmp_path / "usual.ome.zarr"
    command = [sys.executable, "-P", "-m", "vxq", "export", str(path), str(usual), "--quiet"]
    assert subprocess.run(command).returncode == 0
    grown, final = zarr.open_group(str(out), mode="r"), zarr.open_group(str(usual), mode="r")
    assert dict(grown.attrs) == dict(final.attrs)
    for array in ("0", "1"):
        if array in final:
            np.testing.assert_array_equal(grown[array][:], final[array][:])


def test_sample_slowly_is_a_writer_to_follow(tmp_path):
    path = tmp_path / "slow.vxq"
    writer = subprocess.Popen([sys.executable, "-P", "-m", "vxq", "sample", str(path), "--shape",
                               "T=8,C=2,Y=32,X=48", "--compression", "zlib", "--slowly", "0.05"],
                              stdout=subprocess.DEVNULL)
    try:
        image = open_when_created(path)
        image.wait_for(0, timeout=30)
        counts, times = [], {}
        while not image.complete:
            image.refresh()
            counts.append(image.frame_count)
            for i in range(len(times), image.frame_count):
                times[i] = image.frame_metadata(i)["channels"][0]["time"]  # known as soon as the frame
            time.sleep(0.01)
    finally:
        assert writer.wait(timeout=60) == 0
    assert any(0 < n < 8 for n in counts), counts
    usual = vxq.ImageFile(path)
    assert times == {i: usual.frame_metadata(i)["channels"][0]["time"] for i in times}
    assert len({t["relativeTimeMs"] for t in times.values()}) == len(times)
    assert image.sizes == usual.sizes == {"T": 8, "Y": 32, "X": 48, "C": 2}
    np.testing.assert_array_equal(image.asarray(), usual.asarray())
    assert image.frame_metadata(7) == usual.frame_metadata(7)


@pytest.mark.parametrize("options, message", [
    (("--follow", "--json"), "does not combine"),
    (("--timeout", "5"), "give it with --follow"),
    (("--follow", "--timeout", "-1"), "give 0 or more seconds"),
])
def test_follow_options_that_do_not_fit(tmp_path, options, message):
    path = tmp_path / "done.vxq"
    with ContainerWriter(path, raw_metadata(1, RAW)) as writer:
        writer.add_frame(0, frame_bytes(expected(0)))
    result = subprocess.run([sys.executable, "-P", "-m", "vxq", "info", str(path), *options],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 2 and message in result.stderr and "Traceback" not in result.stderr


def abandoned_file(tmp_path, written=3, planned=6):
    """A container whose writer stopped for good after `written` frames: a copy of the file as
    it stood, flushed, before the writer finished."""
    import shutil

    path, copy = tmp_path / "writing.vxq", tmp_path / "abandoned.vxq"
    with ContainerWriter(path, raw_metadata(planned, ZLIB)) as writer:
        for i in range(written):
            writer.add_frame(i, frame_bytes(expected(i)))
        writer.flush()
        shutil.copy(path, copy)
    return copy


@pytest.mark.parametrize("command", ["info", "export"])
def test_following_an_abandoned_file_gives_up_in_words(tmp_path, command):
    path = abandoned_file(tmp_path)
    out = tmp_path / "part.ome.zarr"
    args = ["info", str(path)] if command == "info" else ["export", str(path), str(out), "--quiet"]
    result = subprocess.run([sys.executable, "-P", "-m", "vxq", *args, "--follow", "--timeout", "0.3"],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 1 and "Traceback" not in result.stderr
    assert "no sign of its writer" in result.stderr and "waiting for frame 3 (3 of 6 frames written)" in result.stderr
    assert f"vxq recover {path} OUT.vxq" in result.stderr and "--timeout SECONDS" in result.stderr
    if command == "info":
        assert [line.split(":")[0] for line in result.stdout.splitlines() if line.startswith("frame ")] == \
            ["frame 0", "frame 1", "frame 2"]
    else:
        import zarr

        assert f"{out} holds the frames that arrived" in result.stderr
        np.testing.assert_array_equal(zarr.open_array(str(out), path="0", mode="r")[:, 0, 0], expected_stack(3))


def expected_stack(frames):
    return np.stack([expected(i)[..., 0] for i in range(frames)])


def test_a_quiet_writer_is_noticed_kept_alive_by_any_write_and_a_silent_one_given_up(tmp_path):
    """Any write to the file (here metadata chunks, as while a large frame is stored) keeps a
    follower waiting well past its idle timeout; each quiet spell is reported once; once nothing
    more comes, the follower gives up naming what it waited for."""
    from vxq._live import Watch, WriterSilent, follow

    path = tmp_path / "slow.vxq"
    notices = []
    with ContainerWriter(path, raw_metadata(4, ZLIB)) as writer:
        writer.add_frame(0, frame_bytes(expected(0)))
        writer.flush()
        image = vxq.ImageFile(path, live=True)

        def quiet(text):
            notices.append(text)
            if len(notices) <= 8:  # a sign of life, but no frame
                writer.add_chunk(f"CustomData|Note{len(notices)}!", b"x" * 64)
                writer.flush()

        watch = Watch(image, idle_timeout=0.3, notice=quiet, notice_after=0.05)
        seen = []
        with pytest.raises(WriterSilent, match=r"slow.vxq: no sign of its writer .* waiting for frame 1 "
                                               r"\(1 of 4 frames written\)"):
            for index in follow(image, watch=watch):
                seen.append(index)
    assert seen == [0]
    assert len(notices) == 9, notices  # one per quiet spell: eight ended by a write, the last by the timeout
    assert "still waiting for frame 1" in notices[0] and "Ctrl-C stops" in notices[0]


@pytest.mark.parametrize("period_ms, asked, timeout", [
    (None, None, 600.0),
    (2000.0, None, 600.0),
    (3_600_000.0, None, 10_800.0),  # an hourly time-lapse: three periods
    (3_600_000.0, 5.0, 5.0),
    (2000.0, 0.0, None),  # no limit
    (2000.0, float("inf"), None),
])
def test_the_idle_timeout_of_a_follower(tmp_path, period_ms, asked, timeout):
    from vxq._live import idle_timeout_for

    path = tmp_path / "timed.vxq"
    raw = raw_metadata(2, RAW)
    raw["Experiment_dic"] = level(1, 2, **({"dPeriod_dbl": period_ms} if period_ms else {}))
    with ContainerWriter(path, raw) as writer:
        writer.flush()
        assert idle_timeout_for(vxq.ImageFile(path, live=True), asked) == timeout
