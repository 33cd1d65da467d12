#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Writes super images with lp_image.py (partitions made by Debian's mke2fs -d and mkfs.erofs
where installed, else bytes), sound and damaged in chosen ways, reads them with
zorcam_callers.image_files.super_image and checks what it gives: a row a case.

    super_image_test.py WORK

Exit status 1 when a row fails.
"""

import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
from zorcam_callers.image_files import ImageError, sparse, super_image  # noqa: E402
import lp_image  # noqa: E402
from lp_image import Part, SuperWriter  # noqa: E402
from zorcam_elf import rows  # noqa: E402


def tool(name):
    return shutil.which(name) or shutil.which(name, path="/usr/sbin:/sbin")


def run(*args):
    subprocess.run([tool(args[0])] + list(args[1:]), check=True, stdout=subprocess.DEVNULL)


RANDOM = random.Random(30)
MAGICS = {"ext4": (1080, b"\x53\xef"), "erofs": (1024, b"\xe2\xe1\xf5\xe0")}


def noise(size):
    return RANDOM.randbytes(size)


class Row:
    def __init__(self, folder):
        self.folder = folder

    def path(self, name):
        return os.path.join(self.folder, name)

    def tree(self, name):
        """A small tree of files for a partition image."""
        tree = self.path(name + ".tree")
        os.makedirs(os.path.join(tree, "lib64"))
        for (index, size) in enumerate((3000, 70000, 12)):
            with open(os.path.join(tree, "lib64", "lib%s%d.so" % (name, index)), "wb") as f:
                f.write(noise(size))
        return tree

    def partition_bytes(self, name, kind):
        """An ext4 or EROFS image's bytes made by Debian's writer, or bytes where it is not
        installed."""
        image = self.path(name + ".img")
        if kind == "ext4" and tool("mke2fs"):
            open(image, "wb").close()
            run("mke2fs", "-q", "-t", "ext4", "-d", self.tree(name), image, "2M")
        elif kind == "erofs" and tool("mkfs.erofs"):
            run("mkfs.erofs", "--quiet", image, self.tree(name))
        else:
            return noise(300000)
        with open(image, "rb") as f:
            data = f.read()
        (at, magic) = MAGICS[kind]
        assert data[at:at + len(magic)] == magic, image + ": no %s superblock" % kind
        return data

    def read(self, image, slot="a"):
        """read_super over the file, checked to write nothing."""
        before = sorted(os.listdir(self.folder))
        result = super_image.read_super(sparse.open_device(image, "super.img"),
                                        "super.img", slot)
        for view in result.partitions.values():
            view.read(0, view.size)
        assert sorted(os.listdir(self.folder)) == before, "reading wrote a file"
        return result

    def failure(self, image, slot="a"):
        """The SuperImageError reading the file raises: one printable line naming it."""
        try:
            self.read(image, slot)
        except ImageError as error:
            message = str(error)
            assert message.startswith("super.img: ") and "\n" not in message \
                and message.isprintable(), repr(message)
            return message
        raise AssertionError("read without an error")


def contents(image):
    return {name: view.read(0, view.size) for (name, view) in image.partitions.items()}


def padded(data, size):
    assert len(data) <= size
    return data + bytes(size - len(data))


# The partitions most rows write: slot a's with data, in several extents and with a ZERO
# extent; slot b's empty, as a build's super.img has them for a virtual A/B device.
def parts(system, vendor, odm):
    return [Part("system_a", system, pieces=2), Part("system_b"),
            Part("vendor_a", vendor, zero=8192, group="main_a"), Part("vendor_b"),
            Part("odm_a", odm, pieces=3), Part("odm_b")]


def sound(r, minor_version=0):
    """A sound image of random partitions: (path, writer, {name: its bytes})."""
    data = {"system": noise(40000), "vendor": noise(9000), "odm": noise(100000)}
    writer = SuperWriter(parts(data["system"], data["vendor"], data["odm"]),
                         minor_version=minor_version)
    return (writer.write(r.path("super.img")), writer, data)


def row_round_trip(r):
    """ext4 and EROFS images (or bytes) through the writer and the reader, bytes equal; the
    slot suffix dropped and slot b's partitions left out; written out only when asked."""
    data = {"system": r.partition_bytes("system", "erofs"),
            "vendor": r.partition_bytes("vendor", "ext4"), "odm": noise(20000)}
    image = SuperWriter(parts(data["system"], data["vendor"], data["odm"])).write(
            r.path("super.img"))
    got = r.read(image)
    assert list(got.partitions) == ["system", "vendor", "odm"], list(got.partitions)
    expected = {"system": padded(data["system"], -(-len(data["system"]) // 4096) * 4096),
                "vendor": padded(data["vendor"], -(-len(data["vendor"]) // 4096) * 4096 + 8192),
                "odm": padded(data["odm"], 20480)}
    assert contents(got) == expected, "the partitions' bytes differ"
    assert [len(v.extents) for v in got.partitions.values()] == [2, 2, 3]
    for name in ("system", "vendor"):  # a tool's file, with the size check first
        target = r.path(name + ".out")
        super_image.write_partition(got.partitions[name], target, "super.img")
        with open(target, "rb") as f:
            assert f.read() == expected[name], name + ": written bytes differ"


def row_expanded_header(r):
    """Version 10.2's 256-byte header, and 10.1's UPDATED and DISABLED attributes, read."""
    (image, writer, data) = sound(r, minor_version=2)
    assert contents(r.read(image))["system"][:40000] == data["system"]
    writer.minor_version = 1
    writer.parts[0].attributes = lp_image.READONLY | lp_image.UPDATED | lp_image.DISABLED
    assert contents(r.read(writer.write(image)))["system"][:40000] == data["system"]


def row_slot_b(r):
    """Slot b reads metadata slot 1 (here its copies name other extents than slot 0's) and
    the _b partitions; a partition with no suffix is both slots'; SLOT_SUFFIXED names take
    the slot's suffix (a retrofit device's)."""
    (a, b, shared, retrofit) = (noise(8192), noise(12288), noise(4096), noise(4096))
    writer = SuperWriter([Part("system_a", a), Part("system_b", b), Part("misc", shared),
                          Part("product", retrofit, attributes=lp_image.SLOT_SUFFIXED)])

    def swap_in_slot_1(copy, metadata):  # slot 1's system_b is slot 0's system_a
        if copy[0] == 1:
            (first, second) = metadata.partitions[:2]
            (first["first_extent_index"], second["first_extent_index"]) = (
                    second["first_extent_index"], first["first_extent_index"])
            (first["num_extents"], second["num_extents"]) = (second["num_extents"],
                                                             first["num_extents"])
    image = writer.write(r.path("super.img"), edit=swap_in_slot_1)
    got = r.read(image, "a")
    assert (got.metadata_slot, contents(got)) == (
            0, {"system": a, "misc": shared, "product": retrofit}), contents(got)
    got = r.read(image, "b")
    assert (got.metadata_slot, contents(got)) == (
            1, {"system": a, "misc": shared, "product": retrofit}), contents(got)
    image = writer.write(r.path("super.img"))
    assert contents(r.read(image, "b"))["system"] == b
    message = r.failure(SuperWriter([Part("system", a)], slots=1).write(image), "b")
    assert message == "super.img: has 1 metadata slot, no slot b", message
    message = r.failure(image, "c")
    assert message == "super.img: no slot c (a or b)", message


def every(change):
    """An edit that changes every metadata copy."""
    return lambda copy, metadata: change(metadata)


def only(copy, change):
    return lambda which, metadata: change(metadata) if which == copy else None


def setter(**fields):
    def change(thing):
        for (name, value) in fields.items():
            setattr(thing, name, value)
    return change


def entry(table, index, **fields):
    return lambda metadata: getattr(metadata, table)[index].update(fields)


BAD = b"\x01" * 32


def wrong_extent(metadata):
    """system's first extent on odm's bytes."""
    metadata.extents[0]["target_data"] = metadata.extents[3]["target_data"]


# (case, the edit of the primary metadata copy, or None for the primary geometry's)
BACKUP_COPIES = [
        ("header checksum", lambda m: (wrong_extent(m), setter(header_checksum=BAD)(m))),
        ("table checksum", lambda m: (wrong_extent(m), setter(tables_checksum=BAD)(m))),
        ("geometry checksum", None)]


def row_backup_copies(r, case):
    """A primary copy that fails its checksum is passed over for its backup, which is read:
    the primary's fields, were they used, would give other bytes or no slot b."""
    (name, edit) = case
    (image, writer, data) = sound(r)
    extents = writer.metadata().extents
    assert extents[0]["target_data"] != extents[3]["target_data"]
    if edit:
        got = r.read(writer.write(image, edit=only((0, "primary"), edit)))
        assert contents(got)["system"][:40000] == data["system"], name
        return
    got = r.read(writer.write(image, edit_geometry=lambda copy, g: setter(
            metadata_slot_count=1, checksum=BAD)(g) if copy == "primary" else None), "b")
    assert got.metadata_slot == 1


def damage_cases():
    """(row, edit of the metadata copies, edit of the geometry copies, file size, the error
    after "super.img: "). Every copy is damaged alike, so no copy passes."""
    both = "damaged super image: slot 0 primary metadata: %s; slot 0 backup metadata: %s"

    def metadata(cause):
        return both % (cause, cause)

    def geometry(cause):
        return ("damaged super image: primary geometry: %s; backup geometry: %s"
                % (cause, cause))

    def bounds(table):
        return lambda m: m.descriptors.setdefault(table, {}).update(offset=10 ** 4)

    cases = [
        ("geometry_magic", None, setter(magic=0), None,
         geometry("invalid geometry magic signature")),
        ("geometry_struct_larger", None, setter(struct_size=53), None,
         geometry("unrecognized fields")),
        ("geometry_checksum", None, setter(checksum=BAD), None,
         geometry("invalid geometry checksum")),
        ("geometry_struct_smaller", None, setter(struct_size=48), None,
         geometry("invalid struct size")),
        ("geometry_no_slots", None, setter(metadata_slot_count=0), None,
         geometry("invalid slot count")),
        ("geometry_max_size_unaligned", None, setter(metadata_max_size=65536 - 256), None,
         geometry("metadata max size is not sector-aligned")),
        ("geometry_truncated", None, None, 6000,
         "damaged super image: primary geometry: truncated: 4096 bytes at 4096 are past the "
         "end of its 6000; backup geometry: truncated: 4096 bytes at 8192 are past the end "
         "of its 6000"),
        ("header_magic", setter(magic=0x414C5031), None, None, metadata("invalid magic value")),
        ("header_major_version", setter(major_version=11), None, None,
         metadata("incompatible version 11.0")),
        ("header_minor_version", setter(minor_version=3), None, None,
         metadata("incompatible version 10.3")),
        ("header_size_v1_0", setter(header_size=256), None, None,
         metadata("invalid header struct size 256")),
        ("header_size_v1_2", setter(minor_version=2, header_size=128), None, None,
         metadata("invalid header struct size 128")),
        ("header_checksum", setter(header_checksum=BAD), None, None,
         metadata("invalid checksum")),
        ("tables_size_past_max", setter(tables_size=65536 + 512), None, None,
         metadata("invalid header table size 66048")),
        ("tables_checksum", setter(tables_checksum=BAD), None, None,
         metadata("invalid table checksum")),
        ("table_count_past_bounds",
         lambda m: m.descriptors.setdefault("extents", {}).update(num_entries=10 ** 3),
         None, None, metadata("invalid table bounds (extents)")),
        ("attribute_unknown", entry("partitions", 0, attributes=0x10), None, None,
         metadata("partition system_a has an invalid attribute set 0x10")),
        ("attribute_updated_in_v1_0", entry("partitions", 0, attributes=lp_image.UPDATED),
         None, None, metadata("partition system_a has an invalid attribute set 0x4")),
        ("extent_list", entry("partitions", 1, first_extent_index=2, num_extents=99), None,
         None, metadata("partition system_b has an invalid extent list")),
        ("group_index", entry("partitions", 0, group_index=2), None, None,
         metadata("partition system_a has an invalid group index")),
        ("extent_block_device", entry("extents", 1, target_source=1), None, None,
         metadata("extent 1 has an invalid block device")),
        ("no_super_device", lambda m: (setter(block_devices=[])(m), [
                e.update(target_type=lp_image.ZERO) for e in m.extents]), None, None,
         metadata("no super device")),
        ("metadata_overlaps", entry("block_devices", 0, first_logical_sector=280), None, None,
         metadata("metadata overlaps with logical partition contents")),
        ("partition_name_too_long",
         entry("partitions", 0, name=b"s" * 35, attributes=lp_image.SLOT_SUFFIXED),
         None, None, "damaged super image: partition name too long: %s_a" % ("s" * 35)),
        ("group_name_too_long", entry("groups", 0, name=b"g" * 35, flags=1), None, None,
         "damaged super image: group name too long: %s_a" % ("g" * 35)),
        ("block_device_name_too_long",
         entry("block_devices", 0, partition_name=b"d" * 35, flags=1), None, None,
         "damaged super image: block device name too long: %s_a" % ("d" * 35)),
        ("partition_name_characters", entry("partitions", 0, name=b"sys/tem_a"), None, None,
         "damaged super image: a partition named sys/tem_a: names are letters, digits "
         "and _"),
        ("partition_name_twice", entry("partitions", 1, name=b"system"), None, None,
         "damaged super image: two partitions named system for slot a"),
        ("extent_type_unknown", entry("extents", 0, target_type=2), None, None,
         "damaged super image: partition system has an extent of the unknown type 2"),
        ("extent_past_device", entry("block_devices", 0, size=290000), None, None,
         "damaged super image: partition system has an extent past the end of the device "
         "(4096 bytes at 290816, the device has 290000)"),
        ("extent_past_file", None, None, 290000,
         "damaged super image: partition system has an extent past the end of the file "
         "(4096 bytes at 290816, the file holds 290000)"),
        ("extent_on_other_device", lambda m: (
                m.block_devices.append(dict(m.block_devices[0], partition_name=b"super_2")),
                m.extents[0].update(target_source=1)), None, None,
         "damaged super image: partition system has an extent on block device super_2, not "
         "in this image"),
        ("metadata_truncated", None, None, 12288 + 100,
         "damaged super image: slot 0 primary metadata: truncated: 128 bytes at 12288 are "
         "past the end of its 12388; slot 0 backup metadata: truncated: 128 bytes at 143360 "
         "are past the end of its 12388"),
    ]
    for table in lp_image.TABLES:
        natural = lp_image.ENTRY[table][1]
        singular = table.replace("_", " ").rstrip("s")
        cases.append(("table_bounds_" + table, bounds(table), None, None,
                      metadata("invalid table bounds (%s)" % table.replace("_", " "))))
        cases.append(("entry_size_" + table,
                      lambda m, t=table, n=natural: m.entry_sizes.update({t: n + 4}), None,
                      None, metadata("invalid %s table entry size %d" % (singular, natural + 4))))
    return cases


def row_damage(edit, edit_geometry, size, expected):
    def row(r):
        writer = SuperWriter([Part("system_a", noise(8192), pieces=2), Part("system_b"),
                              Part("odm_a", noise(12288))])
        edit_geometry_copies = (lambda copy, g: edit_geometry(g)) if edit_geometry else None
        image = writer.write(r.path("super.img"), edit=every(edit) if edit else None,
                             edit_geometry=edit_geometry_copies, size=size)
        message = r.failure(image)
        assert message == "super.img: " + expected, message
    return row


def backup_magic_only(r):
    """A sound image whose primary geometry has no magic."""
    def magic(copy, geometry):
        if copy == "primary":
            geometry.magic = 0
    (image, writer, _) = sound(r)
    return writer.write(image, edit_geometry=magic)


# (case, the file: a function of the row, and whether it is a super image)
IS_SUPER = [
        ("both copies", lambda r: sound(r)[0], True),
        ("the backup's magic", backup_magic_only, True),
        ("a partition image", lambda r: written(r.path("vendor.img"),
                                                r.partition_bytes("vendor", "ext4")), False),
        ("too short", lambda r: written(r.path("short.img"), bytes(4098)), False)]


def written(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def row_is_super(r, case):
    """A super image is told by the geometry magic of either copy; a partition image, or a
    file too short for the magic, is none."""
    (_, make, is_super) = case
    path = make(r)
    name = os.path.basename(path)
    assert super_image.is_super(sparse.open_device(path, name)) == is_super, name


def row_zero_extent_source(r):
    """A ZERO extent's block device index is not looked at, as liblp does not."""
    writer = SuperWriter([Part("vendor_a", noise(4096), zero=4096)])
    image = writer.write(r.path("super.img"), edit=every(entry("extents", 1, target_source=7)))
    assert contents(r.read(image))["vendor"][4096:] == bytes(4096)


def row_empty_partition(r):
    """A partition with no extents is listed, empty."""
    image = SuperWriter([Part("vendor_a"), Part("odm_a", noise(4096))]).write(
            r.path("super.img"))
    got = r.read(image)
    assert [(n, v.size, v.empty) for (n, v) in got.partitions.items()] == [
            ("vendor", 0, True), ("odm", 4096, False)]
    assert got.partitions["vendor"].read(0, 10) == b""


# (case, where odm's view is read: an offset or a function of its size; or None for vendor's
# read into its ZERO extent; how many bytes)
VIEW_READS = [("the first byte", 0, 1), ("across a block", 4095, 2),
              ("across extents", 40000, 70000), ("short at the end", lambda size: size - 3, 10),
              ("at the end", lambda size: size, 5), ("nothing", 12345, 0),
              ("into a ZERO extent", None, 9000)]


def row_view_reads(r, case):
    """A view reads any range as a file would: across extents, into a ZERO extent, short
    at the end."""
    (_, at, length) = case
    (image, _, data) = sound(r)
    if at is None:
        vendor = r.read(image).partitions["vendor"]
        assert vendor.read(12000, 9000) == padded(data["vendor"], 12288)[12000:] + bytes(8192)
        return
    view = r.read(image).partitions["odm"]
    whole = padded(data["odm"], view.size)
    at = at(view.size) if callable(at) else at
    assert view.read(at, length) == whole[at:at + length], (at, length)


def row_write_partition(r):
    """write_partition checks the room first, writes nothing without it, and never writes
    over a file."""
    (image, _, data) = sound(r)
    view = r.read(image).partitions["vendor"]
    target = r.path("vendor.out")
    real = shutil.disk_usage
    shutil.disk_usage = lambda path: real(path)._replace(free=12287)
    try:
        try:
            super_image.write_partition(view, target, "super.img")
            raise AssertionError("written without room")
        except ImageError as error:
            assert str(error) == ("super.img: no room to write partition vendor: 12288 "
                                  "bytes, 12287 free"), str(error)
    finally:
        shutil.disk_usage = real
    assert not os.path.exists(target)
    with open(target, "wb") as f:
        f.write(b"keep")
    try:
        super_image.write_partition(view, target, "super.img")
        raise AssertionError("written over a file")
    except ImageError as error:
        assert str(error) == "super.img: writing partition vendor: File exists", str(error)
    with open(target, "rb") as f:
        assert f.read() == b"keep"
    os.unlink(target)
    super_image.write_partition(view, target, "super.img")
    with open(target, "rb") as f:
        assert f.read() == padded(data["vendor"], view.size)


def row_sparse_img2simg(r):
    """img2simg's sparse form of a super image reads as the raw one, device and partitions."""
    if not tool("img2simg"):
        raise rows.Skip("needs img2simg (Debian package android-sdk-libsparse-utils)")
    (image, _, _) = sound(r)
    run("img2simg", image, r.path("super.simg"))
    raw = sparse.open_device(image, "super.img")
    device = sparse.open_device(r.path("super.simg"), "super.img")
    assert isinstance(device, sparse.SparseDevice) and len(device.chunks) > 1
    assert device.read(0, device.size) == raw.read(0, raw.size)
    assert super_image.is_super(device)
    assert contents(r.read(r.path("super.simg"))) == contents(r.read(image))


def sparse_device(path):
    return sparse.SparseDevice(path, "super.img")


FILL = b"\x01\x02\x03\x04"


def row_sparse_chunks(r):
    """Each chunk type read: raw, fill (its pattern from the chunk's start), don't care as
    zeros, CRC32 taking no blocks; longer file and chunk headers skipped."""
    block = noise(1024)
    chunks = [(lp_image.RAW, 1, block), (lp_image.FILL, 2, FILL), (lp_image.CRC32, 0, b"abcd"),
              (lp_image.DONT_CARE, 3, b""), (lp_image.RAW, 2, block * 2),
              (lp_image.RAW, 0, b"")]
    expected = block + FILL * 512 + bytes(3 * 1024) + block * 2
    for header in ({}, {"file_hdr_sz": 32, "chunk_hdr_sz": 16, "minor_version": 3}):
        device = sparse_device(lp_image.sparse_image(r.path("x.simg"), chunks, 1024,
                                                     **header))
        assert device.size == len(expected) and device.read(0, device.size) == expected
        for (at, length) in ((1023, 3), (1025, 7), (2050, 2048), (3071, 1), (8191, 1)):
            assert device.read(at, length) == expected[at:at + length], (header, at, length)
    try:
        device.read(8191, 2)
        raise AssertionError("read past the device")
    except ImageError as error:
        assert "past the end" in str(error)


def sparse_damage_cases():
    """(row, chunks, header fields, file size, the cause after "damaged sparse image: ")."""
    raw = (lp_image.RAW, 1, bytes(4096))
    return [
        ("sparse_magic", [raw], {"magic": 0}, None, "no sparse magic"),
        ("sparse_major_version", [raw], {"major_version": 2}, None, "major version 2, not 1"),
        ("sparse_file_header", [raw], {"file_hdr_sz": 24}, None,
         "a file header of 24 bytes, fewer than 28"),
        ("sparse_chunk_header", [raw], {"chunk_hdr_sz": 8}, None,
         "a chunk header of 8 bytes, fewer than 12"),
        ("sparse_block_size_zero", [raw], {"blk_sz": 0}, None,
         "a block size of 0, not a multiple of 4"),
        ("sparse_block_size_odd", [raw], {"blk_sz": 4094}, None,
         "a block size of 4094, not a multiple of 4"),
        ("sparse_no_blocks", [], {}, None, "no blocks"),
        ("sparse_raw_size", [(lp_image.RAW, 2, bytes(4096))], {}, None,
         "raw chunk 0 holds 4096 bytes for 2 blocks"),
        ("sparse_fill_size", [(lp_image.FILL, 1, FILL * 2)], {}, None,
         "fill chunk 0 holds 8 bytes, not 4"),
        ("sparse_dont_care_size", [(lp_image.DONT_CARE, 1, FILL)], {}, None,
         "don't-care chunk 0 holds 4 bytes"),
        ("sparse_crc32_size", [raw, (lp_image.CRC32, 0, b"abc")], {}, None,
         "CRC32 chunk 1 holds 3 bytes, not 4"),
        ("sparse_chunk_type", [raw, (0xCAC5, 1, b"")], {}, None,
         "chunk 1 has the unknown type 0xcac5"),
        ("sparse_total_blocks", [raw], {"total_blks": 2}, None,
         "its chunks cover 1 blocks, its header says 2"),
        ("sparse_chunk_past_file", [raw, raw], {}, 28 + 12 + 4096 + 12 + 100,
         "chunk 1's 4108 bytes are past the end of the file"),
        ("sparse_chunk_header_past_file", [raw, raw], {}, 28 + 12 + 4096 + 6,
         "chunk 1 of 2 is past the end of the file"),
        ("sparse_chunk_total_short", [raw, (lp_image.RAW, 0, b"", 4)], {}, None,
         "chunk 1 is 4 bytes, less than its header"),
        ("sparse_header_truncated", [], {}, 20, "shorter than its 28-byte header"),
    ]


def row_sparse_damage(chunks, header, size, expected):
    def row(r):
        path = lp_image.sparse_image(r.path("x.simg"), chunks, **header)
        if size is not None:
            os.truncate(path, size)
        try:
            sparse_device(path)
            raise AssertionError("read without an error")
        except ImageError as error:
            assert str(error) == "super.img: damaged sparse image: " + expected, str(error)
    return row


def row_sparse_extent_past_file(r):
    """A sparse super image whose chunks stop before an extent's end."""
    (image, _, _) = sound(r)
    with open(image, "rb") as f:
        raw = f.read()
    cut = len(raw) - 16384  # odm's last extent ends at the end of the device
    path = lp_image.sparse_image(r.path("super.simg"), [(lp_image.RAW, cut // 4096, raw[:cut])])
    message = r.failure(path)
    assert re.fullmatch(r"super\.img: damaged super image: partition odm has an extent past "
                        r"the end of the file \(\d+ bytes at \d+, the file holds %d\)" % cut,
                        message), message


ROWS = [
    ("round_trip", row_round_trip),
    ("expanded_header", row_expanded_header),
    ("slot_b", row_slot_b),
    rows.Row("backup_copies", row_backup_copies, BACKUP_COPIES),
    rows.Row("is_super", row_is_super, IS_SUPER),
    ("zero_extent_source", row_zero_extent_source),
    ("empty_partition", row_empty_partition),
    rows.Row("view_reads", row_view_reads, VIEW_READS),
    ("write_partition", row_write_partition),
    ("sparse_img2simg", row_sparse_img2simg),
    ("sparse_chunks", row_sparse_chunks),
    ("sparse_extent_past_file", row_sparse_extent_past_file),
] + [(name, row_damage(*case)) for (name, *case) in damage_cases()] \
  + [(name, row_sparse_damage(*case)) for (name, *case) in sparse_damage_cases()]


def main(argv):
    (only, argv, answered) = rows.command_line("super_image_test.py", ROWS, argv)
    if answered is not None:
        return answered
    if len(argv) > 2:
        print("usage: super_image_test.py [--only=ROW[CASE]] [--list] [WORK]", file=sys.stderr)
        return 2
    # A platform tree runs it with no arguments: then its work folder is a temporary one.
    work = os.path.abspath(argv[1]) if len(argv) == 2 else tempfile.mkdtemp(prefix="super-")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)

    def start(name):
        os.makedirs(os.path.join(work, name))
        tempfile.tempdir = os.path.join(work, name)
        return Row(os.path.join(work, name))

    def finish(name):
        tempfile.tempdir = None
        shutil.rmtree(os.path.join(work, name))

    return rows.run_table("super images", ROWS, only, start, finish, work)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
