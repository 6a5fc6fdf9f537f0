"""Runs the examples of README.md and docs/*.md: each python block (through pytest-markdown-docs),
each sh block (here, one command a line) and each c block (a program built against the installed
library named by VXQ_INSTALL_PREFIX and run on sample.vxq) in a fresh directory holding the sample
files the pages name. Loaded with `-p vxq_doc_examples` and this folder on PYTHONPATH."""

from __future__ import annotations

import os
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

# Files the pages use, made once per run and copied into each example's directory.
_SAMPLES = ("sample.vxq", "stack.vxq", "demo.vxq", "frames.vxq", "plain.tif", "stack.tif", "cut.vxq", "set.json",
            "frame0.tif", "frame1.tif", "exported.ome.tif", "notes.vxq", "positions.vxq")


def _vxq(*args: str, cwd: Path) -> None:
    subprocess.run([sys.executable, "-P", "-m", "vxq", *args], cwd=cwd, check=True, capture_output=True)


def _make_samples(folder: Path) -> None:
    import tifffile

    _vxq("sample", "sample.vxq", "--shape", "T=3,Z=2,C=2,Y=48,X=64", cwd=folder)
    _vxq("sample", "positions.vxq", "--shape", "T=2,P=3,C=1,Y=48,X=64", cwd=folder)
    for name in ("stack.vxq", "demo.vxq", "frames.vxq"):
        shutil.copy(folder / "sample.vxq", folder / name)
    ramp = (np.arange(40 * 60, dtype=np.uint16).reshape(40, 60) * 7)
    tifffile.imwrite(folder / "plain.tif", ramp)
    tifffile.imwrite(folder / "stack.tif", np.stack([ramp, ramp[::-1]]))
    data = (folder / "sample.vxq").read_bytes()
    (folder / "cut.vxq").write_bytes(data[: len(data) // 2])
    for i in range(2):
        tifffile.imwrite(folder / f"frame{i}.tif", ramp + i)
    attributes = {"widthPx": 60, "heightPx": 40, "componentCount": 1, "bitsPerComponentInMemory": 16,
                  "bitsPerComponentSignificant": 16, "sequenceCount": 2}
    import json

    (folder / "set.json").write_text(json.dumps(
        {"attributes": attributes, "frames": [{"files": [f"frame{i}.tif"]} for i in range(2)]}))
    _vxq("export", "sample.vxq", "exported.ome.tif", "--quiet", cwd=folder)
    (folder / "notes.vxq").write_text("shopping list: milk, eggs\n")


@pytest.fixture(scope="session")
def _sample_folder(tmp_path_factory: pytest.TempPathFactory) -> Path:
    folder = tmp_path_factory.mktemp("samples")
    _make_samples(folder)
    return folder


@pytest.fixture(autouse=True)
def example_directory(_sample_folder: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """A directory of fresh sample files, made the working directory of the example."""
    for name in _SAMPLES:
        shutil.copy(_sample_folder / name, tmp_path / name)
    monkeypatch.chdir(tmp_path)
    return tmp_path


def pytest_collect_file(file_path: Path, parent: pytest.Collector):
    if parent.config.option.markdowndocs and file_path.suffix == ".md":
        return ShellBlocks.from_parent(parent, path=file_path)
    return None


_REPOSITORY = Path(__file__).resolve().parents[2]


def _fenced_blocks(text: str):
    """(language, first line number, info words, body) of each fenced block."""
    from markdown_it import MarkdownIt

    for token in MarkdownIt("commonmark").parse(text):
        words = token.info.split()
        if token.type == "fence" and token.map and words:
            yield words[0], token.map[0] + 2, words[1:], token.content


class ShellBlocks(pytest.File):
    def collect(self):
        kinds = {"sh": ShellBlock, "bash": ShellBlock, "c": CBlock}
        for language, line, options, body in _fenced_blocks(self.path.read_text(encoding="utf-8")):
            if language in kinds and "notest" not in options:
                yield kinds[language].from_parent(self, name=f"[{language}][line:{line}]", body=body)


class ShellBlock(pytest.Item):
    def __init__(self, *, body: str, **kwargs):
        super().__init__(**kwargs)
        self.body = body
        self._fixtureinfo = self.session._fixturemanager.getfixtureinfo(node=self, func=None, cls=None)
        self.fixturenames = self._fixtureinfo.names_closure

    def setup(self) -> None:
        from _pytest.fixtures import TopRequest

        self.funcargs: dict = {}
        self._request = TopRequest(self, _ispytest=True)  # type: ignore[arg-type]
        self._request._fillfixtures()

    def runtest(self) -> None:
        for command in self.body.splitlines():
            words = shlex.split(command, comments=True)
            if not words:
                continue
            if words[0] != "vxq":
                raise AssertionError(f"only vxq commands run here; mark the block 'notest': {command}")
            result = subprocess.run([sys.executable, "-P", "-m", "vxq", *words[1:]], capture_output=True,
                                    text=True, timeout=300)
            if result.returncode != 0:
                raise AssertionError(f"{command!r} exited {result.returncode}:\n{result.stdout}{result.stderr}")

    def reportinfo(self):
        return self.path, None, self.name


class CBlock(ShellBlock):
    """A C program: built with the installed library's CMake package, then run on sample.vxq."""

    def runtest(self) -> None:
        prefix = os.environ.get("VXQ_INSTALL_PREFIX")
        if not prefix:
            pytest.skip("C examples need VXQ_INSTALL_PREFIX, the prefix of an installed libvxq")
        source = Path("example.c").resolve()
        source.write_text(self.body)
        build = Path("build").resolve()
        for command in (["cmake", "-S", str(_REPOSITORY / "tests" / "install"), "-B", str(build), "-G", "Ninja",
                         f"-DCMAKE_PREFIX_PATH={prefix}", f"-DVXQ_EXAMPLE_SOURCE={source}",
                         "-DCMAKE_C_FLAGS=-Wall -Wextra -Werror"],
                        ["cmake", "--build", str(build)], [str(build / "copy_frame"), "sample.vxq"]):
            result = subprocess.run(command, capture_output=True, text=True, timeout=300)
            if result.returncode != 0:
                raise AssertionError(f"{command} exited {result.returncode}:\n{result.stdout}{result.stderr}")
