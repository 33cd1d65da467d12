# SPDX-License-Identifier: Apache-2.0
"""What an update changes: NEW, a folder laid out as an image root, matched with the old image
root by device path (`vendor/lib64/liba.so` in both).

    changes = match(NEW, OLD, whole=("vendor",))
    changes.replaced, changes.added, changes.removed, changes.unchanged, changes.llndk_lists

- An ELF file of NEW is *replaced* when the old image has an ELF file or a link at its path
  and what the loader reads of the two differs (loader_view); *added* when the old image has
  neither there. Same bytes, or the same loader view in other bytes, is *unchanged*.
- A link of NEW is matched by its path and its target (read lexically, from the root for an
  absolute one): the same target is unchanged, another is a replacement, none in the old
  image an addition.
- A file of NEW that is neither ELF nor a list the tool reads, at a path where the old image
  has an ELF file or a link, removes that file from what the loader sees: a *removal*.
- Of the files NEW lacks, only those of a partition NEW holds whole (`whole`: the partitions'
  folders, such as "vendor" or "apex/com.android.runtime"; every partition of an image file
  given as NEW) are removals. Elsewhere NEW is laid over the old image and what it lacks stays.
- Of the other files, only the LLNDK lists are matched, by the names they list.

Both trees are walked without recursion, and no link is followed out of a root: a link is
matched as a link and a linked folder is not entered; the old image's folders on the way to a
path are resolved inside its root, as the device resolves them. The old image is looked at
only at NEW's paths and in NEW's whole partitions. Files are compared by size and bytes first, and
their loader views read only where the bytes differ.
"""

import dataclasses
import fnmatch
import hashlib
import os
import stat
import typing

import zorcam_elf as elf

from . import image
from .names import json_safe

ELF_MAGIC = b"\x7fELF"
CHUNK = 1 << 20
SHT_STRTAB, SHT_DYNAMIC = 3, 6
PT_NOTE = 4
# The segments whose file bytes are read: PT_LOAD mapped (LoadSegments), PT_DYNAMIC's bytes the
# .dynamic section's, PT_NOTE read in place (ReadPadSegmentNote), PT_INTERP by the kernel.
READ_SEGMENTS = (elf.PT_LOAD, elf.PT_DYNAMIC, PT_NOTE, elf.PT_INTERP)


def _file_span(elf_class, first, last):
    """(start, end) in the file of the ELF header's fields first to last."""
    header = elf.layout("Ehdr", elf_class, "little")
    return (elf.IDENT_SIZE + header.span(first)[0], elf.IDENT_SIZE + header.span(last)[1])


# File offsets of e_shoff, and of e_shnum with e_shstrndx, in the ELF header of each class.
SECTION_FIELDS = {c: (_file_span(c, "shoff", "shoff"), _file_span(c, "shnum", "shstrndx"))
                  for c in (32, 64)}


@dataclasses.dataclass(frozen=True)
class Change:
    """One file of the update: its device path, NEW's file and the old image's."""
    device_path: str  # "/vendor/lib64/liba.so"
    kind: str  # "elf" or "link": NEW's file, or for a removal the old image's
    new: typing.Optional[str]  # NEW's path; None for a file NEW lacks
    old: typing.Optional[str]  # the old image's path; None for an addition
    why: str  # what differs, in a few words
    new_target: typing.Optional[str] = None  # a link's target, as stored
    old_target: typing.Optional[str] = None


@dataclasses.dataclass(frozen=True)
class ListChange:
    """An LLNDK list whose names differ: the vendor namespace's reach into system changes."""
    device_path: str
    new: typing.Optional[str]  # None: the list is gone
    old: typing.Optional[str]  # None: a new list
    added_names: tuple
    removed_names: tuple


@dataclasses.dataclass(frozen=True)
class Changes:
    """Every change, each list ordered by device path."""
    replaced: tuple
    added: tuple
    removed: tuple
    unchanged: int  # files of NEW matched as unchanged
    llndk_lists: tuple

    @property
    def nothing_changed(self):
        return not (self.replaced or self.added or self.removed or self.llndk_lists)

    def to_json(self):
        return json_safe({
            "replaced": [_drop_none(dataclasses.asdict(c)) for c in self.replaced],
            "added": [_drop_none(dataclasses.asdict(c)) for c in self.added],
            "removed": [_drop_none(dataclasses.asdict(c)) for c in self.removed],
            "unchanged": self.unchanged,
            "llndk_lists": [_drop_none(dataclasses.asdict(c)) for c in self.llndk_lists],
        })


def _drop_none(record):
    return {key: value if not isinstance(value, tuple) else list(value)
            for (key, value) in record.items() if value is not None}


def whole_partitions(partitions):
    """The folders of the partitions an image file holds, each whole: from image_files.Partition
    records (a system image mounted at / holds the system/ folder)."""
    return tuple(partition.mount or "system" for partition in partitions)


# Walking

@dataclasses.dataclass(frozen=True)
class Entry:
    path: str  # on the host
    link: typing.Optional[str]  # the target, as stored, of a link; None for a regular file


def walk(top, device_top=""):
    """{device path: Entry} of the regular files and links under the folder top, whose device
    path is device_top; without recursion and without entering a linked folder."""
    found = {}
    pending = [(top, device_top)]
    while pending:
        (folder, device_folder) = pending.pop()
        with os.scandir(folder) as entries:
            for entry in entries:
                device = device_folder + "/" + entry.name if device_folder else entry.name
                if entry.is_symlink():
                    found[device] = Entry(entry.path, os.readlink(entry.path))
                elif entry.is_dir(follow_symlinks=False):
                    pending.append((entry.path, device))
                elif entry.is_file(follow_symlinks=False):
                    found[device] = Entry(entry.path, None)
    return found


class OldImage:
    """The old image root, looked at one device path at a time: each path's folder resolved as
    the device resolves it, inside the root (image.resolve_in_root), the file itself not."""

    def __init__(self, root):
        self.root = os.path.abspath(root)
        self._folders = {}

    def folder(self, device):
        """The old image's folder at device, as the device resolves it, or None."""
        path = image.resolve_in_root(self.root, os.path.join(self.root, device))
        return path if path is not None and os.path.isdir(path) else None

    def entry(self, device):
        (folder, name) = os.path.split(device)
        if folder not in self._folders:
            self._folders[folder] = image.resolve_in_root(self.root,
                                                          os.path.join(self.root, folder))
        if self._folders[folder] is None:
            return None
        path = os.path.join(self._folders[folder], name)
        try:
            status = os.lstat(path)
        except OSError:
            return None
        if stat.S_ISLNK(status.st_mode):
            return Entry(path, os.readlink(path))
        return Entry(path, None) if stat.S_ISREG(status.st_mode) else None


def link_target(device, target):
    """The device path a link names, read lexically: from the root when absolute, from the
    link's folder otherwise, `..` never above the root."""
    parts = [] if target.startswith("/") else device.split("/")[:-1]
    for part in target.split("/"):
        if part == "..":
            parts = parts[:-1]
        elif part not in ("", "."):
            parts.append(part)
    return "/".join(parts)


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == ELF_MAGIC


def is_llndk_list(device):
    return device == image.LLNDK_LIST or (
            fnmatch.fnmatchcase(device, image.LLNDK_LIST_WITH_VNDK)
            and device.count("/") == image.LLNDK_LIST_WITH_VNDK.count("/"))


def llndk_names(path):
    """The names a list gives, read as image.read_llndk reads them."""
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        return frozenset(line.strip() for line in f
                         if line.strip() and not line.startswith("#"))


# Comparing

def same_bytes(a, b):
    """Whether two files hold the same bytes: sizes first, then chunk by chunk, stopping at
    the first difference."""
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            (chunk_a, chunk_b) = (fa.read(CHUNK), fb.read(CHUNK))
            if chunk_a != chunk_b:
                return False
            if not chunk_a:
                return True


def loader_view(path):
    """A digest of what bionic's loader reads of an ELF file (linker_phdr.cpp,
    ElfReader::Read and LoadSegments): two files of one digest load alike.

    - ELF header (ReadElfHeader, VerifyElfHeader): the magic, class and byte order; e_type,
      e_machine, e_version, e_entry (entry_point), e_phoff and e_phnum (ReadProgramHeaders),
      e_phentsize (the kernel's check for an executable); of the section header fields only
      what bionic tests: e_shentsize the size of a section header, e_shstrndx not 0, e_shnum
      not 0, e_shoff aligned (CheckFileRange).
    - The program header table's bytes, and the file bytes of every PT_LOAD segment (mapped),
      PT_DYNAMIC, PT_NOTE (ReadPadSegmentNote) and PT_INTERP.
    - ReadDynamicSection: of the first SHT_DYNAMIC section header, sh_offset, sh_size and
      whether sh_link names a section; of the section it links, sh_type, sh_offset and
      sh_size; and the bytes of both (the .dynamic and .dynstr bionic maps and reads for
      DT_NEEDED, DT_SONAME and DT_RUNPATH). Not their indexes or names, which a strip renumbers.

    Raises OSError, or ElfError (NotElf among them) for a file the reader cannot parse."""
    digest = hashlib.sha256()

    def add(*fields):
        digest.update(repr(fields).encode() + b"\n")

    size = os.path.getsize(path)
    with elf.ElfFile(path) as f:
        header = f.raw_header
        shdr_size = f.layout("Shdr").size
        # bionic refuses a file that fails one of these and reads no section header.
        sections_read = (header.shentsize == shdr_size, header.shstrndx != 0,
                         header.shnum != 0, header.shoff % (8 if f.is64 else 4) == 0)
        add("header", f.ident[:6], header.type, header.machine, header.version, header.entry,
            header.phoff, header.phentsize, header.phnum, sections_read)
        add("program headers", _digest_of(f, size, header.phoff, header.phnum * header.phentsize))
        for (index, segment) in enumerate(f.segments):
            if segment.type in READ_SEGMENTS:
                add("segment", index, _digest_of(f, size, segment.offset, segment.filesz))
        if not all(sections_read):
            return digest.hexdigest()
        if header.shoff == 0:
            raise elf.ElfError("section headers at offset 0")
        sections = f.sections()
        dynamic = next((s for s in sections if s.type == SHT_DYNAMIC), None)
        if dynamic is None:
            add("no .dynamic section header")
            return digest.hexdigest()
        add(".dynamic", dynamic.offset, dynamic.size, dynamic.link < len(sections),
            _digest_of(f, size, dynamic.offset, dynamic.size))
        if dynamic.link < len(sections):
            strings = sections[dynamic.link]
            add("linked", strings.type, strings.offset, strings.size,
                _digest_of(f, size, strings.offset, strings.size))
    return digest.hexdigest()


def _digest_of(f, file_size, offset, size):
    """The SHA-256 of size bytes at offset, read in chunks; "outside the file" when they are
    not all in it. The ELF header's section header fields read as zeros where a segment maps
    them: a strip rewrites them, and bionic reads them from the header alone."""
    if offset < 0 or size < 0 or offset + size > file_size:
        return "outside the file"
    digest = hashlib.sha256()
    masked = SECTION_FIELDS[64 if f.is64 else 32]
    for at in range(offset, offset + size, CHUNK):
        chunk = f.read(at, min(CHUNK, offset + size - at))
        if at < masked[-1][1]:
            chunk = bytearray(chunk)
            for (start, end) in masked:
                for byte in range(max(start, at), min(end, at + len(chunk))):
                    chunk[byte - at] = 0
        digest.update(chunk)
    return digest.hexdigest()


def elf_difference(new, old):
    """None when the two ELF files load alike, else what differs."""
    if same_bytes(new, old):
        return None
    try:
        if loader_view(new) == loader_view(old):
            return None
    except elf.ElfError as error:
        return "cannot be parsed: %s" % error
    return "what the loader reads differs"


# Matching

def match(new, old, whole=()):
    """Changes of NEW (a folder laid out as an image root) against the old image root. whole:
    the folders of NEW that hold a whole partition; ValueError when NEW lacks one."""
    new_root = os.path.abspath(new)
    for folder in whole:
        path = os.path.join(new_root, folder)
        if os.path.islink(path) or not os.path.isdir(path):
            raise ValueError("%s holds no %s/ folder" % (new, folder))
    new_entries = walk(new_root)
    old_image = OldImage(old)
    (replaced, added, removed, lists) = ([], [], [], [])
    unchanged = 0
    for (device, ours) in new_entries.items():
        theirs = old_image.entry(device)
        hidden = old_image.folder(device) if theirs is None else None
        if hidden is not None:
            # NEW's file or link in place of a folder: what the folder held is gone.
            for (inside, old_entry) in walk(hidden, device).items():
                if old_entry.link is not None or is_elf(old_entry.path):
                    removed.append(_removal(inside, None, old_entry,
                                            "the update puts a file in place of its folder"))
        (change, kind) = _compare(device, ours, theirs)
        if kind == "unchanged":
            unchanged += 1
        elif change is not None:
            {"replaced": replaced, "added": added, "removed": removed, "list": lists}[kind] \
                .append(change)
    for folder in whole:
        # The partition's folder as the device finds it: a link to system/vendor is followed.
        top = image.resolve_in_root(old_image.root, os.path.join(old_image.root, folder))
        if top is None or not os.path.isdir(top):
            continue
        gone = {change.device_path for change in removed}
        for (device, theirs) in walk(top, folder).items():
            if device in new_entries or "/" + device in gone:
                continue
            if is_llndk_list(device) and theirs.link is None:
                lists.append(ListChange("/" + device, None, theirs.path, (),
                                        tuple(sorted(llndk_names(theirs.path)))))
            elif theirs.link is not None or is_elf(theirs.path):
                removed.append(_removal(device, None, theirs, "not in the whole partition"))
    order = lambda change: change.device_path.split("/")  # noqa: E731
    return Changes(*(tuple(sorted(changes, key=order)) for changes in (replaced, added, removed)),
                   unchanged, tuple(sorted(lists, key=order)))


def _removal(device, new_path, theirs, why):
    return Change("/" + device, "link" if theirs.link is not None else "elf", new_path,
                  theirs.path, why, old_target=theirs.link)


def _compare(device, ours, theirs):
    """(record, which list) for one file of NEW; (None, "unchanged") when it changes
    nothing, (None, "not read") for a file the tool does not read."""
    old_is_elf = theirs is not None and theirs.link is None and is_elf(theirs.path)
    old_counts = theirs is not None and (theirs.link is not None or old_is_elf)
    if ours.link is not None:
        if theirs is not None and theirs.link is not None:
            if link_target(device, ours.link) == link_target(device, theirs.link):
                return (None, "unchanged")
            return (Change("/" + device, "link", ours.path, theirs.path, "another target",
                           ours.link, theirs.link), "replaced")
        if old_is_elf:
            return (Change("/" + device, "link", ours.path, theirs.path,
                           "a link in place of a file", ours.link), "replaced")
        return (Change("/" + device, "link", ours.path, None, "a new link", ours.link), "added")
    if is_llndk_list(device):
        new_names = llndk_names(ours.path)
        old_names = llndk_names(theirs.path) if theirs is not None and theirs.link is None \
            else frozenset()
        if theirs is not None and theirs.link is None and new_names == old_names:
            return (None, "unchanged")
        return (ListChange("/" + device, ours.path, theirs.path if theirs else None,
                           tuple(sorted(new_names - old_names)),
                           tuple(sorted(old_names - new_names))), "list")
    if not is_elf(ours.path):
        if old_counts:
            return (_removal(device, ours.path, theirs, "another kind of file in its place"),
                    "removed")
        return (None, "not read")
    if theirs is not None and theirs.link is not None:
        return (Change("/" + device, "elf", ours.path, theirs.path, "a file in place of a link",
                       old_target=theirs.link), "replaced")
    if not old_is_elf:
        return (Change("/" + device, "elf", ours.path, None, "a new file"), "added")
    why = elf_difference(ours.path, theirs.path)
    if why is None:
        return (None, "unchanged")
    return (Change("/" + device, "elf", ours.path, theirs.path, why), "replaced")
