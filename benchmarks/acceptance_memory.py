"""Bounded memory, released descriptors and cut files at full size, with the installed package:

    python3 benchmarks/acceptance_memory.py [--directory DIR] [--gib 1] [--cycles 20000] [--cuts 1000]

1. Streaming every frame of a container, a TIFF stack and a manifest of TIFF frames (each
   about --gib GiB) through ImageFile.frame, VXQReader._image (containers) and `vxq export` to
   OME-TIFF and OME-Zarr: the peak resident size (anonymous + file-backed) over the size right
   after opening, against a budget of 4 frames + 64 MiB.
2. A dask.distributed LocalCluster of 2 worker processes with memory_limit="400MB" summing a
   container of twice that size through to_dask(): the sum, restarts, pauses, worker peaks.
3. --cycles open / read one frame / close cycles of each kind (16-frame files) through
   VXQReader (containers) and ImageFile: descriptors after every close, resident size after
   1000 cycles and at the end.
4. One process cutting a container and putting its bytes back --cuts times while another reads
   its frames through ImageFile.frame: how the reader ended and what its reads gave.

Writes its files into DIR (default: a temporary directory, removed at the end). Prints figures;
the checks are the reader's to judge.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np

MIB = 1 << 20
WIDTH, HEIGHT = 1024, 512  # 1 MiB frames of 16-bit pixels


def frame_values(i, width=WIDTH, height=HEIGHT):
    return ((np.arange(width * height, dtype=np.uint32) + 7919 * i) % 65521).astype(np.uint16).reshape(height, width)


def frame_sum(i):
    return int(frame_values(i).sum(dtype=np.uint64))


def write_container(path, frames):
    from vxq._sdk._native import ContainerWriter

    attributes = {"uiWidth_u32": WIDTH, "uiHeight_u32": HEIGHT, "uiComp_u32": 1, "uiBpcInMemory_u32": 16,
                  "uiBpcSignificant_u32": 16, "uiWidthBytes_u32": WIDTH * 2, "uiSequenceCount_u32": frames,
                  "eCompression_i32": 2, "dCompressionParam_dbl": 0.0}
    raw = {"Attributes_dic": attributes, "Experiment_dic": {"eType_u32": 1, "uLoopPars_dic": {"uiCount_u32": frames}},
           "Metadata_dic": {"dCalibration_dbl": 0.5}, "TextInfo_dic": {"TextInfoItem_5_str": "acceptance"}}
    with ContainerWriter(path, raw) as writer:
        for i in range(frames):
            writer.add_frame(i, frame_values(i))


def write_tiff_stack(path, frames):
    import tifffile

    with tifffile.TiffWriter(path, bigtiff=True) as tif:
        tif.write((frame_values(i) for i in range(frames)), shape=(frames, HEIGHT, WIDTH), dtype=np.uint16)


def write_manifest(directory, frames):
    import tifffile

    for i in range(frames):
        tifffile.imwrite(os.path.join(directory, f"frame{i}.tif"), frame_values(i))
    attributes = {"widthPx": WIDTH, "heightPx": HEIGHT, "componentCount": 1, "bitsPerComponentInMemory": 16,
                  "bitsPerComponentSignificant": 16, "sequenceCount": frames}
    document = {"attributes": attributes, "frames": [{"files": [f"frame{i}.tif"]} for i in range(frames)]}
    path = os.path.join(directory, "set.json")
    with open(path, "w") as out:
        json.dump(document, out)
    return path


_STREAM = textwrap.dedent("""
    import sys, time
    import numpy as np
    import vxq
    from vxq import cli
    from vxq._sdk.latest import VXQReader

    def status(*keys):
        fields = dict(line.split(":", 1) for line in open("/proc/self/status"))
        return sum(int(fields[k].split()[0]) * 1024 for k in keys)

    def resident():
        return status("RssAnon", "RssFile", "RssShmem")

    path, way, out = sys.argv[1], sys.argv[2], sys.argv[3]
    if way.startswith("export"):
        import tifffile, zarr, ome_zarr.writer  # imports are not the reading's memory
    opened = VXQReader(path) if way == "VXQReader._image" else vxq.ImageFile(path)
    start = resident()
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")  # the peak (VmHWM) counts from here
    began = time.perf_counter()
    peak = start
    total = 0
    if way.startswith("export"):
        opened.close()
        assert cli.main(["export", path, out, "--quiet"]) == 0
    else:
        count = opened._seq_count() if way == "VXQReader._image" else opened.frame_count
        read = opened._image if way == "VXQReader._image" else opened.frame
        for i in range(count):
            frame = read(i)
            total += int(frame.sum(dtype=np.uint64))
            del frame
            peak = max(peak, resident())
        opened.close()
    peak = max(peak, status("VmHWM"))
    print(start, peak, total, time.perf_counter() - began)
""")


def streaming(files, directory, frames):
    print(f"1. Streaming every frame ({frames} frames of {WIDTH}x{HEIGHT} 16-bit, {frames} MiB per file); "
          f"budget 4 frames + 64 MiB = {4 + 64} MiB over the size after opening")
    expected = sum(frame_sum(i) for i in range(frames))
    for kind, path in files.items():
        ways = ["ImageFile.frame"] + (["VXQReader._image"] if kind == "container" else []) + [
            "export OME-TIFF", "export OME-Zarr"]
        for way in ways:
            out = os.path.join(directory, f"out-{kind}" + (".ome.tif" if "TIFF" in way else ".ome.zarr"))
            result = subprocess.run([sys.executable, "-P", "-c", _STREAM, path, way, out], capture_output=True,
                                    text=True)
            if result.returncode != 0:
                print(f"   {kind:10s} {way:18s} FAILED: {result.stderr.strip().splitlines()[-1:]}")
                continue
            start, peak, total, seconds = result.stdout.split()
            grew = (int(peak) - int(start)) / MIB
            right = "" if way.startswith("export") else (" sum right" if int(total) == expected else " SUM WRONG")
            print(f"   {kind:10s} {way:18s} after open {int(start) / MIB:7.1f} MiB, peak {int(peak) / MIB:7.1f} MiB,"
                  f" grew {grew:6.1f} MiB ({'within' if grew <= 68 else 'OVER'} budget){right}, {float(seconds):.1f} s")
            subprocess.run(["rm", "-rf", out])


def peak_resident():
    with open("/proc/self/status") as status:
        return int(next(line for line in status if line.startswith("VmHWM:")).split()[1]) * 1024


def dask_cluster(directory, frames):
    import distributed

    import vxq

    path = os.path.join(directory, "dask.vxq")
    write_container(path, frames)
    expected = sum(frame_sum(i) for i in range(frames))
    print(f"2. LocalCluster, 2 worker processes, memory_limit=400MB, to_dask().sum() of a {frames} MiB container")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=2, processes=True, memory_limit="400MB",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        before = set(client.scheduler_info()["workers"])
        began = time.perf_counter()
        with vxq.ImageFile(path) as f:
            total = int(client.compute(f.to_dask().sum(dtype=np.uint64)).result())
        seconds = time.perf_counter() - began
        info = client.scheduler_info()["workers"]
        peaks = client.run(peak_resident)
    print(f"   sum {'right' if total == expected else 'WRONG'} ({total}), {seconds:.1f} s; workers restarted: "
          f"{len(before ^ set(info))}, statuses {sorted(w['status'] for w in info.values())}; worker peaks "
          f"{', '.join(f'{p / MIB:.0f} MiB' for p in peaks.values())}")
    os.remove(path)


def small_files(directory):
    """16-frame files for the cycles: opening a TIFF stack reads every page's directory, so
    the cycles of a 1 GiB stack would time its directories, not its descriptors."""
    folder = os.path.join(directory, "small")
    os.makedirs(folder, exist_ok=True)
    container, stack = os.path.join(folder, "small.vxq"), os.path.join(folder, "small.tif")
    write_container(container, 16)
    write_tiff_stack(stack, 16)
    return {"container": container, "TIFF": stack, "manifest": write_manifest(folder, 16)}


def descriptors():
    return len(os.listdir("/proc/self/fd"))


def resident():
    with open("/proc/self/status") as status:
        fields = dict(line.split(":", 1) for line in status)
    return sum(int(fields[k].split()[0]) * 1024 for k in ("RssAnon", "RssFile", "RssShmem"))


def cycles(files, count):
    import vxq
    from vxq._sdk.latest import VXQReader

    print(f"3. {count} open / read one frame / close cycles")
    openers = [("container", "VXQReader", lambda p: VXQReader(p), lambda r, i: r._image(i)),
               ("container", "ImageFile", vxq.ImageFile, lambda f, i: f.frame(i)),
               ("TIFF", "VXQReader", lambda p: VXQReader(p), lambda r, i: r._image(0)),  # one frame there
               ("TIFF", "ImageFile", vxq.ImageFile, lambda f, i: f.frame(i)),
               ("manifest", "ImageFile", vxq.ImageFile, lambda f, i: f.frame(i))]
    for kind, name, opener, read in openers:
        path = files[kind]
        start_fds = descriptors()
        leaks = 0
        began = time.perf_counter()
        warm = None
        for n in range(count):
            before = descriptors()
            opened = opener(path)
            read(opened, n % 7)
            opened.close()
            if descriptors() != before:
                leaks += 1
            if n == min(999, count - 1):
                warm = resident()
        end = resident()
        print(f"   {kind:10s} {name:9s} closes leaving other descriptors than before the open: {leaks} of {count} "
              f"(open at the start {start_fds}, at the end {descriptors()}); resident after 1000 "
              f"cycles {warm / MIB:.1f} MiB, at the end {end / MIB:.1f} MiB (change {(end - warm) / MIB:+.1f} MiB); "
              f"{(time.perf_counter() - began) / count * 1e3:.2f} ms a cycle")


_CUT_READER = textwrap.dedent("""
    import os, sys
    import numpy as np
    import vxq

    path, stop, width, height = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    def expected(i):
        return ((np.arange(width * height, dtype=np.uint32) + 7919 * i) % 65521).astype(np.uint16)
    right = wrong = failed = 0
    kinds = {}
    with vxq.ImageFile(path) as f:
        frames = f.frame_count
        open(stop + ".ready", "w").close()
        n = 0
        while not os.path.exists(stop):
            i = n % frames
            n += 1
            try:
                frame = f.frame(i)
            except (vxq.VxqError, OSError) as error:
                failed += 1
                kinds[type(error).__name__] = kinds.get(type(error).__name__, 0) + 1
                continue
            if np.array_equal(frame.reshape(-1), expected(i)):
                right += 1
            else:
                wrong += 1
    print(right, wrong, failed, kinds)
""")


def cut_while_reading(directory, cuts):
    path = os.path.join(directory, "cut.vxq")
    write_container(path, 64)
    with open(path, "rb") as source:
        content = source.read()
    stop = os.path.join(directory, "cut.stop")
    reader = subprocess.Popen([sys.executable, "-P", "-c", _CUT_READER, path, stop, str(WIDTH), str(HEIGHT)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    while not os.path.exists(stop + ".ready") and reader.poll() is None:
        time.sleep(0.01)
    keep = 8192
    began = time.perf_counter()
    with open(path, "r+b") as file:
        for _ in range(cuts):
            os.ftruncate(file.fileno(), keep)
            time.sleep(0.001)
            os.pwrite(file.fileno(), content[keep:], keep)
    seconds = time.perf_counter() - began
    open(stop, "w").close()
    out, err = reader.communicate()
    print(f"4. {cuts} cuts and re-extensions of a 64 MiB container in {seconds:.1f} s while another process reads "
          f"its frames through ImageFile.frame")
    if reader.returncode < 0:
        print(f"   reader KILLED by signal {-reader.returncode}")
    else:
        right, wrong, failed, kinds = out.split(maxsplit=3)
        print(f"   reader exit status {reader.returncode}: {right} frames right, {wrong} wrong, {failed} reads "
              f"raised {kinds.strip()}")
    os.remove(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--directory")
    parser.add_argument("--gib", type=float, default=1.0)
    parser.add_argument("--cycles", type=int, default=20000)
    parser.add_argument("--cuts", type=int, default=1000)
    parser.add_argument("--steps", default="stream,dask,cycles,cut", help="which of stream,dask,cycles,cut to run")
    arguments = parser.parse_args()
    frames = int(arguments.gib * 1024)
    load = os.getloadavg()
    print(f"vxq memory acceptance: {os.cpu_count()} cores, load average {load[0]:.1f} at start")
    with tempfile.TemporaryDirectory(prefix="vxq-acceptance-", dir=arguments.directory) as directory:
        began = time.perf_counter()
        container = os.path.join(directory, "stream.vxq")
        stack = os.path.join(directory, "stream.tif")
        folder = os.path.join(directory, "manifest")
        os.mkdir(folder)
        manifest = os.path.join(folder, "set.json")
        if "stream" in arguments.steps:
            write_container(container, frames)
            write_tiff_stack(stack, frames)
            write_manifest(folder, frames)
            print(f"   files written in {time.perf_counter() - began:.0f} s")
        files = {"container": container, "TIFF": stack, "manifest": manifest}
        if "stream" in arguments.steps:
            streaming(files, directory, frames)
        if "dask" in arguments.steps:
            dask_cluster(directory, 2 * frames)
        if "cycles" in arguments.steps:
            cycles(small_files(directory), arguments.cycles)
        if "cut" in arguments.steps:
            cut_while_reading(directory, arguments.cuts)
    print(f"load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
