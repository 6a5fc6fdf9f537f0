"""Reading a whole file holds only the frames being worked on: resident size while streaming,
descriptors and mappings released by close(), dask workers under a memory limit, and a file
cut while it is read gives errors, not a crash."""
import json
import os
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
import tiffbuilders as tb
from containers import attributes_dic, level, metadata_dic

import vxq
from vxq._sdk._native import ContainerWriter
from vxq._sdk.latest import VXQReader

MIB = 1 << 20
WIDTH, HEIGHT = 1024, 512  # 1 MiB frames of 16-bit pixels
FRAMES = 40


def frame_values(i, width=WIDTH, height=HEIGHT):
    return ((np.arange(width * height, dtype=np.uint32) + 7919 * i) % 65521).astype(np.uint16).reshape(height, width)


def raw_container(tmp_path, frames=FRAMES, width=WIDTH, height=HEIGHT, name="stream.vxq"):
    """Written one frame at a time, so the test process itself stays small."""
    path = tmp_path / name
    raw = {"Attributes_dic": attributes_dic(width, height, frames=frames), "Experiment_dic": level(1, frames),
           "Metadata_dic": metadata_dic(["a"]), "TextInfo_dic": {"TextInfoItem_0_str": ""}}
    with ContainerWriter(str(path), raw) as writer:
        for i in range(frames):
            writer.add_frame(i, frame_values(i, width, height))  # even widths: no line padding
    return path


def tiff_stack(tmp_path, frames=FRAMES):
    """A TIFF whose private tags make its pages a time series."""
    directories = [tb.image(WIDTH, HEIGHT, 16, strips=[frame_values(i).tobytes()]) for i in range(frames)]
    directories[-1]["tags"][tb.KIV_DATA] = (tb.BYTE, tb.flat_blob([("ExperimentTiffV1_0",
                                                                     tb.lite_time_loop(frames))]))
    path = tmp_path / "stream.tif"
    path.write_bytes(tb.tiff(directories))
    return path


def manifest(tmp_path, frames=FRAMES):
    tifffile = pytest.importorskip("tifffile")
    for i in range(frames):
        tifffile.imwrite(tmp_path / f"frame{i}.tif", frame_values(i))
    attributes = {"widthPx": WIDTH, "heightPx": HEIGHT, "componentCount": 1, "bitsPerComponentInMemory": 16,
                  "bitsPerComponentSignificant": 16, "sequenceCount": frames}
    document = {"attributes": attributes, "frames": [{"files": [f"frame{i}.tif"]} for i in range(frames)]}
    path = tmp_path / "stream.json"
    path.write_text(json.dumps(document))
    return path


# Run in a fresh interpreter: the resident size (anonymous + file-backed pages) right after
# opening, and the largest seen while every frame is read once and dropped.
_STREAM = textwrap.dedent("""
    import sys
    import numpy as np
    import vxq
    from vxq._sdk.latest import VXQReader

    def resident():
        fields = dict(line.split(":", 1) for line in open("/proc/self/status"))
        return sum(int(fields[k].split()[0]) * 1024 for k in ("RssAnon", "RssFile", "RssShmem"))

    path, way = sys.argv[1], sys.argv[2]
    opened = VXQReader(path) if way.startswith("reader") else vxq.ImageFile(path)
    count = opened._seq_count() if way.startswith("reader") else opened.frame_count
    read = {"reader._image": lambda i: opened._image(i),
            "reader._read_image": lambda i: opened._read_image(i),
            "frame": lambda i: opened.frame(i),
            "to_dask": lambda i: opened.to_dask()[i].compute()}[way]
    checks = [int(read(0).sum())]  # the first read sets up what every later one reuses
    start = peak = resident()
    for i in range(count):
        frame = read(i)
        checks.append(int(np.asarray(frame, dtype=np.uint64).sum()))
        del frame
        peak = max(peak, resident())
    opened.close()
    print(start, peak, checks[-1])
""")

STREAMS = [
    ("container", raw_container, ("frame", "to_dask", "reader._image", "reader._read_image")),
    ("TIFF", tiff_stack, ("frame", "reader._image")),
    ("manifest", manifest, ("frame",)),
]


@pytest.mark.parametrize("kind, make, ways", STREAMS, ids=[s[0] for s in STREAMS])
def test_streaming_every_frame_holds_a_few_frames(kind, make, ways, tmp_path):
    path = make(tmp_path)
    budget = 4 * MIB + 12 * MIB  # four frames and the allocator's slack; the file is 40 MiB
    last = int(frame_values(FRAMES - 1).astype(np.uint64).sum())
    for way in ways:
        result = subprocess.run([sys.executable, "-P", "-c", _STREAM, str(path), way], capture_output=True,
                                text=True, timeout=120)
        assert result.returncode == 0, result.stderr
        start, peak, checked = map(int, result.stdout.split())
        assert checked == last, way
        assert peak - start < budget, f"{kind} through {way}: grew by {(peak - start) / MIB:.1f} MiB"


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def mappings_of(path):
    real = os.path.realpath(path)
    with open("/proc/self/maps") as maps:
        return sum(1 for line in maps if line.rstrip().endswith(real))


def test_close_releases_every_descriptor_and_mapping(tmp_path):
    kinds = {
        "container": raw_container(tmp_path, frames=3, width=64, height=32),
        "TIFF": tiff_stack(tmp_path, frames=2),
        "manifest": manifest(tmp_path, frames=2),
    }
    ways = {
        "VXQReader": lambda path: VXQReader(str(path)),
        "ImageFile": lambda path: vxq.ImageFile(path),
    }
    for kind, path in kinds.items():
        for name, opener in ways.items():
            if name == "VXQReader" and kind == "manifest":
                continue  # the flat interface does not open manifests
            before = open_descriptors()
            for _ in range(20):
                opened = opener(path)
                if name == "VXQReader":
                    opened._image(1)
                    if kind == "container":
                        opened._read_image(1).sum()  # the view is dropped before close
                else:
                    opened.frame(1)
                    opened.to_dask()[1].compute()
                opened.close()
                assert open_descriptors() == before, f"{kind} through {name}"
                assert mappings_of(path) == 0, f"{kind} through {name}"


def test_reader_reopens_after_close_and_still_checks_its_frames(tmp_path):
    path = raw_container(tmp_path, frames=3, width=64, height=32)
    reader = VXQReader(str(path))
    reader.close()
    reader.open()
    assert np.array_equal(reader._read_image(2)[:, :, 0, 0], frame_values(2, 64, 32))
    reader.close()


def test_dask_workers_stay_under_their_memory_limit(tmp_path):
    distributed = pytest.importorskip("distributed")
    # 160 MiB of frames against workers allowed 200 MB each (about 100 MB of it the worker
    # itself): a worker that kept what it read mapped or resident would pass its pause
    # threshold (80 %) before the end.
    frames = 160
    path = raw_container(tmp_path, frames=frames)
    expected = sum(int(frame_values(i).astype(np.uint64).sum()) for i in range(frames))
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, memory_limit="200MB",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        workers_before = set(client.scheduler_info()["workers"])
        with vxq.ImageFile(path) as f:
            total = client.compute(f.to_dask().sum(dtype=np.uint64)).result(timeout=120)
        assert int(total) == expected
        info = client.scheduler_info()["workers"]
        assert set(info) == workers_before  # none restarted
        assert all(worker["status"] == "running" for worker in info.values())
        peaks = client.run(peak_resident)
        assert all(peak < 0.8 * 200e6 for peak in peaks.values()), peaks


def peak_resident():
    """The process's largest resident size so far (VmHWM starts afresh at exec)."""
    with open("/proc/self/status") as status:
        line = next(line for line in status if line.startswith("VmHWM:"))
    return int(line.split()[1]) * 1024


# A reader in its own process reads frames in a loop while this process cuts the file and
# puts its bytes back: every frame read is whole and right, or the read raises.
_CUT_READER = textwrap.dedent("""
    import sys, time
    import numpy as np
    import vxq

    path, frames, width, height, stop = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    def expected(i):
        return ((np.arange(width * height, dtype=np.uint32) + 7919 * i) % 65521).astype(np.uint16)
    right = wrong = failed = 0
    with vxq.ImageFile(path) as f:
        n = 0
        import os
        open(stop + ".ready", "w").close()
        while not os.path.exists(stop) or n < 50:
            i = n % frames
            n += 1
            try:
                frame = f.frame(i)
            except (vxq.VxqError, OSError):
                failed += 1
                continue
            if np.array_equal(frame.reshape(-1), expected(i)):
                right += 1
            else:
                wrong += 1
    print(right, wrong, failed)
""")


def test_file_cut_while_frames_are_read_gives_errors_not_a_crash(tmp_path):
    frames, width, height = 8, 512, 256
    path = raw_container(tmp_path, frames=frames, width=width, height=height, name="cut.vxq")
    content = path.read_bytes()
    stop = tmp_path / "stop"
    reader = subprocess.Popen([sys.executable, "-P", "-c", _CUT_READER, str(path), str(frames), str(width),
                               str(height), str(stop)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    ready = tmp_path / "stop.ready"
    while not ready.exists() and reader.poll() is None:
        time.sleep(0.01)
    keep = 8192  # the signature and the first chunks stay
    with open(path, "r+b") as file:
        for _ in range(200):
            os.ftruncate(file.fileno(), keep)
            time.sleep(0.001)  # long enough for reads to meet the cut file
            os.pwrite(file.fileno(), content[keep:], keep)
    stop.write_text("")
    out, err = reader.communicate(timeout=120)
    assert reader.returncode == 0, f"reader ended with {reader.returncode} (negative: a signal): {err}"
    right, wrong, failed = map(int, out.split())
    assert wrong == 0 and right > 0
