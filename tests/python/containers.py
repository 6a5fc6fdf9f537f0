"""Container fixtures written by the library's own writer (vxq._sdk._native.write_container)."""
import numpy as np

from vxq._sdk._native import write_container


def item(i):
    return "i%010d_dic" % i


def attributes_dic(width=4, height=3, components=1, bits=16, width_bytes=None, frames=None, compression=2):
    element = 1 if bits <= 8 else 2 if bits <= 16 else 4 if bits <= 32 else 8
    section = {
        "uiWidth_u32": width, "uiHeight_u32": height, "uiComp_u32": components,
        "uiBpcInMemory_u32": bits, "uiBpcSignificant_u32": bits,
        "uiWidthBytes_u32": width_bytes or stride(width, components, element),
        "eCompression_i32": compression, "dCompressionParam_dbl": 0.0,
    }
    if frames:
        section["uiSequenceCount_u32"] = frames
    return section


def stride(width, components, element):
    return -(-(width * components * element) // 4) * 4


def level(kind, count, *children, **parameters):
    """One legacy experiment level: kind 1 time, 2 XY, 4 Z stack, 7 custom."""
    record = {"eType_u32": kind, "uLoopPars_dic": {"uiCount_u32": count, **parameters}}
    if children:
        record["ppNextLevelEx_dic"] = {item(i): child for i, child in enumerate(children)}
        record["uiNextLevelCount_u32"] = len(children)
    return record


def metadata_dic(names=(), components=1, calibration=0.5):
    section = {"dCalibration_dbl": calibration, "bCalibrated_bol": True}
    if names:
        planes = {item(i): {"sDescription_str": name, "uiCompCount_u32": components, "uiColor_u32": 0xFF00}
                  for i, name in enumerate(names)}
        section["sPicturePlanes_dic"] = {"uiCount_u32": len(names), "sPlaneNew_dic": planes}
    return section


def frame_pixels(index, width, height, components=1, dtype="u2"):
    values = np.arange(height * width * components, dtype=np.int64) * 3 + index * 1000
    return (values % (np.iinfo(dtype).max if np.dtype(dtype).kind == "u" else 1 << 20)).astype(dtype).reshape(
        height, width, components)


def frame_bytes(pixels):
    """Pixel lines padded to the container's 4-byte line alignment."""
    height, width, components = pixels.shape
    line = width * components * pixels.dtype.itemsize
    padded = np.zeros((height, stride(width, components, pixels.dtype.itemsize)), dtype=np.uint8)
    padded[:, :line] = pixels.reshape(height, -1).view(np.uint8)
    return padded.tobytes()


NO_LOOPS = {"uiNextLevelCount_u32": 0}  # an experiment record without loop levels: one frame
NO_TEXT = {"TextInfoItem_0_str": ""}  # the writer stores every section, so none may be empty


def time_z_experiment(times=3, planes=2, period_ms=100.0):
    """A time loop over a Z stack of 0.5 um steps."""
    return level(1, times, level(4, planes, dZStep_dbl=0.5, dZLow_dbl=0.0, dZHigh_dbl=0.5 * (planes - 1)),
                 dPeriod_dbl=period_ms)


def write_time_z_stack(path):
    """T=3 over Z=2 (0.5 um steps), two channels of 600 x 300 16-bit pixels at 0.25 um, 100 ms period."""
    return write(path, attributes_dic(600, 300, components=2, frames=6), experiment=time_z_experiment(),
                 metadata=metadata_dic(["DAPI", "GFP"], calibration=0.25),
                 frames=[frame_pixels(i, 600, 300, 2) for i in range(6)])


def write(path, attributes, experiment=NO_LOOPS, metadata=None, text=NO_TEXT, frames=(), chunks=(), version=(3, 0)):
    raw = {"Attributes_dic": attributes, "Experiment_dic": experiment,
           "Metadata_dic": metadata if metadata is not None else metadata_dic(), "TextInfo_dic": text}
    write_container(path, raw, [None if f is None else frame_bytes(f) for f in frames], chunks, version)
    return path
