"""Per-frame table and OME model of a long file, as ratios against references measured in the
same run.

- ImageFile.frame_table() of a container with 100 000 frames (a time loop of 1 000 over a Z
  stack of 100, two channels, frame times) against the loop a user would write over
  frame_metadata(i) collecting the same columns (ratio = loop time / frame_table time);
  the absolute time is printed too, against the 2 s the table is meant to stay under;
- the OME XML of the same file (what the OME-TIFF export writes) against ome_types.to_xml of
  the full model (ratio = to_xml time / export XML time).

Run: python3 -P benchmarks/bench_frame_table.py [frames]
"""
import os
import struct
import sys
import tempfile
import time

import vxq
from vxq._sdk._native import write_container


def write_sample(path, frames):
    item = "i%010d_dic"
    z = 100 if frames % 100 == 0 else 1
    planes = {item % c: {"sDescription_str": name, "uiCompCount_u32": 1} for c, name in enumerate(("DAPI", "GFP"))}
    raw = {
        "Attributes_dic": {"uiWidth_u32": 4, "uiWidthBytes_u32": 16, "uiHeight_u32": 2, "uiComp_u32": 2,
                           "uiBpcInMemory_u32": 16, "uiBpcSignificant_u32": 16, "uiSequenceCount_u32": frames,
                           "eCompression_i32": 2, "dCompressionParam_dbl": 0.0},
        "Experiment_dic": {"eType_u32": 1, "uLoopPars_dic": {"uiCount_u32": frames // z, "dPeriod_dbl": 1000.0},
                           "uiNextLevelCount_u32": 1, "ppNextLevelEx_dic": {item % 0: {
                               "eType_u32": 4, "uLoopPars_dic": {"uiCount_u32": z, "dZStep_dbl": 0.5,
                                                                 "dZLow_dbl": 0.0, "dZHigh_dbl": 49.5}}}},
        "Metadata_dic": {"dCalibration_dbl": 0.5, "bCalibrated_bol": True, "dTimeAbsolute_dbl": 2460000.5,
                         "sPicturePlanes_dic": {"uiCount_u32": 2, "sPlaneNew_dic": planes}},
        "TextInfo_dic": {"TextInfoItem_0_str": "benchmark"},
    }
    times = struct.pack("<%dd" % frames, *(10.0 * i for i in range(frames)))
    write_container(path, raw, [bytes(32)] * frames, [("CustomData|AcqTimesCache!", times)])


def loop_over_frame_metadata(f):
    rows = []
    for index in range(f.frame_count):
        loops = f.loop_indexes(index)
        for entry in f.frame_metadata(index)["channels"]:
            time_ = entry.get("time") or {}
            stage = (entry.get("position") or {}).get("stagePositionUm") or [None] * 3
            rows.append((index, *loops.values(), entry["channel"]["name"], time_.get("relativeTimeMs"),
                         time_.get("absoluteJulianDayNumber"), *stage))
    return rows


def timed(function):
    start = time.perf_counter()
    result = function()
    return time.perf_counter() - start, result


def main():
    frames = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    print(f"cpus {os.cpu_count()}, load {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "long.vxq")
        write_sample(path, frames)
        with vxq.ImageFile(path) as f:
            table_time, table = timed(f.frame_table)
        with vxq.ImageFile(path) as f:
            loop_time, rows = timed(lambda: loop_over_frame_metadata(f))
        assert len(rows) == len(table)
        print(f"frame_table, {frames} frames x 2 channels: {table_time:.2f} s (target < 2 s); "
              f"loop over frame_metadata {loop_time:.2f} s; ratio {loop_time / table_time:.1f}")
        try:
            import ome_types
        except ImportError:
            print("ome-types not installed: OME XML not measured")
            return
        from vxq._ome import ome_xml

        with vxq.ImageFile(path) as f:
            xml_time, _ = timed(lambda: ome_xml(f))
        with vxq.ImageFile(path) as f:
            model_time, _ = timed(lambda: ome_types.to_xml(f.ome_metadata()))
        print(f"OME XML: {xml_time:.2f} s; ome_types.to_xml of the full model {model_time:.2f} s; "
              f"ratio {model_time / xml_time:.1f}")


if __name__ == "__main__":
    main()
