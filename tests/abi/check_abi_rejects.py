#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Shows that check_abi.py can fail, and fails for the right reason: it runs the check on each
fixture of CASES, with the build's options and the case's own, and compares the exit status
and the finding lines with the case's.

    check_abi_rejects.py [--only NAME]... [--list] --export-map MAP [CHECK OPTION...]
                         contract=FILE baseline=FILE work=FOLDER NAME=FIXTURE...

The check options are the build's (--machine, --min-load-align, --bind-now,
--branch-protection, --required-import), as logmanager_abi runs with them. Each NAME=FIXTURE
is a built fixture (tests/abi/CMakeLists.txt). A row a fixture, each of its cases named by
its patch or its options (FIXTURE[CASE], as --list names them; --only runs one); the
branch-protection cases are skipped without --branch-protection, and a fixture's cases
without it. work is a scratch folder for the byte-patched copies, removed afterwards.
"""

import os
import shutil
import subprocess
import sys

import zorcam_elf as elf
from zorcam_elf import patch as elf_patch
from zorcam_elf import rows

HERE = os.path.dirname(os.path.abspath(__file__))

VERBOSE = "_ZN5ZIZuz16CustomLogManager19onLogDetailsVerboseEPKcS2_S2_"
FATAL = "_ZN5ZIZuz16CustomLogManager17onLogDetailsFatalEPKcS2_S2_"
WARNING = "_ZN5ZIZuz16CustomLogManager19onLogDetailsWarningEPKcS2_S2_"
SONAME = "libzorcam_custom.logmanager.so"
# First instructions an export may begin with, written over onLogDetailsWarning's: a NOP, as a
# function built without branch protection may begin; the BTI forms no call lands on, refused;
# the forms the compiler does not write for the library but which land a call, accepted.
FIRST_INSTRUCTIONS = {"nop": 0xD503201F, "bti": 0xD503241F, "bti j": 0xD503249F,
                      "bti jc": 0xD50324DF, "pacibsp": 0xD503237F}
# The findings the stateful fixture gives whatever the options, and what each option adds.
STATEFUL = ["FAIL: missing export: ", "FAIL: unexpected export: ", "FAIL: SONAME is ",
            "FAIL: first NEEDED is ", "FAIL: imports none of: ",
            "FAIL: unexpected strong import: getenv", "FAIL: unexpected weak import: fixtureHook",
            "FAIL: .data holds", "FAIL: .init_array holds", "has an empty entry",
            "has text relocations", "the stack is executable (GNU_STACK RWE)"]
STATEFUL_BY_OPTION = {"--min-load-align": ["LOAD segment is aligned to"],
                      "--bind-now": ["not bound now"],
                      "--branch-protection": ["FAIL: no GNU property note",
                                              "not a landing instruction"]}
NO_PROPERTY = "FAIL: no GNU property note (PT_GNU_PROPERTY)"
# A version script that exports by pattern, which the check refuses as a usage error, and one
# that spreads the exports over two version nodes and several scopes, read as the linker does.
PATTERN_MAP = os.path.join(HERE, "pattern_export.map.txt")
SCOPED_MAP = os.path.join(HERE, "scoped_export.map.txt")
# One that exports nothing, also a usage error: a check of no exports would pass any library.
EMPTY_MAP = os.path.join(HERE, "empty_export.map.txt")
# The options that take a value: a case's own replaces the build's.
VALUED_OPTIONS = ("--export-map", "--machine", "--min-load-align", "--required-import")
# What the C runtime's start files add to a library: their hooks, imported weakly, and
# __dso_handle, a flag, and the constructor and destructor entries that run them.
START_FILES = ["FAIL: unexpected weak import: " + name for name in (
        "__cxa_finalize", "__gmon_start__", "_ITM_registerTMCloneTable",
        "_ITM_deregisterTMCloneTable")] + [
        "FAIL: %s holds" % section for section in (".data", ".bss", ".init_array", ".fini_array")]

# (fixture, patch, options, status, lines, only): the check's options beyond the build's (a
# value replacing the build's), its exit status, the lines its output must hold (each the
# start of a line), and whether those are all its FAIL lines. The fixtures are the shipped
# library, builds of it that break one rule or change one link recipe and keep the rest, and
# the stateful, weak_export and cxx_runtime libraries, which break more.
CASES = [
    ("stateful", None, [], 1, STATEFUL, False),
    ("weak_export", None, [], 1, ["FAIL: weak export: " + VERBOSE], False),
    ("cxx_runtime", None, [], 1, ["FAIL: needs a C++ runtime: libstdc++"], False),
    ("writable_bss", None, [], 1, ["FAIL: .bss holds "], True),
    ("writable_tls", None, [], 1, ["FAIL: .tbss holds "], True),
    ("writable_tdata", None, [], 1, ["FAIL: .tdata holds "], True),
    # The SONAME whole: neither one that begins with the library's name nor its beginning.
    ("versioned_soname", None, [], 1,
     ["FAIL: SONAME is '%s.1', want '%s'" % (SONAME, SONAME)], True),
    ("shipped", "SONAME cut short", [], 1,
     ["FAIL: SONAME is '%s', want '%s'" % (SONAME[:-len(".so")], SONAME)], True),
    # A file the reader cannot read is a finding, not a crash.
    ("shipped", "cut after the ELF header", [], 1, ["FAIL: cannot read "], True),
    ("shipped", "section headers dropped", [], 1, ["FAIL: no section headers"], True),
    ("empty_rpath", None, [], 1, ["FAIL: RPATH '"], True),
    ("empty_runpath_between", None, [], 1,
     ["FAIL: RUNPATH 'fixture-dir::other-dir' has an empty entry"], True),
    ("empty_runpath_end", None, [], 1, ["FAIL: RUNPATH 'fixture-dir:' has an empty entry"], True),
    ("empty_runpath_start", None, [], 1, ["FAIL: RUNPATH ':fixture-dir' has an empty entry"],
     True),
    # Every LOAD segment's alignment counts, not only the first one's.
    ("shipped", "second PT_LOAD aligned to 1 KB", ["--min-load-align", "4096"], 1,
     ["FAIL: a LOAD segment is aligned to 0x400, less than 4096"], True),
    # Each form of text relocations alone: the tag, and the flag.
    ("stateful", "DT_TEXTREL alone", [], 1, STATEFUL, False),
    ("stateful", "DF_TEXTREL alone", [], 1, STATEFUL, False),
    # The clear as __memset_chk, the other import the contract accepts for it.
    ("fortified_clear", None, [], 0, [], True),
    ("shipped", None, ["--machine", "SPARC v9"], 1, ["FAIL: machine is '"], True),
    # An import the build requires beyond the contract (the stack protector's, where the
    # build has it).
    ("shipped", None, ["--required-import", "fixtureAbsent"], 1,
     ["FAIL: imports none of: fixtureAbsent"], True),
    ("shipped", None, ["--export-map", PATTERN_MAP], 2, ["check_abi.py: %s: '%s' is not an "
     "exact symbol name" % (PATTERN_MAP, "_ZN5ZIZuz16CustomLogManager*")], True),
    ("shipped", None, ["--export-map", EMPTY_MAP], 2,
     ["check_abi.py: %s: no name under global:" % EMPTY_MAP], True),
    ("shipped", None, ["--export-map", SCOPED_MAP], 0, [], True),
    # Branch protection asked of a library of another machine (built only where the target
    # is not 64-bit Arm).
    ("other_machine", None, ["--branch-protection"], 1,
     ["FAIL: branch protection is asked of a "], False),
    ("sink_not_first", None, [], 1,
     ["FAIL: first NEEDED is 'libm.so.6', want 'libzorcam.debugwrapper.so'"], True),
    ("no_gnu_stack", None, [], 1, ["FAIL: no GNU_STACK program header"], True),
    ("extra_export", None, [], 1, ["FAIL: unexpected export: " + FATAL], True),
    ("missing_export", None, [], 1, ["FAIL: missing export: " + VERBOSE], True),
    # The accepted forms of binding now, each alone, and neither.
    ("bound_now", None, ["--bind-now"], 0, [], True),
    ("bound_now", "DF_1_NOW alone", ["--bind-now"], 0, [], True),
    ("bound_now", "DF_BIND_NOW alone", ["--bind-now"], 0, [], True),
    ("bound_now", "DT_BIND_NOW alone", ["--bind-now"], 0, [], True),
    ("bound_now", "neither", ["--bind-now"], 1,
     ["FAIL: not bound now: no BIND_NOW and no FLAGS_1 NOW"], True),
    # Branch protection: the property dropped by the link, taken off the shipped library
    # afterwards (its section removed, and its program header alone), and each of its two
    # bits missing.
    ("start_files", None, ["--branch-protection"], 1, START_FILES + [NO_PROPERTY], True),
    ("property_removed", None, ["--branch-protection"], 1,
     ["FAIL: the GNU property note does not mark the code %s (AArch64 feature word 0x0)" % bit
      for bit in ("BTI", "PAC")], True),
    ("shipped", "PT_GNU_PROPERTY made PT_NULL", ["--branch-protection"], 1, [NO_PROPERTY], True),
    ("bti_only", None, ["--branch-protection"], 1,
     ["FAIL: the GNU property note does not mark the code PAC (AArch64 feature word 0x1)"], True),
    ("pac_only", None, ["--branch-protection"], 1,
     ["FAIL: the GNU property note does not mark the code BTI (AArch64 feature word 0x2)"], True),
    # Big-endian data, little-endian instructions: its one function begins with BTI, read in
    # instruction order (built where clang is the compiler). It is no build of the library,
    # hence the findings of its exports, SONAME, NEEDED and imports.
    ("big_endian", None, ["--branch-protection"], 1,
     ["FAIL: missing export: ", "FAIL: unexpected export: zorcamBigEndianFixture",
      "FAIL: SONAME is ", "FAIL: first NEEDED is ", "FAIL: imports none of: "], True),
]
# Every export's landing instruction, not only the first one's: the last by name (and not the
# first by address) begins with a NOP, a BTI without a target or a BTI j, refused; or with one
# of the other forms that land a call, accepted.
LANDING = "the last export begins with "
for (name, word) in FIRST_INSTRUCTIONS.items():
    refused = name in ("nop", "bti", "bti j")
    CASES.append(("shipped", LANDING + name, ["--branch-protection"], int(refused),
                  ["FAIL: %s begins with 0x%08x, not a landing instruction" % (WARNING, word)]
                  if refused else [], True))
# Built only where the build can make them: their cases are left out elsewhere.
OPTIONAL_FIXTURES = ("other_machine", "big_endian")
# A tag the check does not read, to take the place of one it does.
DT_DEBUG = 21
# The byte patches, for the cases no toolchain makes. Both linkers write DF_BIND_NOW and
# DF_1_NOW together for -z now (GNU ld DT_BIND_NOW and DF_1_NOW with --disable-new-dtags), so
# each accepted form alone is a copy of a -z now build with the others cleared. No linker
# leaves out PT_GNU_PROPERTY while keeping the note's section, which the loader never reads.
# Each patch: dynamic entries to rewrite, (tag, bit to clear, tag to write), and program
# header types to make PT_NULL.
PATCHES = dict({
    "DF_1_NOW alone": ([(elf.DT_FLAGS, elf.DF_BIND_NOW, elf.DT_FLAGS)], []),
    "DF_BIND_NOW alone": ([(elf.DT_FLAGS_1, elf.DF_1_NOW, elf.DT_FLAGS_1)], []),
    "DT_BIND_NOW alone": ([(elf.DT_FLAGS, elf.DF_BIND_NOW, elf.DT_BIND_NOW),
                           (elf.DT_FLAGS_1, elf.DF_1_NOW, elf.DT_FLAGS_1)], []),
    "neither": ([(elf.DT_FLAGS, elf.DF_BIND_NOW, elf.DT_FLAGS),
                 (elf.DT_FLAGS_1, elf.DF_1_NOW, elf.DT_FLAGS_1)], []),
    "DT_TEXTREL alone": ([(elf.DT_FLAGS, elf.DF_TEXTREL, elf.DT_FLAGS)], []),
    "DF_TEXTREL alone": ([(elf.DT_TEXTREL, 0, DT_DEBUG)], []),
    "PT_GNU_STACK made PT_NULL": ([], [elf.PT_GNU_STACK]),
    "PT_GNU_PROPERTY made PT_NULL": ([], [elf.PT_GNU_PROPERTY]),
    # e_shoff, e_shnum and e_shstrndx zeroed: the loader needs no section headers.
    "section headers dropped": ([], []),
    # The second PT_LOAD's p_align made 1 KB: no linker aligns one segment apart from the rest.
    "second PT_LOAD aligned to 1 KB": ([], []),
    # The SONAME string ended before its ".so"; no linker shortens a name.
    "SONAME cut short": ([], []),
    # Nothing left past the ELF header: the program headers lie outside the file.
    "cut after the ELF header": ([], []),
    # onLogDetailsWarning's first instruction rewritten: LANDING and a FIRST_INSTRUCTIONS name.
}, **{LANDING + name: ([], []) for name in FIRST_INSTRUCTIONS})
# Without lld the build has no no_gnu_stack fixture: the patched copy stands in.
NO_GNU_STACK_PATCH = "PT_GNU_STACK made PT_NULL"


def patched_copy(path, patch, work):
    """A copy of path in work with the patch made (PATCHES)."""
    copy = os.path.join(work, patch.replace(" ", "_"), os.path.basename(path))
    os.makedirs(os.path.dirname(copy), exist_ok=True)
    shutil.copyfile(path, copy)
    (entries, segment_types) = PATCHES[patch]
    with elf.ElfFile(copy) as library:
        segments = library.segments
        header_size = elf.IDENT_SIZE + library.layout("Ehdr").size
        if patch == "section headers dropped":
            elf_patch.patch_header(copy, copy, shoff=0, shnum=0, shstrndx=0)
        if patch == "SONAME cut short":
            name = library.dynamic_value(elf.DT_STRTAB) + library.dynamic_value(elf.DT_SONAME)
            elf_patch.patch_at_vaddr(copy, copy, name + len(SONAME) - len(".so"), b"\0")
        if patch.startswith(LANDING):
            (symbol,) = [s for s in library.symbols() if s.name == WARNING]
            word = FIRST_INSTRUCTIONS[patch[len(LANDING):]]
            elf_patch.patch_at_vaddr(copy, copy, symbol.value, word.to_bytes(4, "little"))
        dynamic = dict(library.dynamic)
    if patch == "second PT_LOAD aligned to 1 KB":
        loads = [i for (i, s) in enumerate(segments) if s.type == elf.PT_LOAD]
        if len(loads) < 2:
            raise ValueError("%s: fewer than two PT_LOAD headers" % path)
        elf_patch.patch_segment(copy, copy, loads[1], align=1024)
    for kind in segment_types:
        index = next((i for (i, s) in enumerate(segments) if s.type == kind), None)
        if index is None:
            raise ValueError("%s: no program header of type 0x%x to clear" % (path, kind))
        elf_patch.patch_segment(copy, copy, index, type=0)
    for (tag, bit, new_tag) in entries:
        if tag not in dynamic or (bit and not dynamic[tag] & bit):
            raise ValueError("%s: no dynamic entry 0x%x with bit 0x%x to clear" % (
                    path, tag, bit))
        elf_patch.patch_dynamic(copy, copy, tag, dynamic[tag] & ~bit, new_tag=new_tag)
    if patch == "cut after the ELF header":
        elf_patch.truncate(copy, copy, header_size)
    return copy


def merged_options(build_options, case_options):
    """The build's options with the case's added, a case's value replacing the build's."""
    def pairs(options):
        (result, at) = ([], 0)
        while at < len(options):
            width = 2 if options[at] in VALUED_OPTIONS else 1
            result.append(tuple(options[at:at + width]))
            at += width
        return result
    case = pairs(case_options)
    names = {p[0] for p in case}
    return [o for p in pairs(build_options) if p[0] not in names for o in p] + [
            o for p in case for o in p]


def case_title(case):
    """A case's name in its fixture's row: its patch, else its own options, else "as built"."""
    (_, patch, options, _, _, _) = case
    return patch or " ".join(os.path.basename(o) for o in options) or "as built"


class Context:
    def __init__(self, fixtures, build_options, named, folder):
        (self.fixtures, self.build_options, self.named, self.folder) = (
                fixtures, build_options, named, folder)


def run_case(context, case):
    """Runs the check on one case; AssertionError with its problems and the check's output
    unless it answered as it must."""
    (name, patch, options, status, lines, only) = case
    (fixtures, build_options, named) = (context.fixtures, context.build_options, context.named)
    if "--branch-protection" in options and "--branch-protection" not in build_options \
            and name != "other_machine":
        raise rows.Skip("the build asks for no branch protection")
    if name == "no_gnu_stack" and name not in fixtures:
        # Without lld the build has no no_gnu_stack fixture: the patched copy stands in.
        (name, patch) = ("bound_now", NO_GNU_STACK_PATCH)
    if name not in fixtures:
        if name in OPTIONAL_FIXTURES:
            raise rows.Skip("the build makes no %s fixture here" % name)
        raise AssertionError("no fixture given for %s" % name)
    try:
        path = fixtures[name] if patch is None else patched_copy(fixtures[name], patch,
                                                                 context.folder)
    except (OSError, ValueError, LookupError, elf.ElfError) as error:
        raise AssertionError("cannot make the copy: %s" % error)
    options = merged_options(build_options, options)
    if name == "stateful":
        lines = lines + [line for (option, added) in STATEFUL_BY_OPTION.items()
                         if option in options for line in added]
    result = subprocess.run([sys.executable, os.path.join(HERE, "check_abi.py")] + options +
                            [path, named["contract"], named["baseline"]],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = result.stdout.decode("utf-8", "replace")
    found = output.splitlines()
    problems = [] if result.returncode == status else [
            "exit status %d, want %d" % (result.returncode, status)]
    problems += ["no line with '%s'" % line for line in lines
                 if not any(line in f for f in found)]
    if only:
        problems += ["also '%s'" % f for f in found if f.startswith("FAIL: ")
                     and not any(f.startswith(line) for line in lines)]
    # The closing line: the contract holds, or how many rules it broke; none after a file
    # that could not be read.
    fails = [f for f in found if f.startswith("FAIL: ")]
    unreadable = any(f.startswith("FAIL: cannot read ") for f in fails)
    closing = {0: ": ABI contract holds", 1: ": %d ABI rule(s) broken" % len(fails)}.get(status)
    if closing and not unreadable and not any(f.endswith(closing) for f in found):
        problems.append("no closing line ending '%s'" % closing)
    if any(f.startswith("Traceback") for f in found):
        problems.append("a traceback")
    if problems:
        raise AssertionError("; ".join(problems) + "".join("\n    " + f for f in found))


# A row a fixture, its cases in CASES' order.
TABLE = [rows.Row(name, run_case, [c for c in CASES if c[0] == name], case_title)
         for name in dict.fromkeys(c[0] for c in CASES)]


def main(argv):
    (only, argv, answered) = rows.command_line("check_abi_rejects.py", TABLE, argv)
    if answered is not None:
        return answered
    named = dict(a.split("=", 1) for a in argv[1:] if not a.startswith("-") and "=" in a)
    build_options = [a for a in argv[1:] if a.startswith("-") or "=" not in a]
    work = named.pop("work")
    fixtures = {k: v for (k, v) in named.items() if k not in ("contract", "baseline")}
    shutil.rmtree(work, ignore_errors=True)

    def start(key):
        return Context(fixtures, build_options, named, os.path.join(work, key))

    try:
        (passed, failed, skipped) = rows.run(
                TABLE, start, lambda key: shutil.rmtree(os.path.join(work, key),
                                                        ignore_errors=True), only)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("check_abi_rejects: %d passed, %d failed, %d skipped: each fixture rejected with its "
          "finding, each accepted form accepted" % (passed, failed, skipped))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
