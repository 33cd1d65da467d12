#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""check-callers over images assembled from fixtures: one table of rows, a rule a row.

    check_callers_test.py --fixtures=FILE --work=DIR [--only NAME]... [--list]

FILE (written by CMake) holds NAME=PATH for every fixture the build made, and the tools found
for the rows that build their own (other-kind-clang, host-gxx, objcopy, emulator). Each row
builds its own image in a folder of its own under DIR, runs the tool, checks its exit status
and its JSON findings (a few rows also its text), and removes what it made. A row whose tool
is absent is skipped, naming the Debian package. Exit status 1 when a row fails, 77 when every
row was skipped.
"""

import argparse
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import zipfile

import elf_patch
import zorcam_elf
from zorcam_callers import names
from rows import Skip, remove
import rows

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "check-callers")
FIXTURES = os.path.join(HERE, "fixtures")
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
        if not text and result.stdout.startswith(b"{"):
            self.document = json.loads(result.stdout)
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
        if tool not in self.files:
            raise Skip("needs %s (Debian: %s)" % (tool, PACKAGES.get(tool, tool)))
        return self.files[tool]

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


def row(name):
    """Registers a row: a function of a Row that raises AssertionError when the rule fails."""
    def register(function):
        ROWS.append((name, function))
        return function
    return register


def counts(callers, satisfied, not_satisfied, other_kind=0, unreadable=0):
    return {"callers": callers, "satisfied": satisfied, "not_satisfied": not_satisfied,
            "other_kind": other_kind, "unreadable": unreadable}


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
            r"^\S+/missing\.so: undefined symbol %s%s is defined neither by %s nor by another "
            r"library it loads: the loader refuses it \(\"cannot locate symbol\"\)$" % (
                    FATAL, demangled, re.escape(SONAME)),
            r"^note: \S+/weak\.so: weak undefined symbol %s" % FATAL,
            r"^3 caller\(s\) of %s: 2 satisfied, 1 not satisfied; 0 of another kind; 0 "
            r"unreadable$" % re.escape(SONAME)], text_lacks=[r"^\S+/all: "])


@row("missing_operation")
def _(r):
    """An operation of the copy that the library lacks fails that caller alone; a failure
    outranks an unreadable file."""
    r.expect(r.run(r.fixture("library"), r.image("missing", {
            "bin/all": "all_operations", "lib64/missing.so": "missing_operation",
            "bin/truncated": truncated(r.fixture("all_operations"))})), 1,
             has=[undefined("missing.so", FATAL), {"kind": "unreadable", "file": "truncated"}],
             lacks=[{"file": "all", "severity": "failure"}], summary=counts(2, 1, 1, unreadable=1))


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


@row("versions")
def _(r):
    folder = r.image("versioned", VERSIONED, baseline=VERSIONED_COPY)
    for (replacement, status, has, lacks) in [
            ("image_copy", 0, [{"kind": "no-versions", "file": "versioned.so",
                                "version": "ZORCAM_1.0"}], []),
            ("versioned_library", 0, [], [{"kind": "no-versions"}]),
            ("version_2_library", 1, [undefined("versioned.so", WARNING, "ZORCAM_1.0", details={
                    "library_versions": ["ZORCAM_2.0"]})], []),
            ("warning_moved_library", 1, [undefined("versioned.so", WARNING, "ZORCAM_1.0")], [])]:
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
    the replacement: not the replacement's doing."""
    r.expect(r.run(r.fixture("library"), r.image("path_needed", {
            "lib64/path.so": "path_needed_caller"})), 0,
             has=[{"kind": "library-not-loaded", "file": "path.so"}],
             lacks=[{"severity": "failure"}])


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
    tag = {"lib64/tag_caller.so": "tag_caller", "lib64/libzorcam_tag.so": "tag_library"}
    r.expect(r.run(r.fixture("tag_exporting_library"), r.image("moved", tag)), 1,
             has=[{"kind": "binding-moved", "file": "tag_caller.so",
                   "symbol": "zorcam_build_tag", "bound_with_copy": "libzorcam_tag.so",
                   "bound_with_library": SONAME}], summary=counts(1, 0, 1))
    r.expect(r.run(r.fixture("library"), r.image("kept", tag)), 0,
             lacks=[{"kind": "binding-moved"}])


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


@row("needed_by_path")
def _(r):
    """A NEEDED with a slash is opened as the path it is, in an image root or not."""
    replacement = r.fixture("path_needing_library")
    for (folder, contents) in [
            ("plain", {"bin/all": "all_operations"}),
            ("vendor", dict(VENDOR, **{"system/etc/llndk.libraries.txt": written(LLNDK)}))]:
        run = r.run(replacement, r.image(folder, contents, baseline=COPY if folder == "plain"
                                         else None))
        r.expect(run, 1, has=[{"kind": "needed-path", "severity": "failure", "file": SONAME}])


SINK_CASES = [
        ("library", "c_linkage_sink", SINK_IMPORT, "log_dbg_print", "other linkage"),
        ("c_linkage_import_library", "int_level_sink", "log_dbg_print",
         "_Z13log_dbg_printPKciS0_z", "other linkage"),
        ("library", "int_level_sink", SINK_IMPORT, "_Z13log_dbg_printPKciS0_z",
         "other parameter types")]


@row("sink_mismatch")
def _(r):
    """The sink with other linkage or other parameter types, in both directions."""
    for (number, (replacement, sink, imported, exported, difference)) in enumerate(SINK_CASES):
        r.expect(r.run(r.fixture(replacement), r.image("sink_%d" % number, {
                "bin/all": "all_operations", "lib64/" + SINK: sink})), 1,
                 has=[{"kind": "sink-mismatch", "symbol": imported, "library": SINK,
                       "details": {"defined": exported, "difference": difference}}])


@row("cannot_confirm")
def _(r):
    r.expect(r.run(r.fixture("c_linkage_import_library"), r.image("unconfirmed", {},
                                                                  baseline={"lib64/" + SONAME:
                                                                            "copy"})), 2,
             has=[{"kind": "cannot-confirm", "severity": "incomplete",
                   "symbol": "log_dbg_print", "details": {"unseen": [SINK]}}])


@row("page_size")
def _(r):
    """The device's page size with --page-size; else the copy's alignment, up to 16 KB; the
    smallest segment's alignment counts."""
    page_16k = {"lib64/" + SONAME: "page_16k_library", "bin/all": "all_operations"}
    page_4k = {"lib64/" + SONAME: "page_4k_library", "bin/all": "all_operations"}
    page_64k = {"lib64/" + SONAME: "page_64k_library", "bin/all": "all_operations"}
    fail = {"kind": "page-size", "severity": "failure"}
    for (title, arguments, status, details) in [
            ("4 KB against a 16 KB copy", ["page_4k_library", ("copy16", page_16k)], 1,
             {"align": 4096, "page_size": 16384}),
            ("4 KB against --page-size", ["--page-size", "16384", "page_4k_library",
                                          ("option4", page_4k)], 1,
             {"align": 4096, "page_size": 16384}),
            ("16 KB with --page-size", ["--page-size", "16384", "page_16k_library",
                                        ("option16", page_16k)], 0, None),
            ("16 KB against a 64 KB copy", ["page_16k_library", ("copy64", page_64k)], 0, None),
            ("options after the positional arguments", ["page_4k_library", ("after", page_16k),
                                                        "--page-size", "4096"], 0, None)]:
        arguments = [r.image(a[0], a[1], baseline=None) if isinstance(a, tuple) else
                     r.files.get(a, a) for a in arguments]
        run = r.run(*arguments)
        try:
            r.expect(run, status, has=[dict(fail, details=details)] if details else [],
                     lacks=[] if details else [fail])
        except AssertionError as error:
            raise AssertionError("%s: %s" % (title, error))


@row("smallest_load_alignment")
def _(r):
    """The smallest load segment's alignment counts: the last one made smaller (no linker
    writes segments of differing alignment)."""
    source = r.fixture("page_16k_library")
    with zorcam_elf.ElfFile(source) as reader:
        last = max(i for (i, s) in enumerate(reader.segments) if s.type == zorcam_elf.PT_LOAD)
    lib = os.path.join(r.work, SONAME)
    elf_patch.patch_segment(source, lib, last, align=4096)
    folder = r.image("img", {"bin/all": "all_operations"})
    r.expect(r.run("--page-size", "16384", lib, folder),
             1, has=[{"kind": "page-size", "details": {"align": 4096, "page_size": 16384}}])
    # Alignments of 0, 1 or not a power of two do not count, as in bionic.
    for align in (1, 0x3000):
        odd = os.path.join(r.work, "odd%d" % align, SONAME)
        os.makedirs(os.path.dirname(odd))
        elf_patch.patch_segment(source, odd, last, align=align)
        r.expect(r.run("--page-size", "16384", odd, folder), 0, lacks=[{"kind": "page-size"}])


@row("soname")
def _(r):
    """A SONAME that is missing or not the file name is a warning; the verdict stands."""
    renamed = os.path.join(r.work, "libzorcam_renamed.so")
    shutil.copy(r.fixture("library"), renamed)
    folder = r.image("renamed", {"bin/all": "all_operations"})
    r.expect(r.run(renamed, folder), 2, has=[{"kind": "soname", "severity": "warning",
                                             "details": {"soname": SONAME}}])
    run = r.run(r.fixture("no_soname_library"), folder, text=True)
    r.expect(run, 0, text=[r"^warning: \S+: SONAME is missing, not its file name"])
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


def retype_relocation(new_type):
    """A builder that gives the first relocation against a symbol another type (COPY, which
    no linker writes into a library)."""
    def build(r, source):
        target = changed(source)
        with zorcam_elf.ElfFile(source) as reader:
            table = reader.dynamic_value(zorcam_elf.DT_RELA)
            entries = [x for x in reader.relocations() if x.table == "DT_RELA"]
            index = next(i for (i, x) in enumerate(entries) if x.symbol)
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


def strip_sections(r, source):
    target = changed(source)
    subprocess.run([r.need("objcopy"), "--strip-sections", source, target], check=True)
    return target


# (name, clang sources and link flags, a change of the build or None, the finding's kind
# with its severity, or None where the loader takes the file)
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
        ("DT_RPATH", (), ("-Wl,--disable-new-dtags", "-Wl,-rpath,/vendor/lib64"), None,
         ("unused-entry", "warning")),
        ("a DT_FLAGS_1 bit bionic ignores", (), ("-Wl,-z,nodlopen",), None,
         ("unsupported-flags", "warning")),
]


@row("loader_reads_library")
def _(r):
    """Each form the loader refuses gives its finding and exit status 1; each form it takes
    passes, warnings aside."""
    folder = r.image("image", {"bin/all": "all_operations"})
    problems = []
    for (number, (title, sources, flags, change, wanted)) in enumerate(LOADER_READS):
        library = clang_library(r, "form_%d" % number, sources, flags)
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
            problems.append("%s: want %r, exit %d\n%s" % (title, wanted, status, run.show()))
    if problems:
        raise AssertionError("\n".join(problems))


@row("loader_message_text")
def _(r):
    """The text names the fault and quotes bionic's message."""
    library = clang_library(r, "notext", ("text_relocation.c",), ("-Wl,-z,notext",))
    folder = r.image("image", {"bin/all": "all_operations"})
    # A library the loader refuses fails every caller.
    r.expect(r.run(library, folder), 1, summary=counts(1, 0, 1))
    run = r.run(library, folder, text=True)
    r.expect(run, 1, text=[r"^\S+: text relocations: the loader refuses it \(\"\S+\" has text "
                           r"relocations\)$"])


# Android-built libraries from public npm packages (NDK builds for arm64): the loader's
# reading takes them, and a 4 KB-aligned one fails a 16 KB device. Skipped, not failed, where
# npm or its registry cannot be reached.
ANDROID_BUILT = [
        ("@napi-rs/nice-android-arm64@1.1.1", "package/nice.android-arm64.node", None),
        ("@parcel/watcher-android-arm64@2.6.0", "package/watcher.node", 4096)]


def npm_files(r):
    """{package: path of its tarball}, packed by npm into the row's folder."""
    npm = shutil.which("npm")
    if npm is None:
        raise Skip("needs npm (Debian: npm) and its registry")
    try:
        packed = subprocess.run([npm, "pack", "--silent", "--cache", os.path.join(r.work, "npm"),
                                 "--pack-destination", r.work] + [p for (p, _, _) in ANDROID_BUILT],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120)
    except subprocess.TimeoutExpired:
        raise Skip("the npm registry did not answer")
    names = packed.stdout.decode().split()
    if packed.returncode != 0 or len(names) != len(ANDROID_BUILT):
        raise Skip("npm could not fetch %s" % ", ".join(p for (p, _, _) in ANDROID_BUILT))
    files = {}
    for ((package, member, _), name) in zip(ANDROID_BUILT, names):
        with tarfile.open(os.path.join(r.work, name)) as archive:
            data = archive.extractfile(member).read()
        folder = os.path.join(r.work, "lib-" + re.sub(r"\W+", "_", package))
        os.makedirs(folder)
        files[package] = os.path.join(folder, SONAME)
        with open(files[package], "wb") as f:
            f.write(data)
    return files


@row("android_built_files")
def _(r):
    built = npm_files(r)
    for (package, _, align) in ANDROID_BUILT:
        folder = r.image(re.sub(r"\W+", "_", package), {"lib64/" + SONAME: built[package]},
                         baseline=None)
        run = r.run("--page-size", "16384", built[package], folder)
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
                                        "machine": "ARM"}}}] +
             ([{"kind": "other-kind", "file": "libother_order_caller.so"}] if other else []),
             summary=counts(1, 1, 0, other_kind=2 if other else 1))
    r.expect(r.run(arm32, r.image("wrong_kind", {"bin/all": "all_operations"})), 1,
             has=[{"kind": "wrong-kind", "details": {"against": "copy"}}])
    r.expect(r.run(arm32, r.image("wrong_kind_no_copy", {"bin/all": "all_operations"},
                                  baseline=None)), 1,
             has=[{"kind": "wrong-kind", "details": {"against": "callers"}}])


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
    """The tool, its package and the reader copied into folder, for a user who cannot enter
    the checkout."""
    shutil.copytree(HERE, os.path.join(folder, "check-callers"),
                    ignore=shutil.ignore_patterns("fixtures", "__pycache__", "*_test.py"))
    elfreader = os.path.join(os.path.dirname(HERE), "elfreader")
    os.makedirs(os.path.join(folder, "elfreader"))
    shutil.copy(os.path.join(elfreader, "zorcam_elf.py"), os.path.join(folder, "elfreader"))
    return os.path.join(folder, "check-callers", "check-callers")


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
        user = None
        if os.geteuid() == 0:
            # The system's interpreter: another one may live where nobody cannot go.
            user = (tool, lambda: (os.setgroups([]), os.setgid(NOBODY), os.setuid(NOBODY)),
                    "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable)
        elif os.access(os.path.join(folder, "bin", "locked"), os.R_OK):
            raise Skip("this user reads a file of mode 000")
        else:
            user = (tool, None, sys.executable)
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
    r.expect(text, 1, text=[r"^\S*caller-\\xff.so: undefined symbol",
                            r"^\S*line\\x0aend.so: undefined symbol"])


# An image root: partitions, the vendor linker namespace, links that mean something on the
# device. The library as built NEEDs glibc's libc.so.6, so the list names it beside bionic's.

@row("vendor_namespace")
def _(r):
    refused = {"kind": "namespace-refused", "severity": "failure"}
    for (title, replacement, contents, status, has) in [
            ("an LLNDK library of the system partition", "log_needing_library",
             {"system/lib64/liblog.so": "log_dependency"}, 0, []),
            ("a system library that is not LLNDK", "android_needing_library",
             {"system/lib64/libandroid.so": "android_dependency"}, 1,
             [dict(refused, library="libandroid.so", details={
                     "folder": "system/lib64", "why": "not an LLNDK library"})]),
            ("a library of vendor/lib64/hw", "camera_hw_needing_library",
             {"vendor/lib64/hw/libcamera_hw.so": "camera_hw_dependency"}, 0, []),
            ("a library of vendor/lib64/egl", "camera_hw_needing_library",
             {"vendor/lib64/egl/libcamera_hw.so": "camera_hw_dependency"}, 0, []),
            ("a library of odm/lib64", "camera_hw_needing_library",
             {"odm/lib64/libcamera_hw.so": "camera_hw_dependency"}, 0, []),
            ("a library of the product partition", "camera_hw_needing_library",
             {"product/lib64/libcamera_hw.so": "camera_hw_dependency"}, 1,
             [dict(refused, library="libcamera_hw.so", details={
                     "folder": "product/lib64", "why": "not a folder it searches"})]),
            ("the copy NEEDs it too: a note", "android_needing_library",
             {"vendor/lib64/" + SONAME: "android_needing_library",
              "system/lib64/libandroid.so": "android_dependency"}, 0,
             [{"kind": "namespace-refused", "severity": "note", "library": "libandroid.so"}])]:
        run = r.run(r.fixture(replacement), r.vendor_image(re.sub(r"\W+", "_", title),
                                                           contents))
        try:
            r.expect(run, status, has=has, lacks=[] if has else [{"kind": "namespace-refused"}])
        except AssertionError as error:
            raise AssertionError("%s: %s" % (title, error))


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
    # liblog.so (LLNDK) NEEDs libandroid.so, which is not: found all the same.
    r.expect(r.run(r.fixture("log_needing_library"), r.vendor_image("llndk_needed", {
            "system/lib64/liblog.so": "android_needing_library",
            "system/lib64/libandroid.so": "android_dependency"})), 0,
             lacks=[{"kind": "namespace-refused"},
                    {"kind": "not-under-paths", "details": {"libraries": Including(
                            "libandroid.so")}}])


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


@row("image_files")
def _(r):
    """vendor.img and system.img, as ext4, sparse ext4 or EROFS, give the unpacked tree's
    verdict and findings, for a replacement that passes and one that fails."""
    tree = r.vendor_image("tree", {"vendor/lib64/missing.so": "missing_operation"})
    problems = []
    for form in ("ext4", "sparse", "erofs"):
        folder = os.path.join(r.work, form)
        os.makedirs(folder)
        images = [write_image(form, os.path.join(tree, p), os.path.join(folder, p + ".img"), p)
                  for p in ("vendor", "system")]
        for (replacement, status) in (("copy", 0), ("library", 1)):
            unpacked = r.run(r.fixture(replacement), tree)
            read = r.run(r.fixture(replacement), *images)
            if (read.status, device_findings(read, "/")) != (
                    status, device_findings(unpacked, tree)) or unpacked.status != status:
                problems.append("%s, %s: exit %d, unpacked %d\n%s%s" % (
                        form, replacement, read.status, unpacked.status, read.show(),
                        unpacked.show()))
        partitions = read.document["image_roots"][0]["partitions"] if read.document else []
        if [p.get("image") for p in partitions] != images:
            problems.append("%s: partitions %r" % (form, partitions))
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
    code = ("import sys; sys.path[:0] = %r; from zorcam_callers import cli, images; "
            "images.TOOL_FOLDERS = (); sys.exit(cli.main(sys.argv[1:]))" % (
                    [HERE, os.path.join(os.path.dirname(HERE), "elfreader")]))
    return lambda *arguments: subprocess.run(
            [sys.executable, "-c", code] + list(arguments), stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=dict(os.environ, PATH=empty))


@row("image_errors")
def _(r):
    """A truncated image, an APEX without its payload, and a missing debugfs each stop the
    run with one line and exit status 2."""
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
    library = r.fixture("library")
    problems = []
    for (title, result, pattern) in [
            ("truncated", subprocess.run([sys.executable, TOOL, library, cut],
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE),
             r"^check-callers: \S*vendor\.img: .*"),
            ("no payload", subprocess.run([sys.executable, TOOL, library, vendor, system],
                                          stdout=subprocess.PIPE, stderr=subprocess.PIPE),
             r"^check-callers: \S*system\.img.*com\.android\.runtime\.apex.*apex_payload"),
            ("no debugfs", tool_without(r.work, "debugfs")(library, vendor),
             r"^check-callers: \S*vendor\.img: needs debugfs .*\(Debian package e2fsprogs\)$")]:
        errors = result.stderr.decode("utf-8", "replace")
        if result.returncode != 2 or result.stdout or len(errors.splitlines()) != 1 or \
                not re.search(pattern, errors):
            problems.append("%s: exit %d, %r%r" % (title, result.returncode, result.stdout,
                                                   errors))
    if problems:
        raise AssertionError("\n".join(problems))


@row("image_interrupted")
def _(r):
    """Interrupted while a tool reads an image, the run ends at once and leaves nothing in its
    temporary folder, nor a tool running."""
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
    for signal_number in (2, 15):  # SIGINT, SIGTERM
        process = subprocess.Popen([sys.executable, TOOL, r.fixture("library"), vendor],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                   env=dict(os.environ, PATH=fake, TMPDIR=temporary))
        deadline = 100
        while deadline and not os.listdir(temporary):
            deadline -= 1
            subprocess.run(["/bin/sleep", "0.05"])
        subprocess.run(["/bin/sleep", "0.3"])
        process.send_signal(signal_number)
        try:
            status = process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            raise AssertionError("signal %d: still running" % signal_number)
        left = os.listdir(temporary)
        sleeping = subprocess.run(["pgrep", "-f", "sleep 60"], stdout=subprocess.PIPE).stdout
        if status != 130 or left:
            raise AssertionError("signal %d: exit %d, left %r, %r" % (
                    signal_number, status, left, process.stderr.read()))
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

@row("names")
def _(r):
    for (name, function, ours) in [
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
            ("_ZN5Other5ZIZuz3fooEv", "Other::ZIZuz::foo", False)]:
        got = (names.function_name(name), names.in_namespace(name))
        if got != (function, ours):
            raise AssertionError("%s: %r, want %r" % (name, got, (function, ours)))


# The command line.

@row("usage")
def _(r):
    library = r.fixture("library")
    every = r.image("usage", {"bin/all": "all_operations"})
    for (title, arguments, line) in [
            ("no arguments", [], "^usage:"),
            ("no PATH", [library], "^usage:"),
            ("a page size that is no number", ["--page-size", "16k", library, every],
             "--page-size: needs a power of two"),
            ("a page size of 0", [library, every, "--page-size", "0"],
             "--page-size: needs a power of two"),
            ("a page size of 3000", ["--page-size", "3000", library, every],
             "--page-size: needs a power of two"),
            ("an unknown format", ["--format", "xml", library, every], "invalid choice"),
            ("a library that does not exist", [os.path.join(r.work, "none.so"), every],
             "cannot read"),
            ("a library that is not ELF", [os.path.join(HERE, "CMakeLists.txt"), every],
             "cannot read"),
            ("an executable is not a library", [r.fixture("all_operations"), every],
             "is not a shared library"),
            ("a path that does not exist", [library, os.path.join(r.work, "none")],
             "no such file")]:
        run = r.run(*arguments, text=True)
        try:
            r.expect(run, 2, text=[line])
        except AssertionError as error:
            raise AssertionError("%s: %s" % (title, error))
    unreadable = r.run(os.path.join(r.work, "none.so"), every)
    if unreadable.status != 2 or not unreadable.document or \
            unreadable.document.get("exit_status") != 2 or "error" not in unreadable.document:
        raise AssertionError("JSON of a usage error: %r" % unreadable.output)
    helped = r.run("--help", text=True)
    r.expect(helped, 0, text=[r"^usage: check-callers", r"--format \{text,json\}"])


@row("json_document")
def _(r):
    """The document's shape: schema version, library, baselines, counts, exit status."""
    run = r.run(r.fixture("library"), r.image("doc", {"lib64/missing.so": "missing_operation"}))
    document = run.document
    wanted = {"schema_version": 1, "exit_status": 1}
    problems = ["%s is %r" % (k, document.get(k)) for (k, v) in wanted.items()
                if document.get(k) != v]
    if document["library"]["name"] != SONAME or document["baselines"][0]["callers"] != 1:
        problems.append("library or baselines: %r %r" % (document["library"],
                                                         document["baselines"]))
    if document["summary"]["failures"] != 1 or run.status != 1:
        problems.append("summary %r, status %d" % (document["summary"], run.status))
    if problems:
        raise AssertionError("; ".join(problems))


@row("image_device_paths")
def _(r):
    """Read from an image file, the copy a finding names as its library is named by its path on
    the device, not in the temporary folder."""
    tree = r.image("tree", {"vendor/lib64/" + SONAME: "page_16k_library",
                            "vendor/bin/all": "all_operations"}, baseline=None)
    vendor = write_image("ext4", os.path.join(tree, "vendor"), os.path.join(r.work,
                                                                           "vendor.img"), "vendor")
    r.expect(r.run(r.fixture("page_4k_library"), vendor), 1, has=[{
            "kind": "page-size", "library": "/vendor/lib64/" + SONAME}])


@row("image_budget")
def _(r):
    """--image-budget bounds the temporary disk reading images takes (512K, 8G: KiB, GiB);
    over it, one line naming the image and the sizes, and exit status 2."""
    tree = r.image("tree", {"vendor/lib64/" + SONAME: "copy"}, baseline=None)
    vendor = write_image("ext4", os.path.join(tree, "vendor"), os.path.join(r.work,
                                                                           "vendor.img"), "vendor")
    problems = []
    for (budget, status, said) in (("4K", 2, vendor + ": reading it writes "),
                                   ("8G", 0, None), ("0", 2, "needs a count of bytes"),
                                   ("4T", 2, "needs a count of bytes")):
        run = r.run(r.fixture("copy"), vendor, "--image-budget", budget)
        if run.status != status or said and said not in run.errors:
            problems.append("%s: exit %d\n%s" % (budget, run.status, run.errors))
    if problems:
        raise AssertionError("\n".join(problems))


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
    parser.add_argument("--fixtures", required=True, help="the manifest CMake wrote")
    parser.add_argument("--work", required=True, help="a folder for the rows' images")
    parser.add_argument("--only", action="append", default=[], metavar="NAME",
                        help="run this row alone (repeatable)")
    parser.add_argument("--list", action="store_true", help="list the rows' names")
    arguments = parser.parse_args(argv[1:])
    if arguments.list:
        print("\n".join(name for (name, _) in ROWS))
        return 0
    unknown = set(arguments.only) - {name for (name, _) in ROWS}
    if unknown:
        parser.error("no such row: %s" % ", ".join(sorted(unknown)))
    files = read_manifest(arguments.fixtures)
    # A folder of this run's own, so that runs at once do not share one.
    os.makedirs(arguments.work, exist_ok=True)
    work = tempfile.mkdtemp(prefix="run-", dir=arguments.work)
    def start(name):
        context = Context(files, work, name)
        os.makedirs(context.folder)
        return Row(context)

    chosen = [(n, f) for (n, f) in ROWS if not arguments.only or n in arguments.only]
    (passed, failed, skipped) = rows.run(chosen, start,
                                         lambda name: remove(os.path.join(work, name)))
    remove(work)
    try:
        os.rmdir(arguments.work)
    except OSError:
        pass  # another run's folder is still there
    print("check_callers: %d passed, %d failed, %d skipped" % (passed, failed, skipped))
    if failed:
        return 1
    return 77 if skipped and not passed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
