#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""check-callers over images assembled from fixtures: one table of rows, a rule a row.

    check_callers_test.py [--fixtures=FILE] [--work=DIR] [--only NAME]... [--list]

FILE (written by CMake; build/default/check-callers/fixtures.txt of the checkout without
--fixtures) holds NAME=PATH for every fixture the build made, the target's machine and its
emulator. Each row builds its own image in a folder of its own under DIR (without --work, work/
beside FILE), runs the tool, checks its exit status and its JSON findings (a few rows also its
text), and removes what it made. The tools rows build files of their own with (clang and lld,
g++, llvm-objcopy) are looked for on PATH when the row runs: a row whose tool is absent is
skipped, naming the Debian package. A row that is a table of cases runs and reports each case
as ROW[CASE]; --only takes a row or a case. Exit status 1 when a row fails, 77 when every row
was skipped, 2 for a usage error.
"""

import argparse
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import zipfile
import zlib

import schema_check
import zorcam_elf
from zorcam_callers import names
from zorcam_callers import rules
from zorcam_elf import patch as elf_patch
from zorcam_elf import rows
from zorcam_elf.rows import Skip
from zorcam_callers.image_files import remove  # the one removal, of the rows' folders too

HERE = os.path.dirname(os.path.abspath(__file__))
# The default build folder's manifest, for a run without --fixtures.
DEFAULT_FIXTURES = os.path.join(os.path.dirname(HERE), "build", "default", "check-callers",
                                "fixtures.txt")
TOOL = os.path.join(HERE, "check-callers")
FIXTURES = os.path.join(HERE, "fixtures")
SCHEMA = schema_check.load(os.path.join(HERE, "check-callers.schema.json"))
SONAME = "libzorcam_custom.logmanager.so"
SINK = "libzorcam.debugwrapper.so"
FATAL = "_ZN5ZIZuz16CustomLogManager17onLogDetailsFatalEPKcS2_S2_"
WARNING = "_ZN5ZIZuz16CustomLogManager19onLogDetailsWarningEPKcS2_S2_"
DEBUG = "_ZN5ZIZuz16CustomLogManager17onLogDetailsDebugEPKcS2_S2_"
SINK_IMPORT = "_Z13log_dbg_printPKc17cam_debug_level_tS0_z"
EXTRAS_FLUSH = "_ZN5ZIZuz15CustomLogExtras12flushDetailsEv"
NOBODY = 65534
# Another machine's class or byte order, for clang: a caller of the target's machine that
# the target's loader still does not load.
SAME_MACHINE_OTHER_KIND = {"x86_64": "x86_64-linux-gnux32", "aarch64": "aarch64_be-linux-gnu"}
# The Debian package of each tool a row may need.
PACKAGES = {"other-kind-clang": "clang lld", "host-gxx": "g++", "objcopy": "llvm",
            "c-library": "libc6-dev (or the cross sysroot)"}
# The programs of each tool, found on PATH when a row needs it: one of the alternatives, each
# with every program it names (the first is the one the row runs). clang with lld builds
# -nostdlib libraries of any class, byte order and machine without a sysroot; g++ for the
# host makes STB_GNU_UNIQUE definitions (clang makes none); llvm-objcopy strips a file's
# section headers.
TOOLS = {"other-kind-clang": [("clang", "ld.lld")], "host-gxx": [("g++",)],
         "objcopy": [("llvm-objcopy",), ("llvm-objcopy-14",)]}
# The image's copy most rows compare against (the library as built, with one more operation
# and a plain C function), and the sink's library it NEEDs.
COPY = {"lib64/" + SONAME: "copy", "lib64/" + SINK: "sink"}
LLNDK = "libc.so\nlibc.so.6\nlibdl.so\nlibm.so\nliblog.so\n"
VENDOR = {"vendor/lib64/" + SONAME: "copy", "vendor/lib64/" + SINK: "sink",
          "vendor/bin/all": "all_operations"}


# Writers of files an image holds, beside plain fixture names and paths.

def written(content):
    """A writer of a text file holding content."""
    def write(target):
        with open(target, "w") as f:
            f.write(content)
    return write


TEXT = written("#!/bin/sh\necho not an ELF file\n")


def link(to):
    """A writer of a symbolic link to `to`, as an unpacked image holds one."""
    return lambda target: os.symlink(to, target)


def truncated(source, size=1024):
    """A writer of the first bytes of source: its ELF magic and program headers, not its
    dynamic section."""
    def write(target):
        with open(source, "rb") as f:
            data = f.read(size)
        with open(target, "wb") as f:
            f.write(data)
    return write


def make_folders(path):
    """os.makedirs without its recursion, which a deep tree exhausts."""
    missing = []
    while not os.path.isdir(path):
        missing.append(path)
        path = os.path.dirname(path)
    for folder in reversed(missing):
        os.mkdir(folder)


class Run:
    """One run of the tool: its exit status, its output and, for JSON, its document."""

    def __init__(self, arguments, text=False, user=None):
        command = [user[2], user[0]] if user else [sys.executable, TOOL]
        if not text:
            command += ["--format", "json"]
        result = subprocess.run(command + arguments, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, preexec_fn=user[1] if user else None,
                                env=dict(os.environ, LC_ALL="C.UTF-8"))
        self.status = result.returncode
        self.output = result.stdout.decode("utf-8", "replace")
        self.errors = result.stderr.decode("utf-8", "replace")
        self.document = None
        if not text:
            # Every run under --format json prints one document, and it keeps to the schema.
            try:
                self.document = json.loads(result.stdout)
                schema_check.validate(self.document, SCHEMA)
            except (ValueError, schema_check.Invalid) as error:
                raise AssertionError("%s: the JSON document: %s\n%s" % (
                        " ".join(arguments), error, self.output[:2000] + self.errors))
        self.findings = self.document.get("findings", []) if self.document else []

    def show(self):
        """The output, a finding a line for a document."""
        if self.document is None:
            lines = (self.output + self.errors).splitlines()
        else:
            lines = ["%s %s %s" % (f["kind"], f["severity"], json.dumps(
                    {k: v for (k, v) in f.items() if k not in ("kind", "severity")}))
                     for f in self.findings] + [json.dumps(self.document["summary"])]
            lines += self.errors.splitlines()
        return "".join("    %s\n" % line for line in lines)


class Including:
    """A details value that is a list holding these items, among others."""

    def __init__(self, *items):
        self.items = items

    def __eq__(self, other):
        return isinstance(other, list) and all(item in other for item in self.items)

    def __repr__(self):
        return "including %r" % (self.items,)


def matches(finding, wanted):
    """Whether a JSON finding has every field of wanted: a file by its last parts, details
    field by field."""
    for (field, value) in wanted.items():
        if field == "details":
            if any(v != finding.get("details", {}).get(k) for (k, v) in value.items()):
                return False
        elif field == "file":
            got = finding.get("file") or ""
            if got != value and not got.endswith("/" + value):
                return False
        elif finding.get(field) != value:
            return False
    return True


class Row:
    def __init__(self, context):
        self.context = context
        self.files = context.files
        self.work = context.folder

    def fixture(self, name):
        if name not in self.files:
            raise KeyError("no fixture %r in the manifest" % name)
        return self.files[name]

    def need(self, tool):
        """The path of tool's program, on PATH now: installed after the build was configured,
        it is found all the same."""
        for programs in TOOLS[tool]:
            found = [shutil.which(program) for program in programs]
            if all(found):
                return found[0]
        raise Skip("needs %s on PATH (Debian: %s)" % (" and ".join(TOOLS[tool][0]),
                                                      PACKAGES.get(tool, tool)))

    def image(self, name, contents, baseline=COPY):
        """An image folder: {relative path: fixture name, a path, or a function writing the
        file}, over the baseline's files."""
        root = os.path.join(self.work, name)
        for (relative, source) in dict(baseline or {}, **contents).items():
            target = os.path.join(root, relative)
            make_folders(os.path.dirname(target))
            if callable(source):
                source(target)
            else:
                shutil.copy(self.files.get(source, source), target)
        return root

    def vendor_image(self, name, contents, llndk=LLNDK):
        listed = {"system/etc/llndk.libraries.txt": written(llndk)} if llndk else {}
        return self.image(name, dict(VENDOR, **listed, **contents), baseline=None)

    def run(self, *arguments, text=False):
        return Run([str(a) for a in arguments], text=text)

    def expect(self, run, status, has=(), lacks=(), summary=None, text=(), text_lacks=()):
        """The run's exit status is status; for each of has, a finding has its fields; no
        finding has the fields of any of lacks; summary's counts are the document's; each
        pattern of text matches a line of the output and none of text_lacks does."""
        problems = []
        if run.status != status:
            problems.append("exit status %d, want %d" % (run.status, status))
        for wanted in has:
            if not any(matches(f, wanted) for f in run.findings):
                problems.append("no finding %r" % wanted)
        for unwanted in lacks:
            if any(matches(f, unwanted) for f in run.findings):
                problems.append("a finding %r" % unwanted)
        if summary:
            got = run.document["summary"] if run.document else {}
            for (key, value) in summary.items():
                if got.get(key) != value:
                    problems.append("summary %s is %r, want %r" % (key, got.get(key), value))
        output = run.output + run.errors
        problems += ["no line matches %r" % p for p in text if not re.search(p, output, re.M)]
        problems += ["a line matches %r" % p for p in text_lacks if re.search(p, output, re.M)]
        if problems:
            raise AssertionError("; ".join(problems) + "\n" + run.show())


ROWS = []


def row(name, cases=None):
    """Registers a row: a function of a Row that raises AssertionError when the rule fails;
    with cases (tuples, each named by its first item), a function of a Row and a case, run
    and reported case by case."""
    return rows.row(ROWS, name, cases)


def counts(callers, satisfied, not_satisfied, other_kind=0, unreadable=0, not_judged=0):
    return {"callers": callers, "satisfied": satisfied, "not_satisfied": not_satisfied,
            "not_judged": not_judged, "other_kind": other_kind, "unreadable": unreadable}


def undefined(caller, symbol, version=None, **more):
    wanted = dict(kind="undefined-symbol", severity="failure", file=caller, symbol=symbol)
    if version:
        wanted["version"] = version
    return dict(wanted, **more)


# Symbols, against the image's copy: what the replacement makes worse.

@row("every_operation")
def _(r):
    run = r.run(r.fixture("library"), r.image("every", {
            "bin/all": "all_operations", "etc/notes.txt": TEXT, "bin/script.sh": TEXT}))
    r.expect(run, 0, summary=counts(1, 1, 0), lacks=[{"kind": "unreadable"}])
    if run.document["baselines"][0]["path"] != os.path.join(r.work, "every", "lib64", SONAME):
        raise AssertionError("baseline %r" % run.document["baselines"])


@row("text_wording")
def _(r):
    """The text form's lines, pinned for the common findings."""
    demangled = r" \(ZIZuz::CustomLogManager::onLogDetailsFatal\(char const\*, char const\*, " \
        r"char const\*\)\)" if shutil.which("c++filt") else ""
    run = r.run(r.fixture("library"), r.image("missing", {
            "bin/all": "all_operations", "lib64/missing.so": "missing_operation",
            "lib64/weak.so": "weak_operation"}), text=True)
    r.expect(run, 1, text=[
            r"^compared with the image's copy \S+/lib64/%s$" % re.escape(SONAME),
            r"^\S+/missing\.so: error: undefined symbol %s%s is defined neither by %s nor by "
            r"another library it loads: the loader refuses it \(\"cannot locate symbol\"\)$" % (
                    FATAL, demangled, re.escape(SONAME)),
            r"^\S+/weak\.so: note: weak undefined symbol %s" % FATAL,
            r"^check-callers: note: not under the PATHs, so not checked: ",
            r"^3 caller\(s\) of %s: 2 satisfied, 1 not satisfied; 0 of another kind; 0 "
            r"unreadable$" % re.escape(SONAME)], text_lacks=[r"^\S+/all: (?!note: )"])


@row("missing_operation")
def _(r):
    """An operation of the copy that the library lacks fails that caller alone; a failure
    outranks an unreadable file; a caller whose symbols cannot be read is not judged."""
    damaged = os.path.join(r.work, "damaged.so")
    elf_patch.patch_dynamic(r.fixture("missing_operation"), damaged, zorcam_elf.DT_SYMTAB,
                            value=1 << 40)
    r.expect(r.run(r.fixture("library"), r.image("missing", {
            "bin/all": "all_operations", "lib64/missing.so": "missing_operation",
            "bin/truncated": truncated(r.fixture("all_operations")),
            "lib64/damaged.so": damaged})), 1,
             has=[undefined("missing.so", FATAL), {"kind": "unreadable", "file": "truncated"},
                  {"kind": "unreadable", "file": "damaged.so"}],
             lacks=[{"file": "all", "severity": "failure"}],
             summary=counts(3, 1, 1, unreadable=2, not_judged=1))


@row("no_operations")
def _(r):
    r.expect(r.run(r.fixture("hidden_library"), r.image("hidden", {
            "bin/all": "all_operations", "lib64/missing.so": "missing_operation",
            "lib64/extras_caller.so": "extras_caller",
            "lib64/libzorcam_custom.extras.so": "extras_library"})), 1,
             has=[undefined("all", DEBUG)], summary=counts(3, 0, 3))


@row("weak_reference")
def _(r):
    r.expect(r.run(r.fixture("library"), r.image("weak", {"lib64/weak.so": "weak_operation"})),
             0, has=[{"kind": "weak-undefined", "severity": "note", "file": "weak.so",
                      "symbol": FATAL}], summary=counts(1, 1, 0))


@row("other_library_defines")
def _(r):
    """Another library of the namespace that the caller needs defines its symbol."""
    r.expect(r.run(r.fixture("library"), r.image("extras", {
            "lib64/extras_caller.so": "extras_caller",
            "lib64/libzorcam_custom.extras.so": "extras_library"})), 0,
             summary=counts(1, 1, 0), lacks=[{"symbol": EXTRAS_FLUSH}])


@row("unresolved_with_copy_too")
def _(r):
    r.expect(r.run(r.fixture("library"), r.image("extras_absent", {
            "lib64/extras_caller.so": "extras_caller"})), 0,
             has=[{"kind": "unresolved-elsewhere", "file": "extras_caller.so",
                   "details": {"count": 1, "with_copy": True}}],
             lacks=[{"symbol": EXTRAS_FLUSH}], summary=counts(1, 1, 0))


@row("no_copy_namespace_symbols")
def _(r):
    """With no copy, the namespace's symbols (const members included) are the library's."""
    r.expect(r.run(r.fixture("library"), r.image("no_copy", {
            "lib64/extras_caller.so": "extras_caller", "lib64/const.so": "const_member_caller"},
            baseline=None)), 1,
             has=[{"kind": "no-baseline", "severity": "incomplete"},
                  undefined("extras_caller.so", EXTRAS_FLUSH),
                  undefined("const.so", "_ZNK5ZIZuz16CustomLogManager14pendingDetailsEv"),
                  {"kind": "not-under-paths",
                   "details": {"libraries": Including("libzorcam_custom.extras.so")}}])


@row("through_library_needed")
def _(r):
    """A caller finds a symbol through the library's own NEEDED list."""
    r.expect(r.run(r.fixture("extras_needing_library"), r.image("via_library", {
            "lib64/via.so": "via_library_caller",
            "lib64/libzorcam_custom.extras.so": "extras_library"}, baseline=None)), 2,
             has=[{"kind": "no-baseline"}], lacks=[{"symbol": EXTRAS_FLUSH}],
             summary=counts(1, 1, 0))


# Versions, as bionic matches them.

VERSIONED = {"lib64/versioned.so": "versioned_caller"}
VERSIONED_COPY = {"lib64/" + SONAME: "versioned_library"}


# (case: the replacement, exit status, findings it has, findings it lacks)
VERSIONS = [
        ("image_copy", 0, [{"kind": "no-versions", "file": "versioned.so",
                            "version": "ZORCAM_1.0"}], []),
        ("versioned_library", 0, [], [{"kind": "no-versions"}]),
        ("version_2_library", 1, [undefined("versioned.so", WARNING, "ZORCAM_1.0", details={
                "library_versions": ["ZORCAM_2.0"]})], []),
        ("warning_moved_library", 1, [undefined("versioned.so", WARNING, "ZORCAM_1.0")], [])]


@row("versions", cases=VERSIONS)
def _(r, case):
    (replacement, status, has, lacks) = case
    folder = r.image("versioned", VERSIONED, baseline=VERSIONED_COPY)
    r.expect(r.run(r.fixture(replacement), folder), status, has=has, lacks=lacks)


@row("version_need_names_library")
def _(r):
    """A version need that names the library makes a C function the library's."""
    r.expect(r.run(r.fixture("version_2_library"), r.image("versioned_no_copy", VERSIONED,
                                                           baseline=None)), 1,
             has=[undefined("versioned.so", "zorcam_flush_details", "ZORCAM_1.0")])


# Callers: every binary whose NEEDED tree reaches the library.

INDIRECT = {"bin/indirect": "indirect_caller", "lib64/libmiddle.so": "middle_library"}


@row("indirect_caller")
def _(r):
    r.expect(r.run(r.fixture("hidden_library"), r.image("indirect", INDIRECT)), 1,
             has=[undefined("indirect", DEBUG, through="libmiddle.so")], summary=counts(2, 0, 2))
    r.expect(r.run(r.fixture("library"), r.image("indirect_satisfied", INDIRECT)), 0,
             summary=counts(2, 2, 0))


@row("callers_past_two_levels")
def _(r):
    """Callers are closed over the NEEDED graph at any depth."""
    r.expect(r.run(r.fixture("library"), r.image("chain", dict(INDIRECT, **{
            "lib64/libchain_middle.so": "chain_middle", "lib64/libchain_top.so": "chain_top"}))),
             0, summary=counts(4, 4, 0))


@row("path_needed_caller")
def _(r):
    """A caller that NEEDs the library by a relative path loads with neither the copy nor
    the replacement: not the replacement's doing. One that NEEDs it by its device path is
    judged in an image root, and with none is not judged: an incomplete answer."""
    r.expect(r.run(r.fixture("library"), r.image("path_needed", {
            "lib64/path.so": "path_needed_caller"})), 0,
             has=[{"kind": "library-not-loaded", "file": "path.so"}],
             lacks=[{"severity": "failure"}])
    device_path = "/vendor/lib64/" + SONAME
    run = r.run(r.fixture("library"), r.image("unplaced", {
            "lib64/device.so": "device_path_caller"}), text=True)
    r.expect(run, 2, text=[r"^\S+/device\.so: incomplete: NEEDs %s by a path on the device"
                           % device_path,
                           r"^1 caller\(s\) of %s: 0 satisfied, 0 not satisfied; 1 not judged;"
                           % re.escape(SONAME)])
    r.expect(r.run(r.fixture("library"), r.image("unplaced", {})), 2,
             has=[{"kind": "caller-unplaced", "severity": "incomplete", "file": "device.so",
                   "library": device_path}], lacks=[{"severity": "failure"}],
             summary=counts(1, 0, 0, not_judged=1))
    r.expect(r.run(r.fixture("library"), r.vendor_image("placed", {
            "vendor/lib64/device.so": "device_path_caller"})), 1,
             has=[undefined("vendor/lib64/device.so", FATAL)], lacks=[{"kind": "caller-unplaced"}])


@row("stripped_caller")
def _(r):
    objcopy = r.need("objcopy")
    source = r.fixture("missing_operation")
    r.expect(r.run(r.fixture("library"), r.image("stripped", {"lib64/missing.so": lambda t:
            subprocess.run([objcopy, "--strip-sections", source, t], check=True)})), 1,
             has=[undefined("missing.so", FATAL)], summary=counts(1, 0, 1))


@row("plugin")
def _(r):
    """A plugin's symbols from the program that loads it are not this library's, and with
    the image's own copy as LIBRARY there is no baseline."""
    r.expect(r.run(r.fixture("library"), r.image("plugin", {"lib64/plugin.so": "plugin"})), 0,
             summary=counts(1, 1, 0), lacks=[{"symbol": "_Z15hostProgramHookv"}])
    own = r.image("plugin_own_copy", {"lib64/plugin.so": "plugin", "lib64/" + SONAME: "library"})
    r.expect(r.run(os.path.join(own, "lib64", SONAME), own), 2,
             has=[{"kind": "no-baseline"}], summary=counts(1, 1, 0))


# Symbol kinds, as bionic binds them.

@row("tls_reference")
def _(r):
    r.expect(r.run(r.fixture("plain_variable_library"), r.image("tls", {
            "lib64/tls.so": "tls_caller"}, baseline={"lib64/" + SONAME: "tls_copy"})), 1,
             has=[{"kind": "tls-mismatch", "file": "tls.so", "symbol": "zorcam_trace_depth",
                   "library": SONAME}])
    # The reverse binds: bionic refuses only a TLS relocation against a non-TLS symbol.
    r.expect(r.run(r.fixture("tls_copy"), r.image("plain", {
            "lib64/plain_caller.so": "plain_variable_caller",
            "lib64/liborder_plain.so": "plain_dependency"},
            baseline={"lib64/" + SONAME: "plain_variable_library"})), 0,
             lacks=[{"kind": "tls-mismatch"}, {"severity": "failure"}])


@row("unique_global")
def _(r):
    gxx = r.need("host-gxx")
    flags = [gxx, "-shared", "-fPIC", "-nostdlib", "-Wl,-soname," + SONAME]
    built = {}
    for (name, source) in (("unique", "unique_definition.cpp"),
                           ("plain", "plain_definition.cpp")):
        built[name] = os.path.join(r.work, name, SONAME)
        os.makedirs(os.path.dirname(built[name]))
        subprocess.run(flags + ["-o", built[name], os.path.join(FIXTURES, source)], check=True)
    caller = os.path.join(r.work, "libunique_caller.so")
    subprocess.run([gxx, "-shared", "-fPIC", "-nostdlib", "-o", caller,
                    os.path.join(FIXTURES, "unique_caller.cpp"), built["plain"]], check=True)
    r.expect(r.run(built["unique"], r.image("image", {
            "lib64/" + SONAME: built["plain"], "lib64/libunique_caller.so": caller},
            baseline=None)), 1,
             has=[{"kind": "unique-global", "file": "libunique_caller.so",
                   "symbol": "_ZN5ZIZuz10traceDepthE", "library": SONAME}])


@row("hidden_in_dynsym_binds")
def _(r):
    """bionic takes a global definition whatever its visibility."""
    lib = os.path.join(r.work, SONAME)  # no linker writes a hidden symbol to .dynsym
    elf_patch.patch_symbol(r.fixture("library"), lib, DEBUG, other=2)
    r.expect(r.run(lib, r.image("every", {"bin/all": "all_operations"})), 0,
             summary=counts(1, 1, 0))


@row("hidden_version")
def _(r):
    """A definition at a hidden version does not bind an unversioned reference."""
    r.expect(r.run(r.fixture("hidden_version_library"), r.image("hidden_version", {
            "lib64/c_function.so": "c_function_caller"},
            baseline={"lib64/" + SONAME: "image_copy"})), 1,
             has=[undefined("c_function.so", "zorcam_flush_details",
                            details={"library_versions": ["ZORCAM_1.0"]})])


@row("c_function_of_copy")
def _(r):
    r.expect(r.run(r.fixture("library"), r.image("image_copy", {
            "lib64/c_function.so": "c_function_caller"},
            baseline={"lib64/" + SONAME: "image_copy"})), 1,
             has=[undefined("c_function.so", "zorcam_flush_details")])


@row("breadth_first")
def _(r):
    """Lookup is breadth first: a caller's second NEEDED comes before what the replacement
    NEEDs; and a replacement that defines what a later NEEDED defined takes the binding."""
    r.expect(r.run(r.fixture("tls_needing_library"), r.image("order", {
            "lib64/plain_caller.so": "plain_variable_caller",
            "lib64/liborder_plain.so": "plain_dependency",
            "lib64/liborder_tls.so": "tls_dependency"})), 0,
             summary=counts(1, 1, 0), lacks=[{"kind": "tls-mismatch"}])
    # A TLS reference: the caller NEEDs the replacement, the TLS variable's library, then the
    # plain one, which the replacement NEEDs too. Breadth first the TLS definition comes
    # first; depth first, or from the last NEEDED, the plain one would.
    r.expect(r.run(r.fixture("plain_needing_library"), r.image("tls_order", {
            "lib64/tls_order.so": "tls_order_caller",
            "lib64/liborder_plain.so": "plain_dependency",
            "lib64/liborder_tls.so": "tls_dependency"})), 0,
             summary=counts(1, 1, 0), lacks=[{"kind": "tls-mismatch"}])
    tag = {"lib64/tag_caller.so": "tag_caller", "lib64/libzorcam_tag.so": "tag_library"}
    r.expect(r.run(r.fixture("tag_exporting_library"), r.image("moved", tag)), 1,
             has=[{"kind": "binding-moved", "file": "tag_caller.so",
                   "symbol": "zorcam_build_tag", "bound_with_copy": "libzorcam_tag.so",
                   "bound_with_library": SONAME}], summary=counts(1, 0, 1))
    r.expect(r.run(r.fixture("library"), r.image("kept", tag)), 0,
             lacks=[{"kind": "binding-moved"}])
    # Without the library that defined it, whether the binding moves is not known.
    r.expect(r.run(r.fixture("tag_exporting_library"), r.image("unseen", {
            "lib64/tag_caller.so": "tag_caller"})), 2,
             has=[{"kind": "binding-unconfirmed", "file": "tag_caller.so",
                   "symbol": "zorcam_build_tag", "bound_with_library": SONAME,
                   "details": {"unseen": Including("libzorcam_tag.so")}}],
             summary=counts(1, 0, 0, not_judged=1))
    # The reverse: the copy defined it, the replacement does not.
    r.expect(r.run(r.fixture("library"), r.image("moved_back", tag, baseline={
            "lib64/" + SONAME: "tag_exporting_library", "lib64/" + SINK: "sink"})), 1,
             has=[{"kind": "binding-moved", "file": "tag_caller.so",
                   "symbol": "zorcam_build_tag", "bound_with_copy": SONAME,
                   "bound_with_library": "libzorcam_tag.so"}])


@row("global_group")
def _(r):
    """A library marked DF_1_GLOBAL (-z global) is searched before the caller's NEEDED tree:
    a replacement so marked takes a binding from a library the caller NEEDs before it."""
    tag_first = {"lib64/tag_first.so": "tag_first_caller",
                 "lib64/libzorcam_tag.so": "tag_library"}
    r.expect(r.run(r.fixture("tag_exporting_library"), r.image("not_global", tag_first)), 0,
             lacks=[{"kind": "binding-moved"}])
    r.expect(r.run(r.fixture("tag_global_library"), r.image("global", tag_first)), 1,
             has=[{"kind": "binding-moved", "file": "tag_first.so",
                   "symbol": "zorcam_build_tag", "bound_with_copy": "libzorcam_tag.so",
                   "bound_with_library": SONAME}], summary=counts(1, 0, 1))


# LIBRARY's own load.

@row("import_undefined")
def _(r):
    """An import no library of its tree defines: refused where no caller's tree defines it
    either; bionic binds a library's imports in the whole tree of the program that loads it,
    so a caller whose tree defines it loads."""
    replacement = r.fixture("missing_import_library")
    r.expect(r.run(replacement, r.image("no_caller", {})), 1,
             has=[{"kind": "import-undefined", "symbol": "zorcamMissingHook",
                   "message": "cannot locate symbol"}])
    libc = c_library_like(r.fixture("library"))
    if libc is None:
        raise Skip("needs a C library of the target's kind (Debian: %s)" % PACKAGES["c-library"])
    complete = {"lib64/" + name: path for (name, path) in libc.items()}
    r.expect(r.run(replacement, r.image("provided", dict(complete, **{
            "lib64/hook_caller.so": "hook_caller", "lib64/libzorcam_hook.so": "hook_provider"}))),
             0, lacks=[{"kind": "import-undefined"}, {"kind": "cannot-confirm"}],
             summary=counts(1, 1, 0))
    # A C caller, whose tree is complete in every build (a C++ one NEEDs the C++ runtime).
    r.expect(r.run(replacement, r.image("not_provided", dict(complete, **{
            "lib64/hook_caller.so": "hook_caller", "lib64/libzorcam_hook.so": "hook_provider",
            "lib64/plain.so": "plain_variable_caller",
            "lib64/liborder_plain.so": "plain_dependency"}))), 1,
             has=[{"kind": "import-undefined", "symbol": "zorcamMissingHook",
                   "details": {"caller": os.path.join(r.work, "not_provided", "lib64",
                                                      "plain.so")}}],
             lacks=[{"kind": "import-undefined", "details": {"caller": os.path.join(
                     r.work, "not_provided", "lib64", "hook_caller.so")}}],
             summary=counts(2, 1, 1))
    r.expect(r.run(replacement, r.image("host", dict(complete, **{
            "lib64/hook_host.so": "hook_host"}))), 0,
             lacks=[{"kind": "import-undefined"}], summary=counts(1, 1, 0))
    # Three links down the caller's tree: libhook_top.so, libhook_middle.so, the provider.
    r.expect(r.run(replacement, r.image("deep", dict(complete, **{
            "lib64/hook_deep.so": "hook_deep_caller", "lib64/libhook_top.so": "hook_top",
            "lib64/libhook_middle.so": "hook_middle",
            "lib64/libzorcam_hook.so": "hook_provider"}))), 0,
             lacks=[{"kind": "import-undefined"}, {"kind": "cannot-confirm"}],
             summary=counts(1, 1, 0))


@row("imports_left")
def _(r):
    """An import its tree leaves undefined is a note when the copy imports it and its own tree
    leaves it undefined too; where the copy's tree defines it, the replacement fails."""
    replacement = r.fixture("missing_import_library")
    r.expect(r.run(replacement, r.image("left", {}, baseline={
            "lib64/" + SONAME: "missing_import_library"})), 0,
             has=[{"kind": "imports-left", "severity": "note", "details": {"count": 1}}],
             lacks=[{"kind": "import-undefined"}, {"kind": "cannot-confirm"}])
    r.expect(r.run(replacement, r.image("defined_for_copy", {
            "lib64/libzorcam_hook.so": "hook_provider"}, baseline={
            "lib64/" + SONAME: "hook_needing_copy"})), 1,
             has=[{"kind": "import-undefined", "symbol": "zorcamMissingHook"}],
             lacks=[{"kind": "imports-left"}])


@row("needed_missing")
def _(r):
    """A replacement that NEEDs a library the image lacks and the copy does not NEED; an
    indirect NEEDED that is missing is a note only."""
    r.expect(r.run(r.fixture("cxx_runtime_library"), r.image("cxx_runtime", {
            "bin/all": "all_operations"})), 1,
             has=[{"kind": "needed-missing", "library": "libstdc++.so.6"}],
             lacks=[{"kind": "needed-missing", "library": "libc.so.6"}])
    # liblog.so is there, and NEEDs libandroid.so, which is not: a note, not a failure.
    r.expect(r.run(r.fixture("log_needing_library"), r.image("indirect", {
            "bin/all": "all_operations", "lib64/liblog.so": "android_needing_library"})), 2,
             has=[{"kind": "not-under-paths", "details": {"libraries": Including(
                     "libandroid.so")}}],
             lacks=[{"kind": "needed-missing", "library": "libandroid.so"},
                    {"severity": "failure"}])


# (case: the image's folder, its files)
NEEDED_BY_PATH = [
        ("plain", {"bin/all": "all_operations"}),
        ("vendor", dict(VENDOR, **{"system/etc/llndk.libraries.txt": written(LLNDK)}))]


@row("needed_by_path", cases=NEEDED_BY_PATH)
def _(r, case):
    """A NEEDED with a slash is opened as the path it is, in an image root or not."""
    (folder, contents) = case
    replacement = r.fixture("path_needing_library")
    run = r.run(replacement, r.image(folder, contents, baseline=COPY if folder == "plain"
                                     else None))
    r.expect(run, 1, has=[{"kind": "needed-path", "severity": "failure", "file": SONAME}])


# (case, replacement, sink, its import, the sink's definition, the difference)
SINK_CASES = [
        ("a C sink", "library", "c_linkage_sink", SINK_IMPORT, "log_dbg_print",
         "other linkage"),
        ("a C import", "c_linkage_import_library", "int_level_sink", "log_dbg_print",
         "_Z13log_dbg_printPKciS0_z", "other linkage"),
        ("an int level", "library", "int_level_sink", SINK_IMPORT, "_Z13log_dbg_printPKciS0_z",
         "other parameter types")]


@row("sink_mismatch", cases=SINK_CASES)
def _(r, case):
    """The sink with other linkage or other parameter types, in both directions."""
    (_, replacement, sink, imported, exported, difference) = case
    r.expect(r.run(r.fixture(replacement), r.image("sink", {
            "bin/all": "all_operations", "lib64/" + SINK: sink})), 1,
             has=[{"kind": "sink-mismatch", "symbol": imported, "library": SINK,
                   "details": {"defined": exported, "difference": difference}}])


@row("sink_version")
def _(r):
    """An import bound at a version the sink does not define, by the sink's own name: not the
    same function with other types or linkage, but a symbol the loader cannot locate."""
    # The caller's tree lacks the C library: the import cannot be confirmed, not refused.
    r.expect(r.run(r.fixture("sink_1_import_library"), r.image("sink_version", {
            "bin/all": "all_operations", "lib64/" + SINK: "sink_2_sink"})), 2,
             has=[{"kind": "cannot-confirm", "symbol": "log_dbg_print",
                   "version": "SINK_1.0"}], lacks=[{"kind": "sink-mismatch"}])
    r.expect(r.run(r.fixture("sink_1_import_library"), r.image("sink_version_kept", {
            "bin/all": "all_operations", "lib64/" + SINK: "sink_1_sink"})), 0,
             lacks=[{"kind": "import-undefined"}, {"kind": "sink-mismatch"}])


@row("cannot_confirm")
def _(r):
    r.expect(r.run(r.fixture("c_linkage_import_library"), r.image("unconfirmed", {},
                                                                  baseline={"lib64/" + SONAME:
                                                                            "copy"})), 2,
             has=[{"kind": "cannot-confirm", "severity": "incomplete",
                   "symbol": "log_dbg_print", "details": {"unseen": [SINK]}}])


PAGE_16K = {"lib64/" + SONAME: "page_16k_library", "bin/all": "all_operations"}
PAGE_4K = {"lib64/" + SONAME: "page_4k_library", "bin/all": "all_operations"}
PAGE_64K = {"lib64/" + SONAME: "page_64k_library", "bin/all": "all_operations"}
# (case, the arguments: a fixture's name, or (folder, its files) for an image; exit status,
# the page-size failure's details or None for none)
PAGE_SIZES = [
        ("4 KB against a 16 KB copy", ["page_4k_library", ("copy16", PAGE_16K)], 1,
         {"align": 4096, "page_size": 16384}),
        ("4 KB against --page-size", ["--page-size", "16384", "page_4k_library",
                                      ("option4", PAGE_4K)], 1,
         {"align": 4096, "page_size": 16384}),
        ("16 KB with --page-size", ["--page-size", "16384", "page_16k_library",
                                    ("option16", PAGE_16K)], 0, None),
        ("16 KB against a 64 KB copy", ["page_16k_library", ("copy64", PAGE_64K)], 0, None),
        ("options after the positional arguments", ["page_4k_library", ("after", PAGE_16K),
                                                    "--page-size", "4096"], 0, None)]


@row("page_size", cases=PAGE_SIZES)
def _(r, case):
    """The device's page size with --page-size; else the copy's alignment, up to 16 KB; the
    smallest segment's alignment counts."""
    (_, arguments, status, details) = case
    fail = {"kind": "page-size", "severity": "failure"}
    arguments = [r.image(a[0], a[1], baseline=None) if isinstance(a, tuple) else
                 r.files.get(a, a) for a in arguments]
    run = r.run(*arguments)
    r.expect(run, status, has=[dict(fail, details=details)] if details else [],
             lacks=[] if details else [fail])


def refused_dependencies(r):
    """{name: path} of the extras library changed as the loader refuses it: of another
    e_type, and aligned to less than the copy's pages."""
    wrong_type = os.path.join(r.work, "wrong_type.so")
    elf_patch.patch_header(r.fixture("extras_library"), wrong_type, type=2)  # ET_EXEC
    under_aligned = os.path.join(r.work, "under_aligned.so")
    with zorcam_elf.ElfFile(r.fixture("copy")) as reader:  # the pages LIBRARY must fit
        pages = min(min(s.align for s in reader.segments if s.type == zorcam_elf.PT_LOAD),
                    16384)
    with zorcam_elf.ElfFile(r.fixture("extras_library")) as reader:
        loads = [i for (i, s) in enumerate(reader.segments) if s.type == zorcam_elf.PT_LOAD]
    shutil.copy(r.fixture("extras_library"), under_aligned)
    for index in loads:
        elf_patch.patch_segment(under_aligned, under_aligned, index, align=pages // 2)
    return {"wrong_type": wrong_type, "under_aligned": under_aligned}


# (case, the dependency: refused_dependencies' name or a fixture, the baseline, the rule
# that refuses it or None)
DEPENDENCIES_REFUSED = [
        ("wrong_type", "wrong_type", COPY, "elf-type"),
        ("under_aligned", "under_aligned", COPY, "page-size"),
        ("sound", "extras_library", COPY, None),
        ("copy_needs_it", "wrong_type", {"lib64/" + SONAME: "extras_needing_library",
                                         "lib64/" + SINK: "sink"}, None)]


@row("dependency_refused", cases=DEPENDENCIES_REFUSED)
def _(r, case):
    """A library LIBRARY NEEDs and the copy does not is read as the loader reads LIBRARY: one
    of another e_type, or aligned to less than the copy's pages, fails LIBRARY's load; a sound
    one does not, nor one the copy's tree loads too."""
    (name, dependency, baseline, fault) = case
    extras = "lib64/libzorcam_custom.extras.so"
    dependency = refused_dependencies(r).get(dependency, dependency)
    replacement = r.fixture("extras_needing_library")
    root = r.image(name, {extras: dependency}, baseline=baseline)
    refused = {"kind": "dependency-refused", "library": os.path.join(root, extras)}
    run = r.run(replacement, root)
    got = [f for f in run.findings if f["kind"] == "dependency-refused"]
    if fault and (run.status != 1 or not any(matches(
            f, dict(refused, details={"rule": fault})) for f in got)) or not fault and got:
        raise AssertionError("%s: exit %d\n%s" % (name, run.status, run.show()))


# (case, the last load segment's alignment); alignments of 0, 1 or not a power of two do
# not count, as in bionic.
LOAD_ALIGNMENTS = [("4 KB", 4096), ("1", 1), ("0x3000", 0x3000)]


@row("smallest_load_alignment", cases=LOAD_ALIGNMENTS)
def _(r, case):
    """The smallest load segment's alignment counts: the last one made smaller (no linker
    writes segments of differing alignment)."""
    (_, align) = case
    source = r.fixture("page_16k_library")
    with zorcam_elf.ElfFile(source) as reader:
        last = max(i for (i, s) in enumerate(reader.segments) if s.type == zorcam_elf.PT_LOAD)
    folder = r.image("img", {"bin/all": "all_operations"})
    lib = os.path.join(r.work, "odd%d" % align, SONAME)
    os.makedirs(os.path.dirname(lib))
    elf_patch.patch_segment(source, lib, last, align=align)
    if align == 4096:
        r.expect(r.run("--page-size", "16384", lib, folder),
                 1, has=[{"kind": "page-size", "details": {"align": 4096, "page_size": 16384}}])
    else:
        r.expect(r.run("--page-size", "16384", lib, folder), 0, lacks=[{"kind": "page-size"}])


@row("soname")
def _(r):
    """A SONAME that is missing or not the file name is a warning; the verdict stands."""
    renamed = os.path.join(r.work, "libzorcam_renamed.so")
    shutil.copy(r.fixture("library"), renamed)
    folder = r.image("renamed", {"bin/all": "all_operations"})
    r.expect(r.run(renamed, folder), 2, has=[{"kind": "soname", "severity": "warning",
                                             "details": {"soname": SONAME}}],
             summary={"warnings": 1, "failures": 0})
    run = r.run(r.fixture("no_soname_library"), folder, text=True)
    r.expect(run, 0, text=[r"^\S+: warning: SONAME is missing, not its file name"])
    # A caller with version needs on it finds it by SONAME: without one, it fails to load.
    unnamed = os.path.join(r.work, "unnamed", SONAME)
    os.makedirs(os.path.dirname(unnamed))
    elf_patch.patch_dynamic(r.fixture("versioned_library"), unnamed, zorcam_elf.DT_SONAME,
                            new_tag=zorcam_elf.DT_DEBUG)
    r.expect(r.run(unnamed, r.image("versioned", VERSIONED, baseline=VERSIONED_COPY)), 1,
             has=[{"kind": "verneed-soname", "file": "versioned.so", "library": SONAME},
                  {"kind": "soname", "severity": "warning"}])


# LIBRARY read as bionic reads a file before it maps it: each form a linker writes is built
# by clang and lld for the target, each other one is a byte patch of such a build.

TRIPLES = {"x86_64": "x86_64-linux-gnu", "aarch64": "aarch64-linux-gnu"}
STUB = [os.path.join(FIXTURES, "operations_stub.cpp"), os.path.join(FIXTURES, "loader_forms.c")]


def clang_library(r, name, sources=(), flags=()):
    """A -nostdlib build of the operations (and sources) for the target, by clang and lld."""
    clang = r.need("other-kind-clang")
    triple = TRIPLES.get(r.files.get("arch"))
    if triple is None:
        raise Skip("no clang target for %s" % r.files.get("arch"))
    out = os.path.join(r.work, "built", name, SONAME)
    os.makedirs(os.path.dirname(out))
    subprocess.run([clang, "--target=" + triple, "-fuse-ld=lld", "-shared", "-fPIC",
                    "-nostdlib", "-Wl,-soname," + SONAME, *flags, "-o", out, *STUB,
                    *[os.path.join(FIXTURES, s) for s in sources]], check=True)
    return out


def patch(change, *arguments, **fields):
    """A builder of a patched copy: change(src, dst, *arguments, **fields) of elf_patch."""
    def build(r, source):
        target = changed(source)
        change(source, target, *arguments, **(fields(source) if callable(fields) else fields))
        return target
    return build


def changed(source):
    """Where a changed copy of a build goes: a folder of its own, under the library's name."""
    folder = os.path.join(os.path.dirname(source), "changed")
    os.makedirs(folder, exist_ok=True)
    return os.path.join(folder, os.path.basename(source))


def last_load(source):
    with zorcam_elf.ElfFile(source) as reader:
        return max(i for (i, s) in enumerate(reader.segments) if s.type == zorcam_elf.PT_LOAD)


def retype_relocation(new_type, against_symbol=True):
    """A builder that gives the first relocation against a symbol (or, against_symbol False,
    against none: a relative one) another type (COPY, which no linker writes into a
    library)."""
    def build(r, source):
        target = changed(source)
        with zorcam_elf.ElfFile(source) as reader:
            table = reader.dynamic_value(zorcam_elf.DT_RELA)
            entries = [x for x in reader.relocations() if x.table == "DT_RELA"]
            index = next(i for (i, x) in enumerate(entries) if bool(x.symbol) == against_symbol)
            order = "<" if reader.header.byte_order == "little" else ">"
            word = struct.pack(order + "Q", (entries[index].symbol << 32) | new_type(reader))
        elf_patch.patch_at_vaddr(source, target, table + index * 24 + 8, word)
        return target
    return build


def copy_type(reader):
    return zorcam_elf.RELOCATION_TYPES[reader.header.machine].copy


def no_load_segments(r, source):
    target = changed(source)
    shutil.copy(source, target)
    with zorcam_elf.ElfFile(source) as reader:
        loads = [i for (i, s) in enumerate(reader.segments) if s.type == zorcam_elf.PT_LOAD]
    for index in loads:
        elf_patch.patch_segment(target, target, index, type=0)
    return target


def tls_type(reader):
    return min(zorcam_elf.RELOCATION_TYPES[reader.header.machine].tls)


def versioned_dependency(r):
    """Link flags naming a library that defines zorcamNamespaceDependency at a version, built
    once per row: what LIBRARY then links against records a version need."""
    dependency = os.path.join(r.work, "versioned_dependency", "libzorcam_versioned_dependency.so")
    if not os.path.exists(dependency):
        os.makedirs(os.path.dirname(dependency))
        subprocess.run([r.need("other-kind-clang"), "--target=" + TRIPLES[r.files["arch"]],
                        "-fuse-ld=lld", "-shared", "-fPIC", "-nostdlib",
                        "-Wl,--version-script=" + os.path.join(FIXTURES,
                                                               "versioned_dependency.map.txt"),
                        "-o", dependency, os.path.join(FIXTURES, "namespace_dependency.c")],
                       check=True)
    return [dependency]


def without_textrel_flag(r, source):
    """A copy whose DT_FLAGS lacks DF_TEXTREL; DT_TEXTREL stays."""
    with zorcam_elf.ElfFile(source) as reader:
        flags = reader.flags
    return patch(elf_patch.patch_dynamic, zorcam_elf.DT_FLAGS, flags & ~DF_TEXTREL)(r, source)


def hash_word_change(tag, part, index_of, value_of):
    """A builder that sets one word of a hash table: index_of(table) picks it, value_of(table,
    symbol count) gives its value."""
    def build(r, source):
        with zorcam_elf.ElfFile(source) as reader:
            (table, count) = (reader.hash_table(tag), len(reader.symbols()))
        return patch(elf_patch.patch_hash_word, tag, part, index_of(table),
                     value_of(table, count))(r, source)
    return build


def sysv_loop(table):
    """(the last symbol of the first full bucket's chain, that chain's first): a loop."""
    first = next(b for b in table.buckets if b)
    last = first
    while table.chain[last]:
        last = table.chain[last]
    return (last, first)


def strip_sections(r, source):
    target = changed(source)
    subprocess.run([r.need("objcopy"), "--strip-sections", source, target], check=True)
    return target


VERSION_SCRIPT = "-Wl,--version-script=" + os.path.join(FIXTURES, "versioned_library.map.txt")
DF_TEXTREL = 0x4
# (name, clang sources and link flags (or a function of the row giving them), a change of the
# build or None, the finding's kind with its severity, or None where the loader takes the
# file)
LOADER_READS = [
        ("plain build", (), (), None, None),
        ("RELR relocations", (), ("-Wl,--pack-dyn-relocs=relr",), None, None),
        ("Android's packed relocations", (), ("-Wl,--pack-dyn-relocs=android",), None, None),
        ("a SysV hash table alone", (), ("-Wl,--hash-style=sysv",), None, None),
        ("an executable stack", (), ("-Wl,-z,execstack",), None, None),
        ("no section headers", (), (), strip_sections, ("elf-shentsize", "failure")),
        ("e_shentsize 0", (), (), patch(elf_patch.patch_header, shentsize=0),
         ("elf-shentsize", "failure")),
        ("e_shstrndx 0", (), (), patch(elf_patch.patch_header, shstrndx=0),
         ("elf-shstrndx", "failure")),
        ("e_version not current", (), (), patch(elf_patch.patch_header, version=2),
         ("elf-version", "failure")),
        ("an executable's e_type", (), (), patch(elf_patch.patch_header, type=2),
         ("elf-type", "failure")),
        ("no program headers", (), (), patch(elf_patch.patch_header, phnum=0),
         ("phdr-count", "failure")),
        ("program headers at offset 0", (), (), patch(elf_patch.patch_header, phoff=0),
         ("phdr-place", "failure")),
        ("a section count of 0", (), (), patch(elf_patch.patch_header, shnum=0),
         ("no-section-headers", "failure")),
        ("section headers past the end of the file", (), (),
         patch(elf_patch.patch_header, shoff=1 << 30), ("shdr-place", "failure")),
        ("no load segments", (), (), no_load_segments, ("no-load-segments", "failure")),
        ("no DT_SYMTAB", (), (),
         patch(elf_patch.patch_dynamic, zorcam_elf.DT_SYMTAB, new_tag=zorcam_elf.DT_DEBUG),
         ("no-symbol-table", "failure")),
        ("a relocation type the loader does not apply", (), (),
         retype_relocation(lambda reader: 999), ("relocation-type", "failure")),
        ("a TLS relocation against a plain variable", (), (), retype_relocation(tls_type),
         ("tls-relocation", "failure")),
        ("big-endian", (), ("--target=aarch64_be-linux-gnu",), None, ("elf-data", "failure")),
        ("a .dynamic section of another size than PT_DYNAMIC", (), (),
         patch(elf_patch.patch_section, ".dynamic", size=16), ("dynamic-section", "failure")),
        ("a .dynamic section linked to no string table", (), (),
         patch(elf_patch.patch_section, ".dynamic", link=0), ("dynamic-section", "failure")),
        ("text relocations", ("text_relocation.c",), ("-Wl,-z,notext",), None,
         ("text-relocations", "failure")),
        ("a writable and executable load segment", ("writable_code.c",), (), None,
         ("writable-code", "failure")),
        ("REL relocations on a RELA machine", (), ("-Wl,-z,rel",), None,
         ("relocation-kind", "failure")),
        ("no hash table", (), ("-Wl,--hash-style=gnu",),
         patch(elf_patch.patch_dynamic, zorcam_elf.DT_GNU_HASH, new_tag=zorcam_elf.DT_DEBUG),
         ("no-hash-table", "failure")),
        ("a load segment's alignment raised past its offset's", (), (),
         lambda r, source: patch(elf_patch.patch_segment, last_load(source),
                                 align=1 << 20)(r, source), ("load-offset", "failure")),
        ("a GNU hash bloom filter of 3 words", (), ("-Wl,--hash-style=gnu",),
         patch(elf_patch.patch_hash, zorcam_elf.DT_GNU_HASH, bloom_size=3),
         ("gnu-hash", "failure")),
        ("symbol entries of another size", (), (),
         patch(elf_patch.patch_dynamic, zorcam_elf.DT_SYMENT, 32),
         ("dynamic-entry-size", "failure")),
        ("a COPY relocation", (), (), retype_relocation(copy_type),
         ("copy-relocation", "failure")),
        ("a TLS segment aligned to 3", ("tls_variable.c",), (),
         patch(elf_patch.patch_segment, "PT_TLS", align=3), ("tls-align", "failure")),
        ("a load segment past the end of the file", (), (),
         lambda r, source: patch(elf_patch.patch_segment, last_load(source),
                                 filesz=1 << 24)(r, source), ("load-past-end", "failure")),
        ("program headers outside every load segment", (), (),
         patch(elf_patch.patch_segment, "PT_PHDR", vaddr=1 << 30), ("phdr-unmapped", "failure")),
        ("a load alignment that is not a power of two", (), (),
         patch(elf_patch.patch_segment, "PT_LOAD", align=0x3000), ("load-align", "warning")),
        ("more than 64 KiB of program headers", (), (),
         patch(elf_patch.patch_header, phnum=65536 // 56 + 1), ("phdr-count", "failure")),
        ("64 KiB of program headers, past the end of the file", (), (),
         patch(elf_patch.patch_header, phnum=65536 // 56), ("phdr-place", "failure")),
        ("a program header table at an unaligned offset", (), (),
         lambda r, source: patch(elf_patch.patch_header, phoff=zorcam_elf.ElfFile(
                 source).raw_header.phoff + 4)(r, source), ("phdr-place", "failure")),
        ("a .dynamic section at another offset than PT_DYNAMIC", (), (),
         lambda r, source: patch(elf_patch.patch_section, ".dynamic", offset=next(
                 s.offset for s in zorcam_elf.ElfFile(source).segments
                 if s.type == zorcam_elf.PT_DYNAMIC) + 8)(r, source),
         ("dynamic-section", "failure")),
        ("DT_RELAENT of another size", (), (),
         patch(elf_patch.patch_dynamic, zorcam_elf.DT_RELAENT, 16),
         ("dynamic-entry-size", "failure")),
        ("DT_RELRENT of another size", (), ("-Wl,--pack-dyn-relocs=relr",),
         patch(elf_patch.patch_dynamic, zorcam_elf.DT_RELRENT, 4),
         ("dynamic-entry-size", "failure")),
        ("Android's DT_RELRENT of another size", (),
         ("-Wl,--pack-dyn-relocs=relr", "-Wl,--use-android-relr-tags"),
         patch(elf_patch.patch_dynamic, zorcam_elf.DT_ANDROID_RELRENT, 4),
         ("dynamic-entry-size", "failure")),
        ("DF_TEXTREL without DT_TEXTREL", ("text_relocation.c",), ("-Wl,-z,notext",),
         patch(elf_patch.patch_dynamic, zorcam_elf.DT_TEXTREL, new_tag=zorcam_elf.DT_DEBUG),
         ("text-relocations", "failure")),
        ("DT_TEXTREL without DF_TEXTREL", ("text_relocation.c",), ("-Wl,-z,notext",),
         without_textrel_flag, ("text-relocations", "failure")),
        ("a DT_PLTREL of the other kind", ("namespace_user.c",), (),
         patch(elf_patch.patch_dynamic, zorcam_elf.DT_PLTREL, zorcam_elf.DT_REL),
         ("relocation-kind", "failure")),
        ("a TLS relocation into a library without TLS", (), (),
         retype_relocation(tls_type, against_symbol=False), ("tls-relocation", "failure")),
        # Hash tables: a table without buckets is no table; with both, the loader looks names
        # up in the GNU one alone.
        ("a GNU hash table of 0 buckets, alone", (), ("-Wl,--hash-style=gnu",),
         patch(elf_patch.patch_hash, zorcam_elf.DT_GNU_HASH, nbuckets=0),
         ("no-hash-table", "failure")),
        ("a SysV hash table of 0 buckets, alone", (), ("-Wl,--hash-style=sysv",),
         patch(elf_patch.patch_hash, zorcam_elf.DT_HASH, nbucket=0),
         ("no-hash-table", "failure")),
        ("a GNU hash table of 0 buckets beside a SysV one", (), ("-Wl,--hash-style=both",),
         patch(elf_patch.patch_hash, zorcam_elf.DT_GNU_HASH, nbuckets=0),
         ("hash-table", "failure")),
        ("a SysV hash table of 0 buckets beside a GNU one", (), ("-Wl,--hash-style=both",),
         patch(elf_patch.patch_hash, zorcam_elf.DT_HASH, nbucket=0), None),
        ("a GNU Bloom filter of 0 words", (), ("-Wl,--hash-style=gnu",),
         patch(elf_patch.patch_hash, zorcam_elf.DT_GNU_HASH, bloom_size=0),
         ("hash-table", "failure")),
        ("a GNU bucket past the symbol table", (), ("-Wl,--hash-style=gnu",),
         hash_word_change(zorcam_elf.DT_GNU_HASH, "bucket", lambda t: 0,
                          lambda t, count: count), ("hash-table", "failure")),
        ("a SysV chain that loops", (), ("-Wl,--hash-style=sysv",),
         hash_word_change(zorcam_elf.DT_HASH, "chain", lambda t: sysv_loop(t)[0],
                          lambda t, count: sysv_loop(t)[1]), ("hash-table", "failure")),
        # Version sections: every entry's version is 1; a definition other than the base one
        # has a name.
        ("a version definition of version 2", (), (VERSION_SCRIPT,),
         patch(elf_patch.patch_version_entry, zorcam_elf.DT_VERDEF, 1, version=2),
         ("version-section", "failure")),
        ("the base version definition of version 2", (), (VERSION_SCRIPT,),
         patch(elf_patch.patch_version_entry, zorcam_elf.DT_VERDEF, 0, version=2),
         ("version-section", "failure")),
        ("a version definition without a name", (), (VERSION_SCRIPT,),
         patch(elf_patch.patch_version_entry, zorcam_elf.DT_VERDEF, 1, cnt=0),
         ("version-section", "failure")),
        ("the base version definition without a name", (), (VERSION_SCRIPT,),
         patch(elf_patch.patch_version_entry, zorcam_elf.DT_VERDEF, 0, cnt=0), None),
        ("a version need of version 2", ("namespace_user.c",), versioned_dependency,
         patch(elf_patch.patch_version_entry, zorcam_elf.DT_VERNEED, 0, version=2),
         ("version-section", "failure")),
        # ELF header fields bionic never reads (glibc refuses the first and the e_ident ones).
        ("e_phentsize 0", (), (), patch(elf_patch.patch_header, phentsize=0), None),
        ("e_ehsize, e_entry and e_flags changed", (), (),
         patch(elf_patch.patch_header, ehsize=0, entry=0x1234, flags=0xFF), None),
        ("EI_VERSION 0", (), (), patch(elf_patch.patch_header, ei_version=0), None),
        ("EI_OSABI 97", (), (), patch(elf_patch.patch_header, ei_osabi=97), None),
        ("EI_ABIVERSION 5", (), (), patch(elf_patch.patch_header, ei_abiversion=5), None),
        ("DT_RPATH", (), ("-Wl,--disable-new-dtags", "-Wl,-rpath,/vendor/lib64"), None,
         ("unused-entry", "warning")),
        ("a DT_FLAGS_1 bit bionic ignores", (), ("-Wl,-z,nodlopen",), None,
         ("unsupported-flags", "warning")),
        ("an unknown ELF class", (), (), patch(elf_patch.patch_header, ei_class=3),
         ("elf-class", "failure")),
]


@row("loader_reads_library", cases=LOADER_READS)
def _(r, case):
    """Each form the loader refuses gives its finding and exit status 1; each form it takes
    passes, warnings aside."""
    (title, sources, flags, change, wanted) = case
    folder = r.image("image", {"bin/all": "all_operations"})
    library = clang_library(r, "form", sources, flags(r) if callable(flags) else flags)
    if change is not None:
        library = change(r, library)
    run = r.run(library, folder)
    status = 1 if wanted and wanted[1] == "failure" else 0
    loader = [f for f in run.findings if f.get("details", {}).get("fault")]
    failures = [f for f in loader if f["severity"] == "failure"]
    if wanted:
        ok = run.status == status and any(
                f["kind"] == wanted[0] and f["severity"] == wanted[1] for f in loader) \
            and len(failures) <= 1
    else:
        ok = run.status == 0 and not loader
    if not ok:
        raise AssertionError("want %r, exit %d\n%s" % (wanted, status, run.show()))


# Definitions found as bionic finds them, through the defining file's own hash table.

def hash_cut(name):
    """A builder that takes name out of the file's hash table, and only it: through DT_GNU_HASH
    its hash word changed (its end bit kept); through DT_HASH the chain link to it skipped."""
    def build(r, source):
        target = changed(source)
        with zorcam_elf.ElfFile(source) as reader:
            table = reader.hash_table()
            index = next(i for (i, s) in enumerate(reader.symbols()) if s.name == name)
            walk = table.visits(name)
        if table.tag == zorcam_elf.DT_GNU_HASH:
            elf_patch.patch_hash_word(source, target, table.tag, "chain", index,
                                      table.chain[index - table.symoffset] ^ 0x100)
        elif walk.index(index) == 0:
            bucket = zorcam_elf.sysv_hash(name.encode()) % len(table.buckets)
            elf_patch.patch_hash_word(source, target, table.tag, "bucket", bucket,
                                      table.chain[index])
        else:
            elf_patch.patch_hash_word(source, target, table.tag, "chain",
                                      walk[walk.index(index) - 1], table.chain[index])
        return target
    return build


def other_name_first(name):
    """A builder of a copy with a SysV table whose chain for name visits a function of another
    name first (one that ends its own chain, so that no lookup loses a symbol): bionic compares
    each visited symbol's name."""
    def build(r, source):
        target = changed(source)
        with zorcam_elf.ElfFile(source) as reader:
            (table, symbols) = (reader.hash_table(zorcam_elf.DT_HASH), reader.symbols())
        bucket = zorcam_elf.sysv_hash(name.encode()) % len(table.buckets)
        walk = table.visits(name)
        other = next(i for (i, s) in enumerate(symbols) if s.type == zorcam_elf.STT_FUNC
                     and s.section and not table.chain[i] and i not in walk)
        elf_patch.patch_hash_word(source, target, table.tag, "chain", other,
                                  table.buckets[bucket])
        elf_patch.patch_hash_word(target, target, table.tag, "bucket", bucket, other)
        return target
    return build


def bloom_cleared(r, source):
    """A copy whose GNU Bloom filter holds no name."""
    target = changed(source)
    shutil.copy(source, target)
    with zorcam_elf.ElfFile(source) as reader:
        words = len(reader.hash_table(zorcam_elf.DT_GNU_HASH).bloom)
    for index in range(words):
        elf_patch.patch_hash_word(target, target, zorcam_elf.DT_GNU_HASH, "bloom", index, 0)
    return target


# (what, link flags, a change of LIBRARY, the operations its callers then cannot bind)
def export_lookup(flags, change, missing):
    """A check that LIBRARY's exports, built with flags and changed, leave missing (and only
    those of DEBUG and WARNING) undefined for a caller, with bionic's message."""
    def check(r):
        library = clang_library(r, "lookup", (), flags)
        if change is not None:
            library = change(r, library)
        run = r.run(library, r.image("image", {"bin/all": "all_operations"}))
        r.expect(run, 1 if missing else 0, has=[undefined("all", name) for name in missing],
                 lacks=[undefined("all", name) for name in (DEBUG, WARNING)
                        if name not in missing])
        messages = [f.get("message", "") for f in run.findings
                    if f["kind"] == "undefined-symbol"]
        if not all(m.startswith("cannot locate symbol") for m in messages):
            raise AssertionError("messages %r\n%s" % (messages, run.show()))
    return check


def other_name_visited_first(r):
    """A chain that visits another name first: the lookup goes on to the name's own
    definition."""
    library = other_name_first("zorcam_trace_depth")(r, clang_library(
            r, "lookup_tls", ("tls_variable.c",), ("-Wl,--hash-style=sysv",)))
    r.expect(r.run(library, r.image("tls", {"lib64/tls.so": "tls_caller"},
                                    baseline={"lib64/" + SONAME: "tls_copy"})), 0,
             lacks=[{"kind": "tls-mismatch"}, {"severity": "failure"}])


def lookup_dependency(r):
    """(a library NEEDing a dependency it imports zorcamNamespaceDependency from, that
    dependency), built for the target."""
    dependency = os.path.join(r.work, "dependency", "libzorcam_lookup_dependency.so")
    os.makedirs(os.path.dirname(dependency))
    subprocess.run([r.need("other-kind-clang"), "--target=" + TRIPLES[r.files["arch"]],
                    "-fuse-ld=lld", "-shared", "-fPIC", "-nostdlib",
                    "-Wl,-soname,libzorcam_lookup_dependency.so", "-o", dependency,
                    os.path.join(FIXTURES, "namespace_dependency.c")], check=True)
    return (clang_library(r, "lookup_user", ("namespace_user.c",), (dependency,)), dependency)


def import_lookup(reached):
    """A check of LIBRARY's import from a library it NEEDs, which that library's table reaches
    or no longer reaches. No caller: LIBRARY's own tree decides."""
    def check(r):
        (library, dependency) = lookup_dependency(r)
        source = dependency if reached else hash_cut("zorcamNamespaceDependency")(r, dependency)
        run = r.run(library, r.image("import", {"lib64/libzorcam_lookup_dependency.so": source}))
        r.expect(run, 0 if reached else 1, **{"lacks" if reached else "has": [
                {"kind": "import-undefined", "symbol": "zorcamNamespaceDependency",
                 "message": "cannot locate symbol"}]})
    return check


def damaged_dependency_table(r):
    """A dependency whose table the lookups would read outside of is unreadable, named with
    the fault, never a traceback."""
    (library, dependency) = lookup_dependency(r)
    damaged = changed(dependency)
    elf_patch.patch_hash(dependency, damaged, zorcam_elf.DT_GNU_HASH, nbuckets=0)
    run = r.run(library, r.image("import_damaged", {
            "lib64/libzorcam_lookup_dependency.so": damaged}))
    r.expect(run, run.status, has=[{"kind": "unreadable", "file": "libzorcam_lookup_dependency.so",
                                    "details": {"reason": "symbols cannot be read: DT_GNU_HASH: "
                                                          "0 buckets"}}])
    if run.document is None:
        raise AssertionError("no JSON document\n%s" % run.show())


# (title, check of a Row): LIBRARY's exports to its callers, then its imports from its own
# dependency.
HASH_LOOKUPS = [
        ("both tables", export_lookup(("-Wl,--hash-style=both",), None, ())),
        ("a SysV table alone", export_lookup(("-Wl,--hash-style=sysv",), None, ())),
        ("a GNU Bloom filter that holds no name, beside a SysV table that does",
         export_lookup(("-Wl,--hash-style=both",), bloom_cleared, (DEBUG, WARNING))),
        ("a GNU hash word that misses one operation",
         export_lookup(("-Wl,--hash-style=gnu",), hash_cut(DEBUG), (DEBUG,))),
        ("a SysV chain that skips one operation",
         export_lookup(("-Wl,--hash-style=sysv",), hash_cut(DEBUG), (DEBUG,))),
        ("a chain that visits another name first", other_name_visited_first),
        ("the import, reached", import_lookup(True)),
        ("the import, not reached", import_lookup(False)),
        ("a dependency whose table is damaged", damaged_dependency_table),
]


@row("hash_lookup", cases=HASH_LOOKUPS)
def _(r, case):
    """A definition the file's .dynsym holds and its hash table does not reach is not found:
    through DT_GNU_HASH when the file has one, and then never DT_HASH; else through DT_HASH.
    For LIBRARY's exports to its callers, and for its imports from its own dependency."""
    case[1](r)


@row("loader_message_text")
def _(r):
    """The text names the fault and quotes bionic's message."""
    library = clang_library(r, "notext", ("text_relocation.c",), ("-Wl,-z,notext",))
    folder = r.image("image", {"bin/all": "all_operations"})
    # A library the loader refuses fails every caller.
    r.expect(r.run(library, folder), 1, summary=counts(1, 0, 1))
    run = r.run(library, folder, text=True)
    r.expect(run, 1, text=[r"^\S+: error: text relocations: the loader refuses it \(\"\S+\" "
                           r"has text relocations\)$"])
    # A warning of the loader's reading is marked; the answer is no failure.
    rpath = clang_library(r, "rpath", (), ("-Wl,--disable-new-dtags", "-Wl,-rpath,/odm/lib64"))
    r.expect(r.run(rpath, folder, text=True), 0, text=[r"^\S+: warning: .*DT_RPATH"],
             text_lacks=[r"^\S+: (?!warning: ).*DT_RPATH"])


# Android-built libraries from public npm packages (NDK builds for arm64): the loader's
# reading takes them, and a 4 KB-aligned one fails a 16 KB device. Skipped, not failed, where
# npm or its registry cannot be reached.
# (case, the package, its library's member, its alignment when it fails a 16 KB device)
ANDROID_BUILT = [
        ("nice", "@napi-rs/nice-android-arm64@1.1.1", "package/nice.android-arm64.node", None),
        ("watcher", "@parcel/watcher-android-arm64@2.6.0", "package/watcher.node", 4096)]


def npm_file(r, package, member):
    """The library member of package's tarball, packed by npm into the row's folder."""
    npm = shutil.which("npm")
    if npm is None:
        raise Skip("needs npm (Debian: npm) and its registry")
    try:
        packed = subprocess.run([npm, "pack", "--silent", "--cache", os.path.join(r.work, "npm"),
                                 "--pack-destination", r.work, package],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120)
    except subprocess.TimeoutExpired:
        raise Skip("the npm registry did not answer")
    names = packed.stdout.decode().split()
    if packed.returncode != 0 or len(names) != 1:
        raise Skip("npm could not fetch %s" % package)
    with tarfile.open(os.path.join(r.work, names[0])) as archive:
        data = archive.extractfile(member).read()
    folder = os.path.join(r.work, "lib-" + re.sub(r"\W+", "_", package))
    os.makedirs(folder)
    path = os.path.join(folder, SONAME)
    with open(path, "wb") as f:
        f.write(data)
    return path


@row("android_built_files", cases=ANDROID_BUILT)
def _(r, case):
    (_, package, member, align) = case
    built = npm_file(r, package, member)
    folder = r.image(re.sub(r"\W+", "_", package), {"lib64/" + SONAME: built}, baseline=None)
    run = r.run("--page-size", "16384", built, folder)
    loader = [f for f in run.findings if f.get("details", {}).get("fault")]
    page = [f for f in run.findings if f["kind"] == "page-size"]
    if loader or run.status != (1 if align else 0) or bool(page) != bool(align):
        raise AssertionError("%s: exit %d\n%s" % (package, run.status, run.show()))


# Kinds: class, byte order and machine.

def clang_pair(r, folder, target, stem):
    """A -nostdlib stub of the library and a caller of it, built by clang for target in
    folder; (stub, caller)."""
    compiler = [r.need("other-kind-clang"), "--target=" + target, "-fuse-ld=lld"]
    lib = os.path.join(folder, "lib" if stem == "arm32" else "lib-" + stem)
    os.makedirs(lib, exist_ok=True)
    stub = os.path.join(lib, SONAME)
    caller = os.path.join(lib, "lib%s_caller.so" % stem)
    flags = ["-shared", "-fPIC", "-nostdlib"]
    subprocess.run(compiler + flags + ["-Wl,-soname," + SONAME, "-o", stub,
                                       os.path.join(FIXTURES, "arm32_library.c")], check=True)
    subprocess.run(compiler + flags + ["-o", caller, os.path.join(FIXTURES, "arm32_caller.c"),
                                       stub], check=True)
    return stub, caller


@row("other_kinds")
def _(r):
    """Callers of another class, byte order or machine are counted apart; a library of
    another kind than the copy, or with none than its callers, fails."""
    folder = r.image("other_kind", {"lib64/all": "all_operations"})
    (arm32, _) = clang_pair(r, folder, "armv7a-linux-gnueabihf", "arm32")
    other = SAME_MACHINE_OTHER_KIND.get(r.files.get("arch"))
    if other:
        clang_pair(r, folder, other, "other_order")
    r.expect(r.run(r.fixture("library"), folder), 0,
             has=[{"kind": "other-kind", "file": "libarm32_caller.so",
                   "details": {"kind": {"class": 32, "byte_order": "little",
                                        "machine": zorcam_elf.EM_ARM, "machine_name": "ARM"}}}] +
             ([{"kind": "other-kind", "file": "libother_order_caller.so"}] if other else []),
             summary=counts(1, 1, 0, other_kind=2 if other else 1))
    r.expect(r.run(arm32, r.image("wrong_kind", {"bin/all": "all_operations"})), 1,
             has=[{"kind": "wrong-kind", "details": {"against": "copy"}}])
    r.expect(r.run(arm32, r.image("wrong_kind_no_copy", {"bin/all": "all_operations"},
                                  baseline=None)), 1,
             has=[{"kind": "wrong-kind", "details": {"against": "callers"}}])
    # With no copy, callers of its own kind decide: those of another kind are counted apart.
    mixed = r.image("mixed_no_copy", {"bin/all": "all_operations"}, baseline=None)
    clang_pair(r, mixed, "armv7a-linux-gnueabihf", "arm32")
    r.expect(r.run(r.fixture("library"), mixed), 2, lacks=[{"kind": "wrong-kind"}],
             summary=counts(1, 1, 0, other_kind=1))


@row("kinds_in_needed_lookup")
def _(r):
    """A library of the NEEDED name but another kind, first in walk order, is passed over."""
    folder = r.image("kinds", {"bin/all": "all_operations"}, baseline=None)
    (arm32, _) = clang_pair(r, os.path.join(folder, "a"), "armv7a-linux-gnueabihf", "arm32")
    r.image("kinds", {"b/lib64/" + SONAME: "copy", "b/lib64/" + SINK: "sink"}, baseline=None)
    run = r.run(r.fixture("library"), os.path.join(folder, "a"), os.path.join(folder, "b"),
                os.path.join(folder, "bin"))
    r.expect(run, 0, summary=counts(1, 1, 0, other_kind=1))
    if not run.document["baselines"][0]["path"].endswith("b/lib64/" + SONAME):
        raise AssertionError("baseline %r" % run.document["baselines"])


# Files that cannot be read, odd names and trees.

def tool_copy(folder):
    """The tool, its package and the reader (the zorcam_elf link's folder, copied) copied into
    folder, for a user who cannot enter the checkout."""
    shutil.copytree(HERE, os.path.join(folder, "check-callers"),
                    ignore=shutil.ignore_patterns("fixtures", "__pycache__", "*_test.py"))
    return os.path.join(folder, "check-callers", "check-callers")


def unprivileged(tool, locked):
    """The user a Run of tool runs as, for whom the file locked (mode 000) is closed: nobody,
    when the tests run as root."""
    if os.geteuid() == 0:
        # The system's interpreter: another one may live where nobody cannot go.
        return (tool, lambda: (os.setgroups([]), os.setgid(NOBODY), os.setuid(NOBODY)),
                "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable)
    if os.access(locked, os.R_OK):
        raise Skip("this user reads a file of mode 000")
    return (tool, None, sys.executable)


@row("unreadable")
def _(r):
    """A file that cannot be read or parsed makes the answer incomplete. As root, the tool
    runs as an unprivileged user from a world-readable folder of its own, so that a file's
    mode keeps it out wherever the checkout is."""
    shared = tempfile.mkdtemp(prefix="check-callers-test-")
    try:
        os.chmod(shared, 0o755)
        tool = tool_copy(shared)
        folder = os.path.join(shared, "image")
        r.work = shared
        r.image("image", {"bin/all": "all_operations", "bin/locked": "all_operations",
                          "bin/truncated": truncated(r.fixture("all_operations"))})
        library = os.path.join(shared, SONAME)
        shutil.copy(r.fixture("library"), library)
        for (directory, subdirectories, files) in os.walk(shared):
            for name in subdirectories:
                os.chmod(os.path.join(directory, name), 0o755)
            for name in files:
                os.chmod(os.path.join(directory, name), 0o644)
        os.chmod(os.path.join(folder, "bin", "locked"), 0)
        user = unprivileged(tool, os.path.join(folder, "bin", "locked"))
        run = Run(["--format", "json", library, folder], user=user)
        r.expect(run, 2, has=[{"kind": "unreadable", "file": "truncated"},
                              {"kind": "unreadable", "file": "locked",
                               "details": {"reason": "Permission denied"}}])
    finally:
        subprocess.run(["rm", "-rf", shared], check=True)


@row("odd_trees")
def _(r):
    """A deep tree, a name invalid in the locale, symlinks: each caller once, a symlinked
    caller followed, a symlinked folder not entered."""
    outside = r.image("outside", {"caller.so": "missing_operation"}, baseline=None)
    odd = r.image("odd", {"lib64/" + "d/" * 1200 + "deep.so": "missing_operation",
                          "lib64/caller-\udcff.so": "missing_operation",
                          "lib64/line\nend.so": "missing_operation",
                          "other/twice.so": "missing_operation"})
    os.symlink("caller-\udcff.so", os.path.join(odd, "lib64", "link.so"))
    os.symlink("../other", os.path.join(odd, "lib64", "folder-link"))
    os.symlink("nowhere.so", os.path.join(odd, "lib64", "dangling.so"))
    os.symlink(os.path.join(outside, "caller.so"), os.path.join(odd, "lib64", "outside.so"))
    run = r.run(r.fixture("library"), odd)
    # JSON strings are valid Unicode: a byte that is not UTF-8 is escaped.
    r.expect(run, 1, has=[undefined("deep.so", FATAL), undefined("caller-\\xff.so", FATAL),
                          undefined("line\nend.so", FATAL),
                          undefined("outside.so", FATAL), undefined("other/twice.so", FATAL),
                          {"kind": "dangling-link", "file": "lib64/dangling.so"}],
             lacks=[{"file": "folder-link/twice.so"}, {"file": "link.so"}],
             summary=counts(5, 0, 5))
    text = r.run(r.fixture("library"), odd, text=True)
    r.expect(text, 1, text=[r"^\S*caller-\\xff.so: error: undefined symbol",
                            r"^\S*line\\x0aend.so: error: undefined symbol"])


# An image root: partitions, the vendor linker namespace, links that mean something on the
# device. The library as built NEEDs glibc's libc.so.6, so the list names it beside bionic's.

NAMESPACE_REFUSED = {"kind": "namespace-refused", "severity": "failure"}
# (case, the replacement, the vendor image's files, exit status, findings it has)
VENDOR_NAMESPACE = [
        ("an LLNDK library of the system partition", "log_needing_library",
         {"system/lib64/liblog.so": "log_dependency"}, 0, []),
        ("a system library that is not LLNDK", "android_needing_library",
         {"system/lib64/libandroid.so": "android_dependency"}, 1,
         [dict(NAMESPACE_REFUSED, library="libandroid.so", details={
                 "folder": "system/lib64", "why": "not an LLNDK library"})]),
        ("a library of vendor/lib64/hw", "camera_hw_needing_library",
         {"vendor/lib64/hw/libcamera_hw.so": "camera_hw_dependency"}, 0, []),
        ("a library of vendor/lib64/egl", "camera_hw_needing_library",
         {"vendor/lib64/egl/libcamera_hw.so": "camera_hw_dependency"}, 0, []),
        ("a library of odm/lib64", "camera_hw_needing_library",
         {"odm/lib64/libcamera_hw.so": "camera_hw_dependency"}, 0, []),
        ("odm/lib64 before vendor/lib64", "camera_hw_needing_library",
         {"odm/lib64/libcamera_hw.so": "camera_hw_dependency",
          "vendor/lib64/libcamera_hw.so": "tag_library"}, 0, []),
        ("a file known in vendor/lib64 by its second name", "camera_hw_needing_library",
         {"odm/etc/camera_hw.so": link("/vendor/lib64/libcamera_hw.so"),
          "vendor/lib64/libcamera_hw.so": "camera_hw_dependency"}, 0, []),
        ("a library of the product partition", "camera_hw_needing_library",
         {"product/lib64/libcamera_hw.so": "camera_hw_dependency"}, 1,
         [dict(NAMESPACE_REFUSED, library="libcamera_hw.so", details={
                 "folder": "product/lib64", "why": "not a folder it searches"})]),
        ("the copy NEEDs it too: a note", "android_needing_library",
         {"vendor/lib64/" + SONAME: "android_needing_library",
          "system/lib64/libandroid.so": "android_dependency"}, 0,
         [{"kind": "namespace-refused", "severity": "note", "library": "libandroid.so"}])]


@row("vendor_namespace", cases=VENDOR_NAMESPACE)
def _(r, case):
    (title, replacement, contents, status, has) = case
    run = r.run(r.fixture(replacement), r.vendor_image(re.sub(r"\W+", "_", title), contents))
    r.expect(run, status, has=has, lacks=[] if has else [{"kind": "namespace-refused"}])


@row("llndk_lists")
def _(r):
    """With no LLNDK list the whole image is searched, and a note says so; a VNDK APEX's
    list counts as the system's; an LLNDK library's own NEEDED are found in the whole image."""
    r.expect(r.run(r.fixture("android_needing_library"), r.vendor_image("no_list", {
            "system/lib64/libandroid.so": "android_dependency"}, llndk=None)), 0,
             has=[{"kind": "no-llndk-list"}], lacks=[{"kind": "namespace-refused"}])
    r.expect(r.run(r.fixture("android_needing_library"), r.vendor_image("vndk_list", {
            "system/lib64/libandroid.so": "android_dependency",
            "apex/com.android.vndk.v34/etc/llndk.libraries.34.txt": written(
                    LLNDK + "libandroid.so\n")}, llndk=None)), 0,
             lacks=[{"kind": "namespace-refused"}, {"kind": "no-llndk-list"}])
    # liblog.so (LLNDK) NEEDs libandroid.so, which is not: loaded all the same, but vendor
    # code does not search it (is_accessible), so the import only it defines is not found.
    r.expect(r.run(r.fixture("log_needing_library"), r.vendor_image("llndk_needed", {
            "system/lib64/liblog.so": "android_needing_library",
            "system/lib64/libandroid.so": "android_dependency"})), 2,
             has=[{"kind": "cannot-confirm", "symbol": "zorcamNamespaceDependency"}],
             lacks=[{"kind": "namespace-refused"},
                    {"kind": "not-under-paths", "details": {"libraries": Including(
                            "libandroid.so")}}])
    # Unless that library is DF_1_GLOBAL: the global group is searched from every namespace.
    r.expect(r.run(r.fixture("log_needing_library"), r.vendor_image("llndk_needed_global", {
            "system/lib64/liblog.so": "android_needing_library",
            "system/lib64/libandroid.so": "android_global_dependency"})), 0,
             lacks=[{"kind": "cannot-confirm"}, {"kind": "namespace-refused"}])


RUNPATH_REFUSED = {"kind": "namespace-refused", "severity": "failure",
                   "library": "libcamera_hw.so"}
IN_SUB = {"vendor/lib64/sub/libcamera_hw.so": "DEPENDENCY"}
PLAIN_SUB = {"lib64/sub/libcamera_hw.so": "DEPENDENCY", "a/libcamera_hw.so": "tag_library",
             "bin/all": "all_operations"}
# (case, the entry and other link flags, whether in a vendor image, its files (DEPENDENCY the
# library the entry is to find), exit status, findings it has)
RUNPATHS = [
        ("$ORIGIN/sub, a folder under /vendor", ["$ORIGIN/sub"], True, IN_SUB, 0, []),
        ("before the namespace's own folders", ["$ORIGIN/sub"], True,
         dict(IN_SUB, **{"vendor/lib64/libcamera_hw.so": "tag_library"}), 0, []),
        ("${LIB} in a device path", ["/vendor/${LIB}/sub"], True, IN_SUB, 0, []),
        ("${ORIGIN} and $LIB", ["${ORIGIN}/../$LIB/sub"], True, IN_SUB, 0, []),
        ("a folder the namespace does not permit", ["$ORIGIN/../../system/lib64/sub"],
         True, {"system/lib64/sub/libcamera_hw.so": "DEPENDENCY"}, 1, [RUNPATH_REFUSED]),
        ("only the first entry that holds the name", [
                "$ORIGIN/../../system/lib64/sub:$ORIGIN/sub"], True,
         dict(IN_SUB, **{"system/lib64/sub/libcamera_hw.so": "DEPENDENCY"}), 1,
         [RUNPATH_REFUSED]),
        ("a relative entry, from the process's working folder", ["vendor/lib64/sub"],
         True, IN_SUB, 1, [RUNPATH_REFUSED]),
        ("DT_RPATH", ["$ORIGIN/sub", "--disable-new-dtags"], True, IN_SUB, 1,
         [RUNPATH_REFUSED, {"kind": "unused-entry", "severity": "warning"}]),
        ("$ORIGIN outside an image root", ["$ORIGIN/sub"], False, PLAIN_SUB, 0, []),
        ("an absolute entry outside an image root", ["FOLDER/lib64/sub"], False, PLAIN_SUB, 2,
         [{"kind": "cannot-confirm", "symbol": "zorcamNamespaceDependency"}])]


@row("runpath", cases=RUNPATHS)
def _(r, case):
    """DT_RUNPATH is searched before the namespace's folders ($ORIGIN the copy's folder, where
    the replacement goes; $LIB the library folder), and what it finds is kept only where the
    vendor namespace permits it; DT_RPATH is not searched. Outside an image root only $ORIGIN
    entries are searched."""
    (_, flags, vendor, contents, status, has) = case
    triple = TRIPLES.get(r.files.get("arch"))
    if triple is None:
        raise Skip("no clang target for %s" % r.files.get("arch"))
    dependency = os.path.join(r.work, "dependency", "libcamera_hw.so")
    os.makedirs(os.path.dirname(dependency))
    subprocess.run([r.need("other-kind-clang"), "--target=" + triple, "-fuse-ld=lld", "-shared",
                    "-fPIC", "-nostdlib", "-Wl,-soname,libcamera_hw.so", "-o", dependency,
                    os.path.join(FIXTURES, "namespace_dependency.c")], check=True)
    contents = {path: dependency if source == "DEPENDENCY" else source
                for (path, source) in contents.items()}
    folder = r.vendor_image("vendor", contents) if vendor else r.image("plain", contents)
    link_flags = [dependency, "-Wl,-rpath," + flags[0].replace("FOLDER", folder)] + [
            "-Wl," + f for f in flags[1:]]
    replacement = clang_library(r, "runpath", ("namespace_user.c",), link_flags)
    run = r.run(replacement, folder)
    r.expect(run, status, has=has,
             lacks=[] if status else [{"kind": "namespace-refused"}, {"kind":
                                      "cannot-confirm"}, {"kind": "import-undefined"}])


@row("vendor_caller_baseline")
def _(r):
    """A vendor caller's baseline is the copy its namespace loads, not the first in walk
    order: system/lib64's copy, which lacks the operation, is not the vendor caller's."""
    run = r.run(r.fixture("library"), r.vendor_image("two_copies", {
            "system/lib64/" + SONAME: "image_copy", "vendor/lib64/missing.so":
            "missing_operation"}))
    r.expect(run, 1, has=[undefined("vendor/lib64/missing.so", FATAL),
                          {"kind": "copy-unreached", "file": "system/lib64/" + SONAME}])
    if not run.document["baselines"][0]["path"].endswith("vendor/lib64/" + SONAME):
        raise AssertionError("baseline %r" % run.document["baselines"])
    # An odm caller searches as a vendor one does.
    r.expect(r.run(r.fixture("library"), r.vendor_image("odm_caller", {
            "system/lib64/" + SONAME: "image_copy", "odm/lib64/missing.so":
            "missing_operation"})), 1, has=[undefined("odm/lib64/missing.so", FATAL)])


@row("first_copy_outside_root")
def _(r):
    """Outside an image root, the first copy in PATH order is the baseline."""
    first = r.image("first", {"lib64/" + SONAME: "library"}, baseline=None)
    second = r.image("second", COPY, baseline=None)
    callers = r.image("callers", {"missing.so": "missing_operation"}, baseline=None)
    r.expect(r.run(r.fixture("library"), first, second, callers), 0,
             lacks=[{"severity": "failure"}])
    r.expect(r.run(r.fixture("library"), second, first, callers), 1,
             has=[undefined("missing.so", FATAL)])
    # With no caller, LIBRARY's own load is judged against the first copy in PATH order.
    aligned = {name: r.image(name, {"lib64/" + SONAME: "page_%s_library" % name},
                             baseline=None) for name in ("16k", "4k")}
    run = r.run(r.fixture("page_4k_library"), aligned["16k"], aligned["4k"])
    r.expect(run, 1, has=[{"kind": "page-size", "details": {"page_size": 16384}}])
    if not run.document["baselines"][0]["path"].startswith(aligned["16k"]):
        raise AssertionError("baseline %r" % run.document["baselines"])


def c_library_like(path):
    """A C library of the host's or the cross toolchain's of the kind of the ELF file at path,
    and the libraries it NEEDs from its folder: {file name: path}, or None."""
    with zorcam_elf.ElfFile(path) as f:
        kind = f.kind()
    for folder in ("/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu",
                   "/usr/aarch64-linux-gnu/lib", "/lib/aarch64-linux-gnu"):
        candidate = os.path.join(folder, "libc.so.6")
        if os.path.isfile(candidate):
            with zorcam_elf.ElfFile(candidate) as f:
                if f.kind() == kind:
                    found = {name: os.path.join(folder, name) for name in f.needed
                             if os.path.isfile(os.path.join(folder, name))}
                    return dict(found, **{"libc.so.6": candidate})
    return None


@row("arm32_vendor")
def _(r):
    """A 32-bit vendor replacement finds what it NEEDs in vendor/lib/hw."""
    compiler = [r.need("other-kind-clang"), "--target=armv7a-linux-gnueabihf", "-fuse-ld=lld",
                "-shared", "-fPIC", "-nostdlib"]
    built = {name: os.path.join(r.work, name) for name in (
            "libcamera_hw.so", SONAME, "libarm32_caller.so")}
    subprocess.run(compiler + ["-Wl,-soname,libcamera_hw.so", "-o", built["libcamera_hw.so"],
                               os.path.join(FIXTURES, "namespace_dependency.c")], check=True)
    subprocess.run(compiler + ["-Wl,-soname," + SONAME, "-o", built[SONAME],
                               os.path.join(FIXTURES, "arm32_library.c"),
                               os.path.join(FIXTURES, "namespace_user.c"),
                               built["libcamera_hw.so"]], check=True)
    subprocess.run(compiler + ["-o", built["libarm32_caller.so"],
                               os.path.join(FIXTURES, "arm32_caller.c"), built[SONAME]], check=True)
    r.expect(r.run(built[SONAME], r.image("image", {
            "vendor/lib/" + SONAME: built[SONAME],
            "vendor/lib/hw/libcamera_hw.so": built["libcamera_hw.so"],
            "vendor/lib/libarm32_caller.so": built["libarm32_caller.so"],
            "system/etc/llndk.libraries.txt": written(LLNDK)}, baseline=None)), 0,
             summary=counts(1, 1, 0), lacks=[{"kind": "namespace-refused"}])


@row("links_inside_root")
def _(r):
    """An absolute link is resolved inside the image root, and `..` never climbs above it."""
    libc = c_library_like(r.fixture("library"))
    if libc is None:
        raise Skip("needs a C library of the target's kind (Debian: %s)" % PACKAGES["c-library"])
    bionic = "apex/com.android.runtime/lib64/bionic/"
    contents = dict({"system/lib64/libc.so.6": link("/" + bionic + "libc.so.6")},
                    **{bionic + name: path for (name, path) in libc.items()})
    for name in libc:
        if name != "libc.so.6":
            contents["system/lib64/" + name] = link("../../../../../../" + bionic + name)
    run = r.run(r.fixture("library"), r.vendor_image("libc_link", contents))
    r.expect(run, 0, summary=counts(1, 1, 0),
             lacks=[{"kind": "dangling-link"}, {"kind": "imports-left"},
                    {"kind": "not-under-paths", "details": {"libraries": Including(
                            "libc.so.6")}}])
    if run.document["image_roots"][0]["partitions"] != [
            {"name": n} for n in ("vendor", "system", "apex")]:
        raise AssertionError("partitions %r" % run.document["image_roots"])


# Partition image files: read as the partitions they hold, with the verdict and findings of
# the same tree unpacked.

IMAGE_TOOLS = {"mke2fs": "e2fsprogs", "debugfs": "e2fsprogs", "img2simg":
               "android-sdk-libsparse-utils", "simg2img": "android-sdk-libsparse-utils",
               "mkfs.erofs": "erofs-utils", "fsck.erofs": "erofs-utils"}


def image_tool(name):
    found = shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")
    if not found:
        raise Skip("needs %s (Debian: %s)" % (name, IMAGE_TOOLS[name]))
    return found


def tree_bytes(folder):
    return sum(os.lstat(os.path.join(d, f)).st_size for (d, _, files) in os.walk(folder)
               for f in files)


def write_image(form, folder, image, label):
    """The image of folder in form: ext4 (mke2fs -d), sparse (img2simg of that) or erofs."""
    for name in {"ext4": ["mke2fs", "debugfs"], "sparse": ["mke2fs", "img2simg", "simg2img"],
                 "erofs": ["mkfs.erofs", "fsck.erofs"]}[form]:
        image_tool(name)
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    if form == "erofs":
        subprocess.run([image_tool("mkfs.erofs"), image, folder], **quiet)
        return image
    raw = image + ".raw" if form == "sparse" else image
    open(raw, "wb").close()
    subprocess.run([image_tool("mke2fs"), "-q", "-t", "ext4", "-L", label, "-d", folder, raw,
                    "%dk" % (tree_bytes(folder) // 512 + 4096)], **quiet)
    if form == "sparse":
        subprocess.run([image_tool("img2simg"), raw, image], **quiet)
        os.unlink(raw)
    return image


def device_findings(run, root):
    """The findings with paths under root named as on the device, for comparison."""
    prefix = os.path.abspath(root) + os.sep
    out = []
    for f in run.findings:
        f = dict(f)
        for field in ("file", "library"):
            if f.get(field, "").startswith(prefix):
                f[field] = "/" + f[field][len(prefix):]
        out.append(f)
    return out


def as_unpacked(r, tree, images, what, problems):
    """Runs a replacement that passes and one that fails over the image files and over the
    tree they were made of; each difference in exit status or findings (named by device path)
    is added to problems. The last run over the images."""
    for (replacement, status) in (("copy", 0), ("library", 1)):
        unpacked = r.run(r.fixture(replacement), tree)
        read = r.run(r.fixture(replacement), *images)
        if (read.status, device_findings(read, "/")) != (
                status, device_findings(unpacked, tree)) or unpacked.status != status:
            problems.append("%s, %s: exit %d, unpacked %d\n%s%s" % (
                    what, replacement, read.status, unpacked.status, read.show(),
                    unpacked.show()))
    return read


@row("image_files", cases=[("ext4",), ("sparse",), ("erofs",)])
def _(r, case):
    """vendor.img and system.img, as ext4, sparse ext4 or EROFS, give the unpacked tree's
    verdict and findings, for a replacement that passes and one that fails."""
    (form,) = case
    tree = r.vendor_image("tree", {"vendor/lib64/missing.so": "missing_operation"})
    problems = []
    folder = os.path.join(r.work, form)
    os.makedirs(folder)
    images = [write_image(form, os.path.join(tree, p), os.path.join(folder, p + ".img"), p)
              for p in ("vendor", "system")]
    read = as_unpacked(r, tree, images, form, problems)
    partitions = read.document["image_roots"][0]["partitions"] if read.document else []
    if [p.get("image") for p in partitions] != images:
        problems.append("%s: partitions %r" % (form, partitions))
    if problems:
        raise AssertionError("\n".join(problems))


def super_image_of(parts, target, sparse=False):
    """A super image (lp_image's writer) holding {stored name: image file}, raw or sparse."""
    import lp_image
    raw = target + ".raw" if sparse else target
    written = [lp_image.Part(name, open(path, "rb").read(), pieces=2)
               for (name, path) in parts.items()]
    lp_image.SuperWriter(written).write(raw)
    if sparse:
        subprocess.run([image_tool("img2simg"), raw, target], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.unlink(raw)
    return target


@row("image_super", cases=[("raw", False), ("sparse", True)])
def _(r, case):
    """A super image, raw or sparse, of the vendor and system images of slot a (and another
    vendor image in slot b) gives the unpacked tree's verdict and findings; --slot b reads
    the other."""
    (_, sparse) = case
    tree = r.vendor_image("tree", {"vendor/lib64/missing.so": "missing_operation"})
    images = {p: write_image("ext4", os.path.join(tree, p), os.path.join(r.work, p + ".img"), p)
              for p in ("vendor", "system")}
    empty = r.image("empty", {"vendor/etc/nothing": written("")}, baseline=None)
    other = write_image("ext4", os.path.join(empty, "vendor"), os.path.join(r.work, "b.img"),
                        "vendor")
    problems = []
    image = super_image_of({"vendor_a": images["vendor"], "system_a": images["system"],
                            "vendor_b": other}, os.path.join(
                                    r.work, "super%s.img" % ("-sparse" if sparse else "")),
                           sparse)
    read = as_unpacked(r, tree, [image], image, problems)
    partitions = read.document["image_roots"][0]["partitions"] if read.document else []
    if [(p.get("name"), p.get("image"), p.get("format")) for p in partitions] != [
            ("vendor", image + ":vendor", "super ext4"),
            ("system", image + ":system", "super ext4")]:
        problems.append("%s: partitions %r" % (image, partitions))
    # Slot b holds no copy of the library and no system partition: no baseline.
    slot_b = r.run(r.fixture("copy"), image, "--slot", "b")
    if slot_b.status != 2 or not any(f["kind"] == "no-baseline" for f in slot_b.findings):
        problems.append("%s --slot b: exit %d\n%s" % (image, slot_b.status, slot_b.show()))
    if problems:
        raise AssertionError("\n".join(problems))


def apex_zip(payload, name):
    """An APEX: a zip of the payload image and a manifest naming the package."""
    target = payload + ".apex"
    with zipfile.ZipFile(target, "w") as z:
        z.writestr("apex_manifest.pb", b"\x0a" + bytes([len(name)]) + name.encode())
        if os.path.exists(payload):
            z.write(payload, "apex_payload.img")
    return target


@row("image_runtime_apex")
def _(r):
    """A system image whose C library is a link into the runtime APEX it carries: the C
    library is found there."""
    libc = c_library_like(r.fixture("library"))
    if libc is None:
        raise Skip("needs a C library of the target's kind (Debian: %s)" % PACKAGES["c-library"])
    runtime = r.image("runtime", {"lib64/bionic/" + n: p for (n, p) in libc.items()},
                      baseline=None)
    payload = write_image("ext4", runtime, os.path.join(r.work, "payload.img"), "runtime")
    apex = apex_zip(payload, "com.android.runtime")
    tree = r.vendor_image("tree", dict({"system/apex/com.android.runtime.apex": apex}, **{
            "system/lib64/" + n: link("/apex/com.android.runtime/lib64/bionic/" + n)
            for n in libc}))
    images = [write_image("ext4", os.path.join(tree, p), os.path.join(r.work, p + ".img"), p)
              for p in ("vendor", "system")]
    run = r.run(r.fixture("library"), *images)
    r.expect(run, 0, summary=counts(1, 1, 0),
             lacks=[{"kind": "not-under-paths", "details": {"libraries": Including(
                     "libc.so.6")}}, {"kind": "dangling-link"}])


def tool_without(folder, tool):
    """A run of the tool in-process where tool cannot be found: PATH an empty folder."""
    empty = os.path.join(folder, "empty-path")
    os.makedirs(empty)
    code = ("import sys; sys.path[:0] = %r; from zorcam_callers import cli; "
            "from zorcam_callers.image_files import common; common.TOOL_FOLDERS = (); "
            "sys.exit(cli.main(sys.argv[1:]))" % ([HERE],))
    return lambda *arguments: subprocess.run(
            [sys.executable, "-c", code] + list(arguments), stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=dict(os.environ, PATH=empty))


def broken_images(r):
    """{name: path}: a vendor image, a copy of it cut in half, and a system image whose
    runtime APEX has no payload."""
    tree = r.vendor_image("tree", {})
    vendor = write_image("ext4", os.path.join(tree, "vendor"), os.path.join(r.work,
                                                                           "vendor.img"), "vendor")
    cut = os.path.join(r.work, "cut", "vendor.img")
    os.makedirs(os.path.dirname(cut))
    elf_patch.truncate(vendor, cut, os.path.getsize(vendor) // 2)
    hollow = r.vendor_image("hollow", {"system/apex/com.android.runtime.apex": apex_zip(
            os.path.join(r.work, "none.img"), "com.android.runtime")})
    system = write_image("ext4", os.path.join(hollow, "system"), os.path.join(r.work,
                                                                             "system.img"), "system")
    return {"vendor": vendor, "cut": cut, "system": system}


def tool_run(*arguments):
    return subprocess.run([sys.executable, TOOL, *arguments], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)


# (case, the run of the library and broken_images' files, the pattern of its one line)
IMAGE_ERRORS = [
        ("truncated", lambda r, library, i: tool_run(library, i["cut"]),
         r"^check-callers: \S*vendor\.img: .*"),
        ("no payload", lambda r, library, i: tool_run(library, i["vendor"], i["system"]),
         r"^check-callers: \S*system\.img.*com\.android\.runtime\.apex.*apex_payload"),
        ("no debugfs", lambda r, library, i: tool_without(r.work, "debugfs")(library,
                                                                             i["vendor"]),
         r"^check-callers: \S*vendor\.img: needs debugfs .*\(Debian package e2fsprogs\)$")]


@row("image_errors", cases=IMAGE_ERRORS)
def _(r, case):
    """A truncated image, an APEX without its payload, and a missing debugfs each stop the
    run with one line and exit status 2."""
    (title, run, pattern) = case
    result = run(r, r.fixture("library"), broken_images(r))
    errors = result.stderr.decode("utf-8", "replace")
    if result.returncode != 2 or result.stdout or len(errors.splitlines()) != 1 or \
            not re.search(pattern, errors):
        raise AssertionError("%s: exit %d, %r%r" % (title, result.returncode, result.stdout,
                                                    errors))


@row("image_interrupted", cases=[("SIGINT", 2), ("SIGTERM", 15), ("SIGHUP", 1)])
def _(r, case):
    """Interrupted while a tool reads an image, the run ends at once, exits 128 and the
    signal's number, says so in its document, and leaves nothing in its temporary folder, nor
    a tool running."""
    (name, signal_number) = case
    tree = r.vendor_image("tree", {})
    vendor = write_image("ext4", os.path.join(tree, "vendor"), os.path.join(r.work,
                                                                           "vendor.img"), "vendor")
    fake = os.path.join(r.work, "bin")
    os.makedirs(fake)
    with open(os.path.join(fake, "debugfs"), "w") as f:
        f.write("#!/bin/sh\nexec /bin/sleep 60\n")
    os.chmod(os.path.join(fake, "debugfs"), 0o755)
    temporary = os.path.join(r.work, "tmp")
    os.makedirs(temporary)
    process = subprocess.Popen([sys.executable, TOOL, "--format", "json",
                                r.fixture("library"), vendor],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=dict(os.environ, PATH=fake, TMPDIR=temporary))
    deadline = 100
    while deadline and not os.listdir(temporary):
        deadline -= 1
        subprocess.run(["/bin/sleep", "0.05"])
    subprocess.run(["/bin/sleep", "0.3"])
    process.send_signal(signal_number)
    try:
        (output, errors) = process.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        process.kill()
        raise AssertionError("signal %d: still running" % signal_number)
    status = process.returncode
    left = os.listdir(temporary)
    sleeping = subprocess.run(["pgrep", "-f", "sleep 60"], stdout=subprocess.PIPE).stdout
    document = json.loads(output) if output.startswith(b"{") else {}
    if status != 128 + signal_number or left or document.get("interrupted") != name or \
            document.get("exit_status") != status:
        raise AssertionError("signal %d: exit %d, left %r, %r %r" % (
                signal_number, status, left, output, errors))
    schema_check.validate(document, SCHEMA)
    if sleeping.strip() and any(os.path.exists("/proc/%s" % p) and
                                temporary in open("/proc/%s/environ" % p, "rb").read().decode(
                                        "utf-8", "replace") for p in sleeping.split()):
        raise AssertionError("signal %d: the reading tool is still running" % signal_number)


# The loader agrees: the image as the tool saw it, and again with LIBRARY in the copy's place,
# where each caller is loaded for real by glibc's loader with everything bound at load; only
# for rules glibc shares with bionic.

def loads(r, caller, folder):
    environment = dict(os.environ, LD_LIBRARY_PATH=os.path.join(folder, "lib64"),
                       LD_BIND_NOW="1")
    command = [caller] if not caller.endswith(".so") else [r.fixture("load_caller"), caller]
    emulator = r.files["emulator"].split() if "emulator" in r.files else []
    return subprocess.run(emulator + command, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, env=environment,
                          cwd=folder).returncode == 0


def changed_build(change, flags=()):
    """A replacement for a row of the loader agrees: clang's build, changed."""
    def build(r):
        return change(r, clang_library(r, "replacement", flags=flags))
    return build


AGREES = [
        ("every_operation", 0, "library", {"bin/all": "all_operations"}, COPY, ["bin/all"]),
        ("operation_the_copy_has", 1, "library", {"lib64/missing.so": "missing_operation"},
         COPY, ["lib64/missing.so"]),
        ("weak_reference", 0, "library", {"lib64/weak.so": "weak_operation"}, COPY,
         ["lib64/weak.so"]),
        ("missing_version", 1, "version_2_library", VERSIONED, VERSIONED_COPY,
         ["lib64/versioned.so"]),
        ("sink_with_c_linkage", 1, "library", {"bin/all": "all_operations"},
         dict(COPY, **{"lib64/" + SINK: "c_linkage_sink"}), ["bin/all"]),
        ("caller_through_library", 1, "hidden_library", INDIRECT, COPY, ["bin/indirect"]),
        ("e_version_not_current", 1, changed_build(patch(elf_patch.patch_header, version=2)),
         {"bin/all": "all_operations"}, COPY, ["bin/all"]),
        ("needed_by_a_path_not_there", 1, "path_needing_library",
         {"bin/all": "all_operations"}, COPY, ["bin/all"]),
        ("no_hash_table", 1, changed_build(patch(
                elf_patch.patch_dynamic, zorcam_elf.DT_GNU_HASH, new_tag=zorcam_elf.DT_DEBUG),
                flags=("-Wl,--hash-style=gnu",)),
         {"bin/all": "all_operations"}, COPY, ["bin/all"])]


def agrees(name, status, replacement, contents, baseline, callers):
    def check(r):
        replacement_path = replacement(r) if callable(replacement) else r.fixture(replacement)
        before = r.image("before", contents, baseline=baseline)
        after = r.image("after", dict(contents, **{"lib64/" + SONAME: replacement_path}),
                        baseline=baseline)
        run = r.run(replacement_path, before)
        loaded = all(loads(r, os.path.join(after, c), after) for c in callers)
        if (run.status, loaded) != (status, status == 0):
            raise AssertionError("tool %d, loaded %s; want %d and %s\n%s" % (
                    run.status, loaded, status, status == 0, run.show()))
    row("loader_agrees_" + name)(check)


for case in AGREES:
    agrees(*case)


# Names: which symbols are the namespace's, and the function a symbol names.

# (case: the symbol, the function it names or None, whether it is the namespace's)
NAMES = [
        (DEBUG, "ZIZuz::CustomLogManager::onLogDetailsDebug", True),
        ("_ZNK5ZIZuz16CustomLogManager5levelEv", "ZIZuz::CustomLogManager::level", True),
        ("_ZTVN5ZIZuz16CustomLogManagerE", None, True),
        ("_ZThn8_N5ZIZuz16CustomLogManager5flushEv", None, True),
        ("_ZTv0_n24_N5ZIZuz16CustomLogManager5flushEv", None, True),
        ("_ZTHN5ZIZuz10traceDepthE", None, True),
        ("_ZGVN5ZIZuz3fooE", None, True),
        (SINK_IMPORT, "log_dbg_print", False),
        ("log_dbg_print", "log_dbg_print", False),
        ("_ZL6helperv", "helper", False),
        ("_ZN5Other5ZIZuz3fooEv", "Other::ZIZuz::foo", False)]


@row("names", cases=NAMES)
def _(r, case):
    (name, function, ours) = case
    got = (names.function_name(name), names.in_namespace(name))
    if got != (function, ours):
        raise AssertionError("%s: %r, want %r" % (name, got, (function, ours)))


# The command line.

def usage_error(arguments, line):
    """A usage case: the arguments (a function of the row, the library and an image) make a
    usage error whose text has a line matching line."""
    def check(r, library, every):
        r.expect(r.run(*arguments(r, library, every), text=True), 2, text=[line])
    return check


def usage_document(r, library, every):
    unreadable = r.run(os.path.join(r.work, "none.so"), every)
    if unreadable.status != 2 or not unreadable.document or \
            unreadable.document.get("exit_status") != 2 or "error" not in unreadable.document:
        raise AssertionError("JSON of a usage error: %r" % unreadable.output)


def usage_help(r, library, every):
    helped = r.run("--help", text=True)
    r.expect(helped, 0, text=[r"^usage: check-callers", r"--format \{text,json\}"])


# (case, its check of the row, the library and an image)
USAGE = [
        ("no arguments", usage_error(lambda r, library, every: [], "^usage:")),
        ("no PATH", usage_error(lambda r, library, every: [library], "^usage:")),
        ("a page size that is no number", usage_error(
                lambda r, library, every: ["--page-size", "16k", library, every],
                "--page-size: needs a power of two")),
        ("a page size of 0", usage_error(
                lambda r, library, every: [library, every, "--page-size", "0"],
                "--page-size: needs a power of two")),
        ("a page size of 3000", usage_error(
                lambda r, library, every: ["--page-size", "3000", library, every],
                "--page-size: needs a power of two")),
        ("an unknown format", usage_error(
                lambda r, library, every: ["--format", "xml", library, every], "invalid choice")),
        ("a library that does not exist", usage_error(
                lambda r, library, every: [os.path.join(r.work, "none.so"), every],
                "cannot read")),
        ("a library that is not ELF", usage_error(
                lambda r, library, every: [os.path.join(HERE, "CMakeLists.txt"), every],
                "cannot read")),
        ("a path that does not exist", usage_error(
                lambda r, library, every: [library, os.path.join(r.work, "none")],
                "no such file")),
        ("JSON of a usage error", usage_document),
        ("--help", usage_help)]


@row("usage", cases=USAGE)
def _(r, case):
    (_, check) = case
    check(r, r.fixture("library"), r.image("usage", {"bin/all": "all_operations"}))


@row("json_document")
def _(r):
    """The document's shape: schema version, library, baselines, counts, exit status."""
    run = r.run(r.fixture("library"), r.image("doc", {"lib64/missing.so": "missing_operation"}))
    document = run.document
    wanted = {"schema_version": 2, "exit_status": 1}
    problems = ["%s is %r" % (k, document.get(k)) for (k, v) in wanted.items()
                if document.get(k) != v]
    if document["library"]["name"] != SONAME or document["baselines"][0]["callers"] != 1:
        problems.append("library or baselines: %r %r" % (document["library"],
                                                         document["baselines"]))
    if document["summary"]["failures"] != 1 or run.status != 1:
        problems.append("summary %r, status %d" % (document["summary"], run.status))
    # Each baseline with the callers its copy serves: one system caller, two vendor ones.
    two = r.run(r.fixture("library"), r.vendor_image("two_baselines", {
            "system/lib64/" + SONAME: "copy", "system/bin/all": "all_operations",
            "vendor/lib64/missing.so": "missing_operation"}))
    counted = [(os.path.relpath(b["path"], os.path.join(r.work, "two_baselines")),
                b["callers"]) for b in two.document["baselines"]]
    if counted != [("system/lib64/" + SONAME, 1), ("vendor/lib64/" + SONAME, 2)]:
        problems.append("baselines %r" % counted)
    if problems:
        raise AssertionError("; ".join(problems))


# The output as a contract: the schema, the rules' registry and the manual agree.

MANUAL = os.path.join(HERE, "README.md")


def manual_rules():
    """{kind: the cells of its line} of the manual's rule tables: `| `kind` | L | ... |`."""
    with open(MANUAL, encoding="utf-8") as f:
        return {m.group(1): [c.strip() for c in m.group(0).strip("|").split("|")]
                for m in re.finditer(r"^\| `([a-z0-9-]+)` \| [FIWN] \|.*\|$", f.read(), re.M)}


@row("rule_registry")
def _(r):
    """Each kind of rules.py is a line of the manual's tables with its severity letter,
    bionic's message and glibc's answer, and is in the schema's list of kinds; each row a
    table names is a row of this table."""
    problems = []
    manual = manual_rules()
    for kind in sorted(set(rules.BY_KIND) | set(manual)):
        (rule, cells) = (rules.BY_KIND.get(kind), manual.get(kind))
        if rule is None or cells is None:
            problems.append("%s: %s rules.py, %s the manual" % (
                    kind, "in" if rule else "not in", "in" if cells else "not in"))
            continue
        if cells[1] != rules.LETTERS[rule.severity]:
            problems.append("%s: %s in rules.py, %s in the manual" % (
                    kind, rules.LETTERS[rule.severity], cells[1]))
        if rule.message and "`%s`" % rule.message not in "|".join(cells):
            problems.append("%s: the manual lacks bionic's message %r" % (kind, rule.message))
        # The tables of the loader's rules have a glibc column before the rows'.
        if len(cells) >= 6 and cells[-2] != rule.glibc:
            problems.append("%s: glibc %r in rules.py, %r in the manual" % (
                    kind, rule.glibc, cells[-2]))
    schema = SCHEMA["$defs"]["finding"]["properties"]["kind"].get("enum")
    if schema != rules.KINDS:
        problems.append("the schema's kinds are not rules.py's: run python3 -m "
                        "zorcam_callers.rules --write-schema check-callers.schema.json")
    names = [r.name for r in ROWS]
    named = {n for cells in manual.values() for n in re.findall(r"`([a-z0-9_*]+)`", cells[-1])}
    problems += ["the manual names no row %s" % n for n in sorted(named)
                 if not any(re.fullmatch(n.replace("*", ".*"), m) for m in names)]
    if problems:
        raise AssertionError("; ".join(problems))


def broken(change):
    """A copy of a document, changed."""
    def make(document):
        copy = json.loads(json.dumps(document))
        change(copy)
        return copy
    return make


def schema_documents(r):
    """(the run of a library of class byte 3 over an image without an LLNDK list, and its
    image; the document of the library over an image with one, and its image)."""
    unknown_class = os.path.join(r.work, "class3", SONAME)
    os.makedirs(os.path.dirname(unknown_class))
    elf_patch.patch_header(r.fixture("library"), unknown_class, ei_class=3)
    unlisted = r.vendor_image("unlisted", {}, llndk=None)
    run = r.run(unknown_class, unlisted)
    listed = r.vendor_image("listed", {"vendor/lib64/missing.so": "missing_operation"})
    return (run, unlisted, r.run(r.fixture("library"), listed).document, listed)


def unknown_class_said(r):
    (run, _, _, _) = schema_documents(r)
    r.expect(run, 1, has=[{"kind": "elf-class", "severity": "failure"}])
    kind = run.document["library"]["kind"]
    if (kind["class"], kind["byte_order"]) != ("unknown", "little") or \
            not isinstance(kind["machine"], int):
        raise AssertionError("the kind of a class byte of 3: %r" % kind)


def image_roots_said(r):
    """An image root: the PATH as a list, the LLNDK list's path, or null with none."""
    (run, unlisted, report, listed) = schema_documents(r)
    roots = [(root["path"], root["llndk_list"]) for document in (run.document, report)
             for root in document["image_roots"]]
    if roots != [([unlisted], None),
                 ([listed], os.path.join(listed, "system/etc/llndk.libraries.txt"))]:
        raise AssertionError("image roots %r" % roots)


def schema_refuses(title, change, of_error=False):
    """A case: the report (or, of_error, a usage error's document) with change made breaks
    the schema."""
    def check(r):
        document = r.run(r.fixture("library")).document if of_error else \
            schema_documents(r)[2]
        try:
            schema_check.validate(broken(change)(document), SCHEMA)
        except schema_check.Invalid:
            return
        raise AssertionError("%s: passes" % title)
    return (title, check)


JSON_SCHEMA = [
        ("a class byte of 3", unknown_class_said),
        ("image roots", image_roots_said),
        schema_refuses("a machine by its name", lambda d: d["library"]["kind"].update(
                machine="AArch64")),
        schema_refuses("a class said as its byte", lambda d: d["library"]["kind"].update(
                {"class": 3})),
        schema_refuses("an image root's path as one string", lambda d: d["image_roots"][0].update(
                path="vendor.img, system.img")),
        schema_refuses("an LLNDK list as a boolean", lambda d: d["image_roots"][0].update(
                llndk_list=True)),
        schema_refuses("a kind no rule has", lambda d: d["findings"][0].update(
                kind="no-such-rule")),
        schema_refuses("a details field of another type", lambda d: d["findings"].append(
                {"kind": "imports-left", "severity": "note", "details": {"count": "2"}})),
        schema_refuses("a summary without not_judged", lambda d: d["summary"].pop("not_judged")),
        schema_refuses("a field the schema does not have", lambda d: d.update(extra=1)),
        schema_refuses("an error document exiting 1", lambda d: d.update(exit_status=1), True),
        schema_refuses("an earlier schema version", lambda d: d.update(schema_version=1), True)]


@row("json_schema", cases=JSON_SCHEMA)
def _(r, case):
    """A document that breaks the schema is refused, field by field; a class byte the loader
    does not know is said as unknown, and the kind's machine is the e_machine number."""
    (_, check) = case
    check(r)


# (case, whether it is a usage error, its arguments: a function of the row, the library
# and two images)
ONE_DOCUMENT = [
        ("a page size of 3000", True, lambda r, library, first, second: [
                "--page-size", "3000", library, first]),
        ("a page size after the PATHs", True, lambda r, library, first, second: [
                library, first, "--page-size", "16k"]),
        ("no PATH", True, lambda r, library, first, second: [library]),
        ("an option it does not have", True, lambda r, library, first, second: [
                "--color", library, first]),
        ("a path that does not exist", True, lambda r, library, first, second: [
                library, os.path.join(r.work, "none")]),
        ("--format between the PATHs", False, lambda r, library, first, second: [
                library, first, "--format", "json", second, "--page-size", "4096"]),
        ("--format after the PATHs", False, lambda r, library, first, second: [
                library, "--page-size", "4096", first, second, "--format", "json"])]


@row("every_run_one_document", cases=ONE_DOCUMENT)
def _(r, case):
    """Under --format json a usage error is a document too; options may come between the
    PATHs."""
    (title, usage_error, arguments) = case
    library = r.fixture("library")
    first = r.image("first", {"bin/all": "all_operations"})
    second = r.image("second", {"lib64/missing.so": "missing_operation"}, baseline=None)
    arguments = arguments(r, library, first, second)
    if usage_error:
        run = r.run(*arguments)
        if run.status != 2 or set(run.document) != {"schema_version", "error", "exit_status"}:
            raise AssertionError("%s: exit %d, %r" % (title, run.status, run.output))
        return
    run = Run(arguments, text=True)
    document = json.loads(run.output) if run.output.startswith("{") else {}
    schema_check.validate(document, SCHEMA)
    if run.status != 1 or document["summary"]["callers"] != 2:
        raise AssertionError("%s: exit %d\n%s%s" % (" ".join(arguments), run.status,
                                                    run.output, run.errors))


# (case, the PATH: the locked image file or the image in the closed folder, the pattern of
# the one line)
UNREACHABLE_PATHS = [
        ("an image file it cannot read", "image file",
         r"^check-callers: cannot read \S+/vendor\.img: Permission denied$"),
        ("a folder it cannot enter", "closed folder",
         r"^check-callers: cannot reach \S+/closed/image: Permission denied \(a "
         r"folder on its way cannot be entered\)$")]


@row("unreachable_paths", cases=UNREACHABLE_PATHS)
def _(r, case):
    """An image file the user cannot read, and a PATH in a folder the user cannot enter: one
    line naming it, exit status 2, and a document under --format json."""
    (title, which, line) = case
    shared = tempfile.mkdtemp(prefix="check-callers-test-")
    try:
        os.chmod(shared, 0o755)
        tool = tool_copy(shared)
        library = os.path.join(shared, SONAME)
        shutil.copy(r.fixture("library"), library)
        locked_image = os.path.join(shared, "vendor.img")
        with open(locked_image, "wb") as f:
            f.write(b"\0" * 4096)
        closed = os.path.join(shared, "closed")
        r.work = closed
        r.image("image", {"bin/all": "all_operations"})
        os.chmod(library, 0o644)
        os.chmod(locked_image, 0)
        os.chmod(closed, 0o700)
        user = unprivileged(tool, locked_image)
        path = {"image file": locked_image, "closed folder": os.path.join(closed, "image")}[which]
        text = Run([library, path], text=True, user=user)
        document = Run([library, path], user=user).document
        if text.status != 2 or text.output or len(text.errors.splitlines()) != 1 or \
                not re.search(line, text.errors) or document.get("exit_status") != 2:
            raise AssertionError("%s: exit %d, %r %r" % (title, text.status, text.output,
                                                         text.errors))
    finally:
        subprocess.run(["rm", "-rf", shared], check=True)


@row("image_partition_records")
def _(r):
    """Read from image files, an image root names the files as given, and has a record for
    each partition and each APEX read: two APEXes of one image stay apart."""
    apexes = {}
    for name in ("com.android.runtime", "com.android.other"):
        folder = r.image("payload_" + name, {"etc/%s.txt" % name: written(name)}, baseline=None)
        apexes[name] = apex_zip(write_image("ext4", folder, os.path.join(
                r.work, name + ".img"), name), name)
    tree = r.vendor_image("tree", {"system/apex/%s.apex" % n: a for (n, a) in apexes.items()})
    images = [write_image("ext4", os.path.join(tree, p), os.path.join(r.work, p + ".img"), p)
              for p in ("vendor", "system")]
    [root] = r.run(r.fixture("library"), *images).document["image_roots"]
    apex = [{"name": n, "image": "%s:/system/apex/%s.apex" % (images[1], n),
             "format": "apex (ext4)", "mount": "/apex/" + n} for n in sorted(apexes)]
    wanted = {"path": images, "llndk_list": "/system/etc/llndk.libraries.txt", "partitions": [
            {"name": "vendor", "image": images[0], "format": "ext4", "mount": "/vendor"},
            {"name": "system", "image": images[1], "format": "ext4", "mount": "/system"}] + apex}
    root["partitions"].sort(key=lambda p: (p["mount"].startswith("/apex/"), p["name"]))
    wanted["partitions"].sort(key=lambda p: (p["mount"].startswith("/apex/"), p["name"]))
    if root != wanted:
        raise AssertionError("image root %s, want %s" % (json.dumps(root, indent=1),
                                                         json.dumps(wanted, indent=1)))


@row("image_device_paths")
def _(r):
    """Read from an image file, the copy a finding names as its library, and the caller it
    names, are named by their paths on the device, not in the temporary folder."""
    tree = r.image("tree", {"vendor/lib64/" + SONAME: "page_16k_library",
                            "vendor/bin/all": "all_operations"}, baseline=None)
    vendor = write_image("ext4", os.path.join(tree, "vendor"), os.path.join(r.work,
                                                                           "vendor.img"), "vendor")
    r.expect(r.run(r.fixture("page_4k_library"), vendor), 1, has=[{
            "kind": "page-size", "library": "/vendor/lib64/" + SONAME}])
    r.expect(r.run(r.fixture("copy"), vendor), 1, has=[{
            "kind": "cannot-confirm", "details": {"caller": "/vendor/bin/all"}}])


# (case: the budget, exit status, what its line says (IMAGE the image's path), or None)
IMAGE_BUDGETS = [("4K", 2, "IMAGE: reading it writes "), ("8G", 0, None),
                 ("0", 2, "needs a count of bytes"), ("4T", 2, "needs a count of bytes")]


@row("image_budget", cases=IMAGE_BUDGETS)
def _(r, case):
    """--image-budget bounds the temporary disk reading images takes (512K, 8G: KiB, GiB);
    over it, one line naming the image and the sizes, and exit status 2."""
    (budget, status, said) = case
    tree = r.image("tree", {"vendor/lib64/" + SONAME: "copy"}, baseline=None)
    vendor = write_image("ext4", os.path.join(tree, "vendor"), os.path.join(r.work,
                                                                           "vendor.img"), "vendor")
    said = said and said.replace("IMAGE", vendor)
    run = r.run(r.fixture("copy"), vendor, "--image-budget", budget)
    if run.status != status or said and said not in run.errors:
        raise AssertionError("%s: exit %d\n%s" % (budget, run.status, run.errors))


# Updates: every file a new build changes, judged at once against the old image.

UPDATE_SOURCES = {
    # name: (C source, the libraries it NEEDs)
    "a_old": ("int a_old(void) { return 1; }\n", ()),
    "a_new": ("int b_new(void);\nint a_old(void) { return 1; }\n"
              "int a_new(void) { return b_new(); }\n", ("libb.so",)),
    "a_dropped": ("int a_other(void) { return 1; }\n", ()),
    "b_old": ("int b_old(void) { return 2; }\n", ()),
    "b_new": ("int a_new(void);\nint b_old(void) { return 2; }\n"
              "int b_new(void) { return a_new(); }\n", ("liba.so",)),
    "caller": ("int a_old(void); int b_old(void);\n"
               "int caller(void) { return a_old() + b_old(); }\n", ("liba.so", "libb.so")),
    "needs_missing": ("int nowhere(void);\nint c(void) { return nowhere(); }\n", ("liba.so",)),
    "b_dropped": ("int b_other(void) { return 2; }\n", ()),
    "a_needs_c": ("int c1(void);\nint a_old(void) { return c1(); }\n", ("libc1.so",)),
    "c1": ("int c1(void) { return 1; }\n", ()),
    "needs_sys": ("int s(void);\nint n(void) { return s(); }\n", ("libsys.so",)),
    "sys": ("int d(void);\nint s(void) { return d(); }\n", ("libdeep.so",)),
    "deep": ("int d(void) { return 0; }\n", ()),
    # Programs: linked as a position-independent executable, or static.
    "program": ("int a_old(void); int nowhere(void);\n"
                "int main(void) { return a_old() + nowhere(); }\n", ("liba.so",)),
    "static_program": ("int main(void) { return 0; }\n", ()),
}
PROGRAM_FLAGS = {"program": ["-pie", "-Wl,-e,main", "-Wl,--unresolved-symbols=ignore-all"],
                 "static_program": ["-static", "-Wl,-e,main"]}


def update_library(r, stem, name, flags=()):
    """A -nostdlib build for the target of UPDATE_SOURCES[stem] as name: each library it NEEDs
    recorded as NEEDED (linked against an empty stub of that SONAME), its symbols left to the
    loader."""
    clang = r.need("other-kind-clang")
    triple = TRIPLES.get(r.files.get("arch"))
    if triple is None:
        raise Skip("no clang target for %s" % r.files.get("arch"))
    (source, needed) = UPDATE_SOURCES[stem]
    folder = os.path.join(r.work, "built", stem)
    stubs = os.path.join(folder, "stubs")
    os.makedirs(stubs, exist_ok=True)
    (c, empty, out) = (os.path.join(folder, stem + ".c"), os.path.join(stubs, "empty.c"),
                       os.path.join(folder, name))
    written(source)(c)
    written("")(empty)
    link = [clang, "--target=" + triple, "-fuse-ld=lld", "-fPIC", "-nostdlib"]
    for n in needed:
        subprocess.run(link + ["-shared", "-Wl,-soname," + n, "-o", os.path.join(stubs, n),
                               empty], check=True)
    kind = PROGRAM_FLAGS.get(stem, ["-shared", "-Wl,-soname," + name])
    subprocess.run(link + kind + ["-Wl,--allow-shlib-undefined", *flags, "-o", out, c,
                                  *[os.path.join(stubs, n) for n in needed]], check=True)
    return out


def update_trees(r, old, new):
    """An old image root and a NEW folder: {device path: UPDATE_SOURCES stem} each, every
    library under its file name."""
    roots = []
    for (label, files) in (("old", old), ("new", new)):
        contents = {}
        for (device, stem) in files.items():
            contents[device] = update_library(r, stem, os.path.basename(device)) \
                if stem in UPDATE_SOURCES else stem
        if label == "old":
            contents["system/etc/llndk.libraries.txt"] = written(LLNDK)
        roots.append(r.image(label, contents, baseline=None))
    return roots


OLD_AB = {"vendor/lib64/liba.so": "a_old", "vendor/lib64/libb.so": "b_old",
          "vendor/lib64/libcaller.so": "caller"}


@row("update_together")
def _(r):
    """Two new libraries that need each other's new symbols fail alone and load together."""
    (old, new) = update_trees(r, OLD_AB, {"vendor/lib64/liba.so": "a_new",
                                          "vendor/lib64/libb.so": "b_new"})
    run = r.run("--update", new, old)
    r.expect(run, 0, summary=counts(3, 3, 0), lacks=[{"severity": "failure"}])
    if [j["path"] for j in run.document["judged"]] != ["/vendor/lib64/liba.so",
                                                       "/vendor/lib64/libb.so"]:
        raise AssertionError("judged %r" % run.document["judged"])
    for stem in ("liba.so", "libb.so"):
        r.expect(r.run(os.path.join(new, "vendor/lib64", stem), old), 1,
                 has=[{"kind": "import-undefined"}])


@row("update_findings")
def _(r):
    """A finding names the caller and the changed file it is about, in text and JSON, by
    device path; the document lists what the update replaces, adds and removes."""
    (old, new) = update_trees(r, OLD_AB, {"vendor/lib64/liba.so": "a_dropped",
                                          "vendor/lib64/libc2.so": "needs_missing",
                                          "vendor/lib64/libb.so": TEXT})
    run = r.run("--update", new, old)
    r.expect(run, 1, has=[
            undefined("/vendor/lib64/libcaller.so", "a_old",
                      replacement="/vendor/lib64/liba.so"),
            {"kind": "import-undefined", "file": "/vendor/lib64/libc2.so", "symbol": "nowhere",
             "replacement": "/vendor/lib64/libc2.so"},
            {"kind": "needed-removed", "file": "/vendor/lib64/libcaller.so",
             "library": "libb.so", "details": {"removed": "/vendor/lib64/libb.so"}}],
             summary={"not_satisfied": 1})
    listed = {key: [c["device_path"] for c in run.document["update"][key]]
              for key in ("replaced", "added", "removed")}
    if listed != {"replaced": ["/vendor/lib64/liba.so"], "added": ["/vendor/lib64/libc2.so"],
                  "removed": ["/vendor/lib64/libb.so"]}:
        raise AssertionError("update %r" % listed)
    r.expect(r.run("--update", new, old, text=True), 1, text=[
            r"^/vendor/lib64/libcaller\.so: error: undefined symbol a_old .*"
            r"\[with the update's /vendor/lib64/liba\.so\]$",
            r"^/vendor/lib64/libcaller\.so: error: needs libb\.so, which the update takes away",
            r"^update \S+: 1 replaced, 1 added, 1 removed, 0 unchanged$"])


@row("update_unchanged")
def _(r):
    """An update whose files the loader reads as the image has them changes nothing: exit 0,
    and it says so."""
    (old, new) = update_trees(r, OLD_AB, {})
    shutil.copytree(os.path.join(old, "vendor"), os.path.join(new, "vendor"), symlinks=True)
    run = r.run("--update", new, old)
    r.expect(run, 0, summary=counts(0, 0, 0))
    if not run.document["update"]["nothing_changed"] or run.document["update"]["unchanged"] != 3:
        raise AssertionError("update %r" % run.document["update"])
    r.expect(r.run("--update", new, old, text=True), 0,
             text=[r"^the update changes nothing the loader reads: exit status 0$"])


@row("update_own_load")
def _(r):
    """Each changed library's own load is judged as LIBRARY's: aligned below the copy's
    pages, it is refused."""
    (old, new) = update_trees(r, {}, {})
    for (root, align) in ((old, "16384"), (new, "4096")):
        os.makedirs(os.path.join(root, "vendor/lib64"), exist_ok=True)
        shutil.copy(update_library(r, "a_old", "liba.so", ["-Wl,-z,max-page-size=" + align]),
                    os.path.join(root, "vendor/lib64/liba.so"))
        shutil.rmtree(os.path.join(r.work, "built", "a_old"))
    r.expect(r.run("--update", new, old), 1, has=[
            {"kind": "page-size", "file": "/vendor/lib64/liba.so",
             "replacement": "/vendor/lib64/liba.so"}])


@row("update_whole_partition")
def _(r):
    """A partition image given as NEW holds its partition whole: a library it lacks is
    removed, and a caller that NEEDs it fails naming both."""
    (old, new) = update_trees(r, OLD_AB, {})
    for (device, stem) in OLD_AB.items():
        if stem != "b_old":
            target = os.path.join(new, device)
            make_folders(os.path.dirname(target))
            shutil.copy(os.path.join(old, device), target)
    vendor = write_image("ext4", os.path.join(new, "vendor"), os.path.join(r.work, "vendor.img"),
                         "vendor")
    r.expect(r.run("--update", vendor, old), 1, has=[
            {"kind": "needed-removed", "file": "/vendor/lib64/libcaller.so",
             "library": "libb.so"}], summary={"callers": 1, "not_satisfied": 1})


# (case, the update's files, the symbols the caller then lacks)
SHARED_CALLER = [("both fail it", {"vendor/lib64/liba.so": "a_dropped",
                                   "vendor/lib64/libb.so": "b_dropped"}, ["a_old", "b_old"]),
                 ("one fails it", {"vendor/lib64/liba.so": "a_new",
                                   "vendor/lib64/libb.so": "b_dropped"}, ["b_old"])]


@row("update_shared_caller", cases=SHARED_CALLER)
def _(r, case):
    """A caller two changes reach is judged with both in place: each fault found once, the
    caller counted once, not satisfied when either change fails it."""
    (title, new_files, missing) = case
    (old, new) = update_trees(r, OLD_AB, new_files)
    run = r.run("--update", new, old)
    undefined_symbols = sorted(f["symbol"] for f in run.findings
                               if f["kind"] == "undefined-symbol")
    callers = {k: run.document["summary"][k] for k in ("callers", "not_satisfied")}
    if run.status != 1 or undefined_symbols != missing or callers["not_satisfied"] != 1:
        raise AssertionError("%s: exit %d, undefined %r, %r\n%s" % (
                title, run.status, undefined_symbols, callers, run.show()))


def files_of(folder, contents):
    """{name: bytes} written to folder: the files' paths."""
    os.makedirs(folder, exist_ok=True)
    for (name, data) in contents.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    return [os.path.join(folder, name) for name in contents]


# (case, whether it stops the run, the PATH: unknown_files' name, or a path in the tree)
UNKNOWN_FILES = [("gzip'd", True, "vendor.img.gz"), ("empty", True, "empty.img"),
                 ("random", True, "random.img"), ("zip", True, "vendor.zip"),
                 ("text", False, "notes.txt"), ("ELF", False, "vendor/lib64/" + SONAME),
                 ("folder", False, "")]


@row("image_unknown_files", cases=UNKNOWN_FILES)
def _(r, case):
    """A file named as a PATH that is no image, no ELF file and no text (gzip'd, empty,
    random, a zip) stops the run with one line naming it and exit status 2; an ELF file and
    a text file named so stay accepted, as a folder's other files are."""
    (_, stops, name) = case
    tree = r.image("tree", {"vendor/lib64/" + SONAME: "copy", "vendor/etc/blob.bin":
                            written("\0" * 64)}, baseline=None)
    vendor = write_image("ext4", os.path.join(tree, "vendor"), os.path.join(r.work,
                                                                           "vendor.img"), "vendor")
    with open(vendor, "rb") as f:
        packed = zlib.compress(f.read())
    files = files_of(os.path.join(r.work, "files"), {
            "vendor.img.gz": b"\x1f\x8b\x08\x00" + packed, "empty.img": b"",
            "random.img": random.Random(1).randbytes(8192),
            "vendor.zip": b"PK\x03\x04" + bytes(4096), "notes.txt": "caf\u00e9\n".encode()})
    path = {os.path.basename(f): f for f in files}.get(name) or \
        (os.path.join(tree, name) if name else tree)
    problems = []
    for form in (True, False) if stops else ():
        run = r.run(r.fixture("copy"), vendor, path, text=form)
        said = "check-callers: %s: not an Android sparse, super, ext4 or EROFS image, nor " \
               "an ELF file or text\n" % path
        if run.status != 2 or run.errors != said or form and run.output or \
                not form and run.document.get("exit_status") != 2:
            problems.append("%s: exit %d, %r" % (path, run.status, run.errors))
    if not stops:
        run = r.run(r.fixture("copy"), vendor, path)
        if run.status != 0:
            problems.append("%s: exit %d, %r" % (path, run.status, run.errors))
    if problems:
        raise AssertionError("\n".join(problems))


@row("update_links_and_programs")
def _(r):
    """A changed link is judged by its name, as the file it leads to; a link to nothing in
    a library's place takes the library away; an added program is judged by its binding; a
    static program binds nothing and is passed over."""
    (old, new) = update_trees(r, OLD_AB, {"vendor/lib64/liba.so.2": "a_dropped",
                                          "vendor/bin/program": "program",
                                          "vendor/bin/static": "static_program"})
    os.symlink("liba.so.2", os.path.join(new, "vendor/lib64/liba.so"))
    os.symlink("libb.so.9", os.path.join(new, "vendor/lib64/libb.so"))
    run = r.run("--update", new, old)
    r.expect(run, 1, has=[
            undefined("/vendor/lib64/libcaller.so", "a_old",
                      replacement="/vendor/lib64/liba.so"),
            {"kind": "needed-removed", "file": "/vendor/lib64/libcaller.so",
             "library": "libb.so", "details": {"why": "not found"}},
            {"kind": "import-undefined", "file": "/vendor/bin/program", "symbol": "nowhere"}],
             lacks=[{"file": "/vendor/bin/static"},
                    {"kind": "soname", "file": "/vendor/bin/program"}])
    judged = {j["path"]: j["program"] for j in run.document["judged"]}
    # liba.so.2 is judged once, by the name its callers NEED it by: the link's.
    if judged != {"/vendor/lib64/liba.so": False, "/vendor/bin/program": True}:
        raise AssertionError("judged %r" % judged)


@row("update_link_over_folder")
def _(r):
    """A link of NEW in place of an old folder takes what the folder held: each of its files
    is removed, and a caller that NEEDs one fails."""
    (old, new) = update_trees(r, {"vendor/lib64/liba.so": "a_old",
                                  "vendor/lib64/libb.so": "b_old",
                                  "vendor/bin/lib/libcaller.so": "caller"}, {})
    os.makedirs(os.path.join(new, "vendor"))
    os.symlink("/system/lib64", os.path.join(new, "vendor/lib64"))
    run = r.run("--update", new, old)
    r.expect(run, 1, has=[{"kind": "needed-removed", "file": "/vendor/bin/lib/libcaller.so",
                           "library": "liba.so"}])
    removed = [c["device_path"] for c in run.document["update"]["removed"]]
    if removed != ["/vendor/lib64/liba.so", "/vendor/lib64/libb.so"]:
        raise AssertionError("removed %r" % removed)


# (case, the old image's files beyond OLD_AB, NEW's files, links NEW and the old image hold,
#  the exit status, a finding the run must have)
UPDATE_PLACE_CASES = [
        ("a change behind an unchanged link", {"vendor/lib64/liba.so": None,
                                               "vendor/lib64/liba.so.1": "a_old"},
         {"vendor/lib64/liba.so.1": "a_dropped"}, {"vendor/lib64/liba.so": "liba.so.1"}, 1,
         undefined("/vendor/lib64/libcaller.so", "a_old",
                   replacement="/vendor/lib64/liba.so.1")),
        ("an addition a change needs", {}, {"vendor/lib64/liba.so": "a_needs_c",
                                            "vendor/lib64/libc1.so": "c1"}, {}, 0, None),
        ("an addition no search finds first", {}, {"vendor/lib64/hw/liba.so": "a_dropped"}, {},
         0, None)]


@row("update_in_place", cases=UPDATE_PLACE_CASES)
def _(r, case):
    """Each change is judged where it is, with all of NEW in place: through the links to it,
    with what the other changes add, and only for the callers whose search finds it."""
    (_, more_old, new_files, links, status, wanted) = case
    old_files = {k: v for (k, v) in dict(OLD_AB, **more_old).items() if v is not None}
    (old, new) = update_trees(r, old_files, new_files)
    for (link, target) in links.items():
        os.symlink(target, os.path.join(old, link))
    # The device's pages given: an addition's own load is then decided without a copy.
    run = r.run("--update", new, old, "--page-size", "4096")
    r.expect(run, status, has=[wanted] if wanted else [],
             lacks=[] if status else [{"severity": "failure"}])


@row("update_image_findings", cases=[("no-llndk-list",), ("dangling-link",)])
def _(r, case):
    """What is said of the image (no LLNDK list, a link to nothing) is said once, of no
    changed file."""
    (kind,) = case
    (old, new) = update_trees(r, OLD_AB, {"vendor/lib64/liba.so": "a_new",
                                          "vendor/lib64/libb.so": "b_new"})
    os.unlink(os.path.join(old, "system/etc/llndk.libraries.txt"))
    os.symlink("nothing", os.path.join(old, "vendor/lib64/libgone.so"))
    run = r.run("--update", new, old)
    said = [f for f in run.findings if f["kind"] == kind]
    if len(said) != 1 or "replacement" in said[0]:
        raise AssertionError("%s: %r\n%s" % (kind, said, run.show()))


@row("update_llndk_dropped")
def _(r):
    """An LLNDK list that drops a name takes the system library from vendor code: a vendor
    file that NEEDs it fails, naming the library and the namespace's refusal."""
    (old, new) = update_trees(r, {"vendor/lib64/libcaller.so": "caller",
                                  "system/lib64/liba.so": "a_old",
                                  "vendor/lib64/libb.so": "b_old"}, {})
    listed = "system/etc/llndk.libraries.txt"
    written(LLNDK + "liba.so\n")(os.path.join(old, listed))
    make_folders(os.path.join(new, "system/etc"))
    written(LLNDK)(os.path.join(new, listed))
    run = r.run("--update", new, old)
    r.expect(run, 1, has=[{"kind": "needed-removed", "file": "/vendor/lib64/libcaller.so",
                           "library": "liba.so", "details": {
                                   "removed": "/system/lib64/liba.so",
                                   "why": "not an LLNDK library"}}])
    if run.document["update"]["llndk_lists"][0]["removed_names"] != ["liba.so"]:
        raise AssertionError("update %r" % run.document["update"])


# (case, the arguments after --update: a function of a text file and the old and new
# images, what the usage error says)
UPDATE_USAGE = [
        ("a text file", lambda text, old, new: [text, old],
         "--update takes a folder laid out as an image root or partition image files, not "),
        ("not the image", lambda text, old, new: [new, os.path.join(old, "vendor")],
         "--update needs the image as it is among the PATHs"),
        ("twice", lambda text, old, new: [new, "--update", old, old],
         "--update takes one folder, or partition image files"),
        ("no PATH", lambda text, old, new: [new], "the following arguments are required: PATH"),
        ("no partition folder", lambda text, old, new: [os.path.join(new, "vendor"), old],
         "is not laid out as an image root: lib64 is no partition"),
        ("not a root", lambda text, old, new: [os.path.dirname(new), old],
         "is not laid out as an image root"),
        ("empty", lambda text, old, new: [os.path.join(os.path.dirname(new), "empty"), old],
         "is not laid out as an image root: it is empty")]


@row("update_usage", cases=UPDATE_USAGE)
def _(r, case):
    """--update takes one folder or partition image files, and the old image among the PATHs;
    anything else is a usage error, exit 2, in one line."""
    (_, arguments, said) = case
    (old, new) = update_trees(r, OLD_AB, {"vendor/lib64/liba.so": "a_new"})
    text = os.path.join(r.work, "notes.txt")
    written("not an image\n")(text)
    os.mkdir(os.path.join(r.work, "empty"))
    arguments = arguments(text, old, new)
    run = r.run("--update", *arguments)
    if run.status != 2 or said not in run.document.get("error", ""):
        raise AssertionError("%s: exit %d %r" % (arguments, run.status, run.document))


# (case, the arguments after LIBRARY: a function of the partition image, or None for none)
NAMED_BY_PARTITION = [
        ("--partition alone", lambda disk: ["--partition", "vendor=" + disk]),
        ("both ways", lambda disk: ["--partition", "vendor=" + disk, disk]),
        ("both ways, spelt apart", lambda disk: [
                disk, "--partition", "vendor=./" + os.path.relpath(disk)]),
        ("no PATH", None)]


@row("image_named_by_partition", cases=NAMED_BY_PARTITION)
def _(r, case):
    """--partition NAME=FILE alone adds FILE to the files read, with no PATH needed; naming it
    both ways reads it once; with neither a PATH nor --partition, a usage error."""
    (_, arguments) = case
    if arguments is None:
        alone = r.run(r.fixture("copy"), text=True)
        if alone.status != 2 or "the following arguments are required: PATH" not in alone.errors:
            raise AssertionError("no PATH: exit %d, %r" % (alone.status, alone.errors))
        return
    tree = r.image("tree", {"vendor/lib64/" + SONAME: "copy"}, baseline=None)
    disk = write_image("sparse", os.path.join(tree, "vendor"), os.path.join(r.work, "disk.img"),
                       "")
    arguments = arguments(disk)
    run = r.run(r.fixture("copy"), *arguments)
    roots = run.document.get("image_roots", [{}])
    if run.status != 0 or roots != [{"path": [disk], "llndk_list": None, "partitions": [
            {"name": "vendor", "image": disk, "format": "sparse ext4",
             "mount": "/vendor"}]}]:
        raise AssertionError("%s: exit %d, %r %r" % (arguments, run.status, roots, run.errors))


# (case, the path LIBRARY NEEDs, whether the LLNDK list names its file, the exit status)
PATH_NAMESPACE_CASES = [
        ("a system path", "/system/lib64/libsys.so", False, 1),
        ("a system path, LLNDK", "/system/lib64/libsys.so", True, 0),
        ("a vendor path", "/vendor/lib64/libv.so", False, 0),
        ("an odm path", "/odm/lib64/libo.so", False, 0)]


@row("needed_path_namespace", cases=PATH_NAMESPACE_CASES)
def _(r, case):
    """A NEEDED path in the vendor namespace loads only a file the namespace may load, or,
    through its link to the system, an LLNDK library by its base name; else bionic refuses it
    as not accessible for the namespace."""
    (_, path, llndk, status) = case
    clang = r.need("other-kind-clang")
    triple = TRIPLES.get(r.files.get("arch"))
    if triple is None:
        raise Skip("no clang target for %s" % r.files.get("arch"))
    link = [clang, "--target=" + triple, "-fuse-ld=lld", "-shared", "-fPIC", "-nostdlib"]
    (empty, stub, library) = (os.path.join(r.work, "empty.c"), os.path.join(r.work, "stub.so"),
                              os.path.join(r.work, "libneeds.so"))
    written("int f(void) { return 0; }\n")(empty)
    subprocess.run(link + ["-Wl,-soname," + path, "-o", stub, empty], check=True)
    subprocess.run(link + ["-Wl,-soname,libneeds.so", "-o", library, empty, stub], check=True)
    copy = os.path.join(r.work, "copy.so")
    subprocess.run(link + ["-Wl,-soname,libneeds.so", "-o", copy, empty], check=True)
    image = r.image("image", {"vendor/lib64/libneeds.so": copy, path.lstrip("/"): stub,
                              "system/etc/llndk.libraries.txt": written(
                                      LLNDK + ("libsys.so\n" if llndk else ""))}, baseline=None)
    refused = {"kind": "namespace-refused", "library": path, "message": (
            'library "%s" needed or dlopened by "/vendor/lib64/libneeds.so" is not accessible '
            'for the namespace "default"' % path)}
    r.expect(r.run(library, image), status, has=[refused] if status else [],
             lacks=[] if status else [{"kind": "namespace-refused"}])


OTHER_MACHINE = {"x86_64": ("aarch64-linux-gnu", "EM_AARCH64 (183)", "EM_X86_64 (62)"),
                 "aarch64": ("x86_64-linux-gnu", "EM_X86_64 (62)", "EM_AARCH64 (183)")}
# (case, what vendor/lib64/libdep.so is, bionic's refusal of it or None)
FIRST_FILE_CASES = [
        ("32-bit", "armv7a-linux-gnueabihf", '"/vendor/lib64/libdep.so" is 32-bit instead of '
                                            '64-bit'),
        ("another machine", "other", '"/vendor/lib64/libdep.so" is for {0} instead of {1}'),
        ("not ELF", "text", '"/vendor/lib64/libdep.so" has bad ELF magic: 23212f62'),
        ("too small", "short", '"/vendor/lib64/libdep.so" is too small to be an ELF '
                               'executable: only found 10 bytes'),
        ("big-endian byte", "big", '"/vendor/lib64/libdep.so" not little-endian: 2'),
        ("an executable", "executable", '"/vendor/lib64/libdep.so" has unexpected e_type: 2'),
        ("another e_version", "version", '"/vendor/lib64/libdep.so" has unexpected '
                                        'e_version: 2'),
        ("the namespace's kind", "target", None)]


@row("namespace_first_file", cases=FIRST_FILE_CASES)
def _(r, case):
    """The vendor namespace loads the first file of the NEEDED name its folders hold, whatever
    it holds: one of another kind, or no ELF file, is refused with bionic's reading of its
    header (glibc passes over it to the next folder's)."""
    (_, first, message) = case
    clang = r.need("other-kind-clang")
    arch = r.files.get("arch")
    if arch not in TRIPLES:
        raise Skip("no clang target for %s" % arch)
    (other, theirs, ours) = OTHER_MACHINE[arch]
    def build(triple, soname, out, *more):
        subprocess.run([clang, "--target=" + triple, "-fuse-ld=lld", "-shared", "-fPIC",
                        "-nostdlib", "-Wl,-soname," + soname, "-o", out, *more], check=True)
        return out
    source = os.path.join(r.work, "dep.c")
    written("int dep(void) { return 0; }\n")(source)
    dep = build(TRIPLES[arch], "libdep.so", os.path.join(r.work, "libdep.so"), source)
    library = build(TRIPLES[arch], "libneeds.so", os.path.join(r.work, "libneeds.so"), source,
                    dep)
    copy = build(TRIPLES[arch], "libneeds.so", os.path.join(r.work, "copy.so"), source)
    placed = {"text": written("#!/bin/sh\n" + "echo not an ELF file\n" * 4), "short": written("\x7fELF\x02\x01\x01\x00\x00\x00"),
              "target": dep, "other": os.path.join(r.work, "other.so")}
    def patched(offset, value):
        def write(target):
            with open(dep, "rb") as f:
                data = bytearray(f.read())
            data[offset] = value
            with open(target, "wb") as f:
                f.write(data)
        return write
    placed.update(big=patched(5, 2), version=patched(20, 2))
    if first == "other":
        build(other, "libdep.so", placed["other"], source)
    elif first == "executable":
        placed[first] = os.path.join(r.work, "program")
        subprocess.run([clang, "--target=" + TRIPLES[arch], "-fuse-ld=lld", "-nostdlib",
                        "-static", "-Wl,-e,dep", "-o", placed[first], source],
                       check=True)
    elif first not in placed:
        placed[first] = build(first, "libdep.so", os.path.join(r.work, "first.so"), source)
    image = r.image("image", {"vendor/lib64/libneeds.so": copy,
                              "vendor/lib64/libdep.so": placed[first],
                              "vendor/lib64/hw/libdep.so": dep,
                              "system/etc/llndk.libraries.txt": written(LLNDK)}, baseline=None)
    run = r.run(library, image)
    if message is None:
        r.expect(run, 0, lacks=[{"kind": "namespace-refused"}])
    else:
        message = message.format(theirs, ours)
        if first == "version":
            # A file of the namespace's kind is read as LIBRARY's own new dependency is, and
            # named by its path here.
            r.expect(run, 1, has=[{"kind": "dependency-refused"}])
            said = [f["message"] for f in run.findings if f["kind"] == "dependency-refused"]
            if not said[0].endswith(message.split('" ', 1)[1]):
                raise AssertionError("message %r" % said)
        else:
            r.expect(run, 1, has=[{"kind": "namespace-refused", "message": message}])


@row("pie_library")
def _(r):
    """A position-independent executable given as LIBRARY is judged as a library: bionic
    loads an ET_DYN file whatever DF_1_PIE says (a usage error only for a file it cannot
    read as ELF at all)."""
    program = r.fixture("all_operations")
    run = r.run(program, r.image("pie", {"bin/other": "all_operations"}))
    if "error" in run.document or run.document["library"]["path"] != program:
        raise AssertionError("not judged: %r" % run.document)


# (case, where the LLNDK library's own NEEDED library is, the exit status)
SYSTEM_NAMESPACE_CASES = [
        ("only in a vendor folder", "vendor/lib64", 1),
        ("in system_ext", "system_ext/lib64", 0),
        ("in an APEX", "apex/com.android.runtime/lib64", 0)]


@row("system_namespace", cases=SYSTEM_NAMESPACE_CASES)
def _(r, case):
    """An LLNDK library is loaded into the system namespace, which finds what it NEEDs in
    system/, system_ext/ and product/ (and the APEXes it links to), never in a vendor
    folder."""
    (_, folder, status) = case
    library = update_library(r, "needs_sys", "libneeds.so")
    image = r.image("image", {
            "vendor/lib64/libneeds.so": update_library(r, "a_old", "libneeds.so"),
            "system/lib64/libsys.so": update_library(r, "sys", "libsys.so"),
            folder + "/libdeep.so": update_library(r, "deep", "libdeep.so"),
            "system/etc/llndk.libraries.txt": written(LLNDK + "libsys.so\n")}, baseline=None)
    refused = {"kind": "namespace-refused", "library": "libdeep.so",
               "details": {"folder": folder}}
    r.expect(r.run(library, image), status, has=[refused] if status else [],
             lacks=[] if status else [{"kind": "namespace-refused"}])


class Context:
    def __init__(self, files, work, name):
        self.files = files
        self.folder = os.path.join(work, name)


def read_manifest(path):
    files = {}
    with open(path) as f:
        for line in f:
            if "=" in line:
                (name, value) = line.rstrip("\n").split("=", 1)
                files[name] = value
    return files


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--fixtures", help="the manifest CMake wrote (default: %s)"
                        % os.path.relpath(DEFAULT_FIXTURES))
    parser.add_argument("--work", help="a folder for the rows' images (default: work/ beside "
                        "the manifest)")
    parser.add_argument("--only", action="append", default=[], metavar="NAME",
                        help="run this row, or with ROW[CASE] this case, alone (repeatable)")
    parser.add_argument("--list", action="store_true", help="list the rows' and cases' names")
    arguments = parser.parse_args(argv[1:])
    if arguments.list:
        print("\n".join(rows.names(ROWS)))
        return 0
    try:
        rows.chosen(ROWS, arguments.only)
    except rows.Usage as error:
        parser.error(str(error))
    manifest = arguments.fixtures or DEFAULT_FIXTURES
    if not os.path.isfile(manifest):
        parser.error("no fixtures at %s: build them with `cmake --workflow --preset default` "
                     "from the checkout's top folder, or name a build's with --fixtures"
                     % manifest)
    files = read_manifest(manifest)
    # A folder of this run's own, so that runs at once do not share one.
    folder = arguments.work or os.path.join(os.path.dirname(os.path.abspath(manifest)), "work")
    os.makedirs(folder, exist_ok=True)
    work = tempfile.mkdtemp(prefix="run-", dir=os.path.abspath(folder))

    def start(name):
        context = Context(files, work, name)
        os.makedirs(context.folder)
        return Row(context)

    (passed, failed, skipped) = rows.run(ROWS, start,
                                         lambda name: remove(os.path.join(work, name)),
                                         arguments.only)
    remove(work)
    try:
        os.rmdir(folder)
    except OSError:
        pass  # another run's folder is still there
    print("check_callers: %d passed, %d failed, %d skipped" % (passed, failed, skipped))
    if failed:
        return 1
    return 77 if skipped and not passed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
