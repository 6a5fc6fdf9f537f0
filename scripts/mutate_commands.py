#!/usr/bin/env python3
"""Runs mutated containers, TIFF files and manifests through the commands (`vxq info --frames`,
`info --json`, `info --table -`, `export` and `preview`) and reports every
traceback, crash, hang, memory blow-up and exit status other than 0 (done) or 1 (refused with a
message).

Each command runs in a child forked from this process after it has imported vxq: the same code
as the `vxq` command apart from the interpreter's start-up, a fresh process per command. A child
that passes --timeout seconds is killed as a hang, one whose resident memory passes --memory-mb
as a blow-up; the children's peak memory and the slowest commands are reported.

The seeds are the fuzz targets' corpora (tests/fuzz/make_seeds.py) plus a `vxq sample` file;
each mutant flips bytes, overwrites 32-bit fields with extreme values, cuts the file short or
repeats a slice of it. A manifest's frame files (a.tif, b.tif, c.tif) lie beside it.

Usage: nice -n 19 python3 -P scripts/mutate_commands.py [--count N] [--seed S] [--workers W] [--keep DIR]
       [--seed-file FILE ... [--unmutated SHARE]]   (mutants of kept inputs, and the inputs themselves)
Exit status 1 when anything was found.
"""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

# Forked children must not inherit a thread pool's locks in an unknown state.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

from tiffbuilders import image, tiff  # noqa: E402

from vxq import cli  # noqa: E402

# What the commands import on their first use, imported once here so that each child starts
# where a warm `vxq` process would (export, preview and the table pull these in).
# The binding's extension modules too: a child that loaded one from disk while the package was
# being reinstalled mapped a half-written file and died of SIGBUS.
for _module in ("tifffile", "PIL.Image", "pandas", "vxq._export", "vxq._preview", "vxq._frametable",
                "vxq._tiffstack", "vxq._ome", "vxq._sdk.imagefile", "vxq._sdk.latest", "vxq._sdk._native"):
    try:
        __import__(_module)
    except ImportError:
        pass

TRACEBACK = 99  # a child's exit status for an exception that left the command


def commands(path, scratch):
    # `info --frames` prints the summary `info` prints before the frames.
    return (("frames", ["info", path, "--frames"]), ("json", ["info", path, "--json"]),
            ("table", ["info", path, "--table", "-"]),
            ("export", ["export", path, os.path.join(scratch, "out.ome.tif"), "--overwrite", "--quiet"]),
            ("preview", ["preview", path, os.path.join(scratch, "out.png"), "--size", "64"]))


def package_stamp():
    """The newest modification time among the installed package's files: a change during a run
    means crashes may come from files replaced under the children, not from the inputs."""
    import vxq

    root = os.path.dirname(vxq.__file__)
    return max(os.stat(os.path.join(folder, name)).st_mtime_ns
               for folder, _, names in os.walk(root) for name in names)


def given_seeds(paths):
    """Seed files named on the command line (say, inputs kept from an earlier run)."""
    return [(path, os.path.splitext(path)[1].lower(), open(path, "rb").read()) for path in paths]


def seeds(folder):
    """Seed files: the fuzz corpora of containers, TIFF files and manifests, and a sample container."""
    subprocess.run([sys.executable, "-P", os.path.join(ROOT, "tests", "fuzz", "make_seeds.py"), folder],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run([sys.executable, "-P", "-m", "vxq", "sample", os.path.join(folder, "sample.vxq")], check=True,
                   stdout=subprocess.DEVNULL)
    found = [(os.path.join(folder, "sample.vxq"), ".vxq")]
    for kind, suffix in (("container", ".vxq"), ("tiff", ".tif"), ("manifest", ".json")):
        directory = os.path.join(folder, kind)
        found += [(os.path.join(directory, name), suffix) for name in sorted(os.listdir(directory))]
    return [(path, suffix, open(path, "rb").read()) for path, suffix in found]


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


def frame_files(folder):
    """The frame files the manifest seeds name: 4 x 3 16-bit TIFF files."""
    for index, name in enumerate(("a.tif", "b.tif", "c.tif")):
        pixels = bytes((index * 40 + i) % 256 for i in range(24))
        with open(os.path.join(folder, name), "wb") as file:
            file.write(tiff([image(4, 3, 16, strips=[pixels])]))


def run_child(argv, stderr_path):
    """In the forked child: the command with its output to nowhere and its errors to a file."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        errors = os.open(stderr_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.dup2(devnull, 1)
        os.dup2(errors, 2)
        sys.stdout = open(1, "w", closefd=False)
        sys.stderr = open(2, "w", closefd=False)
        try:
            status = cli.main(argv)
        except SystemExit as stop:
            status = stop.code if isinstance(stop.code, int) else 2
        except BaseException:
            traceback.print_exc()
            status = TRACEBACK
        sys.stdout.flush()
        sys.stderr.flush()
    except BaseException:
        status = TRACEBACK
    os._exit(status if isinstance(status, int) and 0 <= status < 256 else TRACEBACK)


def resident_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            return next((int(line.split()[1]) for line in status if line.startswith("VmRSS:")), 0)
    except OSError:
        return 0


class Slot:
    """One child at a time: the file's commands one after the other."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        frame_files(folder)
        self.job = None
        self.queue = []
        self.pid = 0
        self.command = None
        self.started = 0.0
        self.peak = 0

    def start_next(self):
        self.command, argv = self.queue.pop(0)
        self.started = time.monotonic()
        self.peak = 0
        pid = os.fork()
        if pid == 0:
            run_child(argv, os.path.join(self.folder, "stderr"))
        self.pid = pid

    def stderr(self):
        try:
            with open(os.path.join(self.folder, "stderr"), errors="replace") as file:
                return file.read()[-3000:]
        except OSError:
            return ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=20000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--workers", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds one command may take")
    parser.add_argument("--memory-mb", type=int, default=2048, help="resident memory one command may take")
    parser.add_argument("--keep", help="folder to copy every file that found something into")
    parser.add_argument("--seed-file", action="append", default=[],
                        help="mutate this file (.vxq, .tif or .json) instead of the fuzz corpora; may be repeated")
    parser.add_argument("--unmutated", type=float, default=0.0,
                        help="share of runs that take a seed file as it is (to repeat a kept input)")
    args = parser.parse_args()

    rng = random.Random(args.seed)
    scratch_root = tempfile.mkdtemp(prefix="vxq-mutants-")
    base = given_seeds(args.seed_file) if args.seed_file else seeds(os.path.join(scratch_root, "seeds"))
    stamp = package_stamp()
    baseline = resident_kib(os.getpid())
    findings, slow = [], []
    stats = {"files": 0, "commands": 0, "done": 0, "refused": 0, "over 256 MiB": 0}
    peak = 0
    slots = [Slot(os.path.join(scratch_root, f"w{i}")) for i in range(args.workers)]
    pending = list(range(args.count))
    started = time.monotonic()

    def record(slot, kind, detail):
        findings.append({"seed": slot.job["seed"], "kind": f"{slot.command}-{kind}", "detail": detail})
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            shutil.copy(slot.job["path"], os.path.join(args.keep, f"{len(findings):05d}-{kind}{slot.job['suffix']}"))

    def assign(slot):
        if not pending:
            slot.job = None
            return
        number = pending.pop()
        name, suffix, data = base[number % len(base)]
        path = os.path.join(slot.folder, "mutant" + suffix)
        chooser = random.Random(rng.random())
        unmutated = args.unmutated > 0 and chooser.random() < args.unmutated
        with open(path, "wb") as file:
            file.write(data if unmutated else mutate(data, chooser))
        slot.job = {"path": path, "seed": os.path.basename(name), "suffix": suffix}
        slot.queue = list(commands(path, slot.folder))
        stats["files"] += 1
        slot.start_next()

    def finished(slot, status, rusage):
        stats["commands"] += 1
        seconds = time.monotonic() - slot.started
        nonlocal peak
        used = max(slot.peak, rusage.ru_maxrss) - baseline
        peak = max(peak, used)
        if used > 256 << 10:
            stats["over 256 MiB"] += 1
        text = slot.stderr()
        if os.WIFSIGNALED(status):
            changed = " (the installed vxq package changed during the run)" if package_stamp() != stamp else ""
            record(slot, "crash", f"signal {os.WTERMSIG(status)}{changed}: {text}")
        else:
            code = os.WEXITSTATUS(status)
            if code == 0:
                stats["done"] += 1
            elif code == 1:
                stats["refused"] += 1
            if code not in (0, 1) or "Traceback" in text:
                record(slot, f"status-{code}", text)
        if seconds > 1.0:
            slow.append((seconds, slot.command, slot.job["seed"]))

    def next_command(slot):
        if slot.queue:
            slot.start_next()
        else:
            assign(slot)

    for slot in slots:
        assign(slot)
    while any(slot.job for slot in slots):
        time.sleep(0.005)
        for slot in slots:
            if not slot.job:
                continue
            pid, status, rusage = os.wait4(slot.pid, os.WNOHANG)
            if pid:
                finished(slot, status, rusage)
                next_command(slot)
                continue
            slot.peak = max(slot.peak, resident_kib(slot.pid))
            over_time = time.monotonic() - slot.started > args.timeout
            over_memory = slot.peak - baseline > args.memory_mb << 10
            if over_time or over_memory:
                os.kill(slot.pid, signal.SIGKILL)
                os.wait4(slot.pid, 0)
                stats["commands"] += 1
                record(slot, "hang" if over_time else "memory",
                       f"more than {args.timeout} s" if over_time else f"more than {args.memory_mb} MiB resident")
                next_command(slot)

    elapsed = time.monotonic() - started
    print(f"{stats['files']} files, {stats['commands']} commands in {elapsed:.0f} s on {args.workers} workers "
          f"({os.cpu_count()} CPUs, load {os.getloadavg()[0]:.1f}): {stats['done']} done, {stats['refused']} "
          f"refused with a message, {len(findings)} findings; largest child peak {peak // 1024} MiB above the "
          f"parent's {baseline // 1024} MiB, {stats['over 256 MiB']} commands above 256 MiB")
    for seconds, command, seed in sorted(slow, reverse=True)[:10]:
        print(f"slow: {command} {seconds:.1f} s (mutant of {seed})")
    print(f"{len(slow)} commands over 1 s")
    for finding in findings[:50]:
        print(f"FINDING {finding['kind']} (mutant of {finding['seed']}):\n{finding['detail']}")
    shutil.rmtree(scratch_root, ignore_errors=True)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
