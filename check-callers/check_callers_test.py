#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Runs check-callers over images assembled from fixture callers and checks each
case's exit status and findings.

    check_callers_test.py tool=PATH work=DIR library=PATH NAME=PATH... [other-kind-clang=CC |
                          other-kind-gcc=CC]

The NAME=PATH pairs are the fixtures CMake built (CMakeLists.txt names them); other-kind-*
is a compiler for a 32-bit Arm caller (or one for another machine), built here.
"""

import os
import re
import shutil
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")
SONAME = "libzorcam_custom.logmanager.so"
FATAL = "_ZN5ZIZuz16CustomLogManager17onLogDetailsFatalEPKcS2_S2_"
WARNING = "_ZN5ZIZuz16CustomLogManager19onLogDetailsWarningEPKcS2_S2_"
DEBUG = "_ZN5ZIZuz16CustomLogManager17onLogDetailsDebugEPKcS2_S2_"


def strip_section_headers(source, target):
    """A copy of source as llvm-objcopy --strip-sections leaves it: no section-header table,
    and nothing past the end of the last segment's contents."""
    with open(source, "rb") as f:
        data = bytearray(f.read())
    is64 = data[4] == 2
    order = "<" if data[5] == 1 else ">"
    if is64:
        (phoff,) = struct.unpack_from(order + "Q", data, 32)
        (phentsize, phnum) = struct.unpack_from(order + "HH", data, 54)
        struct.pack_into(order + "Q", data, 40, 0)  # e_shoff
        struct.pack_into(order + "HHH", data, 58, 0, 0, 0)  # e_shentsize, e_shnum, e_shstrndx
    else:
        (phoff,) = struct.unpack_from(order + "I", data, 28)
        (phentsize, phnum) = struct.unpack_from(order + "HH", data, 42)
        struct.pack_into(order + "I", data, 32, 0)
        struct.pack_into(order + "HHH", data, 46, 0, 0, 0)
    # p_offset and p_filesz of each program header.
    (offset_at, filesz_at, word) = (8, 32, "Q") if is64 else (4, 16, "I")
    end = 0
    for index in range(phnum):
        at = phoff + index * phentsize
        (offset,) = struct.unpack_from(order + word, data, at + offset_at)
        (filesz,) = struct.unpack_from(order + word, data, at + filesz_at)
        end = max(end, offset + filesz)
    with open(target, "wb") as f:
        f.write(data[:end])


def truncated(source, target, size=1024):
    """The first bytes of source: its ELF magic and program headers, not its dynamic section."""
    with open(source, "rb") as f:
        data = f.read(size)
    with open(target, "wb") as f:
        f.write(data)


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
        subprocess.run(["rm", "-rf", self.work], check=True)  # shutil.rmtree recurses
        os.makedirs(self.work)

    def image(self, name, contents):
        """An image folder: {relative path: fixture name, or a function writing the file}."""
        root = os.path.join(self.work, name)
        for (relative, source) in contents.items():
            target = os.path.join(root, relative)
            make_folders(os.path.dirname(target))
            if callable(source):
                source(target)
            else:
                shutil.copy(self.files[source], target)
        return root

    def check(self, title, status, arguments, must=(), must_not=()):
        """Runs the tool; its exit status must be status, and its output (stdout and stderr)
        must match each pattern of must and none of must_not."""
        result = subprocess.run([sys.executable, self.tool] + arguments, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, env=dict(os.environ, LC_ALL="C.UTF-8"))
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
            print("ok: %s" % title)


def undefined(caller, symbol, version=None):
    """The finding for a symbol no library of the caller defines."""
    label = re.escape(symbol + ("@" + version if version else ""))
    return r"%s: undefined symbol %s is defined neither by %s" % (
            re.escape(os.path.basename(caller)), label, re.escape(SONAME))


def summary(callers, satisfied, unsatisfied, other_kind=0, unreadable=0):
    return (r"^%d caller\(s\) of \S+: %d satisfied, %d not satisfied; %d of another kind; "
            r"%d unreadable$" % (callers, satisfied, unsatisfied, other_kind, unreadable))


def build_other_kind_caller(files, folder):
    """A 32-bit Arm caller (or one for another machine) and its stub library in folder/lib;
    the caller's path, or None."""
    if "other-kind-clang" in files:
        compiler = [files["other-kind-clang"], "--target=armv7a-linux-gnueabihf",
                    "-fuse-ld=lld"]
    elif "other-kind-gcc" in files:
        compiler = [files["other-kind-gcc"]]
    else:
        return None
    lib = os.path.join(folder, "lib")
    os.makedirs(lib, exist_ok=True)
    stub = os.path.join(lib, SONAME)
    caller = os.path.join(lib, "libarm32_caller.so")
    flags = ["-shared", "-fPIC", "-nostdlib"]
    subprocess.run(compiler + flags + ["-Wl,-soname," + SONAME, "-o", stub,
                                       os.path.join(FIXTURES, "arm32_library.c")], check=True)
    subprocess.run(compiler + flags + ["-o", caller, os.path.join(FIXTURES, "arm32_caller.c"), stub],
                   check=True)
    return caller


def main(argv):
    files = dict(argument.split("=", 1) for argument in argv[1:])
    run = Runner(files)
    library = files["library"]
    missing = files["missing_operation"]
    versioned = files["versioned_caller"]

    # Symbols: the operations a caller binds, found in LIBRARY or another library it needs.
    run.check("a caller of every operation is satisfied", 0,
              [library, run.image("every", {"bin/all": "all_operations"})],
              [summary(1, 1, 0)])
    image = run.image("missing", {"bin/all": "all_operations",
                                  "lib64/" + os.path.basename(missing): "missing_operation"})
    run.check("an operation the library lacks fails that caller alone", 1, [library, image],
              [undefined(missing, FATAL), summary(2, 1, 1)], [r"^\S*all: "])
    image = run.image("hidden", {
            "bin/all": "all_operations",
            "lib64/" + os.path.basename(missing): "missing_operation",
            "lib64/" + os.path.basename(files["extras_caller"]): "extras_caller",
            "lib64/libzorcam_custom.extras.so": "extras_library"})
    run.check("a replacement exporting none of the operations fails every caller", 1,
              [files["hidden_library"], image], [undefined("all", DEBUG), summary(3, 0, 3)])
    run.check("a weak reference to a missing operation is a note", 0,
              [library, run.image("weak", {"lib64/weak.so": "weak_operation"})],
              [r"^note: \S*weak.so: weak undefined symbol %s is defined nowhere" % FATAL,
               summary(1, 1, 0)])
    extras = {"lib64/extras_caller.so": "extras_caller",
              "lib64/libzorcam_custom.extras.so": "extras_library"}
    run.check("another library of the namespace that the caller needs defines its symbol", 0,
              [library, run.image("extras", extras)], [summary(1, 1, 0)], ["flushDetails"])
    del extras["lib64/libzorcam_custom.extras.so"]
    run.check("... and without it in the image, the namespace's symbol is missing", 1,
              [library, run.image("extras_absent", extras)],
              [undefined("extras_caller.so", "_ZN5ZIZuz15CustomLogExtras12flushDetailsEv"),
               r"^note: not under the PATHs, so not checked: .*libzorcam_custom\.extras\.so"])

    # Versions, as bionic matches them.
    image = run.image("versioned", {"lib64/versioned.so": "versioned_caller"})
    run.check("a version need against the unversioned library is a note", 0, [library, image],
              [r"^note: \S*versioned.so needs version ZORCAM_1.0 of %s, which defines no "
               r"versions" % re.escape(SONAME), summary(1, 1, 0)])
    run.check("a version need that the library defines is satisfied", 0,
              [files["versioned_library"], image], [summary(1, 1, 0)], ["^note: .*version"])
    run.check("a versioned library without the needed version fails the caller", 1,
              [files["version_2_library"], image],
              [undefined("versioned.so", WARNING, "ZORCAM_1.0") + r".* has it at ZORCAM_2.0"])
    run.check("a symbol defined at another version than the one needed fails the caller", 1,
              [files["warning_moved_library"], image],
              [undefined("versioned.so", WARNING, "ZORCAM_1.0") + r".* has it at ZORCAM_2.0"])

    # Read as the loader reads: through the program headers.
    name = "lib64/" + os.path.basename(missing)
    image = run.image("stripped", {name: lambda target: strip_section_headers(missing, target)})
    run.check("a caller without section headers gives the same finding", 1, [library, image],
              [undefined(missing, FATAL), summary(1, 0, 1)])

    # Files that are not callers, or cannot be read.
    image = run.image("other_kind", {"lib64/all": "all_operations"})
    other_kind = build_other_kind_caller(files, image)
    if other_kind:
        run.check("a caller of another class or machine is counted apart", 0, [library, image],
                  [r"^note: \S*libarm32_caller.so is ELF(32|64) .*: it does not load this file",
                   summary(1, 1, 0, other_kind=1)])
    else:
        print("skipped: no clang with lld and no cross compiler, so no caller of another kind")
    contents = {"bin/all": "all_operations",
                "bin/truncated": lambda target: truncated(files["all_operations"], target)}
    if os.geteuid() != 0:  # root reads the file whatever its mode
        contents["bin/locked"] = "all_operations"
    image = run.image("unreadable", contents)
    if os.geteuid() != 0:
        os.chmod(os.path.join(image, "bin", "locked"), 0)
    run.check("a file with the ELF magic that cannot be read makes the answer incomplete", 2,
              [library, image], [r"^\S*truncated: unreadable: ELF file that cannot be parsed"] +
              ([r"^\S*locked: unreadable: Permission denied"] if os.geteuid() != 0 else []))
    image = run.image("odd", {
            "lib64/" + "d/" * 1200 + "deep.so": "missing_operation",
            "lib64/caller-\udcff.so": "missing_operation"})
    os.symlink("caller-\udcff.so", os.path.join(image, "lib64", "link.so"))
    os.symlink("lib64", os.path.join(image, "lib64-link"))
    run.check("a deep tree, a name invalid in the locale, symlinks: each caller once", 1,
              [library, image],
              [r"^\S*/deep.so: undefined symbol", r"^\S*caller-\\xff.so: undefined symbol",
               summary(2, 0, 2)])

    # LIBRARY itself.
    renamed = os.path.join(run.work, "libzorcam_renamed.so")
    shutil.copy(library, renamed)
    run.check("a library whose SONAME is not its file name fails", 1,
              [renamed, run.image("renamed", {"bin/all": "all_operations"})],
              [r"libzorcam_renamed.so: SONAME is '%s', not its file name" % re.escape(SONAME)])
    image = run.image("image_copy", {"lib64/" + SONAME: "image_copy",
                                     "lib64/c_function.so": "c_function_caller"})
    run.check("a C function of the image's copy that the library lacks fails its caller", 1,
              [library, image], [undefined("c_function.so", "zorcam_flush_details")])

    # Usage.
    every = run.image("usage", {"bin/all": "all_operations"})
    run.check("no arguments is a usage error", 2, [], ["^usage:"])
    run.check("a library that does not exist", 2, [os.path.join(run.work, "none.so"), every],
              ["cannot read"])
    run.check("a library that is not ELF", 2, [os.path.join(HERE, "CMakeLists.txt"), every],
              ["cannot read"])
    run.check("an executable is not a library", 2, [files["all_operations"], every],
              ["is not a shared library"])
    run.check("a path that does not exist", 2, [library, os.path.join(run.work, "none")],
              ["no such file"])
    return 1 if run.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
