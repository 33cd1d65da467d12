# SPDX-License-Identifier: Apache-2.0
"""EROFS images, read through fsck.erofs and dump.erofs once every folder has been read here."""

import os
import re
import shutil
import stat
import struct

from . import common
from .common import (DUMP_SHARE, ELF_MAGIC, MAX_DEPTH, MAX_LINK, MAX_PATH, Children,
                     ImageError, Reader, allocated, find_tool)
from ..names import shown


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
        chunks = max(1, min(common.PROCESSES, len(nids) // DUMP_SHARE))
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
