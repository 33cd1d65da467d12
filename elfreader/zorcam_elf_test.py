#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Checks the ELF reader, the zorcam_elf package, against GNU readelf, file by file and field by field:
e_ident and every field of the ELF header, the program headers, the dynamic tags, NEEDED,
SONAME, RUNPATH, RPATH, every dynamic symbol (name, value, size, type, binding, visibility,
section index, version index, hidden bit, version name), the version definitions, the
version needs, the section headers and their sizes, and every relocation (offset, type,
symbol, addend, table): readelf -D reads the tables through the dynamic section as the
reader does, and llvm-readelf decodes the Android packed ones GNU readelf cannot; the tables'
order; both hash tables word by word against llvm-readelf and their chains' lengths against
readelf -I, and the lookup of each definition's name through the loader's table.

    zorcam_elf_test.py [--only NAME]... [--list] [readelf=PATH] [llvm-readelf=PATH]
                       [clang=PATH] [gcc=PATH] [objcopy=PATH] [system-sample=ON] [file=PATH...]

A table of rows run by zorcam_elf/rows.py, each of cases named ROW[CASE] (--list names them,
--only runs one). The files: each file= (the libraries and executables the build makes);
libraries built here of kinds the build does not make (big-endian, 32-bit, SysV hash tables
whose bucket count is not their symbol count, packed relocations, an executable that exports
nothing), a case skipped with its reason and the Debian package to install when its compiler
is missing; with system-sample=ON, a fixed sample of the system's libraries and programs. The
tools are looked for on PATH when the test runs, unless named. The comparisons with GNU
readelf run only with a readelf whose output this test has been checked against
(READELF_VERSIONS). Then changed copies, written by zorcam_elf/patch.py, of the libraries
built here and of the build's own shared libraries: the reader must refuse each damaged one
with an ElfError that says what is wrong, and read the others as the rows say. Copies
stripped of their section headers (llvm-objcopy) must read as the intact files do. Exit
status 1 when a case fails, 77 when every one was skipped, 2 for a usage error.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

import zorcam_elf as elf
from zorcam_elf import patch
from zorcam_elf import rows

HERE = os.path.dirname(os.path.abspath(__file__))

FIXTURES = os.path.join(HERE, "fixtures")
# The GNU readelf releases whose output the parsing below was checked against, first and last.
READELF_VERSIONS = ((2, 40), (2, 40))

# What readelf prints for each number; "<OS specific>: 10" and the like carry the number.
TYPES = {"NOTYPE": 0, "OBJECT": 1, "FUNC": 2, "SECTION": 3, "FILE": 4, "COMMON": 5, "TLS": 6,
         "IFUNC": 10, "THUMB_FUNC": 13}
BINDINGS = {"LOCAL": 0, "GLOBAL": 1, "WEAK": 2, "UNIQUE": 10}
VISIBILITIES = {"DEFAULT": 0, "INTERNAL": 1, "HIDDEN": 2, "PROTECTED": 3}
SECTIONS = {"UND": elf.SHN_UNDEF, "ABS": 0xFFF1, "COM": 0xFFF2}
VERSION_FLAGS = {"none": 0, "BASE": 1, "WEAK": 2, "INFO": 4}
FILE_TYPES = {"NONE": 0, "REL": 1, "EXEC": 2, "DYN": 3, "CORE": 4}
SEGMENT_TYPES = {"NULL": 0, "LOAD": elf.PT_LOAD, "DYNAMIC": elf.PT_DYNAMIC, "INTERP": 3,
                 "NOTE": 4, "PHDR": 6, "TLS": 7, "GNU_EH_FRAME": 0x6474E550,
                 "GNU_STACK": elf.PT_GNU_STACK, "GNU_RELRO": 0x6474E552,
                 "GNU_PROPERTY": 0x6474E553}
SEGMENT_NAMES = {number: name for (name, number) in SEGMENT_TYPES.items()}
SECTION_TYPES = {"NULL": 0, "PROGBITS": 1, "SYMTAB": 2, "STRTAB": 3, "RELA": 4, "HASH": 5,
                 "DYNAMIC": 6, "NOTE": 7, "NOBITS": 8, "REL": 9, "DYNSYM": 11,
                 "INIT_ARRAY": 14, "FINI_ARRAY": 15, "PREINIT_ARRAY": 16, "RELR": 19,
                 "GNU_HASH": 0x6FFFFFF6, "VERDEF": 0x6FFFFFFD, "VERNEED": 0x6FFFFFFE,
                 "VERSYM": 0x6FFFFFFF}
# The ELF header's numbers, by readelf's words for them.
RAW_HEADER = {"Version": "version", "Entry point address": "entry",
              "Start of program headers": "phoff", "Start of section headers": "shoff",
              "Flags": "flags", "Size of this header": "ehsize",
              "Size of program headers": "phentsize", "Number of program headers": "phnum",
              "Size of section headers": "shentsize", "Number of section headers": "shnum",
              "Section header string table index": "shstrndx"}
# The words readelf shows for DT_FLAGS and DT_FLAGS_1; a word not here leaves the value
# uncompared.
DYNAMIC_FLAGS = {
    "FLAGS": {"ORIGIN": 0x1, "SYMBOLIC": 0x2, "TEXTREL": 0x4, "BIND_NOW": 0x8,
              "STATIC_TLS": 0x10},
    "FLAGS_1": {"NOW": 0x1, "GLOBAL": 0x2, "GROUP": 0x4, "NODELETE": 0x8, "INITFIRST": 0x20,
                "NOOPEN": 0x40, "ORIGIN": 0x80, "PIE": 0x08000000},
}

# Where each part of readelf's output begins, and the lines read in it.
PARTS = [(re.compile(pattern), part) for (pattern, part) in [
    (r"ELF Header:", "header"),
    (r"Program Headers:", "segments"),
    (r"Section Headers:", "sections"),
    (r"There are no sections in this file", "no sections"),
    (r"Dynamic section at offset", "dynamic"),
    (r"Symbol table ('\.dynsym'|for image)", "symbols"),
    (r"Version symbols section", "versym"),
    (r"Version definition section", "verdef"),
    (r"Version needs section", "verneed"),
    (r"Histogram for bucket list length", "DT_HASH"),
    (r"Histogram for `\.gnu\.hash' bucket list length", "DT_GNU_HASH"),
    (r"Histogram|Version|Symbol table|Dynamic section|Key to Flags|\s*Section to Segment| "
     r"*Elf file type|There (is|are) \d+ (program|section) header", None)]]
HEADER = re.compile(r"\s+(Class|Data|Type|Machine):\s+(.*?)\s*$")
RAW_HEADER_LINE = re.compile(r"\s+(%s):\s+(0x[0-9a-f]+|\d+)\b" % "|".join(RAW_HEADER))
MAGIC = re.compile(r"\s+Magic:\s+((?:[0-9a-f]{2} ){16})")
SEGMENT = re.compile(r"\s+(\S+)\s+0x([0-9a-f]+) 0x([0-9a-f]+) 0x[0-9a-f]+ 0x([0-9a-f]+) "
                     r"0x([0-9a-f]+) (R| )(W| )(E| ) (?:0x)?([0-9a-f]+)$")
SECTION = re.compile(r"\s*\[\s*(\d+)\] (.*?)\s+(\S+)\s+([0-9a-f]+) ([0-9a-f]+) ([0-9a-f]+) "
                     r"([0-9a-f]+)\s+[A-Za-z]*\s+(\d+)\s+(\d+)\s+(\d+)$")
DYNAMIC = re.compile(r"\s*0x([0-9a-f]+) \(([^)]*)\)\s+(.*?)\s*$")
DYNAMIC_STRING = re.compile(r"\s*0x[0-9a-f]+ \((NEEDED|SONAME|RUNPATH|RPATH)\)\s+[^[]*\[(.*)\]$")
NUMBERED = r"<[^>]*>: \d+|\S+"
SYMBOL = re.compile(r"\s*(\d+): ([0-9a-f]+)\s+(\S+)\s+(%s)\s+(%s)\s+(\S+)(?:\s+\[[^]]*\])?"
                    r"\s+(\S+) ?(.*)$" % (NUMBERED, NUMBERED))
VERSYM_LINE = re.compile(r"\s+[0-9a-f]+:((?:\s+[0-9a-f]+[h ]\([^)]*\))+)\s*$")
VERSYM = re.compile(r"([0-9a-f]+)([h ])\(")
VERDEF = re.compile(r"\s+(?:0x)?[0-9a-f]+: Rev: \d+\s+Flags: (.*?)\s+Index: (\d+)\s+Cnt: \d+"
                    r"(?:\s+Name: (.*))?$")
VERNEED_FILE = re.compile(r"\s+(?:0x)?[0-9a-f]+: Version: \d+\s+File: (.*?)\s+Cnt: \d+$")
VERNEED = re.compile(r"\s+0x[0-9a-f]+:\s+Name: (.*?)\s+Flags: (.*?)\s+Version: (\d+)$")
# A line of readelf -I's histogram of a hash table's chains: a length, how many buckets.
HISTOGRAM = re.compile(r"\s+(\d+)\s+(\d+)\s+\(")
HASH_TAGS = {"DT_HASH": elf.DT_HASH, "DT_GNU_HASH": elf.DT_GNU_HASH}

STT_SECTION = 3
STV_HIDDEN = 2
FIELDS = ["kind", "ident", "raw header", "segments", "dynamic tags", "NEEDED", "SONAME",
          "RUNPATH", "RPATH", "TLS segment", "symbols", "version definitions", "version needs",
          "sections", "section sizes", "hash chains"]
SYMBOL_FIELDS = ("name", "value", "size", "type", "binding", "visibility", "section",
                 "version_index", "hidden", "version_name")

# Folders sampled, how many files from each, and files always taken: a cross sysroot's C
# library is an arm64 file from another build than this machine's.
SYSTEM_SAMPLE = [("/usr/bin", 24, ()), ("/usr/lib/x86_64-linux-gnu", 24, ()),
                 ("/usr/lib/aarch64-linux-gnu", 24, ()),
                 ("/usr/aarch64-linux-gnu/lib", 12, ("libc.so.6",)),
                 ("/usr/arm-linux-gnueabihf/lib", 6, ("libc.so.6",))]


def sysv_hash_unlike_symbol_count(shown):
    buckets = re.search(r"Histogram for bucket list length \(total of (\d+) buckets?\)", shown)
    count = re.search(r"Symbol table '\.dynsym' contains (\d+) entr", shown)
    return (buckets is not None and count is not None and "(GNU_HASH)" not in shown
            and buckets.group(1) != count.group(1))


def gnu_hash_only(shown):
    return "(GNU_HASH)" in shown and "(HASH)" not in shown


def packed(*tags):
    """readelf shows each dynamic tag of tags, by number ("60000011") or name ("RELR")."""
    return lambda shown: all(re.search(r"\(%s\)|specific: %s\)" % (tag, tag), shown)
                             for tag in tags)


def exports_nothing(shown):
    """A GNU hash table alone, every dynamic symbol undefined (the table hashes none), and the
    symbol version table right after the symbol table: where the symbol count is read."""
    symtab = re.search(r"\(SYMTAB\)\s+0x([0-9a-f]+)", shown)
    versym = re.search(r"\(VERSYM\)\s+0x([0-9a-f]+)", shown)
    count = re.search(r"Symbol table '\.dynsym' contains (\d+) entr", shown)
    defined = [line for line in shown.splitlines()
               if SYMBOL.match(line) and SYMBOL.match(line).group(7) != "UND"]
    entry = 24 if re.search(r"Class:\s+ELF64", shown) else 16
    return (gnu_hash_only(shown) and symtab and versym and count and not defined
            and int(versym.group(1), 16) == int(symtab.group(1), 16)
            + entry * int(count.group(1)))


# Libraries of kinds the build does not make: the compiler, its flags, what readelf must show
# for the library to be of that kind (or the row would test nothing), and the kinds library's
# own flags. Where the kinds library has the GNU hash table alone, its walk is what counts the
# symbols; its dependency has both tables (lld's default), and the SysV one counts. lld packs
# relocations as asked: Android's APS2 tables (RELA on 64-bit machines, REL on 32-bit ones),
# RELR under its own tag or Android's older one.
KINDS = [
    ("big-endian arm64, APS2 and RELR", "clang", ["--target=aarch64_be-linux-gnu", "-fuse-ld=lld"],
     lambda shown: ("big endian" in shown and re.search(r"Class:\s+ELF64", shown)
                    and gnu_hash_only(shown) and packed("60000011", "RELR")(shown)),
     ["-Wl,--hash-style=gnu", "-Wl,--pack-dyn-relocs=android+relr"]),
    ("32-bit arm, APS2 and Android's RELR", "clang",
     ["--target=armv7a-linux-gnueabihf", "-fuse-ld=lld", "-Wl,--disable-new-dtags"],
     lambda shown: (re.search(r"Class:\s+ELF32", shown) and "(RPATH)" in shown
                    and gnu_hash_only(shown) and packed("6000000f", "6fffe000")(shown)),
     ["-Wl,--hash-style=gnu", "-Wl,--pack-dyn-relocs=android+relr",
      "-Wl,--use-android-relr-tags"]),
    ("32-bit x86, SysV hash table, RELR", "clang", ["--target=i386-linux-gnu", "-fuse-ld=lld"],
     lambda shown: (re.search(r"Class:\s+ELF32", shown) and "(HASH)" in shown
                    and "(GNU_HASH)" not in shown and packed("RELR")(shown)),
     ["-Wl,--hash-style=sysv", "-Wl,--pack-dyn-relocs=relr"]),
    ("x86-64, APS2", "clang", ["--target=x86_64-linux-gnu", "-fuse-ld=lld"],
     packed("60000011"), ["-Wl,--pack-dyn-relocs=android"]),
    ("SysV hash table, GNU ld", "gcc", ["-Wl,--hash-style=sysv", "-Wl,--enable-new-dtags"],
     sysv_hash_unlike_symbol_count, []),
]
# The Debian packages that bring each compiler this test can use.
PACKAGES = {"clang": "clang lld", "gcc": "gcc", "objcopy": "llvm",
            "llvm-readelf": "llvm"}


def readelf_output(readelf, path):
    result = subprocess.run([readelf, "-W", "-h", "-l", "-S", "-d", "-I", "--dyn-syms", "-V",
                             path],
                            capture_output=True, text=True, errors="surrogateescape",
                            env=dict(os.environ, LC_ALL="C"))
    if result.returncode != 0 or result.stderr:
        raise RuntimeError("readelf exit status %d: %s" % (result.returncode, result.stderr))
    return result.stdout


def number(names, text, unknown=""):
    """readelf's name for a number, or the number in "<OS specific>: 10" or "LOOS+0x1";
    otherwise unknown, or the text itself."""
    if text in names:
        return names[text]
    found = re.fullmatch(r"<[^>]*>: (\d+)", text)
    if found:
        return int(found.group(1))
    found = re.fullmatch(r"LOOS\+0x([0-9a-f]+)", text)
    if found:
        return 0x60000000 + int(found.group(1), 16)
    return text if unknown == "" else unknown


def flags_number(text):
    return sum(VERSION_FLAGS.get(word, 1 << 16) for word in text.split(" | "))


def dynamic_number(name, text):
    """The value readelf shows for a dynamic tag, when it shows it as a number; else None."""
    found = re.fullmatch(r"0x([0-9a-f]+)|(\d+)(?: \(bytes\))?", text)
    if found:
        return int(found.group(1), 16) if found.group(1) else int(found.group(2))
    if name in DYNAMIC_FLAGS:
        words = text.replace("Flags:", "").split()
        if all(word in DYNAMIC_FLAGS[name] for word in words):
            return sum(DYNAMIC_FLAGS[name][word] for word in words)
    return None


def readelf_view(shown):
    """What readelf shows of the file, in the reader's terms."""
    view = {field: [] for field in FIELDS}
    view["kind"], view["section sizes"], view["raw header"] = {}, {}, {}
    view["hash chains"] = {}
    versions, symbols, part, need_file, dynamic_ended = [], [], None, None, False
    for line in shown.splitlines():
        starts = next((p for (pattern, p) in PARTS if pattern.match(line)), "")
        if starts != "":
            part = starts
            if part == "no sections":
                view["section sizes"] = None
            continue
        if part == "header" and MAGIC.match(line):
            view["ident"] = bytes.fromhex(MAGIC.match(line).group(1))
        elif part == "header" and RAW_HEADER_LINE.match(line):
            (name, value) = RAW_HEADER_LINE.match(line).groups()
            view["raw header"][RAW_HEADER[name]] = int(value, 0)
        elif part == "header" and HEADER.match(line):
            (name, value) = HEADER.match(line).groups()
            view["kind"][name] = value
        elif part == "segments" and SEGMENT.match(line):
            (kind, offset, vaddr, filesz, memsz, r, w, x, align) = SEGMENT.match(line).groups()
            view["segments"].append((
                kind if kind in SEGMENT_TYPES else None, int(offset, 16), int(vaddr, 16),
                int(filesz, 16), int(memsz, 16),
                (r == "R") * elf.PF_R | (w == "W") * elf.PF_W | (x == "E") * elf.PF_X,
                int(align, 16)))
        elif part == "sections" and SECTION.match(line):
            (index, name, kind, addr, offset, size, entsize, link, info, align) = \
                SECTION.match(line).groups()
            view["sections"].append((name, number(SECTION_TYPES, kind, None), int(addr, 16),
                                     int(offset, 16), int(size, 16), int(entsize, 16),
                                     int(link), int(info), int(align)))
            if int(index) > 0:
                view["section sizes"].setdefault(name, int(size, 16))
        elif part == "dynamic" and DYNAMIC.match(line) and not dynamic_ended:
            (tag, name, value) = DYNAMIC.match(line).groups()
            if int(tag, 16) == elf.DT_NULL:
                dynamic_ended = True
                continue
            view["dynamic tags"].append((int(tag, 16), dynamic_number(name, value)))
            if DYNAMIC_STRING.match(line):
                (tag, value) = DYNAMIC_STRING.match(line).groups()
                view[tag].append(value)
        elif part == "symbols" and SYMBOL.match(line):
            symbols.append(SYMBOL.match(line).groups()[1:])
        elif part == "versym" and VERSYM_LINE.match(line):
            versions += [(int(index, 16), flag == "h")
                         for (index, flag) in VERSYM.findall(VERSYM_LINE.match(line).group(1))]
        elif part == "verdef" and VERDEF.match(line):
            (flags, index, name) = VERDEF.match(line).groups()
            view["version definitions"].append((int(index), flags_number(flags), name))
        elif part == "verneed" and VERNEED_FILE.match(line):
            need_file = VERNEED_FILE.match(line).group(1)
        elif part == "verneed" and VERNEED.match(line):
            (name, flags, index) = VERNEED.match(line).groups()
            view["version needs"].append((need_file, name, flags_number(flags), int(index)))
        elif part in HASH_TAGS and HISTOGRAM.match(line):
            (length, buckets) = (int(n) for n in HISTOGRAM.match(line).groups())
            if buckets:
                view["hash chains"].setdefault(part, {})[length] = buckets
    if view["section sizes"] is None:
        view["sections"] = []
    view["TLS segment"] = next((s[1:] for s in view["segments"] if s[0] == "TLS"), None)
    kind = view["kind"]
    view["kind"] = (kind.get("Class"), kind.get("Data", "").rpartition(", ")[2],
                    kind.get("Type", "").partition(" ")[0], kind.get("Machine"))
    for (index, fields) in enumerate(symbols):
        (value, size, kind, binding, visibility, section, name) = fields
        (version_index, hidden) = versions[index] if index < len(versions) else (1, False)
        version_name = None
        if version_index > elf.VER_NDX_GLOBAL:
            # After the name: name@@VERSION, name@VERSION (hidden), name@VERSION (need index);
            # nothing for the symbol that names a version definition itself.
            name = re.sub(r" \(\d+\)$", "", name)
            (name, version_name) = (name.rpartition("@")[0].rstrip("@"), name.rpartition("@")[2])
            name = name or version_name
        if kind == "SECTION":
            name = None  # readelf shows the section's name in place of the symbol's
        view["symbols"].append((name, int(value, 16), int(size, 0), number(TYPES, kind),
                                number(BINDINGS, binding), number(VISIBILITIES, visibility),
                                int(section) if section.isdigit() else number(SECTIONS, section),
                                version_index, hidden, version_name))
    return view


def reader_view(path):
    with elf.ElfFile(path) as reader:
        (elf_class, byte_order, file_type, machine) = reader.header
        raw = reader.raw_header._asdict()
        return {
            "kind": ("ELF%d" % elf_class, "%s endian" % byte_order,
                     next((n for (n, t) in FILE_TYPES.items() if t == file_type), file_type),
                     elf.machine_name(machine)),
            "ident": reader.ident,
            "raw header": {name: raw[name] for name in RAW_HEADER.values()},
            # readelf shows R, W and E of the flags, and no other bit (a Go program sets some).
            "segments": [(SEGMENT_NAMES.get(s.type), s.offset, s.vaddr, s.filesz, s.memsz,
                          s.flags & (elf.PF_R | elf.PF_W | elf.PF_X), s.align)
                         for s in reader.segments],
            "dynamic tags": reader.dynamic,
            "NEEDED": reader.needed,
            "TLS segment": tls_view(reader.tls_segment()),
            "SONAME": [] if reader.soname is None else [reader.soname],
            "RUNPATH": reader.runpath,
            "RPATH": reader.rpath,
            "symbols": [(None if s.type == STT_SECTION else s.name, s.value, s.size, s.type,
                         s.binding, s.visibility, s.section, s.version_index, s.hidden,
                         s.version_name) for s in reader.symbols()],
            "version definitions": [(d.index, d.flags, d.name)
                                    for d in reader.version_definitions()],
            "version needs": [(n.file, n.name, n.flags, n.index) for n in reader.version_needs()],
            "sections": [(s.name, s.type, s.addr, s.offset, s.size, s.entsize, s.link, s.info,
                          s.addralign) for s in reader.sections()],
            "section sizes": reader.section_sizes(),
            "relocations": relocation_view(reader),
            "hash chains": hash_chains(reader),
        }


def hash_chains(reader):
    """{table: {chain length: buckets}} of each hash table, as readelf -I counts them."""
    chains = {}
    for (name, tag) in HASH_TAGS.items():
        table = reader.hash_table(tag)
        # readelf shows no histogram of a GNU table that hashes no symbol.
        if table is not None and (tag == elf.DT_HASH or table.symbol_count is not None):
            for length in table.chain_lengths():
                counts = chains.setdefault(name, {})
                counts[length] = counts.get(length, 0) + 1
    return chains


def tls_view(segment):
    if segment is None:
        return None
    return (segment.offset, segment.vaddr, segment.filesz, segment.memsz,
            segment.flags & (elf.PF_R | elf.PF_W | elf.PF_X), segment.align)


def differences(reader, shown):
    """'field: reader X, readelf Y' for each field where the two disagree."""
    found = []
    for field in FIELDS:
        (ours, theirs) = (reader[field], shown[field])
        if field == "dynamic tags" and len(ours) == len(theirs):
            # A value readelf shows in words of its own (a library's name, RELA) is not compared.
            ours = [(t, v if theirs_v is not None else None)
                    for ((t, v), (_, theirs_v)) in zip(ours, theirs)]
        if field == "sections" and len(ours) == len(theirs):
            # Nor a section type readelf names in words not known here.
            ours = [mine[:1] + (mine[1] if other[1] is not None else None,) + mine[2:]
                    for (mine, other) in zip(ours, theirs)]
        if field != "symbols" or len(ours) != len(theirs):
            if ours != theirs:
                found.append("%s: reader %r, readelf %r" % (
                    field, ours if field != "symbols" else "%d symbols" % len(ours),
                    theirs if field != "symbols" else "%d symbols" % len(theirs)))
            continue
        for (index, (mine, other)) in enumerate(zip(ours, theirs)):
            for (name, a, b) in zip(SYMBOL_FIELDS, mine, other):
                if a != b:
                    found.append("symbol %d (%s): %s: reader %r, readelf %r"
                                 % (index, other[0], name, a, b))
    return found



# Relocations: readelf -D's table names, the lines of a table, and RELR's list of offsets.
RELOCATION_TABLE = re.compile(r"'(RELA|REL|RELR|PLT)' relocation section at offset 0x([0-9a-f]+)")
SECTION_TABLE = re.compile(r"Relocation section '[^']*' at offset 0x([0-9a-f]+)")
RELOCATION = re.compile(r"([0-9a-f]+)\s+([0-9a-f]+)\s+(R_\S+)(.*?)\s*$")
ADDEND = re.compile(r"(?:\s[+-] |\s+)(-?)([0-9a-f]+)$")
MINUS = re.compile(r"\s- [0-9a-f]+$")
RELR_OFFSET = re.compile(r"([0-9a-f]+)$")
GNU_TABLES = {"RELA": "DT_RELA", "REL": "DT_REL", "RELR": "DT_RELR", "PLT": "DT_JMPREL"}
ANDROID_TABLES = ("DT_ANDROID_RELA", "DT_ANDROID_REL", "DT_ANDROID_RELR")


def relocation_view(reader):
    """{table: [(offset, type, symbol, addend)]} of the reader's relocations, and the type
    names its table gives."""
    tables = {}
    for r in reader.relocations():
        tables.setdefault(r.table, []).append((r.offset, r.type, r.symbol, r.addend))
    return tables


def table_offsets(reader):
    """{file offset: table} of the relocation tables the dynamic section names."""
    tags = {"DT_RELA": elf.DT_RELA, "DT_REL": elf.DT_REL, "DT_RELR": elf.DT_RELR,
            "DT_JMPREL": elf.DT_JMPREL, "DT_ANDROID_RELA": elf.DT_ANDROID_RELA,
            "DT_ANDROID_REL": elf.DT_ANDROID_REL, "DT_ANDROID_RELR": elf.DT_ANDROID_RELR}
    found = {}
    for (table, tag) in tags.items():
        vaddr = reader.dynamic_value(tag)
        if vaddr is not None:
            found[reader.offset_of(vaddr)] = table
    return found


def shown_relocations(shown, is64, rela_tables, table_of):
    """{table: [(offset, type, symbol, addend)]} and [(table, index, type name)] of readelf's
    relocation listing; table_of gives the table for a header line's match, None to skip."""
    (tables, names, table) = ({}, [], None)
    for line in shown.splitlines():
        header = RELOCATION_TABLE.match(line) or SECTION_TABLE.match(line)
        if header:
            table = table_of(header)
            if table is not None:
                tables.setdefault(table, [])
            continue
        if table is None:
            continue
        entry = RELOCATION.match(line)
        if entry and table not in ("DT_RELR", "DT_ANDROID_RELR"):
            (offset, info, name, rest) = entry.groups()
            info = int(info, 16)
            (kind, symbol) = (info & 0xFFFFFFFF, info >> 32) if is64 else (info & 0xFF, info >> 8)
            addend = None
            if table in rela_tables:
                found = ADDEND.search(rest)
                addend = int(found.group(2), 16) * (-1 if found.group(1) or MINUS.search(rest)
                                                    else 1)
            tables[table].append((int(offset, 16), kind, symbol, addend))
            names.append((table, len(tables[table]) - 1, name))
        elif entry:
            tables[table].append((int(entry.group(1), 16), None, 0, None))
        elif table in ("DT_RELR", "DT_ANDROID_RELR") and RELR_OFFSET.match(line.strip() or "-"):
            tables[table].append((int(line.strip(), 16), None, 0, None))
    return (tables, names)


def relocation_differences(path, reader, readelf, llvm_readelf):
    """Where the reader's relocations differ from readelf -D's (every table but Android's)
    and llvm-readelf's (Android's, found by their file offsets); and where the reader's type
    names (RELOCATION_TYPES) differ from readelf's. [] for a tool not given."""
    ours = relocation_view(reader)
    offsets = table_offsets(reader)
    pltrel = reader.dynamic_value(elf.DT_PLTREL, elf.DT_RELA if reader.is64 else elf.DT_REL)
    rela = {"DT_RELA", "DT_ANDROID_RELA"} | ({"DT_JMPREL"} if pltrel == elf.DT_RELA else set())
    (theirs, names, compared) = ({}, [], set())
    if readelf:
        (found, more) = shown_relocations(
                run(readelf, "-D", "-W", "-r", path), reader.is64, rela,
                lambda m: GNU_TABLES[m.group(1)] if m.re is RELOCATION_TABLE else None)
        theirs.update(found)
        names += more
        compared |= set(GNU_TABLES.values())
    android = {offset: table for (offset, table) in offsets.items() if table in ANDROID_TABLES}
    if llvm_readelf and android:
        (found, more) = shown_relocations(
                run(llvm_readelf, "-r", path), reader.is64, rela,
                lambda m: (android.get(int(m.group(1), 16))
                           if m.re is SECTION_TABLE else None))
        theirs.update(found)
        names += more
        compared |= set(android.values())
    failures = []
    for table in sorted(compared & (set(ours) | set(theirs))):
        (mine, other) = (ours.get(table, []), theirs.get(table, []))
        if len(mine) != len(other):
            failures.append("%s: reader %d relocations, readelf %d"
                            % (table, len(mine), len(other)))
            continue
        failures += ["%s %d: reader %r, readelf %r (offset, type, symbol, addend)"
                     % (table, index, a, b)
                     for (index, (a, b)) in enumerate(zip(mine, other)) if a != b]
    types = elf.RELOCATION_TYPES.get(reader.header.machine)
    if types is not None:
        for (table, index, name) in names:
            if table not in ours or index >= len(ours[table]):
                continue
            number = ours[table][index][1]
            ours_name = types.names.get(number)
            # GNU readelf drops the 64 of some AArch64 names (R_AARCH64_TLS_DTPMOD).
            same = ours_name in (name, name + "64")
            if (ours_name is not None or name in types.names.values()
                    or name + "64" in types.names.values()) and not same:
                failures.append("%s %d: type %d is %s to the reader, %s to readelf"
                                % (table, index, number, ours_name, name))
    return failures


# The order bionic applies the tables in (linker_relocate.cpp soinfo::relocate): RELR, the
# packed ones, then the plain ones and last the PLT's.
BIONIC_RELOCATION_ORDER = ["DT_RELR", "DT_ANDROID_RELR", "DT_ANDROID_RELA", "DT_ANDROID_REL",
                           "DT_RELA", "DT_REL", "DT_JMPREL"]


def relocation_order_failures(reader):
    tables = []
    for relocation in reader.relocations():
        if not tables or tables[-1] != relocation.table:
            tables.append(relocation.table)
    ranks = [BIONIC_RELOCATION_ORDER.index(table) for table in tables]
    if ranks != sorted(set(ranks)):
        return ["relocation tables in the order %s, not bionic's" % " ".join(tables)]
    return []


# llvm-readelf --hash-table --gnu-hash-table: each table's header words and arrays.
HASH_FIELD = re.compile(r"\s+(Num Buckets|Num Chains|First Hashed Symbol Index|Num Mask Words|"
                        r"Shift Count|Bloom Filter|Buckets|Chains|Values): \[?([^]]*)\]?$")


def shown_hash_tables(shown):
    """{table: {field: value or [values]}} of llvm-readelf's listing."""
    (tables, table) = ({}, None)
    for line in shown.splitlines():
        if line.strip() in ("HashTable {", "GnuHashTable {"):
            table = "DT_HASH" if line.strip() == "HashTable {" else "DT_GNU_HASH"
        elif HASH_FIELD.match(line) and table is not None:
            (field, value) = HASH_FIELD.match(line).groups()
            values = [int(v, 0) for v in value.replace(",", " ").split()]
            tables.setdefault(table, {})[field] = (
                    values if field in ("Bloom Filter", "Buckets", "Chains", "Values")
                    else values[0])
    return tables


def hash_table_view(table):
    """A HashTable in llvm-readelf's fields."""
    if table.tag == elf.DT_HASH:
        return {"Num Buckets": len(table.buckets), "Num Chains": len(table.chain),
                "Buckets": list(table.buckets), "Chains": list(table.chain)}
    return {"Num Buckets": len(table.buckets), "First Hashed Symbol Index": table.symoffset,
            "Num Mask Words": len(table.bloom), "Shift Count": table.shift,
            "Bloom Filter": list(table.bloom), "Buckets": list(table.buckets),
            "Values": list(table.chain)}


def hash_differences(path, reader, llvm_readelf):
    """Where the reader's hash tables differ from llvm-readelf's, word by word; and every
    definition the loader binds (global, weak or unique) that the lookup of its own name
    through the loader's table does not reach: a linker's table reaches each one."""
    failures = []
    if llvm_readelf:
        theirs = shown_hash_tables(run(llvm_readelf, "--hash-table", "--gnu-hash-table", path))
        for (name, tag) in HASH_TAGS.items():
            table = reader.hash_table(tag)
            ours = hash_table_view(table) if table is not None else None
            shown = theirs.get(name)
            if ours and shown and table.symbol_count is None and tag == elf.DT_GNU_HASH:
                # A GNU table that hashes no symbol has no chain; llvm-readelf shows the
                # words after its buckets up to the section's symbol count.
                shown = dict(shown, Values=[])
            if ours != shown:
                failures.append("%s: reader %r, llvm-readelf %r" % (name, ours, shown))
    table = reader.hash_table()
    for (index, symbol) in enumerate(reader.symbols()):
        if symbol.section != elf.SHN_UNDEF and symbol.binding in (
                elf.STB_GLOBAL, elf.STB_WEAK, elf.STB_GNU_UNIQUE) and \
                index not in table.visits(symbol.name):
            failures.append("symbol %d (%s): the lookup of its name through %s misses it"
                            % (index, symbol.name, "DT_GNU_HASH" if table.tag == elf.DT_GNU_HASH
                                                   else "DT_HASH"))
    return failures


def run(tool, *args):
    result = subprocess.run([tool, *args], capture_output=True, text=True,
                            errors="surrogateescape", env=dict(os.environ, LC_ALL="C"))
    if result.returncode != 0 or result.stderr:
        raise RuntimeError("%s exit status %d: %s"
                           % (os.path.basename(tool), result.returncode, result.stderr))
    return result.stdout


def loadable(path):
    """An executable or shared object (by its header), not a symlink to one."""
    if os.path.islink(path) or not os.path.isfile(path):
        return False
    try:
        with open(path, "rb") as f:
            ident = f.read(18)
    except OSError:
        return False
    if len(ident) < 18 or ident[:4] != b"\x7fELF":
        return False
    return int.from_bytes(ident[16:18], "big" if ident[5] == 2 else "little") in (2, 3)


def system_sample():
    """The same files on every run on a machine: evenly spaced in each folder's sorted list."""
    files = []
    for (folder, count, always) in SYSTEM_SAMPLE:
        try:
            names = sorted(os.listdir(folder))
        except OSError:
            continue
        candidates = [os.path.join(folder, name) for name in names
                      if loadable(os.path.join(folder, name))]
        step = max(1, len(candidates) // count)
        files += candidates[::step][:count]
        files += [os.path.join(folder, name) for name in always
                  if os.path.join(folder, name) in candidates
                  and os.path.join(folder, name) not in files]
    return files


def build_kind(compiler, flags, kinds_flags, folder, executables):
    """The kinds library, the versioned library it imports from, and an unversioned one; with
    executables, a PIE that exports nothing and a fixed-address executable with a COPY
    relocation, both of the kinds library."""
    def link(output, sources, *extra):
        subprocess.run([compiler, "-fPIC", "-nostdlib", "-O1", *flags, "-o", output,
                        *[os.path.join(FIXTURES, s) for s in sources], *extra], check=True)
        return output
    dependency = link(os.path.join(folder, "libdependency.so"), ["reader_dependency.c"],
                      "-shared", "-Wl,--version-script=%s"
                      % os.path.join(FIXTURES, "reader_dependency.map.txt"),
                      "-Wl,-soname,libdependency.so")
    kinds = link(os.path.join(folder, "libkinds.so"),
                 ["reader_kinds.c", "reader_unique.cpp", "reader_relocs.c"], "-shared",
                 "-Wl,--version-script=%s" % os.path.join(FIXTURES, "reader_kinds.map.txt"),
                 "-Wl,-soname,libkinds.so", "-Wl,-rpath,$ORIGIN/lib:$ORIGIN", *kinds_flags,
                 dependency)
    plain = link(os.path.join(folder, "libplain.so"), ["reader_dependency.c"], "-shared",
                 "-Wl,-soname,libplain.so")
    built = [kinds, dependency, plain]
    if executables:
        # The kinds library's own references (__tls_get_addr) stay open: nothing runs these.
        common = ["-Wl,-e,main", "-Wl,--allow-shlib-undefined", "-Wl,--hash-style=gnu", kinds,
                  dependency]
        built.append(link(os.path.join(folder, "user"), ["reader_user.c"], "-fPIE", "-pie",
                          *common))
        built.append(link(os.path.join(folder, "copier"), ["reader_user.c"], "-fno-pic",
                          "-no-pie", *common))
    return built


# Changed copies. Each row: what is changed; how (a function of the reader on the intact file,
# its path and the copy's, that writes the copy with patch.py, or raises patch.NoSuchPart
# where the file has no such part); what is then read; and for a damaged copy, what the
# ElfError must say; for a copy the reader must read, what it must read, from the intact file.
# A row that needs what only some compilers make names them: the build's own files may not
# have that part.
KINDS_COMPILERS = ("gcc", "clang")
def set_dynamic(tag, value_of):
    def change(reader, src, dst):
        if reader.dynamic_value(tag) is None:
            raise patch.NoSuchPart("no dynamic tag 0x%x" % tag)
        value = value_of(reader)
        if value is None:
            raise patch.NoSuchPart("nothing to set")
        patch.patch_dynamic(src, dst, tag, value)
    return change


def first_dynamic(*tags):
    """The first of tags the file has."""
    return lambda reader: next((t for t in tags if reader.dynamic_value(t) is not None), None)


def set_first_dynamic(tags, value_of):
    """set_dynamic on the first of tags the file has; value_of(reader, tag)."""
    def change(reader, src, dst):
        tag = first_dynamic(*tags)(reader)
        if tag is None:
            raise patch.NoSuchPart("none of the tags")
        set_dynamic(tag, lambda r: value_of(r, tag))(reader, src, dst)
    return change


def name_offset(reader, name):
    strtab = reader.read_at_vaddr(reader.dynamic_value(elf.DT_STRTAB),
                                  reader.dynamic_value(elf.DT_STRSZ))
    at = strtab.find(b"\0" + name + b"\0")
    if at < 0:
        raise patch.NoSuchPart("no string %r" % name)
    return at + 1


def soname_at(reader, step):
    """The offset step bytes into the SONAME, in the string table."""
    at = reader.dynamic_value(elf.DT_SONAME)
    return None if at is None else at + step


def soname_end(reader):
    """The offset of the SONAME's NUL in the string table."""
    if reader.soname is None:
        return None
    return reader.dynamic_value(elf.DT_SONAME) + len(reader.soname.encode())


def past_file_part(reader):
    """An address two bytes before the end of a segment's file part, where its memory part
    (zeroed data) goes on: a table there runs past what the file holds."""
    segment = next((s for s in reader.segments if s.type == elf.PT_LOAD
                    and s.memsz > s.filesz > 2), None)
    return None if segment is None else segment.vaddr + segment.filesz - 2


def strtab_segment_room(reader, more):
    """more and the bytes from DT_STRTAB to the end of the loaded part holding it; None in a
    file without a SONAME to read there."""
    strtab = reader.dynamic_value(elf.DT_STRTAB)
    if reader.soname is None:
        return None
    segment = next(s for s in reader.segments if s.type == elf.PT_LOAD
                   and s.vaddr <= strtab < s.vaddr + s.filesz)
    return segment.vaddr + segment.filesz - strtab + more


def hidden_need(reader, src, dst):
    """The hidden bit set in the first version need's index (vna_other), which the loader
    masks off."""
    needs = reader.version_needs()
    if not needs:
        raise patch.NoSuchPart("no version needs")
    patch.patch_version_need(src, dst, 0, other=needs[0].index | elf.VERSYM_HIDDEN)


def null_for_soname(reader, src, dst):
    patch.patch_dynamic(src, dst, elf.DT_SONAME, new_tag=elf.DT_NULL)


def dynamic_before_soname(reader):
    tags = [tag for (tag, _) in reader.dynamic]
    return (reader.dynamic[:tags.index(elf.DT_SONAME)], None)


def extended_section_count(reader, src, dst):
    """The count in section 0's sh_size (e_shnum 0) and the names' index in its sh_link
    (e_shstrndx SHN_XINDEX), as in a file of more than 0xff00 sections."""
    header = reader.raw_header
    if not header.shnum:
        raise patch.NoSuchPart("no section headers")
    patch.patch_section(src, dst, 0, size=header.shnum, link=header.shstrndx)
    patch.patch_header(dst, dst, shnum=0, shstrndx=patch.SHN_XINDEX)


def unread_header_fields(reader, src, dst):
    """Fields the reader leaves to its caller, all wrong: e_version, e_entry, e_flags,
    e_ehsize, e_shentsize, e_shstrndx, e_shoff."""
    patch.patch_header(src, dst, version=0, entry=1, flags=0xFF, ehsize=3, shentsize=7,
                       shstrndx=0x7FFF, shoff=0x7FFFFFFF)


def last_defined(reader):
    """The name of the last defined dynamic symbol that no other one has; NoSuchPart when
    there is none."""
    names = [s.name for s in reader.symbols()]
    defined = [s for s in reader.symbols()
               if s.section != elf.SHN_UNDEF and s.name and names.count(s.name) == 1]
    if not defined:
        raise patch.NoSuchPart("no defined symbol")
    return defined[-1].name


def hide_last_defined(reader, src, dst):
    patch.patch_symbol(src, dst, last_defined(reader), other=STV_HIDDEN)


def hidden_symbols(reader):
    name = last_defined(reader)
    return [s._replace(visibility=STV_HIDDEN) if s.name == name else s
            for s in reader.symbols()]


def android_table_signature(reader, src, dst):
    tag = first_dynamic(elf.DT_ANDROID_RELA, elf.DT_ANDROID_REL)(reader)
    if tag is None:
        raise patch.NoSuchPart("no packed relocations")
    patch.patch_at_vaddr(src, dst, reader.dynamic_value(tag), b"APS1")


def gnu_buckets_past_file(reader, src, dst):
    """Where the GNU hash table is the only one, so that its walk counts the symbols."""
    if reader.dynamic_value(elf.DT_HASH) is not None:
        raise patch.NoSuchPart("a SysV hash table counts the symbols")
    patch.patch_hash(src, dst, elf.DT_GNU_HASH, nbuckets=0x10000000)


def hash_word(tag, part, index_of, value_of):
    """A change of one word of a hash table: index_of(reader, table) picks the word,
    value_of(reader, table) gives its value; NoSuchPart where either is None."""
    def change(reader, src, dst):
        table = reader.hash_table(tag)
        if table is None:
            raise patch.NoSuchPart("no table 0x%x" % tag)
        (index, value) = (index_of(reader, table), value_of(reader, table))
        if index is None or value is None:
            raise patch.NoSuchPart("no word to change")
        patch.patch_hash_word(src, dst, tag, part, index, value)
    return change


def first_full_bucket(reader, table):
    return next((i for (i, first) in enumerate(table.buckets) if first), None)


def last_hashed(reader, table):
    return None if table.symbol_count is None else table.symbol_count - 1


def looped_chain(reader, table):
    """(the last symbol of the first bucket's chain, the chain's first): a loop."""
    first = table.buckets[first_full_bucket(reader, table)]
    last = table.visits(reader.symbols()[first].name)[-1]
    return (last, first)


def gnu_only(change):
    """change where the GNU table alone counts the symbols."""
    def only(reader, src, dst):
        if reader.dynamic_value(elf.DT_HASH) is not None:
            raise patch.NoSuchPart("a SysV hash table counts the symbols")
        change(reader, src, dst)
    return only


def last_bucket_of_several(reader, table):
    """The last GNU bucket, where it and another one hold chains."""
    full = [i for (i, first) in enumerate(table.buckets) if first]
    return full[-1] if len(full) > 1 and full[-1] == len(table.buckets) - 1 else None


def symbols_before_last_bucket(reader):
    """The symbols up to the last bucket's chain: the chain of the bucket before ends there."""
    table = reader.hash_table()
    return reader.symbols()[:table.buckets[-1]]


def bloom_zeroed(reader, src, dst):
    table = reader.hash_table(elf.DT_GNU_HASH)
    if table is None:
        raise patch.NoSuchPart("no GNU hash table")
    for index in range(len(table.bloom)):
        patch.patch_hash_word(src if index == 0 else dst, dst, elf.DT_GNU_HASH, "bloom", index, 0)


def first_bloom_bit_only(reader, src, dst):
    """A Bloom filter with one bit set: the first of the two the last symbol's name tests."""
    table = reader.hash_table(elf.DT_GNU_HASH)
    if table is None or not table.chain or table.symoffset + len(table.chain) != \
            len(reader.symbols()):
        raise patch.NoSuchPart("no GNU hash table whose last symbol is hashed")
    (h, bits) = (elf.gnu_hash(reader.symbols()[-1].name.encode()), table.word_bits)
    if h % bits == (h >> table.shift) % bits:
        raise patch.NoSuchPart("the name tests one bit twice")
    bloom_zeroed(reader, src, dst)
    patch.patch_hash_word(dst, dst, elf.DT_GNU_HASH, "bloom", (h // bits) % len(table.bloom),
                          1 << h % bits)


def lookups(reader):
    """What the lookup of each symbol's name visits."""
    return [reader.hash_table().visits(symbol.name) for symbol in reader.symbols()]


def last_hashed_found(reader):
    table = reader.hash_table()
    return last_hashed(reader, table) in table.visits(reader.symbols()[-1].name)


def sleb128(value):
    data = bytearray()
    while True:
        (byte, value) = (value & 0x7F, value >> 7)
        if (value == 0 and not byte & 0x40) or (value == -1 and byte & 0x40):
            return bytes(data + bytes([byte]))
        data.append(byte | 0x80)


# Two groups of one relative relocation: the first with its addend, the second without one,
# whose addend is 0 (bionic's packed_relocate), not the first's.
PACKED_BASE, PACKED_ADDEND = 0x1000, 0x40


def packed_groups(reader):
    relative = elf.RELOCATION_TYPES[reader.header.machine].relative
    return [elf.Relocation("DT_ANDROID_RELA", PACKED_BASE + 8, relative, 0, PACKED_ADDEND),
            elf.Relocation("DT_ANDROID_RELA", PACKED_BASE + 16, relative, 0, 0)]


def write_packed_groups(reader, src, dst):
    vaddr = reader.dynamic_value(elf.DT_ANDROID_RELA)
    if vaddr is None or reader.header.machine not in elf.RELOCATION_TYPES:
        raise patch.NoSuchPart("no packed RELA table")
    relative = elf.RELOCATION_TYPES[reader.header.machine].relative
    numbers = [2, PACKED_BASE, 1, 1 | 8, relative, 8, PACKED_ADDEND, 1, 1, relative, 8]
    data = b"APS2" + b"".join(sleb128(n) for n in numbers)
    if len(data) > reader.dynamic_value(elf.DT_ANDROID_RELASZ):
        raise patch.NoSuchPart("a packed table too short to write over")
    patch.patch_at_vaddr(src, dst, vaddr, data)
    patch.patch_dynamic(dst, dst, elf.DT_ANDROID_RELASZ, len(data))


def packed_relocations(reader):
    return [r for r in reader.relocations() if r.table == "DT_ANDROID_RELA"]


def read_all(reader):
    return (reader.needed, reader.soname, reader.runpath, reader.symbols(),
            reader.version_definitions(), reader.version_needs(), list(reader.relocations()))


def cut(length_of):
    return lambda reader, src, dst: patch.truncate(src, dst, length_of(reader))


def header(**fields):
    return lambda reader, src, dst: patch.patch_header(src, dst, **fields)


def dynamic_segment(reader):
    return next(s for s in reader.segments if s.type == elf.PT_DYNAMIC)


def relocations(reader):
    return list(reader.relocations())


DAMAGE = [
    ("DT_STRSZ ends three bytes into the SONAME",
     set_dynamic(elf.DT_STRSZ, lambda r: soname_at(r, 3)),
     lambda r: r.soname, r"unterminated string", None),
    ("DT_STRSZ ends one byte short of the SONAME's NUL",
     set_dynamic(elf.DT_STRSZ, soname_end), lambda r: r.soname, r"unterminated string", None),
    # Read for the symbols, the table is loaded whole; in a versioned library the version
    # names are read first, and one past the cut is refused first.
    ("DT_STRSZ ends three bytes into a symbol's name",
     set_dynamic(elf.DT_STRSZ, lambda r: name_offset(r, b"dependency_value") + 3),
     lambda r: r.symbols(), r"unterminated|past the string table", KINDS_COMPILERS),
    ("DT_STRSZ ends at the SONAME", set_dynamic(elf.DT_STRSZ, lambda r: soname_at(r, 0)),
     lambda r: r.soname, r"string offset \d+ past the string table", None),
    ("DT_STRSZ one byte longer than the loaded part holding the table",
     set_dynamic(elf.DT_STRSZ, lambda r: strtab_segment_room(r, 1)),
     lambda r: r.soname, r"no loaded part", None),
    ("DT_STRSZ one byte longer than the loaded part, read for the symbols",
     set_dynamic(elf.DT_STRSZ, lambda r: strtab_segment_room(r, 1)),
     lambda r: r.symbols(), r"no loaded part", None),
    ("DT_SYMENT shorter than a symbol", set_dynamic(elf.DT_SYMENT, lambda r: 4),
     lambda r: r.symbols(), r"symbol entries of 4 bytes", None),
    ("DT_SYMTAB in no loaded part", set_dynamic(elf.DT_SYMTAB, lambda r: 0x7FFF0000),
     lambda r: r.symbols(), r"no loaded part", None),
    ("DT_VERSYM in no loaded part", set_dynamic(elf.DT_VERSYM, lambda r: 0x7FFF0000),
     lambda r: r.symbols(), r"no loaded part", None),
    ("DT_VERSYM running from the file part of a segment into its zeroed part",
     set_dynamic(elf.DT_VERSYM, past_file_part), lambda r: r.symbols(), r"no loaded part",
     None),
    ("DT_VERDEF in no loaded part", set_dynamic(elf.DT_VERDEF, lambda r: 0x7FFF0000),
     lambda r: r.version_definitions(), r"no loaded part", None),
    ("DT_VERNEED in no loaded part", set_dynamic(elf.DT_VERNEED, lambda r: 0x7FFF0000),
     lambda r: r.version_needs(), r"no loaded part", None),
    ("a SysV hash table's chain count past the file",
     lambda r, src, dst: patch.patch_hash(src, dst, elf.DT_HASH, nchain=0x10000000),
     lambda r: r.symbols(), r"no loaded part|outside the file|file ends", KINDS_COMPILERS),
    ("a GNU hash table's bucket count past the file", gnu_buckets_past_file,
     lambda r: r.symbols(), r"no loaded part|outside the file|file ends", None),
    ("the file cut inside the dynamic section", cut(lambda r: dynamic_segment(r).offset + 4),
     read_all, r"outside the file|file ends", None),
    ("PT_DYNAMIC past the end of the file",
     lambda r, src, dst: patch.patch_segment(src, dst, "PT_DYNAMIC",
                                             offset=os.path.getsize(src) - 4),
     lambda r: r.dynamic, r"outside the file|file ends", None),
    ("the file cut inside the program headers",
     cut(lambda r: r.raw_header.phoff + r.raw_header.phentsize // 2), read_all,
     r"outside the file|file ends", None),
    ("an ELF class of 3", header(ei_class=3), read_all, r"unknown ELF class 3", None),
    ("a byte order of 3", header(ei_data=3), read_all, r"byte order 3", None),
    ("a GNU hash table of 0 buckets",
     lambda r, src, dst: patch.patch_hash(src, dst, elf.DT_GNU_HASH, nbuckets=0),
     lambda r: r.hash_table(), r"DT_GNU_HASH: 0 buckets", None),
    ("a GNU Bloom filter of 0 words",
     lambda r, src, dst: patch.patch_hash(src, dst, elf.DT_GNU_HASH, bloom_size=0),
     lambda r: r.hash_table(), r"Bloom filter of 0 words", None),
    ("a GNU Bloom filter of 3 words",
     lambda r, src, dst: patch.patch_hash(src, dst, elf.DT_GNU_HASH, bloom_size=3),
     lambda r: r.hash_table(), r"Bloom filter of 3 words, not a power of two", None),
    ("a GNU bucket past the symbol table",
     hash_word(elf.DT_GNU_HASH, "bucket", lambda r, t: 0, lambda r, t: len(r.symbols())),
     lambda r: r.hash_table(), r"bucket 0 names symbol \d+, outside", None),
    ("a GNU bucket below the first hashed symbol",
     hash_word(elf.DT_GNU_HASH, "bucket", first_full_bucket,
               lambda r, t: t.symoffset - 1 if t.symoffset > 1 else None),
     lambda r: r.hash_table(), r"bucket \d+ names symbol \d+, outside the hashed", None),
    ("the last GNU chain entry without its end bit",
     hash_word(elf.DT_GNU_HASH, "chain", last_hashed,
               lambda r, t: t.chain[-1] & ~1 if t.chain else None),
     lambda r: r.hash_table(), r"the chain from symbol \d+ runs past the \d+ symbols", None),
    ("a SysV hash table of 0 buckets",
     lambda r, src, dst: patch.patch_hash(src, dst, elf.DT_HASH, nbucket=0),
     lambda r: r.hash_table(elf.DT_HASH), r"DT_HASH: 0 buckets", KINDS_COMPILERS),
    ("a SysV bucket past the chain count",
     hash_word(elf.DT_HASH, "bucket", lambda r, t: 0, lambda r, t: len(t.chain)),
     lambda r: r.hash_table(elf.DT_HASH), r"bucket 0 names symbol \d+, past the", KINDS_COMPILERS),
    ("a SysV chain entry past the chain count",
     hash_word(elf.DT_HASH, "chain", lambda r, t: 1, lambda r, t: len(t.chain) + 5),
     lambda r: r.hash_table(elf.DT_HASH), r"the chain entry of symbol 1 names", KINDS_COMPILERS),
    ("a SysV chain that loops",
     hash_word(elf.DT_HASH, "chain", lambda r, t: looped_chain(r, t)[0],
               lambda r, t: looped_chain(r, t)[1]),
     lambda r: r.hash_table(elf.DT_HASH), r"the chain of bucket \d+ loops", KINDS_COMPILERS),
    ("section header entries one word longer than a section header",
     lambda r, src, dst: patch.patch_header(src, dst, shentsize=r.raw_header.shentsize + 8),
     lambda r: r.sections(), r"section header entries of (48|72) bytes, not (40|64)", None),
    ("section headers past the end of the file",
     lambda r, src, dst: patch.patch_header(src, dst, shoff=os.path.getsize(src) - 8),
     lambda r: r.sections(), r"section header table .* lies outside the file", None),
    ("DT_RELASZ or DT_RELSZ past the loaded part",
     set_first_dynamic((elf.DT_RELASZ, elf.DT_RELSZ), lambda r, tag: 0x10000000),
     relocations, r"no loaded part|outside the file", None),
    ("DT_PLTREL neither DT_RELA nor DT_REL", set_dynamic(elf.DT_PLTREL, lambda r: 5),
     relocations, r"DT_PLTREL 5 is neither", None),
    ("DT_RELRSZ past the loaded part",
     set_first_dynamic((elf.DT_RELRSZ, elf.DT_ANDROID_RELRSZ), lambda r, tag: 0x10000000),
     relocations, r"no loaded part|outside the file", ("clang",)),
    ("packed relocations without their APS2 signature", android_table_signature,
     relocations, r"no APS2 signature", ("clang",)),
    ("packed relocations cut inside a number",
     set_first_dynamic((elf.DT_ANDROID_RELASZ, elf.DT_ANDROID_RELSZ), lambda r, tag: 6),
     relocations, r"end inside a number", ("clang",)),
]

# Copies the reader must read: what it must read, from the intact file; None for what it reads
# of the intact file itself.
SAME = [
    ("the hidden bit set in a version need's index", hidden_need,
     lambda r: (r.version_needs(), r.symbols()), None, None),
    ("DT_STRSZ ends at the SONAME's NUL",
     set_dynamic(elf.DT_STRSZ, lambda r: None if soname_end(r) is None else soname_end(r) + 1),
     lambda r: r.soname, None, None),
    ("a DT_NULL in place of DT_SONAME ends the dynamic section", null_for_soname,
     lambda r: (r.dynamic, r.soname), dynamic_before_soname, None),
    ("the section count and the names' index in section 0", extended_section_count,
     lambda r: (r.sections()[1:], r.section_sizes()), None, None),
    ("a dynamic symbol made hidden in its section-header view", hide_last_defined,
     lambda r: r.symbols(), hidden_symbols, None),
    ("wrong header fields the loader reads elsewhere or not at all", unread_header_fields,
     read_all, None, None),
    ("the last GNU bucket emptied: the symbols end with the chain of the one before",
     gnu_only(hash_word(elf.DT_GNU_HASH, "bucket", last_bucket_of_several, lambda r, t: 0)),
     lambda r: r.symbols(), symbols_before_last_bucket, None),
    ("the GNU Bloom filter zeroed: no lookup gets past it", bloom_zeroed, lookups,
     lambda r: [[] for _ in r.symbols()], None),
    ("a GNU Bloom filter with the first of a name's two bits: its lookup misses it",
     first_bloom_bit_only, last_hashed_found, lambda r: False, None),
    ("the last symbol's GNU hash word changed but for its end bit: its lookup misses it",
     hash_word(elf.DT_GNU_HASH, "chain", last_hashed, lambda r, t: t.chain[-1] ^ 0x100
               if t.chain and t.symoffset + len(t.chain) == len(r.symbols()) else None),
     last_hashed_found, lambda r: False, None),
    ("DT_PLTREL dropped: DT_JMPREL is RELA in a 64-bit file, REL in a 32-bit one",
     lambda r, src, dst: patch.patch_dynamic(src, dst, elf.DT_PLTREL, new_tag=elf.DT_DEBUG),
     relocations, None, None),
    ("a packed group without addends after one with: its addends are 0",
     write_packed_groups, packed_relocations, packed_groups, ("clang",)),
    # The loader reads e_phnum entries of the structure's size, whatever e_phentsize says.
    ("e_phentsize 0", header(phentsize=0), lambda r: r.segments, None, None),
    ("e_phentsize twice a program header's size",
     lambda r, src, dst: patch.patch_header(src, dst, phentsize=112 if r.is64 else 64),
     lambda r: r.segments, None, None),
]


def write_changed(path, change, target, failures):
    """Writes change's copy of the file at path to target; False when the change applies to no
    part of this file, or the reader fails on the intact file (one of failures then)."""
    try:
        with elf.ElfFile(path) as reader:
            change(reader, path, target)
    except patch.NoSuchPart:
        return False
    except elf.ElfError as error:
        failures.append("the intact file, read to change it: %s" % error)
        return False
    return True


def damage_refused(files, case, folder):
    """A damaged copy of each library the change applies to: the reader refuses it with an
    ElfError that says what is wrong. Skip when no library here has the part and none of the
    compilers that make one is installed."""
    (what, change, read, message, needs) = case
    (applied, failures) = (0, [])
    for path in files.libraries():
        damaged = os.path.join(folder, "damaged.so")
        if not write_changed(path, change, damaged, failures):
            continue
        applied += 1
        try:
            with elf.ElfFile(damaged) as reader:
                failures.append("%s: the reader read %r" % (path, read(reader)))
        except elf.ElfError as error:
            if not re.search(message, str(error)):
                failures.append("%s: the reader said %r, not /%s/" % (path, str(error), message))
        except Exception as error:  # noqa: B902  (any other exception is a fault too)
            failures.append("%s: %r in place of ElfError" % (path, error))
        os.unlink(damaged)
    return (applied, failures)


def read_alike(files, case, folder):
    """A changed copy of each library the change applies to: the reader reads what the row
    says it must, from the intact file."""
    (what, change, read, expected, needs) = case
    (applied, failures) = (0, [])
    for path in files.libraries():
        changed = os.path.join(folder, "changed.so")
        if not write_changed(path, change, changed, failures):
            continue
        applied += 1
        try:
            with elf.ElfFile(path) as reader:
                intact = (expected or read)(reader)
            with elf.ElfFile(changed) as reader:
                found = read(reader)
            if found != intact:
                failures.append("%s: the reader read %r, not %r" % (path, found, intact))
        except Exception as error:  # noqa: B902
            failures.append("%s: %r" % (path, error))
        os.unlink(changed)
    return (applied, failures)


def changed_copies(check):
    """A row's function over the changed copies of its case: a change no library here has the
    part for would test nothing, and fails, unless the compilers that make one are missing."""
    def row(context, case):
        (applied, failures) = check(context.files, case, context.folder)
        needs = case[-1]
        if not applied and needs is not None and not any(context.files.tool(n) for n in needs):
            raise rows.Skip("no %s (Debian packages %s)" % (
                    " or ".join(needs), ", ".join(PACKAGES[name] for name in needs)))
        if not applied:
            failures.append("no library here to change with")
        if failures:
            raise AssertionError("\n".join(failures))
    return row


def stripped_differences(objcopy, path, folder):
    """Where the reader reads a copy of path without section headers otherwise than path
    itself: everything the loader reads must read the same, and there are no sections."""
    stripped = os.path.join(folder, "stripped.so")
    subprocess.run([objcopy, "--strip-sections", path, stripped], check=True)
    (intact, copy) = (reader_view(path), reader_view(stripped))
    (intact["sections"], intact["section sizes"]) = ([], None)
    # The header's words on the section headers are all that changes in it.
    for view in (intact, copy):
        for field in ("shoff", "shnum", "shstrndx", "shentsize"):
            view["raw header"].pop(field)
    return ["without section headers, %s: reader %r, intact file %r"
            % (field, copy[field], intact[field])
            for field in FIELDS + ["relocations"] if copy[field] != intact[field]]


def property_failures(gcc, folder):
    """A GNU property note of two properties, each 4 bytes of data padded to 8 (x86 features
    IBT and SHSTK, ISA level v2, from GNU ld on x86-64): the reader must find both."""
    library = os.path.join(folder, "libproperties.so")
    subprocess.run([gcc, "-shared", "-fPIC", "-nostdlib", "-fcf-protection=full",
                    "-Wl,-z,x86-64-v2", "-o", library,
                    os.path.join(FIXTURES, "reader_dependency.c")], check=True)
    expected = {0xC0000002: (3).to_bytes(4, "little"), 0xC0008002: (2).to_bytes(4, "little")}
    with elf.ElfFile(library) as reader:
        try:
            found = reader.gnu_properties()
        except elf.ElfError as error:
            found = error
    if found != expected:
        return ["%s: GNU properties %r, not %r" % (library, found, expected)]
    return []


def usable_readelf(path):
    """path when it is a GNU readelf of READELF_VERSIONS; else None and why."""
    try:
        version = subprocess.run([path, "--version"], capture_output=True, text=True).stdout
    except OSError:
        version = ""
    found = re.match(r"GNU readelf .* (\d+)\.(\d+)", version)
    if not found:
        return (None, "no GNU readelf (Debian package binutils)")
    number = (int(found.group(1)), int(found.group(2)))
    if not READELF_VERSIONS[0] <= number <= READELF_VERSIONS[1]:
        return (None, "its output is checked for binutils %d.%d to %d.%d, this is %d.%d"
                % (*READELF_VERSIONS[0], *READELF_VERSIONS[1], *number))
    return (path, None)


# The programs of each tool, looked for on PATH when the test runs (a tool installed after the
# build was configured is found); a NAME=PATH argument names one of them instead.
TOOLS = {"readelf": ("readelf",), "gcc": ("gcc",), "clang": ("clang",),
         "objcopy": ("llvm-objcopy", "llvm-objcopy-14"),
         "llvm-readelf": ("llvm-readelf", "llvm-readelf-14")}


class Files:
    """The files the rows read, and the tools they read them with: the build's (file=) and the
    libraries of KINDS, built once a run, on first use, in work."""

    def __init__(self, args, work):
        (self.args, self.work) = (args, work)
        self._built = None

    def tool(self, name):
        given = self.args.get(name, [""])[0]
        found = given or next(filter(None, map(shutil.which, TOOLS[name])), None)
        # clang links with lld here.
        if name == "clang" and found and not shutil.which("ld.lld"):
            return None
        return found

    def kinds(self):
        """{kind: [its files, with the kind's check on the first]} of each KINDS row whose
        compiler is here."""
        if self._built is None:
            self._built = {}
            for (index, (kind, compiler, flags, is_kind, kinds_flags)) in enumerate(KINDS):
                if not self.tool(compiler):
                    continue
                folder = os.path.join(self.work, "kinds", str(index))
                os.makedirs(folder)
                built = build_kind(self.tool(compiler), flags, kinds_flags, folder,
                                   compiler == "clang")
                files = [(built[0], (kind, is_kind))] + [(p, None) for p in built[1:3]]
                if len(built) > 3:
                    files += [(built[3], ("exports nothing", exports_nothing)), (built[4], None)]
                self._built[kind] = files
        return self._built

    def built_here(self):
        return [path for files in self.kinds().values() for (path, _) in files]

    def libraries(self):
        """The shared libraries changed copies are made of: the build's and those built here."""
        return [path for path in self.args.get("file", []) + self.built_here()
                if path.endswith(".so")]


class Context:
    def __init__(self, files, folder):
        (self.files, self.folder) = (files, folder)


def kind_files(files, kind):
    """The files built for kind, each with its kind's check or None; Skip without its
    compiler."""
    if kind not in files.kinds():
        compiler = next(c for (k, c, *_) in KINDS if k == kind)
        raise rows.Skip("no %s (Debian packages %s)" % (compiler, PACKAGES[compiler]))
    return files.kinds()[kind]


def compared(context, group):
    """Every file of group (a KINDS kind, the build's files or the system sample) read as GNU
    readelf and llvm-readelf read it."""
    files = context.files
    (readelf, why) = usable_readelf(files.tool("readelf") or "readelf")
    if not readelf and not files.tool("llvm-readelf"):
        raise rows.Skip("no readelf to compare with: %s" % why)
    if group == "the build's files":
        paths = [(path, None) for path in files.args.get("file", [])]
    elif group == "a sample of the system's files":
        if files.args.get("system-sample", [""])[0] != "ON":
            raise rows.Skip("asked for with system-sample=ON")
        paths = [(path, None) for path in system_sample()]
    else:
        paths = kind_files(files, group)
    if not paths:
        raise rows.Skip("no file to compare")
    failures = []
    for (path, kind) in paths:
        try:
            found = []
            if readelf:
                shown = readelf_output(readelf, path)
                if kind is not None and not kind[1](shown):
                    failures.append("%s: not a %s file, readelf shows:\n%s"
                                    % (path, kind[0], shown))
                found = differences(reader_view(path), readelf_view(shown))
            with elf.ElfFile(path) as reader:
                found += relocation_differences(path, reader, readelf, files.tool("llvm-readelf"))
                found += relocation_order_failures(reader)
                found += hash_differences(path, reader, files.tool("llvm-readelf"))
        except (OSError, elf.ElfError, RuntimeError) as error:
            found = ["%s: %s" % (type(error).__name__, error)]
        failures += ["%s: %s" % (path, difference) for difference in found]
    if failures:
        raise AssertionError("\n".join(failures))


TABLE = []
rows.row(TABLE, "readelf_agrees", cases=[(kind,) for (kind, *_) in KINDS] + [
        ("the build's files",), ("a sample of the system's files",)])(
        lambda context, case: compared(context, case[0]))
rows.row(TABLE, "damaged_copies_refused", cases=DAMAGE)(changed_copies(damage_refused))
rows.row(TABLE, "changed_copies_read_alike", cases=SAME)(changed_copies(read_alike))


@rows.row(TABLE, "stripped_copies_read_alike", cases=[(kind,) for (kind, *_) in KINDS])
def _(context, case):
    """Copies without section headers (llvm-objcopy) of the libraries built here, a case a
    kind of KINDS, read as the intact files do."""
    (kind,) = case
    objcopy = context.files.tool("objcopy")
    if not objcopy:
        raise rows.Skip("no llvm-objcopy (Debian package %s)" % PACKAGES["objcopy"])
    failures = []
    for path in [p for (p, _) in kind_files(context.files, kind) if p.endswith(".so")]:
        try:
            failures += ["%s: %s" % (path, f)
                         for f in stripped_differences(objcopy, path, context.folder)]
        except elf.ElfError as error:
            failures.append("%s: without section headers: ElfError: %s" % (path, error))
    if failures:
        raise AssertionError("\n".join(failures))


@rows.row(TABLE, "gnu_property_notes")
def _(context):
    gcc = context.files.tool("gcc")
    if not gcc or not run(gcc, "-dumpmachine").startswith("x86_64"):
        raise rows.Skip("it needs gcc for x86-64 (Debian package gcc on x86-64)")
    failures = property_failures(gcc, context.folder)
    if failures:
        raise AssertionError("\n".join(failures))


def main(argv):
    (only, listed, argv) = rows.options(argv)
    if listed:
        print("\n".join(rows.names(TABLE)))
        return 0
    args = {}
    for arg in argv:
        (name, _, value) = arg.partition("=")
        args.setdefault(name, []).append(value)
    with tempfile.TemporaryDirectory() as work:
        files = Files(args, work)

        def start(key):
            folder = os.path.join(work, key)
            os.makedirs(folder)
            return Context(files, folder)

        try:
            (passed, failed, skipped) = rows.run(
                    TABLE, start, lambda key: rows.remove(os.path.join(work, key)), only)
        except rows.Usage as error:
            print("zorcam_elf_test.py: %s" % error)
            return 2
    print("zorcam_elf: %d passed, %d failed, %d skipped" % (passed, failed, skipped))
    if failed:
        return 1
    return 77 if skipped and not passed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
