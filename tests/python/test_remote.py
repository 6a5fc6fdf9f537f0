"""Files kept elsewhere: the same files through s3:// (moto on loopback), http:// (a counting
range server on loopback), memory:// and a local path read the same; the round trips each
operation costs; several threads, a dask.distributed cluster, the xarray backend and the bioio
plugin; failed and dropped requests; credentials kept out of messages."""
import json
import pickle
import subprocess
import sys
import threading

import numpy as np
import pytest
import tiffbuilders as tb
from containers import attributes_dic, frame_pixels, level, metadata_dic, write
from servers import RangeServer, s3_server

import vxq

fsspec = pytest.importorskip("fsspec")
pytest.importorskip("s3fs")
pytest.importorskip("moto")
tifffile = pytest.importorskip("tifffile")

BUCKET = "microscopy"
KEY, SECRET = "AKIDREMOTETEST", "sEcReT-never-echoed"
FILE_KINDS = ("raw.vxq", "zlib.vxq", "private.tif", "plain.tif", "set.json")


def _private_tiff(path):
    rng = np.random.default_rng(3)
    frames = [rng.integers(0, 255, (24, 32), dtype=np.uint8) for _ in range(6)]
    directories = [tb.image(32, 24, 8, strips=[f[:12].tobytes(), f[12:].tobytes()], rows_per_strip=12)
                   for f in frames]
    times = np.array([0.0, 40.0], dtype="<f8").tobytes()
    directories[-1]["tags"][tb.KIV_DATA] = (tb.BYTE, tb.flat_blob([("ExperimentTiffV1_0", tb.lite_time_loop(2)),
                                                                    ("AcqTimesCache", times)]))
    directories[-1]["tags"][tb.KIV_COMP_PLANES] = (tb.DOUBLE, [3.0])
    path.write_bytes(tb.tiff(directories))


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """The files every URL kind serves, made here; the big ones for the request counts."""
    root = tmp_path_factory.mktemp("remote")
    frames = [frame_pixels(i, 40, 30, 2) for i in range(6)]
    experiment = level(1, 3, level(4, 2, dZStep_dbl=0.5), dPeriod_dbl=100.0)
    write(root / "raw.vxq", attributes_dic(40, 30, components=2, frames=6), experiment=experiment,
          metadata=metadata_dic(["DAPI", "GFP"], calibration=0.25), frames=frames)
    write(root / "zlib.vxq", attributes_dic(40, 30, components=2, frames=6, compression=0), experiment=experiment,
          metadata=metadata_dic(["DAPI", "GFP"]), frames=frames)
    _private_tiff(root / "private.tif")
    tifffile.imwrite(root / "plain.tif", frame_pixels(7, 50, 20)[..., 0], photometric="minisblack")
    planes = [frame_pixels(i, 20, 16)[..., 0] for i in range(3)]
    (root / "frames").mkdir()
    for i, plane in enumerate(planes):
        tifffile.imwrite(root / "frames" / f"f{i}.tif", plane, photometric="minisblack")
    attributes = {"widthPx": 20, "heightPx": 16, "componentCount": 1, "bitsPerComponentInMemory": 16,
                  "bitsPerComponentSignificant": 16, "sequenceCount": 3}
    (root / "set.json").write_text(json.dumps(
        {"attributes": attributes, "frames": [{"files": [f"frames/f{i}.tif"]} for i in range(3)]}))
    # 1000 small frames (a map of 1000 entries); one raw 2048 x 2048 16-bit frame.
    write(root / "many.vxq", attributes_dic(16, 16, frames=1000), experiment=level(1, 1000),
          frames=[frame_pixels(i, 16, 16) for i in range(1000)])
    write(root / "big.vxq", attributes_dic(2048, 2048, frames=1), frames=[frame_pixels(1, 2048, 2048)])
    return root


@pytest.fixture(scope="module")
def http(folder):
    with RangeServer(folder) as server:
        yield server


@pytest.fixture(scope="module")
def s3(folder):
    """moto's S3 on loopback holding the folder's files; yields the storage options."""
    with s3_server() as endpoint:
        options = {"key": KEY, "secret": SECRET,
                   "client_kwargs": {"endpoint_url": endpoint, "region_name": "eu-west-1"}}
        fs = fsspec.filesystem("s3", skip_instance_cache=True, **options)
        fs.mkdir(BUCKET)
        for path in folder.rglob("*"):
            if path.is_file():
                fs.put_file(str(path), f"{BUCKET}/{path.relative_to(folder).as_posix()}")
        yield options


@pytest.fixture(scope="module")
def memory(folder):
    fs = fsspec.filesystem("memory")
    for path in folder.rglob("*"):
        if path.is_file():
            fs.pipe_file(f"/remote-test/{path.relative_to(folder).as_posix()}", path.read_bytes())
    yield "memory://remote-test"
    fs.rm("/remote-test", recursive=True)


def _target(kind, name, folder, http, s3, memory):
    """(what to open, storage options) of file `name` through URL kind `kind`."""
    if kind == "local":
        return str(folder / name), None
    if kind == "file-object":
        return open(folder / name, "rb"), None
    if kind == "memory":
        return f"{memory}/{name}", None
    if kind == "http":
        return http.url(name), None
    return f"s3://{BUCKET}/{name}", s3


def _differences(got, expected, path=""):
    """The paths at which two documents differ."""
    if isinstance(got, dict) and isinstance(expected, dict):
        return [d for k in set(got) | set(expected) for d in _differences(got.get(k), expected.get(k), f"{path}/{k}")]
    if isinstance(got, list) and isinstance(expected, list) and len(got) == len(expected):
        return [d for i, (g, e) in enumerate(zip(got, expected)) for d in _differences(g, e, f"{path}[{i}]")]
    return [] if got == expected else [(path, got)]


def _assert_same_documents(got, expected, context):
    """Equal, except the dates that come from the file itself: a local file's status time, the
    object's modification time elsewhere (none over HTTP: 0 there, as for a memory image)."""
    for path, value in _differences(got, expected):
        assert path.endswith("JulianDayNumber") and isinstance(value, float), (context, path)


def _everything(image_file):
    """What the file gives: layout, documents, every frame's metadata and every pixel."""
    return {
        "dims": image_file.dims, "shape": image_file.shape, "dtype": str(image_file.dtype),
        "attributes": image_file.attributes, "metadata": image_file.metadata,
        "experiment": image_file.experiment, "text_info": image_file.text_info,
        "frames": [image_file.frame_metadata(i) for i in range(image_file.frame_count)],
        "loops": [image_file.loop_indexes(i) for i in range(image_file.frame_count)],
        "pixels": image_file.asarray(),
    }


@pytest.mark.parametrize("kind", ["memory", "http", "s3", "file-object"])
def test_every_url_kind_reads_every_file_kind_as_the_local_file(kind, folder, http, s3, memory):
    for name in FILE_KINDS:
        if kind == "file-object" and name == "set.json":
            continue  # a manifest needs a place to find its frame files: refused below
        with vxq.ImageFile(folder / name) as local:
            expected = _everything(local)
        target, options = _target(kind, name, folder, http, s3, memory)
        with vxq.ImageFile(target, storage_options=options) as remote:
            got = _everything(remote)
            region = remote[..., 3:11, 5:17, :] if name != "set.json" else None
        assert np.array_equal(got.pop("pixels"), expected.pop("pixels")), (kind, name)
        _assert_same_documents(got, expected, (kind, name))
        if region is not None:
            assert np.array_equal(region, vxq.imread(folder / name)[..., 3:11, 5:17, :]), (kind, name)
        if hasattr(target, "close"):
            target.close()
    with open(folder / "set.json", "rb") as stream, pytest.raises(OSError, match="frame files"):
        vxq.ImageFile(stream)


def test_round_trips_over_http(folder, http):
    http.reset()
    with vxq.ImageFile(http.url("many.vxq")) as f:
        assert f.frame_count == 1000
        opened = http.count()
        assert opened <= 3, http.requests
        # Documents are cached: asking again costs nothing.
        assert f.metadata == f.metadata and f.attributes["sequenceCount"] == 1000 and f.experiment
        assert http.count() == opened
        for i in (500, 17, 999, 0, 250):
            http.reset()
            assert np.array_equal(f.frame(i), frame_pixels(i, 16, 16))
            assert http.count() <= 1, (i, http.requests)
    with vxq.ImageFile(http.url("big.vxq")) as f:
        http.reset()
        region = f[0:512, 0:512]
        assert np.array_equal(region, frame_pixels(1, 2048, 2048)[0:512, 0:512])
        assert http.count() == 1, http.requests
        http.reset()
        assert np.array_equal(f.frame(0), frame_pixels(1, 2048, 2048))
        gets = http.gets()
        assert len(gets) <= 1, http.requests
    # A TIFF's directories and strips come through blocks, not a request each.
    http.reset()
    with vxq.ImageFile(http.url("private.tif")) as f:
        f.asarray()
    assert http.count() <= 3, http.requests


def test_threads_read_one_remote_file_concurrently(folder, http):
    with vxq.ImageFile(http.url("many.vxq")) as f:
        f.frame(0)  # the pool's first reader is open
        http.reset()
        http.delay = 0.05
        try:
            results = {}

            def read(first):
                for i in range(first, 1000, 97):
                    results[i] = f.frame(i)

            threads = [threading.Thread(target=read, args=(k,)) for k in range(8)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(timeout=120)
        finally:
            http.delay = 0.0
        assert len(results) == sum(len(range(k, 1000, 97)) for k in range(8))
        assert all(np.array_equal(frame, frame_pixels(i, 16, 16)) for i, frame in results.items())
        assert http.most_in_flight >= 2


@pytest.mark.parametrize("fault", ["fail", "drop"])
def test_a_failed_request_raises_oserror_naming_the_url_and_the_file_reads_again(fault, folder, http):
    url = http.url("big.vxq")
    with vxq.ImageFile(url) as f:
        getattr(http, f"{fault}_next")()
        with pytest.raises(OSError, match=url):
            f.frame(0)
        assert np.array_equal(f.frame(0), frame_pixels(1, 2048, 2048))
    # A manifest's frame file behind a failing server: the same.
    with vxq.ImageFile(http.url("set.json")) as f:
        getattr(http, f"{fault}_next")()
        with pytest.raises(OSError, match="set.json|f1.tif"):
            f.frame(1)
        assert np.array_equal(f.frame(1)[..., 0], frame_pixels(1, 20, 16)[..., 0])


def test_missing_objects_and_credentials(folder, http, s3):
    with pytest.raises(FileNotFoundError):
        vxq.ImageFile(http.url("absent.vxq"))
    with pytest.raises(FileNotFoundError):
        vxq.ImageFile(f"s3://{BUCKET}/absent.vxq", storage_options=s3)
    url = f"s3://{BUCKET}/raw.vxq"
    with vxq.ImageFile(url, storage_options=s3) as f:
        assert SECRET not in repr(f) and KEY not in repr(f)
        # Pickles keep the options as given, so that workers can open the file.
        copy = pickle.loads(pickle.dumps(f))
        assert copy.path == url and np.array_equal(copy.frame(3), f.frame(3))
    wrong = dict(s3, secret="not-the-secret-either")
    wrong["client_kwargs"] = {"endpoint_url": f"http://127.0.0.1:{http.port}", "region_name": "eu-west-1"}
    with pytest.raises(OSError) as error:
        vxq.ImageFile(url, storage_options=wrong)
    assert "not-the-secret-either" not in str(error.value)
    # A user name and password in an http URL stay out of the name shown.
    secret_url = http.url("raw.vxq").replace("http://", "http://reader:pa55word@")
    with vxq.ImageFile(secret_url) as f:
        assert "pa55word" not in repr(f)


def test_dask_distributed_xarray_and_bioio_over_s3(folder, s3):
    distributed = pytest.importorskip("distributed")
    xr = pytest.importorskip("xarray")
    url = f"s3://{BUCKET}/raw.vxq"
    expected = vxq.imread(folder / "raw.vxq")
    with vxq.ImageFile(url, storage_options=s3) as f:
        lazy = f.to_dask(chunks={"Y": 16})
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as cluster, distributed.Client(cluster) as client:
            assert np.array_equal(client.compute(lazy).result(), expected)
        assert np.array_equal(f.to_xarray().values, expected)
    array = xr.open_dataarray(url, engine="vxq", storage_options=s3)
    assert np.array_equal(array.values, expected) and array.dims == vxq.ImageFile(folder / "raw.vxq").dims
    bioio = pytest.importorskip("bioio")
    local, remote = bioio.BioImage(folder / "raw.vxq"), bioio.BioImage(url, fs_kwargs=s3)
    assert remote.dims.order == local.dims.order and remote.dims.shape == local.dims.shape
    assert np.array_equal(remote.data, local.data)


def test_commands_read_and_export_urls(folder, s3, tmp_path):
    options = ["--storage-option", f"key={KEY}", "--storage-option", f"secret={SECRET}",
               "--storage-option", "client_kwargs=" + json.dumps(s3["client_kwargs"])]
    url = f"s3://{BUCKET}/raw.vxq"

    def vxq_command(*args):
        result = subprocess.run([sys.executable, "-P", "-m", "vxq", *args], capture_output=True, text=True,
                                timeout=300)
        assert result.returncode == 0, result.stderr
        assert SECRET not in result.stdout + result.stderr
        return result.stdout

    local_info = vxq_command("info", str(folder / "raw.vxq"))
    assert vxq_command("info", url, *options).splitlines()[1:] == local_info.splitlines()[1:]
    vxq_command("preview", url, str(tmp_path / "p.png"), *options)
    assert (tmp_path / "p.png").read_bytes().startswith(b"\x89PNG")
    expected = vxq.imread(folder / "raw.vxq")
    fs = fsspec.filesystem("s3", skip_instance_cache=True, **s3)
    vxq_command("export", url, f"s3://{BUCKET}/out/raw.ome.tif", "--quiet", *options)
    with fs.open(f"{BUCKET}/out/raw.ome.tif", "rb") as stream:
        pages = tifffile.imread(stream)
    assert np.array_equal(pages.reshape(-1), np.moveaxis(expected, -1, 2).reshape(-1))
    vxq_command("export", url, f"s3://{BUCKET}/out/raw.ome.zarr", "--quiet", *options)
    zarr = pytest.importorskip("zarr")
    group = zarr.open_group(zarr.storage.FsspecStore.from_url(f"s3://{BUCKET}/out/raw.ome.zarr",
                                                              storage_options=s3, read_only=True), mode="r")
    assert np.array_equal(np.asarray(group["0"][...]), np.moveaxis(expected, -1, 1))
    # An existing output is kept unless --overwrite.
    result = subprocess.run([sys.executable, "-P", "-m", "vxq", "export", url, f"s3://{BUCKET}/out/raw.ome.zarr",
                             *options], capture_output=True, text=True, timeout=300)
    assert result.returncode != 0 and "exists" in result.stderr
