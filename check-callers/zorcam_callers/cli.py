# SPDX-License-Identifier: Apache-2.0
"""The command line: check-callers [--page-size BYTES] [--format text|json] LIBRARY PATH..."""

import argparse
import dataclasses
import os
import signal
import sys
import typing

from . import checks
from . import findings as found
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
    if not text.isdigit() or int(text) <= 0:
        raise argparse.ArgumentTypeError("needs a positive number of bytes, not %r" % text)
    return int(text)


def parser():
    p = Parser(prog="check-callers", description=DESCRIPTION, epilog=EPILOG,
               formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--page-size", type=positive, metavar="BYTES",
                   help="the device's page size: LIBRARY's segments must be aligned to it")
    p.add_argument("--format", choices=("text", "json"), default="text",
                   help="a line a finding (default), or one JSON document")
    p.add_argument("library", metavar="LIBRARY", help="the replacement library")
    p.add_argument("paths", metavar="PATH", nargs="+",
                   help="folders or files to search: an unpacked image's root, library folders")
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
    library, message = checks.read_library(arguments.library)
    if library is None:
        raise UsageError(shown(message))
    image = Image(arguments.paths)
    result = decide(library, image, arguments.page_size)
    render = report.render_json if arguments.format == "json" else report.render_text
    sys.stdout.write(render(result))
    return result.exit_status


def main(argv=None):
    arguments = parser().parse_args(argv)
    # A terminated run unwinds as an interrupted one does, so that what it made is removed.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        return run(arguments)
    except UsageError as error:
        print("check-callers: %s" % error, file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("check-callers: interrupted", file=sys.stderr)
        return 130
