#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Checks the ELF reader, zorcam_elf.py, against GNU readelf, file by file and field by field:
the header's class, byte order, type and machine, the program headers, the dynamic tags,
NEEDED, SONAME, RUNPATH, RPATH, every dynamic symbol (name, value, size, type, binding,
visibility, section index, version index, hidden bit, version name), the version definitions,
the version needs and the section sizes.

    zorcam_elf_test.py readelf=PATH [clang=PATH] [gcc=PATH] [objcopy=PATH] [file=PATH...]

The files: each file= (the libraries and executables the build makes); libraries built here of
kinds the build does not make (big-endian, 32-bit, SysV hash tables whose bucket count is not
their symbol count), each row skipped with its reason when its compiler is missing; and a fixed
sample of the system's libraries and programs. Then damaged copies of the libraries built here
(a DT_STRSZ that ends inside a name, tables outside the file, a file cut short): the reader must
refuse each with an ElfError that says what is wrong, and read nothing past a table's end.
Copies stripped of their section headers (llvm-objcopy) must read as the intact files do.
"""

import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
import zorcam_elf as elf  # beside this script

FIXTURES = os.path.join(HERE, "fixtures")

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
    (r"Histogram|Version|Symbol table|Dynamic section|Key to Flags|\s*Section to Segment| "
     r"*Elf file type|There (is|are) \d+ (program|section) header", None)]]
HEADER = re.compile(r"\s+(Class|Data|Type|Machine):\s+(.*?)\s*$")
SEGMENT = re.compile(r"\s+(\S+)\s+0x([0-9a-f]+) 0x([0-9a-f]+) 0x[0-9a-f]+ 0x([0-9a-f]+) "
                     r"0x([0-9a-f]+) (R| )(W| )(E| ) (?:0x)?([0-9a-f]+)$")
SECTION = re.compile(r"\s*\[\s*(\d+)\] (\S+)\s+\S+\s+[0-9a-f]+ [0-9a-f]+ ([0-9a-f]+) ")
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

STT_SECTION = 3
FIELDS = ["kind", "segments", "dynamic tags", "NEEDED", "SONAME", "RUNPATH", "RPATH",
          "symbols", "version definitions", "version needs", "section sizes"]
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


# Libraries of kinds the build does not make: the compiler, its flags, and what readelf must
# show for the library to be of that kind (or the row would test nothing), and the kinds
# library's own flags. Where the kinds library has the GNU hash table alone, its walk is what
# counts the symbols; its dependency has both tables (lld's default), and the SysV one counts.
KINDS = [
    ("big-endian arm64", "clang", ["--target=aarch64_be-linux-gnu", "-fuse-ld=lld"],
     lambda shown: ("big endian" in shown and re.search(r"Class:\s+ELF64", shown)
                    and gnu_hash_only(shown)), ["-Wl,--hash-style=gnu"]),
    ("32-bit arm", "clang",
     ["--target=armv7a-linux-gnueabihf", "-fuse-ld=lld", "-Wl,--disable-new-dtags"],
     lambda shown: (re.search(r"Class:\s+ELF32", shown) and "(RPATH)" in shown
                    and gnu_hash_only(shown)), ["-Wl,--hash-style=gnu"]),
    ("32-bit x86, SysV hash table", "clang", ["--target=i386-linux-gnu", "-fuse-ld=lld"],
     lambda shown: re.search(r"Class:\s+ELF32", shown) and "(HASH)" in shown
     and "(GNU_HASH)" not in shown, ["-Wl,--hash-style=sysv"]),
    ("SysV hash table, GNU ld", "gcc", ["-Wl,--hash-style=sysv", "-Wl,--enable-new-dtags"],
     sysv_hash_unlike_symbol_count, []),
]


def readelf_output(readelf, path):
    result = subprocess.run([readelf, "-W", "-h", "-l", "-S", "-d", "-I", "--dyn-syms", "-V",
                             path],
                            capture_output=True, text=True, errors="surrogateescape",
                            env=dict(os.environ, LC_ALL="C"))
    if result.returncode != 0 or result.stderr:
        raise RuntimeError("readelf exit status %d: %s" % (result.returncode, result.stderr))
    return result.stdout


def number(names, text):
    """readelf's name for a number, or the number in "<OS specific>: 10"."""
    if text in names:
        return names[text]
    found = re.fullmatch(r"<[^>]*>: (\d+)", text)
    return int(found.group(1)) if found else text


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
    view["kind"], view["section sizes"] = {}, {}
    versions, symbols, part, need_file, dynamic_ended = [], [], None, None, False
    for line in shown.splitlines():
        starts = next((p for (pattern, p) in PARTS if pattern.match(line)), "")
        if starts != "":
            part = starts
            if part == "no sections":
                view["section sizes"] = None
            continue
        if part == "header" and HEADER.match(line):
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
            (index, name, size) = SECTION.match(line).groups()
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
        return {
            "kind": ("ELF%d" % elf_class, "%s endian" % byte_order,
                     next((n for (n, t) in FILE_TYPES.items() if t == file_type), file_type),
                     elf.machine_name(machine)),
            # readelf shows R, W and E of the flags, and no other bit (a Go program sets some).
            "segments": [(SEGMENT_NAMES.get(s.type), s.offset, s.vaddr, s.filesz, s.memsz,
                          s.flags & (elf.PF_R | elf.PF_W | elf.PF_X), s.align)
                         for s in reader.segments],
            "dynamic tags": reader.dynamic,
            "NEEDED": reader.needed,
            "SONAME": [] if reader.soname is None else [reader.soname],
            "RUNPATH": reader.runpath,
            "RPATH": reader.rpath,
            "symbols": [(None if s.type == STT_SECTION else s.name, s.value, s.size, s.type,
                         s.binding, s.visibility, s.section, s.version_index, s.hidden,
                         s.version_name) for s in reader.symbols()],
            "version definitions": [(d.index, d.flags, d.name)
                                    for d in reader.version_definitions()],
            "version needs": [(n.file, n.name, n.flags, n.index) for n in reader.version_needs()],
            "section sizes": reader.section_sizes(),
        }


def differences(reader, shown):
    """'field: reader X, readelf Y' for each field where the two disagree."""
    found = []
    for field in FIELDS:
        (ours, theirs) = (reader[field], shown[field])
        if field == "dynamic tags" and len(ours) == len(theirs):
            # A value readelf shows in words of its own (a library's name, RELA) is not compared.
            ours = [(t, v if theirs_v is not None else None)
                    for ((t, v), (_, theirs_v)) in zip(ours, theirs)]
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


def build_kind(compiler, flags, kinds_flags, folder):
    """The kinds library, the versioned library it imports from, and an unversioned one."""
    def link(output, sources, *extra):
        subprocess.run([compiler, "-shared", "-fPIC", "-nostdlib", "-O1", *flags, "-o", output,
                        *[os.path.join(FIXTURES, s) for s in sources], *extra], check=True)
        return output
    dependency = link(os.path.join(folder, "libdependency.so"), ["reader_dependency.c"],
                      "-Wl,--version-script=%s" % os.path.join(FIXTURES,
                                                               "reader_dependency.map.txt"),
                      "-Wl,-soname,libdependency.so")
    kinds = link(os.path.join(folder, "libkinds.so"), ["reader_kinds.c", "reader_unique.cpp"],
                 "-Wl,--version-script=%s" % os.path.join(FIXTURES, "reader_kinds.map.txt"),
                 "-Wl,-soname,libkinds.so", "-Wl,-rpath,$ORIGIN/lib:$ORIGIN", *kinds_flags,
                 dependency)
    plain = link(os.path.join(folder, "libplain.so"), ["reader_dependency.c"],
                 "-Wl,-soname,libplain.so")
    return [kinds, dependency, plain]


# Damaged copies: what is changed, how (a function of the reader on the intact file and its
# bytes, which changes the bytes, or gives None where the file has no such part), what is
# then read, and what the ElfError must say.
def set_dynamic(tag, value_of):
    def change(reader, data):
        if reader.dynamic_value(tag) is None:
            return None
        value = value_of(reader)
        if value is None:
            return None
        word = 8 if reader.is64 else 4
        dynamic = next(s for s in reader.segments if s.type == elf.PT_DYNAMIC)
        at = dynamic.offset + word + 2 * word * [t for (t, _) in reader.dynamic].index(tag)
        data[at:at + word] = value.to_bytes(word, reader.header.byte_order)
        return data
    return change


def set_word(table_tag, at, value, unless_tag=None):
    """The 32-bit word at byte `at` of the table table_tag points at."""
    def change(reader, data):
        vaddr = reader.dynamic_value(table_tag)
        if vaddr is None or (unless_tag is not None and reader.dynamic_value(unless_tag)):
            return None
        offset = reader.offset_of(vaddr + at, 4)
        data[offset:offset + 4] = value.to_bytes(4, reader.header.byte_order)
        return data
    return change


def cut_file(length_of):
    def change(reader, data):
        del data[length_of(reader):]
        return data
    return change


def set_header(at64, at32, value, size):
    def change(reader, data):
        at = at64 if reader.is64 else at32
        data[at:at + size] = value.to_bytes(size, reader.header.byte_order)
        return data
    return change


def name_offset(reader, name):
    strtab = reader.read_at_vaddr(reader.dynamic_value(elf.DT_STRTAB),
                                  reader.dynamic_value(elf.DT_STRSZ))
    return strtab.index(b"\0" + name + b"\0") + 1


def set_need_hidden(reader, data):
    """The hidden bit set in the first version need's index (vna_other), which the loader
    masks off."""
    vaddr = reader.dynamic_value(elf.DT_VERNEED)
    if vaddr is None:
        return None
    order = reader.header.byte_order
    aux = int.from_bytes(reader.read_at_vaddr(vaddr + 8, 4), order)
    offset = reader.offset_of(vaddr + aux + 6, 2)
    index = int.from_bytes(data[offset:offset + 2], order)
    data[offset:offset + 2] = (index | elf.VERSYM_HIDDEN).to_bytes(2, order)
    return data


def past_file_part(reader):
    """An address two bytes before the end of a segment's file part, where its memory part
    (zeroed data) goes on: a table there runs past what the file holds."""
    segment = next((s for s in reader.segments if s.type == elf.PT_LOAD
                    and s.memsz > s.filesz > 2), None)
    return None if segment is None else segment.vaddr + segment.filesz - 2


def strtab_segment_room(reader):
    """The bytes from DT_STRTAB to the end of the loaded part holding it."""
    strtab = reader.dynamic_value(elf.DT_STRTAB)
    segment = next(s for s in reader.segments if s.type == elf.PT_LOAD
                   and s.vaddr <= strtab < s.vaddr + s.filesz)
    return segment.vaddr + segment.filesz - strtab


def read_all(reader):
    return (reader.needed, reader.soname, reader.runpath, reader.symbols(),
            reader.version_definitions(), reader.version_needs())


DAMAGE = [
    ("DT_STRSZ ends three bytes into the SONAME",
     set_dynamic(elf.DT_STRSZ, lambda r: r.dynamic_value(elf.DT_SONAME) + 3),
     lambda r: r.soname, r"unterminated string"),
    # Read for the symbols, the table is loaded whole; in a versioned library the version
    # names are read first, and one past the cut is refused first.
    ("DT_STRSZ ends three bytes into a symbol's name",
     set_dynamic(elf.DT_STRSZ, lambda r: name_offset(r, b"dependency_value") + 3),
     lambda r: r.symbols(), r"unterminated|past the string table"),
    ("DT_STRSZ ends at the SONAME", set_dynamic(elf.DT_STRSZ,
                                                lambda r: r.dynamic_value(elf.DT_SONAME)),
     lambda r: r.soname, r"string offset \d+ past the string table"),
    ("DT_STRSZ one byte longer than the loaded part holding the table",
     set_dynamic(elf.DT_STRSZ, lambda r: strtab_segment_room(r) + 1),
     lambda r: r.soname, r"no loaded part"),
    ("DT_STRSZ one byte longer than the loaded part, read for the symbols",
     set_dynamic(elf.DT_STRSZ, lambda r: strtab_segment_room(r) + 1),
     lambda r: r.symbols(), r"no loaded part"),
    ("DT_SYMENT shorter than a symbol", set_dynamic(elf.DT_SYMENT, lambda r: 4),
     lambda r: r.symbols(), r"symbol entries of 4 bytes"),
    ("DT_SYMTAB in no loaded part", set_dynamic(elf.DT_SYMTAB, lambda r: 0x7FFF0000),
     lambda r: r.symbols(), r"no loaded part"),
    ("DT_VERSYM in no loaded part", set_dynamic(elf.DT_VERSYM, lambda r: 0x7FFF0000),
     lambda r: r.symbols(), r"no loaded part"),
    ("DT_VERSYM running from the file part of a segment into its zeroed part",
     set_dynamic(elf.DT_VERSYM, past_file_part), lambda r: r.symbols(), r"no loaded part"),
    ("DT_VERDEF in no loaded part", set_dynamic(elf.DT_VERDEF, lambda r: 0x7FFF0000),
     lambda r: r.version_definitions(), r"no loaded part"),
    ("DT_VERNEED in no loaded part", set_dynamic(elf.DT_VERNEED, lambda r: 0x7FFF0000),
     lambda r: r.version_needs(), r"no loaded part"),
    ("a SysV hash table's chain count past the file", set_word(elf.DT_HASH, 4, 0x10000000),
     lambda r: r.symbols(), r"no loaded part|outside the file|file ends"),
    ("a GNU hash table's bucket count past the file",
     set_word(elf.DT_GNU_HASH, 0, 0x10000000, unless_tag=elf.DT_HASH),
     lambda r: r.symbols(), r"no loaded part|outside the file|file ends"),
    ("the file cut inside the dynamic section",
     cut_file(lambda r: next(s for s in r.segments if s.type == elf.PT_DYNAMIC).offset + 4),
     read_all, r"outside the file|file ends"),
    ("program header entries of 16 bytes", set_header(54, 42, 16, 2), read_all,
     r"program header entries of 16 bytes"),
    ("the file cut inside the program headers", cut_file(lambda r: 64 if r.is64 else 52),
     read_all, r"outside the file|file ends"),
    ("an ELF class of 3", set_header(4, 4, 3, 1), read_all, r"unknown ELF class 3"),
]


# Changed copies the reader must read as it reads the intact file: what is changed, how, and
# what is compared.
SAME = [
    ("the hidden bit set in a version need's index", set_need_hidden,
     lambda r: (r.version_needs(), r.symbols())),
]


def write_changed(path, data, change, target):
    """Writes change's copy of the file at path (its bytes: data) to target; False when the
    change applies to no part of this file."""
    with elf.ElfFile(path) as reader:
        copy = change(reader, bytearray(data))
    if copy is None:
        return False
    with open(target, "wb") as f:
        f.write(copy)
    return True


def damaged_copies(path, folder):
    """The rows that applied to path, and the reader's failures on its damaged and changed
    copies."""
    with open(path, "rb") as f:
        data = f.read()
    (applied, failures) = (set(), [])
    for (index, (what, change, read, message)) in enumerate(DAMAGE):
        damaged = os.path.join(folder, "damaged%d.so" % index)
        if not write_changed(path, data, change, damaged):
            continue
        applied.add(what)
        try:
            with elf.ElfFile(damaged) as reader:
                failures.append("%s, yet the reader read %r" % (what, read(reader)))
        except elf.ElfError as error:
            if not re.search(message, str(error)):
                failures.append("%s: the reader said %r, not /%s/" % (what, str(error), message))
        except Exception as error:  # noqa: B902  (any other exception is a fault too)
            failures.append("%s: %r in place of ElfError" % (what, error))
    for (index, (what, change, read)) in enumerate(SAME):
        changed = os.path.join(folder, "changed%d.so" % index)
        if not write_changed(path, data, change, changed):
            continue
        applied.add(what)
        with elf.ElfFile(path) as reader:
            intact = read(reader)
        try:
            with elf.ElfFile(changed) as reader:
                if read(reader) != intact:
                    failures.append("%s: the reader read %r, not %r" % (what, read(reader), intact))
        except Exception as error:  # noqa: B902
            failures.append("%s: %r" % (what, error))
    return (applied, failures)


def stripped_differences(objcopy, path, folder):
    """Where the reader reads a copy of path without section headers otherwise than path
    itself: everything the loader reads must read the same, and there are no section sizes."""
    stripped = os.path.join(folder, "stripped.so")
    subprocess.run([objcopy, "--strip-sections", path, stripped], check=True)
    (intact, copy) = (reader_view(path), reader_view(stripped))
    intact["section sizes"] = None
    return ["without section headers, %s: reader %r, intact file %r"
            % (field, copy[field], intact[field])
            for field in FIELDS if copy[field] != intact[field]]


def main(argv):
    args = {}
    for arg in argv:
        (name, _, value) = arg.partition("=")
        args.setdefault(name, []).append(value)
    readelf = args.get("readelf", [""])[0]
    try:
        version = subprocess.run([readelf, "--version"], capture_output=True,
                                 text=True).stdout
    except OSError:
        version = ""
    if not version.startswith("GNU readelf"):
        print("skipped: no GNU readelf (binutils) to compare the reader with")
        return 77
    objcopy = args.get("objcopy", [""])[0]
    if not objcopy:
        print("skipped copies without section headers: no llvm-objcopy")
    (failures, checked, damaged, applied) = ([], 0, 0, set())
    with tempfile.TemporaryDirectory() as work:
        files = [(path, None) for path in args.get("file", [])]
        for (index, (kind, compiler, flags, is_kind, kinds_flags)) in enumerate(KINDS):
            if not args.get(compiler, [""])[0]:
                print("skipped %s: no %s" % (kind, compiler))
                continue
            folder = os.path.join(work, str(index))
            os.mkdir(folder)
            built = build_kind(args[compiler][0], flags, kinds_flags, folder)
            files += [(built[0], (kind, is_kind))] + [(path, None) for path in built[1:]]
            for path in built:
                (rows, found) = damaged_copies(path, folder)
                (damaged, applied) = (damaged + len(rows), applied | rows)
                if objcopy:
                    found += stripped_differences(objcopy, path, folder)
                failures += ["%s (%s): %s" % (path, kind, failure) for failure in found]
            print("built %s: %s" % (kind, " ".join(os.path.basename(p) for p in built)))
        if damaged:
            # A row no library has the part for would test nothing.
            failures += ["no library built here to damage with: %s" % what
                         for (what, *_) in DAMAGE + SAME if what not in applied]
        files += [(path, None) for path in system_sample()]
        for (path, kind) in files:
            try:
                shown = readelf_output(readelf, path)
                if kind is not None and not kind[1](shown):
                    failures.append("%s: not a %s library, readelf shows:\n%s"
                                    % (path, kind[0], shown))
                found = differences(reader_view(path), readelf_view(shown))
            except (OSError, elf.ElfError, RuntimeError) as error:
                found = ["%s: %s" % (type(error).__name__, error)]
            failures += ["%s: %s" % (path, difference) for difference in found]
            checked += 1
    for failure in failures:
        print("FAIL " + failure)
    print("%d files compared with readelf, %d damaged copies read, %d failures"
          % (checked, damaged, len(failures)))
    return 1 if failures or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
