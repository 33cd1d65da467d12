# SPDX-License-Identifier: Apache-2.0
"""Partition image files read into one folder laid out as an image root: which format each
file is, which partition it holds, where it is mounted, and the APEXes it carries."""

import codecs
import dataclasses
import os
import re
import signal
import struct

from .apex import Apex
from . import sparse
from . import super_image
from .common import (DEFAULT_BUDGET, ELF_MAGIC, PARTITION_NAMES, Budget, ImageError, Layout,
                     Progress, allocated, ending_signals_interrupt, errors_named, remove,
                     temporary_folder)
from .erofs import ErofsReader
from .ext4 import Ext4Reader
from ..names import on_device, shown

EXT4_MAGIC = 0xEF53
EROFS_MAGIC = 0xE0F5E1E2
READERS = {"ext4": Ext4Reader, "erofs": ErofsReader}
UNKNOWN = "not an Android sparse, super, ext4 or EROFS image"


@dataclasses.dataclass(frozen=True)
class Partition:
    name: str  # a partition's name, or an APEX's package name
    image: str  # the file as the user named it; for an APEX "system.img:/system/apex/x.apex"
    format: str  # "ext4", "sparse ext4", "erofs", "apex (ext4)", "capex (erofs)", ...
    mount: str  # its folder in the root: "vendor", "" for a system-as-root image, "apex/x"


def image_format(path):
    """"sparse", "super", "ext4" or "erofs" from the file's magic, or None. A sparse image
    may hold a super image too: _open_file looks inside."""
    return head_format(file_head(path))


def file_format(path):
    """What a file named on the command line holds: an image (image_format's answer), "elf",
    "text" (UTF-8 without a NUL, as far as its first bytes go), or None: nothing this tool
    reads, and no text either."""
    head = file_head(path)
    if head_format(head) is not None:
        return head_format(head)
    if head.startswith(ELF_MAGIC):
        return "elf"
    try:
        codecs.getincrementaldecoder("utf-8")().decode(head, final=False)
    except UnicodeDecodeError:
        return None
    return "text" if head and b"\0" not in head else None


def file_head(path):
    """The bytes that tell the formats apart: up to the super image's backup geometry."""
    with open(path, "rb") as f:
        return f.read(super_image.RESERVED + super_image.GEOMETRY_SIZE + 4)


def head_format(head):
    if len(head) >= 4 and struct.unpack_from("<I", head)[0] == sparse.SPARSE_MAGIC:
        return "sparse"
    if len(head) >= 1024 + 0x3A and struct.unpack_from("<H", head, 1024 + 0x38)[0] == EXT4_MAGIC:
        return "ext4"
    if len(head) >= 1028 and struct.unpack_from("<I", head, 1024)[0] == EROFS_MAGIC:
        return "erofs"
    if super_image.starts_as_super(head):
        return "super"
    return None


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


class UnpackedImages:
    """Image files read into a temporary folder laid out as an image root (`root`), and what
    was read (`partitions`). A context manager: close() removes the folder.

    Files under the root are named on the device by device_path()."""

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

    def device_path(self, path):
        """The path on the device of a file under the root (`/vendor/lib64/libfoo.so`); any
        other path (or None) as it is."""
        return on_device(path, [self.root] if self.root is not None else [])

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
        device = sparse.open_device(os.path.abspath(label), shown(label)) \
            if kind in ("super", "sparse") else None
        if kind == "super" or kind == "sparse" and super_image.is_super(device):
            if name is not None:
                raise ImageError("%s: a super image holds several partitions; --partition "
                                 "cannot name it one" % shown(label))
            return self._open_super(label, device, work, progress)
        return [self._open(label, name, work, progress, device)]

    def _reader(self, kind, label, path, work, progress):
        """The Reader of the ext4 or EROFS image at path, named label."""
        return READERS[kind](shown(label), path, work, Progress(progress, label), self.budget)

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
            if kind not in READERS:
                raise ImageError("%s: partition %s is neither ext4 nor EROFS"
                                 % (shown(label), shown(name)))
            reader = self._reader(kind, part, target, here, progress)
            reader.superblock()
            opened.append((part, reader, name, "super " + kind))
        return opened

    def _open(self, label, name, work, progress, device):
        """A Reader of the image file at label, a sparse one (device) written out, and its
        partition."""
        os.mkdir(work)
        kind = image_format(label)
        path = os.path.abspath(label)
        if device is not None:
            path = os.path.join(work, "raw.img")
            sparse.expand(device, path, self.budget)
            kind = image_format(path)
            if kind not in READERS:
                raise ImageError("%s: the sparse image holds neither ext4 nor EROFS"
                                 % shown(label))
        if kind is None:
            raise ImageError("%s: %s" % (shown(label), UNKNOWN))
        if name is not None and name not in PARTITION_NAMES:
            raise ImageError("%s: %s is no partition name (one of %s)"
                             % (shown(label), shown(name), ", ".join(PARTITION_NAMES)))
        reader = self._reader(kind, label, path, work, progress)
        recorded = reader.superblock()
        name = name or partition_name(shown(label), label, recorded)
        return (label, reader, name, ("sparse " if device is not None else "") + kind)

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
                apex.extract_payload(payload)
                kind = image_format(payload)
                if kind not in READERS:
                    raise ImageError("%s: apex_payload.img is neither an ext4 nor an EROFS "
                                     "image" % apex.label)
                if apex.compressed:
                    os.unlink(apex.source)
                mount = "apex/" + apex.name
                layout.clear(mount)
                reader = self._reader(kind, apex.image, payload, here, progress)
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
