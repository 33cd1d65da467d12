#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Prints the per-shape table of a logmanager_bench JSON report, with bench/README.md's
headings: ns/call (medians where the run had repetitions) and the library's ratios to the
floor and to each peer.

    bench/summarize.py REPORT.json
"""
import json
import re
import sys

# The benchmarks in bench/README.md's order, each with its heading there and whether the
# table has a column of the library's ratio to it.
COLUMNS = [("Library", "library", False), ("Floor", "floor", True),
           ("FloorInlineClear", "floor, inline clear", False),
           ("PeerSinglePassSnprintf", "one `snprintf`", True), ("PeerLiblog", "liblog", True),
           ("PeerSpdlog", "spdlog", True)]


def length(value):
    """A length as bench/README.md writes it: whole MiB as such, bytes otherwise."""
    return "%d MiB" % (value >> 20) if value >= 1 << 20 and value % (1 << 20) == 0 else str(value)


def ratio(value):
    """Two decimals, or none from 10 on, where they say nothing."""
    return "%.2f" % value if value < 10 else "%.0f" % value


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
    present = [column for column in COLUMNS if any((column[0], s) in times for s in shapes)]
    ratios = [(name, heading) for (name, heading, ratio_column) in present if ratio_column]

    header = ["label", "message"] + ["%s ns" % heading for (_, heading, _) in present]
    header += ["library / %s" % heading for (_, heading) in ratios]
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for shape in shapes:
        row = [length(shape[0]), length(shape[1])]
        row += ["%.0f" % times[(name, shape)] if (name, shape) in times else ""
                for (name, _, _) in present]
        library = times.get(("Library", shape))
        for (name, _) in ratios:
            other = times.get((name, shape))
            row.append(ratio(library / other) if library and other else "")
        print("| " + " | ".join(row) + " |")


if __name__ == "__main__":
    main(sys.argv[1])
