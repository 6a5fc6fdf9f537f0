"""The OME model of a file (ImageFile.ome_metadata), the OME-TIFF export that writes it, the
bioio plugin's OME metadata, and the per-frame table."""
import datetime
import json
import math
import re
import struct
import subprocess
import sys

import numpy as np
import pytest
from containers import attributes_dic, frame_pixels, item, level, metadata_dic, write

import vxq

ome_types = pytest.importorskip("ome_types")
tifffile = pytest.importorskip("tifffile")

TIME, XY, ZSTACK = 1, 2, 4
START_JULIAN_DAY = 2460000.25  # 2023-02-24T18:00:00 UTC


def line_spectrum(nm):
    return {"bPoints_bol": False, "uiCount_u32": 1,
            "pPoint_dic": {item(0): {"eType_u32": 4, "dWavelength_dbl": float(nm), "dTValue_dbl": 1.0}}}


def plane(name, color, excitation, emission, mask, components=1):
    filters = {item(0): {"m_sName_str": f"{name} exciter", "m_ePlacement_u32": 1,
                         "m_ExcitationSpectrum_dic": line_spectrum(excitation)},
               item(1): {"m_sName_str": f"{name} emitter", "m_ePlacement_u32": 2,
                         "m_EmissionSpectrum_dic": line_spectrum(emission)}}
    return {"sDescription_str": name, "uiCompCount_u32": components, "uiColor_u32": color,
            "uiModalityMask_u64": mask, "uiSampleIndex_u32": 0,
            "pFluorescentProbe_dic": {"m_sName_str": f"{name} probe", "m_ExcitationSpectrum_dic": line_spectrum(
                excitation), "m_EmissionSpectrum_dic": line_spectrum(emission)},
            "pFilterPath_dic": {"m_pFilter_dic": filters}}


def rich_metadata(planes, exposures):
    settings = {item(i): {"dExposureTime_dbl": e, "pCameraSetting_dic": {
        "sCameraName_str": "Cam 4000", "dGain_dbl": 2.5, "dCamBinningX_dbl": 2.0, "dCamBinningY_dbl": 2.0}}
        for i, e in enumerate(exposures)}
    for i, p in enumerate(planes):
        p["uiSampleIndex_u32"] = i
    return {"dCalibration_dbl": 0.25, "bCalibrated_bol": True, "wsObjectiveName_str": "Plan Apo 60x Oil",
            "dObjectiveMag_dbl": 60.0, "dObjectiveNA_dbl": 1.4, "dRefractIndex1_dbl": 1.515,
            "dTimeAbsolute_dbl": START_JULIAN_DAY, "dXPos_dbl": 10.0, "dYPos_dbl": 20.0, "dZPos_dbl": 100.0,
            "dPinholeRadius_dbl": 25.0,
            "sPicturePlanes_dic": {"uiCount_u32": len(planes), "sPlaneNew_dic": {item(i): p for i, p in
                                                                                   enumerate(planes)},
                                   "sSampleSetting_dic": settings}}


TEXT = {"TextInfoItem_5_str": "two colours", "TextInfoItem_13_str": "Plan Apo 60x Oil",
        "TextInfoItem_6_str": "Microscope: Upright 9\nCamera: Cam 4000"}


def times_chunk(count, step=250.0):
    return [("CustomData|AcqTimesCache!", struct.pack("<%dd" % count, *(step * i for i in range(count))))]


@pytest.fixture
def timelapse(tmp_path):
    """T=3 over Z=2 (0.5 µm steps), two fluorescence channels (confocal and wide field),
    8 x 6 16-bit pixels, frame times 250 ms apart."""
    planes = [plane("DAPI", 0xFF0000, 405, 450, 0x201), plane("GFP", 0x00FF00, 488, 525, 0x101)]
    experiment = level(TIME, 3, level(ZSTACK, 2, dZStep_dbl=0.5, dZLow_dbl=0.0, dZHigh_dbl=0.5), dPeriod_dbl=500.0)
    return write(tmp_path / "timelapse.vxq", attributes_dic(8, 6, components=2, frames=6), experiment=experiment,
                 metadata=rich_metadata(planes, [100.0, 20.0]), text=TEXT,
                 frames=[frame_pixels(i, 8, 6, 2) for i in range(6)], chunks=times_chunk(6))


@pytest.fixture
def positions(tmp_path):
    """Two stage positions, each with Z=3 (1 µm steps), one channel."""
    points = {item(i): {"dPosX_dbl": x, "dPosY_dbl": y, "dPosZ_dbl": 0.0} for i, (x, y) in
              enumerate([(1000.0, 2000.0), (1500.0, 2500.0)])}
    experiment = level(XY, 2, level(ZSTACK, 3, dZStep_dbl=1.0, dZLow_dbl=0.0, dZHigh_dbl=2.0),
                       Points_dic=points)
    metadata = rich_metadata([plane("mCherry", 0x0000FF, 561, 610, 0x101)], [50.0])
    return write(tmp_path / "positions.vxq", attributes_dic(5, 4, components=1, frames=6), experiment=experiment,
                 metadata=metadata, text=TEXT, frames=[frame_pixels(i, 5, 4) for i in range(6)],
                 chunks=times_chunk(6))


@pytest.fixture
def rgb(tmp_path):
    return write(tmp_path / "rgb.vxq", attributes_dic(6, 4, components=3, bits=8, frames=1),
                 metadata=metadata_dic(["Brightfield"], components=3), frames=[frame_pixels(0, 6, 4, 3, "u1")])


def validated(model):
    xml = ome_types.to_xml(model)
    ome_types.validate_xml(xml)
    return xml


def frame_documents(f):
    return [f.frame_metadata(i) for i in range(f.frame_count)]


def expected_planes(f, frames):
    """(T, Z, C, DeltaT, PositionX, PositionY, PositionZ) of every frame and channel, from the
    per-frame documents."""
    rows = []
    for index in frames:
        loops = f.loop_indexes(index)
        for c, entry in enumerate(f.frame_metadata(index)["channels"]):
            stage = entry["position"]["stagePositionUm"]
            rows.append((loops.get("T", 0), loops.get("Z", 0), c, entry["time"]["relativeTimeMs"], *stage))
    return sorted(rows)


def model_planes(image):
    return sorted((p.the_t, p.the_z, p.the_c, p.delta_t, p.position_x, p.position_y, p.position_z)
                  for p in image.pixels.planes)


def test_model_of_a_time_lapse_with_z_and_two_channels(timelapse):
    with vxq.ImageFile(timelapse) as f:
        model = f.ome_metadata()
        validated(model)
        [image] = model.images
        pixels = image.pixels
        assert (pixels.size_x, pixels.size_y, pixels.size_z, pixels.size_c, pixels.size_t) == (8, 6, 2, 2, 3)
        assert pixels.type.value == "uint16" and pixels.significant_bits == 16
        assert pixels.dimension_order.value == "XYCZT"
        assert (pixels.physical_size_x, pixels.physical_size_y, pixels.physical_size_z) == (0.25, 0.25, 0.5)
        assert pixels.time_increment == 500.0 and pixels.time_increment_unit.value == "ms"
        dapi, gfp = pixels.channels
        assert (dapi.name, gfp.name) == ("DAPI", "GFP")
        assert dapi.color.as_rgb_tuple() == (0, 0, 255) and gfp.color.as_rgb_tuple() == (0, 255, 0)
        assert (dapi.excitation_wavelength, dapi.emission_wavelength) == (405.0, 450.0)
        assert (gfp.excitation_wavelength, gfp.emission_wavelength) == (488.0, 525.0)
        assert dapi.acquisition_mode.value == "LaserScanningConfocalMicroscopy"
        assert gfp.acquisition_mode.value == "WideField"
        assert dapi.contrast_method.value == "Fluorescence" and dapi.illumination_type.value == "Epifluorescence"
        assert dapi.fluor == "DAPI probe" and dapi.pinhole_size == 50.0
        [instrument] = model.instruments
        [objective] = instrument.objectives
        assert (objective.model, objective.nominal_magnification, objective.lens_na) == ("Plan Apo 60x Oil", 60.0,
                                                                                          1.4)
        assert objective.immersion.value == "Oil"
        assert image.objective_settings.id == objective.id and image.objective_settings.refractive_index == 1.515
        assert instrument.microscope.model == "Upright 9"
        [detector] = instrument.detectors
        assert detector.model == "Cam 4000"
        assert dapi.detector_settings.id == detector.id and dapi.detector_settings.gain == 2.5
        assert dapi.detector_settings.binning.value == "2x2"
        filters = {flt.id: flt.model for flt in instrument.filters}
        assert [filters[r.id] for r in dapi.light_path.excitation_filters] == ["DAPI exciter"]
        assert [filters[r.id] for r in gfp.light_path.emission_filters] == ["GFP emitter"]
        # A plane per frame and channel, as the frame documents say.
        assert model_planes(image) == expected_planes(f, range(f.frame_count))
        assert len(pixels.planes) == 12
        assert {(p.delta_t_unit.value, p.exposure_time_unit.value) for p in pixels.planes} == {("ms", "ms")}
        assert {(p.the_c, p.exposure_time) for p in pixels.planes} == {(0, 100.0), (1, 20.0)}
        assert image.acquisition_date.isoformat() == "2023-02-24T18:00:00+00:00"
        assert image.description == "two colours"
        documents = {m.k: json.loads(m.value) for m in model.structured_annotations.map_annotations[0].value.ms}
        assert documents == {"attributes": f.attributes, "experiment": f.experiment, "metadata": f.metadata,
                             "textInfo": f.text_info}


def test_positions_become_images(positions):
    with vxq.ImageFile(positions) as f:
        assert f.dims[:2] == ("P", "Z")
        model = f.ome_metadata()
        validated(model)
        assert [image.name for image in model.images] == ["P0", "P1"]
        for p, image in enumerate(model.images):
            assert (image.pixels.size_z, image.pixels.size_t, image.pixels.size_c) == (3, 1, 1)
            frames = [i for i in range(f.frame_count) if f.loop_indexes(i)["P"] == p]
            assert model_planes(image) == expected_planes(f, frames)
        assert {p.position_x for p in model.images[1].pixels.planes} == {1500.0}
        assert len({image.pixels.id for image in model.images}) == 2


def test_rgb_tiff_and_manifest_models_are_valid(rgb, tmp_path):
    with vxq.ImageFile(rgb) as f:
        model = f.ome_metadata()
        validated(model)
        pixels = model.images[0].pixels
        assert pixels.size_c == 3 and pixels.interleaved and pixels.type.value == "uint8"
        [channel] = pixels.channels
        assert channel.samples_per_pixel == 3 and channel.name == "Brightfield"
        assert len(pixels.planes) == 1
    # A TIFF with the private tags: a time loop of 2 frames, 40 ms apart.
    import tiffbuilders as tb

    directories = [tb.image(6, 4, 8, strips=[bytes(range(24))]) for _ in range(2)]
    times = np.array([0.0, 40.0], dtype="<f8").tobytes()
    directories[-1]["tags"][tb.KIV_DATA] = (tb.BYTE, tb.flat_blob([("ExperimentTiffV1_0", tb.lite_time_loop(2)),
                                                                    ("AcqTimesCache", times)]))
    (tmp_path / "private.tif").write_bytes(tb.tiff(directories))
    with vxq.ImageFile(tmp_path / "private.tif") as f:
        model = f.ome_metadata()
        validated(model)
        assert model.images[0].pixels.size_t == 2
        assert [p.delta_t for p in model.images[0].pixels.planes] == [0.0, 40.0]
    # A manifest of three TIFF frames.
    for i in range(3):
        tifffile.imwrite(tmp_path / f"frame{i}.tif", np.full((4, 5), i, np.uint16))
    attributes = {"widthPx": 5, "heightPx": 4, "componentCount": 1, "bitsPerComponentInMemory": 16,
                  "bitsPerComponentSignificant": 16, "sequenceCount": 3}
    manifest = {"attributes": attributes, "frames": [{"files": [f"frame{i}.tif"]} for i in range(3)]}
    (tmp_path / "set.json").write_text(json.dumps(manifest))
    with vxq.ImageFile(tmp_path / "set.json") as f:
        model = f.ome_metadata()
        validated(model)
        assert model.images[0].pixels.size_t == 3 and len(model.images[0].pixels.planes) == 3


def run(*args):
    return subprocess.run([sys.executable, "-P", "-m", "vxq", *map(str, args)], capture_output=True, text=True,
                          timeout=300)


def test_exported_ome_tiff_carries_the_model(timelapse, positions, tmp_path):
    for source, name in ((timelapse, "t.ome.tif"), (positions, "p.ome.tif")):
        out = tmp_path / name
        result = run("export", source, out)
        assert result.returncode == 0, result.stderr
        with tifffile.TiffFile(out) as tif, vxq.ImageFile(source) as f:
            ome_types.validate_xml(tif.ome_metadata)
            written = ome_types.from_xml(tif.ome_metadata)
            model = f.ome_metadata()
            assert written.instruments == model.instruments
            for exported, own in zip(written.images, model.images, strict=True):
                assert exported.pixels.planes == own.pixels.planes
                assert exported.pixels.channels == own.pixels.channels
            assert len(tif.series) == len(model.images)
            image = written.images[0].pixels
            assert (image.physical_size_x, image.physical_size_y) == (0.25, 0.25)
            # Pixels sit where the TiffData says: channels fastest, then Z, then T.
            data = f.asarray()
            expected = np.moveaxis(data, -1, 2) if "T" in f.dims else np.moveaxis(data[1], -1, 1)
            stack = tif.series[0 if "T" in f.dims else 1].asarray()
            np.testing.assert_array_equal(stack.reshape(expected.shape), expected)
        # read back, the exported file's table is the source's, exposures (from the planes) included
        with vxq.ImageFile(out) as back, vxq.ImageFile(source) as f:
            pandas_testing = pytest.importorskip("pandas.testing")
            pandas_testing.assert_frame_equal(back.frame_table(), f.frame_table())


def test_exported_selection_maps_its_own_planes(timelapse, tmp_path):
    out = tmp_path / "part.ome.tif"
    result = run("export", timelapse, out, "--index", "T=1:3,C=1")
    assert result.returncode == 0, result.stderr
    with tifffile.TiffFile(out) as tif:
        written = ome_types.from_xml(tif.ome_metadata)
        pixels = written.images[0].pixels
        assert (pixels.size_t, pixels.size_c, len(pixels.planes)) == (2, 1, 4)
        assert [c.name for c in pixels.channels] == ["GFP"]
        assert sorted({p.delta_t for p in pixels.planes}) == [500.0, 750.0, 1000.0, 1250.0]
        assert pixels.tiff_data_blocks[0].plane_count == len(tif.pages) == 4


@pytest.mark.parametrize("name", ["every-other.ome.tif", "every-other.ome.zarr"])
def test_every_other_step_doubles_the_spacing(timelapse, tmp_path, name):
    # timelapse: T=3 at 500 ms, Z=2 at 0.5 µm; every other time point and plane
    out = tmp_path / name
    result = run("export", timelapse, out, "--index", "T=0:3:2,Z=0:2:2")
    assert result.returncode == 0, result.stderr
    if name.endswith(".zarr"):
        zarr = pytest.importorskip("zarr")
        scale = zarr.open_group(str(out), mode="r").attrs["ome"]["multiscales"][0]["datasets"][0][
            "coordinateTransformations"][0]["scale"]
        assert scale[:3] == [1000.0, 1.0, 1.0]
        xml = (out / "OME" / "METADATA.ome.xml").read_text(encoding="utf-8")
    else:
        with tifffile.TiffFile(out) as tif:
            xml = tif.ome_metadata
    pixels = ome_types.from_xml(xml).images[0].pixels
    assert (pixels.size_t, pixels.size_z, pixels.time_increment, pixels.physical_size_z) == (2, 1, 1000.0, 1.0)


def test_bioio_standard_metadata(timelapse):
    bioio = pytest.importorskip("bioio")
    metadata = bioio.BioImage(timelapse).standard_metadata
    assert metadata.objective == "60x/1.4Oil"
    assert (metadata.pixel_size_x, metadata.pixel_size_y, metadata.pixel_size_z) == (0.25, 0.25, 0.5)
    # The last time point's plane says 1000 ms after the first: 500 ms per step.
    assert metadata.timelapse_interval.total_seconds() == 0.5
    assert metadata.binning == "2x2"
    assert metadata.imaging_datetime.isoformat() == "2023-02-24T18:00:00+00:00"


def test_frame_table_rows_equal_the_frame_documents(timelapse, positions, tmp_path):
    for source in (timelapse, positions):
        with vxq.ImageFile(source) as f:
            table = f.frame_table()
            assert len(table) == f.frame_count * len(f.channel_names)
            rows = iter(table.itertuples(index=False))
            for index in range(f.frame_count):
                document = f.frame_metadata(index)
                for entry in document["channels"]:
                    row = next(rows)._asdict()
                    assert row["frame"] == index and row["channel"] == entry["channel"]["name"]
                    assert {d: row[d] for d in f.loop_indexes(index)} == f.loop_indexes(index)
                    assert row["time_ms"] == entry["time"]["relativeTimeMs"]
                    julian = entry["time"]["absoluteJulianDayNumber"]
                    expected = (julian - 2440587.5) * 86400.0
                    assert math.isclose(row["time_utc"].timestamp(), expected, abs_tol=1e-3)
                    stage = entry["position"]["stagePositionUm"]
                    assert (row["stage_x_um"], row["stage_y_um"], row["stage_z_um"]) == tuple(stage)
            assert next(rows, None) is None
    with vxq.ImageFile(timelapse) as f:
        table = f.frame_table()
        assert list(table.columns) == ["frame", "T", "Z", "channel", "time_ms", "time_utc", "stage_x_um",
                                       "stage_y_um", "stage_z_um", "exposure_ms"]
        assert table.groupby("channel", observed=True)["exposure_ms"].first().to_dict() == {"DAPI": 100.0,
                                                                                            "GFP": 20.0}
        assert str(table["time_utc"].iloc[0]) == "2023-02-24 18:00:00+00:00"


EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def julian_day(moment):
    return 2440587.5 + (moment - EPOCH) / datetime.timedelta(days=1)


def timed_file(tmp_path, start_julian_day, relative_ms):
    """A time loop of one frame per relative time, the acquisition started at the Julian day."""
    metadata = metadata_dic(["a"])
    metadata["dTimeAbsolute_dbl"] = start_julian_day
    count = len(relative_ms)
    return write(tmp_path / "t.vxq", attributes_dic(2, 2, frames=count), experiment=level(TIME, count),
                 metadata=metadata, frames=[frame_pixels(i, 2, 2) for i in range(count)],
                 chunks=[("CustomData|AcqTimesCache!", struct.pack("<%dd" % count, *relative_ms))])


@pytest.mark.parametrize("start, relative_ms", [
    # whole milliseconds after a start with milliseconds: every time exact, none off by float noise
    (datetime.datetime(2023, 2, 24, 18, 0, 0, 123000, tzinfo=datetime.timezone.utc), [0.0, 250.0, 1000.6, 3001.8]),
    # sub-millisecond relative times are kept to the microsecond
    (datetime.datetime(2031, 7, 1, 0, 0, 59, 999000, tzinfo=datetime.timezone.utc), [0.001, 0.5, 2.25, 172800000.75]),
    (datetime.datetime(1968, 5, 23, 12, 0, 0, 7000, tzinfo=datetime.timezone.utc), [0.0, 16.0, 33.0]),
])
def test_frame_table_absolute_times_are_exact(tmp_path, start, relative_ms):
    with vxq.ImageFile(timed_file(tmp_path, julian_day(start), relative_ms)) as f:
        table = f.frame_table()
        model = f.ome_metadata()
    expected = [start + datetime.timedelta(microseconds=round(ms * 1000)) for ms in relative_ms]
    assert list(table["time_utc"]) == expected
    text = table[["time_utc"]].to_csv(index=False).splitlines()[1:]
    # written to the microsecond at most, and exactly
    assert all(re.fullmatch(r"[-\d]{10} [:\d]{8}(\.\d{1,6})?\+00:00", t) for t in text), text
    assert [datetime.datetime.fromisoformat(t) for t in text] == expected
    assert model.images[0].acquisition_date == start


@pytest.mark.parametrize("index, increment", [
    ({}, 250.0), ({"T": slice(1, 5, 2)}, 500.0), ({"T": slice(3, 4)}, 250.0), ({"T": slice(4, 0, -3)}, 750.0)])
def test_exported_frames_alone_give_start_and_increment(tmp_path, index, increment):
    # A time loop without a period: the increment comes from the frames' times, the start from
    # the first frame's, whichever frames are exported.
    from vxq._ome import _model_and_planes
    from vxq._selection import Selection

    start = datetime.datetime(2024, 5, 6, 7, 8, 9, 10000, tzinfo=datetime.timezone.utc)
    with vxq.ImageFile(timed_file(tmp_path, julian_day(start), [0.0, 250.0, 500.0, 750.0, 1000.0])) as f:
        model, planes = _model_and_planes(f, Selection(f, index), tiff_data=False)
    assert model.images[0].acquisition_date == start
    assert model.images[0].pixels.time_increment == increment
    expected = [250.0 * t for t in range(5)][index.get("T", slice(None))]
    assert [plane.delta_t for plane in planes[0]] == expected


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("start_julian_day, relative_ms, known", [
    (1e300, [0.0, 1.0], [False, False]),  # a start no clock gives
    (1e17, [0.0, 1.0], [False, False]),
    (2460000.5, [1e300, -1e300], [False, False]),  # relative times past any date
    (2460000.5, [9.2e15, 1.0], [False, True]),
])
def test_frame_table_damaged_times_are_not_a_time(tmp_path, start_julian_day, relative_ms, known):
    with vxq.ImageFile(timed_file(tmp_path, start_julian_day, relative_ms)) as f:
        table = f.frame_table()
        validated(f.ome_metadata())
    assert list(table["time_utc"].notna()) == known


def test_frame_table_start_near_half_a_millisecond_does_not_jitter(tmp_path):
    # A start of x.5 ms is not held by a Julian day: every frame must still get the same start.
    start = datetime.datetime(2025, 3, 3, 9, 30, 0, 500, tzinfo=datetime.timezone.utc)
    relative_ms = [37.125 * i for i in range(400)]
    with vxq.ImageFile(timed_file(tmp_path, julian_day(start), relative_ms)) as f:
        table = f.frame_table()
    starts = {moment - datetime.timedelta(microseconds=round(ms * 1000))
              for moment, ms in zip(table["time_utc"], relative_ms)}
    assert len(starts) == 1 and abs(starts.pop() - start) <= datetime.timedelta(milliseconds=1)


def test_frame_table_times_of_an_ome_tiff_keep_its_microseconds(tmp_path):
    from ome_types import model

    start = datetime.datetime(2022, 11, 3, 8, 15, 42, 123456, tzinfo=datetime.timezone.utc)
    deltas = [0.0, 1.000001, 2.5]  # seconds
    ome = model.OME(images=[model.Image(id="Image:0", acquisition_date=start, pixels=model.Pixels(
        id="Pixels:0", dimension_order="XYCZT", type="uint8", size_x=4, size_y=3, size_z=1, size_c=1, size_t=3,
        channels=[model.Channel(id="Channel:0:0", samples_per_pixel=1)],
        tiff_data_blocks=[model.TiffData(ifd=0, plane_count=3)],
        planes=[model.Plane(the_t=t, the_z=0, the_c=0, delta_t=d) for t, d in enumerate(deltas)]))])
    path = tmp_path / "dated.ome.tif"
    tifffile.imwrite(path, np.zeros((3, 3, 4), np.uint8), photometric="minisblack",
                     description=ome_types.to_xml(ome).encode(), metadata=None)
    with vxq.ImageFile(path) as f:
        assert list(f.frame_table()["time_utc"]) == [start + datetime.timedelta(seconds=d) for d in deltas]
        assert f.ome_metadata().images[0].acquisition_date == start


def test_info_writes_the_table(timelapse, tmp_path):
    pandas = pytest.importorskip("pandas")
    for name in ("frames.csv", "frames.parquet"):
        if name.endswith(".parquet"):
            pytest.importorskip("pyarrow")
        out = tmp_path / name
        result = run("info", timelapse, "--table", out)
        assert result.returncode == 0, result.stderr
        read = pandas.read_csv(out) if name.endswith(".csv") else pandas.read_parquet(out)
        with vxq.ImageFile(timelapse) as f:
            expected = f.frame_table()
        assert len(read) == len(expected) == 12
        np.testing.assert_array_equal(read["time_ms"], expected["time_ms"])
        assert list(read["channel"].astype(str)) == list(expected["channel"].astype(str))
    result = run("info", timelapse, "--table", tmp_path / "missing" / "t.csv")
    assert result.returncode == 1 and "missing" in result.stderr


def test_frames_without_times_or_documents(rgb):
    with vxq.ImageFile(rgb) as f:
        table = f.frame_table()
        # No frame time recorded; the absolute time falls back to the file's own, in whole milliseconds.
        assert len(table) == 1 and math.isnan(table["time_ms"][0]) and math.isnan(table["exposure_ms"][0])
        assert table["time_utc"][0].microsecond % 1000 == 0 and table["time_utc"][0].year >= 2024
        model = f.ome_metadata()
        assert model.instruments == [] and model.images[0].pixels.time_increment is None


def test_ome_zarr_carries_wavelengths_and_the_model(timelapse, positions, tmp_path):
    zarr = pytest.importorskip("zarr")
    models = pytest.importorskip("ome_zarr_models")
    for source, name, image_paths in ((timelapse, "t.ome.zarr", [""]), (positions, "p.ome.zarr", ["0", "1"])):
        out = tmp_path / name
        result = run("export", source, out)
        assert result.returncode == 0, result.stderr
        xml = (out / "OME" / "METADATA.ome.xml").read_text(encoding="utf-8")
        ome_types.validate_xml(xml)
        with vxq.ImageFile(source) as f:
            model = f.ome_metadata()
            written = ome_types.from_xml(xml)
            assert [i.pixels.planes for i in written.images] == [i.pixels.planes for i in model.images]
            assert written.instruments == model.instruments
            root = zarr.open_group(out, mode="r")
            for path in image_paths:
                image = root[path] if path else root
                models.open_ome_zarr(image)
                channels = image.attrs["ome"]["omero"]["channels"]
                expected = [(e["channel"].get("emissionLambdaNm"), e["channel"].get("excitationLambdaNm"))
                            for e in f.metadata["channels"]]
                assert [(c.get("emissionWave"), c.get("excitationWave")) for c in channels] == expected
        # The zarr view presents the same document.
        with vxq.ImageFile(source) as f:
            store = f.zarr_store()
            import asyncio

            from zarr.core.buffer import default_buffer_prototype

            data = asyncio.run(store.get("OME/METADATA.ome.xml", default_buffer_prototype()))
            assert ome_types.from_xml(data.to_bytes().decode()).images[0].pixels.planes == \
                model.images[0].pixels.planes
