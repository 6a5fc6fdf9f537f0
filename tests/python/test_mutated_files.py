"""A small sample of the mutated-file run (scripts/mutate_commands.py): containers, TIFF files and
manifests with flipped bytes, extreme 32-bit fields, cuts and repeats go through `vxq info
--frames`, `--json`, `--table -`, `export` and `preview`, each in a forked child, without a
traceback, a crash, a hang or a memory blow-up."""
import os
import subprocess
import sys

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "mutate_commands.py")


def test_mutated_files_through_the_commands():
    result = subprocess.run([sys.executable, "-P", SCRIPT, "--count", "40", "--seed", "7", "--workers", "2",
                             "--timeout", "120"], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "40 files, 200 commands" in result.stdout
