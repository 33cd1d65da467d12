#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Builds partition images from small trees with Debian's own writers (mke2fs -d, img2simg,
mkfs.erofs, zipfile for APEXes), reads them with zorcam_callers.image_files, and checks the
root against the trees: a row a case.

    images_test.py [--only=ROW[CASE]] [--list] WORK

Exit status 1 when a row fails, 77 when a writer or reader it needs is not installed.
"""

import contextlib
import io
import json
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

sys.dont_write_bytecode = True
# The child interpreters (python3 -c) import the package from this folder too.
HERE = os.path.dirname(os.path.abspath(__file__))
os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [HERE, os.environ.get("PYTHONPATH")]))
from zorcam_callers import image_files  # noqa: E402
from zorcam_callers.image_files import common  # noqa: E402
from zorcam_callers.image_files import erofs as erofs_reader  # noqa: E402
from zorcam_callers.image_files import sparse as sparse_format  # noqa: E402
import lp_image  # noqa: E402
from zorcam_elf import rows  # noqa: E402

TOOLS = {"mke2fs": "e2fsprogs", "debugfs": "e2fsprogs", "img2simg": "android-sdk-libsparse-utils",
         "mkfs.erofs": "erofs-utils", "fsck.erofs": "erofs-utils", "dump.erofs": "erofs-utils"}
ELF_MAGIC = b"\x7fELF"
# What the check reads, whatever it holds, besides ELF files and links.
LISTS = re.compile(r"system/etc/llndk\.libraries\.txt|"
                   r"apex/com\.android\.vndk\.v[^/]*/etc/llndk\.libraries\.[^/]*\.txt")


def tool(name):
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")


def small_elf():
    """The bytes of a small ELF file of this machine."""
    for path in ("/usr/lib/x86_64-linux-gnu/libdl.so.2", "/lib/x86_64-linux-gnu/libdl.so.2",
                 "/usr/lib/aarch64-linux-gnu/libdl.so.2", "/bin/true", "/usr/bin/true",
                 os.path.realpath(sys.executable)):
        if os.path.isfile(path):
            with open(path, "rb") as f:
                data = f.read()
            if data.startswith(ELF_MAGIC):
                return data
    raise SystemExit("no ELF file found to copy")


ELF = small_elf()


def elf(tag):
    """An ELF file told apart from the others by what follows it."""
    return ELF + b"\0" + tag.encode()


class Link(str):
    pass


class HardLink(str):
    pass


FOLDER = object()


def build(folder, tree):
    """Writes a tree {path: bytes | Link(target) | HardLink(other path) | FOLDER}."""
    for (path, value) in tree.items():
        full = os.path.join(folder, path)
        os.makedirs(full if value is FOLDER else os.path.dirname(full), exist_ok=True)
        if isinstance(value, Link):
            os.symlink(value, full)
        elif isinstance(value, HardLink):
            os.link(os.path.join(folder, value), full)
        elif value is not FOLDER:
            with open(full, "wb") as f:
                f.write(value)
    return folder


def run(*args):
    subprocess.run([tool(args[0])] + list(args[1:]), check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def ext4(tree, image, *options):
    """An ext4 image of the tree, by mke2fs -d."""
    size = sum(len(v) for v in tree.values() if isinstance(v, bytes))
    source = build(image + ".tree", tree)
    open(image, "wb").close()  # else mke2fs says it creates it
    run("mke2fs", "-q", "-t", "ext4", *options, "-d", source, image, "%dk" % (size // 512 + 4096))
    shutil.rmtree(source)
    return image


def erofs(tree, image, *options):
    source = build(image + ".tree", tree)
    run("mkfs.erofs", "--quiet", *options, image, source)
    shutil.rmtree(source)
    return image


def sparse(make):
    """A writer of the Android sparse form of the image another writer makes."""
    def write(tree, image, *options):
        make(tree, image + ".raw", *options)
        run("img2simg", image + ".raw", image)
        os.unlink(image + ".raw")
        return image
    return write


def inline_ext4(tree, image):
    """ext4 with inline_data: small files kept in their inodes, as the platform can build."""
    return ext4(tree, image, "-O", "inline_data")


WRITERS = {"ext4": ext4, "sparse ext4": sparse(ext4), "erofs": erofs,
           "sparse erofs": sparse(erofs)}


def varint(value):
    out = b""
    while True:
        (value, low) = (value >> 7, value & 0x7F)
        out += bytes([low | (0x80 if value else 0)])
        if not value:
            return out


def manifest_pb(name, version):
    """apex_manifest.pb: field 1 the name, field 2 the version."""
    return b"\x0a" + varint(len(name)) + name.encode() + b"\x10" + varint(version)


def apex(payload, manifest=None, json_manifest=None):
    """The bytes of an APEX zip holding payload (image bytes, or None) and a manifest."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        if manifest is not None:
            z.writestr("apex_manifest.pb", manifest)
        if json_manifest is not None:
            z.writestr("apex_manifest.json", json.dumps(json_manifest))
        z.writestr("AndroidManifest.xml", b"<manifest/>", zipfile.ZIP_DEFLATED)
        if payload is not None:
            z.writestr("apex_payload.img", payload)
    return out.getvalue()


def capex(original):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        if original is not None:
            z.writestr("original_apex", original, zipfile.ZIP_DEFLATED)
        z.writestr("apex_pubkey", b"key")
    return out.getvalue()


def image_bytes(writer, tree, work, name):
    path = writer(tree, os.path.join(work, name))
    with open(path, "rb") as f:
        data = f.read()
    os.unlink(path)
    return data


def wanted(tree, mount):
    """What the root should hold of a tree mounted at mount: {device path: ("file", bytes)
    or ("link", target)}, ELF files, the LLNDK lists and links only."""
    found = {}
    for (path, value) in tree.items():
        device = mount + "/" + path if mount else path
        if isinstance(value, HardLink):
            value = tree[value]
        if isinstance(value, Link):
            found[device] = ("link", str(value))
        elif isinstance(value, bytes) and (value.startswith(ELF_MAGIC) or LISTS.fullmatch(device)):
            found[device] = ("file", value)
    return found


def held(root):
    """The files and links under root, as wanted() gives them."""
    found = {}
    for (folder, folders, files) in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root)
            if os.path.islink(path):
                found[relative] = ("link", os.readlink(path))
            elif name in files:
                with open(path, "rb") as f:
                    found[relative] = ("file", f.read())
    return found


def differences(got, expected):
    missing = sorted(set(expected) - set(got))
    extra = sorted(set(got) - set(expected))
    changed = sorted(p for p in set(got) & set(expected) if got[p] != expected[p])
    return "; ".join("%s: %s" % (what, ", ".join(paths[:6])) for (what, paths) in
                     (("missing", missing), ("extra", extra), ("changed", changed)) if paths)


class Row:
    """A row's folder, and a TMPDIR of its own, checked to be empty afterwards."""

    def __init__(self, folder):
        self.folder = folder
        self.tmp = os.path.join(folder, "tmp")
        os.makedirs(self.tmp)
        tempfile.tempdir = self.tmp

    def path(self, name):
        return os.path.join(self.folder, name)

    def read(self, files, names=None, **options):
        """ImageRoot over files: (held(root), partitions), its folder checked gone after."""
        with image_files.UnpackedImages(files, names, **options) as root:
            result = (held(root.root), root.partitions)
            assert os.path.isdir(root.root)
            self.inodes = {path: os.lstat(os.path.join(root.root, path)).st_ino
                           for (path, (kind, _)) in result[0].items() if kind == "file"}
        root.close()  # a second close does nothing
        self.check_no_temporary()
        return result

    def failure(self, files, names=None, **options):
        """The ImageError that reading files raises, checked to be one line."""
        try:
            with image_files.UnpackedImages(files, names, **options):
                pass
        except image_files.ImageError as error:
            message = str(error)
            assert "\n" not in message and message.isprintable(), repr(message)
            return message
        finally:
            self.check_no_temporary()
        raise AssertionError("read without an error")

    def check_no_temporary(self):
        left = os.listdir(self.tmp)
        assert not left, "left in TMPDIR: %s" % left


# The trees. Paths in a vendor image are below /vendor; in a system-as-root image, below /.
VENDOR = {
    "lib64/libfoo.so": elf("libfoo"),
    "lib64/hw/camera.default.so": elf("camera"),
    "bin/hw/service": elf("service"),
    "lib64/libfoo_link.so": Link("libfoo.so"),
    "lib64/libc.so": Link("/system/lib64/libc.so"),
    "lib64/far.so": Link("../" * 25 + "lib64/libfoo.so"),  # too long for the inode
    "lib64/same.so": HardLink("lib64/libfoo.so"),
    "lib64/librandom.so": ELF[:64] + random.Random(1).randbytes(100000),  # stored plain
    'lib64/odd "quoted" back\\slash.so': elf("odd"),
    "lib64/l\u00efb \u00e9.so": elf("latin"),
    "lib64/ spaced .so ": elf("spaced"),
    "lib64/short": ELF_MAGIC[:3],
    "etc/init/service.rc": b"service camera /vendor/bin/hw/service\n",
    "etc/llndk.libraries.txt": b"libc.so\n",  # a list only in /system
    "firmware/blob.bin": bytes(range(256)) * 256,
    "empty": FOLDER,
}
RUNTIME = {  # the runtime APEX's payload
    "lib64/bionic/libc.so": elf("bionic libc"),
    "bin/linker64": elf("linker"),
    "etc/notes.txt": b"not read\n",
}
VNDK = {  # the VNDK APEX's payload
    "etc/llndk.libraries.33.txt": b"libc.so\nlibm.so\n",
    "lib64/libvndk_thing.so": elf("vndk thing"),
}


def system_tree(work, as_root):
    """A system image's tree, with the runtime APEX (ext4 payload, .pb manifest) and the VNDK
    one as a .capex (EROFS payload, older .json manifest, named for another version)."""
    runtime = apex(image_bytes(ext4, RUNTIME, work, "runtime.img"),
                   manifest_pb("com.android.runtime", 1))
    vndk = capex(apex(image_bytes(erofs, VNDK, work, "vndk.img"),
                      json_manifest={"name": "com.android.vndk.v33", "version": 1}))
    tree = {
        "bin/app_process64": elf("app_process"),
        "lib64/libc.so": Link("/apex/com.android.runtime/lib64/bionic/libc.so"),
        "etc/llndk.libraries.txt": b"libc.so\nlibm.so\nliblog.so\n",
        "etc/hosts": b"127.0.0.1 localhost\n",
        "apex/com.android.runtime.apex": runtime,
        "apex/com.android.vndk.current.capex": vndk,
        "vendor": Link("/vendor"),
    }
    if not as_root:
        return tree
    tree = {"system/" + path: value for (path, value) in tree.items()}
    tree.update({"bin": Link("/system/bin"), "etc": Link("/system/etc"), "odm": FOLDER,
                 "apex": FOLDER, "vendor/stray.so": elf("hidden by the vendor mount")})
    return tree


def row_format(kind, writer=None):
    def row(r):
        image = (writer or WRITERS[kind])(VENDOR, r.path("vendor.img"))
        (got, partitions) = r.read([image])
        expected = wanted(VENDOR, "vendor")
        assert got == expected, differences(got, expected)
        assert partitions == [image_files.Partition("vendor", image, kind, "vendor")], partitions
        assert r.inodes["vendor/lib64/same.so"] == r.inodes["vendor/lib64/libfoo.so"], \
            "a hard link read as a second file"
    return row


def row_system(kind, as_root, writer=None):
    def row(r):
        work = r.path("build")
        os.makedirs(work)
        tree = system_tree(work, as_root)
        system = (writer or WRITERS[kind])(tree, r.path("system.img"))
        vendor = ext4(VENDOR, r.path("vendor.img"))
        (got, partitions) = r.read([system, vendor])
        expected = wanted(tree, "" if as_root else "system")
        if as_root:
            del expected["vendor/stray.so"]  # below the vendor image's mount point
        for (subtree, mount) in ((VENDOR, "vendor"), (RUNTIME, "apex/com.android.runtime"),
                                 (VNDK, "apex/com.android.vndk.v33")):
            expected.update(wanted(subtree, mount))
        assert got == expected, differences(got, expected)
        assert partitions == [
            image_files.Partition("system", system, kind, "" if as_root else "system"),
            image_files.Partition("vendor", vendor, "ext4", "vendor"),
            image_files.Partition("com.android.runtime",
                             system + ":/system/apex/com.android.runtime.apex",
                             "apex (ext4)", "apex/com.android.runtime"),
            image_files.Partition("com.android.vndk.v33",
                             system + ":/system/apex/com.android.vndk.current.capex",
                             "capex (erofs)", "apex/com.android.vndk.v33")], partitions
        # libc.so as the device resolves it: its link, from the root, into the runtime APEX.
        target = got["system/lib64/libc.so"][1]
        assert got[target.lstrip("/")] == ("file", RUNTIME["lib64/bionic/libc.so"])
    return row


def row_apex_versions(r):
    """Two APEXes of one name: the higher version is the one mounted."""
    work = r.path("build")
    os.makedirs(work)
    (old, new) = ({"lib64/libx.so": elf("version %d" % v)} for v in (1, 2))
    system = ext4({"apex/com.android.x.apex": apex(image_bytes(ext4, new, work, "n.img"),
                                                     manifest_pb("com.android.x", 2))},
                  r.path("system.img"))
    vendor = ext4({"apex/com.android.x@1.apex": apex(image_bytes(ext4, old, work, "o.img"),
                                                       manifest_pb("com.android.x", 1))},
                  r.path("vendor.img"))
    (got, partitions) = r.read([vendor, system])
    assert got == wanted(new, "apex/com.android.x"), sorted(got)
    assert partitions[-1].image == system + ":/system/apex/com.android.x.apex", partitions


def erofs_named(name):
    """A writer of an EROFS image whose superblock records a volume name (mkfs.erofs 1.5 has
    no option for one; no superblock checksum, so that it can be set after)."""
    def write(tree, image):
        erofs(tree, image, "-Enosbcrc")
        with open(image, "r+b") as f:
            f.seek(1024 + 64)
            f.write(name.encode().ljust(16, b"\0"))
        return image
    return write


NAME_ROWS = [  # (row, writer, file name, writer options, --partition, the name or the error)
    ("ext4 volume name", ext4, "x.img", ("-L", "vendor"), None, "vendor"),
    ("ext4 last mount point", ext4, "x.img", ("-M", "/odm"), None, "odm"),
    ("ext4 volume name over file name", ext4, "odm.img", ("-L", "product"), None, "product"),
    ("EROFS volume name", erofs_named("system_ext"), "x.img", (), None, "system_ext"),
    ("sparse ext4 volume name", sparse(ext4), "disk.img", ("-L", "vendor"), None, "vendor"),
    ("sparse EROFS volume name", sparse(erofs_named("odm")), "disk.img", (), None, "odm"),
    ("file name of slot b", erofs, "product_b.img", (), None, "product"),
    ("file name of slot a", ext4, "system_ext_a.img", (), None, "system_ext"),
    ("--partition over all", ext4, "vendor.img", ("-L", "vendor"), "odm", "odm"),
    ("no name anywhere", erofs, "x.img", (), None,
     "x.img: no partition name in the image or its file name; name it with "
     "--partition NAME=x.img"),
    ("an unknown --partition name", ext4, "vendor.img", (), "data",
     "vendor.img: data is no partition name"),
]


def row_name(writer, file_name, options, explicit, expected):
    def row(r):
        os.chdir(r.folder)  # the file as a user names it, relative
        image = writer({"lib/x.so": elf("x")}, file_name, *options)
        names = {image: explicit} if explicit else None
        if " " in expected:
            message = r.failure([image], names)
            assert message.startswith(expected), message
        else:
            (got, partitions) = r.read([image], names)
            assert [(p.name, p.mount) for p in partitions] == [(expected, expected)], partitions
            assert got == {expected + "/lib/x.so": ("file", elf("x"))}, got
    return row


def row_two_of_a_name(r):
    (a, b) = (ext4({"x.so": elf("a")}, r.path(name)) for name in ("vendor_a.img", "vendor_b.img"))
    message = r.failure([a, b])
    assert message.startswith(b + ": a second vendor image, beside " + a), message


def truncated(make, fraction=2):
    def write(r):
        image = make(r)
        with open(image, "r+b") as f:
            f.truncate(os.path.getsize(image) // fraction)
        return image
    return write


def system_with_apex(apex_bytes, name="com.android.x.apex"):
    return lambda r: ext4({"apex/" + name: apex_bytes(r)}, r.path("system.img"))


def payload(r):
    return image_bytes(ext4, RUNTIME, r.path(""), "payload.img")


def zeroed_folder(r):
    """An ext4 image whose lib64 folder's block is zeros."""
    image = ext4(VENDOR, r.path("vendor.img"))
    blocks = subprocess.run([tool("debugfs"), "-R", "blocks /lib64", image], check=True,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.split()
    with open(image, "r+b") as f:
        f.seek(1024 + 0x18)
        size = 1024 << struct.unpack("<I", f.read(4))[0]
        f.seek(int(blocks[0]) * size)
        f.write(bytes(size))
    return image


def sparse_patched(r, at, add):
    """A sparse image with add added to the 16 or 32 bits at byte at: the header's block
    count (16), the first chunk's type (28)."""
    image = sparse(ext4)(VENDOR, r.path("vendor.img"))
    with open(image, "r+b") as f:
        form = "<I" if at == 16 else "<H"
        f.seek(at)
        value = struct.unpack(form, f.read(struct.calcsize(form)))[0]
        f.seek(at)
        f.write(struct.pack(form, add if at == 28 else value + add))
    return image


def erofs_volume_changed(r):
    image = erofs(VENDOR, r.path("vendor.img"))
    with open(image, "r+b") as f:
        f.seek(1024 + 64)
        f.write(b"vendor")
    return image


def damaged_erofs_file(r):
    """An EROFS image whose one file's compressed data is overwritten: only fsck.erofs, in
    decompressing it, finds the damage."""
    image = erofs({"lib/big.so": ELF + bytes(range(256)) * 2000}, r.path("vendor.img"),
                  "-zlz4hc")
    with open(image, "r+b") as f:
        f.seek(os.path.getsize(image) - 4096)  # its last block: the file's data
        f.write(b"\xff" * 2048)
    return image


def without(name, make):
    """A writer whose image is read with `name` on no PATH: a PATH of the others."""
    def write(r):
        image = make(r)
        folder = r.path("bin")
        os.makedirs(folder)
        for other in TOOLS:
            if other != name:
                os.symlink(tool(other), os.path.join(folder, other))
        os.environ["PATH"] = folder
        common.TOOL_FOLDERS = ()
        return image
    return write


DAMAGED_ROWS = [  # (row, writer of the image, what the message says after its file name)
    ("truncated ext4", truncated(lambda r: ext4(VENDOR, r.path("vendor.img"))),
     "truncated: "),
    ("truncated EROFS", truncated(lambda r: erofs(VENDOR, r.path("vendor.img"))),
     "truncated: "),
    ("truncated sparse", truncated(lambda r: sparse(ext4)(VENDOR, r.path("vendor.img"))),
     " past the end of the file"),
    ("a sparse image cut inside its last chunk", lambda r: build(r.path(""), {
            "vendor.img": sparse_image([(sparse_format.CHUNK_RAW, 1, bytes(4096))])[:-100]})
     and r.path("vendor.img"), "damaged sparse image: chunk 0's 4108 bytes are past the end of the "
     "file"),
    ("sparse chunks short of its blocks", lambda r: sparse_patched(r, 16, 1),
     "damaged sparse image: its chunks cover "),
    ("a sparse chunk of no type", lambda r: sparse_patched(r, 28, 0xCAC9),
     "damaged sparse image: chunk 0 has the unknown type 0xcac9"),
    ("a zeroed ext4 folder", zeroed_folder, "debugfs: "),
    ("an EROFS superblock unlike its checksum", erofs_volume_changed,
     "damaged: its superblock's checksum is wrong"),
    ("a damaged EROFS file", damaged_erofs_file, "fsck.erofs: "),
    ("no image at all", lambda r: build(r.path(""), {"vendor.img": b"#!/bin/sh\n"})
     and r.path("vendor.img"), "not an Android sparse, super, ext4 or EROFS image"),
    ("an APEX that is no zip", system_with_apex(lambda r: b"PK\x03\x04 but no more"),
     "/system/apex/com.android.x.apex: not a readable zip file"),
    ("an APEX without payload", system_with_apex(
        lambda r: apex(None, manifest_pb("com.android.x", 1))),
     "/system/apex/com.android.x.apex: holds no apex_payload.img"),
    ("an APEX payload of no known format", system_with_apex(
        lambda r: apex(b"\0" * 8192, manifest_pb("com.android.x", 1))),
     "/system/apex/com.android.x.apex: apex_payload.img is neither an ext4 nor an EROFS "
     "image"),
    ("a capex without original_apex", system_with_apex(lambda r: capex(None),
                                                       "com.android.x.capex"),
     "/system/apex/com.android.x.capex: holds no original_apex"),
    ("an APEX named out of its folder", system_with_apex(
        lambda r: apex(payload(r), manifest_pb("../../x", 1))),
     "/system/apex/com.android.x.apex: names its package ../../x, which is no folder name"),
    ("no debugfs", without("debugfs", lambda r: ext4(VENDOR, r.path("vendor.img"))),
     "needs debugfs to read ext4 images (Debian package e2fsprogs)"),
    ("no fsck.erofs", without("fsck.erofs", lambda r: erofs(VENDOR, r.path("vendor.img"))),
     "needs fsck.erofs to read EROFS images (Debian package erofs-utils)"),
]


def row_damaged(make, expected):
    def row(r):
        path = os.environ["PATH"]
        try:
            image = make(r)
            message = r.failure([image])
        finally:
            (os.environ["PATH"], common.TOOL_FOLDERS) = (path, ("/usr/sbin", "/sbin"))
        assert message.startswith(image + ":") and expected in message, message
    return row


# Hostile images: names no file system holds, patched into the image after it is written
# (Q stands for a slash, and X for what the name becomes), and links out of the image. The
# climbs reach every folder from the root up to the sentinel folder the row's TMPDIR is in.
CLIMBS = {"..Q" * k + "PLANTED%d" % k: elf("planted") for k in range(1, 10)}
HOSTILE_ROWS = [  # (row, tree, {name: its patched name}, "error" / "read" / "either")
    ("links out of the image", lambda sentinel: {
        "etc_link": Link("/etc"), "up": Link(".."), "host_root": Link("/"),
        "to_sentinel": Link(sentinel), "climb": Link("../" * 12 + "etc/passwd"),
        "lib.so": elf("lib")}, {}, "read"),
    ("names with slashes", lambda sentinel: dict(CLIMBS, **{"lib.so": elf("lib")}),
     {name: name.replace("Q", "/") for name in CLIMBS}, "error"),
    ("a file below a linked folder", lambda sentinel: {
        "d": Link(sentinel), "dQPLANTED": elf("planted")}, {"dQPLANTED": "d/PLANTED"}, "error"),
    ("two files of one name", lambda sentinel: {"twinA": elf("a"), "twinB": elf("b")},
     {"twinA": "twins", "twinB": "twins"}, "error"),
    ("a link and a file of one name", lambda sentinel: {
        "twinA": Link(sentinel + "/PLANTED"), "twinB": elf("planted")},
     {"twinA": "twins", "twinB": "twins"}, "error"),
    # A line end ends a debugfs command: each name's middle line would be run as one, and
    # climb out of the root and write there.
    ("names with line ends", lambda sentinel: dict(
            {"%s\nlcd ..\n%s" % (c, c): elf("lib") for c in "abcd"},
            **{"sub/x\ndump <12> PLANTED\nx": elf("planted")}), {}, "error"),
    ("entries named . and ..", lambda sentinel: {
        "X": elf("planted"), "XX": elf("planted"), "lib.so": elf("lib")},
     {"X": ".", "XX": ".."}, "either"),
]


def patch(kind, image, names, renames):
    """Renames entries of the image's root folder in place, in its folder blocks. ext4: each
    entry found by its inode number, name length and name; EROFS: the names of the root, one
    after the other in their order, rewritten at once."""
    with open(image, "r+b") as f:
        data = bytearray(f.read())
        if kind == "ext4":
            listing = subprocess.run([tool("debugfs"), "-R", "ls -l /", image], check=True,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
            inodes = {line.split()[-1]: int(line.split()[0])
                      for line in listing.decode().splitlines() if line.strip()}
            for (old, new) in renames.items():
                entry = re.compile(re.escape(struct.pack("<I", inodes[old])) + b"[\\s\\S]{2}" +
                                   re.escape(bytes([len(old)])) + b"[\\s\\S]" +
                                   re.escape(old.encode()))
                found = [m.end() - len(old) for m in entry.finditer(data)]
                assert len(found) == 1 and len(new) == len(old), (old, found)
                data[found[0]:found[0] + len(old)] = new.encode()
        else:
            names = sorted([".", ".."] + names, key=str.encode)
            (old, new) = (b"".join(n.encode() for n in names),
                          b"".join(renames.get(n, n).encode() for n in names))
            assert data.count(old) == 1 and len(old) == len(new), (old, data.count(old))
            data[data.index(old):data.index(old) + len(old)] = new
        f.seek(0)
        f.write(data)


def snapshot(folder, skip):
    return {path: value for (path, value) in held(folder).items()
            if not path.startswith(skip)}


def row_hostile(kind, tree, renames, expected):
    def row(r):
        # The sentinel: a folder beside the reader's, and its TMPDIR deep inside it.
        sentinel = r.path("sentinel")
        build(sentinel, {"keep.txt": b"keep\n", "etc/hosts": b"sentinel\n"})
        r.tmp = os.path.join(sentinel, "a/b/c/d/e/f/tmp")
        os.makedirs(r.tmp)
        tempfile.tempdir = r.tmp
        inside = os.path.relpath(r.tmp, r.folder) + "/"
        source = tree(sentinel)
        if kind == "ext4":  # no checksums on folder blocks, to patch them
            image = ext4(source, r.path("hostile.img"), "-O", "^metadata_csum")
        else:
            # no superblock checksum: it covers the root folder's names
            image = erofs(source, r.path("hostile.img"), "-Enosbcrc")
        patch(kind, image, list(source), renames)
        before = snapshot(r.folder, inside)
        try:
            (got, _) = r.read([image], {image: "vendor"})
            outcome = "read"
        except image_files.ImageError as error:
            (got, outcome) = (None, "error")
            assert str(error).startswith(image + ": "), str(error)
        finally:
            r.check_no_temporary()
            after = snapshot(r.folder, inside)
            planted = [p for p in held(r.folder) if "PLANTED" in os.path.basename(p)]
        assert after == before, "changed outside: %s" % differences(after, before)
        assert not planted, "written outside: %s" % planted
        assert expected in (outcome, "either"), "%s, not %s" % (outcome, expected)
        if got is not None:
            expected_tree = {renames.get(p, p): v for (p, v) in source.items()
                             if renames.get(p, p) not in (".", "..")}
            assert got == wanted(expected_tree, "vendor"), differences(
                    got, wanted(expected_tree, "vendor"))
    return row


def row_folder_loop(r):
    """An ext4 folder linked inside itself (debugfs -w can): an error, not an endless walk."""
    image = ext4({"lib/x.so": elf("x")}, r.path("vendor.img"))
    subprocess.run([tool("debugfs"), "-w", "-R", "ln /lib /lib/loop", image], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    message = r.failure([image])
    assert message.startswith(image + ": damaged: the folder /lib/loop is reached twice"), \
        message


def row_progress(r, case):
    """A line an image, APEXes too, each ending in all the files it found read; none without
    progress asked for."""
    (_, progress) = case
    work = r.path("build")
    os.makedirs(work)
    system = ext4(system_tree(work, True), r.path("system.img"))
    vendor = ext4(VENDOR, r.path("vendor.img"))
    stderr = io.StringIO()
    with contextlib.redirect_stderr(stderr):
        r.read([system, vendor], progress=progress)
    if not progress:
        assert stderr.getvalue() == "", repr(stderr.getvalue())
        return
    lines = stderr.getvalue().split("\n")
    assert lines.pop() == "" and all(line.startswith("\r") for line in lines), lines
    last = [re.fullmatch(r"reading (.*): (\d+) of (\d+) files", line.split("\r")[-1])
            for line in lines]
    assert all(m and m.group(2) == m.group(3) != "0" for m in last), lines
    assert [m.group(1) for m in last] == [
        system, vendor, system + ":/system/apex/com.android.runtime.apex",
        system + ":/system/apex/com.android.vndk.current.capex"], lines


INTERRUPTED = """
import sys
from zorcam_callers import image_files
try:
    with image_files.UnpackedImages([sys.argv[1]], {sys.argv[1]: "vendor"}):
        pass
    print("finished")
except KeyboardInterrupt:
    print("interrupted")
    sys.exit(130)
"""


def reading_env(r, **more):
    """The environment of a child Python that reads images: the row's TMPDIR, and no byte
    code left in the checkout."""
    return dict(os.environ, **dict({"TMPDIR": r.tmp, "PYTHONDONTWRITEBYTECODE": "1"}, **more))


def default_signals():
    """A child's signals as a terminal's: a shell's background job ignores SIGINT, and so
    would the child, whose Python then never turns it into KeyboardInterrupt."""
    for number in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
        signal.signal(number, signal.SIG_DFL)


def children_of(pid):
    """(pid, command name) of the processes whose parent is pid."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)
        except (OSError, ValueError):
            continue
        if entry.isdigit() and len(fields) == 2 and fields[1].split()[1] == str(pid):
            found.append((int(entry), fields[0].split("(", 1)[1]))
    return found


def row_interrupt(writer, reader_tool, number=signal.SIGINT):
    """Ctrl-C (SIGINT), a hang-up or a kill in a read, while its reader runs: no temporary
    folder is left, no child process outlives it."""
    def row(r):
        tree = {"lib%d/x%d.so" % (i % 40, i): elf(str(i)) for i in range(3000)}
        image = writer(tree, r.path("big.img"))
        # Each run of the tool starts a moment late, so that one seen running is still
        # running when the signal comes: the read is caught inside a run of its reader.
        folder = r.path("slow-bin")
        os.makedirs(folder)
        with open(os.path.join(folder, reader_tool), "w") as f:
            f.write("#!/bin/sh\n/bin/sleep 0.5\nexec %s \"$@\"\n" % tool(reader_tool))
        os.chmod(os.path.join(folder, reader_tool), 0o755)
        child = subprocess.Popen([sys.executable, "-c", INTERRUPTED, image], stdout=subprocess.PIPE,
                                 env=reading_env(r, PATH=folder + os.pathsep + os.environ["PATH"]),
                                 preexec_fn=default_signals)
        (seen, temporary, runs) = ([], [], set())
        deadline = time.monotonic() + 60
        while child.poll() is None and time.monotonic() < deadline:
            seen = [pid for (pid, name) in children_of(child.pid) if name == reader_tool]
            runs.update(seen)
            # The second run of debugfs, once the first has read the folders; fsck.erofs
            # runs once.
            if seen and (len(runs) > 1 or reader_tool != "debugfs"):
                temporary = os.listdir(r.tmp)
                child.send_signal(number)
                break
            time.sleep(0.001)
        (output, _) = child.communicate(timeout=60)
        assert seen, "no %s seen running, the read said %r" % (reader_tool, output)
        assert output == b"interrupted\n" and child.returncode == 130, (output,
                                                                        child.returncode)
        assert temporary and temporary[0].startswith("check-callers-images-"), temporary
        r.check_no_temporary()
        alive = [pid for pid in seen if os.path.exists("/proc/%d" % pid)]
        assert not alive, "%s left running: %s" % (reader_tool, alive)
    return row


HANGING = """#!%s
import os, sys, time
time.sleep(120)
os.execv(%r, [%r] + sys.argv[1:])
"""


def row_interrupt_hanging(r):
    """Ctrl-C while debugfs hangs: the read stops at once, and kills it."""
    image = ext4(VENDOR, r.path("vendor.img"))
    folder = r.path("bin")
    os.makedirs(folder)
    with open(os.path.join(folder, "debugfs"), "w") as f:
        f.write(HANGING % (sys.executable, tool("debugfs"), tool("debugfs")))
    os.chmod(os.path.join(folder, "debugfs"), 0o755)
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED, image], stdout=subprocess.PIPE,
                             env=reading_env(r, PATH=folder + os.pathsep + os.environ["PATH"]),
                             preexec_fn=default_signals)
    seen = []
    while not seen and child.poll() is None:
        seen = [pid for (pid, name) in children_of(child.pid) if name == "debugfs"]
        time.sleep(0.01)
    child.send_signal(signal.SIGINT)
    try:
        (output, _) = child.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        raise AssertionError("the read went on 10 s after Ctrl-C")
    finally:
        alive = [pid for pid in seen if os.path.exists("/proc/%d" % pid)]
        for pid in alive:
            os.kill(pid, signal.SIGKILL)
    assert output == b"interrupted\n", output
    assert not alive, "debugfs left running: %s" % alive
    r.check_no_temporary()


# Valid images the platform's builders make, that a stricter reader would refuse.

def row_long_name(r):
    """A name of 255 bytes, the most a name may have, is read (mkfs.erofs 1.5 cannot write
    one)."""
    tree = {"lib/" + "n" * 252 + ".so": elf("long")}
    (got, _) = r.read([ext4(tree, r.path("vendor.img"))])
    assert got == wanted(tree, "vendor"), sorted(got)


def row_empty_list(r):
    """An LLNDK list is copied whatever it holds, even nothing."""
    tree = {"system/etc/llndk.libraries.txt": b"", "system/lib64/x.so": elf("x")}
    (got, _) = r.read([erofs(tree, r.path("system.img"))])
    assert got == wanted(tree, ""), sorted(got)


LZ4_STARTS = [  # (case, the start of an extent, whether it is an ELF file's)
    ("stored plain", ELF_MAGIC + b"\2\1\1", True),
    ("7 literals, after padding", b"\0" * 100 + b"\x70" + ELF_MAGIC + b"\2\1\1", True),
    ("15 literals, one more byte", b"\xf0\x00" + ELF_MAGIC + bytes(range(11)), True),
    ("275 literals, two more bytes", b"\xf0\xff\x05" + ELF_MAGIC + bytes(range(256)) * 2,
     True),
    ("five more bytes", b"\xf0\xff" + b"\xff" * 3 + b"\x01" + ELF_MAGIC, True),
    # 3 literals: the F starts a copy's offset
    ("3 literals", b"\x30" + ELF_MAGIC + b"\x00", False),
    # its count's bytes go on: the magic is no literal
    ("a count that goes on", b"\xf0\xff" + ELF_MAGIC, False),
    ("no magic", b"\x40" + b"\x7fELG", False),
    ("zeros", bytes(4096), False),
]


def row_lz4_starts(r, case):
    """The ELF magic told in LZ4 data from the token's count of literals, its bytes of 255."""
    (_, data, expected) = case
    path = r.path("extents")
    wrong = []
    with open(path, "wb") as f:
        f.write(b"\xaa" * 10 + data)
    with open(path, "rb") as image:
        if erofs_reader.ErofsReader.extent_is_elf(image, 10, 10 + len(data)) != expected:
            wrong.append(data[:12])
    assert not wrong, wrong


def row_vendor_apex(r):
    """An APEX in the vendor partition's apex/ folder is mounted as those of system are."""
    work = r.path("build")
    os.makedirs(work)
    tree = {"lib64/libx.so": elf("vendor apex")}
    vendor = ext4({"apex/com.vendor.x.apex": apex(image_bytes(ext4, tree, work, "x.img"),
                                                  manifest_pb("com.vendor.x", 1))},
                  r.path("vendor.img"))
    (got, partitions) = r.read([vendor])
    assert got == wanted(tree, "apex/com.vendor.x"), sorted(got)
    assert partitions[-1].mount == "apex/com.vendor.x", partitions


def row_inline_files(r):
    """Many small files kept in their inodes: told apart by the bytes read there, not dumped
    to look at; the one ELF file among them is read whole, and no more than its bytes."""
    tree = {"data/f%05d.txt" % i: b"%059d" % i for i in range(20000)}
    tree["lib/tiny.so"] = ELF_MAGIC + b"abc"
    image = r.path("vendor.img")
    open(image, "wb").close()
    run("mke2fs", "-q", "-t", "ext4", "-O", "inline_data", "-N", "25000", "-d",
        build(r.path("tree"), tree), image, "16M")
    ((got, _), peak) = peak_disk(r.tmp, lambda: r.read([image]))
    assert got == wanted(tree, "vendor"), differences(got, wanted(tree, "vendor"))
    assert peak < 4 << 20, "took %d bytes of temporary disk" % peak


def peak_disk(folder, action):
    """(what action gives, the most disk the files under folder took while it ran), looked
    at every 10 ms by a thread."""
    (peak, done) = ([0], threading.Event())

    def used():
        total = 0
        for (here, _, files) in os.walk(folder):
            for name in files:
                try:
                    total += os.lstat(os.path.join(here, name)).st_blocks * 512
                except OSError:
                    pass
        return total

    def watch():
        while not done.wait(0.01):
            peak[0] = max(peak[0], used())
    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        result = action()
    finally:
        done.set()
        watcher.join()
    return (result, peak[0])


# Disk bombs, each refused before it is written, or read in the disk its checked files take.
GIB = 1 << 30


def hole_ext4(r):
    """An ELF header and a 100 GiB hole."""
    folder = build(r.path("tree"), {"lib/libhole.so": ELF})
    with open(os.path.join(folder, "lib/libhole.so"), "r+b") as f:
        f.truncate(100 * GIB)
    image = r.path("vendor.img")
    open(image, "wb").close()
    run("mke2fs", "-q", "-t", "ext4", "-d", folder, image, "8M")
    return image


def huge_link_ext4(r):
    """A link inode whose size says 100 GiB."""
    image = ext4({"lib/link.so": Link("/vendor/" + "x" * 100)}, r.path("vendor.img"))
    run("debugfs", "-w", "-R", "sif /lib/link.so size %d" % (100 * GIB), image)
    return image


def huge_link_erofs(r):
    """A link inode whose size says 3 GiB (a compact inode's size is 32 bits)."""
    image = erofs({"lib/link.so": Link("/vendor/" + "x" * 100)}, r.path("vendor.img"),
                  "-Enosbcrc")
    listing = subprocess.run([tool("dump.erofs"), "--path=/lib/link.so", image], check=True,
                             stdout=subprocess.PIPE).stdout.decode()
    nid = int(re.search(r"NID: (\d+)", listing).group(1))
    with open(image, "r+b") as f:
        f.seek(1024 + 40)
        (meta,) = struct.unpack("<I", f.read(4))
        f.seek(meta * 4096 + nid * 32 + 8)
        f.write(struct.pack("<I", 3 * GIB))
    return image


def zeros_erofs(r):
    """A 1 GiB file of zeros, compressed to a few MiB."""
    folder = build(r.path("tree"), {"lib/x.so": elf("x"), "data/zeros": b""})
    os.truncate(os.path.join(folder, "data/zeros"), GIB)
    image = r.path("vendor.img")
    run("mkfs.erofs", "--quiet", "-zlz4", image, folder)
    return image


def zip_of_zeros(name, size):
    """Zip bytes whose member name inflates to size zero bytes."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        with z.open(name, "w", force_zip64=True) as member:
            for _ in range(size >> 24):
                member.write(bytes(1 << 24))
    return out.getvalue()


BOMB_ROWS = [  # (row, writer of the image, what the one line says)
    ("ext4: an ELF header and a 100 GiB hole", hole_ext4,
     "reading it writes 100.0 GiB to temporary disk (the largest, /lib/libhole.so: 100.0 GiB)"),
    ("ext4: a link inode of 100 GiB", huge_link_ext4,
     "damaged: the link /lib/link.so is %d bytes long" % (100 * GIB)),
    ("EROFS: a link inode of 3 GiB", huge_link_erofs,
     "damaged: the link /lib/link.so is %d bytes long" % (3 * GIB)),
    ("capex: original_apex inflating to 5 GiB", system_with_apex(
        lambda r: zip_of_zeros("original_apex", 5 * GIB), "com.android.x.capex"),
     "/system/apex/com.android.x.capex: reading it writes 5.0 GiB to temporary disk"),
    ("zip bomb: a manifest inflating to 1 GiB", system_with_apex(
        lambda r: zip_of_zeros("apex_manifest.pb", GIB)),
     "/system/apex/com.android.x.apex: its apex_manifest.pb inflates to 1.0 GiB"),
]


def row_bomb(make, expected):
    def row(r):
        image = make(r)
        message = r.failure([image])
        assert message.startswith(image + ":") and expected in message, message
    return row


def sparse_image(chunks):
    """An Android sparse image of 4 KiB blocks: chunks [(type, blocks, data)]."""
    out = struct.pack("<IHHHHIIII", sparse_format.SPARSE_MAGIC, 1, 0, 28, 12, 4096,
                      sum(length for (_, length, _) in chunks), len(chunks), 0)
    for (kind, length, data) in chunks:
        out += struct.pack("<HHII", kind, 0, length, 12 + len(data)) + data
    return out


def row_zeros_erofs(r):
    """A 1 GiB file of zeros in a compressed EROFS image is not extracted: the image's copy
    and its one ELF file are what it takes."""
    image = zeros_erofs(r)
    ((got, _), peak) = peak_disk(r.tmp, lambda: r.read([image]))
    assert sorted(got) == ["vendor/lib/x.so"], sorted(got)
    assert peak < os.path.getsize(image) + (1 << 20), "took %d bytes of temporary disk" % peak


def row_sparse_fill(r, case):
    """A sparse image whose fill chunks add up to 100 GiB: zero fills take no disk, and a fill
    of another value is refused before it is written."""
    (_, value, expected) = case
    raw = ext4(VENDOR, r.path("raw.img"))
    with open(raw, "rb") as f:
        data = f.read()
    data += bytes(-len(data) % 4096)
    fill = 100 * GIB // 4096
    image = r.path("vendor.img")
    with open(image, "wb") as f:
        f.write(sparse_image([(sparse_format.CHUNK_RAW, len(data) // 4096, data),
                                    (sparse_format.CHUNK_FILL, fill, value)]))
    if expected:
        message = r.failure([image])
        assert message.startswith(image + ": ") and expected in message, message
        return
    ((got, _), peak) = peak_disk(r.tmp, lambda: r.read([image]))
    assert got == wanted(VENDOR, "vendor"), differences(got, wanted(VENDOR, "vendor"))
    assert peak < len(data) + (4 << 20), "took %d bytes of temporary disk" % peak


def row_budget_spent(r):
    """The budget is for the run: two images that each fit in it, and not together."""
    tree = {"lib/big.so": ELF + bytes(1 << 20)}
    (vendor, odm) = (ext4(tree, r.path(name + ".img")) for name in ("vendor", "odm"))
    budget = 3 << 19  # 1.5 MiB
    r.read([vendor], budget=budget)
    message = r.failure([vendor, odm], budget=budget)
    assert message.startswith(odm + ": reading it writes 1.0 MiB") and \
        "KiB left of the budget of 1.5 MiB" in message, message


def super_of(r, parts, **write):
    """super.img (lp_image's writer) of {stored name: bytes}, written with write's edits."""
    path = r.path("super.img")
    lp_image.SuperWriter([lp_image.Part(name, data) for (name, data) in parts.items()]) \
        .write(path, **write)
    return path


def vendor_ext4_bytes(r):
    with open(ext4(VENDOR, r.path("vendor.img")), "rb") as f:
        return f.read()


def row_super_partitions(r):
    """Of a super image, only the partitions the check reads are written and read: a vendor
    partition as its image gives it, under a budget that the slot's vendor_dlkm partition
    alone would exceed; the other slot's vendor is not read."""
    data = vendor_ext4_bytes(r)
    big = random.Random(2).randbytes(len(data) * 3)
    image = super_of(r, {"vendor_a": data, "vendor_dlkm_a": big,
                         "vendor_b": ELF + bytes(4096)})
    (got, partitions) = r.read([image], budget=len(data) * 2)
    expected = wanted(VENDOR, "vendor")
    assert got == expected, differences(got, expected)
    assert partitions == [image_files.Partition("vendor", image + ":vendor", "super ext4",
                                           "vendor")], partitions


def geometry_magic(copy, geometry):
    geometry.magic = 0


def geometry_checksum(copy, geometry):
    geometry.checksum = bytes(32)


SUPER_DAMAGED = [  # (what, the writer's edits, what the one line says)
    # Without the magic nothing tells it is a super image.
    ("bad geometry magic in both copies", {"edit_geometry": geometry_magic},
     "not an Android sparse, super, ext4 or EROFS image"),
    ("a bad geometry checksum in both copies", {"edit_geometry": geometry_checksum},
     "checksum"),
    ("an extent past the end of the file", {"size": 3 << 16}, "past the end of the file"),
]


def row_super_damaged(write, said):
    def row(r):
        image = super_of(r, {"vendor_a": vendor_ext4_bytes(r)}, **write)
        message = r.failure([image])
        assert message.startswith(image + ": ") and said in message, message
    return row


# TMPDIR on a small or read-only tmpfs, mounted in a user and mount namespace of its own.
IN_TMPFS = """
import sys
from zorcam_callers import image_files
try:
    with image_files.UnpackedImages([sys.argv[1]], {sys.argv[1]: "vendor"}):
        print("read")
except image_files.ImageError as error:
    print(error)
"""


def in_tmpfs(r, image, options):
    """What IN_TMPFS prints, run with TMPDIR a tmpfs mounted with options."""
    folder = r.path("mounted")
    os.makedirs(folder)
    unshare = shutil.which("unshare")
    if not unshare:
        raise rows.Skip("needs unshare (Debian package util-linux)")
    script = 'mount -t tmpfs -o "$1" none "$2" || exit 77; shift 2; exec "$@"'
    result = subprocess.run(
            [unshare, "--user", "--map-root-user", "--mount", "sh", "-c", script, "sh",
             options, folder, sys.executable, "-c", IN_TMPFS, image],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=reading_env(r, TMPDIR=folder))
    if result.returncode == 77 or b"unshare" in result.stderr:
        raise rows.Skip("needs unprivileged user and mount namespaces")
    assert result.returncode == 0, result.stderr.decode()
    return (folder, result.stdout.decode().strip())


TMPDIR_ROWS = [  # (row, tmpfs options, what the one line says, after "TMPDIR (folder)")
    ("full for the plan", "size=24m", " has "),
    ("too full to start", "size=8m", " has 8.0 MiB free, less than the 16.0 MiB"),
    ("read-only", "ro,size=24m", ": Read-only file system"),
]


def row_tmpdir(options, expected):
    def row(r):
        image = ext4({"lib/big.so": ELF + bytes(12 << 20)}, r.path("vendor.img"))
        (folder, said) = in_tmpfs(r, image, options)
        if expected == " has ":
            assert said.startswith(image + ": reading it writes 12.0 MiB to temporary disk, "
                                   "and TMPDIR (%s) has " % folder), said
        else:
            assert said.startswith("TMPDIR (%s)%s" % (folder, expected)), said
    return row


def row_tmpdir_file(r):
    """A TMPDIR that is no folder: one line, not a silent move to /tmp."""
    image = ext4({"lib/x.so": elf("x")}, r.path("vendor.img"))
    tempfile.tempdir = None
    os.environ["TMPDIR"] = r.path("not-a-folder")
    try:
        build(r.folder, {"not-a-folder": b""})
        message = r.failure([image])
    finally:
        os.environ.pop("TMPDIR")
    assert message == "TMPDIR (%s): Not a directory" % r.path("not-a-folder"), message


TRACED = """
import sys
from zorcam_callers import image_files
with image_files.UnpackedImages(sys.argv[1:], {path: "vendor" for path in sys.argv[1:]}) as root:
    print(root.root)
"""
# What may name a link of the root: its making, reading its text, and what does not follow it.
UNFOLLOWED = re.compile(r"(symlink|symlinkat|readlink|readlinkat|lstat|unlink|unlinkat)\(|"
                        r".*(AT_SYMLINK_NOFOLLOW|O_NOFOLLOW)")


def row_traced(r, case):
    """Links out of the image, to the host's files and folders, absolute and climbing: under
    strace, no system call of the read or the cleanup follows one, in either format, and the
    host's file is unchanged."""
    (kind, writer) = case
    strace = shutil.which("strace")
    if not strace:
        raise rows.Skip("needs strace (Debian package strace)")
    canary = build(r.path("host"), {"etc/canary": b"keep\n"})
    tree = {"abs": Link(canary + "/etc/canary"), "folder": Link(canary + "/etc"),
            "up": Link(".."), "climb": Link("../" * 16 + canary.lstrip("/") + "/etc"),
            "lib/x.so": elf("x")}
    image = writer(tree, r.path(kind + ".img"))
    log = r.path(kind + ".trace")
    result = subprocess.run([strace, "-f", "-qq", "-e", "trace=%file", "-s", "4096", "-o", log,
                             sys.executable,
                             "-c", TRACED, image], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=reading_env(r))
    if b"ptrace" in result.stderr or b"PTRACE" in result.stderr:
        raise rows.Skip("strace cannot trace here: %s" % result.stderr.decode().strip())
    assert result.returncode == 0, result.stderr.decode()
    root = result.stdout.decode().strip()
    links = [os.path.join(root, "vendor", name) for (name, value) in tree.items()
             if isinstance(value, Link)]
    with open(log, errors="replace") as f:
        calls = [line.split(None, 1)[-1] for line in f]
    followed = [call.strip() for call in calls for link in links
                if '"%s"' % link in call and not UNFOLLOWED.match(call)
                or '"%s/' % link in call]
    assert not followed, "%s: followed: %s" % (kind, followed[:3])
    assert [call for call in calls if '"%s/etc/canary' % canary in call
            and not call.startswith(("symlink", "readlink"))] == [], kind
    r.check_no_temporary()
    with open(os.path.join(canary, "etc/canary"), "rb") as f:
        assert f.read() == b"keep\n"


ROWS = [("format: " + kind, row_format(kind)) for kind in WRITERS]
ROWS += [("system as root, ext4", row_system("ext4", True)),
         ("system at /system, ext4", row_system("ext4", False)),
         ("system as root, sparse EROFS", row_system("sparse erofs", True)),
         ("apex: the higher version of a name", row_apex_versions)]
ROWS += [("format: erofs %s" % " ".join(options), row_format(
        "erofs", lambda tree, image, options=options: erofs(tree, image, *options)))
         for options in (("-zlz4hc",), ("-zlz4hc", "-C65536"), ("-zlz4", "-Eztailpacking"),
                         ("-zlz4", "-Elegacy-compress"), ("--chunksize=4096",))]
ROWS += [("format: ext4 as the platform builds it, 4 KiB blocks, no journal", row_format(
        "ext4", lambda tree, image: ext4(tree, image, "-b", "4096", "-I", "256", "-O",
                                         "^has_journal,^resize_inode,^metadata_csum")))]
ROWS += [("format: ext4 with inline_data", row_format("ext4", inline_ext4)),
         ("format: an empty LLNDK list, EROFS", row_empty_list),
         rows.Row("format: the ELF magic in LZ4 data", row_lz4_starts, LZ4_STARTS),
         ("system as root, ext4 with inline_data", row_system("ext4", True, inline_ext4)),
         ("format: a 255-byte name, ext4", row_long_name),
         ("apex: in the vendor partition", row_vendor_apex)]
ROWS += [("name: " + name, row_name(*case)) for (name, *case) in NAME_ROWS]
ROWS += [("name: two vendor images", row_two_of_a_name)]
ROWS += [("damaged: " + name, row_damaged(make, expected))
         for (name, make, expected) in DAMAGED_ROWS]
ROWS += [("hostile %s: %s" % (kind, name), row_hostile(kind, *case))
         for kind in ("ext4", "erofs") for (name, *case) in HOSTILE_ROWS
         if kind == "ext4" or "line ends" not in name]
ROWS += [("hostile ext4: a folder inside itself", row_folder_loop),
         rows.Row("progress line", row_progress, [("on", True), ("off", False)]),
         ("interrupted: ext4", row_interrupt(ext4, "debugfs")),
         ("interrupted: EROFS", row_interrupt(erofs, "fsck.erofs")),
         ("interrupted: a hanging debugfs", row_interrupt_hanging),
         ("interrupted: SIGHUP, ext4", row_interrupt(ext4, "debugfs", signal.SIGHUP)),
         ("interrupted: SIGTERM, EROFS", row_interrupt(erofs, "fsck.erofs", signal.SIGTERM)),
         rows.Row("hostile: links to host paths, traced", row_traced,
                  [("ext4", ext4), ("erofs", erofs)])]
ROWS += [("bomb %s" % name, row_bomb(*case)) for (name, *case) in BOMB_ROWS]
ROWS += [("bomb EROFS: a 1 GiB file of zeros", row_zeros_erofs),
         rows.Row("bomb sparse: fill chunks of 100 GiB", row_sparse_fill, [
                 ("zeros", bytes(4), None),
                 ("0xff", b"\xff" * 4, "reading it writes 100.0 GiB")]),
         ("bomb ext4: 20,000 inline files", row_inline_files),
         ("budget: spent over the run", row_budget_spent)]
ROWS += [("TMPDIR: " + name, row_tmpdir(*case)) for (name, *case) in TMPDIR_ROWS]
ROWS += [("TMPDIR: no folder", row_tmpdir_file)]
ROWS += [("super: only the partitions the check reads", row_super_partitions)]
ROWS += [("super: " + what, row_super_damaged(write, said))
         for (what, write, said) in SUPER_DAMAGED]


def main(argv):
    (only, argv, answered) = rows.command_line("images_test.py", ROWS, argv)
    if answered is not None:
        return answered
    if len(argv) != 2:
        print("usage: images_test.py [--only=ROW[CASE]] [--list] WORK", file=sys.stderr)
        return 2
    missing = ["%s (Debian package %s)" % item for item in TOOLS.items() if not tool(item[0])]
    if missing:
        print("skipped: needs %s" % ", ".join(missing))
        return 77
    work = os.path.abspath(argv[1])
    shutil.rmtree(work, ignore_errors=True)
    here = os.getcwd()

    def folder(name):
        return os.path.join(work, re.sub(r"[^a-z0-9]+", "-", name.lower()))

    def start(name):
        os.makedirs(folder(name))
        return Row(folder(name))

    def finish(name):
        os.chdir(here)
        tempfile.tempdir = None
        shutil.rmtree(folder(name))

    return rows.run_table("images", ROWS, only, start, finish, work)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
