"""Acquisition facts the public documents leave out (camera, exposure, gain, binning, probe and
filter names), read per channel from the file's raw metadata as its planes and sample
settings hold them."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Dict, List, Mapping, Optional, Tuple

__all__ = ["ChannelAcquisition", "channel_acquisitions"]


@dataclass
class ChannelAcquisition:
    camera_name: Optional[str] = None
    exposure_ms: Optional[float] = None
    gain: Optional[float] = None
    binning: Optional[Tuple[float, float]] = None
    probe_name: Optional[str] = None
    optical_config: Optional[str] = None
    excitation_filters: List[str] = field(default_factory=list)
    emission_filters: List[str] = field(default_factory=list)


def _entry(records: Any, index: int) -> Optional[Dict[str, Any]]:
    """Entry `index` of a legacy list, found by its padded or its short name."""
    if not isinstance(records, Mapping):
        return None
    found = records.get("i%010d_dic" % index)
    if found is None:
        found = records.get("a%d_dic" % index)
    return found if isinstance(found, dict) else None


def _positive(value: Any) -> Optional[float]:
    return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) and value > 0 else None


def _text(value: Any) -> Optional[str]:
    return value if isinstance(value, str) and value.strip() else None


def _dict(value: Any) -> Dict[str, Any]:
    return value if isinstance(value, dict) else {}


def _camera_record(record: Any) -> Dict[str, Any]:
    """A camera settings record, directly or as the first record of a list that holds one."""
    if not isinstance(record, dict):
        return {}
    if any(key.startswith(("sCameraName", "dExposure", "dGain", "dCamBinning")) for key in record):
        return record
    for value in record.values():
        if isinstance(value, dict):
            found = _camera_record(value)
            if found:
                return found
    return {}


def _filter_names(plane: Mapping[str, Any]) -> Tuple[List[str], List[str]]:
    filters = _dict(_dict(plane.get("pFilterPath_dic")).get("m_pFilter_dic"))
    excitation: List[str] = []
    emission: List[str] = []
    for key in sorted(filters):
        record = filters[key]
        if not isinstance(record, dict):
            continue
        name = _text(record.get("m_sName_str")) or _text(record.get("m_wcUxName_str"))
        if name is None:
            continue
        if isinstance(record.get("m_ExcitationSpectrum_dic"), dict):
            excitation.append(name)
        if isinstance(record.get("m_EmissionSpectrum_dic"), dict):
            emission.append(name)
    return excitation, emission


def _apply_camera(result: ChannelAcquisition, record: Dict[str, Any]) -> None:
    result.camera_name = result.camera_name or _text(record.get("sCameraName_str"))
    result.exposure_ms = result.exposure_ms or _positive(record.get("dExposure_dbl"))
    result.gain = result.gain or _positive(record.get("dGain_dbl"))
    if result.binning is None:
        x, y = _positive(record.get("dCamBinningX_dbl")), _positive(record.get("dCamBinningY_dbl"))
        if x is not None and y is not None:
            result.binning = (x, y)


def channel_acquisitions(raw: Any, channel_count: int) -> List[ChannelAcquisition]:
    """One record per channel in plane order; fields the file does not state stay None."""
    sections = _dict(raw)
    picture = _dict(sections.get("Metadata_dic"))
    experiment = _dict(sections.get("Experiment_dic"))
    planes_record = _dict(picture.get("sPicturePlanes_dic"))
    planes = planes_record.get("sPlaneNew_dic", planes_record.get("sPlane_dic"))
    settings = planes_record.get("sSampleSetting_dic")
    results = []
    for index in range(channel_count):
        result = ChannelAcquisition()
        plane = _entry(planes, index) or {}
        sample = plane.get("uiSampleIndex_u32", 1)
        setting = _entry(settings, sample if isinstance(sample, int) else 1) or {}
        result.exposure_ms = _positive(setting.get("dExposureTime_dbl"))
        for record in (setting.get("pCameraSetting_dic"), plane.get("sCameraSetting_dic"),
                       picture.get("sCameraSetting_dic")):
            _apply_camera(result, _camera_record(record))
        result.camera_name = result.camera_name or _text(experiment.get("wsCameraName_str"))
        result.probe_name = _text(_dict(plane.get("pFluorescentProbe_dic")).get("m_sName_str"))
        result.optical_config = _text(plane.get("sOpticalConfigName_str"))
        result.excitation_filters, result.emission_filters = _filter_names(plane)
        results.append(result)
    return results
