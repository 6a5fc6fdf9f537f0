"""Command line of the vxq package: `vxq info`, `vxq export`, `vxq preview`, `vxq recover` and `vxq sample`."""

import argparse
import contextlib
import errno
import json
import math
import os
import signal
import sys
import time

__all__ = ["main"]

# Exit status of a command that failed; argparse uses 2 for wrong usage.
FAILED = 1


def _format_number(value):
    if value is None:
        return "-"
    if isinstance(value, float):
        return f"{value:g}"
    return str(value)


def _summary(image_file):
    """Readable lines describing one open image file."""
    a = image_file.attributes
    lines = [f"file: {image_file.path}"]
    kind = "float" if a.get("pixelDataType") == "float" else "unsigned"
    significant = a.get("bitsPerComponentSignificant")
    compression = _compression(image_file)
    lines.append(f"frames: {image_file.frame_count}")
    lines.append(f"frame: {a.get('widthPx')} x {a.get('heightPx')} px, {a.get('componentCount')} component(s), "
                 f"{kind} {a.get('bitsPerComponentInMemory')}-bit in memory"
                 + (f" ({significant} significant)" if significant else "")
                 + (f", {compression}" if compression else ""))
    loops = image_file.experiment or []
    if loops:
        lines.append("loops: " + ", ".join(f"{loop.get('type')} ({loop.get('count')})" for loop in loops))
    else:
        lines.append("loops: none")
    lines.append("axes: " + ", ".join(f"{d}={n}" for d, n in image_file.sizes.items()))
    for entry in image_file.metadata.get("channels") or ():
        channel = (entry or {}).get("channel") or {}
        parts = [f"channel {channel.get('index', 0)}: {channel.get('name', '')}"]
        if channel.get("emissionLambdaNm"):
            parts.append(f"emission {_format_number(channel['emissionLambdaNm'])} nm")
        if channel.get("excitationLambdaNm"):
            parts.append(f"excitation {_format_number(channel['excitationLambdaNm'])} nm")
        lines.append(", ".join(parts))
    lines.append("calibration: " + " x ".join(_format_number(v) for v in image_file.voxel_size) + " um")
    for key, value in (image_file.text_info or {}).items():
        lines.append(f"{key}: {value}")
    return lines


_TIFF_SUFFIXES = (".tif", ".tiff", ".stk")
_CONTAINER_COMPRESSION = {"lossless": "zlib compression (lossless)", "lossy": "lossy compression",
                          "none": "uncompressed"}


def _compression(image_file):
    """How the pixels are stored, in words; None where the file does not say (a manifest's
    frame files are not opened for it)."""
    from vxq._tiffinfo import compression_text, tiff_compression

    path = image_file.path
    if path.lower().endswith(_TIFF_SUFFIXES):
        # The attributes of a TIFF file do not tell; its first directory does.
        return compression_text(tiff_compression(path))
    stored = image_file.attributes.get("compressionType") or "none"
    if path.lower().endswith(".json"):
        return None if stored == "none" else _CONTAINER_COMPRESSION.get(stored)
    return _CONTAINER_COMPRESSION.get(stored, f"{stored} compression")


def _frame_lines(image_file):
    """One line per frame: index, loop indexes, time in ms and stage position in µm; a frame
    count no file of its size could hold is refused before the first line."""
    image_file._require_whole_file_explainable(pixels=False)
    for index in range(image_file.frame_count):
        yield _frame_line(image_file, index)


def _object(value):
    """A document's object, or an empty one where the file has none (null) or something else."""
    return value if isinstance(value, dict) else {}


def _frame_line(image_file, index):
    # Files without per-frame metadata (a TIFF without private tags) give null.
    document = _object(image_file.frame_metadata(index))
    channels = document.get("channels")
    channel = _object(channels[0] if isinstance(channels, list) and channels else None)
    time = _object(channel.get("time")).get("relativeTimeMs")
    stage = _object(channel.get("position")).get("stagePositionUm")
    if not isinstance(stage, list) or not all(isinstance(v, (int, float)) for v in stage):
        stage = None
    loops = " ".join(f"{d}={v}" for d, v in image_file.loop_indexes(index).items()) or "-"
    time_text = f"{time:g} ms" if isinstance(time, (int, float)) and math.isfinite(time) else "- ms"
    stage_text = ("(" + ", ".join(_format_number(float(v)) for v in stage) + ") um") if stage else "- um"
    return f"frame {index}: {loops}, time {time_text}, stage {stage_text}"


def _notice(text):
    print(f"vxq: {text}", file=sys.stderr, flush=True)


def _watch(image_file, timeout):
    """How a following command waits: gives up after --timeout seconds without a sign of the
    writer (by default ten minutes, or three periods of the file's time loop), and says so on
    standard error when the file has been quiet for a while."""
    from vxq._live import Watch, idle_timeout_for

    return Watch(image_file, idle_timeout_for(image_file, timeout), _notice)


def _follow_info(args):
    """Summary of a file still being written, then each frame's line as the frame arrives,
    until the writer finishes."""
    from vxq import ImageFile
    from vxq._live import follow, wait_for_documents

    with ImageFile(args.file, live=True) as image_file:
        wait_for_documents(image_file, _watch(image_file, args.timeout))
        print("\n".join(_summary(image_file)), flush=True)
        for index in follow(image_file, watch=_watch(image_file, args.timeout)):
            print(_frame_line(image_file, index), flush=True)
        print(f"complete: {image_file.frame_count} frames", flush=True)
    return 0


def _documents(image_file):
    return {
        "attributes": image_file.attributes,
        "experiment": image_file.experiment,
        "metadata": image_file.metadata,
        "textInfo": image_file.text_info,
    }


def _message(error):
    """One line for a failed command: an OS error as "path: what happened", others as raised."""
    if isinstance(error, OSError) and error.strerror and error.filename is not None:
        return f"{error.filename}: {error.strerror[:1].lower()}{error.strerror[1:]}"
    if isinstance(error, KeyError):
        return f"missing entry {error}"
    return str(error) or type(error).__name__


def _fail(error):
    print(f"vxq: {_message(error)}", file=sys.stderr)
    return FAILED


def _stdout_gone():
    """Whether the reader of standard output went away (`vxq info --frames | head`): a pipe
    whose reading end is closed polls as an error."""
    import select

    try:
        poller = select.poll()
        poller.register(sys.stdout.fileno(), select.POLLOUT)
        return any(events & select.POLLERR for _, events in poller.poll(0))
    except (OSError, ValueError, AttributeError):
        return False


def _quiet_broken_pipe():
    """Stop without a word once the reader has what it wanted, as `head` asks, and keep
    Python's exit from failing on the same pipe."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)


def _parse_selection(image_file, text):
    from vxq._selection import Selection, parse_index

    return Selection(image_file, parse_index(text or ""))


def _storage_options(pairs):
    """The --storage-option KEY=VALUE pairs as a dict; values in JSON (true, 3, {"a": 1}) are
    decoded, anything else stays text."""
    options = {}
    for pair in pairs or ():
        key, sep, value = pair.partition("=")
        if not sep or not key:
            raise ValueError(f"--storage-option needs KEY=VALUE, not {pair!r}")
        try:
            options[key] = json.loads(value)
        except ValueError:
            options[key] = value
    return options


def _open(args):
    from vxq import ImageFile

    return ImageFile(args.file, storage_options=_storage_options(args.storage_option) or None)


def _command_info(args):
    if args.follow:
        return _follow_info(args)
    with _open(args) as image_file:
        if args.table == "-":
            from vxq._frametable import frame_table

            frame_table(image_file).to_csv(sys.stdout, index=False)
            return 0
        if args.table:
            from vxq._frametable import write_frame_table

            write_frame_table(image_file, args.table)
        if args.json:
            print(json.dumps(_documents(image_file), indent=2, ensure_ascii=False))
            return 0
        print("\n".join(_summary(image_file)))
        if args.frames:
            for line in _frame_lines(image_file):
                print(line)
    return 0


@contextlib.contextmanager
def _terminate_as_exit():
    """SIGTERM ends the command through Python's unwinding, so a half-written output's staging
    folder is removed as on Ctrl-C."""
    def terminated(signum, frame):
        raise SystemExit(128 + signum)

    try:
        previous = signal.signal(signal.SIGTERM, terminated)
    except ValueError:  # not the main thread: leave signals alone
        yield
        return
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


def _follow_export(args):
    """OME-Zarr of a file still being written, growing as frames arrive."""
    from vxq import ImageFile
    from vxq._export import export_following, make_progress
    from vxq._live import wait_for_documents
    from vxq._selection import parse_index

    with _terminate_as_exit(), ImageFile(args.file, live=True) as image_file:
        wait_for_documents(image_file, _watch(image_file, args.timeout))
        index = parse_index(args.index or "")
        step, finish = make_progress(image_file.planned_frame_count, args.quiet, os.path.basename(args.out))
        try:
            export_following(image_file, index, args.out, overwrite=args.overwrite, progress=step,
                             watch=_watch(image_file, args.timeout))
        except TimeoutError as error:
            if os.path.exists(args.out):
                raise TimeoutError(f"{error} {args.out} holds the frames that arrived.") from None
            raise
        finally:
            finish()
    if not args.quiet:
        print(f"wrote {args.out}")
    return 0


def _command_export(args):
    from vxq._export import export, frame_total, make_progress
    from vxq._remote import display_url

    if args.follow:
        return _follow_export(args)
    with _terminate_as_exit(), _open(args) as image_file:
        selection = _parse_selection(image_file, args.index)
        step, finish = make_progress(frame_total(selection), args.quiet, os.path.basename(args.out))
        try:
            export(image_file, selection, args.out, overwrite=args.overwrite, progress=step,
                   storage_options=_storage_options(args.storage_option) or None)
        finally:
            finish()
    if not args.quiet:
        print(f"wrote {display_url(args.out)}")
    return 0


def _preview_choice(image_file, text):
    """The loop position of the one frame a preview shows, and the channels it draws (None for
    all), from `--index`."""
    from vxq._selection import axis_range, parse_index, slice_text

    index = parse_index(text or "")
    unknown = set(index) - set(image_file.dims)
    if unknown:
        raise ValueError(f"--index names axis {', '.join(sorted(unknown))}, which {image_file.path} does not have; "
                         f"its axes are {', '.join(image_file.dims)}")
    position, channels = {}, None
    for name, chosen in index.items():
        size = image_file.sizes[name]
        steps = range(size)[chosen]
        if len(steps) == 0:
            raise IndexError(f"--index {name}={slice_text(chosen)} selects nothing: axis {name} has {size} "
                             f"step{'s' if size != 1 else ''} ({axis_range(size)})")
        if name == "C":
            channels = list(steps)
        elif name in ("Y", "X", "S"):
            raise ValueError(f"--index {name}: a preview shows whole frames; it takes the loop axes and C")
        elif len(steps) > 1:
            raise ValueError(f"--index {name}={slice_text(chosen)} selects {len(steps)} steps of axis {name}; "
                             f"a preview shows one frame: give one index, e.g. {name}={steps[0]}")
        else:
            position[name] = steps[0]
    return position, channels


def _command_preview(args):
    from vxq._preview import preview_format, write_preview

    if args.size < 1:
        raise ValueError("--size must be at least 1")
    preview_format(args.out)
    with _open(args) as image_file:
        position, channels = _preview_choice(image_file, args.index)
        write_preview(image_file, position, args.size, args.out, channels)
    return 0


def _command_sample(args):
    from vxq._sample import parse_shape, write_sample

    after_frame = None
    if args.slowly is not None:
        if args.slowly < 0:
            raise ValueError("--slowly takes a pause in seconds, 0 or more")

        def after_frame(writer, index):
            # flushed so that a reader following the file sees each frame whole, then a pause
            writer.flush()
            time.sleep(args.slowly)

    if os.path.lexists(args.file) and not args.overwrite:
        raise FileExistsError(f"{args.file} exists (use --overwrite to replace it)")
    dtype = args.dtype or ("uint8" if args.rgb else "uint16")
    options = dict(sizes=parse_shape(args.shape), dtype=dtype, compression=args.compression, rgb=args.rgb,
                   after_frame=after_frame, times_as_written=args.slowly is not None)
    if args.slowly is not None:
        # in place, so that another process can follow the file as it grows
        frames = write_sample(args.file, **options)
    else:
        from vxq._staging import staged_output

        # a failure or Ctrl-C leaves no half file (and an existing one as it was)
        with _terminate_as_exit(), staged_output(args.file, args.overwrite) as partial:
            frames = write_sample(partial, **options)
    print(f"wrote {args.file} ({frames} frames)")
    return 0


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


def _command_recover(args):
    """Copy what is left of a container whose chunk map is lost or damaged into a new
    container; print what was found."""
    from vxq._sdk._native import recover_container
    from vxq._staging import staged_output

    if not os.path.exists(args.damaged):
        raise FileNotFoundError(errno.ENOENT, "no such file", args.damaged)
    if os.path.exists(args.out) and os.path.samefile(args.damaged, args.out):
        raise ValueError(f"{args.out} is the damaged file itself: write the recovered copy to a new file")
    with staged_output(args.out, args.overwrite) as partial:
        report = recover_container(args.damaged, partial)
    present = report["frames_present"]
    print(f"wrote {args.out}")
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


def _add_storage_option(command):
    command.add_argument("--storage-option", action="append", metavar="KEY=VALUE",
                         help="an option of the URL's file system (repeatable), e.g. anon=true or "
                              "endpoint_url=http://127.0.0.1:9000; for export also of the output URL")


def _seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of seconds") from None
    if math.isnan(value) or value < 0:
        raise argparse.ArgumentTypeError(f"{text!r}: give 0 or more seconds")
    return value


def _add_follow_timeout(command):
    command.add_argument("--timeout", type=_seconds, metavar="SECONDS",
                         help="with --follow: give up (exit status 1) when the file shows no sign of its writer "
                              "for this long (default 600, or three periods of the file's time loop when longer; "
                              "0 waits as long as the writer takes)")


def _parser():
    parser = argparse.ArgumentParser(prog="vxq", description="Inspect, preview and convert microscope image files.")
    commands = parser.add_subparsers(dest="command", required=True)
    info = commands.add_parser("info", help="print a summary of a .vxq, TIFF or .json manifest file")
    info.add_argument("file", help="path or fsspec URL (s3://, https://, ...) of the image file")
    info.add_argument("--json", action="store_true", help="print the metadata documents as JSON")
    info.add_argument("--frames", action="store_true", help="list every frame's loop indexes, time and position")
    info.add_argument("--table", metavar="OUT",
                      help="write one row per frame and channel (loop indexes, times, stage position, exposure) "
                           "to OUT, a .csv file or a .parquet file (needs pyarrow), or as CSV alone to standard "
                           "output for OUT -")
    info.add_argument("--follow", action="store_true",
                      help="a .vxq file still being written: print each frame's line as it arrives, "
                           "until the writer finishes (or falls silent: see --timeout)")
    _add_follow_timeout(info)
    _add_storage_option(info)
    info.set_defaults(run=_command_info)
    export = commands.add_parser("export", help="convert to OME-TIFF (.ome.tif) or OME-Zarr (.zarr, .ome.zarr)")
    export.add_argument("file", help="path or fsspec URL of the image file")
    export.add_argument("out", help="output path or URL ending in .ome.tif, .ome.tiff, .zarr or .ome.zarr "
                                    "(OME-Zarr goes straight into any fsspec store; OME-TIFF is uploaded whole)")
    export.add_argument("--index", help="sub-range as AXIS=start:stop or AXIS=i, e.g. T=0:10,Z=3,C=1")
    export.add_argument("--overwrite", action="store_true", help="replace an existing output")
    export.add_argument("--quiet", action="store_true", help="no progress bar and no final message")
    export.add_argument("--follow", action="store_true",
                        help="a .vxq file still being written: keep an OME-Zarr growing as frames arrive, "
                             "until the writer finishes (or falls silent: see --timeout)")
    _add_follow_timeout(export)
    _add_storage_option(export)
    export.set_defaults(run=_command_export)
    preview = commands.add_parser("preview", help="write a PNG or JPEG picture of one frame")
    preview.add_argument("file", help="path or fsspec URL of the image file")
    preview.add_argument("out", help="output path ending in .png, .jpg or .jpeg")
    preview.add_argument("--size", type=int, default=512, help="longest side in pixels (default 512)")
    preview.add_argument("--index", help="the frame's loop position and the channels to draw, e.g. T=2,Z=1,C=0 "
                                         "(default: frame 0, every channel)")
    _add_storage_option(preview)
    preview.set_defaults(run=_command_preview)
    rescue = commands.add_parser("recover", help="copy what is left of a .vxq file whose chunk map is lost")
    rescue.add_argument("damaged", help="path of the damaged .vxq file (only read)")
    rescue.add_argument("out", help="path of the new .vxq file to write")
    rescue.add_argument("--overwrite", action="store_true", help="replace an existing output")
    rescue.set_defaults(run=_command_recover)
    sample = commands.add_parser("sample", help="write a demonstration .vxq file with loops, channels and metadata")
    sample.add_argument("file", help="path of the file to write")
    sample.add_argument("--shape", default="T=10,Z=5,C=3,Y=512,X=512",
                        help="sizes by axis, loops T (time), P (stage positions), Z, then C, Y, X "
                             "(default T=10,Z=5,C=3,Y=512,X=512; a loop left out is absent)")
    sample.add_argument("--dtype", choices=["uint8", "uint16", "float32"],
                        help="pixel type (default uint16 with 12 significant bits; uint8 with --rgb)")
    sample.add_argument("--compression", default="none", choices=["none", "zlib"], help="frame storage (default none)")
    sample.add_argument("--rgb", action="store_true", help="one RGB colour channel of uint8 instead of C channels")
    sample.add_argument("--overwrite", action="store_true", help="replace an existing file")
    sample.add_argument("--slowly", type=float, metavar="SECONDS",
                        help="flush after each frame and pause this long, as a microscope would write the file "
                             "(for trying `vxq info --follow` or ImageFile(..., live=True) in another process)")
    sample.set_defaults(run=_command_sample)
    return parser


def main(argv=None):
    parser = _parser()
    args = parser.parse_args(argv)
    if args.command == "info" and args.follow and (args.json or args.frames or args.table):
        parser.error("--follow prints the summary, then each frame's line as it arrives: it does not combine with "
                     "--json, --frames or --table")
    if args.command == "info" and args.table == "-" and (args.json or args.frames):
        parser.error("--table - prints the frame table alone: it does not combine with --json or --frames")
    if getattr(args, "timeout", None) is not None and not args.follow:
        parser.error("--timeout is how long --follow waits for a silent writer: give it with --follow")
    try:
        status = args.run(args)
        sys.stdout.flush()  # a closed pipe shows here, not in the interpreter's exit
        return status
    except KeyboardInterrupt:
        print("vxq: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError as error:
        if not _stdout_gone():  # a pipe of the command's own (an upload, a child) broke
            return _fail(error)
        _quiet_broken_pipe()
        return 0
    except (OSError, ValueError, RuntimeError, IndexError, ImportError, KeyError, TypeError) as error:
        return _fail(error)
    except MemoryError:
        print("vxq: out of memory: this command needs more memory than the system gives it; try a smaller "
              "selection (--index, --shape) or a machine with more memory", file=sys.stderr)
        return FAILED
    except Exception as error:  # a fault of vxq itself: one line, not a traceback
        print(f"vxq: internal error ({type(error).__name__}: {error}); please report it with the command line",
              file=sys.stderr)
        return FAILED
