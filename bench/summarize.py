#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Prints the per-shape table of a logmanager_bench JSON report: ns/call (medians where the
run had repetitions) and the library's ratios to the floor and to each peer.

    bench/summarize.py REPORT.json
"""
import json
import re
import sys

COLUMNS = ["Library", "Floor", "FloorInlineClear", "PeerSinglePassSnprintf", "PeerLiblog",
           "PeerSpdlog"]


def main(path):
    report = json.load(open(path))
    times = {}
    for bench in report["benchmarks"]:
        if bench.get("run_type") == "aggregate" and bench.get("aggregate_name") != "median":
            continue
        match = re.match(r"BM_(\w+)/label:(\d+)/message:(\d+)", bench["name"])
        if match:
            shape = (int(match.group(2)), int(match.group(3)))
            times[(match.group(1), shape)] = bench["real_time"]
    shapes = sorted({shape for _, shape in times}, key=lambda s: (s[1], s[0]))
    present = [c for c in COLUMNS if any((c, s) in times for s in shapes)]

    header = ["label", "message"] + [f"{c} ns" for c in present]
    header += [f"Library/{c}" for c in present if c != "Library"]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for shape in shapes:
        row = [str(shape[0]), str(shape[1])]
        row += [f"{times[(c, shape)]:.0f}" if (c, shape) in times else "" for c in present]
        library = times.get(("Library", shape))
        for c in present:
            if c == "Library":
                continue
            other = times.get((c, shape))
            row.append(f"{library / other:.2f}" if library and other else "")
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main(sys.argv[1])
