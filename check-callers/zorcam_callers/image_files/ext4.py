# SPDX-License-Identifier: Apache-2.0
"""ext4 images, read through debugfs, which is never given a name from the image."""

import os
import re
import stat
import struct

from . import common
from .common import (DUMP_SHARE, ELF_MAGIC, LIST_SHARE, MAX_DEPTH, MAX_LINK, Children,
                     ImageError, Reader, allocated, find_tool)
from ..names import shown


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
        chunks = max(1, min(common.PROCESSES, len(commands) // share))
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
