# SPDX-License-Identifier: Apache-2.0
"""Findings rendered: as text, a line a finding, or as one JSON document.

Deciding is done by then; this only words it. Text names each file as found under the PATHs
and each symbol mangled (@VERSION where one is needed), with its readable name where c++filt
is installed; names the locale cannot show are escaped.
"""

import json

from . import findings as found
from .names import demangle, json_safe, shown

SCHEMA_VERSION = 1


def _kind(kind):
    return "ELF%d %s-endian %s" % (kind["class"], kind["byte_order"], kind["machine"])


def _why_loader(f):
    """The loader's message, quoted unless it begins with the file's quoted name."""
    if not f.message:
        return ""
    return shown(f.message) if f.message.startswith('"') else '"%s"' % shown(f.message)


def _through(f, library_name):
    return " (it reaches %s through %s)" % (library_name, shown(f.through)) if f.through else ""


class Text:
    """One line a finding, in the order the checks found them."""

    def __init__(self, result):
        self.result = result
        self.readable = demangle([f.symbol for f in result.findings] +
                                 [f.details.get("defined") for f in result.findings])
        self.name = result.library.name

    def label(self, name, version=None):
        text = name + ("@" + version if version else "")
        readable = self.readable.get(name)
        return shown(text + (" (%s)" % readable if readable else ""))

    def line(self, f):
        p, s, lib = shown(f.file or ""), self.label(f.symbol or "", f.version), self.name
        d = f.details
        k = f.kind
        if k == "soname":
            soname = "'%s'" % shown(d["soname"]) if d["soname"] else "missing"
            return ("warning: %s: SONAME is %s, not its file name %s: the loader still loads it "
                    "by the name its callers NEED, but a program linked against it records %s"
                    % (p, soname, shown(d["file_name"]),
                       "the SONAME" if d["soname"] else "its path"))
        if k == "wrong-kind":
            what = ("the image's copy %s is %s" if d["against"] == "copy" else
                    "its callers are of another kind, such as %s, %s") % (
                    shown(f.library), _kind(d["other_kind"]))
            return "%s: is %s, and %s: the loader will not load it in that place" % (
                    p, _kind(d["kind"]), what)
        if k == "no-baseline":
            if f.file != self.result.library.path:
                return ("%s: its loader finds no other copy of %s: no baseline for it, so "
                        "only what is provably this library's is checked" % (p, lib))
            return ("note: no other copy of %s of its kind under the PATHs: no baseline, so "
                    "only what is provably this library's is checked" % shown(lib))
        if k == "copy-unreached":
            return ("note: %s: no caller's search finds this copy, so nothing is compared "
                    "with it" % p)
        if k == "page-size":
            source = ("the image's copy %s" % shown(f.library)) if f.library else "--page-size"
            return ("%s: its segments are aligned to %d bytes, less than the %d of %s: a "
                    "device with %d-byte pages refuses it (\"%s\" %s)" % (
                            p, d["align"], d["page_size"], source, d["page_size"], p,
                            shown(f.message)))
        if k in ("namespace-refused", "needed-path"):
            if k == "needed-path":
                refusal = "it NEEDs %s by a path: %s" % (shown(f.library), d["why"])
            else:
                refusal = "the vendor namespace cannot load %s from %s (%s)" % (
                        shown(f.library), shown(d["folder"]), d["why"])
            if d.get("copy_needs_it"):
                return "note: %s: %s; the image's copy needs it too" % (p, refusal)
            return "%s: %s: the loader refuses it (%s), and so every caller" % (
                    p, refusal, _why_loader(f))
        if k == "needed-missing":
            return ("%s: needs %s, which is not under the PATHs and which the image's copy does "
                    "not need: the loader refuses it (%s)" % (p, shown(f.library),
                                                              _why_loader(f)))
        if k == "sink-mismatch":
            return ("%s: imports %s, but %s defines %s, the same function with %s: the loader "
                    "refuses it (%s), and so every caller" % (
                            p, s, shown(f.library), self.label(d["defined"]), d["difference"],
                            _why_loader(f)))
        if k == "import-undefined":
            if d.get("caller"):
                return ("%s: undefined symbol %s is defined neither by a library it loads nor "
                        "by what %s loads: the loader refuses it there (%s)" % (
                                p, s, shown(d["caller"]), _why_loader(f)))
            return ("%s: undefined symbol %s is defined by no library it loads: the loader "
                    "refuses it (%s), and so every caller" % (p, s, _why_loader(f)))
        if k == "cannot-confirm":
            return ("%s: cannot confirm that %s binds: no library of its under the PATHs "
                    "defines it, the image's copy did not import it, and these are not under "
                    "the PATHs: %s" % (p, s, ", ".join(shown(n) for n in d["unseen"])))
        if k == "imports-left":
            return ("note: %s: %d import(s) left to libraries not under the PATHs, as the "
                    "image's copy leaves them" % (p, d["count"]))
        if k == "unique-global":
            return ("%s: undefined symbol %s: %s defines it only as a unique global "
                    "(STB_GNU_UNIQUE), which bionic does not bind, though glibc would%s: the "
                    "loader refuses it" % (p, s, shown(f.library), _through(f, lib)))
        if k == "tls-mismatch":
            return ("%s: %s is a TLS reference, and %s defines it as a non-TLS symbol%s: the "
                    "loader refuses it" % (p, s, shown(f.library), _through(f, lib)))
        if k == "undefined-symbol":
            held = d.get("library_versions")
            reason = " (%s has it at %s)" % (lib, ", ".join(shown(v) for v in held)) \
                if held else ""
            return ("%s: undefined symbol %s is defined neither by %s nor by another library "
                    "it loads%s%s: the loader refuses it (%s)" % (
                            p, s, lib, reason, _through(f, lib), _why_loader(f)))
        if k == "binding-moved":
            return ("%s: %s binds from %s with the image's copy and from %s with %s: the "
                    "caller now runs other code or data than it did" % (
                            p, s, shown(f.bound_with_copy), shown(f.bound_with_library), lib))
        if k == "caller-unplaced":
            return ("%s: NEEDs %s by a path on the device, and no image root here to find it "
                    "in: which file it loads is not known, so its load is not judged" % (
                            p, shown(f.library)))
        if k == "library-not-loaded":
            return ("note: %s: its loader cannot load %s (%s), with the image's copy or with "
                    "%s" % (p, shown(f.library), shown(d["why"]), lib))
        if k == "verneed-soname":
            soname = "'%s'" % shown(d["soname"]) if d["soname"] else "no SONAME"
            return ("%s: needs versions of %s, and %s has %s: the loader finds a version's "
                    "library by its SONAME, and refuses it (%s)" % (
                            p, shown(f.library), lib, soname, _why_loader(f)))
        if k == "weak-undefined":
            return ("note: %s: weak undefined symbol %s is defined nowhere; it stays null, so "
                    "the caller must check it before calling" % (p, s))
        if k == "no-versions":
            return ("note: %s needs version %s of %s, which defines no versions: the loader "
                    "takes any definition" % (p, shown(f.version), shown(f.library)))
        if k == "unresolved-elsewhere":
            what = ("unresolved with the image's copy too" if d["with_copy"]
                    else "that no library under the PATHs defines")
            return "note: %s: %d symbol(s) %s, not this library's" % (p, d["count"], what)
        if k == "other-kind":
            return "note: %s is %s, %s is %s: it does not load this file" % (
                    p, _kind(d["kind"]), lib, _kind(d["library_kind"]))
        if k == "not-under-paths":
            return "note: not under the PATHs, so not checked: %s" % ", ".join(
                    shown(n) for n in d["libraries"])
        if k == "no-llndk-list":
            return ("note: %s lists no LLNDK libraries (%s): the NEEDED libraries of vendor "
                    "files are searched for in the whole image" % (p, d.get(
                            "list", "system/etc/llndk.libraries.txt")))
        if k == "dangling-link":
            return "note: %s: a symbolic link to nothing, skipped" % p
        if k == "unreadable":
            return "%s: unreadable: %s" % (p, shown(d["reason"]))
        # The loader's reading of the file itself: each such finding carries its message.
        fault = shown(d.get("fault", k))
        if f.severity == found.FAILURE:
            return "%s: %s: the loader refuses it (%s)" % (p, fault, _why_loader(f))
        prefix = {found.WARNING: "warning: ", found.NOTE: "note: "}.get(f.severity, "")
        return "%s%s: %s (%s)" % (prefix, p, fault, _why_loader(f))

    def lines(self):
        r = self.result
        out = ["compared with the image's copy %s" % shown(b.path) for b in r.baselines]
        out += [self.line(f) for f in r.findings]
        for root in r.roots:
            out.append("image root %s: partitions %s" % (shown(root.given),
                                                         ", ".join(root.partitions)))
        s = r.summary
        judged = "; %d not judged" % s["not_judged"] if s["not_judged"] else ""
        out.append("%d caller(s) of %s: %d satisfied, %d not satisfied%s; %d of another kind; "
                   "%d unreadable" % (s["callers"], self.name, s["satisfied"], s["not_satisfied"],
                                      judged, s["other_kind"], s["unreadable"]))
        return out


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
    for f in result.findings:
        record = _finding(f)
        if f.symbol in readable:
            record["demangled"] = readable[f.symbol]
        findings.append(record)
    library = result.library
    document = {
        "schema_version": SCHEMA_VERSION,
        "library": {"path": library.path, "name": library.name, "soname": library.soname,
                    "kind": {"class": library.kind[0], "byte_order": library.kind[1],
                             "machine": library.kind[2]}},
        "baselines": [{"path": b.path, "callers": sum(
                1 for c in result.callers if c.baseline is b)} for b in result.baselines],
        "image_roots": [{"path": root.given, "llndk_list": root.llndk is not None,
                         "partitions": [dict({"name": name}, **result.images.get(
                                 (root.path, name), {})) for name in root.partitions]}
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


def render_error(message):
    """The JSON form of a run that could not start (a usage error, an unreadable image)."""
    return json.dumps(json_safe({"schema_version": SCHEMA_VERSION, "error": message,
                                 "exit_status": 2}), indent=2) + "\n"
