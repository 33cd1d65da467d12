# SPDX-License-Identifier: Apache-2.0
"""The command line: check-callers [--page-size BYTES] [--format text|json] LIBRARY [PATH...],
or --update NEW PATH... for every file an update changes at once."""

import argparse
import contextlib
import dataclasses
import os
import re
import signal
import sys
import typing

from . import checks
from . import findings as found
from . import image_files
from . import report
from . import update
from . import updating
from .image import PARTITIONS, Image, is_image_root
from .names import on_device, shown

USAGE = """\
check-callers [options] LIBRARY [PATH...]
       check-callers [options] --update NEW [--update NEW...] PATH..."""
DESCRIPTION = """\
With LIBRARY in place of the image's copy, does LIBRARY itself load, and does every binary
under the PATHs that reaches it still load and bind? Judged as bionic's loader judges, and
against the copy each caller's loader finds, so that what is reported is what the replacement
makes worse. With --update, every file the new build NEW changes is judged so, all of NEW in
place at once."""
EPILOG = """\
exit status: 1 a failure (LIBRARY or a caller would not load or bind); 2 nothing failed but
the answer is incomplete, or a usage error; 0 every caller loads and binds as it did; 128 and
the signal's number when interrupted (129 SIGHUP, 130 SIGINT, 143 SIGTERM).
The manual is check-callers/README.md."""


@dataclasses.dataclass
class Result:
    """What the run decided, for the report."""
    library: checks.Library
    findings: list
    baselines: list
    callers: list  # [CallerResult]
    roots: list  # [ImageRoot]
    images: dict  # root -> {"files": [...], "partitions": [{name, image, format, mount}]}
    summary: dict
    exit_status: int
    # How the report names a file: files read from image files by their path on the device.
    device_path: typing.Callable = lambda path: path


class UsageError(Exception):
    pass


class ArgumentsError(UsageError):
    """Arguments the parser refuses: the usage line is printed with it."""


class Interrupted(KeyboardInterrupt):
    """A signal that ends the run; raised as Ctrl-C is, so that what the run made is removed."""

    def __init__(self, number):
        super().__init__(number)
        self.name = signal.Signals(number).name


# The signals that end a run early, each exiting 128 and its number as a shell reports it.
ENDING = (signal.SIGHUP, signal.SIGINT, signal.SIGTERM)


def interrupt(number, frame):
    raise Interrupted(number)


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise ArgumentsError(message)


def wants_json(argv):
    """Whether the arguments ask for JSON, read apart so that a usage error is answered in the
    form asked for."""
    p = Parser(add_help=False)
    p.add_argument("--format")
    try:
        return p.parse_known_args(argv)[0].format == "json"
    except UsageError:
        return False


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
    p = Parser(prog="check-callers", usage=USAGE, description=DESCRIPTION, epilog=EPILOG,
               formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--page-size", type=positive, metavar="BYTES",
                   help="the device's page size: LIBRARY's segments must be aligned to it")
    p.add_argument("--format", choices=("text", "json"), default="text",
                   help="a line a finding (default), or one JSON document")
    p.add_argument("--partition", action="append", default=[], metavar="NAME=FILE",
                   type=partition, help="read the image FILE as partition NAME (vendor, odm, "
                   "system, ...), where neither the image nor its file name says")
    p.add_argument("--image-budget", type=byte_count, metavar="BYTES",
                   default=image_files.DEFAULT_BUDGET, help="the most temporary disk reading "
                   "partition image files may take (default %dG)"
                   % (image_files.DEFAULT_BUDGET >> 30))
    p.add_argument("--slot", choices=("a", "b"), default="a",
                   help="of a super image's partitions, those of this slot (default a)")
    p.add_argument("--update", action="append", default=[], metavar="NEW",
                   help="judge the new build NEW, in place of LIBRARY: a folder laid out as an "
                   "image root, or partition image files (repeat --update for each)")
    p.add_argument("library", metavar="LIBRARY", nargs="?", help="the replacement library")
    p.add_argument("paths", metavar="PATH", nargs="*",
                   help="folders or files to search: an unpacked image's root, library "
                   "folders, partition image files (vendor.img, system.img); at least one, "
                   "unless --partition names a file")
    return p


def operands(arguments):
    """LIBRARY and the PATHs, as the mode asks: with --update, every operand is a PATH."""
    if arguments.update:
        arguments.paths = [p for p in [arguments.library] + arguments.paths if p is not None]
        arguments.library = None
        if not arguments.paths:
            raise ArgumentsError("the following arguments are required: PATH")
    elif arguments.library is None:
        raise ArgumentsError("the following arguments are required: LIBRARY, PATH")
    return arguments


def decide(library, image, page_size, images=None):
    checker = checks.Checker(library, image, page_size)
    findings = checker.run()
    callers = checker.results
    baselines = list(checker.reached) or ([checker.baseline] if checker.baseline else [])
    summary = {"callers": len(callers),
               "satisfied": sum(c.satisfied is True for c in callers),
               "not_satisfied": sum(c.satisfied is False for c in callers),
               "not_judged": sum(c.satisfied is None for c in callers),
               "other_kind": len(checker.other_kind), "unreadable": len(image.unreadable)}
    return Result(library, findings, baselines, callers, list(image.roots.values()),
                  images or {}, summary, found.exit_status(findings))


def image_file(path):
    """Whether the PATH is an image file. A file that is neither an image nor an ELF file nor
    text is none the check reads, and a usage error; so is one the user cannot read."""
    if not os.path.isfile(path):
        return False
    try:
        kind = image_files.file_format(path)
    except OSError as error:
        raise UsageError("cannot read %s: %s" % (shown(path), error.strerror))
    if kind is None:
        raise UsageError("%s: %s, nor an ELF file or text" % (shown(path), image_files.UNKNOWN))
    return kind not in ("elf", "text")


def unreachable(paths):
    """A usage error naming the PATHs that are not there, or on a way the user cannot enter."""
    missing = []
    for path in paths:
        try:
            os.lstat(path)
        except FileNotFoundError:
            missing.append(path)
        except OSError as error:
            raise UsageError("cannot reach %s: %s (a folder on its way cannot be entered)"
                             % (shown(path), error.strerror))
    if missing:
        raise UsageError("no such file or directory: %s" % ", ".join(map(shown, missing)))


def run(arguments):
    if arguments.update:
        return run_update(arguments)
    # A file --partition names is read as if it were a PATH too, where it is not one already.
    given = {os.path.abspath(p) for p in arguments.paths}
    named = [p for (_, p) in arguments.partition if os.path.abspath(p) not in given]
    if not arguments.paths and not named:
        raise ArgumentsError("the following arguments are required: PATH")
    unreachable(arguments.paths + named)
    library, message = checks.read_library(arguments.library, arguments.page_size)
    if library is None:
        raise UsageError(shown(message))
    files = [p for p in arguments.paths if image_file(p)]
    files += [p for p in dict.fromkeys(named) if image_file(p)]
    unknown = [path for (_, path) in arguments.partition
               if os.path.abspath(path) not in {os.path.abspath(f) for f in files}]
    if unknown:
        raise UsageError("--partition names a file that is not an image: %s"
                         % ", ".join(map(shown, unknown)))
    if not files:
        return report_on(library, Image(arguments.paths), arguments)
    with unpacked(files, arguments) as read:
        paths = [read.root] + [p for p in arguments.paths if p not in files]
        return report_on(library, Image(paths), arguments, read)


def report_on(library, image, arguments, read=None):
    """Decides, and prints the answer; the report names the files of images read by their
    path on the device."""
    read_files = images_read(read, image.roots) if read is not None else {}
    result = decide(library, image, arguments.page_size, read_files)
    if read is not None:
        result.device_path = read.device_path
    render = report.render_json if arguments.format == "json" else report.render_text
    sys.stdout.write(render(result))
    return result.exit_status


def unpacked(files, arguments):
    """The image files read into a root, as the options ask."""
    names = {os.path.abspath(path): name for (name, path) in arguments.partition}
    return image_files.UnpackedImages(
            files, {f: names[os.path.abspath(f)] for f in files if os.path.abspath(f) in names},
            progress=sys.stderr.isatty(), budget=arguments.image_budget, slot=arguments.slot)


def images_read(read, roots):
    """{root: what the report says of the image files read into it}; the root, among roots
    ({path: ImageRoot}), named by those files."""
    root = os.path.abspath(read.root)
    if root in roots:
        roots[root].given = ", ".join(read.files)
    return {root: {"files": read.files, "partitions": [
            {"name": p.name, "image": p.image, "format": p.format, "mount": "/" + p.mount}
            for p in read.partitions]}}


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    # A signal that ends the run unwinds it as Ctrl-C does, so that what it made is removed.
    for number in ENDING:
        signal.signal(number, interrupt)
    as_json = wants_json(argv)
    try:
        return run(operands(parser().parse_intermixed_args(argv)))
    except (UsageError, image_files.ImageError) as error:
        if isinstance(error, ArgumentsError):
            parser().print_usage(sys.stderr)
        print("check-callers: %s" % error, file=sys.stderr)
        if as_json:
            sys.stdout.write(report.render_error(str(error)))
        return 2
    except KeyboardInterrupt as interrupted:
        name = getattr(interrupted, "name", "SIGINT")
        status = 128 + signal.Signals[name]
        print("check-callers: interrupted by %s" % name, file=sys.stderr)
        if as_json:
            sys.stdout.write(report.render_error("interrupted by %s" % name, status, name))
        return status


def run_update(arguments):
    """--update NEW PATH...: NEW matched with the old image, then judged all in place."""
    unreachable(arguments.update + arguments.paths)
    new_files = [p for p in arguments.update if image_file(p)]
    new_folders = [p for p in arguments.update if os.path.isdir(p)]
    strays = [p for p in arguments.update if p not in new_files and p not in new_folders]
    if strays:
        raise UsageError("--update takes a folder laid out as an image root or partition image "
                         "files, not %s" % ", ".join(map(shown, strays)))
    if new_folders and (new_files or len(new_folders) > 1):
        raise UsageError("--update takes one folder, or partition image files: not %s"
                         % ", ".join(map(shown, arguments.update)))
    for folder in new_folders:
        held = sorted(os.listdir(folder))
        strays = [name for name in held if name not in PARTITIONS]
        if strays or not held:
            raise UsageError("%s is not laid out as an image root: %s (it holds partition "
                             "folders: %s)" % (shown(folder), "%s is no partition" % ", ".join(
                                     map(shown, strays)) if strays else "it is empty",
                                               ", ".join(PARTITIONS)))
    old_files = [p for p in arguments.paths if image_file(p)]
    old_roots = [p for p in arguments.paths if os.path.isdir(p) and is_image_root(p)]
    if not old_files and not old_roots:
        raise UsageError("--update needs the image as it is among the PATHs: an image root "
                         "(a folder holding vendor/) or partition image files")
    others = [p for p in arguments.paths if p not in old_files]
    with contextlib.ExitStack() as stack:
        new = stack.enter_context(unpacked(new_files, arguments)) if new_files else None
        old = stack.enter_context(unpacked(old_files, arguments)) if old_files else None
        (new_root, whole) = ((new.root, update.whole_partitions(new.partitions)) if new
                             else (new_folders[0], ()))
        old_root = os.path.abspath(old.root if old else old_roots[0])
        paths = ([old.root] if old else []) + others
        try:
            result = updating.judge(arguments.update, new_root, whole, old_root, paths,
                                    arguments.page_size, sys.stderr.isatty())
        except ValueError as error:  # NEW lacks a partition it holds whole
            raise UsageError(str(error))
        except OSError as error:  # a file or folder matching cannot read
            raise UsageError("cannot read %s: %s" % (shown(str(error.filename)),
                                                     error.strerror or error))
        if old is not None:
            result.images = images_read(old, {root.path: root for root in result.roots})
        temporary = [r.root for r in (new, old) if r is not None]
        result.device_path = lambda path: on_device(path, [old_root, new_root])
        result.source_path = lambda path: on_device(path, temporary)
        render = (report.render_update_json if arguments.format == "json" else
                  report.render_update_text)
        sys.stdout.write(render(result))
        return result.exit_status

