#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Runs check-callers over images assembled from fixtures and checks each case's exit status
and lines: one table, a row a case.

    check_callers_test.py tool=PATH work=DIR library=PATH NAME=PATH... [arch=ARCH]
                          [other-kind-clang=CC | other-kind-gcc=CC] [host-gxx=CXX]
                          [objcopy=LLVM-OBJCOPY]

The NAME=PATH pairs are the fixtures CMake built (CMakeLists.txt names them). The compilers
build here what the target's toolchain cannot: callers of other kinds, and g++'s unique
globals. A row whose tool is absent is skipped, and says so.
"""

import os
import re
import importlib.machinery
import importlib.util
import shutil
import struct
import subprocess
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
import zorcam_elf  # noqa: E402  (elfreader/, on PYTHONPATH)
FIXTURES = os.path.join(HERE, "fixtures")
SONAME = "libzorcam_custom.logmanager.so"
SINK = "libzorcam.debugwrapper.so"
FATAL = "_ZN5ZIZuz16CustomLogManager17onLogDetailsFatalEPKcS2_S2_"
WARNING = "_ZN5ZIZuz16CustomLogManager19onLogDetailsWarningEPKcS2_S2_"
DEBUG = "_ZN5ZIZuz16CustomLogManager17onLogDetailsDebugEPKcS2_S2_"
SINK_IMPORT = "_Z13log_dbg_printPKc17cam_debug_level_tS0_z"
NOBODY = 65534
# Another machine's class or byte order, for clang: a caller of the target's machine that
# the target's loader still does not load.
SAME_MACHINE_OTHER_KIND = {"x86_64": "x86_64-linux-gnux32", "aarch64": "aarch64_be-linux-gnu"}


def truncated(source, size=1024):
    """A writer of the first bytes of source: its ELF magic and program headers, not its
    dynamic section."""
    def write(target):
        with open(source, "rb") as f:
            data = f.read(size)
        with open(target, "wb") as f:
            f.write(data)
    return write


def written(content):
    """A writer of a text file holding content."""
    def write(target):
        with open(target, "w") as f:
            f.write(content)
    return write


text = written("#!/bin/sh\necho not an ELF file\n")


def link(to):
    """A writer of a symbolic link to `to`, as an unpacked image holds one."""
    return lambda target: os.symlink(to, target)


def c_library_like(path):
    """A C library of the host's or the cross toolchain's of the kind of the ELF file at path,
    and the libraries it NEEDs from its folder (the dynamic loader, which defines some of
    the C library's symbols on some machines): {file name: path}, or None."""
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


def make_folders(path):
    """os.makedirs without its recursion, which a deep tree exhausts."""
    missing = []
    while not os.path.isdir(path):
        missing.append(path)
        path = os.path.dirname(path)
    for folder in reversed(missing):
        os.mkdir(folder)


class Runner:
    def __init__(self, files):
        self.files = files
        self.tool = files["tool"]
        self.work = files["work"]
        self.failures = 0
        self.passed = 0
        subprocess.run(["rm", "-rf", self.work], check=True)  # shutil.rmtree recurses
        os.makedirs(self.work)

    def image(self, name, contents):
        """An image folder: {relative path: fixture name, a path, or a function writing the
        file}."""
        root = os.path.join(self.work, name)
        for (relative, source) in contents.items():
            target = os.path.join(root, relative)
            make_folders(os.path.dirname(target))
            if callable(source):
                source(target)
            else:
                shutil.copy(self.files.get(source, source), target)
        return root

    def check(self, title, status, arguments, must=(), must_not=(), as_nobody=False):
        """Runs the tool; its exit status must be status, and its output (stdout and stderr)
        must match each pattern of must and none of must_not. as_nobody: run by root, the tool
        runs as the unprivileged user, so that a file's mode keeps it from reading."""
        drop = (lambda: (os.setgid(NOBODY), os.setuid(NOBODY))) \
            if as_nobody and os.geteuid() == 0 else None
        result = subprocess.run([sys.executable, self.tool] + arguments, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, env=dict(os.environ, LC_ALL="C.UTF-8"),
                                preexec_fn=drop)
        output = result.stdout.decode("utf-8", "replace")
        problems = []
        if result.returncode != status:
            problems.append("exit status %d, want %d" % (result.returncode, status))
        problems += ["no line matches %r" % p for p in must if not re.search(p, output, re.M)]
        problems += ["a line matches %r" % p for p in must_not if re.search(p, output, re.M)]
        if problems:
            self.failures += 1
            print("FAIL: %s: %s" % (title, "; ".join(problems)))
            print("".join("    %s\n" % line for line in output.splitlines()))
        else:
            self.passed += 1
            print("ok: %s" % title)


    def expect(self, title, got, want):
        if got == want:
            self.passed += 1
            print("ok: %s" % title)
        else:
            self.failures += 1
            print("FAIL: %s: %r, want %r" % (title, got, want))


def loads(files, caller, folder):
    """Whether the target's loader (under the emulator, for another machine) loads caller with
    every symbol bound at load and the libraries of folder/lib64 first: an executable is run,
    a library opened by the load_caller program."""
    environment = dict(os.environ, LD_LIBRARY_PATH=os.path.join(folder, "lib64"), LD_BIND_NOW="1")
    command = [caller] if not caller.endswith(".so") else [files["load_caller"], caller]
    emulator = files["emulator"].split() if "emulator" in files else []
    return subprocess.run(emulator + command, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, env=environment).returncode == 0


def label(symbol, version=None):
    """A symbol as a line names it: mangled, @VERSION, and demangled where c++filt is."""
    return re.escape(symbol + ("@" + version if version else "")) + r"(?: \(.*\))?"


def undefined(caller, symbol, version=None):
    """The finding for a symbol no library of the caller defines."""
    return r"%s: undefined symbol %s is defined neither by %s" % (
            re.escape(os.path.basename(caller)), label(symbol, version), re.escape(SONAME))


def summary(callers, satisfied, unsatisfied, other_kind=0, unreadable=0):
    return (r"^%d caller\(s\) of \S+: %d satisfied, %d not satisfied; %d of another kind; "
            r"%d unreadable$" % (callers, satisfied, unsatisfied, other_kind, unreadable))


NO_BASELINE = r"^note: no other copy of %s of its kind under the PATHs: no baseline" % (
        re.escape(SONAME))
COMPARED = r"^compared with the image's copy \S+/lib64/%s$" % re.escape(SONAME)


def clang_pair(files, folder, target, stem):
    """A -nostdlib stub of the library and a caller of it, built by clang for target in
    folder/lib; (stub, caller), or None without clang (or a cross gcc for 32-bit Arm)."""
    if "other-kind-clang" in files:
        compiler = [files["other-kind-clang"], "--target=" + target, "-fuse-ld=lld"]
    elif "other-kind-gcc" in files and target.startswith("armv7a"):
        compiler = [files["other-kind-gcc"]]
    else:
        return None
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


def arm32_vendor_fixtures(files, folder):
    """clang's 32-bit Arm build of a hardware library, a replacement that NEEDs it and a caller
    of the replacement, in folder; {name: path}, or None without clang."""
    if "other-kind-clang" not in files:
        return None
    compiler = [files["other-kind-clang"], "--target=armv7a-linux-gnueabihf", "-fuse-ld=lld",
                "-shared", "-fPIC", "-nostdlib"]
    os.makedirs(folder, exist_ok=True)
    built = {name: os.path.join(folder, name) for name in (
            "libcamera_hw.so", SONAME, "libarm32_caller.so")}
    subprocess.run(compiler + ["-Wl,-soname,libcamera_hw.so", "-o", built["libcamera_hw.so"],
                               os.path.join(FIXTURES, "namespace_dependency.c")], check=True)
    subprocess.run(compiler + ["-Wl,-soname," + SONAME, "-o", built[SONAME],
                               os.path.join(FIXTURES, "arm32_library.c"),
                               os.path.join(FIXTURES, "namespace_user.c"),
                               built["libcamera_hw.so"]], check=True)
    subprocess.run(compiler + ["-o", built["libarm32_caller.so"],
                               os.path.join(FIXTURES, "arm32_caller.c"), built[SONAME]], check=True)
    return built


def hidden_in_dynsym(source, symbol):
    """A writer of source with symbol's .dynsym entry made STV_HIDDEN: no linker writes a
    hidden symbol to .dynsym, so this case is a byte-patched copy."""
    def write(target):
        with open(source, "rb") as f:
            data = bytearray(f.read())
        is64, order = data[4] == 2, "<" if data[5] == 1 else ">"
        (header, section, symbol_other) = (("Q", 0x28, 0x3A), "IIQQQQIIQQ", 5) if is64 else \
            (("I", 0x20, 0x2E), "IIIIIIIIII", 13)
        (offset,) = struct.unpack_from(order + header[0], data, header[1])
        (entry_size, count) = struct.unpack_from(order + "HH", data, header[2])
        sections = [struct.unpack_from(order + section, data, offset + i * entry_size)
                    for i in range(count)]
        dynsym = next(s for s in sections if s[1] == 11)  # SHT_DYNSYM
        strings = sections[dynsym[6]][4]
        for at in range(dynsym[4], dynsym[4] + dynsym[5], dynsym[9]):
            name = strings + struct.unpack_from(order + "I", data, at)[0]
            if data[name:data.index(0, name)] == symbol.encode():
                data[at + symbol_other] = (data[at + symbol_other] & ~3) | 2  # STV_HIDDEN
        with open(target, "wb") as f:
            f.write(data)
    return write


def load_tool(path):
    """The tool as a module, for its name parsing."""
    loader = importlib.machinery.SourceFileLoader("check_callers_tool", path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


def unique_fixtures(files, folder):
    """g++'s build of a library whose variable is a unique global, a copy where it is a plain
    one, and a caller of it; {name: path}, or None without g++."""
    if "host-gxx" not in files:
        return None
    os.makedirs(folder, exist_ok=True)
    flags = [files["host-gxx"], "-shared", "-fPIC", "-nostdlib", "-Wl,-soname," + SONAME]
    built = {}
    for (name, source) in (("unique", "unique_definition.cpp"),
                           ("plain", "plain_definition.cpp")):
        built[name] = os.path.join(folder, name, SONAME)
        os.makedirs(os.path.dirname(built[name]))
        subprocess.run(flags + ["-o", built[name], os.path.join(FIXTURES, source)], check=True)
    built["caller"] = os.path.join(folder, "libunique_caller.so")
    subprocess.run([files["host-gxx"], "-shared", "-fPIC", "-nostdlib", "-o", built["caller"],
                    os.path.join(FIXTURES, "unique_caller.cpp"), built["plain"]], check=True)
    return built


def strip_sections(files, source):
    """A writer of source without its section headers, or None without llvm-objcopy."""
    if "objcopy" not in files:
        return None
    return lambda target: subprocess.run([files["objcopy"], "--strip-sections", source, target],
                                         check=True)


def main(argv):
    files = dict(argument.split("=", 1) for argument in argv[1:])
    run = Runner(files)
    library = files["library"]
    work = run.work
    # The image's copy the replacement is compared with (the library as built, with one more
    # operation and a plain C function), and the sink's library it NEEDs.
    copy = {"lib64/" + SONAME: "copy", "lib64/" + SINK: "sink"}

    def image(name, contents, baseline=copy):
        return run.image(name, dict(baseline or {}, **contents))

    skipped = []

    def optional(title, built, row):
        if built:
            run.check(title, *row(built))
        else:
            skipped.append(title + " (its toolchain is not installed)")

    demangled = r"\(ZIZuz::CustomLogManager::onLogDetailsFatal\(char const\*, char const\*, " \
        r"char const\*\)\)" if shutil.which("c++filt") else ""
    renamed = os.path.join(work, "libzorcam_renamed.so")
    shutil.copy(library, renamed)
    own_copy = image("own_copy", {"lib64/c_function.so": "c_function_caller"}, baseline={
            "lib64/" + SONAME: library, "lib64/" + SINK: "sink"})
    extras = {"lib64/extras_caller.so": "extras_caller",
              "lib64/libzorcam_custom.extras.so": "extras_library"}
    versioned = {"lib64/versioned.so": "versioned_caller"}
    versioned_copy = {"lib64/" + SONAME: "versioned_library"}
    page_16k = {"lib64/" + SONAME: "page_16k_library", "bin/all": "all_operations"}
    page_4k = {"lib64/" + SONAME: "page_4k_library", "bin/all": "all_operations"}
    every = image("usage", {"bin/all": "all_operations"})

    # Symbols, against the image's copy: what the replacement makes worse.
    run.check("a caller of every operation is satisfied; files that are not ELF are no callers",
              0, [library, image("every", {"bin/all": "all_operations", "etc/notes.txt": text,
                                           "bin/script.sh": text})],
              [COMPARED, summary(1, 1, 0)], ["unreadable:"])
    run.check("an operation of the copy that the library lacks fails that caller alone; a "
              "failure outranks an unreadable file", 1,
              [library, image("missing", {
                      "bin/all": "all_operations", "lib64/missing.so": "missing_operation",
                      "bin/truncated": truncated(files["all_operations"])})],
              [undefined("missing.so", FATAL), demangled, summary(2, 1, 1, unreadable=1)],
              [r"^\S*all: "])
    run.check("a replacement exporting none of the operations fails every caller", 1,
              [files["hidden_library"], image("hidden", dict(extras, **{
                      "bin/all": "all_operations", "lib64/missing.so": "missing_operation"}))],
              [undefined("all", DEBUG), summary(3, 0, 3)])
    run.check("a weak reference to a missing operation is a note", 0,
              [library, image("weak", {"lib64/weak.so": "weak_operation"})],
              [r"^note: \S*weak.so: weak undefined symbol %s is defined nowhere" % label(FATAL),
               summary(1, 1, 0)])
    run.check("another library of the namespace that the caller needs defines its symbol", 0,
              [library, image("extras", extras)], [summary(1, 1, 0)], ["flushDetails"])
    del extras["lib64/libzorcam_custom.extras.so"]
    run.check("a symbol unresolved with the image's copy too is not this library's", 0,
              [library, image("extras_absent", extras)],
              [r"^note: \S*extras_caller.so: 1 symbol\(s\) unresolved with the image's copy too, "
               r"not this library's$", summary(1, 1, 0)],
              [r"undefined symbol _ZN5ZIZuz15CustomLogExtras"])
    run.check("with no copy, the namespace's symbols are the library's", 1,
              [library, image("extras_no_copy", extras, baseline=None)],
              [NO_BASELINE, undefined("extras_caller.so",
                                      "_ZN5ZIZuz15CustomLogExtras12flushDetailsEv"),
               r"^note: not under the PATHs, so not checked: .*libzorcam_custom\.extras\.so"])
    run.check("... const members included", 1,
              [library, image("const_member", {"lib64/const.so": "const_member_caller"},
                              baseline=None)],
              [undefined("const.so", "_ZNK5ZIZuz16CustomLogManager14pendingDetailsEv")])
    run.check("a caller finds a symbol through the library's own NEEDED list", 2,
              [files["extras_needing_library"], image("via_library", {
                      "lib64/via.so": "via_library_caller",
                      "lib64/libzorcam_custom.extras.so": "extras_library"}, baseline=None)],
              [NO_BASELINE, summary(1, 1, 0)], ["flushDetails"])

    # Versions, as bionic matches them.
    image_path = image("versioned", versioned, baseline=versioned_copy)
    run.check("a version need against an unversioned library is a note", 0,
              [files["image_copy"], image_path],
              [r"^note: \S*versioned.so needs version ZORCAM_1.0 of %s, which defines no "
               r"versions" % re.escape(SONAME), summary(1, 1, 0)])
    run.check("a version need that the library defines is satisfied", 0,
              [files["versioned_library"], image_path], [summary(1, 1, 0)], ["^note: .*version"])
    run.check("a versioned library without the needed version fails the caller", 1,
              [files["version_2_library"], image_path],
              [undefined("versioned.so", WARNING, "ZORCAM_1.0") + r".* has it at ZORCAM_2.0"])
    run.check("a symbol defined at another version than the one needed fails the caller", 1,
              [files["warning_moved_library"], image_path],
              [undefined("versioned.so", WARNING, "ZORCAM_1.0") + r".* has it at ZORCAM_2.0"])
    run.check("a version need that names the library makes a C function the library's", 1,
              [files["version_2_library"], image("versioned_no_copy", versioned, baseline=None)],
              [undefined("versioned.so", "zorcam_flush_details", "ZORCAM_1.0")])

    # Callers: every binary whose NEEDED tree reaches the library, read as the loader reads.
    indirect = {"bin/indirect": "indirect_caller", "lib64/libmiddle.so": "middle_library"}
    run.check("an executable that reaches the library through another library is a caller", 1,
              [files["hidden_library"], image("indirect", indirect)],
              [undefined("indirect", DEBUG) + r".*\(it reaches %s through libmiddle\.so\)" %
               re.escape(SONAME), summary(2, 0, 2)])
    run.check("... and satisfied when the library defines what it binds", 0,
              [library, image("indirect_satisfied", indirect)], [summary(2, 2, 0)])
    run.check("a NEEDED entry that is a path names the library by its last part", 1,
              [library, image("path_needed", {"lib64/path.so": "path_needed_caller"})],
              [undefined("path.so", FATAL)])
    optional("a caller without section headers gives the same finding",
             strip_sections(files, files["missing_operation"]), lambda strip: (
                     1, [library, image("stripped", {"lib64/missing.so": strip})],
                     [undefined("missing.so", FATAL), summary(1, 0, 1)]))
    run.check("a plugin's symbols from the program that loads it are not this library's", 0,
              [library, image("plugin", {"lib64/plugin.so": "plugin"})], [summary(1, 1, 0)],
              ["hostProgramHook"])
    plugin_image = image("plugin_own_copy", {"lib64/plugin.so": "plugin"}, baseline={
            "lib64/" + SONAME: library, "lib64/" + SINK: "sink"})
    run.check("... and with the image's own copy as LIBRARY there is no baseline", 2,
              [os.path.join(plugin_image, "lib64", SONAME), plugin_image],
              [NO_BASELINE, summary(1, 1, 0)], ["hostProgramHook"])
    run.check("a library already copied into the image cannot be compared with itself", 2,
              [os.path.join(own_copy, "lib64", SONAME), own_copy], [NO_BASELINE])

    # Symbol kinds, as bionic binds them.
    run.check("a TLS reference does not bind a plain variable", 1,
              [files["plain_variable_library"], image("tls", {"lib64/tls.so": "tls_caller"},
                                                      baseline={"lib64/" + SONAME: "tls_copy"})],
              [r"tls.so: zorcam_trace_depth is a TLS reference, and %s defines it as a non-TLS "
               r"symbol" % re.escape(SONAME)])
    optional("a unique global (STB_GNU_UNIQUE) is not bound",
             unique_fixtures(files, os.path.join(work, "unique_build")), lambda built: (
                     1, [built["unique"], run.image("unique", {
                             "lib64/" + SONAME: built["plain"],
                             "lib64/libunique_caller.so": built["caller"]})],
                     [r"libunique_caller.so: undefined symbol %s: %s defines it only as a unique "
                      r"global \(STB_GNU_UNIQUE\), which bionic does not bind, though glibc "
                      r"would" % (label("_ZN5ZIZuz10traceDepthE"), re.escape(SONAME))]))

    run.check("a definition hidden in .dynsym does not bind", 1, [
            os.path.join(run.image("hidden_dynsym", {SONAME: hidden_in_dynsym(library, DEBUG)}),
                         SONAME), every], [undefined("all", DEBUG)])
    run.check("a definition at a hidden version does not bind an unversioned reference", 1,
              [files["hidden_version_library"], image("hidden_version", {
                      "lib64/c_function.so": "c_function_caller"},
                      baseline={"lib64/" + SONAME: "image_copy"})],
              [undefined("c_function.so", "zorcam_flush_details") +
               r" nor by another library it loads \(%s has it at ZORCAM_1\.0\)" %
               re.escape(SONAME)])
    run.check("lookup is breadth first: a caller's second NEEDED comes before what the "
              "replacement NEEDs", 0,
              [files["tls_needing_library"], image("breadth_first", {
                      "lib64/plain_caller.so": "plain_variable_caller",
                      "lib64/liborder_plain.so": "plain_dependency",
                      "lib64/liborder_tls.so": "tls_dependency"})],
              [summary(1, 1, 0)], ["TLS"])

    # Names: which symbols are the namespace's, and the function a symbol names.
    tool = load_tool(run.tool)
    for (name, function, ours) in [
            ("_ZN5ZIZuz16CustomLogManager17onLogDetailsDebugEPKcS2_S2_",
             "ZIZuz::CustomLogManager::onLogDetailsDebug", True),
            ("_ZNK5ZIZuz16CustomLogManager5levelEv", "ZIZuz::CustomLogManager::level", True),
            ("_ZTVN5ZIZuz16CustomLogManagerE", None, True),
            ("_ZTHN5ZIZuz10traceDepthE", None, True),
            ("_ZGVN5ZIZuz3fooE", None, True),
            (SINK_IMPORT, "log_dbg_print", False),
            ("log_dbg_print", "log_dbg_print", False),
            ("_ZL6helperv", "helper", False),
            ("_ZN5Other5ZIZuz3fooEv", "Other::ZIZuz::foo", False)]:
        run.expect("names: %s" % name, (tool.function_name(name), tool.in_namespace(name)),
                   (function, ours))

    # LIBRARY's own load.
    run.check("an import that no library of its complete tree defines", 1,
              [files["missing_import_library"], image("missing_import", {
                      "bin/all": "all_operations"})],
              [r": undefined symbol zorcamMissingHook is defined by no library it loads: the "
               r"loader refuses it"])
    run.check("a replacement that NEEDs a library the image lacks and the copy does not NEED",
              1, [files["cxx_runtime_library"],
                  image("cxx_runtime", {"bin/all": "all_operations"})],
              [r"needs libstdc\+\+\.so\.6, which is not under the PATHs and which the image's copy "
               r"does not need"], [r"needs libc\.so"])
    sink_cases = [
            ("the library's C++ sink import against a sink with C linkage", library,
             "c_linkage_sink", SINK_IMPORT, "log_dbg_print", "other linkage"),
            ("a C sink import against a sink with C++ linkage", files["c_linkage_import_library"],
             "int_level_sink", "log_dbg_print", "_Z13log_dbg_printPKciS0_z", "other linkage"),
            ("the library's sink import against a sink with an int level", library,
             "int_level_sink", SINK_IMPORT, "_Z13log_dbg_printPKciS0_z", "other parameter types")]
    for (number, case) in enumerate(sink_cases):
        (title, replacement, sink, imported, exported, difference) = case
        run.check(title, 1, [replacement, image("sink_%d" % number, {
                "bin/all": "all_operations", "lib64/" + SINK: sink})],
                  [r": imports %s, but %s defines %s, the same function with %s: the loader "
                   r"refuses it" % (label(imported), re.escape(SINK), label(exported),
                                    difference)])
    run.check("an import that nothing under the PATHs defines and the copy did not import", 2,
              [files["c_linkage_import_library"],
               image("unconfirmed", {"bin/all": "all_operations"},
                                                         baseline={"lib64/" + SONAME: "copy"})],
              [r": cannot confirm that log_dbg_print binds: .*not under the PATHs: %s" %
               re.escape(SINK)])
    run.check("segments aligned for smaller pages than the copy's", 1,
              [files["page_4k_library"], image("page_copy", page_16k, baseline=None)],
              [r"aligned to 4096 bytes, less than the 16384 of the image's copy"])
    run.check("segments aligned for smaller pages than --page-size", 1,
              ["--page-size", "16384", files["page_4k_library"],
               image("page_option", page_4k, baseline=None)],
              [r"aligned to 4096 bytes, less than the 16384 of --page-size"])
    run.check("segments aligned for the device's pages", 0,
              ["--page-size", "16384", files["page_16k_library"],
               image("page_right", page_16k, baseline=None)], [summary(1, 1, 0)], ["aligned to"])

    # Kinds: class, byte order and machine.
    other_kind_image = image("other_kind", {"lib64/all": "all_operations"})
    arm32 = clang_pair(files, other_kind_image, "armv7a-linux-gnueabihf", "arm32")
    same_machine = SAME_MACHINE_OTHER_KIND.get(files.get("arch"))
    other_order = clang_pair(files, other_kind_image, same_machine, "other_order") \
        if same_machine else None
    optional("callers of another class, byte order or machine are counted apart", arm32,
             lambda _: (0, [library, other_kind_image],
                        [r"^note: \S*libarm32_caller.so is ELF32 .*: it does not load this file",
                         r"^note: \S*libother_order_caller.so is ELF" if other_order else "",
                         summary(1, 1, 0, other_kind=2 if other_order else 1)]))
    optional("a library of another kind than the copy it replaces", arm32, lambda built: (
            1, [built[0], image("wrong_kind", {"bin/all": "all_operations"})],
            [r": is ELF32 little-endian ARM, and the image's copy \S+ is ELF(64|32) "]))
    optional("a library of another kind than its callers, with no copy", arm32, lambda built: (
            1, [built[0], image("wrong_kind_no_copy", {"bin/all": "all_operations"},
                                baseline=None)],
            [r": is ELF32 little-endian ARM, and its callers are of another kind"]))

    # Files that cannot be read, odd names and trees.
    unreadable = image("unreadable", {"bin/all": "all_operations", "bin/locked": "all_operations",
                                      "bin/truncated": truncated(files["all_operations"])})
    os.chmod(os.path.join(unreadable, "bin", "locked"), 0)
    run.check("a file that cannot be read or parsed makes the answer incomplete", 2,
              [library, unreadable], [r"^\S*truncated: unreadable: ELF file that cannot be parsed",
                                      r"^\S*locked: unreadable: Permission denied"],
              as_nobody=True)
    outside = run.image("outside", {"caller.so": "missing_operation"})
    odd = image("odd", {"lib64/" + "d/" * 1200 + "deep.so": "missing_operation",
                        "lib64/caller-\udcff.so": "missing_operation"})
    os.symlink("caller-\udcff.so", os.path.join(odd, "lib64", "link.so"))
    os.symlink("lib64", os.path.join(odd, "lib64-link"))
    os.symlink("nowhere.so", os.path.join(odd, "lib64", "dangling.so"))
    os.symlink(os.path.join(outside, "caller.so"), os.path.join(odd, "lib64", "outside.so"))
    run.check("a deep tree, a name invalid in the locale, symlinks: each caller once, a "
              "symlinked caller followed", 1, [library, odd],
              [r"^\S*/deep.so: undefined symbol", r"^\S*caller-\\xff.so: undefined symbol",
               r"^\S*outside.so: undefined symbol",
               r"^note: \S*dangling.so: a symbolic link to nothing, skipped$", summary(3, 0, 3)])

    # LIBRARY's name.
    run.check("a library whose SONAME is not its file name fails", 1,
              [renamed, image("renamed", {"bin/all": "all_operations"})],
              [r"libzorcam_renamed.so: SONAME is '%s', not its file name" % re.escape(SONAME)])
    run.check("a library without a SONAME fails", 1,
              [files["no_soname_library"], image("no_soname", {"bin/all": "all_operations"})],
              [r"%s: SONAME is missing" % re.escape(SONAME)])
    run.check("a C function of the image's copy that the library lacks fails its caller", 1,
              [library, image("image_copy", {"lib64/c_function.so": "c_function_caller"},
                              baseline={"lib64/" + SONAME: "image_copy"})],
              [undefined("c_function.so", "zorcam_flush_details")])

    # An image root: partitions, the vendor linker namespace, links that mean something on
    # the device. The library as built NEEDs glibc's libc.so.6, so the list names it beside
    # bionic's names.
    llndk = written("libc.so\nlibc.so.6\nlibdl.so\nlibm.so\nliblog.so\n")
    vendor = {"vendor/lib64/" + SONAME: "copy", "vendor/lib64/" + SINK: "sink",
              "vendor/bin/all": "all_operations"}

    def vendor_image(name, contents, llndk_list=llndk):
        listed = {"system/etc/llndk.libraries.txt": llndk_list} if llndk_list else {}
        return image(name, dict(vendor, **listed, **contents), baseline=None)

    refused = r": the vendor namespace cannot load %s from %s \(%s\): the loader refuses it"
    run.check("a vendor replacement NEEDing an LLNDK library of the system partition", 0,
              [files["log_needing_library"], vendor_image("llndk", {
                      "system/lib64/liblog.so": "log_dependency"})],
              [r"^image root \S+: partitions vendor, system$", summary(1, 1, 0)],
              ["vendor namespace", "lists no LLNDK"])
    run.check("a vendor replacement NEEDing a system library that is not LLNDK", 1,
              [files["android_needing_library"], vendor_image("not_llndk", {
                      "system/lib64/libandroid.so": "android_dependency"})],
              [refused % (r"libandroid\.so", "system/lib64", "not an LLNDK library")])
    run.check("a library the vendor namespace cannot load that the copy NEEDs too is a note", 0,
              [files["android_needing_library"], vendor_image("copy_not_llndk", {
                      "vendor/lib64/" + SONAME: "android_needing_library",
                      "system/lib64/libandroid.so": "android_dependency"})],
              [r"^note: \S+: the vendor namespace cannot load libandroid\.so from system/lib64 "
               r"\(not an LLNDK library\); the image's copy needs it too$"])
    run.check("with no LLNDK list, the whole image is searched, and a note says so", 0,
              [files["android_needing_library"], vendor_image("no_llndk_list", {
                      "system/lib64/libandroid.so": "android_dependency"}, llndk_list=None)],
              [r"^note: \S+ lists no LLNDK libraries \(system/etc/llndk.libraries.txt\)"],
              ["vendor namespace cannot"])
    run.check("a vendor replacement NEEDing a library of vendor/lib64/hw", 0,
              [files["camera_hw_needing_library"], vendor_image("hw", {
                      "vendor/lib64/hw/libcamera_hw.so": "camera_hw_dependency"})],
              [summary(1, 1, 0)], ["vendor namespace"])
    run.check("a vendor replacement NEEDing a library of the product partition", 1,
              [files["camera_hw_needing_library"], vendor_image("product", {
                      "product/lib64/libcamera_hw.so": "camera_hw_dependency"})],
              [refused % (r"libcamera_hw\.so", "product/lib64", "not a folder it searches")])
    arm32_vendor = arm32_vendor_fixtures(files, os.path.join(work, "arm32_vendor_build"))
    optional("a 32-bit vendor replacement NEEDing a library of vendor/lib/hw", arm32_vendor,
             lambda built: (0, [built[SONAME], run.image("arm32_vendor", {
                     "vendor/lib/" + SONAME: built[SONAME],
                     "vendor/lib/hw/libcamera_hw.so": built["libcamera_hw.so"],
                     "vendor/lib/libarm32_caller.so": built["libarm32_caller.so"],
                     "system/etc/llndk.libraries.txt": llndk})],
                     [summary(1, 1, 0)], ["vendor namespace"]))
    libc = c_library_like(library)
    bionic = "apex/com.android.runtime/lib64/bionic/"
    optional("an absolute link is resolved inside the image root", libc, lambda libc: (
            0, [library, vendor_image("libc_link", dict({
                    "system/lib64/libc.so.6": link("/" + bionic + "libc.so.6")},
                    **{bionic + name: path for (name, path) in libc.items()}))],
            [r"^image root \S+: partitions vendor, system, apex$", summary(1, 1, 0)],
            ["symbolic link to nothing", r"not under the PATHs, so not checked: .*libc\.so\.6",
             "left to libraries not under"]))

    # The loader agrees: the image as the tool saw it, and again with LIBRARY in the copy's
    # place, where each caller is loaded for real by glibc's loader with everything bound at
    # load; only for rules glibc shares with bionic.
    for (title, status_wanted, replacement, contents, baseline, callers) in [
            ("every operation", 0, library, {"bin/all": "all_operations"}, copy,
             ["bin/all"]),
            ("an operation the copy has", 1, library,
             {"lib64/missing.so": "missing_operation"}, copy, ["lib64/missing.so"]),
            ("a weak reference", 0, library, {"lib64/weak.so": "weak_operation"}, copy,
             ["lib64/weak.so"]),
            ("a version the replacement lacks", 1, files["version_2_library"], versioned,
             versioned_copy, ["lib64/versioned.so"]),
            ("the sink with C linkage", 1, library, {"bin/all": "all_operations"},
             dict(copy, **{"lib64/" + SINK: "c_linkage_sink"}), ["bin/all"]),
            ("a caller through another library", 1, files["hidden_library"], indirect, copy,
             ["bin/indirect"])]:
        name = "agrees_" + re.sub(r"\W+", "_", title)
        before = image(name, contents, baseline=baseline)
        after = image(name + "_replaced", dict(contents, **{"lib64/" + SONAME: replacement}),
                      baseline=baseline)
        status = subprocess.run([sys.executable, run.tool, replacement, before],
                                stdout=subprocess.DEVNULL).returncode
        loaded = all(loads(files, os.path.join(after, c), after) for c in callers)
        run.expect("the loader agrees: %s" % title, (status, loaded),
                   (status_wanted, status_wanted == 0))

    # Usage.
    for (title, arguments, line) in [
            ("no arguments", [], "^usage:"),
            ("no PATH", [library], "^usage:"),
            ("a page size that is no number", ["--page-size", "16k", library, every],
             "--page-size needs"),
            ("a page size of 0", ["--page-size", "0", library, every], "--page-size needs"),
            ("a library that does not exist", [os.path.join(work, "none.so"), every],
             "cannot read"),
            ("a library that is not ELF", [os.path.join(HERE, "CMakeLists.txt"), every],
             "cannot read"),
            ("an executable is not a library", [files["all_operations"], every],
             "is not a shared library"),
            ("a path that does not exist", [library, os.path.join(work, "none")],
             "no such file")]:
        run.check("usage: " + title, 2, arguments, [line])

    for title in skipped:
        print("skipped: %s" % title)
    print("check_callers: %d passed, %d failed" % (run.passed, run.failures))
    return 1 if run.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
