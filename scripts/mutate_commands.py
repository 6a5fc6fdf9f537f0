#!/usr/bin/env python3
"""Runs mutated containers and TIFF files through `vxq info`, `info --frames`, `export` and
`preview` in worker processes and reports every traceback, crash, timeout and exit status other
than 0 (done) or 1 (refused with a message).

The seeds are the fuzz targets' corpora (tests/fuzz/make_seeds.py) plus a `vxq sample` file;
each mutant flips bytes, overwrites 32-bit fields with extreme values, cuts the file short or
repeats a slice of it. A worker serves many files; one that crashes or hangs is replaced and the
file it held is reported.

Usage: python3 -P scripts/mutate_commands.py [--count N] [--seed S] [--workers W] [--keep DIR]
Exit status 1 when anything was found.
"""
import argparse
import json
import os
import random
import resource
import select
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# The worker: one JSON line per file on standard input, one JSON line of results back. It limits
# its own address space so a file that makes it allocate gigabytes fails instead of the machine.
WORKER = r"""
import contextlib, io, json, os, resource, sys, time, traceback
resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))
from vxq import cli

def peak_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))

for line in sys.stdin:
    job = json.loads(line)
    path, scratch = job["path"], job["scratch"]
    results = []
    for name, argv in (("info", ["info", path]), ("frames", ["info", path, "--frames"]),
                       ("export", ["export", path, os.path.join(scratch, "out.ome.tif"), "--overwrite", "--quiet"]),
                       ("preview", ["preview", path, os.path.join(scratch, "out.png"), "--size", "64"])):
        err = io.StringIO()
        start = time.perf_counter()
        try:
            with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(err):
                status = cli.main(argv)
        except BaseException:
            status = "traceback"
            err.write(traceback.format_exc())
        results.append({"command": name, "status": status, "seconds": time.perf_counter() - start,
                        "stderr": err.getvalue()[-2000:]})
    print(json.dumps({"results": results, "peak_kib": peak_kib()}), flush=True)
"""


def seeds(folder):
    """Seed files: the fuzz corpora of containers and TIFF files, and a sample container."""
    subprocess.run([sys.executable, "-P", os.path.join(ROOT, "tests", "fuzz", "make_seeds.py"), folder],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run([sys.executable, "-P", "-m", "vxq", "sample", os.path.join(folder, "sample.vxq")], check=True,
                   stdout=subprocess.DEVNULL)
    found = [os.path.join(folder, "sample.vxq")]
    for kind in ("container", "tiff"):
        directory = os.path.join(folder, kind)
        found += [os.path.join(directory, name) for name in sorted(os.listdir(directory))]
    return [(path, open(path, "rb").read()) for path in found]


EXTREMES = [0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFF, 0x10000, 60000, 1 << 24]


def mutate(data, rng):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        choice = rng.random()
        if not data:
            break
        if choice < 0.35:
            for _ in range(rng.randint(1, 8)):
                data[rng.randrange(len(data))] = rng.randrange(256)
        elif choice < 0.7 and len(data) >= 4:
            at = rng.randrange(len(data) - 3)
            data[at:at + 4] = rng.choice(EXTREMES).to_bytes(4, rng.choice(["little", "big"]))
        elif choice < 0.85:
            del data[rng.randrange(len(data)):]
        else:
            at = rng.randrange(len(data))
            piece = data[at:at + rng.randint(1, 256)]
            where = rng.randrange(len(data))
            data[where:where] = piece * rng.randint(1, 4)
    return bytes(data)


class Worker:
    def __init__(self, limit):
        # Standard error goes to a file: a pipe nobody reads would fill and stall the worker.
        self.errors = tempfile.TemporaryFile(mode="w+")
        self.process = subprocess.Popen([sys.executable, "-P", "-c", WORKER.replace("ADDRESS_SPACE", str(limit))],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors,
                                        text=True, bufsize=1)
        self.job = None
        self.started = 0.0

    def error_tail(self):
        self.errors.seek(0)
        return self.errors.read()[-2000:]

    def give(self, job):
        self.job = job
        self.started = time.monotonic()
        self.process.stdin.write(json.dumps(job) + "\n")
        self.process.stdin.flush()

    def stop(self):
        self.process.kill()
        self.process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=20000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds one file may take for all commands")
    parser.add_argument("--memory-mb", type=int, default=4096, help="address space of a worker")
    parser.add_argument("--keep", help="folder to copy every file that found something into")
    args = parser.parse_args()

    rng = random.Random(args.seed)
    scratch_root = tempfile.mkdtemp(prefix="vxq-mutants-")
    base = seeds(os.path.join(scratch_root, "seeds"))
    findings, slow, stats = [], [], {"files": 0, "commands": 0, "done": 0, "refused": 0}
    peak = 0
    workers = [Worker(args.memory_mb << 20) for _ in range(args.workers)]
    pending = list(range(args.count))
    started = time.monotonic()

    def record(job, kind, detail):
        findings.append({"file": job["path"], "seed": job["seed"], "kind": kind, "detail": detail})
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            shutil.copy(job["path"], os.path.join(args.keep, f"{len(findings):05d}-{kind}{job['suffix']}"))

    def assign(worker):
        if not pending:
            worker.job = None
            return
        number = pending.pop()
        name, data = base[number % len(base)]
        suffix = ".tif" if data[:2] in (b"II", b"MM") else ".vxq"
        folder = os.path.join(scratch_root, f"w{workers.index(worker)}")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "mutant" + suffix)
        with open(path, "wb") as file:
            file.write(mutate(data, random.Random(rng.random())))
        worker.give({"path": path, "scratch": folder, "seed": os.path.basename(name), "suffix": suffix})

    for worker in workers:
        assign(worker)
    while any(w.job for w in workers):
        busy = {w.process.stdout: w for w in workers if w.job}
        ready, _, _ = select.select(list(busy), [], [], 1.0)
        for stream in ready:
            worker = busy[stream]
            line = stream.readline()
            if not line:  # the worker died on this file
                worker.process.wait()
                record(worker.job, "crash", f"status {worker.process.returncode}: {worker.error_tail()}")
                workers[workers.index(worker)] = worker = Worker(args.memory_mb << 20)
            else:
                answer = json.loads(line)
                peak = max(peak, answer["peak_kib"])
                stats["files"] += 1
                for result in answer["results"]:
                    stats["commands"] += 1
                    if result["status"] == 0:
                        stats["done"] += 1
                    elif result["status"] == 1:
                        stats["refused"] += 1
                    if result["status"] not in (0, 1) or "Traceback" in result["stderr"]:
                        record(worker.job, f"{result['command']}-status-{result['status']}", result["stderr"])
                    if result["seconds"] > 1.0:
                        slow.append((result["seconds"], result["command"], worker.job["seed"]))
            assign(worker)
        now = time.monotonic()
        for worker in list(workers):
            if worker.job and now - worker.started > args.timeout:
                worker.stop()
                record(worker.job, "timeout", f"more than {args.timeout} s")
                workers[workers.index(worker)] = fresh = Worker(args.memory_mb << 20)
                assign(fresh)
    for worker in workers:
        worker.stop()

    elapsed = time.monotonic() - started
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    print(f"{stats['files']} files, {stats['commands']} commands in {elapsed:.0f} s on {args.workers} workers "
          f"({os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}; {usage.ru_utime:.0f} s CPU): "
          f"{stats['done']} done, {stats['refused']} refused with a message, {len(findings)} findings; "
          f"largest worker peak {peak // 1024} MiB")
    for seconds, command, seed in sorted(slow, reverse=True)[:10]:
        print(f"slow: {command} {seconds:.1f} s (mutant of {seed})")
    for finding in findings[:50]:
        print(f"FINDING {finding['kind']} (mutant of {finding['seed']}):\n{finding['detail']}")
    shutil.rmtree(scratch_root, ignore_errors=True)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
