# SPDX-License-Identifier: Apache-2.0
"""LIBRARY read as bionic's loader reads a file before it maps, relocates and binds it.

bionic reads a library in stages, and a stage's first fault stops the load with one message:
`ElfReader::Read` (the ELF header, program headers, section headers and the `.dynamic`
section header), then mapping (`LoadSegments`, `FindPhdr`), then `soinfo::prelink_image`
(the dynamic section), then relocation (`linker_relocate.cpp`). So each stage here gives at
most one failure, the one bionic would print, and a later stage is not looked at once one
failed; warnings are gathered along the way. A vendor process runs with the platform's own
target SDK, so every rule bionic gates on a target SDK (`DL_ERROR_AFTER`) is an error.

The device's page size (`LoadSegments`' alignment rule) and the names of NEEDED libraries are
judged with the image, in checks.py.
"""

import os

import zorcam_elf as elf

from .findings import FAILURE, WARNING, Finding

SHT_STRTAB, SHT_DYNAMIC = 3, 6
EV_CURRENT = 1
# The program header limit: 64 KiB of headers.
PHDR_TABLE_LIMIT = 65536
# What each relocation ABI uses: RELA on 64-bit machines, REL on 32-bit Arm and x86.
REL_TAGS = {"DT_REL": elf.DT_REL, "DT_RELSZ": elf.DT_RELSZ,
            "DT_ANDROID_REL": elf.DT_ANDROID_REL, "DT_ANDROID_RELSZ": elf.DT_ANDROID_RELSZ}
RELA_TAGS = {"DT_RELA": elf.DT_RELA, "DT_RELASZ": elf.DT_RELASZ,
             "DT_ANDROID_RELA": elf.DT_ANDROID_RELA, "DT_ANDROID_RELASZ": elf.DT_ANDROID_RELASZ}
# The relocation types bionic applies, by machine; R_*_NONE is skipped, any other is refused.
APPLIED = {
    elf.EM_AARCH64: {0, 257, 1025, 1026, 1027, 1028, 1029, 1030, 1031, 1032},
    elf.EM_X86_64: {0, 1, 2, 6, 7, 8, 10, 16, 17, 18, 37},
}
# The DT_FLAGS_1 bits bionic acts on: NOW, GLOBAL, NODELETE, ORIGIN, PIE.
SUPPORTED_FLAGS_1 = 0x1 | 0x2 | 0x8 | 0x80 | 0x08000000
DF_TEXTREL = 0x4
# The dynamic tags prelink_image reads or passes over without a word; any other draws its
# "unused DT entry" warning.
KNOWN_TAGS = {
        elf.DT_NEEDED, elf.DT_PLTRELSZ, elf.DT_PLTGOT, elf.DT_HASH, elf.DT_STRTAB,
        elf.DT_SYMTAB, elf.DT_STRSZ, elf.DT_SYMENT, elf.DT_INIT, elf.DT_FINI, elf.DT_SONAME,
        elf.DT_SYMBOLIC, elf.DT_PLTREL, elf.DT_DEBUG, elf.DT_TEXTREL, elf.DT_JMPREL,
        elf.DT_BIND_NOW, elf.DT_INIT_ARRAY, elf.DT_FINI_ARRAY, elf.DT_INIT_ARRAYSZ,
        elf.DT_FINI_ARRAYSZ, elf.DT_RUNPATH, elf.DT_FLAGS, elf.DT_PREINIT_ARRAY,
        elf.DT_PREINIT_ARRAYSZ, elf.DT_RELRSZ, elf.DT_RELR, elf.DT_RELRENT,
        elf.DT_ANDROID_RELR, elf.DT_ANDROID_RELRSZ, elf.DT_ANDROID_RELRENT,
        elf.DT_ANDROID_RELRCOUNT, elf.DT_GNU_HASH, elf.DT_VERSYM, elf.DT_FLAGS_1,
        elf.DT_VERDEF, elf.DT_VERDEFNUM, elf.DT_VERNEED, elf.DT_VERNEEDNUM,
        0x6FFFFEF6, 0x6FFFFEF7,  # DT_TLSDESC_PLT, DT_TLSDESC_GOT
        0x70000001, 0x70000003, 0x70000005,  # DT_AARCH64_BTI_PLT, _PAC_PLT, _VARIANT_PCS
        0x70000009, 0x7000000B, 0x7000000C, 0x7000000D, 0x7000000F,  # DT_AARCH64_MEMTAG_*
}
RELA_KNOWN = {elf.DT_RELA, elf.DT_RELASZ, elf.DT_RELAENT, elf.DT_RELACOUNT,
              elf.DT_ANDROID_RELA, elf.DT_ANDROID_RELASZ}
REL_KNOWN = {elf.DT_REL, elf.DT_RELSZ, elf.DT_RELENT, elf.DT_RELCOUNT, elf.DT_ANDROID_REL,
             elf.DT_ANDROID_RELSZ}


class Refused(Exception):
    """A stage's fault: the load stops with bionic's message."""

    def __init__(self, rule, fault, message):
        super().__init__(message)
        self.rule, self.fault, self.message = rule, fault, message


def power_of_two(value):
    return value > 0 and value & (value - 1) == 0


def load_align(segments):
    """As bionic takes it: the smallest alignment of a load segment that is a power of two
    above 1 (others do not count); None when none is."""
    aligns = [s.align for s in segments if s.type == elf.PT_LOAD and s.align > 1
              and power_of_two(s.align)]
    return min(aligns) if aligns else None


def page_message(align, page_size):
    """LoadSegments' refusal of a file aligned to less than the device's pages."""
    return "program alignment (%d) cannot be smaller than system page size (%d)" % (
            align, page_size)


def identity_fault(name, ident, header):
    """(rule, fault, bionic's message) of the first of VerifyElfHeader's checks of the byte
    order, e_type and e_version that the header fails, or None. name: the file, quoted."""
    if ident.byte_order != "little":
        return ("elf-data", "not little-endian", "%s not little-endian: %d" % (name,
                                                                               ident.ei_data))
    if header.type != elf.ET_DYN:
        return ("elf-type", "not a shared object",
                "%s has unexpected e_type: %d" % (name, header.type))
    if header.version != EV_CURRENT:
        return ("elf-version", "e_version is not EV_CURRENT",
                "%s has unexpected e_version: %d" % (name, header.version))
    return None


class Reading:
    """One pass of bionic's stages over a library."""

    def __init__(self, reader, path, page_size=None):
        self.reader, self.path = reader, path
        self.page_size = page_size or 4096
        self.name = '"%s"' % path
        self.warnings = []
        self.size = os.path.getsize(path)

    def refuse(self, rule, fault, message):
        raise Refused(rule, fault, message)

    def warn(self, rule, fault, message):
        self.warnings.append(Refused(rule, fault, message))

    def in_file(self, offset, size, align):
        """bionic's CheckFileRange: a range after the file's start, inside it, aligned."""
        return 0 < offset < self.size and offset + size <= self.size and offset % align == 0

    def sizeof(self, name):
        """The size of ELF structure name in this file (sizeof(ElfW(name)) to the loader)."""
        return elf.layout(name, self.reader.header.elf_class, self.reader.header.byte_order).size

    def words(self, vaddr, count):
        """count 32-bit words at vaddr, as the loader maps them."""
        table = elf.words(self.reader.header.elf_class, self.reader.header.byte_order, 4, count)
        return table.unpack(self.reader.read_at_vaddr(vaddr, table.size))

    # ElfReader::Read

    def elf_header(self):
        """ElfReader::VerifyElfHeader."""
        reader, header = self.reader, self.reader.raw_header
        # The class and the machine are the loader's own: they are judged against the copy's
        # and the callers' kind.
        fault = identity_fault(self.name, elf.ident(reader.ident), header)
        if fault is not None:
            self.refuse(*fault)
        shdr_size = self.sizeof("Shdr")
        if header.shentsize != shdr_size:
            self.refuse("elf-shentsize", "section header entries of another size",
                        "%s has unsupported e_shentsize: 0x%x (expected 0x%x)" % (
                                self.name, header.shentsize, shdr_size))
        if header.shstrndx == 0:
            self.refuse("elf-shstrndx", "no section names index",
                        "%s has invalid e_shstrndx" % self.name)

    def program_headers(self):
        """ElfReader::ReadProgramHeaders and CheckProgramHeaderAlignment."""
        header = self.reader.raw_header
        phdr_size = self.sizeof("Phdr")
        if header.phnum < 1 or header.phnum > PHDR_TABLE_LIMIT // phdr_size:
            self.refuse("phdr-count", "a program header count the loader does not take",
                        "%s has invalid e_phnum: %d" % (self.name, header.phnum))
        if not self.in_file(header.phoff, header.phnum * phdr_size, 8 if self.reader.is64
                            else 4):
            self.refuse("phdr-place", "program headers outside the file or unaligned",
                        "%s has invalid phdr offset/size: %d/%d" % (
                                self.name, header.phoff, header.phnum * phdr_size))
        for (index, segment) in enumerate(self.reader.segments):
            if segment.type == elf.PT_LOAD and not power_of_two(segment.align) and \
                    segment.align > 1:
                self.warn("load-align", "a load segment alignment that is not a power of two",
                          "%s has invalid p_align %x in phdr %d" % (self.name, segment.align,
                                                                    index))

    def section_headers(self):
        """ElfReader::ReadSectionHeaders and ReadDynamicSection."""
        header = self.reader.raw_header
        if header.shnum == 0:
            self.refuse("no-section-headers", "no section headers",
                        "%s has no section headers" % self.name)
        shdr_size = self.sizeof("Shdr")
        if not self.in_file(header.shoff, header.shnum * shdr_size, 8 if self.reader.is64
                            else 4):
            self.refuse("shdr-place", "section headers outside the file or unaligned",
                        "%s has invalid shdr offset/size: %d/%d" % (
                                self.name, header.shoff, header.shnum * shdr_size))
        try:
            sections = self.reader.sections()
        except elf.ElfError as error:
            self.refuse("shdr-place", str(error), "%s has invalid shdr offset/size: %d/%d" % (
                    self.name, header.shoff, header.shnum * shdr_size))
        dynamic = next((s for s in sections if s.type == SHT_DYNAMIC), None)
        if dynamic is None:
            self.refuse("dynamic-section", "no .dynamic section header",
                        "%s .dynamic section header was not found" % self.name)
        segments = [s for s in self.reader.segments if s.type == elf.PT_DYNAMIC]
        segment = segments[-1] if segments else None
        (offset, filesz) = (segment.offset, segment.filesz) if segment else (0, 0)
        if dynamic.offset != offset:
            self.refuse("dynamic-section", "the .dynamic section is not where PT_DYNAMIC is",
                        "%s .dynamic section has invalid offset: 0x%x, expected to match "
                        "PT_DYNAMIC offset: 0x%x" % (self.name, dynamic.offset, offset))
        if dynamic.size != filesz:
            self.refuse("dynamic-section", "the .dynamic section is not PT_DYNAMIC's size",
                        "%s .dynamic section has invalid size: 0x%x (expected to match "
                        "PT_DYNAMIC filesz 0x%x)" % (self.name, dynamic.size, filesz))
        if dynamic.link >= header.shnum:
            self.refuse("dynamic-section", "the .dynamic section links to no section",
                        "%s .dynamic section has invalid sh_link: %d" % (self.name,
                                                                         dynamic.link))
        strings = sections[dynamic.link]
        if strings.type != SHT_STRTAB:
            self.refuse("dynamic-section", "the .dynamic section links to no string table",
                        "%s .dynamic section has invalid link(%d) sh_type: %d (expected "
                        "SHT_STRTAB)" % (self.name, dynamic.link, strings.type))
        if not self.in_file(dynamic.offset, dynamic.size, 8 if self.reader.is64 else 4):
            self.refuse("dynamic-section", "the .dynamic section lies outside the file",
                        "%s has invalid offset/size of .dynamic section" % self.name)
        if not self.in_file(strings.offset, strings.size, 1):
            self.refuse("dynamic-section", "its string table lies outside the file",
                        "%s has invalid offset/size of the .strtab section linked from "
                        ".dynamic section" % self.name)

    # Mapping

    def segments(self):
        """ElfReader::ReserveAddressSpace, LoadSegments and FindPhdr."""
        reader = self.reader
        loads = [s for s in reader.segments if s.type == elf.PT_LOAD]
        if not loads:
            self.refuse("no-load-segments", "no loadable segments",
                        "%s has no loadable segments" % self.name)
        for (index, segment) in enumerate(reader.segments):
            if segment.type != elf.PT_LOAD:
                continue
            if segment.offset + segment.filesz > self.size:
                self.refuse("load-past-end", "a load segment runs past the end of the file",
                            "invalid ELF file %s load segment[%d]: p_offset (0x%x) + p_filesz "
                            "(0x%x) ( = 0x%x) past end of file (0x%x)" % (
                                    self.name, index, segment.offset, segment.filesz,
                                    segment.offset + segment.filesz, self.size))
        for segment in loads:
            # bionic maps a segment's first page of the file at its first page in memory: where
            # offset and address differ within a page, the segment lands displaced and the
            # process breaks when it runs it (glibc refuses the file).
            if power_of_two(segment.align) and (segment.vaddr - segment.offset) % segment.align:
                self.refuse("load-offset", "a load segment whose address and file offset "
                            "differ within a page: mapped, it lands displaced",
                            "ELF load command address/offset not page-aligned")
            writable_code = segment.flags & elf.PF_W and segment.flags & elf.PF_X
            if writable_code and segment.filesz + segment.offset % self.page_size != 0:
                self.refuse("writable-code", "a load segment both writable and executable",
                            "%s has load segments that are both writable and executable"
                            % self.name)
        header = reader.raw_header
        phdr_size = self.sizeof("Phdr")
        phdr = next((s for s in reader.segments if s.type == elf.PT_PHDR), None)
        if phdr is not None:
            start, end = phdr.vaddr, phdr.vaddr + header.phnum * phdr_size
        elif loads[0].offset == 0:
            start = loads[0].vaddr + header.phoff
            end = start + header.phnum * phdr_size
        else:
            self.refuse("phdr-unmapped", "the program headers are in no load segment",
                        "can't find loaded phdr for %s" % self.name)
        if not any(s.vaddr <= start and end <= s.vaddr + s.filesz for s in loads):
            self.refuse("phdr-unmapped", "the program headers are in no load segment",
                        "%s loaded phdr 0x%x not in loadable segment" % (self.name, start))

    # soinfo::prelink_image

    def dynamic(self):
        # Without PT_DYNAMIC, the .dynamic section header matches nothing: refused above.
        reader = self.reader
        tls = reader.tls_segment()
        if tls is not None and not power_of_two(max(tls.align, 1)):
            self.refuse("tls-align", "a TLS segment whose alignment is not a power of two",
                        "TLS segment alignment in %s is not a power of 2: %d" % (self.name,
                                                                                 tls.align))
        tags = {tag for (tag, _) in reader.dynamic}
        value = reader.dynamic_value
        rela = reader.is64
        (wrong, family) = (REL_TAGS, "DT_RELA") if rela else (RELA_TAGS, "DT_REL")
        for (name, tag) in wrong.items():
            if tag in tags:
                self.refuse("relocation-kind", "%s relocations, which this machine's loader "
                            "does not apply" % name, "unsupported %s in %s" % (name, self.name))
        if elf.DT_PLTREL in tags and value(elf.DT_PLTREL) != (elf.DT_RELA if rela
                                                              else elf.DT_REL):
            self.refuse("relocation-kind", "PLT relocations of the other kind",
                        "unsupported DT_PLTREL in %s; expected %s" % (self.name, family))
        if elf.DT_SYMENT in tags and value(elf.DT_SYMENT) != self.sizeof("Sym"):
            self.refuse("dynamic-entry-size", "symbol entries of another size",
                        "invalid DT_SYMENT: %d in %s" % (value(elf.DT_SYMENT), self.name))
        if rela and elf.DT_RELAENT in tags and value(elf.DT_RELAENT) != self.sizeof("Rela"):
            self.refuse("dynamic-entry-size", "relocation entries of another size",
                        "invalid DT_RELAENT: %d" % value(elf.DT_RELAENT))
        for tag in (elf.DT_RELRENT, elf.DT_ANDROID_RELRENT):
            if tag in tags and value(tag) != self.sizeof("Relr"):
                self.refuse("dynamic-entry-size", "RELR entries of another size",
                            "invalid DT_RELRENT: %d" % value(tag))
        if elf.DT_TEXTREL in tags or value(elf.DT_FLAGS, 0) & DF_TEXTREL:
            self.refuse("text-relocations", "text relocations",
                        "%s has text relocations" % self.name)
        flags_1 = value(elf.DT_FLAGS_1, 0)
        if flags_1 & ~SUPPORTED_FLAGS_1:
            self.warn("unsupported-flags", "DT_FLAGS_1 bits the loader ignores",
                      "Warning: %s has unsupported flags DT_FLAGS_1=0x%x (ignoring unsupported "
                      "flags)" % (self.name, flags_1))
        known = KNOWN_TAGS | (RELA_KNOWN if rela else REL_KNOWN)
        for tag in sorted(tags - known):
            what = "DT_RPATH" if tag == elf.DT_RPATH else "tag 0x%x" % tag
            self.warn("unused-entry", "a dynamic entry the loader ignores (%s)" % what,
                      "Warning: %s unused DT entry: %s (type 0x%x) (ignoring)" % (
                              self.name, what if tag == elf.DT_RPATH else "unknown", tag))
        if not self.hashes():
            self.refuse("no-hash-table", "no symbol hash table",
                        "empty/missing DT_HASH/DT_GNU_HASH in %s (new hash type from the "
                        "future?)" % self.name)
        for (tag, name) in ((elf.DT_STRTAB, "DT_STRTAB"), (elf.DT_SYMTAB, "DT_SYMTAB")):
            if not value(tag):
                self.refuse("no-symbol-table", "no %s" % name, "empty/missing %s in %s" % (
                        name, self.name))
        self.version_definitions()

    def version_entries(self, tag, count_tag, name):
        """(index, entry) of each entry of DT_VERDEF or DT_VERNEED (structure name) as bionic
        walks them: DT_VERDEFNUM or DT_VERNEEDNUM entries, each its predecessor's next bytes
        on (a next of 0 reads the same entry again, so the walk stops there)."""
        at = self.reader.dynamic_value(tag)
        layout = elf.layout(name, self.reader.header.elf_class, self.reader.header.byte_order)
        for index in range(self.reader.dynamic_value(count_tag, 0) if at is not None else 0):
            entry = layout.unpack(self.reader.read_at_vaddr(at, layout.size))
            yield (index, entry)
            if entry.next == 0:
                return
            at += entry.next

    def version_definitions(self):
        """linker.cpp validate_verdef_section (for_each_verdef)."""
        for (index, entry) in self.version_entries(elf.DT_VERDEF, elf.DT_VERDEFNUM, "Verdef"):
            (version, flags, count) = (entry.version, entry.flags, entry.cnt)
            if version != 1:
                self.refuse("version-section", "a version definition of another version than 1",
                            "unsupported verdef[%d] vd_version: %d (expected 1) library: %s"
                            % (index, version, self.path))
            if not flags & elf.VER_FLG_BASE and count == 0:
                self.refuse("version-section", "a version definition without a name",
                            "invalid verdef[%d] vd_cnt == 0 (version without a name)" % index)

    # soinfo::relocate: its versions, then lookups through the hash table, then relocations

    def version_needs(self):
        """linker.cpp VersionTracker::init_verneed."""
        for (index, entry) in self.version_entries(elf.DT_VERNEED, elf.DT_VERNEEDNUM,
                                                   "Verneed"):
            version = entry.version
            if version != 1:
                self.refuse("version-section", "a version need of another version than 1",
                            "unsupported verneed[%d] vn_version: %d (expected 1)"
                            % (index, version))

    def hash_lookup(self):
        """The table every lookup of a name in this library walks (gnu_lookup, elf_lookup):
        bionic reads it unchecked, so a table the walk would read outside of breaks the first
        lookup that reaches it (a division by zero for no buckets, a read past the table)."""
        try:
            self.reader.hash_table()
        except elf.ElfError as error:
            self.refuse("hash-table", "a hash table the loader's lookups would read outside of",
                        "%s: its hash table is damaged: %s" % (self.name, error))

    def hashes(self):
        """Whether a hash table has buckets; refuses a GNU one whose bloom filter is not a
        power of two words."""
        reader = self.reader
        nbucket = 0
        sysv = reader.dynamic_value(elf.DT_HASH)
        if sysv is not None:
            nbucket = self.words(sysv, 1)[0]
        gnu = reader.dynamic_value(elf.DT_GNU_HASH)
        if gnu is not None:
            (gnu_nbucket, _, maskwords) = self.words(gnu, 3)
            if maskwords & (maskwords - 1):  # 0 passes, as bionic's powerof2 has it
                self.refuse("gnu-hash", "a GNU hash table's bloom filter of other than a power "
                            "of two words", "invalid maskwords for gnu_hash = 0x%x, in %s "
                            "expecting power to two" % (maskwords, self.name))
            nbucket = nbucket or gnu_nbucket
        return nbucket != 0

    # Relocation

    def relocations(self):
        reader = self.reader
        types = elf.RELOCATION_TYPES.get(reader.header.machine)
        applied = APPLIED.get(reader.header.machine)
        symbols = reader.symbols()
        for relocation in reader.relocations():
            kind = relocation.type
            if kind is None or types is None:
                continue
            if kind == types.copy:
                self.refuse("copy-relocation", "a COPY relocation, which a library may not have",
                            "%s COPY relocations are not supported" % self.path)
            if applied is not None and kind not in applied:
                self.refuse("relocation-type", "a relocation type the loader does not apply",
                            "unknown reloc type %d in %s" % (kind, self.name))
            if kind not in types.tls:
                continue
            symbol = symbols[relocation.symbol] if relocation.symbol < len(symbols) else None
            if relocation.symbol == 0 and reader.tls_segment() is None:
                self.refuse("tls-relocation", "a TLS relocation into a library without TLS",
                            "TLS relocation refers to symbol \"\" in solib %s with no TLS "
                            "segment" % self.name)
            if symbol is not None and relocation.symbol and symbol.binding == elf.STB_LOCAL:
                self.refuse("tls-relocation", "a TLS relocation against a local symbol",
                            "unexpected TLS reference to local symbol \"%s\" in %s: sym type "
                            "%d, rel type %d" % (symbol.name, self.name, symbol.type, kind))
            if symbol is not None and symbol.section != elf.SHN_UNDEF and \
                    symbol.type != elf.STT_TLS and relocation.symbol:
                self.refuse("tls-relocation", "a TLS relocation against a non-TLS symbol",
                            "reference to non-TLS symbol \"%s\" from TLS relocation in %s" % (
                                    symbol.name, self.name))


# (stage, its function), in the order bionic runs them.
STAGES = (
        ("linker_phdr.cpp ElfReader::VerifyElfHeader", Reading.elf_header),
        ("linker_phdr.cpp ElfReader::ReadProgramHeaders", Reading.program_headers),
        ("linker_phdr.cpp ElfReader::ReadSectionHeaders, ReadDynamicSection",
         Reading.section_headers),
        ("linker_phdr.cpp ElfReader::LoadSegments, FindPhdr", Reading.segments),
        ("linker.cpp soinfo::prelink_image", Reading.dynamic),
        ("linker_relocate.cpp soinfo::relocate, linker.cpp VersionTracker::init",
         Reading.version_needs),
        ("linker_soinfo.cpp gnu_lookup, elf_lookup (no check)", Reading.hash_lookup),
        ("linker_relocate.cpp", Reading.relocations),
)


class _HeaderOnly:
    """The ELF header alone, for the stages that read nothing else."""

    def __init__(self, head, ident):
        self.ident, self.is64 = head[:elf.IDENT_SIZE], ident.elf_class == 64
        # A byte order the format does not define reads as little-endian, as bionic reads it.
        self.header = elf.Header(ident.elf_class, ident.byte_order or "little", None, None)
        self.raw_header = elf.RawHeader._make(elf.layout(
                "Ehdr", ident.elf_class, self.header.byte_order).unpack_from(head, elf.IDENT_SIZE))
        self.segments = []


# How bionic's VerifyElfHeader names a machine.
MACHINE_NAMES = {elf.EM_386: "EM_386", elf.EM_AARCH64: "EM_AARCH64", elf.EM_ARM: "EM_ARM",
                 243: "EM_RISCV", elf.EM_X86_64: "EM_X86_64"}


def header_refusal(path, name, kind):
    """bionic's message refusing the file at path (named name) as a library of kind (class,
    byte order, machine), from its first bytes as VerifyElfHeader checks them in order; None
    for a file whose header it takes."""
    (elf_class, _, machine) = kind
    ehdr = elf.layout("Ehdr", elf_class, "little")
    with open(path, "rb") as f:
        head = f.read(elf.IDENT_SIZE + ehdr.size)
    if len(head) < elf.IDENT_SIZE + ehdr.size:  # ReadElfHeader reads a whole header first
        return '"%s" is too small to be an ELF executable: only found %d bytes' % (name,
                                                                                  len(head))
    if head[:4] != elf.layouts.ELF_MAGIC:
        return '"%s" has bad ELF magic: %s' % (name, head[:4].hex())
    found = elf.ident(head)
    if found.elf_class != elf_class:
        if found.elf_class is not None:
            return '"%s" is %d-bit instead of %d-bit' % (name, found.elf_class, elf_class)
        return '"%s" has unknown ELF class: %d' % (name, found.ei_class)
    header = ehdr.unpack_from(head, elf.IDENT_SIZE)
    fault = identity_fault('"%s"' % name, found, header)
    if fault is not None:
        return fault[2]
    if header.machine != machine:
        return '"%s" is for %s (%d) instead of %s (%d)' % (
                name, MACHINE_NAMES.get(header.machine, "EM_???"), header.machine,
                MACHINE_NAMES.get(machine, "EM_???"), machine)
    return None


def check_header(path, status):
    """The loader's refusal of a file whose program headers cannot even be read (an unknown
    class or byte order, a table outside the file or of more than 64 KiB), as a Finding, from
    the stages that read the ELF header and the program headers; None for any other file."""
    with open(path, "rb") as f:
        head = f.read(elf.IDENT_SIZE + elf.layout("Ehdr", 64, "little").size)
    ident = elf.ident(head)
    if len(head) < elf.IDENT_SIZE + elf.layout("Ehdr", 32, "little").size or ident is None:
        return None
    name = '"%s"' % path
    if ident.elf_class is None:
        return Finding("elf-class", FAILURE, file=path, message="%s has unknown ELF class: %d"
                       % (name, ident.ei_class), details={"fault": "an unknown ELF class",
                                                          "source": STAGES[0][0]})
    if len(head) < elf.IDENT_SIZE + elf.layout("Ehdr", ident.elf_class, "little").size:
        return None
    header = _HeaderOnly(head, ident)
    raw = header.raw_header
    reading = Reading(header, path)
    table = raw.phnum * reading.sizeof("Phdr")
    if ident.byte_order and (raw.phnum == 0 or raw.phoff + table <= status.st_size):
        return None
    for (source, stage) in STAGES[:2]:
        try:
            stage(reading)
        except Refused as refused:
            return Finding(refused.rule, FAILURE, file=path, message=refused.message,
                           details={"fault": refused.fault, "source": source})
    return None


def check(reader, path, page_size=None):
    """The findings of the loader's own reading of the file: [] when it would load it. The
    stages of ElfReader::Read run as one: the first fault stops the reading, as in bionic.
    page_size: the device's, where it is given."""
    reading = Reading(reader, path, page_size)
    findings = []
    for (source, stage) in STAGES:
        try:
            stage(reading)
        except Refused as refused:
            findings.append(Finding(refused.rule, FAILURE, file=path, message=refused.message,
                                    details={"fault": refused.fault, "source": source}))
            break
        except elf.ElfError as error:
            findings.append(Finding("unreadable-table", FAILURE, file=path, message=str(error),
                                    details={"fault": "a table the loader reads is damaged",
                                             "source": source}))
            break
    for warning in reading.warnings:
        findings.append(Finding(warning.rule, WARNING, file=path, message=warning.message,
                                details={"fault": warning.fault}))
    return findings
