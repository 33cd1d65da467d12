# SPDX-License-Identifier: Apache-2.0
"""Findings rendered: as text, a line a finding, or as one JSON document.

Deciding is done by then; this only words it. Text names each file as found under the PATHs
and each symbol mangled (@VERSION where one is needed), with its readable name where c++filt
is installed; names the locale cannot show are escaped.
"""

import dataclasses
import json

from . import findings as found
from . import rules
from .checks import kind_of
from .names import demangle, json_safe, shown

SCHEMA_VERSION = 2


class Text:
    """One line a finding, in the order the checks found them: `PATH: LABEL: words`, the
    label saying its severity, and `check-callers: LABEL: words` for one about no file."""

    def __init__(self, result):
        self.result = result
        self.findings = on_device(result)
        self.readable = demangle([f.symbol for f in result.findings] +
                                 [f.details.get("defined") for f in result.findings])
        library = getattr(result, "library", None)  # an update's run has one per change
        (self.name, self.library_path) = (library.name, library.path) if library else ("", None)

    def label(self, name, version=None):
        text = name + ("@" + version if version else "")
        readable = self.readable.get(name)
        return shown(text + (" (%s)" % readable if readable else ""))

    def symbol(self, f):
        return self.label(f.symbol or "", f.version)

    def line(self, f):
        return "%s: %s: %s" % (shown(f.file) if f.file else "check-callers",
                               rules.LABELS[f.severity], rules.text(self, f))

    def lines(self):
        r = self.result
        out = ["compared with the image's copy %s" % shown(r.device_path(b.path))
               for b in r.baselines]
        out += [self.line(f) for f in self.findings] + self.root_lines()
        s = r.summary
        judged = "; %d not judged" % s["not_judged"] if s["not_judged"] else ""
        out.append("%d caller(s) of %s: %d satisfied, %d not satisfied%s; %d of another kind; "
                   "%d unreadable" % (s["callers"], self.name, s["satisfied"], s["not_satisfied"],
                                      judged, s["other_kind"], s["unreadable"]))
        return out

    def root_lines(self):
        lines = []
        for root in self.result.roots:
            record = image_root(root, self.result.images.get(root.path),
                                self.result.device_path)
            lines.append("image root %s: partitions %s" % (
                    ", ".join(map(shown, record["path"])),
                    ", ".join(p["name"] for p in record["partitions"])))
        return lines


def image_root(root, read=None, device_path=None):
    """An image root's record: the PATHs that made it, its first LLNDK list, and a record per
    partition, {name} of a folder, or {name, image, format, mount} of each partition and each
    APEX read from image files (`read`: {"files": [...], "partitions": [...]}, the list
    named by device_path)."""
    llndk_list = device_path(root.llndk_list) if device_path else root.llndk_list
    if read is None:
        return {"path": [root.given], "llndk_list": llndk_list,
                "partitions": [{"name": name} for name in root.partitions]}
    return {"path": list(read["files"]), "llndk_list": llndk_list,
            "partitions": [dict(p) for p in read["partitions"]]}


def on_device(result):
    """The findings with the files they name (`file`, `library`, the caller in `details`) as
    the device names them, where they were read from image files; the findings themselves
    stay as decided."""
    name = result.device_path
    return [dataclasses.replace(f, file=name(f.file), library=name(f.library), details=dict(
            f.details, caller=name(f.details["caller"])) if "caller" in f.details else f.details)
            for f in result.findings]


def render_text(result):
    return "\n".join(Text(result).lines()) + "\n"


def _finding(f):
    record = {"kind": f.kind, "severity": f.severity}
    for field in ("file", "symbol", "version", "library", "bound_with_copy",
                  "bound_with_library", "through", "message", "replacement"):
        value = getattr(f, field)
        if value is not None:
            record[field] = value
    if f.details:
        record["details"] = f.details
    return record


def render_json(result):
    """One document: the schema version, LIBRARY, the baselines, the partitions, every
    finding, the counts and the exit status."""
    library = result.library
    document = {
        "schema_version": SCHEMA_VERSION,
        "library": {"path": library.path, "name": library.name, "soname": library.soname,
                    "kind": kind_of(library.kind)},
        "baselines": [{"path": result.device_path(b.path), "callers": sum(
                1 for c in result.callers if c.baseline is b)} for b in result.baselines],
        "image_roots": [image_root(root, result.images.get(root.path), result.device_path)
                        for root in result.roots],
        "findings": _findings(on_device(result)),
        "summary": _summary(result.summary, result.findings),
        "exit_status": result.exit_status,
    }
    return json.dumps(json_safe(document), indent=2, sort_keys=False) + "\n"


def _findings(findings):
    readable = demangle([f.symbol for f in findings])
    records = []
    for f in findings:
        record = _finding(f)
        if f.symbol in readable:
            record["demangled"] = readable[f.symbol]
        records.append(record)
    return records


def _summary(summary, findings):
    """The run's counts, and those of its findings by severity."""
    by_severity = found.counts(findings)
    return dict(summary, failures=by_severity[found.FAILURE],
                incomplete=by_severity[found.INCOMPLETE], warnings=by_severity[found.WARNING],
                notes=by_severity[found.NOTE])


def render_error(message, exit_status=2, interrupted=None):
    """The JSON form of a run that could not start (a usage error, an unreadable image) or
    was interrupted (`interrupted` the signal's name)."""
    document = {"schema_version": SCHEMA_VERSION, "error": message}
    if interrupted:
        document["interrupted"] = interrupted
    document["exit_status"] = exit_status
    return json.dumps(json_safe(document), indent=2) + "\n"


# An update: the files it changes, then the findings, each about one changed file.

class UpdateText(Text):
    """The text form of an update's run: what it changes, then a line a finding, each worded
    for the changed file it is about."""

    def __init__(self, result):
        super().__init__(result)
        self.by_path = {j.device_path: j.library for j in result.judged}

    def line(self, f):
        library = self.by_path.get(f.replacement)
        (self.name, self.library_path) = (
                (library.name, self.result.device_path(library.path)) if library else
                ("", None))
        words = super().line(f)
        if f.replacement and f.file != f.replacement:
            words += " [with the update's %s]" % shown(f.replacement)
        return words

    def lines(self):
        r = self.result
        c = r.changes
        out = ["update %s: %d replaced, %d added, %d removed, %d unchanged" % (
                ", ".join(map(shown, r.sources)), len(c.replaced), len(c.added),
                len(c.removed), c.unchanged)]
        if c.nothing_changed:
            out.append("the update changes nothing the loader reads: exit status 0")
        for (verb, changes) in (("replaced", c.replaced), ("added", c.added),
                                ("removed", c.removed)):
            out += ["%s %s: %s" % (verb, shown(change.device_path), shown(change.why))
                    for change in changes]
        for listed in c.llndk_lists:
            out.append("LLNDK list %s: adds %s; drops %s" % (
                    shown(listed.device_path), ", ".join(map(shown, listed.added_names)) or
                    "nothing", ", ".join(map(shown, listed.removed_names)) or "nothing"))
        out += [self.line(f) for f in self.findings] + self.root_lines()
        s = r.summary
        judged = "; %d not judged" % s["not_judged"] if s["not_judged"] else ""
        out.append("%d changed file(s) judged; %d caller(s): %d satisfied, %d not "
                   "satisfied%s; %d unreadable" % (len(r.judged), s["callers"], s["satisfied"],
                                                   s["not_satisfied"], judged, s["unreadable"]))
        return out


def render_update_text(result):
    return "\n".join(UpdateText(result).lines()) + "\n"


def render_update_json(result):
    """One document: the update's changes, the files judged, every finding (each with the
    changed file it is about), the counts and the exit status."""
    name = result.device_path
    changes = result.changes.to_json()
    for records in (changes["replaced"], changes["added"], changes["removed"],
                    changes["llndk_lists"]):
        for record in records:
            for field in ("new", "old"):
                if field in record:
                    record[field] = result.source_path(record[field])
    document = {
        "schema_version": SCHEMA_VERSION,
        "update": dict({"new": list(result.sources)}, **changes,
                       nothing_changed=result.changes.nothing_changed),
        "judged": [{"path": j.device_path, "name": j.library.name, "soname": j.library.soname,
                    "kind": kind_of(j.library.kind), "program": j.library.executable}
                   for j in result.judged],
        "image_roots": [image_root(root, result.images.get(root.path), name)
                        for root in result.roots],
        "findings": _findings(on_device(result)),
        "summary": _summary(result.summary, result.findings),
        "exit_status": result.exit_status,
    }
    return json.dumps(json_safe(document), indent=2, sort_keys=False) + "\n"
