#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Checks a built libzorcam_custom.logmanager.so against its checked-in binary contract.

    check_abi.py --export-map MAP [--machine NAME] [--min-load-align BYTES] [--bind-now]
                 [--branch-protection] [--required-import NAME...] LIBRARY CONTRACT BASELINE

MAP is the library's version script: the names under "global:" are exactly the exports, each
a strong definition. CONTRACT is the .abi file of the rules the map does not state; BASELINE
an empty shared library linked as the library is, whose writable data and constructor tables
are the toolchain's alone. --machine: the ELF machine as readelf names it (for example
"AArch64"); --min-load-align: the least alignment every LOAD segment must have (16384 where
devices may use 16 KB pages); --bind-now: the library must be bound at load (BIND_NOW, FLAGS
BIND_NOW or FLAGS_1 NOW); --branch-protection: on 64-bit Arm, the GNU property note
(PT_GNU_PROPERTY) must mark the code BTI and PAC, which the loader needs to map it guarded,
and every exported function must begin with an instruction an indirect call lands on (BTI c
or BTI jc, or PACIASP/PACIBSP, which land one too), as -mbranch-protection=standard compiles
it;
--required-import (repeatable): an import the build requires beyond the contract's, written
as its required-import rules are ("a|b": either name), such as the stack protector's.

Prints a "FAIL: ..." line for each broken rule and exits 1; exits 0 when the contract holds
and 2 on a usage error. Reads the file with the zorcam_elf package (elfreader/zorcam_elf),
standard library only.
"""

import argparse
import os
import re
import struct
import sys

import zorcam_elf as elf  # the link beside this script, to elfreader/zorcam_elf

# The exports are not among them: they come from the version script alone.
RULE_KINDS = ("soname", "first-needed", "forbidden-needed", "required-import",
              "strong-import", "weak-import")
# Writable data and constructor tables: the library may hold no more than the C runtime's.
STATE_SECTIONS = (".data", ".bss", ".tdata", ".tbss", ".init_array", ".fini_array",
                  ".preinit_array", ".ctors", ".dtors")
# AArch64 instructions an indirect call (BLR) may land on in guarded code: BTI c and BTI jc,
# and the return-address signing that is itself a call's landing pad. Plain BTI lands no
# branch and BTI j only a jump: a call to a function beginning with either traps
# (branch_protection_test.cpp).
LANDING_INSTRUCTIONS = {0xD503245F: "bti c", 0xD50324DF: "bti jc", 0xD503233F: "paciasp",
                        0xD503237F: "pacibsp"}


def read_rules(path):
    """{kind: [value, ...]} of the contract: one rule a line, "<kind> <value>", # comments."""
    rules = {kind: [] for kind in RULE_KINDS}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            kind, _, value = line.partition(" ")
            if kind not in rules or not value.strip():
                raise ValueError("%s:%d: not a rule: %s" % (path, number, line))
            rules[kind].append(value.strip())
    return rules


def read_export_map(path):
    """The names a version script exports: every name under "global:", in any version node.
    A pattern or an extern block names no exact symbol, so it is refused."""
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"#[^\n]*|/\*.*?\*/", " ", f.read(), flags=re.S)
    names, scope = [], None
    for token in re.findall(r"[{};]|[^\s{};]+", re.sub(r"\b(global|local)\s*:", r" \1: ", text)):
        if token in ("global:", "local:"):
            scope = token
        elif token == "}":
            scope = None
        elif scope == "global:" and token != ";":
            if token == "extern" or re.search(r"[*?\[\]\"]", token):
                raise ValueError("%s: '%s' is not an exact symbol name" % (path, token))
            names.append(token)
    if not names:
        raise ValueError("%s: no name under global:" % path)
    return names


def segment_flags(flags):
    """readelf's letters for a segment's flags: R, W, E."""
    return "".join(letter for (bit, letter) in ((elf.PF_R, "R"), (elf.PF_W, "W"), (elf.PF_X, "E"))
                   if flags & bit)


def missing_branch_protection(library, exported_functions):
    """What the library lacks of branch protection, as findings: the BTI and PAC bits of its
    GNU property note, and a landing instruction at each exported function."""
    if library.header.machine != elf.EM_AARCH64:
        return ["branch protection is asked of a %s library, not AArch64" %
                elf.machine_name(library.header.machine)]
    findings = []
    properties = library.gnu_properties()
    if properties is None:
        findings.append("no GNU property note (PT_GNU_PROPERTY): the loader maps the code "
                        "unguarded, landing instructions or not")
    else:
        data = properties.get(elf.GNU_PROPERTY_AARCH64_FEATURE_1_AND, b"")
        features = int.from_bytes(data[:4], library.header.byte_order)
        for (bit, name) in ((elf.GNU_PROPERTY_AARCH64_FEATURE_1_BTI, "BTI"),
                            (elf.GNU_PROPERTY_AARCH64_FEATURE_1_PAC, "PAC")):
            if not features & bit:
                findings.append("the GNU property note does not mark the code %s (AArch64 "
                                "feature word 0x%x)" % (name, features))
    if not exported_functions:
        return findings + ["no exported function to find a landing instruction in"]
    for symbol in sorted(exported_functions, key=lambda s: s.name):
        # Instructions are little-endian whatever the data's byte order.
        (first,) = struct.unpack("<I", library.read_at_vaddr(symbol.value, 4))
        if first not in LANDING_INSTRUCTIONS:
            findings.append("%s begins with 0x%08x, not a landing instruction for a call (BTI c "
                            "or jc, PACIASP or PACIBSP)" % (symbol.name, first))
    return findings


def check(library, rules, export_names, baseline_sizes, machine, min_load_align, bind_now,
          branch_protection):
    """The broken rules of one opened library, as finding lines without the "FAIL: "."""
    failures = []
    symbols = [s for s in library.symbols() if s.name]
    defined = [s for s in symbols if s.section != elf.SHN_UNDEF]
    imported = [s for s in symbols if s.section == elf.SHN_UNDEF]

    # Exports: exactly the map's list, nothing more and nothing less, each a strong definition.
    exported = [s for s in defined if s.binding != elf.STB_LOCAL]
    exports = {s.name for s in exported}
    failures += ["missing export: %s" % n for n in export_names if n not in exports]
    failures += ["unexpected export: %s" % n for n in sorted(exports - set(export_names))]
    failures += ["weak export: %s" % s.name for s in sorted(exported, key=lambda s: s.name)
                 if s.binding == elf.STB_WEAK]

    # SONAME and NEEDED.
    want_soname = " ".join(rules["soname"])
    soname = library.soname or ""
    if soname != want_soname:
        failures.append("SONAME is '%s', want '%s'" % (soname, want_soname))
    needed = library.needed
    first_needed = needed[0] if needed else ""
    want_first = " ".join(rules["first-needed"])
    if first_needed != want_first:
        failures.append("first NEEDED is '%s', want '%s'" % (first_needed, want_first))
    for forbidden in rules["forbidden-needed"]:
        if any(n.startswith(forbidden) for n in needed):
            failures.append("needs a C++ runtime: %s" % forbidden)

    # Imports: the required ones present; strong and weak ones only from their lists.
    # A rule "a|b" is met by an import of either name.
    import_names = {s.name for s in imported}
    for required in rules["required-import"]:
        if not import_names.intersection(required.split("|")):
            failures.append("imports none of: %s" % required)
    for (binding, word) in ((elf.STB_GLOBAL, "strong"), (elf.STB_WEAK, "weak")):
        allowed = set(rules[word + "-import"])
        for s in imported:
            if s.binding == binding and s.name not in allowed:
                failures.append("unexpected %s import: %s" % (word, s.name))

    # No writable data and no constructors of its own: nothing beyond the C runtime's share.
    sizes = library.section_sizes()
    if sizes is None or baseline_sizes is None:
        failures.append("no section headers, so writable data and constructors go unchecked")
    else:
        for section in STATE_SECTIONS:
            own, runtime = sizes.get(section, 0), baseline_sizes.get(section, 0)
            if own > runtime:
                failures.append("%s holds %d bytes, the C runtime alone %d: the library added "
                                "its own" % (section, own, runtime))

    # An empty search-path entry makes the dynamic linker look in the current directory.
    for (kind, paths) in (("RUNPATH", library.runpath), ("RPATH", library.rpath)):
        for path in paths:
            if "::" in ":%s:" % path:
                failures.append("%s '%s' has an empty entry" % (kind, path))

    # Segments and loading: no text relocations (they would make code pages writable), a
    # non-executable stack (no GNU_STACK header means an executable one), and LOAD segments
    # aligned for the largest page size the target may run with.
    if library.dynamic_value(elf.DT_TEXTREL) is not None or library.flags & elf.DF_TEXTREL:
        failures.append("has text relocations (TEXTREL)")
    stacks = [s for s in library.segments if s.type == elf.PT_GNU_STACK]
    if not stacks:
        failures.append("no GNU_STACK program header: the stack would be executable")
    elif stacks[0].flags & elf.PF_X:
        failures.append("the stack is executable (GNU_STACK %s)" % segment_flags(stacks[0].flags))
    if min_load_align is not None:
        for segment in library.segments:
            if segment.type == elf.PT_LOAD and segment.align < min_load_align:
                failures.append("a LOAD segment is aligned to 0x%x, less than %d" % (
                        segment.align, min_load_align))
    if bind_now and not (library.dynamic_value(elf.DT_BIND_NOW) is not None
                         or library.flags & elf.DF_BIND_NOW or library.flags_1 & elf.DF_1_NOW):
        failures.append("not bound now: no BIND_NOW and no FLAGS_1 NOW")

    if branch_protection:
        functions = [s for s in defined if s.binding != elf.STB_LOCAL and s.type == elf.STT_FUNC]
        failures += missing_branch_protection(library, functions)

    if machine is not None and elf.machine_name(library.header.machine) != machine:
        failures.append("machine is '%s', want '%s'" % (
                elf.machine_name(library.header.machine), machine))
    return failures


def main(argv):
    parser = argparse.ArgumentParser(prog="check_abi.py", description=__doc__.split("\n")[0])
    parser.add_argument("--export-map", required=True)
    parser.add_argument("--machine")
    parser.add_argument("--min-load-align", type=int)
    parser.add_argument("--bind-now", action="store_true")
    parser.add_argument("--branch-protection", action="store_true")
    parser.add_argument("--required-import", action="append", default=[])
    parser.add_argument("library")
    parser.add_argument("contract")
    parser.add_argument("baseline")
    options = parser.parse_args(argv[1:])
    try:
        rules = read_rules(options.contract)
        rules["required-import"] += options.required_import
        export_names = read_export_map(options.export_map)
        with elf.ElfFile(options.baseline) as baseline:
            baseline_sizes = baseline.section_sizes()
    except (OSError, ValueError, elf.ElfError) as error:
        print("check_abi.py: %s" % error, file=sys.stderr)
        return 2
    try:
        with elf.ElfFile(options.library) as library:
            failures = check(library, rules, export_names, baseline_sizes, options.machine,
                             options.min_load_align, options.bind_now,
                             options.branch_protection)
    except (OSError, elf.ElfError) as error:
        print("FAIL: cannot read %s: %s" % (options.library, error))
        return 1
    for failure in failures:
        print("FAIL: %s" % failure)
    if failures:
        print("%s: %d ABI rule(s) broken" % (options.library, len(failures)))
        return 1
    print("%s: ABI contract holds" % options.library)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
