# SPDX-License-Identifier: Apache-2.0
"""The rules: each finding kind once, with its severity, bionic's source and message, glibc's
answer and its text form.

A text form is a function of the text renderer's view `t` and the finding `f`; it words the
finding after its `PATH: LABEL: ` prefix. A rule without one is the loader's own reading of a
file, worded from the fault and the message the finding carries. Adding a kind is an entry
here and a line of the manual's table (a test row checks that both, and the schema's list of
kinds, agree: `python3 -m zorcam_callers.rules --write-schema FILE` rewrites that list).
"""

import dataclasses
import json
import sys
import typing

from .findings import FAILURE, INCOMPLETE, NOTE, WARNING, Finding
from .names import shown

# The label of each severity in the text form, as the platform's checks print them.
LABELS = {FAILURE: "error", INCOMPLETE: "incomplete", WARNING: "warning", NOTE: "note"}
# The manual's letter for each severity.
LETTERS = {FAILURE: "F", INCOMPLETE: "I", WARNING: "W", NOTE: "N"}


@dataclasses.dataclass(frozen=True)
class Rule:
    kind: str
    severity: str
    source: str = ""  # bionic's file and function, where bionic has the rule
    message: str = ""  # bionic's message ("%s" the file), where it has one
    glibc: str = ""  # what glibc's loader does with the same file, where it is known
    text: typing.Optional[typing.Callable] = None  # (t, f) -> the words after the label
    also: tuple = ()  # other severities the kind may carry (a note where the copy fails too)


def kind_text(kind):
    """A kind record of the JSON form as a person reads it: ELF64 little-endian AArch64."""
    elf_class = "ELF%s" % kind["class"] if kind["class"] != "unknown" else "ELF of unknown class"
    return "%s %s-endian %s" % (elf_class, kind["byte_order"], kind["machine_name"])


def loader_quoted(f):
    """The loader's message, quoted unless it begins with the file's quoted name."""
    if not f.message:
        return ""
    return shown(f.message) if f.message.startswith('"') else '"%s"' % shown(f.message)


def through(f, t):
    return " (it reaches %s through %s)" % (t.name, shown(f.through)) if f.through else ""


def loader_reading(t, f):
    """The loader's reading of the file itself: the fault, and its message."""
    fault = shown(f.details.get("fault", f.kind))
    if f.severity == FAILURE:
        return "%s: the loader refuses it (%s)" % (fault, loader_quoted(f))
    return "%s (%s)" % (fault, loader_quoted(f))


def _soname(t, f):
    d = f.details
    soname = "'%s'" % shown(d["soname"]) if d["soname"] else "missing"
    return ("SONAME is %s, not its file name %s: the loader still loads it by the name its "
            "callers NEED, but a program linked against it records %s" % (
                    soname, shown(d["file_name"]), "the SONAME" if d["soname"] else "its path"))


def _wrong_kind(t, f):
    d = f.details
    what = ("the image's copy %s is %s" if d["against"] == "copy" else
            "its callers are of another kind, such as %s, %s") % (
            shown(f.library), kind_text(d["other_kind"]))
    return "is %s, and %s: the loader will not load it in that place" % (
            kind_text(d["kind"]), what)


def _no_baseline(t, f):
    if f.file != t.library_path:
        return ("its loader finds no other copy of %s: no baseline for it, so only what is "
                "provably this library's is checked" % shown(t.name))
    return ("no other copy of %s of its kind under the PATHs: no baseline, so only what is "
            "provably this library's is checked" % shown(t.name))


def _page_size(t, f):
    d = f.details
    source = ("the image's copy %s" % shown(f.library)) if f.library else "--page-size"
    return ("its segments are aligned to %d bytes, less than the %d of %s: a device with "
            "%d-byte pages refuses it (\"%s\" %s)" % (
                    d["align"], d["page_size"], source, d["page_size"], shown(f.file),
                    shown(f.message)))


def _refused(t, f):
    d = f.details
    if f.kind == "needed-path":
        refusal = "it NEEDs %s by a path: %s" % (shown(f.library), d["why"])
    else:
        refusal = "the vendor namespace cannot load %s from %s (%s)" % (
                shown(f.library), shown(d["folder"]), d["why"])
    if d.get("copy_needs_it"):
        return "%s; the image's copy needs it too" % refusal
    return "%s: the loader refuses it (%s), and so every caller" % (refusal, loader_quoted(f))


def _import_undefined(t, f):
    caller = f.details.get("caller")
    if caller:
        return ("undefined symbol %s is defined neither by a library it loads nor by what %s "
                "loads: the loader refuses it there (%s)" % (
                        t.symbol(f), shown(caller), loader_quoted(f)))
    return ("undefined symbol %s is defined by no library it loads: the loader refuses it (%s), "
            "and so every caller" % (t.symbol(f), loader_quoted(f)))


def _undefined_symbol(t, f):
    held = f.details.get("library_versions")
    reason = " (%s has it at %s)" % (t.name, ", ".join(shown(v) for v in held)) if held else ""
    return ("undefined symbol %s is defined neither by %s nor by another library it loads%s%s: "
            "the loader refuses it (%s)" % (t.symbol(f), t.name, reason, through(f, t),
                                            loader_quoted(f)))


def _verneed_soname(t, f):
    soname = f.details["soname"]
    return ("needs versions of %s, and %s has %s: the loader finds a version's library by its "
            "SONAME, and refuses it (%s)" % (
                    shown(f.library), t.name, "'%s'" % shown(soname) if soname else "no SONAME",
                    loader_quoted(f)))


def _unresolved_elsewhere(t, f):
    d = f.details
    what = ("unresolved with the image's copy too" if d["with_copy"]
            else "that no library under the PATHs defines")
    return "%d symbol(s) %s, not this library's" % (d["count"], what)


def _no_llndk_list(t, f):
    return ("lists no LLNDK libraries (%s): the NEEDED libraries of vendor files are searched "
            "for in the whole image" % f.details.get("list", "system/etc/llndk.libraries.txt"))


PHDR = "linker_phdr.cpp ElfReader::"
PRELINK = "linker.cpp soinfo::prelink_image"
RELOCATE = "linker_relocate.cpp"
LOCATE = 'cannot locate symbol "%s" referenced by "%s"...'
NOT_FOUND = 'library "%s" not found'
NON_TLS = 'reference to non-TLS symbol "%s" from TLS relocation in "%s"'

RULES = [
    # LIBRARY read as the loader reads a file before it maps it.
    Rule("elf-class", FAILURE, PHDR + "VerifyElfHeader", '"%s" has unknown ELF class: %d',
         "refuses"),
    Rule("elf-data", FAILURE, PHDR + "VerifyElfHeader", '"%s" not little-endian: %d', "refuses"),
    Rule("elf-type", FAILURE, PHDR + "VerifyElfHeader", '"%s" has unexpected e_type: %d',
         "refuses"),
    Rule("elf-version", FAILURE, PHDR + "VerifyElfHeader", '"%s" has unexpected e_version: %d',
         "refuses"),
    Rule("elf-shentsize", FAILURE, PHDR + "VerifyElfHeader",
         '"%s" has unsupported e_shentsize: 0x%x (expected 0x%zx)', "accepts"),
    Rule("elf-shstrndx", FAILURE, PHDR + "VerifyElfHeader", '"%s" has invalid e_shstrndx',
         "accepts"),
    Rule("phdr-count", FAILURE, PHDR + "ReadProgramHeaders", '"%s" has invalid e_phnum: %zd',
         "refuses"),
    Rule("phdr-place", FAILURE, PHDR + "ReadProgramHeaders",
         '"%s" has invalid phdr offset/size: %zu/%zu', "partly"),
    Rule("load-align", WARNING, PHDR + "CheckProgramHeaderAlignment",
         '"%s" has invalid p_align %zx in phdr %zu'),
    Rule("no-section-headers", FAILURE, PHDR + "ReadSectionHeaders",
         '"%s" has no section headers', "accepts"),
    Rule("shdr-place", FAILURE, PHDR + "ReadSectionHeaders",
         '"%s" has invalid shdr offset/size: %zu/%zu', "accepts"),
    Rule("dynamic-section", FAILURE, PHDR + "ReadDynamicSection",
         '"%s" .dynamic section header was not found', "accepts"),
    Rule("no-load-segments", FAILURE, PHDR + "ReserveAddressSpace",
         '"%s" has no loadable segments', "refuses"),
    Rule("load-past-end", FAILURE, PHDR + "LoadSegments",
         'invalid ELF file "%s" load segment[%zd]: p_offset … past end of file'),
    Rule("writable-code", FAILURE, PHDR + "LoadSegments",
         '"%s" has load segments that are both writable and executable', "accepts"),
    Rule("phdr-unmapped", FAILURE, PHDR + "FindPhdr, CheckPhdr",
         '"%s" loaded phdr %p not in loadable segment', "accepts"),
    Rule("load-offset", FAILURE, PHDR + "MapSegment (no check)", "", "refuses"),
    Rule("tls-align", FAILURE, PRELINK,
         'TLS segment alignment in "%s" is not a power of 2: %zu'),
    Rule("relocation-kind", FAILURE, PRELINK, 'unsupported DT_REL in "%s"'),
    Rule("dynamic-entry-size", FAILURE, PRELINK, 'invalid DT_SYMENT: %zd in "%s"'),
    Rule("text-relocations", FAILURE, PRELINK, '"%s" has text relocations', "accepts"),
    Rule("unsupported-flags", WARNING, PRELINK,
         'Warning: "%s" has unsupported flags DT_FLAGS_1=%p (ignoring unsupported flags)'),
    Rule("unused-entry", WARNING, PRELINK,
         'Warning: "%s" unused DT entry: %s (type %p arg %p) (ignoring)'),
    Rule("gnu-hash", FAILURE, PRELINK,
         'invalid maskwords for gnu_hash = 0x%x, in "%s" expecting power to two'),
    Rule("no-hash-table", FAILURE, PRELINK,
         'empty/missing DT_HASH/DT_GNU_HASH in "%s" (new hash type from the future?)', "refuses"),
    Rule("no-symbol-table", FAILURE, PRELINK, 'empty/missing DT_SYMTAB in "%s"'),
    Rule("version-section", FAILURE,
         "linker.cpp validate_verdef_section, VersionTracker::init_verneed",
         'unsupported verdef[%zd] vd_version: %d (expected 1) library: %s',
         "refuses a need's (`unsupported version %s of Verneed record`); accepts a "
         "definition's until a reference looks its versions up"),
    Rule("hash-table", FAILURE,
         "linker_soinfo.cpp gnu_lookup, elf_lookup, soinfo_do_lookup_impl (no check)"),
    Rule("copy-relocation", FAILURE, RELOCATE, "%s COPY relocations are not supported",
         "applies it"),
    Rule("relocation-type", FAILURE, RELOCATE, 'unknown reloc type %d in "%s"', "refuses"),
    Rule("tls-relocation", FAILURE, RELOCATE, NON_TLS),
    Rule("unreadable-table", FAILURE),
    # LIBRARY in the image.
    Rule("page-size", FAILURE, PHDR + "LoadSegments",
         '"%s" program alignment (%zu) cannot be smaller than system page size (%zu)',
         "refuses a misaligned offset", _page_size),
    Rule("wrong-kind", FAILURE, PHDR + "VerifyElfHeader",
         '"%s" is for %s (%d) instead of %s (%d)', "refuses", _wrong_kind),
    Rule("soname", WARNING, text=_soname),
    Rule("dependency-refused", FAILURE, "linker.cpp load_library (ElfReader::Read)", "",
         "refuses, where it shares the rule",
         lambda t, f: "needs %s, which the image's copy does not, and which the loader refuses "
                      "to read: %s (%s): the loader refuses it, and so every caller" % (
                              shown(f.library), shown(f.details["fault"]), loader_quoted(f))),
    Rule("needed-missing", FAILURE, "linker.cpp open_library", NOT_FOUND, "refuses",
         lambda t, f: "needs %s, which is not under the PATHs and which the image's copy does "
                      "not need: the loader refuses it (%s)" % (shown(f.library),
                                                                loader_quoted(f))),
    Rule("needed-removed", FAILURE, "linker.cpp open_library", NOT_FOUND, "refuses",
         lambda t, f: "needs %s, which the update takes away (%s: %s): the loader refuses it "
                      "(%s)" % (shown(f.library), shown(f.details["removed"]),
                                shown(f.details["why"]), loader_quoted(f))),
    Rule("needed-path", FAILURE, "linker.cpp open_library", NOT_FOUND, "refuses", _refused,
         also=(NOTE,)),
    Rule("namespace-refused", FAILURE, "linker.cpp open_library", NOT_FOUND, "no namespaces",
         _refused, also=(NOTE,)),
    Rule("import-undefined", FAILURE, "linker_soinfo.cpp", LOCATE, "refuses", _import_undefined),
    Rule("sink-mismatch", FAILURE, "linker_soinfo.cpp", LOCATE, "refuses",
         lambda t, f: "imports %s, but %s defines %s, the same function with %s: the loader "
                      "refuses it (%s), and so every caller" % (
                              t.symbol(f), shown(f.library), t.label(f.details["defined"]),
                              f.details["difference"], loader_quoted(f))),
    Rule("cannot-confirm", INCOMPLETE,
         text=lambda t, f: "cannot confirm that %s binds: no library of its under the PATHs "
                           "defines it, the image's copy did not import it, and these are not "
                           "under the PATHs: %s" % (t.symbol(f), ", ".join(
                                   shown(n) for n in f.details["unseen"]))),
    Rule("imports-left", NOTE,
         text=lambda t, f: "%d import(s) left to libraries not under the PATHs, as the "
                           "image's copy leaves them" % f.details["count"]),
    Rule("copy-unreached", NOTE,
         text=lambda t, f: "no caller's search finds this copy, so nothing is compared with "
                           "it"),
    Rule("no-baseline", INCOMPLETE, text=_no_baseline, also=(NOTE,)),
    # The callers.
    Rule("undefined-symbol", FAILURE, "linker_soinfo.cpp", LOCATE, "refuses",
         _undefined_symbol),
    Rule("unique-global", FAILURE, "linker_soinfo.cpp", LOCATE, "glibc binds it",
         lambda t, f: "undefined symbol %s: %s defines it only as a unique global "
                      "(STB_GNU_UNIQUE), which bionic does not bind, though glibc would%s: the "
                      "loader refuses it" % (t.symbol(f), shown(f.library), through(f, t))),
    Rule("tls-mismatch", FAILURE, RELOCATE, NON_TLS,
         text=lambda t, f: "%s is a TLS reference, and %s defines it as a non-TLS symbol%s: "
                           "the loader refuses it" % (t.symbol(f), shown(f.library),
                                                     through(f, t))),
    Rule("binding-moved", FAILURE, "linker.cpp find_libraries", "",
         "breadth first too; `-z global` puts nothing first",
         lambda t, f: "%s binds from %s with the image's copy and from %s with %s: the caller "
                      "now runs other code or data than it did" % (
                              t.symbol(f), shown(f.bound_with_copy),
                              shown(f.bound_with_library), t.name)),
    Rule("binding-unconfirmed", INCOMPLETE,
         text=lambda t, f: "%s binds from %s now; with the image's copy it bound from none of "
                           "the libraries under the PATHs, and these are not under them: %s: "
                           "whether %s takes the binding from one of them is not known" % (
                                   t.symbol(f), t.name, ", ".join(
                                           shown(n) for n in f.details["unseen"]), t.name)),
    Rule("caller-unplaced", INCOMPLETE,
         text=lambda t, f: "NEEDs %s by a path on the device, and no image root here to find "
                           "it in: which file it loads is not known, so its load is not judged"
                           % shown(f.library)),
    Rule("verneed-soname", FAILURE, "linker.cpp link_image",
         'cannot find "%s" from verneed[%zd] in DT_NEEDED list for "%s"',
         "matches by NEEDED name", _verneed_soname),
    Rule("library-not-loaded", NOTE,
         text=lambda t, f: "its loader cannot load %s (%s), with the image's copy or with %s"
                           % (shown(f.library), shown(f.details["why"]), t.name)),
    Rule("weak-undefined", NOTE,
         text=lambda t, f: "weak undefined symbol %s is defined nowhere; it stays null, so the "
                           "caller must check it before calling" % t.symbol(f)),
    Rule("no-versions", NOTE, glibc="glibc refuses",
         text=lambda t, f: "needs version %s of %s, which defines no versions: the loader takes "
                           "any definition" % (shown(f.version), shown(f.library))),
    Rule("unresolved-elsewhere", NOTE, text=_unresolved_elsewhere),
    Rule("other-kind", NOTE,
         text=lambda t, f: "is %s, %s is %s: it does not load this file" % (
                 kind_text(f.details["kind"]), t.name, kind_text(f.details["library_kind"]))),
    # The image.
    Rule("not-under-paths", NOTE,
         text=lambda t, f: "not under the PATHs, so not checked: %s" % ", ".join(
                 shown(n) for n in f.details["libraries"])),
    Rule("no-llndk-list", NOTE, text=_no_llndk_list),
    Rule("dangling-link", NOTE, text=lambda t, f: "a symbolic link to nothing, skipped"),
    Rule("unreadable", INCOMPLETE,
         text=lambda t, f: "unreadable: %s" % shown(f.details["reason"])),
]

BY_KIND = {rule.kind: rule for rule in RULES}
KINDS = [rule.kind for rule in RULES]


class UnknownRule(Exception):
    """A finding of a kind the registry does not have, or at a severity its rule does not
    allow: a fault of the checks, not of the files checked."""


def rule_of(finding):
    """The finding's rule, once its severity is checked against it."""
    rule = BY_KIND.get(finding.kind)
    if rule is None:
        raise UnknownRule("no rule %r in rules.py" % finding.kind)
    if finding.severity not in (rule.severity,) + rule.also:
        raise UnknownRule("%s is a %s, not a %s" % (finding.kind, rule.severity,
                                                    finding.severity))
    return rule


def finding(kind, severity=None, **fields):
    """A Finding of kind at its rule's severity (or, for a rule that allows one, another)."""
    made = Finding(kind, severity or getattr(BY_KIND.get(kind), "severity", ""), **fields)
    rule_of(made)
    return made


def text(t, finding):
    """The words of a finding after its `PATH: LABEL: ` prefix."""
    rule = rule_of(finding)
    return (rule.text or loader_reading)(t, finding)


def schema_with_kinds(schema):
    """The schema with its findings' kind an enum of the registry's kinds."""
    schema["$defs"]["finding"]["properties"]["kind"] = {"enum": list(KINDS)}
    return schema


def main(argv):
    """--write-schema FILE: rewrites the schema's list of kinds from the registry."""
    if len(argv) != 3 or argv[1] != "--write-schema":
        print("usage: python3 -m zorcam_callers.rules --write-schema FILE", file=sys.stderr)
        return 2
    with open(argv[2], encoding="utf-8") as f:
        schema = json.load(f)
    with open(argv[2], "w", encoding="utf-8") as f:
        f.write(json.dumps(schema_with_kinds(schema), indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
