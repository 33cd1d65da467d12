#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Builds old and new image roots from libraries made with the host's cc and copies of them
changed with strip, objcopy and zorcam_elf.patch, matches them with zorcam_callers.update, and
checks what it gives: a row a case.

    update_test.py [--only=ROW[CASE]] [--list] WORK

Exit status 1 when a row fails, 77 when cc, strip or objcopy is not installed.
"""

import json
import os
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True
from zorcam_callers import update  # noqa: E402
from zorcam_elf import patch as elf_patch  # noqa: E402
from zorcam_elf import rows  # noqa: E402
import zorcam_elf as elf  # noqa: E402

TOOLS = {"cc": "gcc", "strip": "binutils", "objcopy": "binutils"}
SOURCE = r"""
__attribute__((noinline)) int zorcam_update_helper(int x) { return x * 3; }
const char *zorcam_update_name(void) { return "update-%s"; }
int zorcam_update_value(int x) { return zorcam_update_helper(x) + 1; }
"""
LIB = "vendor/lib64/libupdate.so"


def build(folder):
    """{name: path} of the libraries every row draws on: a build with debug information, the
    same with less in the parts the loader does not read, and copies changed where it does."""
    def path(name):
        return os.path.join(folder, name + ".so")

    def run(*args):
        subprocess.run(args, check=True)

    for name in ("base", "other"):
        with open(os.path.join(folder, name + ".c"), "w") as f:
            f.write(SOURCE % name)
        run("cc", "-shared", "-fPIC", "-g", "-O1", "-o", path(name),
            os.path.join(folder, name + ".c"))
    base = path("base")
    run("strip", "--strip-all", "-o", path("stripped"), base)
    run("strip", "--strip-debug", "-o", path("no_debug"), base)
    run("objcopy", "--remove-section=.comment", base, path("no_comment"))
    run("objcopy", "--strip-symbol=zorcam_update_helper", base, path("no_symtab_entry"))
    with elf.ElfFile(base) as f:
        sections = {s.name: s for s in f.sections()}
        rodata = f.read(sections[".rodata"].offset, sections[".rodata"].size)
        dynamic_size = sections[".dynamic"].size
        dynstr_size = sections[".dynstr"].size
        text_load = next(i for (i, s) in enumerate(f.segments)
                         if s.type == elf.PT_LOAD and s.flags & elf.PF_X)
        note = next(i for (i, s) in enumerate(f.segments) if s.type == update.PT_NOTE)
    comment = sections[".comment"].offset
    at = sections[".rodata"].offset + rodata.index(b"update-base")
    flip(base, path("load_byte"), at)
    flip(base, path("comment_byte"), comment)
    elf_patch.patch_segment(base, path("p_flags"), text_load, flags=elf.PF_R | elf.PF_X |
                            elf.PF_W)
    elf_patch.patch_section(base, path("dynamic_size"), ".dynamic", size=dynamic_size - 16)
    elf_patch.patch_section(base, path("dynstr_size"), ".dynstr", size=dynstr_size - 1)
    elf_patch.patch_section(base, path("dynstr_type"), ".dynstr", type=1)  # SHT_PROGBITS
    elf_patch.patch_section(base, path("dynamic_offset"), ".dynamic",
                            offset=sections[".dynamic"].offset + 16)
    elf_patch.patch_section(base, path("dynamic_link"), ".dynamic",
                            link=list(sections).index(".shstrtab"))
    elf_patch.patch_header(base, path("no_shstrndx"), shstrndx=0)
    # Copies bionic refuses before it reads a section header, of the build and of the copy
    # whose .dynamic header differs: refused alike. With e_shnum 0 the count is left in
    # section 0's sh_size, as a file of more than 0xff00 sections has it; bionic reads
    # neither.
    for (src, prefix) in ((base, ""), (path("dynamic_size"), "dynamic_size_")):
        with elf.ElfFile(src) as f:
            (count, shoff) = (f.raw_header.shnum, f.raw_header.shoff)
        elf_patch.patch_section(src, path(prefix + "no_shnum"), 0, size=count)
        elf_patch.patch_header(path(prefix + "no_shnum"), path(prefix + "no_shnum"), shnum=0)
        elf_patch.patch_header(src, path(prefix + "shentsize"), shentsize=65)
        elf_patch.patch_header(src, path(prefix + "shoff_unaligned"), shoff=shoff + 4)
    # PT_NOTE moved onto .comment, outside the load segments, which bionic reads there; and
    # the same with a byte of it changed.
    elf_patch.patch_segment(base, path("note_on_comment"), note, offset=comment)
    flip(path("note_on_comment"), path("note_byte"), comment)
    # ELF files the reader cannot parse: the magic, then an unknown class.
    for (name, tail) in (("unparsable", b"\x09" * 60), ("unparsable_other", b"\x09" * 61)):
        with open(path(name), "wb") as f:
            f.write(b"\x7fELF" + tail)
    libraries = {name[:-3]: os.path.join(folder, name) for name in os.listdir(folder)
                 if name.endswith(".so")}
    with open(base, "rb") as f:
        built = f.read()
    for name in ("stripped", "no_debug", "no_comment", "comment_byte", "no_symtab_entry"):
        with open(libraries[name], "rb") as f:
            assert f.read() != built, "%s: the same bytes as the build it was made from" % name
    return libraries


def flip(src, dst, offset):
    with open(src, "rb") as f:
        data = bytearray(f.read())
    data[offset] ^= 0xFF
    with open(dst, "wb") as f:
        f.write(data)


class Row:
    def __init__(self, folder, libraries):
        self.folder, self.libraries = folder, libraries
        self.old = os.path.join(folder, "old")
        self.new = os.path.join(folder, "new")
        for root in (self.old, self.new):
            os.makedirs(os.path.join(root, "vendor"))

    def put(self, root, files):
        """files: {device path: what}: a library's name, "text:..." for a file of that text,
        "link:TARGET" for a link."""
        for (device, what) in files.items():
            path = os.path.join(root, device)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if what.startswith("link:"):
                os.symlink(what[len("link:"):], path)
            elif what.startswith("text:"):
                with open(path, "w") as f:
                    f.write(what[len("text:"):])
            else:
                shutil.copyfile(self.libraries[what], path)

    def match(self, old, new, whole=()):
        self.put(self.old, old)
        self.put(self.new, new)
        return update.match(self.new, self.old, whole)


def summary(changes):
    """The changes as device paths by list, each list in its order; and the unchanged count."""
    found = {name: [c.device_path for c in getattr(changes, name)]
             for name in ("replaced", "added", "removed", "llndk_lists")}
    found = {name: paths for (name, paths) in found.items() if paths}
    found["unchanged"] = changes.unchanged
    return found


def check(changes, expected):
    got = summary(changes)
    expected = dict(expected, unchanged=expected.get("unchanged", 0))
    assert got == expected, "got %s, expected %s" % (got, expected)


def case(old, new, expected, whole=()):
    def row(r):
        check(r.match(old, new, whole), expected)
    return row


LLNDK = "system/etc/llndk.libraries.txt"
VNDK_LLNDK = "apex/com.android.vndk.v34/etc/llndk.libraries.34.txt"
# (name, old files, new files, expected, whole): one case a clause of the matching rules.
CASES = [
    ("same_bytes", {LIB: "base"}, {LIB: "base"}, {"unchanged": 1}),
    # Same bytes are unchanged before the loader view is read: this one cannot be parsed.
    ("same_bytes_unparsable", {LIB: "unparsable"}, {LIB: "unparsable"}, {"unchanged": 1}),
    ("unparsable_is_changed", {LIB: "unparsable"}, {LIB: "unparsable_other"},
     {"replaced": ["/" + LIB]}),
    ("stripped", {LIB: "base"}, {LIB: "stripped"}, {"unchanged": 1}),
    ("debug_only", {LIB: "base"}, {LIB: "no_debug"}, {"unchanged": 1}),
    ("comment_removed", {LIB: "base"}, {LIB: "no_comment"}, {"unchanged": 1}),
    ("comment_byte", {LIB: "base"}, {LIB: "comment_byte"}, {"unchanged": 1}),
    ("symtab_entry", {LIB: "base"}, {LIB: "no_symtab_entry"}, {"unchanged": 1}),
    ("load_segment_byte", {LIB: "base"}, {LIB: "load_byte"}, {"replaced": ["/" + LIB]}),
    ("p_flags", {LIB: "base"}, {LIB: "p_flags"}, {"replaced": ["/" + LIB]}),
    ("dynamic_section_size", {LIB: "base"}, {LIB: "dynamic_size"}, {"replaced": ["/" + LIB]}),
    ("dynstr_section_size", {LIB: "base"}, {LIB: "dynstr_size"}, {"replaced": ["/" + LIB]}),
    ("dynstr_section_type", {LIB: "base"}, {LIB: "dynstr_type"}, {"replaced": ["/" + LIB]}),
    ("dynamic_section_offset", {LIB: "base"}, {LIB: "dynamic_offset"},
     {"replaced": ["/" + LIB]}),
    ("dynamic_section_link", {LIB: "base"}, {LIB: "dynamic_link"}, {"replaced": ["/" + LIB]}),
    ("no_shstrndx", {LIB: "base"}, {LIB: "no_shstrndx"}, {"replaced": ["/" + LIB]}),
    ("no_shnum", {LIB: "no_shnum"}, {LIB: "dynamic_size_no_shnum"}, {"unchanged": 1}),
    ("shentsize", {LIB: "shentsize"}, {LIB: "dynamic_size_shentsize"}, {"unchanged": 1}),
    ("shoff_unaligned", {LIB: "shoff_unaligned"}, {LIB: "dynamic_size_shoff_unaligned"},
     {"unchanged": 1}),
    ("note_outside_loads", {LIB: "note_on_comment"}, {LIB: "note_byte"},
     {"replaced": ["/" + LIB]}),
    ("another_library", {LIB: "base"}, {LIB: "other"}, {"replaced": ["/" + LIB]}),
    # Additions, in device path order: a folder's files by component, not by the path's text.
    ("added_in_order", {}, {"vendor/lib64/libb.so": "base", "vendor/lib64-x/liba.so": "base",
                            "vendor/lib64/liba.so": "other", "odm/bin/x": "base",
                            "vendor/etc/notes.txt": "text:not read"},
     {"added": ["/odm/bin/x", "/vendor/lib64/liba.so", "/vendor/lib64/libb.so",
                "/vendor/lib64-x/liba.so"]}),
    # What NEW lacks is removed only from a partition it holds whole, and only what the tool
    # reads: ELF files and links, not other files.
    ("lacking_not_whole", {"vendor/lib64/libold.so": "base", LIB: "base"}, {LIB: "base"},
     {"unchanged": 1}),
    ("removed_when_whole", {"vendor/lib64/libold.so": "base", "vendor/lib64/libl.so":
                            "link:libold.so", "vendor/etc/a.xml": "text:x",
                            "system/lib64/libs.so": "base", LIB: "base"},
     {LIB: "base"}, {"removed": ["/vendor/lib64/libl.so", "/vendor/lib64/libold.so"],
                     "unchanged": 1}, ("vendor",)),
    ("other_kind_in_place", {LIB: "base", "vendor/lib64/libl.so": "link:libupdate.so"},
     {LIB: "text:no longer a library", "vendor/lib64/libl.so": "text:nor this"},
     {"removed": ["/vendor/lib64/libl.so", "/" + LIB]}),
    ("other_files_not_matched", {"vendor/etc/a.xml": "text:old"},
     {"vendor/etc/a.xml": "text:new"}, {}),
    # A link by its path and target, read lexically: another spelling of the same target is
    # unchanged; a link in place of a file, or a file in place of a link, is a change.
    ("links", {"vendor/lib64/same.so": "link:libupdate.so",
               "vendor/lib64/spelled.so": "link:/vendor/lib64/libupdate.so",
               "vendor/lib64/moved.so": "link:libupdate.so",
               "vendor/lib64/was_file.so": "base", "vendor/lib64/was_link.so": "link:x.so",
               LIB: "base"},
     {"vendor/lib64/same.so": "link:libupdate.so",
      "vendor/lib64/spelled.so": "link:../lib64/./libupdate.so",
      "vendor/lib64/moved.so": "link:libother.so",
      "vendor/lib64/was_file.so": "link:libupdate.so", "vendor/lib64/was_link.so": "base",
      "vendor/lib64/new.so": "link:libupdate.so", LIB: "base"},
     {"replaced": ["/vendor/lib64/moved.so", "/vendor/lib64/was_file.so",
                   "/vendor/lib64/was_link.so"],
      "added": ["/vendor/lib64/new.so"], "unchanged": 3}),
    # The lists by the names they give: a comment or the order is no change.
    ("llndk_lists", {LLNDK: "text:libc.so\nlibm.so\n", VNDK_LLNDK: "text:libc.so\n"},
     {LLNDK: "text:# the list\nlibm.so\nlibc.so\n", VNDK_LLNDK: "text:libc.so\nliblog.so\n"},
     {"llndk_lists": ["/" + VNDK_LLNDK], "unchanged": 1}),
]


def row_llndk_names(r):
    """A list's change names the names it adds and drops; a list gone from a whole system
    partition is one too."""
    changes = r.match({LLNDK: "text:libc.so\nlibdl.so\n", "system/etc/other.txt": "text:x"},
                      {LLNDK: "text:libc.so\nliblog.so\n"})
    [change] = changes.llndk_lists
    assert (change.added_names, change.removed_names) == (("liblog.so",), ("libdl.so",)), change
    os.unlink(os.path.join(r.new, LLNDK))
    changes = update.match(r.new, r.old, whole=("system",))
    [change] = changes.llndk_lists
    assert (change.new, change.removed_names) == (None, ("libc.so", "libdl.so")), change


def row_records(r):
    """The records name both files; to_json gives every list, names that are not UTF-8
    escaped."""
    odd = os.fsdecode(b"vendor/lib64/lib\xff.so")
    changes = r.match({LIB: "base", "vendor/lib64/libgone.so": "base"},
                      {LIB: "load_byte", odd: "base"}, whole=("vendor",))
    [replaced] = changes.replaced
    assert (replaced.new, replaced.old, replaced.kind) == (
            os.path.join(r.new, LIB), os.path.join(r.old, LIB), "elf"), replaced
    document = json.loads(json.dumps(changes.to_json()))
    assert document == {
        "replaced": [{"device_path": "/" + LIB, "kind": "elf", "new": os.path.join(r.new, LIB),
                      "old": os.path.join(r.old, LIB), "why": "what the loader reads differs"}],
        "added": [{"device_path": "/vendor/lib64/lib\\xff.so", "kind": "elf",
                   "new": os.path.join(r.new, "vendor/lib64/lib\\xff.so"),
                   "why": "a new file"}],
        "removed": [{"device_path": "/vendor/lib64/libgone.so", "kind": "elf",
                     "old": os.path.join(r.old, "vendor/lib64/libgone.so"),
                     "why": "not in the whole partition"}],
        "unchanged": 0, "llndk_lists": []}, document
    assert update.match(r.old, r.old).nothing_changed


def row_old_partition_behind_link(r):
    """The old image's vendor folder a link to system/vendor, as on a device without a vendor
    partition: its files are matched, and removed, by their /vendor paths."""
    os.rmdir(os.path.join(r.old, "vendor"))
    os.symlink("system/vendor", os.path.join(r.old, "vendor"))
    changes = r.match({"system/vendor/lib64/libold.so": "base",
                       "system/vendor/lib64/libupdate.so": "base"}, {LIB: "base"},
                      whole=("vendor",))
    assert summary(changes) == {"removed": ["/vendor/lib64/libold.so"], "unchanged": 1}, \
        summary(changes)


def row_whole_needs_its_folder(r, case):
    """A partition held whole needs its folder in NEW: none, or a link in its place."""
    (folder,) = case
    os.symlink("vendor", os.path.join(r.new, "odm"))
    try:
        update.match(r.new, r.old, whole=(folder,))
    except ValueError as error:
        assert str(error).endswith("holds no %s/ folder" % folder), error
    else:
        raise AssertionError("whole=%s without the folder was taken" % folder)


def deep(root, depth):
    """A folder depth levels below root/vendor, made one level at a time (os.makedirs
    recurses)."""
    path = os.path.join(root, "vendor")
    for _ in range(depth):
        path = os.path.join(path, "d")
        os.mkdir(path)
    return os.path.relpath(path, root)


def row_deep_tree(r):
    """Deeper than Python's recursion limit, in NEW and in the old image's whole partition."""
    depth = sys.getrecursionlimit() + 100
    (new_folder, old_folder) = (deep(r.new, depth), deep(r.old, depth))
    changes = r.match({old_folder + "/liba.so": "base", old_folder + "/libgone.so": "base"},
                      {new_folder + "/liba.so": "load_byte"}, whole=("vendor",))
    assert summary(changes) == {"replaced": ["/%s/liba.so" % new_folder],
                                "removed": ["/%s/libgone.so" % new_folder],
                                "unchanged": 0}, summary(changes)


def row_links_out_of_root(r):
    """No link is followed out of a root: NEW's linked folder is a link, not its files; the
    old image's linked folder is resolved inside its root, where it holds nothing."""
    outside = os.path.join(r.folder, "outside")
    r.put(outside, {"liba.so": "base", "lib64/libb.so": "base"})
    changes = r.match({"vendor/hw": "link:" + outside, "vendor/up": "link:../../.."},
                      {"vendor/lib64": "link:" + outside + "/lib64",
                       "vendor/up": "link:../../..", "vendor/hw/liba.so": "base",
                       "vendor/odd/x.so": "link:../../../../outside/liba.so"})
    assert summary(changes) == {"added": ["/vendor/hw/liba.so", "/vendor/lib64",
                                          "/vendor/odd/x.so"], "unchanged": 1}, summary(changes)


ROWS = [(name, case(*fields)) for (name, *fields) in CASES] + [
    ("llndk_names", row_llndk_names),
    ("records", row_records),
    ("old_partition_behind_link", row_old_partition_behind_link),
    rows.Row("whole_needs_its_folder", row_whole_needs_its_folder, [("system",), ("odm",)]),
    ("deep_tree", row_deep_tree),
    ("links_out_of_root", row_links_out_of_root),
]


def main(argv):
    (only, argv, answered) = rows.command_line("update_test.py", ROWS, argv)
    if answered is not None:
        return answered
    if len(argv) != 2:
        print("usage: update_test.py [--only=ROW[CASE]] [--list] WORK", file=sys.stderr)
        return 2
    missing = ["%s (Debian package %s)" % item for item in TOOLS.items()
               if not shutil.which(item[0])]
    if missing:
        print("skipped: needs %s" % ", ".join(missing))
        return 77
    work = os.path.abspath(argv[1])
    if os.path.lexists(work):
        rows.remove(work)
    os.makedirs(os.path.join(work, "libraries"))
    libraries = build(os.path.join(work, "libraries"))

    def start(name):
        return Row(os.path.join(work, name), libraries)

    def finish(name):
        if os.path.lexists(os.path.join(work, name)):
            rows.remove(os.path.join(work, name))

    return rows.run_table("updates", ROWS, only, start, finish, work)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
