"""Typed records built from the JSON documents."""
import dataclasses

import pytest

from vxq import structures
from vxq.structures import Attributes, Metadata, _Loop


def test_metadata_channels_expose_names_and_calibration():
    record = Metadata(
        contents={"frameCount": 4, "channelCount": 2},
        channels=[
            {"channel": {"index": 0, "name": "DAPI", "emissionLambdaNm": 460.0},
             "volume": {"axesCalibration": [0.5, 0.5, 2.0], "voxelCount": [4, 2, 1]},
             "loops": {"ZStackLoop": 0}, "microscope": {"modalityFlags": ["fluorescence"]}},
            {"channel": {"index": 1, "name": "GFP"}, "volume": {"axesCalibration": [0.5, 0.5, 2.0]}},
        ])
    assert [c.channel.name for c in record.channels] == ["DAPI", "GFP"]
    assert record.channels[0].volume.axesCalibration == (0.5, 0.5, 2.0)
    assert record.contents.channelCount == 2
    assert record.channels[0].microscope.modalityFlags == ("fluorescence",)
    assert record.channels[1].microscope is None
    with pytest.raises(dataclasses.FrozenInstanceError):
        record.channels[0].channel.name = "other"


def test_records_ignore_unknown_keys_and_default_to_none():
    a = Attributes(widthPx=4, heightPx=2, futureKey=1, channelCount=1)
    assert (a.widthPx, a.heightPx, a.widthBytes, a.channelCount) == (4, 2, None, 1)
    assert Metadata().channels is None


@pytest.mark.parametrize("loop, kind, check", [
    ({"type": "TimeLoop", "count": 5, "nestingLevel": 0,
      "parameters": {"periodMs": 100.0, "periodDiff": {"max": 3.5}}},
     structures.TimeLoop, lambda l: l.parameters.periodDiff.max == 3.5 and l.parameters.periodMs == 100.0),
    ({"type": "NETimeLoop", "count": 3, "nestingLevel": 0,
      "parameters": {"periods": [{"count": 1, "periodMs": 1.0}, {"count": 2}]}},
     structures.NETimeLoop, lambda l: [p.count for p in l.parameters.periods] == [1, 2]),
    ({"type": "XYPosLoop", "count": 1, "nestingLevel": 1,
      "parameters": {"points": [{"stagePositionUm": [1.0, 2.0, 0.0], "name": "p1"}], "isSettingZ": False}},
     structures.XYPosLoop, lambda l: l.parameters.points[0].stagePositionUm == (1.0, 2.0, 0.0)),
    ({"type": "ZStackLoop", "count": 7, "nestingLevel": 2,
      "parameters": {"homeIndex": 3, "stepUm": 0.5, "bottomToTop": True}},
     structures.ZStackLoop, lambda l: l.parameters.stepUm == 0.5 and l.parameters.deviceName is None),
    ({"type": "CustomLoop", "count": 2, "nestingLevel": 0}, _Loop, lambda l: l.parameters is None),
])
def test_loop_create_picks_the_record_of_the_type(loop, kind, check):
    record = _Loop.create(loop)
    assert type(record) is kind
    assert (record.type, record.count, record.nestingLevel) == (loop["type"], loop["count"], loop["nestingLevel"])
    assert check(record)


def test_loop_create_refuses_non_objects():
    with pytest.raises(TypeError):
        _Loop.create(["TimeLoop"])
