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
        self.name = result.library.name
        self.library_path = result.library.path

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
        out += [self.line(f) for f in self.findings]
        for root in r.roots:
            record = image_root(root, r.images.get(root.path), r.device_path)
            out.append("image root %s: partitions %s" % (
                    ", ".join(map(shown, record["path"])),
                    ", ".join(p["name"] for p in record["partitions"])))
        s = r.summary
        judged = "; %d not judged" % s["not_judged"] if s["not_judged"] else ""
        out.append("%d caller(s) of %s: %d satisfied, %d not satisfied%s; %d of another kind; "
                   "%d unreadable" % (s["callers"], self.name, s["satisfied"], s["not_satisfied"],
                                      judged, s["other_kind"], s["unreadable"]))
        return out


def image_root(root, read=None, device_path=None):
    """An image root's record: the PATHs that made it, its first LLNDK list, and a record per
    partition, {name} of a folder, or {name, image, format, mount} of each partition and each
    APEX read from image files (`read`: {"files": [...], "partitions": [...]}, the list
    named by device_path)."""
    if read is None:
        return {"path": [root.given], "llndk_list": root.llndk_list,
                "partitions": [{"name": name} for name in root.partitions]}
    return {"path": list(read["files"]), "llndk_list": device_path(root.llndk_list),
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
                  "bound_with_library", "through", "message"):
        value = getattr(f, field)
        if value is not None:
            record[field] = value
    if f.details:
        record["details"] = f.details
    return record


def render_json(result):
    """One document: the schema version, LIBRARY, the baselines, the partitions, every
    finding, the counts and the exit status."""
    readable = demangle([f.symbol for f in result.findings])
    findings = []
    for f in on_device(result):
        record = _finding(f)
        if f.symbol in readable:
            record["demangled"] = readable[f.symbol]
        findings.append(record)
    library = result.library
    document = {
        "schema_version": SCHEMA_VERSION,
        "library": {"path": library.path, "name": library.name, "soname": library.soname,
                    "kind": kind_of(library.kind)},
        "baselines": [{"path": result.device_path(b.path), "callers": sum(
                1 for c in result.callers if c.baseline is b)} for b in result.baselines],
        "image_roots": [image_root(root, result.images.get(root.path), result.device_path)
                        for root in result.roots],
        "findings": findings,
        "summary": dict(result.summary, **{
                "failures": sum(f.severity == found.FAILURE for f in result.findings),
                "incomplete": sum(f.severity == found.INCOMPLETE for f in result.findings),
                "warnings": sum(f.severity == found.WARNING for f in result.findings),
                "notes": sum(f.severity == found.NOTE for f in result.findings)}),
        "exit_status": result.exit_status,
    }
    return json.dumps(json_safe(document), indent=2, sort_keys=False) + "\n"


def render_error(message, exit_status=2, interrupted=None):
    """The JSON form of a run that could not start (a usage error, an unreadable image) or
    was interrupted (`interrupted` the signal's name)."""
    document = {"schema_version": SCHEMA_VERSION, "error": message}
    if interrupted:
        document["interrupted"] = interrupted
    document["exit_status"] = exit_status
    return json.dumps(json_safe(document), indent=2) + "\n"
