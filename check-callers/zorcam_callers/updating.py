# SPDX-License-Identifier: Apache-2.0
"""An update judged at once: check-callers --update NEW PATH...

NEW (a folder laid out as an image root, or partition image files read into one) is matched
with the old image (update.match), then laid over it (image.Layers): the image with all of
NEW in place. Every changed ELF file is judged as LIBRARY is in a single run, against the old
image as the baseline and with every caller found and bound in the placed image, so a new
library may need what only another new library defines. A file a caller NEEDs that the
update takes away is a failure naming both.
"""

import dataclasses
import os
import sys
import typing

from . import binding as bind
from . import checks
from . import findings as found
from . import rules
from . import update
from .image import Image, Layers
from .names import shown

# Findings about the image, not about one changed file: each is said once, for no file.
IMAGE_KINDS = ("no-llndk-list", "dangling-link", "unreadable", "not-under-paths")


@dataclasses.dataclass
class Judged:
    """One changed file the update judges: LIBRARY of a single run."""
    device_path: str
    library: checks.Library
    change: update.Change


@dataclasses.dataclass
class UpdateResult:
    """What the run decided about the update, for the report."""
    sources: list  # NEW, as the user named it
    changes: update.Changes
    judged: list  # [Judged]
    findings: list
    callers: dict  # caller key -> (entry, satisfied: True, False or None)
    roots: list  # [ImageRoot] of the placed image
    images: dict  # root -> the image files read, as in a single run (the caller's to fill)
    summary: dict
    exit_status: int
    # How the report names a file: a path here by its device path; a file NEW or the old
    # image came from by its own path, unless the run read image files into it.
    device_path: typing.Callable = lambda path: path
    source_path: typing.Callable = lambda path: path


def names_by_file(image):
    """{file key: the names the image has it by}: its own, and each link's to it."""
    names = {}
    for (name, named) in image.by_name.items():
        for n in named:
            names.setdefault(n.entry.key, set()).add(name)
    return names


def changed_files(changes, placed, old_root, page_size):
    """[Judged] for each replaced or added ELF file and each link whose target is one, by each
    name of the file that a file of the placed image NEEDs (its own, or a link's: an unchanged
    link to a changed file brings the change to its callers), or by its own name where none
    is NEEDed; and the findings about those that cannot be read."""
    (judged, problems, seen) = ([], [], set())
    names = names_by_file(placed)
    for change in changes.replaced + changes.added:
        device = change.device_path
        real = placed.resolve(old_root, os.path.join(old_root, device.lstrip("/")))
        entry = placed.by_key.get(placed.key_of(real)) if real is not None else None
        if entry is None:
            continue  # a link to nothing, or no dynamic ELF file: its callers say so
        (library, why) = checks.read_library(entry.source, page_size, executable=True)
        if library is None:
            problems.append(rules.finding("unreadable", file=device, details={"reason": why}))
            continue
        (direct, _, _) = checks.needers(placed, library.kind)
        needed = sorted(n for n in names.get(entry.key, ()) if n in direct)
        for name in needed or [os.path.basename(device)]:
            if (entry.key, name) not in seen:
                seen.add((entry.key, name))
                judged.append(Judged(device, dataclasses.replace(library, name=name), change))
    return (judged, problems)


def removed_needs(changes, old, placed, old_root):
    """[(file, needed-removed finding)]: a NEEDED name that a file of the placed image finds
    no file for, where in the old image it found one, and the update took that file away
    (by any name the old image had it by), put a link in its place, or dropped the name from
    an LLNDK list."""
    names = {os.path.basename(c.device_path) for c in changes.removed}
    names.update(os.path.basename(c.device_path) for c in changes.replaced if c.kind == "link")
    old_names = names_by_file(old)
    for change in changes.removed:
        key = old.key_of(os.path.join(old_root, change.device_path.lstrip("/")))
        names.update(old_names.get(key, ()))
    for listed in changes.llndk_lists:
        names.update(listed.removed_names)
    findings = []
    for entry in placed.entries:
        for needed in entry.needed:
            if os.path.basename(needed) not in names or "/" in needed:
                continue
            now = placed.namespace(entry).find(needed, placed.runpath_folders(
                    entry, entry.runpath))
            if now.entry is not None:
                continue
            before = old.namespace(entry).find(needed, old.runpath_folders(entry, entry.runpath))
            if before.entry is None:
                continue
            findings.append((entry, rules.finding(
                    "needed-removed", file=entry.path, library=needed,
                    message=now.message or 'library "%s" not found' % needed, details={
                            "removed": "/" + os.path.join(before.folder, needed),
                            "why": now.refusal or "not found"})))
    return findings


def judge(sources, new_root, whole, old_root, paths, page_size, progress=False):
    """UpdateResult of NEW (at new_root, `whole` its whole partitions) over the old image at
    old_root, with the other PATHs searched as in a single run; with progress, a line on
    standard error for each changed file judged."""
    changes = update.match(new_root, old_root, whole)
    old = Image(paths)
    if changes.nothing_changed:
        return UpdateResult(sources, changes, [], [], {}, list(old.roots.values()), {},
                            summary({}, old, []), 0)
    placed = Image(paths, Layers(old_root, new_root, whole), known=old)
    cache = bind.SymbolCache(placed)
    (judged, findings) = changed_files(changes, placed, old_root, page_size)
    callers = {}
    for (number, item) in enumerate(judged, 1):
        if progress:
            print("check-callers: judging %d of %d: %s" % (number, len(judged),
                                                           shown(item.device_path)),
                  file=sys.stderr)
        checker = checks.Checker(item.library, old, page_size, placed, cache)
        for f in checker.run():
            f.replacement = None if f.kind in IMAGE_KINDS else item.device_path
            if f.kind == "no-baseline" and f.file == item.library.path and page_size and \
                    item.change in changes.added:
                # An addition has no copy by nature: with the device's pages given, its own
                # load is decided, and its callers are judged as they load it.
                f.severity = found.NOTE
            findings.append(f)
        for result in checker.results:
            (_, before) = callers.get(result.entry.key, (None, True))
            callers[result.entry.key] = (result.entry, worse(before, result.satisfied))
    for (entry, f) in removed_needs(changes, old, placed, old_root):
        findings.append(f)
        callers[entry.key] = (entry, False)
    findings = unique(findings)
    return UpdateResult(sources, changes, judged, findings, callers,
                        list(placed.roots.values()), {}, summary(callers, placed, findings),
                        found.exit_status(findings))


def worse(a, b):
    """Of two verdicts on one caller, the worse: False, then None (not judged), then True."""
    if a is False or b is False:
        return False
    return None if a is None or b is None else True


def unique(findings):
    """Each finding once: a caller two changed files reach may be found at fault by both."""
    (seen, kept) = (set(), [])
    for f in findings:
        key = tuple(repr(getattr(f, field.name)) for field in dataclasses.fields(f)
                    if field.name != "replacement")
        if key not in seen:
            seen.add(key)
            kept.append(f)
    return kept


def summary(callers, placed, findings):
    verdicts = [satisfied for (_, satisfied) in callers.values()]
    return {"callers": len(verdicts),
            "satisfied": sum(v is True for v in verdicts),
            "not_satisfied": sum(v is False for v in verdicts),
            "not_judged": sum(v is None for v in verdicts),
            "other_kind": sum(f.kind == "other-kind" for f in findings),
            "unreadable": len(placed.unreadable)}
