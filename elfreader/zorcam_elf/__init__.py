# SPDX-License-Identifier: Apache-2.0
"""Reads what the dynamic linker reads from an ELF file, in pieces, with the standard library.

Everything dynamic comes through the program headers (PT_DYNAMIC and the tables it points
at, mapped through PT_LOAD), as the loader finds it: a file whose section headers were
stripped or cut off reads the same. Only sections() and section_sizes() need section headers.

It reads by hand for that reason: what it must give is the dynamic section, the dynamic
symbols, their version tables and the relocations as the loader finds them through the
program headers. pyelftools reads dynamic symbols without section headers but not their
versions, and the tools that use this reader are standard library only.

    with ElfFile(path) as elf:
        elf.header.machine, elf.needed, elf.soname, elf.symbols(), elf.section_sizes()
        elf.ident, elf.raw_header, elf.sections(), list(elf.relocations()), elf.tls_segment()
        elf.hash_table().visits(name)

Opening reads the ELF header and the program headers only, and checks no more than it needs
to read them: a bad e_version, e_shentsize, e_shstrndx or section header offset is for the
caller to judge from raw_header. As bionic's loader, it reads e_phnum program headers of the
structure's size and never reads e_phentsize.

Raises OSError when the file cannot be read, NotElf when it has no ELF magic and ElfError
when it has the magic but cannot be parsed.
"""

import collections
import os

from .layouts import IDENT_SIZE, header_kind, ident, layout, words  # noqa: F401

PT_LOAD = 1
PT_DYNAMIC = 2
PT_INTERP = 3
PT_PHDR = 6
PT_TLS = 7
PT_GNU_STACK = 0x6474E551
PT_GNU_RELRO = 0x6474E552
PT_GNU_PROPERTY = 0x6474E553
PF_X, PF_W, PF_R = 1, 2, 4

ET_EXEC = 2
ET_DYN = 3
EV_CURRENT = 1

DT_NULL = 0
DT_NEEDED = 1
DT_PLTRELSZ = 2
DT_PLTGOT = 3
DT_HASH = 4
DT_STRTAB = 5
DT_SYMTAB = 6
DT_RELA = 7
DT_RELASZ = 8
DT_RELAENT = 9
DT_STRSZ = 10
DT_SYMENT = 11
DT_INIT = 12
DT_FINI = 13
DT_SONAME = 14
DT_RPATH = 15
DT_SYMBOLIC = 16
DT_REL = 17
DT_RELSZ = 18
DT_RELENT = 19
DT_PLTREL = 20
DT_DEBUG = 21
DT_TEXTREL = 22
DT_JMPREL = 23
DT_BIND_NOW = 24
DT_INIT_ARRAY = 25
DT_FINI_ARRAY = 26
DT_INIT_ARRAYSZ = 27
DT_FINI_ARRAYSZ = 28
DT_RUNPATH = 29
DT_FLAGS = 30
DT_PREINIT_ARRAY = 32
DT_PREINIT_ARRAYSZ = 33
DT_RELRSZ = 35
DT_RELR = 36
DT_RELRENT = 37
# Android's packed relocations ("APS2"), and its RELR tags from before DT_RELR was numbered.
DT_ANDROID_REL = 0x6000000F
DT_ANDROID_RELSZ = 0x60000010
DT_ANDROID_RELA = 0x60000011
DT_ANDROID_RELASZ = 0x60000012
DT_ANDROID_RELR = 0x6FFFE000
DT_ANDROID_RELRSZ = 0x6FFFE001
DT_ANDROID_RELRENT = 0x6FFFE003
DT_ANDROID_RELRCOUNT = 0x6FFFE005
DT_GNU_HASH = 0x6FFFFEF5
DT_VERSYM = 0x6FFFFFF0
DT_RELACOUNT = 0x6FFFFFF9
DT_RELCOUNT = 0x6FFFFFFA
DT_FLAGS_1 = 0x6FFFFFFB
DT_VERDEF = 0x6FFFFFFC
DT_VERDEFNUM = 0x6FFFFFFD
DT_VERNEED = 0x6FFFFFFE
DT_VERNEEDNUM = 0x6FFFFFFF

DF_TEXTREL = 0x4
DF_BIND_NOW = 0x8
DF_1_NOW = 0x1
DF_1_PIE = 0x08000000

# The GNU property note (PT_GNU_PROPERTY): on 64-bit Arm its feature word says the code has
# landing pads (BTI) and signed return addresses (PAC).
NT_GNU_PROPERTY_TYPE_0 = 5
GNU_PROPERTY_AARCH64_FEATURE_1_AND = 0xC0000000
GNU_PROPERTY_AARCH64_FEATURE_1_BTI = 0x1
GNU_PROPERTY_AARCH64_FEATURE_1_PAC = 0x2

STB_LOCAL, STB_GLOBAL, STB_WEAK, STB_GNU_UNIQUE = 0, 1, 2, 10
STT_FUNC = 2
STT_TLS = 6
STV_DEFAULT, STV_PROTECTED = 0, 3
SHN_UNDEF = 0
SHN_XINDEX = 0xFFFF
VER_NDX_GLOBAL = 1
VER_FLG_BASE = 0x1
VERSYM_HIDDEN = 0x8000

# The names readelf prints, so that a finding reads as readelf would show the file.
EM_386 = 3
EM_ARM = 40
EM_X86_64 = 62
EM_AARCH64 = 183
MACHINE_NAMES = {
    EM_386: "Intel 80386",
    8: "MIPS R3000",
    EM_ARM: "ARM",
    EM_X86_64: "Advanced Micro Devices X86-64",
    EM_AARCH64: "AArch64",
    243: "RISC-V",
}

# Relocation types a loader treats apart, on the machines bionic runs on: COPY (an
# executable's copy of a library's data), RELATIVE, and the thread-local ones.
R_AARCH64_COPY = 1024
R_AARCH64_RELATIVE = 1027
R_AARCH64_TLS_DTPMOD64 = 1028
R_AARCH64_TLS_DTPREL64 = 1029
R_AARCH64_TLS_TPREL64 = 1030
R_AARCH64_TLSDESC = 1031
R_X86_64_COPY = 5
R_X86_64_RELATIVE = 8
R_X86_64_DTPMOD64 = 16
R_X86_64_DTPOFF64 = 17
R_X86_64_TPOFF64 = 18
R_X86_64_TLSDESC = 36
R_ARM_TLS_DESC = 13
R_ARM_TLS_DTPMOD32 = 17
R_ARM_TLS_DTPOFF32 = 18
R_ARM_TLS_TPOFF32 = 19
R_ARM_COPY = 20
R_ARM_RELATIVE = 23
R_386_COPY = 5
R_386_RELATIVE = 8
R_386_TLS_TPOFF = 14
R_386_TLS_DTPMOD32 = 35
R_386_TLS_DTPOFF32 = 36
R_386_TLS_DESC = 41

# One machine's relocation types: copy and relative are numbers, tls a frozenset of numbers,
# names {number: "R_..."} for each of them.
RelocationTypes = collections.namedtuple("RelocationTypes", "copy relative tls names")


def _relocation_types(prefix, copy, relative, tls):
    number = {name: globals()[prefix + name] for name in (copy, relative) + tls}
    return RelocationTypes(number[copy], number[relative],
                           frozenset(number[name] for name in tls),
                           {value: prefix + name for (name, value) in number.items()})


# {e_machine: RelocationTypes}
RELOCATION_TYPES = {
    EM_AARCH64: _relocation_types("R_AARCH64_", "COPY", "RELATIVE",
                                  ("TLS_DTPMOD64", "TLS_DTPREL64", "TLS_TPREL64", "TLSDESC")),
    EM_X86_64: _relocation_types("R_X86_64_", "COPY", "RELATIVE",
                                 ("DTPMOD64", "DTPOFF64", "TPOFF64", "TLSDESC")),
    EM_ARM: _relocation_types("R_ARM_", "COPY", "RELATIVE",
                              ("TLS_DTPMOD32", "TLS_DTPOFF32", "TLS_TPOFF32", "TLS_DESC")),
    EM_386: _relocation_types("R_386_", "COPY", "RELATIVE",
                              ("TLS_TPOFF", "TLS_DTPMOD32", "TLS_DTPOFF32", "TLS_DESC")),
}

Header = collections.namedtuple("Header", "elf_class byte_order type machine")
# Every field of the ELF header after e_ident, as the file has it, unchecked.
RawHeader = collections.namedtuple(
        "RawHeader", "type machine version entry phoff shoff flags ehsize phentsize phnum "
        "shentsize shnum shstrndx")
Segment = collections.namedtuple("Segment", "type flags offset vaddr filesz memsz align")
Symbol = collections.namedtuple(
        "Symbol",
        "name binding type visibility section value size version_index version_name hidden")
VersionDefinition = collections.namedtuple("VersionDefinition", "index flags name")
VersionNeed = collections.namedtuple("VersionNeed", "file index flags name")
# name: the section's name, None when the section names cannot be read.
Section = collections.namedtuple(
        "Section", "name type flags addr offset size link info addralign entsize")
# table: the dynamic tag naming the table it is in ("DT_RELA", "DT_JMPREL", ...); type and
# symbol split from r_info; type None in DT_RELR, whose entries are all relative; addend None
# where the table has none (REL, RELR: the addend is the word at offset).
Relocation = collections.namedtuple("Relocation", "table offset type symbol addend")

# A table may be no larger than this: a corrupt count must not cost memory.
_MAX_TABLE = 1 << 30
_STRING_CHUNK = 256
# The tables a dynamic section may point at, one of which follows the symbol table: string,
# hash, version and relocation tables (DT_RELA, DT_REL, DT_JMPREL, DT_RELR and Android's
# packed DT_ANDROID_REL, DT_ANDROID_RELA, DT_ANDROID_RELR).
_TABLE_TAGS = {DT_STRTAB, DT_HASH, DT_GNU_HASH, DT_VERSYM, DT_VERDEF, DT_VERNEED, DT_RELA,
               DT_REL, DT_JMPREL, DT_RELR, DT_ANDROID_REL, DT_ANDROID_RELA,
               DT_ANDROID_RELR}
# Version indices have 15 bits: a longer chain of entries is a corrupt one, maybe a cycle.
_MAX_VERSIONS = 0x7FFF
# The flags of a group of packed relocations: what its members share.
_GROUPED_BY_INFO = 1
_GROUPED_BY_OFFSET_DELTA = 2
_GROUPED_BY_ADDEND = 4
_GROUP_HAS_ADDEND = 8


class ElfError(Exception):
    """The file has the ELF magic but cannot be parsed."""


class NotElf(ElfError):
    """The file is not an ELF file at all."""


class _Sleb128:
    """Signed LEB128 numbers from data[at:], each cut to bits bits as the loader's word."""

    def __init__(self, data, at, bits, table):
        (self._data, self._at, self._mask, self._table) = (data, at, (1 << bits) - 1, table)

    def pop(self):
        (value, shift) = (0, 0)
        while True:
            if self._at >= len(self._data):
                raise ElfError("%s: the packed relocations end inside a number" % self._table)
            byte = self._data[self._at]
            self._at += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
        if byte & 0x40:
            value -= 1 << shift
        return value & self._mask


def gnu_hash(name):
    """The GNU hash of name (bytes): h * 33 + c from 5381, in 32 bits."""
    h = 5381
    for byte in name:
        h = (h * 33 + byte) & 0xFFFFFFFF
    return h


def sysv_hash(name):
    """The SysV (ELF) hash of name (bytes)."""
    h = 0
    for byte in name:
        h = ((h << 4) + byte) & 0xFFFFFFFF
        top = h & 0xF0000000
        h ^= top | top >> 24
    return h


class HashTable:
    """A symbol hash table as the loader walks it (bionic's linker_soinfo.cpp gnu_lookup and
    elf_lookup). tag: DT_GNU_HASH or DT_HASH. buckets: the first symbol of each bucket (0:
    none). chain: SysV, the next symbol after each symbol (0: the end); GNU, the hash word of
    each symbol from symoffset on (bit 0 ends a chain), with bloom (words of word_bits bits)
    and shift, the Bloom filter's."""

    def __init__(self, tag, buckets, chain, symoffset=0, bloom=(), shift=0, word_bits=64):
        (self.tag, self.buckets, self.chain) = (tag, buckets, chain)
        (self.symoffset, self.bloom, self.shift, self.word_bits) = (symoffset, bloom, shift,
                                                                    word_bits)

    @property
    def symbol_count(self):
        """The symbols the table indexes: SysV, its chain count; GNU, up to the last hashed
        one, None when it hashes none."""
        if self.tag == DT_HASH:
            return len(self.chain)
        return self.symoffset + len(self.chain) if self.chain else None

    def visits(self, name):
        """The indices of the symbols the loader's lookup of name (str or bytes) compares with
        name, in its order: SysV, each symbol of the chain of name's bucket; GNU, nothing when
        the Bloom filter says name is absent, else each symbol of its bucket's chain whose hash
        word matches name's but for bit 0. The loader binds the first of them with the name,
        the version asked for, and a global or weak definition."""
        if isinstance(name, str):
            name = name.encode("utf-8", "surrogateescape")
        found = []
        if self.tag == DT_HASH:
            at = self.buckets[sysv_hash(name) % len(self.buckets)]
            while at:
                found.append(at)
                at = self.chain[at]
            return found
        h = gnu_hash(name)
        bits = self.word_bits
        word = self.bloom[(h // bits) % len(self.bloom)]
        # A shift count past 31 counts modulo 32, as arm64 and x86 shift a 32-bit word.
        if not (word >> (h % bits)) & (word >> ((h >> self.shift % 32) % bits)) & 1:
            return found
        at = self.buckets[h % len(self.buckets)]
        while at:
            value = self.chain[at - self.symoffset]
            if (value ^ h) >> 1 == 0:
                found.append(at)
            if value & 1:
                break
            at += 1
        return found

    def chain_lengths(self):
        """The number of symbols in each bucket's chain, bucket by bucket."""
        lengths = []
        for first in self.buckets:
            (length, at) = (0, first)
            while at:
                length += 1
                if self.tag == DT_HASH:
                    at = self.chain[at]
                elif self.chain[at - self.symoffset] & 1:
                    at = 0
                else:
                    at += 1
            lengths.append(length)
        return lengths


def machine_name(number):
    return MACHINE_NAMES.get(number, "machine %d" % number)


class ElfFile:
    """One ELF file, open for reading; read lazily, each table once."""

    def __init__(self, path):
        self.path = path
        self._fd = os.open(path, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
        try:
            self._size = os.fstat(self._fd).st_size
            self._read_header()
        except BaseException:
            self.close()
            raise
        self._dynamic = None
        self._strtab = None
        self._hash_tables = {}

    def close(self):
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # Reading

    def read(self, offset, size):
        """size bytes at file offset; ElfError when the file ends first."""
        if offset < 0 or size < 0 or size > _MAX_TABLE or offset + size > self._size:
            raise ElfError("%d bytes at offset %d lie outside the file" % (size, offset))
        data = os.pread(self._fd, size, offset)
        if len(data) != size:
            raise ElfError("the file ends inside %d bytes at offset %d" % (size, offset))
        return data

    def layout(self, name):
        """The Layout of ELF structure name (layouts.py) for this file's class and byte order."""
        return layout(name, self.header.elf_class, self.header.byte_order)

    def words(self, size, count):
        """A struct of count words of size bytes (2, 4 or "W", the class's word)."""
        return words(self.header.elf_class, self.header.byte_order, size, count)

    def _unpack(self, name, offset):
        structure = self.layout(name)
        return structure.unpack(self.read(offset, structure.size))

    def _unpack_at_vaddr(self, name, vaddr):
        structure = self.layout(name)
        return structure.unpack(self.read_at_vaddr(vaddr, structure.size))

    def _words_at_vaddr(self, size, count, vaddr):
        table = self.words(size, count)
        return table.unpack(self.read_at_vaddr(vaddr, table.size))

    def offset_of(self, vaddr, size=1):
        """The file offset of size bytes at vaddr, through the PT_LOAD segment holding them."""
        for segment in self.segments:
            if (segment.type == PT_LOAD and segment.vaddr <= vaddr
                    and vaddr + size <= segment.vaddr + segment.filesz):
                return segment.offset + (vaddr - segment.vaddr)
        raise ElfError("address 0x%x (%d bytes) is in no loaded part of the file" % (vaddr, size))

    def read_at_vaddr(self, vaddr, size):
        """size bytes at virtual address vaddr, as the loader maps them."""
        return self.read(self.offset_of(vaddr, size), size)

    # The header and program headers

    def _read_header(self):
        # The 16 bytes of e_ident: magic, class, byte order, version, OS ABI, ABI version.
        self.ident = os.pread(self._fd, IDENT_SIZE, 0)
        found = ident(self.ident)
        if found is None:
            raise NotElf("no ELF magic")
        if found.elf_class is None or found.byte_order is None:
            raise ElfError("unknown ELF class %d or byte order %d" % (found.ei_class,
                                                                     found.ei_data))
        self.is64 = found.elf_class == 64
        # The type and machine are read where both classes keep them, then the whole header.
        self.header = Header(found.elf_class, found.byte_order, None, None)
        self.raw_header = RawHeader._make(self._unpack("Ehdr", IDENT_SIZE))
        header = self.raw_header
        (self._shoff, self._shentsize, self._shnum, self._shstrndx) = (
                header.shoff, header.shentsize, header.shnum, header.shstrndx)
        self.header = Header(found.elf_class, found.byte_order, header.type, header.machine)
        self.segments = []
        if header.phnum == 0:
            return
        # The loader reads e_phnum entries of the structure's size: e_phentsize is not read.
        phdr = self.layout("Phdr")
        table = self.read(header.phoff, header.phnum * phdr.size)
        for entry in phdr.iter_unpack(table):
            self.segments.append(Segment(entry.type, entry.flags, entry.offset, entry.vaddr,
                                         entry.filesz, entry.memsz, entry.align))

    def tls_segment(self):
        """The PT_TLS segment (its align is the TLS block's alignment); None without one."""
        return next((s for s in self.segments if s.type == PT_TLS), None)

    def kind(self):
        """What a loader matches before it loads a file: class, byte order, machine."""
        return (self.header.elf_class, self.header.byte_order, self.header.machine)

    # The dynamic section

    @property
    def dynamic(self):
        """[(tag, value)] of PT_DYNAMIC up to DT_NULL; [] for a file without one."""
        if self._dynamic is None:
            self._dynamic = []
            segment = next((s for s in self.segments if s.type == PT_DYNAMIC), None)
            if segment is not None:
                dyn = self.layout("Dyn")
                data = self.read(segment.offset, segment.filesz - segment.filesz % dyn.size)
                for (tag, value) in dyn.iter_unpack(data):
                    if tag == DT_NULL:
                        break
                    self._dynamic.append((tag, value))
        return self._dynamic

    def dynamic_value(self, tag, default=None):
        return next((value for (t, value) in self.dynamic if t == tag), default)

    def dynamic_values(self, tag):
        return [value for (t, value) in self.dynamic if t == tag]

    def string(self, offset):
        """The string at offset in the dynamic string table (DT_STRTAB, DT_STRSZ)."""
        strsz = self.dynamic_value(DT_STRSZ, 0)
        if offset >= strsz:
            raise ElfError("string offset %d past the string table's %d bytes" % (offset, strsz))
        if self._strtab is not None:
            end = self._strtab.find(b"\0", offset)
            if end < 0:
                raise ElfError("unterminated string at offset %d" % offset)
            return self._strtab[offset:end].decode("utf-8", "surrogateescape")
        start = self.offset_of(self._strtab_vaddr(), strsz) + offset
        chunks, limit = [], strsz - offset
        while limit > 0:
            chunk = self.read(start, min(_STRING_CHUNK, limit))
            end = chunk.find(b"\0")
            if end >= 0:
                chunks.append(chunk[:end])
                return b"".join(chunks).decode("utf-8", "surrogateescape")
            chunks.append(chunk)
            start += len(chunk)
            limit -= len(chunk)
        raise ElfError("unterminated string at offset %d" % offset)

    def _strtab_vaddr(self):
        vaddr = self.dynamic_value(DT_STRTAB)
        if vaddr is None:
            raise ElfError("a dynamic section without DT_STRTAB")
        return vaddr

    def _load_strtab(self):
        if self._strtab is None:
            self._strtab = self.read_at_vaddr(self._strtab_vaddr(),
                                              self.dynamic_value(DT_STRSZ, 0))
        return self._strtab

    @property
    def needed(self):
        return [self.string(v) for v in self.dynamic_values(DT_NEEDED)]

    @property
    def soname(self):
        value = self.dynamic_value(DT_SONAME)
        return None if value is None else self.string(value)

    @property
    def runpath(self):
        return [self.string(v) for v in self.dynamic_values(DT_RUNPATH)]

    @property
    def rpath(self):
        return [self.string(v) for v in self.dynamic_values(DT_RPATH)]

    @property
    def flags(self):
        return self.dynamic_value(DT_FLAGS, 0)

    @property
    def flags_1(self):
        return self.dynamic_value(DT_FLAGS_1, 0)

    def is_shared_library(self):
        """A shared object that is not a position-independent executable."""
        return (self.header.type == ET_DYN and bool(self.dynamic)
                and not self.flags_1 & DF_1_PIE)

    # Symbols and versions

    def symbol_count(self):
        """The number of dynamic symbols, from the SysV or GNU hash table as the loader has it."""
        hash_vaddr = self.dynamic_value(DT_HASH)
        if hash_vaddr is not None:
            return self._unpack_at_vaddr("Hash", hash_vaddr).nchain
        table = self.hash_table(DT_GNU_HASH)
        # The GNU table hashes only the defined symbols, last in the table: one that hashes
        # none (an executable that exports nothing) leaves the undefined ones uncounted. The
        # table then ends where the next table the dynamic section points at begins.
        count = table.symbol_count if table is not None else None
        return count if count is not None else self._symbols_before_next_table()

    def hash_table(self, tag=None):
        """The symbol hash table (a HashTable) the loader looks names up in, as bionic's
        soinfo::find_symbol_by_name chooses it: DT_GNU_HASH when the file has one, and then
        never DT_HASH; else DT_HASH; None without either. With tag (DT_GNU_HASH or DT_HASH),
        that table, or None.

        Raises ElfError for a table the lookup would read outside of: no buckets, a Bloom
        filter of other than a power of two words (0 among them), a bucket or chain entry
        naming a symbol outside the symbol table, a GNU chain with no end before the symbol
        table's, a SysV chain that loops."""
        if tag is None:
            tag = DT_GNU_HASH if self.dynamic_value(DT_GNU_HASH) is not None else DT_HASH
        if tag not in self._hash_tables:
            vaddr = self.dynamic_value(tag)
            if vaddr is not None and self.dynamic_value(DT_SYMTAB) is None:
                raise ElfError("a hash table without DT_SYMTAB")
            self._hash_tables[tag] = None if vaddr is None else (
                    self._gnu_hash(vaddr) if tag == DT_GNU_HASH else self._sysv_hash(vaddr))
        return self._hash_tables[tag]

    def _gnu_hash(self, vaddr):
        (nbuckets, symoffset, bloom_size, shift) = self._unpack_at_vaddr("GnuHash", vaddr)
        if nbuckets == 0:
            raise ElfError("DT_GNU_HASH: 0 buckets")
        if bloom_size == 0 or bloom_size & (bloom_size - 1):
            raise ElfError("DT_GNU_HASH: a Bloom filter of %d words, not a power of two"
                           % bloom_size)
        word = 8 if self.is64 else 4
        header = self.layout("GnuHash").size
        bloom = self._words_at_vaddr("W", bloom_size, vaddr + header)
        buckets_vaddr = vaddr + header + bloom_size * word
        buckets = self._words_at_vaddr(4, nbuckets, buckets_vaddr)
        # Where the SysV table counts the symbols, its count bounds them; else the next table.
        limit = (self._unpack_at_vaddr("Hash", self.dynamic_value(DT_HASH)).nchain
                 if self.dynamic_value(DT_HASH) is not None
                 else self._symbols_before_next_table())
        for (index, first) in enumerate(buckets):
            if first and not symoffset <= first < limit:
                raise ElfError("DT_GNU_HASH: bucket %d names symbol %d, outside the hashed "
                               "symbols %d to %d" % (index, first, symoffset, limit - 1))
        chain_vaddr = buckets_vaddr + 4 * nbuckets
        last = max(buckets)
        chain = ()
        if last:
            # The chain of the highest bucket ends at the highest symbol: its entry has bit 0
            # set. Every other chain ends before it.
            end = last
            while not self._words_at_vaddr(4, 1, chain_vaddr + 4 * (end - symoffset))[0] & 1:
                end += 1
                if end >= limit:
                    raise ElfError("DT_GNU_HASH: the chain from symbol %d runs past the %d "
                                   "symbols" % (last, limit))
            chain = self._words_at_vaddr(4, end + 1 - symoffset, chain_vaddr)
        return HashTable(DT_GNU_HASH, buckets, chain, symoffset, bloom, shift, 8 * word)

    def _sysv_hash(self, vaddr):
        (nbucket, nchain) = self._unpack_at_vaddr("Hash", vaddr)
        if nbucket == 0:
            raise ElfError("DT_HASH: 0 buckets")
        table = self._words_at_vaddr(4, nbucket + nchain, vaddr + self.layout("Hash").size)
        (buckets, chain) = (table[:nbucket], table[nbucket:])
        for (what, values) in (("bucket", buckets), ("the chain entry of symbol", chain)):
            for (index, value) in enumerate(values):
                if value >= nchain:
                    raise ElfError("DT_HASH: %s %d names symbol %d, past the %d symbols"
                                   % (what, index, value, nchain))
        # A chain that loops would keep the loader's lookup of a name it lacks going for ever.
        (unseen, walking, ends) = (0, 1, 2)
        state = [unseen] * nchain
        for (index, first) in enumerate(buckets):
            (walk, at) = ([], first)
            while at and state[at] == unseen:
                state[at] = walking
                walk.append(at)
                at = chain[at]
            if at and state[at] == walking:
                raise ElfError("DT_HASH: the chain of bucket %d loops at symbol %d" % (index, at))
            for at in walk:
                state[at] = ends
        return HashTable(DT_HASH, buckets, chain)

    def _symbols_before_next_table(self):
        symtab = self.dynamic_value(DT_SYMTAB)
        segment = next((s for s in self.segments if s.type == PT_LOAD
                        and s.vaddr <= symtab < s.vaddr + s.filesz), None)
        if segment is None:
            raise ElfError("the symbol table at 0x%x is in no loaded part of the file" % symtab)
        end = segment.vaddr + segment.filesz
        for (tag, value) in self.dynamic:
            if tag in _TABLE_TAGS and symtab < value < end:
                end = value
        return (end - symtab) // self.dynamic_value(DT_SYMENT, self.layout("Sym").size)

    def symbols(self):
        """Every dynamic symbol, index 0 included, with its version."""
        symtab = self.dynamic_value(DT_SYMTAB)
        if symtab is None:
            return []
        count = self.symbol_count()
        sym = self.layout("Sym")
        entsize = self.dynamic_value(DT_SYMENT, sym.size)
        if entsize < sym.size:
            raise ElfError("symbol entries of %d bytes" % entsize)
        table = self.read_at_vaddr(symtab, count * entsize)
        versym_vaddr = self.dynamic_value(DT_VERSYM)
        versyms = None
        if versym_vaddr is not None:
            versyms = self._words_at_vaddr(2, count, versym_vaddr)
        # Index 1 is the unversioned global one, even where the base definition (the file's
        # own name) carries it.
        version_names = {d.index: d.name for d in self.version_definitions()
                         if d.index > VER_NDX_GLOBAL}
        version_names.update((n.index, n.name) for n in self.version_needs())
        strtab = self._load_strtab()
        symbols = []
        for index in range(count):
            entry = sym.unpack_from(table, index * entsize)
            (name, info, other) = (entry.name, entry.info, entry.other)
            end = strtab.find(b"\0", name)
            if end < 0:
                raise ElfError("symbol %d has an unterminated name" % index)
            versym = versyms[index] if versyms is not None else VER_NDX_GLOBAL
            version_index = versym & ~VERSYM_HIDDEN
            symbols.append(Symbol(strtab[name:end].decode("utf-8", "surrogateescape"),
                                  info >> 4, info & 0xF, other & 3, entry.shndx,
                                  entry.value, entry.size,
                                  version_index, version_names.get(version_index),
                                  bool(versym & VERSYM_HIDDEN)))
        return symbols

    def version_definitions(self):
        """[VersionDefinition] of DT_VERDEF; the one flagged VER_FLG_BASE names the file."""
        definitions = []
        at = self.dynamic_value(DT_VERDEF)
        count = min(self.dynamic_value(DT_VERDEFNUM, 0), _MAX_VERSIONS) if at is not None else 0
        for _ in range(count):
            entry = self._unpack_at_vaddr("Verdef", at)
            name = None
            if entry.cnt:
                name = self.string(self._unpack_at_vaddr("Verdaux", at + entry.aux).name)
            definitions.append(VersionDefinition(entry.ndx, entry.flags, name))
            if entry.next == 0:
                break
            at += entry.next
        return definitions

    def version_needs(self):
        """[VersionNeed] of DT_VERNEED: each version this file requires, and of which file."""
        needs = []
        at = self.dynamic_value(DT_VERNEED)
        count = min(self.dynamic_value(DT_VERNEEDNUM, 0), _MAX_VERSIONS) if at is not None else 0
        for _ in range(count):
            entry = self._unpack_at_vaddr("Verneed", at)
            file_name = self.string(entry.file)
            aux_at = at + entry.aux
            for _ in range(entry.cnt):
                aux = self._unpack_at_vaddr("Vernaux", aux_at)
                needs.append(VersionNeed(file_name, aux.other & ~VERSYM_HIDDEN, aux.flags,
                                         self.string(aux.name)))
                if aux.next == 0:
                    break
                aux_at += aux.next
            if entry.next == 0:
                break
            at += entry.next
        return needs

    # Relocations, as the loader finds them through the dynamic section

    def relocations(self):
        """Relocation records of every table the dynamic section names, table by table in the
        order bionic applies them: DT_RELR and DT_ANDROID_RELR, the packed DT_ANDROID_RELA and
        DT_ANDROID_REL, DT_RELA, DT_REL, then DT_JMPREL. A generator: a table's ElfError
        (outside the loaded parts, a bad packed table) is raised when the reading gets to it.

        Each plain table is read as the loader reads it, in entries of the ELF structure's
        size (DT_RELAENT and DT_RELENT are the caller's to check): DT_RELA for DT_RELASZ
        bytes, DT_REL for DT_RELSZ, DT_JMPREL for DT_PLTRELSZ, as RELA or REL by DT_PLTREL
        (without one, RELA in a 64-bit file and REL in a 32-bit one, as bionic's ABIs have
        it). r_info splits as the class has it: 64-bit sym = info >> 32, type = info &
        0xffffffff; 32-bit sym = info >> 8, type = info & 0xff.

        DT_ANDROID_RELA and DT_ANDROID_REL (sizes DT_ANDROID_RELASZ, DT_ANDROID_RELSZ) are
        Android's packed tables: "APS2", then SLEB128 numbers of the file's word size: the
        count, the first offset, then groups (size, flags; the offset delta, r_info and addend
        shared by the group when its flags say so; then each member's own fields).
        DT_RELR's words are an address, or a bitmap of the words after the last address."""
        word = 8 if self.is64 else 4
        for (name, tag, size_tag) in (("DT_RELR", DT_RELR, DT_RELRSZ),
                                      ("DT_ANDROID_RELR", DT_ANDROID_RELR, DT_ANDROID_RELRSZ)):
            if self.dynamic_value(tag) is not None:
                yield from self._relr(name, self.dynamic_value(tag),
                                      self.dynamic_value(size_tag, 0), word)
        for (name, tag, size_tag, rela) in (
                ("DT_ANDROID_RELA", DT_ANDROID_RELA, DT_ANDROID_RELASZ, True),
                ("DT_ANDROID_REL", DT_ANDROID_REL, DT_ANDROID_RELSZ, False)):
            if self.dynamic_value(tag) is not None:
                yield from self._packed(name, self.dynamic_value(tag),
                                        self.dynamic_value(size_tag, 0), rela, word)
        pltrel = self.dynamic_value(DT_PLTREL, DT_RELA if self.is64 else DT_REL)
        if self.dynamic_value(DT_JMPREL) is not None and pltrel not in (DT_RELA, DT_REL):
            raise ElfError("DT_PLTREL %d is neither DT_RELA nor DT_REL" % pltrel)
        for (name, tag, size_tag, rela) in (("DT_RELA", DT_RELA, DT_RELASZ, True),
                                            ("DT_REL", DT_REL, DT_RELSZ, False),
                                            ("DT_JMPREL", DT_JMPREL, DT_PLTRELSZ,
                                             pltrel == DT_RELA)):
            if self.dynamic_value(tag) is not None:
                yield from self._plain(name, self.dynamic_value(tag),
                                       self.dynamic_value(size_tag, 0), rela)

    def _split_info(self, info):
        """(type, symbol) of r_info."""
        if self.is64:
            return (info & 0xFFFFFFFF, info >> 32)
        return (info & 0xFF, info >> 8)

    def _plain(self, name, vaddr, size, rela):
        entry = self.layout("Rela" if rela else "Rel")
        count = size // entry.size
        if count == 0:
            return
        table = self.read_at_vaddr(vaddr, count * entry.size)
        for fields in entry.iter_unpack(table):
            yield Relocation(name, fields.offset, *self._split_info(fields.info),
                             fields.addend if rela else None)

    def _relr(self, name, vaddr, size, word):
        count = size // word
        if count == 0:
            return
        entries = self._words_at_vaddr("W", count, vaddr)
        mask = (1 << 8 * word) - 1
        base = 0
        for entry in entries:
            if entry & 1 == 0:
                # An address: the word there, and the next bitmap starts after it.
                yield Relocation(name, entry, None, 0, None)
                base = (entry + word) & mask
                continue
            # A bitmap of the next 63 (or 31) words; bit 0 marks it as one.
            at = base
            entry >>= 1
            while entry:
                if entry & 1:
                    yield Relocation(name, at, None, 0, None)
                entry >>= 1
                at = (at + word) & mask
            base = (base + (8 * word - 1) * word) & mask

    def _packed(self, name, vaddr, size, rela, word):
        data = self.read_at_vaddr(vaddr, size)
        if size < 4 or data[:4] != b"APS2":
            raise ElfError("%s: no APS2 signature: %r" % (name, data[:4]))
        numbers = _Sleb128(data, 4, 8 * word, name)
        mask = (1 << 8 * word) - 1
        count = numbers.pop()
        if count > _MAX_TABLE:
            raise ElfError("%s: %d relocations" % (name, count))
        (offset, info, addend, done) = (numbers.pop(), 0, 0, 0)
        while done < count:
            (group_size, flags) = (numbers.pop(), numbers.pop())
            if group_size > _MAX_TABLE:
                raise ElfError("%s: a group of %d relocations" % (name, group_size))
            delta = numbers.pop() if flags & _GROUPED_BY_OFFSET_DELTA else None
            if flags & _GROUPED_BY_INFO:
                info = numbers.pop()
            addends = flags & (_GROUP_HAS_ADDEND | _GROUPED_BY_ADDEND)
            if not rela and flags & _GROUP_HAS_ADDEND:
                raise ElfError("%s: a group with addends in a table without them" % name)
            if addends == _GROUP_HAS_ADDEND | _GROUPED_BY_ADDEND:
                addend = (addend + numbers.pop()) & mask
            elif addends != _GROUP_HAS_ADDEND:
                addend = 0
            for _ in range(group_size):
                offset = (offset + (delta if delta is not None else numbers.pop())) & mask
                if not flags & _GROUPED_BY_INFO:
                    info = numbers.pop()
                if addends == _GROUP_HAS_ADDEND:
                    addend = (addend + numbers.pop()) & mask
                # r_addend is signed.
                signed = addend - (1 << 8 * word) if addend >> (8 * word - 1) else addend
                yield Relocation(name, offset, *self._split_info(info),
                                 signed if rela else None)
            done += group_size

    # The GNU property note, as the loader reads it

    def gnu_properties(self):
        """{pr_type: data} of the GNU property note in PT_GNU_PROPERTY; None without one."""
        segment = next((s for s in self.segments if s.type == PT_GNU_PROPERTY), None)
        if segment is None:
            return None
        data = self.read(segment.offset, segment.filesz)
        # Notes and properties are padded to 8 bytes in a 64-bit file, 4 in a 32-bit one.
        align = 8 if self.is64 else 4
        properties = {}
        at = 0
        (nhdr, prop) = (self.layout("Nhdr"), self.layout("Property"))
        while at + nhdr.size <= len(data):
            (namesz, descsz, note_type) = nhdr.unpack_from(data, at)
            name_end = at + nhdr.size + namesz
            desc = name_end + -name_end % align
            if desc + descsz > len(data):
                raise ElfError("a GNU property note runs past its segment")
            if note_type == NT_GNU_PROPERTY_TYPE_0 and \
                    data[at + nhdr.size:name_end] == b"GNU\0":
                pr = desc
                while pr + prop.size <= desc + descsz:
                    (pr_type, pr_datasz) = prop.unpack_from(data, pr)
                    start = pr + prop.size
                    if start + pr_datasz > desc + descsz:
                        raise ElfError("a GNU property runs past its note")
                    properties[pr_type] = data[start:start + pr_datasz]
                    pr += prop.size + pr_datasz + -(prop.size + pr_datasz) % align
            at = desc + descsz + -(desc + descsz) % align
        return properties

    # Section headers: a part the loader reads only to check the header's word on it

    def sections(self):
        """[Section] of the section header table, index 0 (the null entry) included, so that a
        symbol's section index finds its section; [] when e_shoff or the section count is 0
        (headers stripped). More than 0xff00 sections: e_shnum is 0 and the count is in
        section 0's sh_size; e_shstrndx SHN_XINDEX puts the names' index in its sh_link.

        Raises ElfError when e_shentsize is not the size of a section header or the table lies
        outside the file. Names that cannot be read (no names section, or one outside the
        file; an offset past it; no NUL before its end) are None."""
        if self._shoff == 0:
            return []
        shdr = self.layout("Shdr")
        if self._shentsize != shdr.size:
            raise ElfError("section header entries of %d bytes, not %d"
                           % (self._shentsize, shdr.size))
        count = self._shnum
        try:
            if count == 0:
                count = self._unpack("Shdr", self._shoff).size
            table = self.read(self._shoff, count * shdr.size)
        except ElfError:
            raise ElfError("the section header table (%d entries at offset %d) lies outside "
                           "the file" % (count, self._shoff)) from None
        raw = list(shdr.iter_unpack(table))
        if not raw:
            return []
        names_index = raw[0].link if self._shstrndx == SHN_XINDEX else self._shstrndx
        names = None
        if SHN_UNDEF < names_index < len(raw):
            try:
                names = self.read(raw[names_index].offset, raw[names_index].size)
            except ElfError:
                pass
        return [Section(self._section_name(names, fields[0]), *fields[1:]) for fields in raw]

    @staticmethod
    def _section_name(names, offset):
        if names is None or offset >= len(names):
            return None
        end = names.find(b"\0", offset)
        return None if end < 0 else names[offset:end].decode("utf-8", "replace")

    def section_sizes(self):
        """{name: size} of the sections; None when the section headers are stripped or cut off,
        or their names cannot be read."""
        try:
            sections = self.sections()[1:]
        except ElfError:
            return None
        if not sections or all(section.name is None for section in sections):
            return None
        sizes = {}
        for section in sections:
            if section.name is not None:
                sizes.setdefault(section.name, section.size)
        return sizes
