# SPDX-License-Identifier: Apache-2.0
"""Writes dynamic-partition super images for the tests, in liblp's format as its
metadata_format.h lays it out, and Android sparse images as libsparse's sparse_format.h does.
Debian has no writer of super images. The field tables here are written from those headers,
apart from the reader's, so that a reader that misplaces a field disagrees with the writer.

    image = SuperWriter([Part("system_a", data), Part("vendor_a", data, pieces=2)])
    image.write(path)                                      # sound: every checksum computed
    image.write(path, edit=lambda copy, metadata: ...)     # a copy changed before it is packed

A metadata copy is named (slot, "primary" or "backup"); the geometry copies "primary" and
"backup". An edit changes the fields of a Geometry or Metadata before packing; a checksum left
None is computed over what is packed, so an edit reaches the checks after the checksums.
"""

import dataclasses
import hashlib
import struct

SECTOR = 512
RESERVED = 4096
GEOMETRY_SIZE = 4096
GEOMETRY_MAGIC = 0x616C4467
HEADER_MAGIC = 0x414C5030
READONLY, SLOT_SUFFIXED, UPDATED, DISABLED = 1, 2, 4, 8
LINEAR, ZERO = 0, 1

# Offsets and sizes from metadata_format.h: the geometry is 52 bytes (checksum at 8), the
# header 128 bytes in version 10.0 and 10.1 and 256 from 10.2 (checksum at 12, tables_size at
# 44, tables checksum at 48, four descriptors of three words from 80, flags at 128).
GEOMETRY = "<I I 32s I I I"
HEADER = "<I H H I 32s I 32s 12I I 124s"
ENTRY = {  # table: (layout, size)
    "partitions": ("<36s I I I I", 52),
    "extents": ("<Q I Q I", 24),
    "groups": ("<36s I Q", 48),
    "block_devices": ("<Q I I Q 36s I", 64),
}
ENTRY_FIELDS = {
    "partitions": ("name", "attributes", "first_extent_index", "num_extents", "group_index"),
    "extents": ("num_sectors", "target_type", "target_data", "target_source"),
    "groups": ("name", "flags", "maximum_size"),
    "block_devices": ("first_logical_sector", "alignment", "alignment_offset", "size",
                      "partition_name", "flags"),
}
TABLES = tuple(ENTRY)


def align(value, to):
    return -(-value // to) * to


@dataclasses.dataclass
class Geometry:
    metadata_max_size: int
    metadata_slot_count: int
    logical_block_size: int = 4096
    magic: int = GEOMETRY_MAGIC
    struct_size: int = 52
    checksum: bytes = None

    def pack(self):
        fields = [self.magic, self.struct_size, bytes(32), self.metadata_max_size,
                  self.metadata_slot_count, self.logical_block_size]
        data = struct.pack(GEOMETRY, *fields)
        checksum = self.checksum or hashlib.sha256(data[:self.struct_size]).digest()
        return data[:8] + checksum + data[40:]


@dataclasses.dataclass
class Metadata:
    """One metadata copy: the header's fields, and each table as a list of entry dicts.
    `descriptors` overrides a table's descriptor fields: {"extents": {"offset": 9}}."""
    partitions: list
    extents: list
    groups: list
    block_devices: list
    minor_version: int = 0
    major_version: int = 10
    magic: int = HEADER_MAGIC
    header_size: int = None
    header_checksum: bytes = None
    tables_size: int = None
    tables_checksum: bytes = None
    flags: int = 0
    descriptors: dict = dataclasses.field(default_factory=dict)
    entry_sizes: dict = dataclasses.field(default_factory=dict)  # pads or cuts each entry

    def pack(self):
        (tables, descriptors) = (b"", [])
        for table in TABLES:
            (layout, natural) = ENTRY[table]
            size = self.entry_sizes.get(table, natural)
            entries = getattr(self, table)
            packed = b"".join(
                    struct.pack(layout, *(entry[f] for f in ENTRY_FIELDS[table]))[:size]
                    .ljust(size, b"\0") for entry in entries)
            descriptor = {"offset": len(tables), "num_entries": len(entries),
                          "entry_size": size}
            descriptor.update(self.descriptors.get(table, {}))
            descriptors += [descriptor["offset"], descriptor["num_entries"],
                            descriptor["entry_size"]]
            tables += packed
        natural_size = 256 if self.minor_version >= 2 else 128
        header = struct.pack(
                HEADER, self.magic, self.major_version, self.minor_version,
                natural_size if self.header_size is None else self.header_size, bytes(32),
                len(tables) if self.tables_size is None else self.tables_size,
                self.tables_checksum or hashlib.sha256(tables).digest(), *descriptors,
                self.flags, bytes(124))[:natural_size]
        checksum = self.header_checksum or hashlib.sha256(header).digest()
        return header[:12] + checksum + header[44:] + tables


@dataclasses.dataclass
class Part:
    """A partition: its name as stored, its bytes (padded to 4096), how many extents they are
    split into, and ZERO bytes after them."""
    name: str
    data: bytes = b""
    pieces: int = 1
    zero: int = 0
    attributes: int = READONLY
    group: str = "default"

    def padded(self):
        return self.data.ljust(align(len(self.data), 4096), b"\0")


def name_bytes(name):
    return name.encode() if isinstance(name, str) else name


class SuperWriter:
    """A super image of the parts: both geometry copies, slots metadata slots with a backup
    each, one block device "super", the parts' pieces laid out round-robin after the
    metadata so that no partition's extents are next to each other."""

    def __init__(self, parts, slots=2, metadata_max_size=65536, minor_version=0,
                 alignment=4096):
        (self.parts, self.slots, self.metadata_max_size) = (parts, slots, metadata_max_size)
        (self.minor_version, self.alignment) = (minor_version, alignment)
        metadata_end = RESERVED + (GEOMETRY_SIZE + metadata_max_size * slots) * 2
        self.first_logical_sector = align(metadata_end, alignment) // SECTOR
        # Each part's pieces: [(bytes, device offset)], placed round-robin.
        self.pieces = {part.name: [] for part in parts}
        (at, round_) = (self.first_logical_sector * SECTOR, 0)
        while any(round_ < part.pieces for part in parts if part.data):
            for part in parts:
                data = part.padded()
                if round_ < part.pieces and data:
                    step = align(-(-len(data) // part.pieces), 4096)
                    piece = data[round_ * step:(round_ + 1) * step]
                    if piece:
                        self.pieces[part.name].append((piece, at))
                        at = align(at + len(piece), alignment)
            round_ += 1
        self.device_size = align(at + alignment, alignment)

    def geometry(self):
        return Geometry(self.metadata_max_size, self.slots)

    def metadata(self):
        groups = ["default"] + sorted({part.group for part in self.parts} - {"default"})
        (partitions, extents) = ([], [])
        for part in self.parts:
            first = len(extents)
            for (piece, at) in self.pieces[part.name]:
                extents.append({"num_sectors": len(piece) // SECTOR, "target_type": LINEAR,
                                "target_data": at // SECTOR, "target_source": 0})
            if part.zero:
                extents.append({"num_sectors": part.zero // SECTOR, "target_type": ZERO,
                                "target_data": 0, "target_source": 0})
            partitions.append({"name": name_bytes(part.name), "attributes": part.attributes,
                               "first_extent_index": first,
                               "num_extents": len(extents) - first,
                               "group_index": groups.index(part.group)})
        return Metadata(
                partitions, extents,
                [{"name": name_bytes(g), "flags": 0, "maximum_size": 0} for g in groups],
                [{"first_logical_sector": self.first_logical_sector,
                  "alignment": self.alignment, "alignment_offset": 0,
                  "size": self.device_size, "partition_name": b"super", "flags": 0}],
                minor_version=self.minor_version)

    def metadata_offset(self, slot, copy):
        at = RESERVED + 2 * GEOMETRY_SIZE + self.metadata_max_size * slot
        return at + (self.metadata_max_size * self.slots if copy == "backup" else 0)

    def write(self, path, edit=None, edit_geometry=None, size=None):
        """Writes the image, each copy edited by edit((slot, copy), Metadata) and
        edit_geometry(copy, Geometry) where given; size cuts or extends the file."""
        with open(path, "wb") as out:
            for (copy, at) in (("primary", RESERVED), ("backup", RESERVED + GEOMETRY_SIZE)):
                geometry = self.geometry()
                if edit_geometry:
                    edit_geometry(copy, geometry)
                out.seek(at)
                out.write(geometry.pack())
            for slot in range(self.slots):
                for copy in ("primary", "backup"):
                    metadata = self.metadata()
                    if edit:
                        edit((slot, copy), metadata)
                    packed = metadata.pack()
                    assert len(packed) <= self.metadata_max_size, "metadata too large"
                    out.seek(self.metadata_offset(slot, copy))
                    out.write(packed)
            for pieces in self.pieces.values():
                for (piece, at) in pieces:
                    out.seek(at)
                    out.write(piece)
            out.truncate(self.device_size if size is None else size)
        return path


# libsparse's sparse_format.h: a 28-byte file header, then chunks of a 12-byte header and
# their data.
SPARSE_MAGIC = 0xED26FF3A
RAW, FILL, DONT_CARE, CRC32 = 0xCAC1, 0xCAC2, 0xCAC3, 0xCAC4


def sparse_image(path, chunks, block_size=4096, **header):
    """Writes an Android sparse image of chunks [(type, blocks, data)], its header fields
    (major_version, file_hdr_sz, chunk_hdr_sz, blk_sz, total_blks, total_chunks) computed
    unless given. Each chunk header's total size is the header's and the data's, unless a
    chunk carries a fourth item, its total size."""
    fields = {"magic": SPARSE_MAGIC, "major_version": 1, "minor_version": 0,
              "file_hdr_sz": 28, "chunk_hdr_sz": 12, "blk_sz": block_size,
              "total_blks": sum(c[1] for c in chunks if c[0] != CRC32),
              "total_chunks": len(chunks), "image_checksum": 0}
    fields.update(header)
    out = struct.pack("<I H H H H I I I I", *fields.values()).ljust(fields["file_hdr_sz"],
                                                                    b"\0")
    chunk_header = max(12, fields["chunk_hdr_sz"])
    for chunk in chunks:
        (kind, blocks, data) = chunk[:3]
        total = chunk[3] if len(chunk) > 3 else chunk_header + len(data)
        out += struct.pack("<H H I I", kind, 0, blocks, total).ljust(chunk_header, b"\0") \
            + data
    with open(path, "wb") as f:
        f.write(out)
    return path
