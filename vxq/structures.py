"""Typed, immutable records over the JSON documents of an image file.

Every record is built from the document's entries as keyword arguments; keys a
record does not know are ignored, keys a document leaves out are None.
"""

import inspect
from dataclasses import dataclass, fields
from typing import Any, ClassVar, Dict, Optional, Tuple

__all__ = [
    "Attributes", "Metadata", "MetadataContents", "ChannelEntry", "Channel", "Volume", "Microscope",
    "Time", "Position", "FrameMetadata", "TextInfo", "PeriodDiff", "Period", "Point",
    "TimeLoopParameters", "NETimeLoopParameters", "XYPosLoopParameters", "ZStackLoopParameters",
    "_Loop", "TimeLoop", "NETimeLoop", "XYPosLoop", "ZStackLoop",
]


def _tuple(value):
    return tuple(value) if isinstance(value, (list, tuple)) else value


def _record(cls):
    """Frozen dataclass whose constructor drops unknown keyword arguments."""
    cls = dataclass(frozen=True)(cls)
    known = frozenset(f.name for f in fields(cls))
    generated = cls.__init__

    def __init__(self, *args, **kwargs):
        generated(self, *args, **{key: value for key, value in kwargs.items() if key in known})

    __init__.__doc__ = generated.__doc__
    __init__.__signature__ = inspect.signature(generated)
    cls.__init__ = __init__
    return cls


def _set(record, name, value):
    object.__setattr__(record, name, value)


def _build(cls, value):
    """A record of `cls` from a dict, a record unchanged, anything else as it is."""
    if isinstance(value, dict):
        return cls(**value)
    return value


@_record
class Attributes:
    """Frame geometry and storage: the attributes document plus the channel count."""
    widthPx: Optional[int] = None
    widthBytes: Optional[int] = None
    heightPx: Optional[int] = None
    componentCount: Optional[int] = None
    bitsPerComponentInMemory: Optional[int] = None
    bitsPerComponentSignificant: Optional[int] = None
    sequenceCount: Optional[int] = None
    pixelDataType: Optional[str] = None
    tileWidthPx: Optional[int] = None
    tileHeightPx: Optional[int] = None
    compressionType: Optional[str] = None
    compressionLevel: Optional[float] = None
    channelCount: Optional[int] = None


@_record
class Channel:
    index: Optional[int] = None
    name: Optional[str] = None
    colorRGB: Optional[int] = None
    emissionLambdaNm: Optional[float] = None
    excitationLambdaNm: Optional[float] = None


@_record
class Volume:
    voxelCount: Optional[Tuple[int, int, int]] = None
    bitsPerComponentInMemory: Optional[int] = None
    bitsPerComponentSignificant: Optional[int] = None
    componentDataType: Optional[str] = None
    componentCount: Optional[int] = None
    axesInterpretation: Optional[Tuple[str, str, str]] = None
    axesCalibrated: Optional[Tuple[bool, bool, bool]] = None
    axesCalibration: Optional[Tuple[float, float, float]] = None
    componentMinima: Optional[Tuple[float, ...]] = None
    componentMaxima: Optional[Tuple[float, ...]] = None
    cameraTransformationMatrix: Optional[Tuple[float, ...]] = None
    pixelToStageTransformationMatrix: Optional[Tuple[float, ...]] = None

    def __post_init__(self):
        for f in fields(self):
            _set(self, f.name, _tuple(getattr(self, f.name)))


@_record
class Microscope:
    objectiveName: Optional[str] = None
    objectiveMagnification: Optional[float] = None
    objectiveNumericalAperture: Optional[float] = None
    projectiveMagnification: Optional[float] = None
    zoomMagnification: Optional[float] = None
    immersionRefractiveIndex: Optional[float] = None
    pinholeDiameterUm: Optional[float] = None
    modalityFlags: Tuple[str, ...] = ()

    def __post_init__(self):
        _set(self, "modalityFlags", _tuple(self.modalityFlags) if self.modalityFlags is not None else ())


@_record
class Time:
    relativeTimeMs: Optional[float] = None
    absoluteJulianDayNumber: Optional[float] = None
    timerSourceHardware: Optional[str] = None


@_record
class Position:
    stagePositionUm: Optional[Tuple[float, float, float]] = None

    def __post_init__(self):
        _set(self, "stagePositionUm", _tuple(self.stagePositionUm))


@_record
class ChannelEntry:
    """One channel: its own description and the sections it shares with the file."""
    channel: Optional[Channel] = None
    loops: Optional[Dict[str, int]] = None
    volume: Optional[Volume] = None
    microscope: Optional[Microscope] = None
    time: Optional[Time] = None
    position: Optional[Position] = None

    def __post_init__(self):
        _set(self, "channel", _build(Channel, self.channel))
        _set(self, "volume", _build(Volume, self.volume))
        _set(self, "microscope", _build(Microscope, self.microscope))
        _set(self, "time", _build(Time, self.time))
        _set(self, "position", _build(Position, self.position))


@_record
class MetadataContents:
    frameCount: Optional[int] = None
    channelCount: Optional[int] = None


@_record
class Metadata:
    """The metadata document: contents and one entry per channel."""
    contents: Optional[MetadataContents] = None
    channels: Optional[Tuple[ChannelEntry, ...]] = None

    def __post_init__(self):
        _set(self, "contents", _build(MetadataContents, self.contents))
        if isinstance(self.channels, (list, tuple)):
            _set(self, "channels", tuple(_build(ChannelEntry, entry) for entry in self.channels))


@_record
class FrameMetadata(Metadata):
    """Metadata of one frame: channel entries also carry the frame's time and position."""


@_record
class TextInfo:
    imageId: Optional[str] = None
    type: Optional[str] = None
    group: Optional[str] = None
    sampleId: Optional[str] = None
    author: Optional[str] = None
    description: Optional[str] = None
    capturing: Optional[str] = None
    sampling: Optional[str] = None
    location: Optional[str] = None
    date: Optional[str] = None
    conclusion: Optional[str] = None
    info1: Optional[str] = None
    info2: Optional[str] = None
    optics: Optional[str] = None
    appVersion: Optional[str] = None


# --- experiment loops ---------------------------------------------------------------------

@_record
class PeriodDiff:
    min: Optional[float] = None
    max: Optional[float] = None
    avg: Optional[float] = None


@_record
class Period:
    count: Optional[int] = None
    startMs: Optional[float] = None
    periodMs: Optional[float] = None
    durationMs: Optional[float] = None
    periodDiff: Optional[PeriodDiff] = None

    def __post_init__(self):
        _set(self, "periodDiff", _build(PeriodDiff, self.periodDiff))


@_record
class Point:
    stagePositionUm: Optional[Tuple[float, float, float]] = None
    zefOffset: Optional[float] = None
    name: Optional[str] = None

    def __post_init__(self):
        _set(self, "stagePositionUm", _tuple(self.stagePositionUm))


TimeLoopParameters = Period


@_record
class NETimeLoopParameters:
    periods: Tuple[Period, ...] = ()

    def __post_init__(self):
        _set(self, "periods", tuple(_build(Period, p) for p in (self.periods or ())))


@_record
class XYPosLoopParameters:
    points: Tuple[Point, ...] = ()
    isSettingZ: Optional[bool] = None

    def __post_init__(self):
        _set(self, "points", tuple(_build(Point, p) for p in (self.points or ())))


@_record
class ZStackLoopParameters:
    homeIndex: Optional[int] = None
    stepUm: Optional[float] = None
    bottomToTop: Optional[bool] = None
    deviceName: Optional[str] = None


@_record
class _Loop:
    """One experiment loop; `create` picks the record for the loop's type."""
    type: Optional[str] = None
    count: Optional[int] = None
    nestingLevel: Optional[int] = None
    parameters: Any = None

    _parameter_type: ClassVar[Any] = None

    def __post_init__(self):
        if self._parameter_type is not None:
            _set(self, "parameters", _build(self._parameter_type, self.parameters))

    @classmethod
    def create(cls, loop):
        """The typed record of one loop object of the experiment document."""
        if not isinstance(loop, dict):
            raise TypeError(f"a loop must be a JSON object, not {type(loop).__name__}")
        kind = _LOOP_TYPES.get(loop.get("type"), _Loop)
        return kind(**loop)


@_record
class TimeLoop(_Loop):
    _parameter_type = TimeLoopParameters


@_record
class NETimeLoop(_Loop):
    _parameter_type = NETimeLoopParameters


@_record
class XYPosLoop(_Loop):
    _parameter_type = XYPosLoopParameters


@_record
class ZStackLoop(_Loop):
    _parameter_type = ZStackLoopParameters


_LOOP_TYPES = {"TimeLoop": TimeLoop, "NETimeLoop": NETimeLoop, "XYPosLoop": XYPosLoop, "ZStackLoop": ZStackLoop}
