# SPDX-License-Identifier: Apache-2.0
"""A dynamic-partition super image (liblp's format), raw or Android sparse, read in place.

    device = sparse.open_device("super.img", label)  # through its chunk map if sparse
    if is_super(device):
        image = read_super(device, label, slot="a")
        view = image.partitions["vendor"]            # size, read(offset, length)
        write_partition(view, "vendor.img", label)   # only for a tool that needs a file

Layout (liblp's metadata_format.h): 4096 reserved bytes, the geometry, its backup copy in the
next 4096 bytes, then metadata_slot_count primary metadata copies of metadata_max_size bytes
each, as many backup copies, then the partitions' extents. A metadata copy is a header and
four tables: partitions, extents, groups, block devices. Every copy is checked as liblp's
reader.cpp checks it (ParseGeometry, ReadMetadataHeader, ParseMetadata) and the first copy
that passes is used, primary before backup (ReadLogicalPartitionGeometry, ReadMetadata).
Past liblp, each extent is checked to lie on the super device and inside the file, and each
partition name to be one of liblp's names, since names become folders.

Nothing is read past the end of the file: every read is checked against its size first.
"""

import bisect
import dataclasses
import hashlib
import os
import re
import shutil
import struct

from .common import ImageError, fault


SECTOR = 512
RESERVED = 4096  # LP_PARTITION_RESERVED_BYTES
GEOMETRY_SIZE = 4096  # LP_METADATA_GEOMETRY_SIZE
GEOMETRY_MAGIC = 0x616C4467
HEADER_MAGIC = 0x414C5030
MAJOR_VERSION = 10
MINOR_VERSION_MAX = 2
VERSION_FOR_UPDATED_ATTR = 1
VERSION_FOR_EXPANDED_HEADER = 2

ATTR_READONLY, ATTR_SLOT_SUFFIXED, ATTR_UPDATED, ATTR_DISABLED = 1, 2, 4, 8
ATTRIBUTES_V0 = ATTR_READONLY | ATTR_SLOT_SUFFIXED
ATTRIBUTES_V1 = ATTR_UPDATED | ATTR_DISABLED
GROUP_SLOT_SUFFIXED = 1
BLOCK_DEVICE_SLOT_SUFFIXED = 1
TARGET_LINEAR, TARGET_ZERO = 0, 1

# The packed structs, little-endian, and their fields in order.
GEOMETRY = struct.Struct("<II32sIII")
GEOMETRY_FIELDS = ("magic", "struct_size", "checksum", "metadata_max_size",
                   "metadata_slot_count", "logical_block_size")
HEADER_V1_0 = struct.Struct("<IHHI32sI32s12I")
HEADER_V1_2_SIZE = 256  # V1_0, flags, 124 reserved bytes
HEADER_FIELDS = ("magic", "major_version", "minor_version", "header_size", "header_checksum",
                 "tables_size", "tables_checksum")
TABLES = ("partitions", "extents", "groups", "block_devices")
PARTITION = struct.Struct("<36sIIII")
PARTITION_FIELDS = ("name", "attributes", "first_extent_index", "num_extents", "group_index")
EXTENT = struct.Struct("<QIQI")
EXTENT_FIELDS = ("num_sectors", "target_type", "target_data", "target_source")
GROUP = struct.Struct("<36sIQ")
GROUP_FIELDS = ("name", "flags", "maximum_size")
BLOCK_DEVICE = struct.Struct("<QIIQ36sI")
BLOCK_DEVICE_FIELDS = ("first_logical_sector", "alignment", "alignment_offset", "size",
                       "partition_name", "flags")
ENTRIES = {"partitions": (PARTITION, PARTITION_FIELDS), "extents": (EXTENT, EXTENT_FIELDS),
           "groups": (GROUP, GROUP_FIELDS),
           "block_devices": (BLOCK_DEVICE, BLOCK_DEVICE_FIELDS)}
SLOTS = {"a": 0, "b": 1}  # SlotNumberForSlotSuffix; SlotSuffixForSlotNumber gives "_" + key
NAME = re.compile(r"[A-Za-z0-9_]+")  # what metadata_format.h allows in a partition name

COPY_SIZE = 1 << 20


def unpack(layout, fields, data, at=0):
    return dict(zip(fields, layout.unpack_from(data, at)))


def fixed_name(raw):
    """NameFromFixedArray: up to the first NUL, or all 36 bytes."""
    return raw.split(b"\0", 1)[0].decode("ascii", "backslashreplace")


def starts_as_super(head):
    """Whether the bytes a device starts with hold the geometry magic in either copy."""
    return any(len(head) >= at + 4 and struct.unpack_from("<I", head, at)[0] == GEOMETRY_MAGIC
               for at in (RESERVED, RESERVED + GEOMETRY_SIZE))


def is_super(device):
    """Whether the device starts as a super image: the geometry magic in either copy."""
    return starts_as_super(device.read(0, min(device.size, RESERVED + GEOMETRY_SIZE + 4)))


class CopyError(Exception):
    """One copy of the geometry or the metadata that liblp would not take: its words."""


def parse_geometry(block):
    """ParseGeometry's checks, in its order."""
    geometry = unpack(GEOMETRY, GEOMETRY_FIELDS, block)
    if geometry["magic"] != GEOMETRY_MAGIC:
        raise CopyError("invalid geometry magic signature")
    if geometry["struct_size"] > GEOMETRY.size:
        raise CopyError("unrecognized fields")
    zeroed = bytearray(block[:GEOMETRY.size])
    zeroed[8:40] = bytes(32)
    if hashlib.sha256(zeroed[:geometry["struct_size"]]).digest() != geometry["checksum"]:
        raise CopyError("invalid geometry checksum")
    if geometry["struct_size"] != GEOMETRY.size:
        raise CopyError("invalid struct size")
    if geometry["metadata_slot_count"] == 0:
        raise CopyError("invalid slot count")
    if geometry["metadata_max_size"] % SECTOR:
        raise CopyError("metadata max size is not sector-aligned")
    return geometry


def read_header(device, offset):
    """ReadMetadataHeader's checks, in its order: the header and its table descriptors."""
    data = device.read(offset, HEADER_V1_0.size)
    values = HEADER_V1_0.unpack(data)
    header = dict(zip(HEADER_FIELDS, values))
    for (index, table) in enumerate(TABLES):
        header[table] = dict(zip(("offset", "num_entries", "entry_size"),
                                 values[7 + 3 * index:10 + 3 * index]))
    if header["magic"] != HEADER_MAGIC:
        raise CopyError("invalid magic value")
    if header["major_version"] != MAJOR_VERSION or \
            header["minor_version"] > MINOR_VERSION_MAX:
        raise CopyError("incompatible version %d.%d" % (header["major_version"],
                                                         header["minor_version"]))
    expected = HEADER_V1_2_SIZE if header["minor_version"] >= VERSION_FOR_EXPANDED_HEADER \
        else HEADER_V1_0.size
    if header["header_size"] != expected:
        raise CopyError("invalid header struct size %d" % header["header_size"])
    data += device.read(offset + HEADER_V1_0.size, expected - HEADER_V1_0.size)
    zeroed = bytearray(data)
    zeroed[12:44] = bytes(32)
    if hashlib.sha256(zeroed).digest() != header["header_checksum"]:
        raise CopyError("invalid checksum")
    for table in TABLES:  # ValidateTableBounds, in integers that do not wrap
        (at, count, size) = header[table].values()
        if at + count * size > header["tables_size"]:
            raise CopyError("invalid table bounds (%s)" % table.replace("_", " "))
    for table in TABLES:
        # liblp checks the first three; a block device entry of another size would have it
        # read its 64 bytes across entries, so that size is held too.
        if header[table]["entry_size"] != ENTRIES[table][0].size:
            raise CopyError("invalid %s table entry size %d" % (
                    table.replace("_", " ").rstrip("s"), header[table]["entry_size"]))
    return header


def parse_metadata(device, geometry, offset):
    """ParseMetadata's checks, in its order: {"header", table name: [entry dict]}."""
    header = read_header(device, offset)
    if header["tables_size"] > geometry["metadata_max_size"]:
        raise CopyError("invalid header table size %d" % header["tables_size"])
    tables = device.read(offset + header["header_size"], header["tables_size"])
    if hashlib.sha256(tables).digest() != header["tables_checksum"]:
        raise CopyError("invalid table checksum")
    metadata = {"header": header}
    for table in TABLES:
        (layout, fields) = ENTRIES[table]
        (at, count, size) = header[table].values()
        metadata[table] = [unpack(layout, fields, tables, at + index * size)
                           for index in range(count)]
    valid = ATTRIBUTES_V0 | (ATTRIBUTES_V1 if header["minor_version"] >=
                             VERSION_FOR_UPDATED_ATTR else 0)
    for partition in metadata["partitions"]:
        name = fixed_name(partition["name"])
        if partition["attributes"] & ~valid:
            raise CopyError("partition %s has an invalid attribute set 0x%x"
                            % (name, partition["attributes"]))
        # In integers that do not wrap, this bound holds liblp's overflow check too.
        end = partition["first_extent_index"] + partition["num_extents"]
        if end > header["extents"]["num_entries"]:
            raise CopyError("partition %s has an invalid extent list" % name)
        if partition["group_index"] >= header["groups"]["num_entries"]:
            raise CopyError("partition %s has an invalid group index" % name)
    for (index, extent) in enumerate(metadata["extents"]):
        if extent["target_type"] == TARGET_LINEAR and \
                extent["target_source"] >= header["block_devices"]["num_entries"]:
            raise CopyError("extent %d has an invalid block device" % index)
    if not metadata["block_devices"]:
        raise CopyError("no super device")
    region = RESERVED + (GEOMETRY_SIZE + geometry["metadata_max_size"] *
                         geometry["metadata_slot_count"]) * 2  # GetTotalMetadataSize
    if region > metadata["block_devices"][0]["first_logical_sector"] * SECTOR:
        raise CopyError("metadata overlaps with logical partition contents")
    return metadata


def first_good(attempts):
    """The first of [(name, function)] that gives a copy, or CopyError naming each fault."""
    faults = []
    for (name, attempt) in attempts:
        try:
            return attempt()
        except CopyError as error:
            faults.append("%s: %s" % (name, error))
        except ImageError as error:
            faults.append("%s: %s" % (name, error.cause))
    raise CopyError("; ".join(faults))


@dataclasses.dataclass(frozen=True)
class Extent:
    start: int  # its first byte in the partition
    size: int
    device_offset: int  # where it reads from on the device; None for a ZERO extent


class PartitionView:
    """One partition's bytes, read from its extents on the device: `size`, and
    read(offset, length), which gives what a file's read would (fewer bytes at the end)."""

    def __init__(self, name, device, extents):
        (self.name, self.device, self.extents) = (name, device, extents)
        self.size = sum(extent.size for extent in extents)
        self.starts = [extent.start for extent in extents]

    @property
    def empty(self):
        return not self.extents

    @property
    def stored(self):
        """The bytes its LINEAR extents hold: at most what writing it out takes."""
        return sum(extent.size for extent in self.extents if extent.device_offset is not None)

    def read(self, offset, length):
        if offset < 0 or length < 0:
            raise ValueError("a negative offset or length")
        length = max(0, min(length, self.size - offset))
        parts = []
        index = bisect.bisect_right(self.starts, offset) - 1
        while length > 0:
            extent = self.extents[index]
            (skip, index) = (offset - extent.start, index + 1)
            take = min(length, extent.size - skip)
            parts.append(bytes(take) if extent.device_offset is None
                         else self.device.read(extent.device_offset + skip, take))
            (offset, length) = (offset + take, length - take)
        return b"".join(parts)


@dataclasses.dataclass
class SuperImage:
    label: str
    slot: str
    metadata_slot: int
    geometry: dict
    metadata: dict  # the copy read: "header" and the four tables, names as stored
    partitions: dict  # {name without the slot suffix: PartitionView}, in table order


def slot_name(raw, flags, suffixed, suffix, what):
    """A name of the tables with the slot suffix applied where its flag asks
    (AdjustMetadataForSlot)."""
    name = fixed_name(raw)
    if flags & suffixed:
        name += suffix
        if len(name) > 36:
            raise CopyError("%s name too long: %s" % (what, name))
    return name


def read_super(device, label, slot="a"):
    """The super image on device (sparse.open_device's), read for slot "a" or "b": SuperImage, or
    ImageError naming label and the cause."""
    try:
        return _read_super(device, label, slot)
    except CopyError as error:
        raise fault(label, "damaged super image: %s" % error) from None


def _read_super(device, label, slot):
    if slot not in SLOTS:
        raise fault(label, "no slot %s (a or b)" % slot)
    (number, suffix) = (SLOTS[slot], "_" + slot)
    geometry = first_good(
            (name, lambda at=at: parse_geometry(device.read(at, GEOMETRY_SIZE)))
            for (name, at) in (("primary geometry", RESERVED),
                               ("backup geometry", RESERVED + GEOMETRY_SIZE)))
    slots = geometry["metadata_slot_count"]
    if number >= slots:
        raise fault(label, "has %d metadata slot%s, no slot %s"
                    % (slots, "" if slots == 1 else "s", slot))
    primary = RESERVED + 2 * GEOMETRY_SIZE + geometry["metadata_max_size"] * number
    backup = primary + geometry["metadata_max_size"] * slots
    metadata = first_good(
            ("slot %d %s metadata" % (number, name),
             lambda at=at: parse_metadata(device, geometry, at))
            for (name, at) in (("primary", primary), ("backup", backup)))
    partitions = {}
    for entry in metadata["partitions"]:
        name = slot_name(entry["name"], entry["attributes"], ATTR_SLOT_SUFFIXED, suffix,
                         "partition")
        if not NAME.fullmatch(name):
            raise CopyError("a partition named %s: names are letters, digits and _" % name)
        if re.search(r"_[ab]$", name) and len(name) > 2:  # GetPartitionSlotSuffix
            if not name.endswith(suffix):
                continue  # the other slot's
            name = name[:-2]
        if name in partitions:
            raise CopyError("two partitions named %s for slot %s" % (name, slot))
        partitions[name] = PartitionView(name, device, extents(device, metadata, entry, name))
    for (table, flag, field) in (("groups", GROUP_SLOT_SUFFIXED, "name"),
                                 ("block_devices", BLOCK_DEVICE_SLOT_SUFFIXED,
                                  "partition_name")):
        for entry in metadata[table]:
            slot_name(entry[field], entry["flags"], flag, suffix, table[:-1].replace("_", " "))
    return SuperImage(label, slot, number, geometry, metadata, partitions)


def extents(device, metadata, entry, name):
    """A partition's extents, each checked to lie on the super device and in the file."""
    (found, start) = ([], 0)
    super_device = metadata["block_devices"][0]
    for index in range(entry["first_extent_index"],
                       entry["first_extent_index"] + entry["num_extents"]):
        extent = metadata["extents"][index]
        size = extent["num_sectors"] * SECTOR
        if extent["target_type"] == TARGET_ZERO:
            found.append(Extent(start, size, None))
        elif extent["target_type"] == TARGET_LINEAR:
            if extent["target_source"] != 0:
                raise CopyError("partition %s has an extent on block device %s, not in this "
                                "image" % (name, fixed_name(metadata["block_devices"][
                                    extent["target_source"]]["partition_name"])))
            at = extent["target_data"] * SECTOR
            if at + size > super_device["size"]:
                raise CopyError("partition %s has an extent past the end of the device "
                                "(%d bytes at %d, the device has %d)"
                                % (name, size, at, super_device["size"]))
            if at + size > device.size:
                raise CopyError("partition %s has an extent past the end of the file "
                                "(%d bytes at %d, the file holds %d)"
                                % (name, size, at, device.size))
            found.append(Extent(start, size, at))
        else:
            raise CopyError("partition %s has an extent of the unknown type %d"
                            % (name, extent["target_type"]))
        start += size
    return found


def write_partition(view, target, label):
    """Writes the partition to the new file target, for a tool that reads only files: after
    checking that target's file system has room for its bytes. ZERO extents and zero blocks
    are left as holes. ImageError when there is no room or the write fails."""
    folder = os.path.dirname(os.path.abspath(target))
    try:
        free = shutil.disk_usage(folder).free
        if view.stored > free:
            raise fault(label, "no room to write partition %s: %d bytes, %d free"
                        % (view.name, view.stored, free))
        zeros = bytes(COPY_SIZE)
        with open(target, "xb") as out:
            for extent in view.extents:
                if extent.device_offset is None:
                    continue
                for at in range(extent.start, extent.start + extent.size, COPY_SIZE):
                    data = view.read(at, min(COPY_SIZE, extent.start + extent.size - at))
                    if data != zeros[:len(data)]:
                        out.seek(at)
                        out.write(data)
            out.truncate(view.size)
    except OSError as error:
        raise fault(label, "writing partition %s: %s"
                    % (view.name, error.strerror or error)) from error
