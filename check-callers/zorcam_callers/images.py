# SPDX-License-Identifier: Apache-2.0
"""Partition image files (Android sparse, ext4, EROFS) read into an image root.

    with ImageRoot(["vendor.img", "system.img"]) as images:
        ...  # images.root holds vendor/, system/, apex/<name>/ as the device mounts them

Only what the caller check reads is copied: ELF files, the LLNDK lists, and links (as links,
their target text as stored). Each APEX in a partition's apex/ folder is mounted at
apex/<name>/, as apexd mounts it.

Nothing is written before it is planned: each stage adds up, from the image's own metadata
(the sparse header's chunks, inode sizes, the EROFS listing, a zip entry's stated size), what
it will write, and the run stops with one line when that is more than the budget left
(--image-budget, DEFAULT_BUDGET) or than the free space of TMPDIR less RESERVE.

An image is untrusted input, so no extractor is let to build a path from its names:
- ext4: debugfs lists each folder by inode number (`ls -l <N>`, whose names are escaped) and
  dumps each file by inode number to a path made here. (Its rdump joins the image's names
  into host paths and opens them following links.)
- EROFS: fsck.erofs --extract does join names into paths, so every folder of the image is
  read here first, and the image is refused unless each name is one plain path component, no
  folder is reached twice and no path is too long; only then is it extracted, into a fresh
  folder that is walked without following links.
Every name is checked before anything is written, folders are made here one component at a
time and checked to be folders, and links are created last, after every file is written: so
nothing is written, read or followed through a link, and nothing outside the temporary folder.
"""

import contextlib
import dataclasses
import json
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zipfile
import zlib

from . import super_image

PARTITION_NAMES = ("system", "vendor", "odm", "product", "system_ext")
# The partitions whose apex/ folder apexd activates APEXes from.
APEX_PARTITIONS = ("system", "system_ext", "product", "vendor", "odm")
# Where Debian puts debugfs, for a user whose PATH lacks sbin.
TOOL_FOLDERS = ("/usr/sbin", "/sbin")
TOOLS = {  # tool: (the images it reads, its Debian package)
    "debugfs": ("ext4", "e2fsprogs"),
    "fsck.erofs": ("EROFS", "erofs-utils"),
    "dump.erofs": ("EROFS", "erofs-utils"),
}
MAX_DEPTH = 64  # folders nested deeper are refused: each level is a debugfs run
MAX_PATH = 4095  # the longest path the host takes, without its NUL
MAX_NAME = 255
MAX_LINK = 4095  # the longest link text a path can be
MAX_MANIFEST = 1 << 20  # an APEX manifest is a few hundred bytes; it is read into memory
DEFAULT_BUDGET = 4 << 30  # bytes of temporary disk a run may write, unless told
RESERVE = 16 << 20  # free space left in TMPDIR for the tools' listings and command files
BLOCK = 4096  # what a file of a few bytes takes on the host's disk
# Processes a long debugfs run is split among, and the commands worth a process of their own.
PROCESSES = max(1, min(4, os.cpu_count() or 1))
LIST_SHARE, DUMP_SHARE = 8, 400

SPARSE_MAGIC = 0xED26FF3A
EXT4_MAGIC = 0xEF53
EROFS_MAGIC = 0xE0F5E1E2
ELF_MAGIC = b"\x7fELF"

# Device paths of the regular files copied whatever they hold; and of the APEX files.
LLNDK_LISTS = re.compile(r"system/etc/llndk\.libraries\.txt|"
                         r"apex/com\.android\.vndk\.v[^/]*/etc/llndk\.libraries\.[^/]*\.txt")
APEX_FILES = re.compile(r"(?:%s)/apex/[^/]+\.c?apex" % "|".join(APEX_PARTITIONS))


class ImageError(Exception):
    """An image that cannot be read: one line naming the file and the cause."""


@dataclasses.dataclass(frozen=True)
class Partition:
    name: str  # a partition's name, or an APEX's package name
    image: str  # the file as the user named it; for an APEX "system.img:/system/apex/x.apex"
    format: str  # "ext4", "sparse ext4", "erofs", "apex (ext4)", "capex (erofs)", ...
    mount: str  # its folder in the root: "vendor", "" for a system-as-root image, "apex/x"


def image_format(path):
    """"sparse", "super", "ext4" or "erofs" from the file's magic, or None. A sparse image
    may hold a super image too: _open_file looks inside."""
    with open(path, "rb") as f:
        head = f.read(super_image.RESERVED + super_image.GEOMETRY_SIZE + 4)
    if len(head) >= 4 and struct.unpack_from("<I", head)[0] == SPARSE_MAGIC:
        return "sparse"
    if len(head) >= 1024 + 0x3A and struct.unpack_from("<H", head, 1024 + 0x38)[0] == EXT4_MAGIC:
        return "ext4"
    if len(head) >= 1028 and struct.unpack_from("<I", head, 1024)[0] == EROFS_MAGIC:
        return "erofs"
    if super_image.starts_as_super(head):
        return "super"
    return None


def shown(text):
    """text as one printable line: control characters and undecodable bytes escaped."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "backslashreplace")
    else:
        text = text.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    return "".join(c if c.isprintable() else "\\x%02x" % ord(c) if ord(c) < 0x100
                   else "\\u%04x" % ord(c) for c in text)


def find_tool(name, label):
    found = shutil.which(name) or shutil.which(name, path=os.pathsep.join(TOOL_FOLDERS))
    if not found:
        (reads, package) = TOOLS[name]
        raise ImageError("%s: needs %s to read %s images (Debian package %s)"
                         % (label, name, reads, package))
    return found


def size_text(count):
    """A byte count as a person reads it: "512 bytes", "12.0 MiB", "100.0 GiB"."""
    for (unit, shift) in (("GiB", 30), ("MiB", 20), ("KiB", 10)):
        if count >= 1 << shift:
            return "%.1f %s" % (count / (1 << shift), unit)
    return "%d bytes" % count


def allocated(size):
    """The disk a file of size bytes takes: whole blocks, one at least."""
    return max(1, -(-size // BLOCK)) * BLOCK


def free_space(folder):
    """Bytes an unprivileged writer may still write in folder's file system."""
    info = os.statvfs(folder)
    return info.f_bavail * info.f_frsize


class Budget:
    """The temporary disk a run may write: each stage's plan [(what, bytes)] is charged before
    any of it is written, against what is left of the limit and against the free space of
    TMPDIR, less RESERVE. Nothing is given back when files are removed."""

    def __init__(self, limit):
        (self.limit, self.spent, self.tmpdir) = (limit, 0, None)

    def charge(self, label, plan):
        total = sum(size for (_, size) in plan)
        if not total:
            return
        (what, largest) = max(plan, key=lambda item: item[1])
        if self.spent + total > self.limit:
            raise ImageError("%s: reading it writes %s to temporary disk (the largest, %s: %s), "
                             "more than the %s left of the budget of %s; --image-budget BYTES "
                             "sets it" % (label, size_text(total), shown(what),
                                          size_text(largest),
                                          size_text(self.limit - self.spent),
                                          size_text(self.limit)))
        free = free_space(self.tmpdir)
        if total + RESERVE > free:
            raise ImageError("%s: reading it writes %s to temporary disk, and TMPDIR (%s) has "
                             "%s free" % (label, size_text(total), shown(self.tmpdir),
                                          size_text(free)))
        self.spent += total

    def full(self, label):
        """An ImageError saying TMPDIR is full, if it is: what a tool says then misleads."""
        if free_space(self.tmpdir) < BLOCK * 16:
            return ImageError("%s: TMPDIR (%s) is full" % (label, shown(self.tmpdir)))
        return None


def temporary_folder():
    """(TMPDIR, a new folder in it): TMPDIR else TEMP or TMP, as tempfile looks. One that
    cannot be written is an ImageError, not a silent move to /tmp; so is one too full to
    read an image in."""
    where = tempfile.tempdir or next((os.environ[name] for name in ("TMPDIR", "TEMP", "TMP")
                                      if os.environ.get(name)), None) or tempfile.gettempdir()
    try:
        folder = tempfile.mkdtemp(prefix="check-callers-images-", dir=where)
        free = free_space(folder)
    except OSError as error:
        raise ImageError("TMPDIR (%s): %s" % (shown(where),
                                              shown(error.strerror or str(error))))
    if free < RESERVE:
        os.rmdir(folder)
        raise ImageError("TMPDIR (%s) has %s free, less than the %s reading an image needs"
                         % (shown(where), size_text(free), size_text(RESERVE)))
    return (where, folder)


# An Android sparse image (libsparse's sparse_format.h): a header, then chunks, each a header
# and its data: raw blocks, a 4-byte fill value, nothing (blocks left as they are), or a CRC.
# The header: magic, major and minor version, the sizes of this header and of a chunk's,
# block size, blocks, chunks, checksum. A chunk's: type, reserved, blocks, bytes with it.
SPARSE_HEADER = struct.Struct("<IHHHHIIII")
CHUNK_HEADER = struct.Struct("<HHII")
RAW, FILL, DONT_CARE, CRC32 = 0xCAC1, 0xCAC2, 0xCAC3, 0xCAC4


def sparse_chunks(label, path):
    """(block size, blocks, [(type, first block, blocks, where its data is, fill value)]) of
    an Android sparse image, every chunk checked against its type and the file's end, and
    the chunks against the header's block count."""
    size = os.path.getsize(path)

    def truncated():
        return ImageError("%s: truncated: the sparse image ends inside its chunks" % label)
    with open(path, "rb") as f:
        head = f.read(SPARSE_HEADER.size)
        if len(head) < SPARSE_HEADER.size:
            raise truncated()
        (_, major, _, header_size, chunk_header_size, block_size, blocks, count, _) = \
            SPARSE_HEADER.unpack(head)
        if major != 1 or header_size < SPARSE_HEADER.size \
                or chunk_header_size < CHUNK_HEADER.size or not block_size or block_size % 4:
            raise ImageError("%s: damaged: a sparse header of version %d, blocks of %d bytes"
                             % (label, major, block_size))
        (at, block, chunks) = (header_size, 0, [])
        for index in range(count):
            f.seek(at)
            head = f.read(CHUNK_HEADER.size)
            if len(head) < CHUNK_HEADER.size:
                raise truncated()
            (kind, _, length, total) = CHUNK_HEADER.unpack(head)
            data = at + chunk_header_size
            carried = {RAW: length * block_size, FILL: 4, DONT_CARE: 0, CRC32: 4}.get(kind)
            if carried is None or total != chunk_header_size + carried:
                raise ImageError("%s: damaged: sparse chunk %d is of type 0x%x and %d bytes"
                                 % (label, index, kind, total))
            if data + carried > size:
                raise truncated()
            fill = None
            if kind == FILL:
                f.seek(data)
                fill = f.read(4)
            if kind != CRC32:
                chunks.append((kind, block, length, data, fill))
                block += length
            at = data + carried
    if block != blocks:
        raise ImageError("%s: damaged: its sparse chunks cover %d blocks of the %d its header "
                         "gives" % (label, block, blocks))
    return (block_size, blocks, chunks)


def expand_sparse(label, path, target, budget):
    """Writes the partition a sparse image holds to target as a file with holes: raw chunks
    and fills of other values than zero are written (and planned); zero fills and skipped
    blocks are holes, which take no disk."""
    (block_size, blocks, chunks) = sparse_chunks(label, path)
    written = [(kind, block, length, data, fill) for (kind, block, length, data, fill) in chunks
               if kind == RAW or kind == FILL and fill != bytes(4)]
    budget.charge(label, [("chunk at block %d" % block, length * block_size)
                          for (_, block, length, _, _) in written])
    with open(path, "rb") as source, open(target, "wb") as out:
        out.truncate(blocks * block_size)
        for (kind, block, length, data, fill) in written:
            out.seek(block * block_size)
            left = length * block_size
            source.seek(data)
            while left:
                piece = source.read(min(left, 1 << 20)) if kind == RAW \
                    else fill * (min(left, 1 << 20) // 4)
                if not piece:
                    raise ImageError("%s: shrank while it was read" % label)
                out.write(piece)
                left -= len(piece)


class Children:
    """Child processes, each writing its output (stdout and stderr, in order) to a file of the
    work folder, not a pipe: a pipe would wake this process at each of its many short lines.
    Any still running when the reader stops (an error, or KeyboardInterrupt) are killed, and
    all are waited for, so that none outlives the read."""

    def __init__(self, work):
        self.work, self.processes, self.outputs = work, [], []

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        try:
            for process in self.processes:
                if process.poll() is None:
                    process.kill()
            for process in self.processes:
                process.wait()
        finally:
            for output in self.outputs:
                output.close()

    def start(self, args, cwd=None, env=None):
        self.outputs.append(open(os.path.join(self.work, "output%d" % len(self.outputs)),
                                 "w+b"))
        self.processes.append(subprocess.Popen(
                args, cwd=cwd or self.work,
                env=dict(os.environ, LC_ALL="C", TZ="UTC", **(env or {})),
                stdin=subprocess.DEVNULL, stdout=self.outputs[-1], stderr=subprocess.STDOUT))

    def run(self, on_lines=None):
        """Waits for every child: [(exit status, output lines)]. on_lines, if given, sees each
        child's (index, complete lines) as they come, every tenth of a second."""
        if on_lines is not None:
            readers = [open(output.name, "rb") for output in self.outputs]
            pending = [b""] * len(readers)
            try:
                while True:
                    running = any(process.poll() is None for process in self.processes)
                    for (index, reader) in enumerate(readers):
                        lines = (pending[index] + reader.read()).split(b"\n")
                        pending[index] = lines.pop()
                        on_lines(index, lines)
                    if not running:
                        break
                    time.sleep(0.1)
            finally:
                for reader in readers:
                    reader.close()
        results = []
        for (process, output) in zip(self.processes, self.outputs):
            status = process.wait()
            output.seek(0)
            lines = output.read().split(b"\n")
            if lines[-1] == b"":
                lines.pop()
            results.append((status, lines))
        return results


class Progress:
    """`reading FILE: N of M files` on stderr, updated in place, when enabled."""

    def __init__(self, enabled, label):
        self.enabled, self.label = enabled, label
        self.done = self.found = 0
        self.shown_at = 0.0

    def update(self, done=None, found=None):
        (self.done, self.found) = (self.done if done is None else done,
                                   self.found if found is None else found)
        if self.enabled and time.monotonic() - self.shown_at >= 0.1:
            self.show()

    def show(self):
        self.shown_at = time.monotonic()
        sys.stderr.write("\rreading %s: %d of %d files" % (shown(self.label), self.done,
                                                           self.found))
        sys.stderr.flush()

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        """Ends the line, however the read ended."""
        if self.enabled:
            self.show()
            sys.stderr.write("\n")
            sys.stderr.flush()


class Layout:
    """The root being filled: where a partition's path goes, and its folders, made here one
    component at a time, each checked to be a folder and no link. A partition covers what
    another holds at or below its mount point, as a mount does."""

    def __init__(self, root):
        self.root, self.mounts, self.made = root, set(), {""}

    @staticmethod
    def device(mount, path):
        return mount + "/" + path if mount and path else mount or path

    def covered(self, mount, path):
        """Whether the device path, of the partition at mount, is another partition's."""
        return any(len(other) > len(mount) and (path == other or path.startswith(other + "/"))
                   for other in self.mounts)

    def folder(self, relative):
        if relative in self.made:
            return
        self.folder(os.path.dirname(relative))
        path = os.path.join(self.root, relative)
        try:
            os.mkdir(path)
        except FileExistsError:
            if not stat.S_ISDIR(os.lstat(path).st_mode):
                raise ImageError("/%s is a folder in one image and a file in another"
                                 % shown(relative))
        self.made.add(relative)

    def file(self, mount, path):
        """The device path a partition's file goes to, its folder made; None if covered."""
        where = self.device(mount, path)
        if self.covered(mount, where):
            return None
        self.folder(os.path.dirname(where))
        return where

    def clear(self, relative):
        """Empties the folder at relative, as a mount there hides what was below it."""
        path = os.path.join(self.root, relative)
        if os.path.lexists(path):
            if stat.S_ISDIR(os.lstat(path).st_mode):
                remove(path)
            else:
                os.unlink(path)
        self.made = {m for m in self.made if m != relative and not m.startswith(relative + "/")}
        self.folder(relative)


class Reader:
    """Reads one image file: list() walks its folders, then extract() writes the files the
    check reads into the layout, and gives its links {path: target bytes} and its APEX files
    {path: file in the work folder}. Paths are relative to the image's root,
    '/'-separated, each component checked."""

    def __init__(self, label, path, work, progress, budget):
        self.label, self.path, self.work, self.progress = label, path, work, progress
        self.budget = budget
        self.size = os.path.getsize(path)
        self.mount = None
        self.links, self.apexes = {}, {}

    def kind(self, path):
        """What a regular file at path is to the check: "list" or "apex" (copied, whatever it
        holds), or "elf" (copied if an ELF file)."""
        device = Layout.device(self.mount, path)
        if LLNDK_LISTS.fullmatch(device):
            return "list"
        if APEX_FILES.fullmatch(device):
            return "apex"
        return "elf"

    def damaged(self, what):
        return ImageError("%s: damaged: %s" % (self.label, what))

    def new_name(self, folder, name, names):
        """name, checked, and not among the folder's names read so far."""
        name = self.checked(folder, name)
        if name in names:
            raise self.damaged("the folder /%s holds %s twice" % (shown(folder), shown(name)))
        return name

    def superblock_bytes(self, size, needed):
        """size bytes of the superblock, at 1024 in both formats; ImageError with fewer than
        needed."""
        with open(self.path, "rb") as f:
            f.seek(1024)
            block = f.read(size)
        if len(block) < needed:
            raise ImageError("%s: truncated in its superblock" % self.label)
        return block

    def checked(self, folder, name):
        """name (bytes) as one path component, or ImageError: an image may hold any bytes."""
        if name in (b".", b"..") or not name or b"/" in name or b"\0" in name \
                or len(name) > MAX_NAME:
            raise self.damaged("the folder /%s holds an entry named %s, which is no file name"
                               % (shown(folder), shown(name)))
        return os.fsdecode(name)

    def check_size(self, needed):
        if self.size < needed:
            raise ImageError("%s: truncated: %d bytes of the %d its superblock gives"
                             % (self.label, self.size, needed))


class Ext4Reader(Reader):
    """ext4 through debugfs, which is never given a name from the image: folders are listed
    and files dumped by inode number, to paths made here."""

    # `ls -l` lines: inode, mode, (type), uid, gid, size, date, then the name, with bytes
    # below 32, above 126 and backslashes as \xNN.
    LS_LINE = re.compile(rb"[ <] *(\d+)[ >] +([0-7]+) \(\d+\) +-?\d+ +-?\d+ +(\d+) "
                         rb"(?:[ \d]\d-[A-Za-z]{3}-[ \d]{3}\d \d\d:\d\d| {17}) (.*)")
    BMAP_LINE = re.compile(rb"(\d+)( \(uninit\))?")
    IMAP_LINES = re.compile(rb"Inode \d+ is part of block group \d+\n"
                            rb"\tlocated at block (\d+), offset 0x([0-9a-f]+)")
    BANNER = re.compile(rb"debugfs \S+ \(.*\)")
    INODE_BLOCKS = 0x28  # i_block in an inode: a fast link's text

    def superblock(self):
        """The recorded volume name and last mount point."""
        block = self.superblock_bytes(1024, 0x158)
        (count_lo, log_size, incompat, count_hi) = (
                struct.unpack_from("<I", block, at)[0] for at in (0x04, 0x18, 0x60, 0x150))
        if log_size > 6:
            raise self.damaged("a block size of 2^%d KiB" % log_size)
        self.block_size = 1024 << log_size
        blocks = count_lo | (count_hi << 32 if incompat & 0x80 else 0)  # 0x80: 64bit
        self.check_size(blocks * self.block_size)
        return [block[0x78:0x88].split(b"\0")[0], block[0x88:0xC8].split(b"\0")[0]]

    def run(self, commands, share, on_mark=None, cwd=None):
        """Runs the commands in debugfs, split among a few processes when there are more than
        `share` of them, and gives each command's output lines. A comment command ("#...") is
        echoed as it stands; on_mark sees each, as the run goes."""
        if not commands:
            return []
        chunks = max(1, min(PROCESSES, len(commands) // share))
        size = -(-len(commands) // chunks)
        parts = [commands[at:at + size] for at in range(0, len(commands), size)]
        with Children(self.work) as children:
            for (index, part) in enumerate(parts):
                name = os.path.join(self.work, "commands%d" % index)
                with open(name, "wb") as f:
                    f.write(b"".join(c + b"\n" for c in part))
                children.start([self.debugfs, "-f", name, self.path], cwd)

            def marks(_, lines):
                for line in lines:
                    if line.startswith(b"#"):
                        on_mark(line)
            results = children.run(marks if on_mark else None)
        outputs = []
        for (part, (status, lines)) in zip(parts, results):
            outputs.extend(self.sections(part, status, lines))
        return outputs

    def sections(self, commands, status, lines):
        """Each command's output lines, from one debugfs run's output: its echo of each
        command starts the next section."""
        outputs = [[] for _ in commands]
        preamble = []
        (current, at) = (preamble, 0)
        echo = self.echo(commands[0])
        for line in lines:
            if line == echo:
                current = outputs[at]
                at += 1
                echo = self.echo(commands[at]) if at < len(commands) else None
                continue
            current.append(line)
        for line in preamble:
            if not self.BANNER.fullmatch(line):
                raise ImageError("%s: debugfs: %s" % (self.label, shown(line)))
        if status != 0 or at < len(commands):
            raise self.budget.full(self.label) or ImageError(
                    "%s: debugfs stopped (exit status %d) after %d of %d commands"
                    % (self.label, status, at, len(commands)))
        return outputs

    @staticmethod
    def echo(command):
        return command if command.startswith(b"#") else b"debugfs: " + command

    def failed(self, lines):
        return self.budget.full(self.label) or ImageError("%s: debugfs: %s" % (
                self.label, shown(b" ".join(line.strip() for line in lines if line.strip()))))

    def list(self, decide_mount):
        """Lists every folder, a level a run: the regular files {inode: (size, [paths])} and
        links [(inode, size, path)]. decide_mount sees the root's folder names."""
        self.debugfs = find_tool("debugfs", self.label)
        (self.files, self.link_inodes) = ({}, [])
        seen = {2}
        (level, depth, found) = ([(2, "")], 0, 0)
        while level:
            if depth > MAX_DEPTH:
                raise self.damaged("folders nest deeper than %d" % MAX_DEPTH)
            outputs = self.run([b"ls -l <%d>" % inode for (inode, _) in level], LIST_SHARE)
            upcoming = []
            for ((inode, folder), lines) in zip(level, outputs):
                entries = self.entries(folder, lines)
                if depth == 0:
                    self.mount = decide_mount({name for (name, _, mode, _) in entries
                                               if stat.S_ISDIR(mode)})
                for (name, child, mode, size) in entries:
                    path = folder + "/" + name if folder else name
                    if stat.S_ISDIR(mode):
                        if child in seen:
                            raise self.damaged("the folder /%s is reached twice" % shown(path))
                        seen.add(child)
                        upcoming.append((child, path))
                    elif stat.S_ISREG(mode):
                        self.files.setdefault(child, (size, []))[1].append(path)
                        found += 1
                    elif stat.S_ISLNK(mode):
                        self.link_inodes.append((child, size, path))
            self.progress.update(found=found)
            (level, depth) = (upcoming, depth + 1)

    def entries(self, folder, lines):
        """(name, inode, mode, size) of one folder's `ls -l` lines; ImageError on any line
        that is not an entry (an error debugfs printed), or a name that is no file name."""
        if not lines or lines[-1] != b"":
            raise self.failed(lines)
        (entries, names) = ([], set())
        for line in lines[:-1]:
            match = self.LS_LINE.fullmatch(line)
            if not match:
                raise self.failed(lines)
            (inode, mode, size, name) = match.groups()
            if int(inode) == 0:  # an unused slot
                continue
            name = re.sub(rb"\\x([0-9a-f]{2})", lambda m: bytes([int(m.group(1), 16)]), name)
            if name in (b".", b".."):
                continue
            name = self.new_name(folder, name, names)
            names.add(name)
            entries.append((name, int(inode), int(mode, 8), int(size)))
        return entries

    def extract(self, layout):
        """One run finds which files are ELF files (the first block of each, read from the
        image) and where the links point; one more finds where the inodes of files whose
        data is in the inode are, to read their first bytes there; a last one dumps the files
        to copy."""
        (wanted, probes, inline, done) = ({}, [], [], 0)  # wanted: inode: kind
        for (inode, (size, paths)) in self.files.items():
            kinds = {self.kind(path) for path in paths}
            kind = "list" if "list" in kinds else "apex" if "apex" in kinds else "elf"
            if kind != "elf":
                wanted[inode] = kind
            elif size >= len(ELF_MAGIC):
                probes.append((inode, b"bmap <%d> 0" % inode))
            else:
                done += len(paths)
        for (inode, size, path) in self.link_inodes:
            if size == 0:
                raise self.damaged("the link /%s is empty" % shown(path))
            if size > MAX_LINK:
                raise self.damaged("the link /%s is %d bytes long, longer than a path"
                                   % (shown(path), size))
            # A fast link's text is in the inode's block map; a longer one is a file.
            probes.append((inode, b"imap <%d>" % inode if size < 60
                           else b"dump <%d> l%d" % (inode, inode)))
        self.budget.charge(self.label, [("/" + path, allocated(size)) for (_, size, path)
                                        in self.link_inodes if size >= 60])
        targets = {}
        with open(self.path, "rb") as image:
            for ((inode, command), lines) in zip(probes, self.run(
                    [command for (_, command) in probes], DUMP_SHARE)):
                if command.startswith(b"bmap"):
                    first = self.first_block(lines)
                    if first is None:  # its data is in the inode
                        inline.append(inode)
                    elif first and self.read_at(image, first * self.block_size, 4) == ELF_MAGIC:
                        wanted[inode] = "elf"
                    else:
                        done += len(self.files[inode][1])
                elif command.startswith(b"imap"):
                    targets[inode] = self.read_at(image, self.inode_at(lines) +
                                                  self.INODE_BLOCKS, 60)
                elif lines:
                    raise self.failed(lines)
                else:
                    with open(os.path.join(self.work, "l%d" % inode), "rb") as f:
                        targets[inode] = f.read()
            # Inline data starts in the inode's block map, where a fast link's text is.
            for (inode, lines) in zip(inline, self.run([b"imap <%d>" % inode
                                                        for inode in inline], DUMP_SHARE)):
                at = self.inode_at(lines) + self.INODE_BLOCKS
                if self.read_at(image, at, len(ELF_MAGIC)) == ELF_MAGIC:
                    wanted[inode] = "elf"
                else:
                    done += len(self.files[inode][1])
        for (inode, size, path) in self.link_inodes:
            target = targets[inode][:size]
            if len(target) != size:
                raise self.damaged("the link /%s gives %d of its %d bytes"
                                   % (shown(path), len(target), size))
            self.links[path] = target.split(b"\0")[0]
        self.dump(layout, wanted, done)

    def inode_at(self, lines):
        """Where an inode is in the image, from `imap`'s lines."""
        match = self.IMAP_LINES.fullmatch(b"\n".join(lines))
        if not match:
            raise self.failed(lines)
        return int(match.group(1)) * self.block_size + int(match.group(2), 16)

    def dump(self, layout, wanted, done):
        """Dumps each file to copy by inode number, once, to its place in the root (an APEX
        file to the work folder), with a comment after every so many giving their files, for
        the progress line; then links its further names."""
        (commands, places, since) = ([], {}, 0)  # places: inode: (its path, further paths)
        for inode in wanted:
            (_, paths) = self.files[inode]
            if wanted[inode] == "apex":
                (target, rest) = (os.path.join(self.work, "f%d" % inode), [])
                for path in paths:
                    self.apexes[path] = target
            else:
                placed = [p for p in (layout.file(self.mount, path) for path in paths) if p]
                if not placed:  # below another partition's mount point
                    done += len(paths)
                    continue
                (target, rest) = (os.path.join(layout.root, placed[0]), placed[1:])
            places[inode] = (target, rest)
            commands.append(b"dump <%d> %s" % (inode, self.quoted(target, paths[0])))
            since += len(paths)
            if len(places) % 50 == 0:
                commands.append(b"#%d" % since)
                since = 0
        if since:
            commands.append(b"#%d" % since)
        self.budget.charge(self.label, [("/" + self.files[inode][1][0],
                                         allocated(self.files[inode][0])) for inode in places])
        self.progress.update(done=done)

        def mark(line):
            self.progress.update(done=self.progress.done + int(line[1:]))
        for lines in self.run(commands, DUMP_SHARE, mark if self.progress.enabled else None,
                              layout.root):
            if lines:
                raise self.failed(lines)
        for (inode, (target, rest)) in places.items():
            (size, paths) = self.files[inode]
            got = os.path.getsize(target)
            if size < 60 and got == 60:  # debugfs 1.47 dumps all 60 bytes of inline data
                os.truncate(target, size)
            elif got != size:
                raise self.budget.full(self.label) or self.damaged(
                        "/%s gave %d of its %d bytes" % (shown(paths[0]), got, size))
            for where in rest:
                os.link(target, os.path.join(layout.root, where))

    def quoted(self, target, path):
        """target as one debugfs argument, quoted as its command parser reads quotes. A line
        end cannot be quoted, nor may a line be longer than debugfs reads at once (else the
        rest would be read as a command): the file at path with such a name is refused."""
        quoted = b'"%s"' % os.fsencode(target).replace(b'"', b'""')
        if b"\n" in quoted or b"\r" in quoted or len(quoted) > 4000:
            raise ImageError("%s: /%s: a name with a line end, or a path too long for debugfs"
                             % (self.label, shown(path)))
        return quoted

    def first_block(self, lines):
        """The first block's number from `bmap`'s lines: 0 for a hole or an unwritten block,
        None for data kept in the inode."""
        if len(lines) == 1:
            match = self.BMAP_LINE.fullmatch(lines[0])
            if match:
                return 0 if match.group(2) else int(match.group(1))
        if len(lines) == 2 and lines[1] == b"" and b"inline data" in lines[0]:
            return None
        raise self.failed(lines)

    def read_at(self, image, at, count):
        image.seek(at)
        data = image.read(count)
        if len(data) != count:
            raise self.damaged("a block at byte %d, past the end of the image" % at)
        return data


class ErofsReader(Reader):
    """EROFS through fsck.erofs --extract, once every folder of the image has been read here
    and found to hold only plain names. What the check never reads is not extracted: in a
    copy of the image (or the image itself, when it is a file of the work folder) each such
    file's inode is made an empty FIFO first."""

    # dump.erofs -e: the first extent's "0: 0..LENGTH | LENGTH : START..END | LENGTH".
    EXTENT = re.compile(rb" *0: +0\.\. *\d+ \| *\d+ : *(\d+)\.\. *(\d+) \| *\d+")
    SB_CHECKSUM = 1  # feature_compat: a CRC32C of the superblock's block from byte 1024

    def superblock(self):
        """The recorded volume name."""
        block = self.superblock_bytes(128, 128)
        bits = block[12]
        if not 9 <= bits <= 16:
            raise self.damaged("a block size of 2^%d bytes" % bits)
        self.block_size = 1 << bits
        (self.root_nid,) = struct.unpack_from("<H", block, 14)
        (blocks, self.meta_block) = struct.unpack_from("<II", block, 36)
        self.check_size(blocks * self.block_size)
        self.checksummed = struct.unpack_from("<I", block, 8)[0] & self.SB_CHECKSUM
        if self.checksummed and self.block_size > 1024:
            with open(self.path, "rb") as image:
                if self.checksum(image.read(self.block_size)) != \
                        struct.unpack_from("<I", block, 4)[0]:
                    raise self.damaged("its superblock's checksum is wrong")
        return [block[64:80].split(b"\0")[0]]

    def checksum(self, first_block):
        """The superblock's checksum of the image's first block."""
        data = bytearray(first_block[1024:self.block_size])
        data[4:8] = bytes(4)
        return crc32c(data)

    def list(self, decide_mount):
        """Reads every folder from the root as fsck.erofs will walk it: the regular files'
        and links' paths, or ImageError for a name that is no file name, a folder reached
        twice, folders nested too deep."""
        self.fsck = find_tool("fsck.erofs", self.label)
        (self.listed_files, self.listed_links) = ({}, set())  # files: path: (nid, size)
        self.longest = 0
        with open(self.path, "rb") as image:
            if not stat.S_ISDIR(self.inode(image, self.root_nid)[0]):
                raise self.damaged("its root is no folder")
            seen = {self.root_nid}
            pending = [(self.root_nid, "", 0)]
            while pending:
                (nid, folder, depth) = pending.pop()
                if depth > MAX_DEPTH:
                    raise self.damaged("folders nest deeper than %d" % MAX_DEPTH)
                names = {}
                for (name, child) in self.entries(self.folder_data(image, nid), folder):
                    if name in (b".", b".."):
                        continue
                    name = self.new_name(folder, name, names)
                    names[name] = (child,) + self.inode(image, child)[:2]
                if nid == self.root_nid:
                    self.mount = decide_mount({name for (name, (_, mode, _)) in names.items()
                                               if stat.S_ISDIR(mode)})
                for (name, (child, mode, size)) in names.items():
                    path = folder + "/" + name if folder else name
                    self.longest = max(self.longest, len(os.fsencode(path)) + 1)
                    if stat.S_ISDIR(mode):
                        if child in seen:
                            raise self.damaged("the folder /%s is reached twice" % shown(path))
                        seen.add(child)
                        pending.append((child, path, depth + 1))
                    elif stat.S_ISREG(mode):
                        self.listed_files[path] = (child, size)
                    elif stat.S_ISLNK(mode):
                        if size > MAX_LINK:
                            raise self.damaged("the link /%s is %d bytes long, longer than a "
                                               "path" % (shown(path), size))
                        self.listed_links.add(path)
        self.progress.update(found=len(self.listed_files))

    def inode(self, image, nid):
        """(mode, size, data layout, first data block, where its inline data starts)."""
        at = self.meta_block * self.block_size + nid * 32
        image.seek(at)
        raw = image.read(64)
        (form, xattr_count, mode) = struct.unpack_from("<HHH", raw) if len(raw) >= 32 \
            else (0, 0, 0)
        extended = form & 1  # the 64-byte form
        if len(raw) < (64 if extended else 32):
            raise self.damaged("inode %d is past the end of the image" % nid)
        (size,) = struct.unpack_from("<Q" if extended else "<I", raw, 8)
        (block,) = struct.unpack_from("<I", raw, 16)
        xattrs = 12 + 4 * (xattr_count - 1) if xattr_count else 0
        return (mode, size, (form >> 1) & 7, block, at + (64 if extended else 32) + xattrs)

    def folder_data(self, image, nid):
        """A folder's data, as fsck.erofs maps it: plain from its first block, or with the
        last block's part inline after the inode."""
        (_, size, layout, block, inline) = self.inode(image, nid)
        if size > 1 << 30:
            raise self.damaged("inode %d is a folder of %d bytes" % (nid, size))
        if layout == 0:
            parts = [(block * self.block_size, size)]
        elif layout == 2:
            head = (size - 1) // self.block_size * self.block_size if size else 0
            if inline % self.block_size + size - head > self.block_size:
                raise self.damaged("inode %d's inline data crosses a block" % nid)
            parts = [(block * self.block_size, head), (inline, size - head)]
        else:
            raise ImageError("%s: inode %d is a folder stored compressed or in chunks, which "
                             "this reader does not check" % (self.label, nid))
        data = []
        for (at, count) in parts:
            image.seek(at)
            data.append(image.read(count))
            if len(data[-1]) != count:
                raise self.damaged("inode %d's data is past the end of the image" % nid)
        return b"".join(data)

    def entries(self, data, folder):
        """(name, nid) of a folder's entries: in each block a table of (nid, name offset,
        type), the names after it, each up to the next one's offset, the last up to a NUL."""
        entries = []
        for start in range(0, len(data), self.block_size):
            block = data[start:start + self.block_size]
            first = struct.unpack_from("<H", block, 8)[0] if len(block) >= 12 else 0
            if first < 12 or first % 12 or first > len(block):
                raise self.damaged("the folder /%s has a bad entry table" % shown(folder))
            table = [struct.unpack_from("<QH", block, 12 * i) for i in range(first // 12)]
            for (i, (child, offset)) in enumerate(table):
                end = table[i + 1][1] if i + 1 < len(table) else len(block)
                if not offset <= end <= len(block):
                    raise self.damaged("the folder /%s has a bad entry table" % shown(folder))
                name = block[offset:end]
                entries.append((name.split(b"\0")[0] if i + 1 == len(table) else name, child))
        return entries

    def extract(self, layout):
        # fsck.erofs makes the folder, joins the (checked) names below it, and opens each
        # file O_EXCL | O_NOFOLLOW. It sets no owner (--no-preserve: also as root); its -d7
        # names each file it extracts, for the progress line. It exits 0 after some errors
        # (a bad superblock checksum): what it says counts.
        folder = os.path.join(self.work, "x")
        if len(os.fsencode(folder)) + self.longest >= MAX_PATH:
            raise self.damaged("a path of %d bytes, longer than the host takes" % self.longest)
        wanted = self.wanted()
        self.hidden = {path for (path, (nid, _)) in self.listed_files.items()
                       if nid not in wanted}
        # fsck.erofs 1.5 writes each name of a hard link as a copy.
        plan = [("/" + path, allocated(size)) for (path, (nid, size))
                in self.listed_files.items() if nid in wanted]
        copy = self.hidden and not self.path.startswith(self.work + os.sep)
        if copy:
            plan.append(("a copy of the image", allocated(self.size)))
        self.budget.charge(self.label, plan)
        if self.hidden:
            self.hide(wanted, copy)
        self.progress.update(done=len(self.hidden))

        def count(_, lines):
            self.progress.update(done=self.progress.done + sum(
                    line.startswith(b"<D>") and b" extract file to path: " in line
                    for line in lines))
        with Children(self.work) as children:
            children.start([self.fsck] + (["-d7"] if self.progress.enabled else []) +
                           ["--no-preserve", "--extract=" + folder, self.path])
            [(status, lines)] = children.run(count if self.progress.enabled else None)
        errors = [line[3:].strip() for line in lines if line.startswith(b"<E>")]
        if errors or status != 0:
            raise self.budget.full(self.label) or ImageError("%s: fsck.erofs: %s" % (
                    self.label, shown(b"; ".join(errors) if errors else
                                      b"exit status %d" % status)))
        if not stat.S_ISDIR(os.lstat(folder).st_mode):
            raise self.damaged("its root is no folder")
        self.collect(folder, layout)

    def collect(self, top, layout):
        """Walks what fsck.erofs extracted, following no link: moves what the check reads to
        the root, removes the rest, and checks that it is what list() read. The names of
        one inode are hard links to one file in the root, as in the image."""
        (files, links, placed) = (set(), set(), {})  # placed: nid: its file in the root
        pending = [""]
        while pending:
            folder = pending.pop()
            here = os.path.join(top, folder)
            os.chmod(here, 0o700)  # a real folder (lstat below); the image's modes may lock it
            with os.scandir(here) as it:
                entries = list(it)
            for entry in entries:
                name = self.checked(folder, os.fsencode(entry.name))
                path = folder + "/" + name if folder else name
                mode = os.lstat(entry.path).st_mode
                if stat.S_ISDIR(mode):
                    pending.append(path)
                elif stat.S_ISLNK(mode):
                    links.add(path)
                    self.links[path] = os.readlink(os.fsencode(entry.path))
                elif stat.S_ISFIFO(mode) and path in self.hidden:
                    files.add(path)
                    os.unlink(entry.path)
                elif stat.S_ISREG(mode):
                    files.add(path)
                    kind = self.kind(path)
                    if kind == "apex":
                        self.apexes[path] = entry.path
                        continue
                    nid = self.listed_files.get(path, (None,))[0]
                    where = layout.file(self.mount, path) \
                        if kind == "list" or self.is_elf(entry.path) else None
                    if where and nid in placed:
                        os.unlink(entry.path)
                        os.link(placed[nid], os.path.join(layout.root, where))
                    elif where:
                        placed[nid] = os.path.join(layout.root, where)
                        os.rename(entry.path, placed[nid])
                    else:
                        os.unlink(entry.path)
                else:
                    os.unlink(entry.path)
        if files != set(self.listed_files) or links != self.listed_links:
            raise self.damaged("fsck.erofs extracted %d files and %d links, not the %d and %d "
                               "its folders list" % (len(files), len(links),
                                                     len(self.listed_files),
                                                     len(self.listed_links)))

    @staticmethod
    def is_elf(path):
        with open(path, "rb") as f:
            return f.read(4) == ELF_MAGIC

    def wanted(self):
        """The inodes of the files to extract: the LLNDK lists and APEX files, and the files
        that may be ELF files, by their first bytes (read in place when stored plain, from
        the first compressed extent otherwise)."""
        (wanted, compressed) = (set(), [])
        with open(self.path, "rb") as image:
            for (path, (nid, size)) in self.listed_files.items():
                if nid in wanted:
                    continue
                if self.kind(path) != "elf":
                    wanted.add(nid)
                    continue
                if size < len(ELF_MAGIC):
                    continue
                (_, _, data_layout, block, inline) = self.inode(image, nid)
                if data_layout == 0 or data_layout == 2 and size > self.block_size:
                    first = block * self.block_size
                elif data_layout == 2:
                    first = inline
                else:
                    compressed.append(nid)
                    continue
                image.seek(first)
                if image.read(len(ELF_MAGIC)) == ELF_MAGIC:
                    wanted.add(nid)
            wanted.update(nid for (nid, start, end) in self.first_extents(sorted(set(compressed)))
                          if start is None or self.extent_is_elf(image, start, end))
        return wanted

    def first_extents(self, nids):
        """(nid, start, end) of each inode's first extent, from dump.erofs -e, a few processes
        each looping over its share; (nid, None, None) where it names none."""
        if not nids:
            return []
        dump = find_tool("dump.erofs", self.label)
        chunks = max(1, min(PROCESSES, len(nids) // DUMP_SHARE))
        size = -(-len(nids) // chunks)
        loop = 'for nid do echo "#$nid"; "$0" -e --nid="$nid" "$IMAGE" 2>&1; done'
        with Children(self.work) as children:
            for at in range(0, len(nids), size):
                children.start(["sh", "-c", loop, dump] + [str(n) for n in nids[at:at + size]],
                               env={"IMAGE": self.path})
            results = children.run()
        found = {}
        (nid, lines) = (None, [line for (_, output) in results for line in output])
        for line in lines:
            if line.startswith(b"#"):
                nid = int(line[1:])
                found[nid] = (None, None)
            match = self.EXTENT.fullmatch(line)
            if match and nid is not None:
                found[nid] = (int(match.group(1)), int(match.group(2)))
        return [(n,) + found.get(n, (None, None)) for n in nids]

    @staticmethod
    def extent_is_elf(image, start, end):
        """Whether an extent's data starts with the ELF magic: stored plain, or compressed
        by LZ4, whose data (after the zeros that pad it to its blocks' end) starts with a
        token whose high half counts the literals that follow it. The magic's four bytes
        differ from one another, so no match (a copy of earlier output) can make them: they
        are literals."""
        image.seek(start)
        data = image.read(max(0, min(end - start, 1 << 20)))
        if data.startswith(ELF_MAGIC):
            return True
        data = data.lstrip(b"\0")
        if not data:
            return False
        (literals, at) = (data[0] >> 4, 1)
        if literals == 15:  # then bytes add to the count, up to one below 255
            while at < len(data):
                (literals, at) = (literals + data[at], at + 1)
                if data[at - 1] != 255:
                    break
        return literals >= len(ELF_MAGIC) and data[at:at + len(ELF_MAGIC)] == ELF_MAGIC

    def hide(self, wanted, copy):
        """Makes every regular file's inode not among wanted an empty FIFO, in a copy of the
        image (which extract() then reads), the superblock's checksum redone."""
        if copy:
            target = os.path.join(self.work, "image.erofs")
            shutil.copyfile(self.path, target)
            self.path = target
        hidden = {nid for (path, (nid, _)) in self.listed_files.items() if nid not in wanted}
        with open(self.path, "r+b") as image:
            for nid in sorted(hidden):
                at = self.meta_block * self.block_size + nid * 32
                image.seek(at)
                (form,) = struct.unpack("<H", image.read(2))
                image.seek(at)
                image.write(struct.pack("<HHH", form & 1, 0, stat.S_IFIFO | 0o600))
                image.seek(at + 8)
                image.write(bytes(12))  # its size (a u32 and a reserved one, or a u64), i_u
            if self.checksummed and self.block_size > 1024:
                image.seek(0)
                crc = self.checksum(image.read(self.block_size))
                image.seek(1024 + 4)
                image.write(struct.pack("<I", crc))


def crc32c_table():
    table = []
    for byte in range(256):
        for _ in range(8):
            byte = (byte >> 1) ^ 0x82F63B78 if byte & 1 else byte >> 1
        table.append(byte)
    return table


CRC32C = crc32c_table()


def crc32c(data, crc=0xFFFFFFFF):
    """CRC32C (Castagnoli) as EROFS keeps it: from all ones, not inverted at the end."""
    for byte in data:
        crc = CRC32C[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc


def protobuf_fields(data):
    """{field number: first value} of a protocol buffer message; ValueError if malformed."""
    def varint(at):
        (value, shift) = (0, 0)
        while True:
            if at >= len(data) or shift > 63:
                raise ValueError("a truncated varint")
            value |= (data[at] & 0x7F) << shift
            (at, shift) = (at + 1, shift + 7)
            if not data[at - 1] & 0x80:
                return (value, at)
    (fields, at) = ({}, 0)
    while at < len(data):
        (key, at) = varint(at)
        (number, wire) = (key >> 3, key & 7)
        if wire == 0:
            (value, at) = varint(at)
        elif wire in (1, 5):
            width = 8 if wire == 1 else 4
            (value, at) = (data[at:at + width], at + width)
        elif wire == 2:
            (length, at) = varint(at)
            (value, at) = (data[at:at + length], at + length)
        else:
            raise ValueError("wire type %d" % wire)
        if at > len(data):
            raise ValueError("a truncated field")
        fields.setdefault(number, value)
    return fields


# What a damaged zip raises: bad headers or CRC, bad deflate data, a member past the end.
ZIP_ERRORS = (zipfile.BadZipFile, zipfile.LargeZipFile, zlib.error, EOFError, OSError,
              NotImplementedError, RuntimeError, ValueError)


class Apex:
    """One .apex or .capex file found in an image: its package name and version from the
    manifest (or from its file name), and its payload, written out on demand. An .apex is
    read in place; a .capex's original_apex is written out first (and planned)."""

    def __init__(self, image, device_path, source, work, budget):
        (self.image, self.label) = (image, shown(image))
        (self.device_path, self.source, self.budget) = (device_path, source, budget)
        self.work = work
        self.compressed = device_path.endswith(".capex")
        self.version = -1
        base = os.path.basename(device_path)
        self.name = re.sub(r"@[^@]*$", "", base[:base.rindex(".")])
        with self.zip_errors():
            if self.compressed:
                with zipfile.ZipFile(source) as outer:
                    self.source = os.path.join(work, "original.apex")
                    self.write_member(outer, "original_apex", self.source)
            with zipfile.ZipFile(self.source) as apex:
                self.read_manifest(apex)
        if self.name in ("", ".", "..") or "/" in self.name or "\0" in self.name:
            raise ImageError("%s: names its package %s, which is no folder name"
                             % (self.label, shown(self.name)))

    @contextlib.contextmanager
    def zip_errors(self):
        try:
            yield
        except ZIP_ERRORS as error:
            raise self.budget.full(self.label) or ImageError(
                    "%s: not a readable zip file (%s)" % (self.label, shown(str(error))))

    def write_member(self, archive, name, target):
        """Writes the member name of the zip to target, planned by its stated size; zipfile
        reads no more than that, and checks the CRC at its end."""
        try:
            info = archive.getinfo(name)
        except KeyError:
            raise ImageError("%s: holds no %s" % (self.label, name))
        self.budget.charge(self.label, [(name, allocated(info.file_size))])
        with archive.open(info) as member, open(target, "wb") as out:
            shutil.copyfileobj(member, out, 1 << 20)

    def read_manifest(self, apex):
        names = {info.filename: info for info in apex.infolist()}
        for name in ("apex_manifest.pb", "apex_manifest.json"):
            if name in names and names[name].file_size > MAX_MANIFEST:
                raise ImageError("%s: its %s inflates to %s, more than a manifest holds (%s)"
                                 % (self.label, name, size_text(names[name].file_size),
                                    size_text(MAX_MANIFEST)))
        try:
            if "apex_manifest.pb" in names:  # field 1 the name, 2 the version
                fields = protobuf_fields(apex.read("apex_manifest.pb"))
                if isinstance(fields.get(1), bytes) and fields[1]:
                    self.name = fields[1].decode("utf-8")
                if isinstance(fields.get(2), int):
                    self.version = fields[2]
            elif "apex_manifest.json" in names:
                manifest = json.loads(apex.read("apex_manifest.json"))
                if isinstance(manifest.get("name"), str) and manifest["name"]:
                    self.name = manifest["name"]
                if isinstance(manifest.get("version"), int):
                    self.version = manifest["version"]
        except (ValueError, AttributeError):
            pass  # a manifest that cannot be read: the file's name stands

    def extract_payload(self, target):
        """Writes apex_payload.img to target; gives its format, "ext4" or "erofs"."""
        with self.zip_errors(), zipfile.ZipFile(self.source) as apex:
            self.write_member(apex, "apex_payload.img", target)
        kind = image_format(target)
        if kind not in ("ext4", "erofs"):
            raise ImageError("%s: apex_payload.img is neither an ext4 nor an EROFS image"
                             % self.label)
        return kind


def partition_name(label, path, recorded):
    """The partition an image holds: its recorded volume name or last mount point where one
    is a partition's, else its file name's (vendor.img, vendor_a.img, vendor_b.img)."""
    for value in recorded:
        value = value.decode("utf-8", "replace")
        name = value.strip("/")
        if value and not name:  # mounted at /: a system-as-root image
            return "system"
        if name in PARTITION_NAMES:
            return name
    base = re.sub(r"(?:_[ab])?\.img$", "", os.path.basename(path))
    if base in PARTITION_NAMES:
        return base
    raise ImageError("%s: no partition name in the image or its file name; name it with "
                     "--partition NAME=%s" % (label, label))


def remove(folder):
    """Removes a folder this module made, whatever modes an image gave the folders in it.
    Each entry's type is the one its folder records (no link is followed, stat-ed or
    opened), and shutil.rmtree removes by file descriptors, never through a link."""
    pending = [folder]
    while pending:
        here = pending.pop()
        os.chmod(here, 0o700)
        with os.scandir(here) as entries:
            pending.extend(entry.path for entry in entries
                           if entry.is_dir(follow_symlinks=False))
    assert shutil.rmtree.avoids_symlink_attacks
    shutil.rmtree(folder)


class ImageRoot:
    """Image files read into a temporary folder laid out as an image root (`root`), and what
    was read (`partitions`). A context manager: close() removes the folder."""

    def __init__(self, files, names=None, progress=False, budget=DEFAULT_BUDGET, slot="a"):
        (self.root, self.partitions, self._folder) = (None, [], None)
        self.slot = slot  # of a super image's partitions, the slot read
        self.files = list(files)
        self.budget = Budget(budget)
        self._handlers = ending_signals_interrupt()
        try:
            (self.budget.tmpdir, self._folder) = temporary_folder()
            self.root = os.path.join(self._folder, "root")
            os.mkdir(self.root)
            self._read(list(files), dict(names or {}), progress)
        except BaseException:
            self.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        self.close()

    def close(self):
        """Removes the temporary folder; finishes even when interrupted meanwhile."""
        interrupted = None
        while self._folder is not None:
            try:
                if os.path.lexists(self._folder):
                    remove(self._folder)
                self._folder = None
            except KeyboardInterrupt as error:
                interrupted = error
        for (number, handler) in self._handlers.items():
            signal.signal(number, handler)
        self._handlers = {}
        if interrupted is not None:
            raise interrupted

    def _read(self, files, names, progress):
        work = os.path.join(self._folder, "work")
        os.mkdir(work)
        layout = Layout(self.root)
        opened = []  # (label, Reader, partition name, format)
        for (index, label) in enumerate(files):
            with errors_named(label):
                opened.extend(self._open_file(label, names.get(label),
                                              os.path.join(work, str(index)), progress))
        taken = {}
        for (label, _, name, _) in opened:
            if name in taken:
                raise ImageError("%s: a second %s image, beside %s; name each with "
                                 "--partition NAME=FILE" % (shown(label), name,
                                                            shown(taken[name])))
            taken[name] = label
        # Every partition but system is at its name; system at / or /system, by its layout.
        layout.mounts = {name for name in taken if name != "system"}
        read = []
        for (label, reader, name, kind) in opened:
            with errors_named(label), reader.progress:
                reader.list(lambda folders, name=name: name if name != "system" else
                            "" if "system" in folders else "system")
                reader.extract(layout)
            layout.mounts.add(reader.mount)
            read.append((Partition(name, label, kind, reader.mount), reader))
        read.extend(self._apexes(read, layout, work, progress))
        self.partitions = [partition for (partition, _) in read]
        with errors_named(self.root):
            self._link(read, layout)
        remove(work)

    def _open_file(self, label, name, work, progress):
        """[(label, Reader, partition name, format)]: one for a partition image; for a super
        image, one for each partition of the slot that the check reads."""
        kind = image_format(label)
        (device, is_super) = (None, kind == "super")
        if kind in ("super", "sparse"):
            try:
                device = super_image.open_device(os.path.abspath(label), shown(label))
                is_super = super_image.is_super(device)
            except super_image.SuperImageError as error:
                if kind == "super":
                    raise ImageError(str(error)) from None
                # A damaged sparse image: the sparse reader says what is wrong with it.
        if not is_super:
            return [self._open(label, name, work, progress)]
        if name is not None:
            raise ImageError("%s: a super image holds several partitions; --partition cannot "
                             "name it one" % shown(label))
        try:
            return self._open_super(label, device, work, progress)
        except super_image.SuperImageError as error:
            raise ImageError(str(error)) from None

    def _open_super(self, label, device, work, progress):
        """Each partition of the slot that the check reads, written out as an image file of
        its own (with holes where it holds zeros) and read as one: the others are not
        written."""
        image = super_image.read_super(device, shown(label), self.slot)
        os.mkdir(work)
        wanted = [(name, view) for (name, view) in image.partitions.items()
                  if name in PARTITION_NAMES and not view.empty]
        self.budget.charge(shown(label), [("partition " + name, allocated(view.stored))
                                          for (name, view) in wanted])
        opened = []
        for (name, view) in wanted:
            (here, target) = (os.path.join(work, name), os.path.join(work, name + ".img"))
            os.mkdir(here)
            super_image.write_partition(view, target, shown(label))
            kind = image_format(target)
            part = "%s:%s" % (label, name)
            if kind not in ("ext4", "erofs"):
                raise ImageError("%s: partition %s is neither ext4 nor EROFS"
                                 % (shown(label), shown(name)))
            reader = (Ext4Reader if kind == "ext4" else ErofsReader)(
                    shown(part), target, here, Progress(progress, part), self.budget)
            reader.superblock()
            opened.append((part, reader, name, "super " + kind))
        return opened

    def _open(self, label, name, work, progress):
        """A Reader of the image file at label, sparse images converted, and its partition."""
        os.mkdir(work)
        kind = image_format(label)
        path = os.path.abspath(label)
        sparse = kind == "sparse"
        if sparse:
            raw = os.path.join(work, "raw.img")
            expand_sparse(shown(label), path, raw, self.budget)
            (path, kind) = (raw, image_format(raw))
            if kind not in ("ext4", "erofs"):
                raise ImageError("%s: the sparse image holds neither ext4 nor EROFS"
                                 % shown(label))
        if kind is None:
            raise ImageError("%s: not an Android sparse, super, ext4 or EROFS image" % shown(label))
        if name is not None and name not in PARTITION_NAMES:
            raise ImageError("%s: %s is no partition name (one of %s)"
                             % (shown(label), shown(name), ", ".join(PARTITION_NAMES)))
        reader = (Ext4Reader if kind == "ext4" else ErofsReader)(
                shown(label), path, work, Progress(progress, label), self.budget)
        recorded = reader.superblock()
        name = name or partition_name(shown(label), label, recorded)
        return (label, reader, name, ("sparse " if sparse else "") + kind)

    def _apexes(self, read, layout, work, progress):
        """Each APEX file of the partitions, the highest version of each name, read as a
        partition at apex/<name>: [(Partition, Reader)]."""
        (found, index) = ({}, 0)
        for (partition, reader) in read:
            for (path, source) in sorted(reader.apexes.items()):
                device = Layout.device(partition.mount, path)
                image = "%s:/%s" % (partition.image, device)
                with errors_named(image):
                    here = os.path.join(work, "apex%d" % index)
                    os.mkdir(here)
                    apex = Apex(image, device, source, here, self.budget)
                index += 1
                if apex.name not in found or apex.version > found[apex.name].version:
                    found[apex.name] = apex
        apexes = list(found.values())
        layout.mounts.update("apex/" + apex.name for apex in apexes)
        result = []
        for apex in apexes:
            with errors_named(apex.image):
                here = apex.work
                payload = os.path.join(here, "payload.img")
                kind = apex.extract_payload(payload)
                if apex.compressed:
                    os.unlink(apex.source)
                mount = "apex/" + apex.name
                layout.clear(mount)
                reader = (Ext4Reader if kind == "ext4" else ErofsReader)(
                        apex.label, payload, here, Progress(progress, apex.image), self.budget)
                reader.superblock()
                with reader.progress:
                    reader.list(lambda folders: mount)
                    reader.extract(layout)
                reader.apexes = {}
                os.unlink(payload)
            result.append((Partition(apex.name, apex.image, "%s (%s)" % (
                    "capex" if apex.compressed else "apex", kind), mount), reader))
        return result

    @staticmethod
    def _link(read, layout):
        """Creates every link, last: below folders made here, none through another link."""
        for (partition, reader) in sorted(read, key=lambda pr: len(pr[0].mount)):
            for (path, target) in sorted(reader.links.items()):
                where = layout.device(partition.mount, path)
                if layout.covered(partition.mount, where):
                    continue
                if not target:
                    raise ImageError("%s: damaged: the link /%s is empty"
                                     % (shown(partition.image), shown(where)))
                layout.folder(os.path.dirname(where))
                try:
                    os.symlink(target, os.fsencode(os.path.join(layout.root, where)))
                except FileExistsError:
                    raise ImageError("%s: /%s is both a link and another entry"
                                     % (shown(partition.image), shown(where)))


def ending_signals_interrupt():
    """Makes SIGHUP and SIGTERM end the run as Ctrl-C does, by KeyboardInterrupt, so that the
    reader's children are ended and its folder removed first; only where they would end the
    process at once, and from the main thread. Gives the handlers to put back."""
    replaced = {}
    if threading.current_thread() is threading.main_thread():
        for number in (signal.SIGHUP, signal.SIGTERM):
            if signal.getsignal(number) == signal.SIG_DFL:
                replaced[number] = signal.signal(number, signal.default_int_handler)
    return replaced


@contextlib.contextmanager
def errors_named(label):
    """Turns an OSError met while reading an image into an ImageError naming the image."""
    try:
        yield
    except OSError as error:
        raise ImageError("%s: %s" % (shown(label), shown(error.strerror or str(error)))) \
            from error
