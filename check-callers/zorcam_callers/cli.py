# SPDX-License-Identifier: Apache-2.0
"""The command line: check-callers [--page-size BYTES] [--format text|json] LIBRARY PATH..."""

import argparse
import dataclasses
import os
import re
import signal
import sys
import typing

from . import checks
from . import findings as found
from . import images
from . import report
from .image import Image
from .names import shown

DESCRIPTION = """\
With LIBRARY in place of the image's copy, does LIBRARY itself load, and does every binary
under the PATHs that reaches it still load and bind? Judged as bionic's loader judges, and
against the copy each caller's loader finds, so that what is reported is what the replacement
makes worse."""
EPILOG = """\
exit status: 1 a failure (LIBRARY or a caller would not load or bind); 2 nothing failed but
the answer is incomplete, or a usage error; 0 every caller loads and binds as it did.
The manual is check-callers/README.md."""


@dataclasses.dataclass
class Result:
    """What the run decided, for the report."""
    library: checks.Library
    findings: list
    baselines: list
    callers: list  # [CallerResult]
    roots: list  # [ImageRoot]
    images: dict  # (root, partition) -> {"image": file, "format": ...}
    summary: dict
    exit_status: int


class UsageError(Exception):
    pass


class Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        print("check-callers: %s" % message, file=sys.stderr)
        sys.exit(2)


def positive(text):
    """A page size: a power of two of bytes, as every page size is."""
    if not text.isdigit() or int(text) <= 0 or int(text) & (int(text) - 1):
        raise argparse.ArgumentTypeError("needs a power of two of bytes, such as 4096 or "
                                         "16384, not %r" % text)
    return int(text)


def byte_count(text):
    """BYTES, or a count of KiB, MiB or GiB: 4096, 512M, 8G."""
    match = re.fullmatch(r"(\d+)([KMG]?)", text)
    if not match or not int(match.group(1)):
        raise argparse.ArgumentTypeError("needs a count of bytes, such as 8G or 512M, not %r"
                                         % text)
    return int(match.group(1)) << {"": 0, "K": 10, "M": 20, "G": 30}[match.group(2)]


def partition(text):
    (name, _, path) = text.partition("=")
    if not name or not path:
        raise argparse.ArgumentTypeError("needs NAME=FILE, not %r" % text)
    return (name, path)


def parser():
    p = Parser(prog="check-callers", description=DESCRIPTION, epilog=EPILOG,
               formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--page-size", type=positive, metavar="BYTES",
                   help="the device's page size: LIBRARY's segments must be aligned to it")
    p.add_argument("--format", choices=("text", "json"), default="text",
                   help="a line a finding (default), or one JSON document")
    p.add_argument("--partition", action="append", default=[], metavar="NAME=FILE",
                   type=partition, help="read the image FILE as partition NAME (vendor, odm, "
                   "system, ...), where neither the image nor its file name says")
    p.add_argument("--image-budget", type=byte_count, metavar="BYTES",
                   default=images.DEFAULT_BUDGET, help="the most temporary disk reading "
                   "partition image files may take (default %dG)" % (images.DEFAULT_BUDGET >> 30))
    p.add_argument("library", metavar="LIBRARY", help="the replacement library")
    p.add_argument("paths", metavar="PATH", nargs="+",
                   help="folders or files to search: an unpacked image's root, library "
                   "folders, partition image files (vendor.img, system.img)")
    return p


def decide(library, image, page_size, images=None):
    checker = checks.Checker(library, image, page_size)
    findings = checker.run()
    callers = checker.results
    unsatisfied = sum(not c.satisfied for c in callers)
    baselines = list(checker.reached) or ([checker.baseline] if checker.baseline else [])
    summary = {"callers": len(callers), "satisfied": len(callers) - unsatisfied,
               "not_satisfied": unsatisfied, "other_kind": len(checker.other_kind),
               "unreadable": len(image.unreadable)}
    return Result(library, findings, baselines, callers, list(image.roots.values()),
                  images or {}, summary, found.exit_status(findings))


def run(arguments):
    missing = [p for p in arguments.paths if not os.path.lexists(p)]
    if missing:
        raise UsageError("no such file or directory: %s" % ", ".join(map(shown, missing)))
    library, message = checks.read_library(arguments.library, arguments.page_size)
    if library is None:
        raise UsageError(shown(message))
    names = {os.path.abspath(path): name for (name, path) in arguments.partition}
    files = [p for p in arguments.paths if os.path.isfile(p) and images.image_format(p)]
    unknown = [path for (_, path) in arguments.partition
               if os.path.abspath(path) not in {os.path.abspath(f) for f in files}]
    if unknown:
        raise UsageError("--partition names a file that is not an image among the PATHs: "
                         "%s" % ", ".join(map(shown, unknown)))
    if not files:
        return report_on(library, Image(arguments.paths), arguments)
    with images.ImageRoot(files, {f: names.get(os.path.abspath(f)) for f in files
                                  if os.path.abspath(f) in names},
                          progress=sys.stderr.isatty(), budget=arguments.image_budget) as read:
        paths = [read.root] + [p for p in arguments.paths if p not in files]
        return report_on(library, Image(paths), arguments, read)


def report_on(library, image, arguments, read=None):
    """Decides, and prints the answer; the files of images read are named by their path on the
    device."""
    partitions = {}
    if read is not None:
        root = os.path.abspath(read.root)
        given = ", ".join(dict.fromkeys(p.image.split(":/")[0] for p in read.partitions))
        if root in image.roots:
            image.roots[root].given = given
        for p in read.partitions:
            partitions[(root, p.mount.split("/")[0] or "system")] = {
                    "image": p.image, "format": p.format, "mount": "/" + p.mount}
    result = decide(library, image, arguments.page_size, partitions)
    if read is not None:
        device_paths(result, os.path.abspath(read.root))
    render = report.render_json if arguments.format == "json" else report.render_text
    sys.stdout.write(render(result))
    return result.exit_status


def device_paths(result, root):
    """Names the files read from image files by their paths on the device, once everything is
    decided: the temporary folder they were read into means nothing to the user."""
    prefix = root + os.sep

    def device(path):
        absolute = os.path.abspath(path) if path is not None else ""
        return "/" + absolute[len(prefix):] if absolute.startswith(prefix) else path
    for f in result.findings:
        (f.file, f.library) = (device(f.file), device(f.library))
    for baseline in result.baselines:
        baseline.path = device(baseline.path)


def main(argv=None):
    arguments = parser().parse_args(argv)
    # A terminated run unwinds as an interrupted one does, so that what it made is removed.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        return run(arguments)
    except (UsageError, images.ImageError) as error:
        print("check-callers: %s" % error, file=sys.stderr)
        if arguments.format == "json":
            sys.stdout.write(report.render_error(str(error)))
        return 2
    except KeyboardInterrupt:
        print("check-callers: interrupted", file=sys.stderr)
        return 130
