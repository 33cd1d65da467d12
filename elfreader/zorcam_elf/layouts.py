# SPDX-License-Identifier: Apache-2.0
"""The ELF structures' layouts, declared once, for 32- and 64-bit files of either byte order:
the reader, the patcher and check-callers' load rules read and write through them.

    header = layout("Ehdr", 64, "little").unpack_from(data, IDENT_SIZE)
    header.phoff, layout("Ehdr", 64, "little").span("shoff")   # (start, end) in the Ehdr

Each structure is its fields in file order, with field names as `readelf` words them without
their prefix (e_phoff is phoff, sh_link link, vd_cnt cnt). A field's type is one of W (a word
of the class: 4 bytes in a 32-bit file, 8 in a 64-bit one), w (the same, signed), Q, I, H, B
(8, 4, 2, 1 bytes) or a byte string (16s); Phdr and Sym differ in order between the classes.
e_ident, the first 16 bytes, is decoded by ident() alone.
"""

import collections
import functools
import struct

ELF_MAGIC = b"\x7fELF"
IDENT_SIZE = 16
ELFCLASS = {1: 32, 2: 64}
ELFDATA = {1: "little", 2: "big"}

# name: one field list for both classes, or {class: field list}.
_DECLARED = {
    "Ehdr": "type:H machine:H version:I entry:W phoff:W shoff:W flags:I ehsize:H phentsize:H "
            "phnum:H shentsize:H shnum:H shstrndx:H",
    "Phdr": {32: "type:I offset:W vaddr:W paddr:W filesz:W memsz:W flags:I align:W",
             64: "type:I flags:I offset:W vaddr:W paddr:W filesz:W memsz:W align:W"},
    "Shdr": "name:I type:I flags:W addr:W offset:W size:W link:I info:I addralign:W entsize:W",
    "Dyn": "tag:W value:W",
    "Sym": {32: "name:I value:W size:W info:B other:B shndx:H",
            64: "name:I info:B other:B shndx:H value:W size:W"},
    "Rel": "offset:W info:W",
    "Rela": "offset:W info:W addend:w",
    "Relr": "entry:W",
    "Verdef": "version:H flags:H ndx:H cnt:H hash:I aux:I next:I",
    "Verdaux": "name:I next:I",
    "Verneed": "version:H cnt:H file:I aux:I next:I",
    "Vernaux": "hash:I flags:H other:H name:I next:I",
    "Hash": "nbucket:I nchain:I",
    "GnuHash": "nbuckets:I symoffset:I bloom_size:I bloom_shift:I",
    "Nhdr": "namesz:I descsz:I type:I",
    "Property": "type:I datasz:I",
}


class Layout:
    """One structure of one class and byte order: its fields, size and offsets; records are
    named tuples of its fields."""

    def __init__(self, name, elf_class, byte_order, declared):
        fields = [item.split(":") for item in declared.split()]
        self.name = name
        self.fields = tuple(field for (field, _) in fields)
        word = "Q" if elf_class == 64 else "I"
        codes = [{"W": word, "w": word.lower()}.get(code, code) for (_, code) in fields]
        order = "<" if byte_order == "little" else ">"
        self.struct = struct.Struct(order + "".join(codes))
        self.size = self.struct.size
        self.record = collections.namedtuple(name, self.fields)
        self._spans = {}
        at = 0
        for (field, code) in zip(self.fields, codes):
            size = struct.calcsize(order + code)
            self._spans[field] = (at, at + size)
            at += size

    def unpack(self, data):
        return self.record._make(self.struct.unpack(data))

    def unpack_from(self, data, offset=0):
        return self.record._make(self.struct.unpack_from(data, offset))

    def iter_unpack(self, data):
        return map(self.record._make, self.struct.iter_unpack(data))

    def pack_into(self, data, offset, values):
        """Writes the record values ({field: value}, every field) at offset of data."""
        self.struct.pack_into(data, offset, *(values[field] for field in self.fields))

    def span(self, field):
        """(start, end) of field, in bytes from the structure's start."""
        return self._spans[field]


@functools.lru_cache(maxsize=None)
def layout(name, elf_class, byte_order):
    """The Layout of structure name for a file of elf_class (32 or 64) and byte_order
    ("little" or "big")."""
    declared = _DECLARED[name]
    if isinstance(declared, dict):
        declared = declared[elf_class]
    return Layout(name, elf_class, byte_order, declared)


def words(elf_class, byte_order, size, count):
    """A struct of count unsigned words of size bytes (2, 4, 8, or "W": the class's word)."""
    if size == "W":
        size = 8 if elf_class == 64 else 4
    return struct.Struct("%s%d%s" % ("<" if byte_order == "little" else ">", count,
                                     {2: "H", 4: "I", 8: "Q"}[size]))


# e_ident decoded: elf_class 32 or 64 and byte_order "little" or "big", None for a byte the
# format does not define (ei_class and ei_data hold the bytes themselves).
Ident = collections.namedtuple(
        "Ident", "elf_class byte_order ei_class ei_data ei_version ei_osabi ei_abiversion")
# The e_ident bytes by name, at their offsets.
IDENT_FIELDS = {"ei_class": 4, "ei_data": 5, "ei_version": 6, "ei_osabi": 7,
                "ei_abiversion": 8}


def ident(data):
    """e_ident of data (the file's first bytes) as an Ident; None when data does not begin
    with the 16 bytes of an ELF identification."""
    if len(data) < IDENT_SIZE or data[:4] != ELF_MAGIC:
        return None
    (ei_class, ei_data, version, osabi, abiversion) = data[4:9]
    return Ident(ELFCLASS.get(ei_class), ELFDATA.get(ei_data), ei_class, ei_data, version,
                 osabi, abiversion)


def header_kind(data):
    """(class, byte order, e_machine) of a file's first bytes, as the reader's kind() gives
    them, with "unknown" for a class or byte order the format does not define (the machine is
    then read little-endian; both classes keep it at one offset)."""
    found = ident(data)
    order = found.byte_order or "little"
    (start, end) = layout("Ehdr", 32, order).span("machine")
    return (found.elf_class or "unknown", order if found.byte_order else "unknown",
            int.from_bytes(data[IDENT_SIZE + start:IDENT_SIZE + end], order))
