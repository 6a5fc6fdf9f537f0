"""Command line of the vxq package: `vxq info FILE` prints what a container holds."""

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


def main(argv=None):
    parser = argparse.ArgumentParser(prog="vxq", description="Inspect microscope image files.")
    commands = parser.add_subparsers(dest="command", required=True)
    info = commands.add_parser("info", help="print a summary of a .vxq file")
    info.add_argument("file", help="path of the .vxq file")
    info.add_argument("--json", action="store_true", help="print the metadata documents as JSON")
    args = parser.parse_args(argv)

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
