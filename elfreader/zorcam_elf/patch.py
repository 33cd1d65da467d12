# SPDX-License-Identifier: Apache-2.0
"""Writes changed copies of ELF files, one named field at a time, for tests that need a file
damaged in one place: the ELF header, a program header, a dynamic entry, a section header, a
dynamic symbol, a hash table's header or one of its words, a version definition or need, a
word at an address, or the file cut short. Offsets come from the ELF structures' layouts
(layouts.py), for 32- and 64-bit files of either byte order; no caller counts bytes.

    from zorcam_elf import patch
    patch.patch_header(src, dst, shnum=0, shstrndx=patch.SHN_XINDEX)
    patch.patch_segment(src, dst, "PT_DYNAMIC", filesz=0)
    patch.patch_dynamic(src, dst, zorcam_elf.DT_STRSZ, 12)
    patch.patch_section(src, dst, ".dynsym", entsize=0)
    patch.patch_symbol(src, dst, "onLogDetailsInfo", other=2)

src and dst are paths; dst may be src, so that changes chain on one copy. A change to a part
the file does not have (no such segment, tag, section or symbol) raises NoSuchPart, a
LookupError, and writes nothing; a field name the structure does not have raises TypeError.
Values are written as given, masked to nothing: a value too wide for its field raises
struct.error.
"""

import zorcam_elf as elf

from . import layouts

SHN_XINDEX = elf.SHN_XINDEX
# e_ident bytes by name: changing ei_class or ei_data changes how the file reads, not where
# this module writes.
IDENT_FIELDS = layouts.IDENT_FIELDS
_SHT_DYNSYM = 11
# The structures by the names this module's callers give them.
_KINDS = {"header": "Ehdr", "segment": "Phdr", "dynamic": "Dyn", "section": "Shdr",
          "symbol": "Sym", "hash": "Hash", "gnu_hash": "GnuHash", "verdef": "Verdef",
          "verneed": "Verneed", "vernaux": "Vernaux"}


class NoSuchPart(LookupError):
    """The file has no part the change names."""


class _Copy:
    """The bytes of src, with the class and byte order its e_ident gives."""

    def __init__(self, src):
        with open(src, "rb") as f:
            self.data = bytearray(f.read())
        found = layouts.ident(self.data)
        if found is None or found.elf_class is None or found.byte_order is None:
            raise elf.NotElf("%s: not an ELF file of a known class and byte order" % src)
        (self.elf_class, self.byte_order) = (found.elf_class, found.byte_order)
        self.is64 = found.elf_class == 64
        self.src = src

    def layout(self, kind):
        return layouts.layout(_KINDS.get(kind, kind), self.elf_class, self.byte_order)

    def get(self, kind, offset):
        """{field: value} of the structure kind at offset."""
        layout = self.layout(kind)
        if offset < 0 or offset + layout.size > len(self.data):
            raise NoSuchPart("%s: a %s at offset %d lies outside the file"
                             % (self.src, kind, offset))
        return layout.unpack_from(self.data, offset)._asdict()

    def set(self, kind, offset, fields):
        layout = self.layout(kind)
        unknown = set(fields) - set(layout.fields)
        if unknown:
            raise TypeError("%s has no field %s; its fields: %s"
                            % (kind, ", ".join(sorted(unknown)), " ".join(layout.fields)))
        values = self.get(kind, offset)
        values.update(fields)
        layout.pack_into(self.data, offset, values)

    def size(self, kind):
        return self.layout(kind).size

    def header(self):
        return self.get("header", layouts.IDENT_SIZE)

    def segments(self):
        header = self.header()
        return [(header["phoff"] + i * header["phentsize"],
                 self.get("segment", header["phoff"] + i * header["phentsize"]))
                for i in range(header["phnum"])]

    def offset_of(self, vaddr, size):
        for (_, segment) in self.segments():
            if (segment["type"] == elf.PT_LOAD and segment["vaddr"] <= vaddr
                    and vaddr + size <= segment["vaddr"] + segment["filesz"]):
                return segment["offset"] + vaddr - segment["vaddr"]
        raise NoSuchPart("%s: address 0x%x is in no loaded part" % (self.src, vaddr))

    def dynamic(self):
        """[(offset, {tag, value})] of PT_DYNAMIC up to its first DT_NULL, that one included."""
        segment = next((s for (_, s) in self.segments() if s["type"] == elf.PT_DYNAMIC), None)
        if segment is None:
            raise NoSuchPart("%s: no PT_DYNAMIC" % self.src)
        entries = []
        step = self.size("dynamic")
        for at in range(segment["offset"], segment["offset"] + segment["filesz"] - step + 1,
                        step):
            entries.append((at, self.get("dynamic", at)))
            if entries[-1][1]["tag"] == elf.DT_NULL:
                break
        return entries

    def dynamic_value(self, tag):
        entry = next((e for (_, e) in self.dynamic() if e["tag"] == tag), None)
        if entry is None:
            raise NoSuchPart("%s: no dynamic tag 0x%x" % (self.src, tag))
        return entry["value"]

    def sections(self):
        """[(offset, {fields}, name)] of the section headers (the count in section 0 when
        e_shnum is 0); names None when they cannot be read."""
        header = self.header()
        if header["shoff"] == 0:
            raise NoSuchPart("%s: no section headers" % self.src)
        step = header["shentsize"]
        count = header["shnum"] or self.get("section", header["shoff"])["size"]
        sections = [(header["shoff"] + i * step, self.get("section", header["shoff"] + i * step))
                    for i in range(count)]
        names_index = header["shstrndx"]
        if names_index == SHN_XINDEX and sections:
            names_index = sections[0][1]["link"]
        names = None
        if 0 < names_index < count:
            names_section = sections[names_index][1]
            names = bytes(self.data[names_section["offset"]:
                                    names_section["offset"] + names_section["size"]])
        return [(offset, fields, _name(names, fields["name"])) for (offset, fields) in sections]

    def write(self, dst):
        with open(dst, "wb") as f:
            f.write(self.data)


def _name(strings, offset):
    if strings is None or offset >= len(strings):
        return None
    end = strings.find(b"\0", offset)
    return None if end < 0 else strings[offset:end].decode("utf-8", "surrogateescape")


def _chosen(src, parts, which, matches, what):
    """The file offset of a part (the first of each tuple in parts): the which-th, or for a
    name the first that matches."""
    if isinstance(which, str):
        found = [part[0] for part in parts if matches(part)]
    else:
        found = [parts[which][0]] if 0 <= which < len(parts) else []
    if not found:
        raise NoSuchPart("%s: no %s %r" % (src, what, which))
    return found[0]


def patch_header(src, dst, **fields):
    """The ELF header's fields by name (type machine version entry phoff shoff flags ehsize
    phentsize phnum shentsize shnum shstrndx) and e_ident's (IDENT_FIELDS)."""
    copy = _Copy(src)
    ident = {name: fields.pop(name) for name in list(fields) if name in IDENT_FIELDS}
    copy.set("header", layouts.IDENT_SIZE, fields)
    for (name, value) in ident.items():
        copy.data[IDENT_FIELDS[name]] = value
    copy.write(dst)


def patch_segment(src, dst, which, **fields):
    """A program header's fields (type flags offset vaddr paddr filesz memsz align). which is
    its index, or a type's name ("PT_DYNAMIC", "PT_LOAD") for the first of that type."""
    copy = _Copy(src)
    kind = getattr(elf, which) if isinstance(which, str) else None
    offset = _chosen(src, copy.segments(), which, lambda part: part[1]["type"] == kind,
                     "program header")
    copy.set("segment", offset, fields)
    copy.write(dst)


def patch_dynamic(src, dst, tag, value=None, new_tag=None):
    """The first dynamic entry with tag (DT_NULL finds the one that ends the section): its value
    set to value, its tag to new_tag (DT_NULL there ends the section early)."""
    copy = _Copy(src)
    offset = next((at for (at, entry) in copy.dynamic() if entry["tag"] == tag), None)
    if offset is None:
        raise NoSuchPart("%s: no dynamic tag 0x%x" % (src, tag))
    fields = {}
    if value is not None:
        fields["value"] = value
    if new_tag is not None:
        fields["tag"] = new_tag
    copy.set("dynamic", offset, fields)
    copy.write(dst)


def patch_section(src, dst, which, **fields):
    """A section header's fields (name type flags addr offset size link info addralign
    entsize); which is the section's index or its name."""
    copy = _Copy(src)
    offset = _chosen(src, copy.sections(), which, lambda part: part[2] == which, "section")
    copy.set("section", offset, fields)
    copy.write(dst)


def patch_symbol(src, dst, name, **fields):
    """The fields (name value size info other shndx) of the .dynsym entry called name, found
    through the section headers (the SHT_DYNSYM section and the string table it links)."""
    copy = _Copy(src)
    sections = copy.sections()
    table = next((s for (_, s, _) in sections if s["type"] == _SHT_DYNSYM), None)
    if table is None or table["link"] >= len(sections):
        raise NoSuchPart("%s: no .dynsym with a string table" % src)
    strings_section = sections[table["link"]][1]
    strings = bytes(copy.data[strings_section["offset"]:
                              strings_section["offset"] + strings_section["size"]])
    step = table["entsize"] or copy.size("symbol")
    for at in range(table["offset"], table["offset"] + table["size"] - step + 1, step):
        if _name(strings, copy.get("symbol", at)["name"]) == name:
            copy.set("symbol", at, fields)
            copy.write(dst)
            return
    raise NoSuchPart("%s: no dynamic symbol %s" % (src, name))


def patch_hash(src, dst, tag, **fields):
    """The header of the hash table at DT_HASH (nbucket nchain) or DT_GNU_HASH (nbuckets
    symoffset bloom_size bloom_shift), found through the dynamic section."""
    copy = _Copy(src)
    kind = {elf.DT_HASH: "hash", elf.DT_GNU_HASH: "gnu_hash"}[tag]
    copy.set(kind, copy.offset_of(copy.dynamic_value(tag), copy.size(kind)), fields)
    copy.write(dst)


def patch_hash_word(src, dst, tag, part, index, value):
    """One word of the hash table at DT_HASH or DT_GNU_HASH: part "bucket" (the index-th),
    "chain" (the entry of symbol index: SysV, its next symbol; GNU, its hash word) or "bloom"
    (the index-th Bloom filter word, of the file's word size)."""
    copy = _Copy(src)
    kind = {elf.DT_HASH: "hash", elf.DT_GNU_HASH: "gnu_hash"}[tag]
    vaddr = copy.dynamic_value(tag)
    table = copy.get(kind, copy.offset_of(vaddr, copy.size(kind)))
    word = 8 if copy.is64 else 4
    start = vaddr + copy.size(kind)
    if kind == "hash":
        chain = start + 4 * table["nbucket"]
        where = {"bucket": (start + 4 * index, 4), "chain": (chain + 4 * index, 4)}
    else:
        buckets = start + word * table["bloom_size"]
        where = {"bloom": (start + word * index, word), "bucket": (buckets + 4 * index, 4),
                 "chain": (buckets + 4 * (table["nbuckets"] + index - table["symoffset"]), 4)}
    (at, size) = where[part]
    layout = layouts.words(copy.elf_class, copy.byte_order, size, 1)
    layout.pack_into(copy.data, copy.offset_of(at, layout.size), value)
    copy.write(dst)


def patch_version_need(src, dst, number, **fields):
    """The fields (hash flags other name next) of the number-th version need entry (Vernaux,
    counted over every file's) of DT_VERNEED."""
    copy = _Copy(src)
    need = copy.dynamic_value(elf.DT_VERNEED)
    for _ in range(copy.dynamic_value(elf.DT_VERNEEDNUM)):
        entry = copy.get("verneed", copy.offset_of(need, copy.size("verneed")))
        aux = need + entry["aux"]
        for _ in range(entry["cnt"]):
            at = copy.offset_of(aux, copy.size("vernaux"))
            if number == 0:
                copy.set("vernaux", at, fields)
                copy.write(dst)
                return
            number -= 1
            aux += copy.get("vernaux", at)["next"]
        need += entry["next"]
    raise NoSuchPart("%s: fewer version needs than asked for" % src)


def patch_version_entry(src, dst, tag, number, **fields):
    """The fields of the number-th entry of DT_VERDEF (version flags ndx cnt hash aux next) or
    DT_VERNEED (version cnt file aux next), following each entry's next."""
    copy = _Copy(src)
    (kind, count_tag) = {elf.DT_VERDEF: ("verdef", elf.DT_VERDEFNUM),
                         elf.DT_VERNEED: ("verneed", elf.DT_VERNEEDNUM)}[tag]
    at = copy.dynamic_value(tag)
    if number >= copy.dynamic_value(count_tag):
        raise NoSuchPart("%s: fewer %s entries than asked for" % (src, kind))
    for _ in range(number):
        at += copy.get(kind, copy.offset_of(at, copy.size(kind)))["next"]
    copy.set(kind, copy.offset_of(at, copy.size(kind)), fields)
    copy.write(dst)


def patch_at_vaddr(src, dst, vaddr, data):
    """The bytes data written at virtual address vaddr, mapped through PT_LOAD."""
    copy = _Copy(src)
    at = copy.offset_of(vaddr, len(data))
    copy.data[at:at + len(data)] = data
    copy.write(dst)


def truncate(src, dst, length):
    """The first length bytes of src."""
    with open(src, "rb") as f:
        data = f.read(length)
    with open(dst, "wb") as f:
        f.write(data)
