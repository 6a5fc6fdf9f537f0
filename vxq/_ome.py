"""The OME model of an open file: one OME Image per position (or other loop that is neither
time nor Z), with pixels, channels, instrument, a plane per frame and channel, and the file's
own documents kept as annotations. ``ImageFile.ome_metadata()`` returns it and the OME-TIFF
and OME-Zarr exports write its XML."""

from __future__ import annotations

import importlib.util
import json
import math
import os
import re
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from vxq._acquisition import ChannelAcquisition, channel_acquisitions
from vxq._frametable import RELATIVE_MS, channel_exposures_ms, frame_values, row_starts_us
from vxq._positions import position_label

__all__ = ["ome_model", "ome_xml", "DOCUMENTS_NAMESPACE", "TEXT_NAMESPACE", "LOOPS_NAMESPACE"]

DOCUMENTS_NAMESPACE = "vxq.documents"
TEXT_NAMESPACE = "vxq.textInfo"
# The loops of the images, outermost first: OME has no order of positions against time or Z.
LOOPS_NAMESPACE = "vxq.loops"

_PIXEL_TYPES = {"uint8": "uint8", "uint16": "uint16", "uint32": "uint32", "int8": "int8", "int16": "int16",
                "int32": "int32", "float32": "float", "float64": "double"}

# First flag found wins.
_ACQUISITION_MODES = (
    ("TIRF", "TOTAL_INTERNAL_REFLECTION"), ("multiphoton", "MULTI_PHOTON_MICROSCOPY"),
    ("laserScanConfocal", "LASER_SCANNING_CONFOCAL_MICROSCOPY"), ("spinningDiskConfocal", "SPINNING_DISK_CONFOCAL"),
    ("sweptFieldConfocalSlit", "SWEPT_FIELD_CONFOCAL"), ("sweptFieldConfocalPinhole", "SWEPT_FIELD_CONFOCAL"),
    ("SIM", "STRUCTURED_ILLUMINATION"), ("iSIM", "STRUCTURED_ILLUMINATION"), ("spectral", "SPECTRAL_IMAGING"),
    ("camera", "WIDE_FIELD"),
)
_CONTRAST_METHODS = (("phaseContrast", "PHASE"), ("diContrast", "DIC"), ("fluorescence", "FLUORESCENCE"),
                     ("brightfield", "BRIGHTFIELD"))
_IMMERSION_WORDS = ((r"\boil\b", "OIL"), (r"\bw(ater)?\b|\bwi\b", "WATER"), (r"\bglyc", "GLYCEROL"),
                    (r"\bsil(icone)?\b", "OTHER"), (r"\b(air|dry)\b", "AIR"), (r"\bmulti", "MULTI"))


def _number(value: Any) -> Optional[float]:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    value = float(value)
    return value if math.isfinite(value) else None


def _positive(value: Any) -> Optional[float]:
    value = _number(value)
    return value if value is not None and value > 0 else None


def _channel_entries(image_file: Any) -> List[Dict[str, Any]]:
    metadata = image_file.metadata if isinstance(image_file.metadata, dict) else {}
    return [entry if isinstance(entry, dict) else {} for entry in metadata.get("channels") or ()]


def _part(entry: Dict[str, Any], key: str) -> Dict[str, Any]:
    value = entry.get(key)
    return value if isinstance(value, dict) else {}


def _immersion(objective_name: Optional[str], refractive_index: Optional[float]) -> Optional[str]:
    text = (objective_name or "").lower()
    for pattern, immersion in _IMMERSION_WORDS:
        if re.search(pattern, text):
            return immersion
    if refractive_index is None:
        return None
    for low, high, immersion in ((1.49, 1.53, "OIL"), (1.45, 1.49, "GLYCEROL"), (1.39, 1.42, "OTHER"),
                                 (1.32, 1.34, "WATER"), (0.99, 1.01, "AIR")):
        if low <= refractive_index <= high:
            return immersion
    return None


def _microscope_model(text_info: Any) -> Optional[str]:
    for value in (text_info or {}).values() if isinstance(text_info, dict) else ():
        match = re.search(r"^\s*microscope(?: name| model)?\s*[:=]\s*(.+?)\s*$", str(value), re.I | re.M)
        if match:
            return match.group(1)
    return None


class _Instrument:
    """Objectives, detectors and filters met while building the channels, each listed once."""

    def __init__(self, model: Any, text_info: Any) -> None:
        self.model = model
        self.objectives: Dict[Tuple[Any, ...], Any] = {}
        self.detectors: Dict[Optional[str], Any] = {}
        self.filters: Dict[str, Any] = {}
        microscope = _microscope_model(text_info)
        self.microscope = model.Microscope(model=microscope) if microscope else None

    def objective(self, microscope: Dict[str, Any], optics_text: Optional[str]) -> Optional[Any]:
        name = microscope.get("objectiveName") if isinstance(microscope.get("objectiveName"), str) else None
        magnification = _positive(microscope.get("objectiveMagnification"))
        aperture = _positive(microscope.get("objectiveNumericalAperture"))
        index = _positive(microscope.get("immersionRefractiveIndex"))
        if name is None and magnification is None and aperture is None:
            return None
        key = (name, magnification, aperture, index)
        if key not in self.objectives:
            immersion = _immersion(name or optics_text, index)
            self.objectives[key] = self.model.Objective(
                id=f"Objective:0:{len(self.objectives)}", model=name, nominal_magnification=magnification,
                lens_na=aperture, immersion=getattr(self.model.Objective_Immersion, immersion) if immersion else None)
        return self.objectives[key]

    def detector(self, acquisition: ChannelAcquisition) -> Optional[Any]:
        if acquisition.camera_name is None and acquisition.gain is None and acquisition.binning is None:
            return None
        key = acquisition.camera_name
        if key not in self.detectors:
            self.detectors[key] = self.model.Detector(id=f"Detector:0:{len(self.detectors)}", model=key)
        return self.detectors[key]

    def filter_refs(self, names: Sequence[str]) -> List[Any]:
        refs = []
        for name in names:
            if name not in self.filters:
                self.filters[name] = self.model.Filter(id=f"Filter:0:{len(self.filters)}", model=name)
            refs.append(self.model.FilterRef(id=self.filters[name].id))
        return refs

    def build(self) -> Optional[Any]:
        if not (self.objectives or self.detectors or self.filters or self.microscope):
            return None
        return self.model.Instrument(id="Instrument:0", microscope=self.microscope,
                                     objectives=list(self.objectives.values()),
                                     detectors=list(self.detectors.values()), filters=list(self.filters.values()))


def _modality(model: Any, flags: Sequence[str]) -> Dict[str, Any]:
    found: Dict[str, Any] = {}
    for flag, mode in _ACQUISITION_MODES:
        if flag in flags:
            found["acquisition_mode"] = getattr(model.Channel_AcquisitionMode, mode)
            break
    for flag, method in _CONTRAST_METHODS:
        if flag in flags:
            found["contrast_method"] = getattr(model.Channel_ContrastMethod, method)
            break
    if "multiphoton" in flags:
        found["illumination_type"] = model.Channel_IlluminationType.NON_LINEAR
    elif "fluorescence" in flags:
        found["illumination_type"] = model.Channel_IlluminationType.EPIFLUORESCENCE
    elif {"brightfield", "phaseContrast", "diContrast"} & set(flags):
        found["illumination_type"] = model.Channel_IlluminationType.TRANSMITTED
    return found


def _color(model: Any, color: Any) -> Any:
    from vxq._ngff import channel_rgb, ome_color

    return model.Color(ome_color(channel_rgb(color)))


def _channel(model: Any, instrument: _Instrument, entry: Dict[str, Any], acquisition: ChannelAcquisition,
             image: int, number: int, samples: int, fallback_name: str) -> Any:
    channel = _part(entry, "channel")
    microscope = _part(entry, "microscope")
    flags = [f for f in microscope.get("modalityFlags") or () if isinstance(f, str)]
    fields: Dict[str, Any] = {
        "id": f"Channel:{image}:{number}",
        "name": str(channel.get("name", fallback_name)),
        "samples_per_pixel": samples,
        "color": _color(model, channel.get("colorRGB")),
        "excitation_wavelength": _positive(channel.get("excitationLambdaNm")),
        "emission_wavelength": _positive(channel.get("emissionLambdaNm")),
        "pinhole_size": _positive(microscope.get("pinholeDiameterUm")),
        "fluor": acquisition.probe_name,
        **_modality(model, flags),
    }
    detector = instrument.detector(acquisition)
    if detector is not None:
        binning = None
        if acquisition.binning is not None:
            text = "%gx%g" % acquisition.binning
            binning = next((b for b in model.Binning if b.value == text), model.Binning.OTHER)
        fields["detector_settings"] = model.DetectorSettings(id=detector.id, gain=acquisition.gain, binning=binning,
                                                             zoom=_positive(microscope.get("zoomMagnification")))
    excitation = instrument.filter_refs(acquisition.excitation_filters)
    emission = instrument.filter_refs(acquisition.emission_filters)
    if excitation or emission:
        fields["light_path"] = model.LightPath(excitation_filters=excitation, emission_filters=emission)
    return model.Channel(**{k: v for k, v in fields.items() if v is not None})


def _start(image_file: Any, values: np.ndarray, frames: np.ndarray) -> Any:
    """The acquisition's start as a UTC datetime, as the frame table has it, from the values of
    `frames` (the first frame and those exported)."""
    import datetime

    start, valid = row_starts_us(image_file, values, frames)
    if not valid.any():
        return None
    try:
        epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
        return epoch + datetime.timedelta(microseconds=int(start[np.argmax(valid)]))
    except OverflowError:
        return None


# Time steps whose median gives a time increment the loop does not state: enough to see the
# period, few enough that a file of millions of steps is not read frame by frame for it.
_INCREMENT_STEPS = 1024


def _time_increment_ms(image_file: Any, time_dim: Optional[str], loop_dims: Tuple[str, ...]) -> Optional[float]:
    """The loop's period, else the median step of the frames' times along the first steps of
    the time axis with the other loops at their first step."""
    from vxq._ngff import time_increment_ms as loop_period

    period = loop_period(image_file, time_dim)
    if period is not None or time_dim is None or image_file.sizes.get(time_dim, 1) < 2:
        return period
    frames = []
    for t in range(min(image_file.sizes[time_dim], _INCREMENT_STEPS + 1)):
        try:
            frames.append(image_file.index(**{d: t if d == time_dim else 0 for d in loop_dims}))
        except IndexError:
            continue
    times = frame_values(image_file, np.asarray(frames, dtype=np.uint32))[:, 0, RELATIVE_MS]
    steps = np.diff(times[np.isfinite(times)])
    return float(np.median(steps)) if steps.size and np.median(steps) > 0 else None


def _exported_frames(selection: Any) -> np.ndarray:
    """The frames a selection exports, and the first frame (whose time starts the acquisition),
    in ascending order."""
    frames = {0}
    for position in selection.loop_positions(selection.loop_dims):
        frame = selection.frame_index(position)
        if frame >= 0:
            frames.add(frame)
    return np.fromiter(sorted(frames), dtype=np.uint32, count=len(frames))


def _selected_loops(selection: Any) -> List[Tuple[str, Dict[str, Any]]]:
    """(axis, loop) of every loop axis of `selection`, outermost first: its type, its selected
    count and, for stage positions, the selected points."""
    experiment = selection.file.experiment or []
    dims = tuple(selection.file.dims)
    loops = []
    for dim in selection.loop_dims:
        source = experiment[dims.index(dim)] if dims.index(dim) < len(experiment) else {}
        loop: Dict[str, Any] = {"type": str((source or {}).get("type")), "count": selection.size(dim)}
        parameters = (source or {}).get("parameters") or {}
        points = parameters.get("points")
        if isinstance(points, list) and max(selection.ranges[dim]) < len(points):
            loop["points"] = [points[k] for k in selection.ranges[dim]]
            loop["isSettingZ"] = parameters.get("isSettingZ") is True
        loops.append((dim, loop))
    return loops


def _annotations(model: Any, image_file: Any, selection: Any) -> List[Any]:
    documents = {
        "attributes": image_file.attributes,
        "experiment": image_file.experiment,
        "metadata": image_file.metadata,
        "textInfo": image_file.text_info,
    }
    entries = [model.Map.M(k=key, value=json.dumps(value, ensure_ascii=False)) for key, value in documents.items()]
    annotations = [model.MapAnnotation(id="Annotation:0", namespace=DOCUMENTS_NAMESPACE, value=model.Map(ms=entries))]
    texts = image_file.text_info if isinstance(image_file.text_info, dict) else {}
    if texts:
        annotations.append(model.MapAnnotation(
            id=f"Annotation:{len(annotations)}", namespace=TEXT_NAMESPACE,
            value=model.Map(ms=[model.Map.M(k=str(k), value=str(v)) for k, v in texts.items()])))
    loops = _selected_loops(selection)
    if loops:
        annotations.append(model.MapAnnotation(
            id=f"Annotation:{len(annotations)}", namespace=LOOPS_NAMESPACE,
            value=model.Map(ms=[model.Map.M(k=dim, value=json.dumps(loop, ensure_ascii=False))
                                for dim, loop in loops])))
    return annotations


def _dimension_order(model: Any, stack_dims: Tuple[str, ...], time_dim: Optional[str], z_dim: Optional[str]) -> Any:
    """Channels fastest, then the stack's loops from the innermost: the order the export writes
    the pages in, which is the file's own."""
    if time_dim is not None and z_dim is not None and stack_dims == (z_dim, time_dim):
        return model.Pixels_DimensionOrder.XYCTZ
    return model.Pixels_DimensionOrder.XYCZT


class _Plane(NamedTuple):
    the_t: int
    the_z: int
    the_c: int
    delta_t: Optional[float]
    exposure_time: Optional[float]
    position_x: Optional[float]
    position_y: Optional[float]
    position_z: Optional[float]

    def model(self, model: Any) -> Any:
        # OME counts time in seconds unless told otherwise.
        ms, um = model.UnitsTime.MILLISECOND, model.UnitsLength.MICROMETER
        return model.Plane(the_t=self.the_t, the_z=self.the_z, the_c=self.the_c, delta_t=self.delta_t,
                           delta_t_unit=ms, exposure_time=self.exposure_time, exposure_time_unit=ms,
                           position_x=self.position_x, position_y=self.position_y, position_z=self.position_z,
                           position_x_unit=um, position_y_unit=um, position_z_unit=um)

    def xml(self) -> str:
        """The element as the model's XML writes it."""
        parts = [f'<Plane TheZ="{self.the_z}" TheT="{self.the_t}" TheC="{self.the_c}"']
        for name, value, unit in (("DeltaT", self.delta_t, "ms"), ("ExposureTime", self.exposure_time, "ms"),
                                  ("PositionX", self.position_x, "µm"), ("PositionY", self.position_y, "µm"),
                                  ("PositionZ", self.position_z, "µm")):
            if value is not None:
                parts.append(f'{name}="{value!r}" {name}Unit="{unit}"')
        return " ".join(parts) + "/>"


def ome_model(image_file: Any, selection: Any = None, tiff_data: bool = False) -> Any:
    """The ``ome_types.OME`` model of `image_file`, or of the part `selection` picks. With
    `tiff_data`, each image's planes are mapped to consecutive TIFF pages (channels fastest,
    then the time and Z loops from the innermost), one image after the other, as the OME-TIFF
    export writes them."""
    ome, plane_lists = _model_and_planes(image_file, selection, tiff_data)
    import ome_types.model as model

    # Planes join after the references are linked: that walk over every plane costs seconds
    # on a long file, and planes refer to nothing.
    for image, planes in zip(ome.images, plane_lists):
        image.pixels.planes.extend(plane.model(model) for plane in planes)
    return ome


def _model_and_planes(image_file: Any, selection: Any, tiff_data: bool) -> Tuple[Any, List[List[_Plane]]]:
    """The model without its planes, and each image's planes."""
    try:
        import ome_types.model as model
    except ImportError as error:
        raise ImportError("ome_metadata() needs ome-types: pip install 'vxq[ome]'") from error
    from vxq._ngff import roles
    from vxq._selection import Selection

    selection = selection if selection is not None else Selection(image_file, {})
    time_dim, z_dim, image_dims = roles(selection)
    stack_dims = tuple(d for d in selection.loop_dims if d in (time_dim, z_dim))
    # Only the exported frames' values: a few hundred bytes may declare millions of frames.
    frames = _exported_frames(selection)
    values = frame_values(image_file, frames)
    entries = _channel_entries(image_file)
    acquisitions = channel_acquisitions(image_file._document(4), max(len(entries), image_file.sizes.get("C", 1)))
    exposures = channel_exposures_ms(image_file, len(acquisitions))
    instrument = _Instrument(model, image_file.text_info)
    optics = (image_file.text_info or {}).get("optics") if isinstance(image_file.text_info, dict) else None
    pixel_type = getattr(model.PixelType, _PIXEL_TYPES[image_file.dtype.name].upper())
    significant = image_file.attributes.get("bitsPerComponentSignificant") if isinstance(
        image_file.attributes, dict) else None
    voxel = image_file.voxel_size
    increment = _time_increment_ms(image_file, time_dim, selection.loop_dims)
    # A selection that takes every n-th step of time or Z spaces its planes n steps apart.
    if increment is not None and time_dim is not None:
        increment *= abs(selection.ranges[time_dim].step)
    size_z_um = voxel.z * abs(selection.ranges[z_dim].step) if z_dim and voxel.z is not None else None
    start = _start(image_file, values, frames)
    samples = selection.size("S") if "S" in selection.ranges else 1
    channels = list(selection.ranges["C"])
    size_t = selection.size(time_dim) if time_dim else 1
    size_z = selection.size(z_dim) if z_dim else 1
    annotations = _annotations(model, image_file, selection)
    images = []
    plane_lists = []
    first_ifd = 0
    for number, outer in enumerate(selection.loop_positions(image_dims)):
        channel_models = []
        objective = None
        for j, c in enumerate(channels):
            entry = entries[c] if c < len(entries) else {}
            objective = objective or instrument.objective(_part(entry, "microscope"), optics)
            channel_models.append(_channel(model, instrument, entry, acquisitions[c] if c < len(acquisitions)
                                           else ChannelAcquisition(), number, j, samples, f"C{c}"))
        planes = []
        for inner in selection.loop_positions(stack_dims):
            frame = selection.frame_index({**outer, **inner})
            if frame < 0:
                continue
            t = selection.ranges[time_dim].index(inner[time_dim]) if time_dim else 0
            z = selection.ranges[z_dim].index(inner[z_dim]) if z_dim else 0
            for j, c in enumerate(channels):
                row = values[np.searchsorted(frames, frame), min(c, values.shape[1] - 1)]
                planes.append(_Plane(t, z, j, _number(row[RELATIVE_MS]),
                                     exposures[c] if c < len(exposures) else None,
                                     _number(row[2]), _number(row[3]), _number(row[4])))
        plane_count = size_t * size_z * len(channels)
        pixels: Dict[str, Any] = {
            "id": f"Pixels:{number}", "dimension_order": _dimension_order(model, stack_dims, time_dim, z_dim),
            "type": pixel_type,
            "size_x": selection.size("X"), "size_y": selection.size("Y"), "size_c": len(channels) * samples,
            "size_z": size_z, "size_t": size_t, "channels": channel_models,
            "significant_bits": significant if isinstance(significant, int) and significant > 0 else None,
            "physical_size_x": voxel.x, "physical_size_y": voxel.y,
            "physical_size_z": size_z_um,
            "time_increment": increment,
            "time_increment_unit": model.UnitsTime.MILLISECOND if increment is not None else None,
            "interleaved": True if samples > 1 else None,
        }
        if tiff_data:
            pixels["tiff_data_blocks"] = [model.TiffData(ifd=first_ifd, plane_count=plane_count)]
            first_ifd += plane_count
        else:
            pixels["metadata_only"] = model.MetadataOnly()
        label = position_label(image_file, outer)
        text = image_file.text_info if isinstance(image_file.text_info, dict) else {}
        images.append(model.Image(
            id=f"Image:{number}", name=label or os.path.basename(image_file.path), acquisition_date=start,
            description=text.get("description"),
            objective_settings=model.ObjectiveSettings(
                id=objective.id, refractive_index=_positive(_part(entries[0] if entries else {}, "microscope").get(
                    "immersionRefractiveIndex"))) if objective is not None else None,
            pixels=model.Pixels(**{k: v for k, v in pixels.items() if v is not None}),
            annotation_refs=[model.AnnotationRef(id=a.id) for a in annotations]))
        plane_lists.append(planes)
    built = instrument.build()
    if built is not None:
        for image in images:
            image.instrument_ref = model.InstrumentRef(id=built.id)
    ome = model.OME(images=images, instruments=[built] if built is not None else [],
                    structured_annotations=model.StructuredAnnotations(map_annotations=annotations), creator="vxq")
    return ome, plane_lists


def ome_xml_provider() -> Optional[Callable[[Any, Any], str]]:
    """:func:`ome_xml` for the OME-Zarr layout's OME/METADATA.ome.xml; None without ome-types."""
    # Looked up, not imported: importing ome-types takes longer than opening a file.
    return ome_xml if importlib.util.find_spec("ome_types") is not None else None


def ome_xml(image_file: Any, selection: Any = None, tiff_data: bool = False) -> str:
    """The OME XML text of :func:`ome_model`. The planes are written as text into the XML of
    the rest: as objects, a long file's planes would take several times the text's memory."""
    from ome_types import to_xml

    ome, plane_lists = _model_and_planes(image_file, selection, tiff_data)
    pieces = to_xml(ome).split("</Pixels>")
    if len(pieces) != len(plane_lists) + 1:
        raise RuntimeError("unexpected OME XML layout")
    out = []
    for piece, planes in zip(pieces, plane_lists):
        indent = piece[len(piece.rstrip(" ")):]
        out.append(piece.rstrip(" "))
        out.extend(indent + "  " + plane.xml() + "\n" for plane in planes)
        out.append(indent + "</Pixels>")
    out.append(pieces[-1])
    return "".join(out)
