"""Command line of the vxq package: `vxq info FILE` prints what a container or TIFF file holds."""

import argparse
import json
import sys

__all__ = ["main"]


def _format_number(value):
    if isinstance(value, float):
        return f"{value:g}"
    return str(value)


def _summary(reader):
    """Readable lines describing one open reader."""
    a = reader.attributes
    lines = [f"file: {reader.path}"]
    kind = "float" if a.pixelDataType == "float" else "unsigned"
    lines.append(f"frames: {reader._seq_count()}")
    lines.append(f"frame: {a.widthPx} x {a.heightPx} px, {a.componentCount} component(s), "
                 f"{kind} {a.bitsPerComponentInMemory}-bit in memory"
                 + (f" ({a.bitsPerComponentSignificant} significant)" if a.bitsPerComponentSignificant else "")
                 + (f", {a.compressionType} compression" if a.compressionType else ""))
    loops = reader._coord_info()
    if loops:
        lines.append("loops: " + ", ".join(f"{name} ({count})" for _, name, count in loops))
    else:
        lines.append("loops: none")
    metadata = reader.metadata()
    for entry in metadata.channels or ():
        channel = entry.channel
        parts = [f"channel {channel.index}: {channel.name!s}"]
        if channel.emissionLambdaNm:
            parts.append(f"emission {_format_number(channel.emissionLambdaNm)} nm")
        if channel.excitationLambdaNm:
            parts.append(f"excitation {_format_number(channel.excitationLambdaNm)} nm")
        lines.append(", ".join(parts))
    calibration = reader.voxel_size()
    lines.append("calibration: " + " x ".join(_format_number(v) for v in calibration) + " um")
    text = reader.text_info()
    for key, value in text.items():
        lines.append(f"{key}: {value}")
    return lines


def _documents(reader):
    return {
        "attributes": reader._attributes(),
        "experiment": reader._experiment(),
        "metadata": reader._metadata(),
        "textInfo": reader.text_info(),
    }


def _entry(i):
    return "i%010d_dic" % i


def write_sample(path):
    """Write a small demonstration container: a time loop of 3 over a Z stack of 2, two
    channels of 64 x 48 16-bit pixels, calibration and texts."""
    import numpy as np

    from vxq._sdk._native import write_container

    width, height, channels = 64, 48, 2
    planes = {_entry(i): {"sDescription_str": name, "uiCompCount_u32": 1, "uiColor_u32": color}
              for i, (name, color) in enumerate((("DAPI", 0xFF0000), ("GFP", 0x00FF00)))}
    raw = {
        "Attributes_dic": {
            "uiWidth_u32": width, "uiWidthBytes_u32": width * channels * 2, "uiHeight_u32": height,
            "uiComp_u32": channels, "uiBpcInMemory_u32": 16, "uiBpcSignificant_u32": 12,
            "uiSequenceCount_u32": 6, "eCompression_i32": 2, "dCompressionParam_dbl": 0.0,
        },
        "Experiment_dic": {
            "eType_u32": 1, "uLoopPars_dic": {"uiCount_u32": 3, "dPeriod_dbl": 1000.0, "dStart_dbl": 0.0},
            "uiNextLevelCount_u32": 1,
            "ppNextLevelEx_dic": {_entry(0): {
                "eType_u32": 4, "uLoopPars_dic": {"uiCount_u32": 2, "dZLow_dbl": 0.0, "dZHigh_dbl": 1.0,
                                                  "dZStep_dbl": 1.0}}},
        },
        "Metadata_dic": {
            "dCalibration_dbl": 0.325, "bCalibrated_bol": True, "dObjectiveMag_dbl": 20.0,
            "sPicturePlanes_dic": {"uiCount_u32": channels, "sPlaneNew_dic": planes},
        },
        "TextInfo_dic": {"TextInfoItem_5_str": "vxq sample", "TextInfoItem_13_str": "Plan Apo 20x"},
    }
    y, x = np.mgrid[0:height, 0:width]
    frames = []
    for index in range(6):
        pixels = np.stack([(x * 16 + index) % 4096, (y * 16 + index) % 4096], axis=-1).astype("<u2")
        frames.append(pixels.tobytes())
    write_container(path, raw, frames)


def _ranges(indexes):
    """Inclusive (first, last) index ranges as text: [(0, 3), (7, 7)] gives "0-3, 7"."""
    return ", ".join(str(a) if a == b else f"{a}-{b}" for a, b in indexes) or "none"


def _runs(indexes):
    """Ascending indexes as inclusive (first, last) ranges of consecutive ones."""
    runs = []
    for i in indexes:
        if runs and runs[-1][1] + 1 == i:
            runs[-1][1] = i
        else:
            runs.append([i, i])
    return runs


def recover(damaged, out):
    """Copy what is left of a container whose chunk map is lost or damaged into a new
    container; print what was found. Returns the exit status."""
    from vxq._sdk._native import recover_container

    try:
        report = recover_container(damaged, out)
    except (OSError, ValueError, RuntimeError) as error:
        print(f"vxq: {error}", file=sys.stderr)
        return 1
    present = report["frames_present"]
    print(f"wrote {out}")
    print("chunk map: " + ("rebuilt from the chunk headers" if report["map_rebuilt"] else "intact"))
    print("metadata chunks: " + (", ".join(report["metadata_chunks"]) or "none"))
    print(f"frames present: {_ranges(_runs(present))} "
          f"({len(present)} of {report['expected_frames']} expected)")
    print(f"frames missing: {_ranges(report['frames_missing'])}")
    cut = [f"{name or '(name lost)'} at byte {position}" for position, name, _ in report["cut_off"]]
    print("chunks cut off: " + (", ".join(cut) or "none"))
    if report["unreadable"]:
        print("unreadable chunks: " + ", ".join(report["unreadable"]))
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(prog="vxq", description="Inspect microscope image files.")
    commands = parser.add_subparsers(dest="command", required=True)
    info = commands.add_parser("info", help="print a summary of a .vxq or TIFF file")
    info.add_argument("file", help="path of the .vxq or TIFF file")
    info.add_argument("--json", action="store_true", help="print the metadata documents as JSON")
    sample = commands.add_parser("sample", help="write a small demonstration .vxq file")
    sample.add_argument("file", help="path of the file to write")
    rescue = commands.add_parser("recover", help="copy what is left of a .vxq file whose chunk map is lost")
    rescue.add_argument("damaged", help="path of the damaged .vxq file (only read)")
    rescue.add_argument("out", help="path of the new .vxq file to write")
    args = parser.parse_args(argv)

    if args.command == "recover":
        return recover(args.damaged, args.out)

    if args.command == "sample":
        try:
            write_sample(args.file)
        except (OSError, ValueError, RuntimeError) as error:
            print(f"vxq: {error}", file=sys.stderr)
            return 1
        print(f"wrote {args.file}")
        return 0

    from vxq._sdk.latest import VXQReader

    try:
        with VXQReader(args.file) as reader:
            if args.json:
                print(json.dumps(_documents(reader), indent=2, ensure_ascii=False))
            else:
                print("\n".join(_summary(reader)))
    except (OSError, ValueError, RuntimeError) as error:
        print(f"vxq: {error}", file=sys.stderr)
        return 1
    return 0
