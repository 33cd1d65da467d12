# SPDX-License-Identifier: Apache-2.0
"""The checks: LIBRARY against the image, in place of the copy each caller's loader finds.

Each check appends findings; nothing here prints. What a finding's kind means, and the loader
message it stands for, is the manual's table.
"""

import dataclasses
import os
import stat
import typing

import zorcam_elf as elf

from . import binding as bind
from . import load
from . import rules
from .findings import FAILURE, NOTE, Finding
from .names import in_namespace

# What the device's pages may be: a library that loads where pages are 16 KB loads on any
# Android device, so a copy aligned for larger pages asks no more than that.
LARGEST_PAGE = 16384
CANNOT_LOCATE = "cannot locate symbol"


def kind_of(kind):
    """The JSON form of a kind: the e_machine number, and its name beside it."""
    (elf_class, byte_order, machine) = kind
    return {"class": elf_class, "byte_order": byte_order, "machine": machine,
            "machine_name": elf.machine_name(machine)}


@dataclasses.dataclass
class Library:
    """LIBRARY, read once."""
    path: str
    name: str
    key: typing.Optional[tuple]
    kind: tuple
    symbols: bind.FileSymbols
    needed: list
    soname: typing.Optional[str]
    load_findings: list  # what the loader refuses or warns about before it binds anything
    flags_1: int = 0  # DT_FLAGS_1: DF_1_GLOBAL puts it in the global group
    runpath: typing.Optional[str] = None  # the last DT_RUNPATH
    executable: bool = False  # an update's program: judged by its binding and its pages


def read_library(path, page_size=None, executable=False):
    """(Library, None), or (None, why it is not a readable shared library). A file the loader
    refuses is read as far as it can be: its refusal is the answer. With executable, a
    dynamic program is read too: the kernel maps it, not ElfReader, so the loader's reading
    of a library is not its."""
    try:
        status = os.stat(path)
        if not stat.S_ISREG(status.st_mode):
            return None, "%s is not a regular file" % path
        refused = load.check_header(path, status)
        if refused is not None:
            with open(path, "rb") as f:
                # A class or byte order the loader does not know is said as such.
                kind = elf.header_kind(f.read(20))
            return Library(path, os.path.basename(path), (status.st_dev, status.st_ino), kind,
                           bind.FileSymbols(), [], None, [refused]), None
        with elf.ElfFile(path) as reader:
            program = executable and not reader.is_shared_library() and bool(reader.dynamic)
            refusals = [] if program else load.check(reader, path, page_size)
            key = (status.st_dev, status.st_ino)
            if any(f.severity == FAILURE for f in refusals):
                try:
                    (symbols, needed, soname) = (bind.FileSymbols(reader), reader.needed,
                                                 reader.soname)
                except elf.ElfError:
                    (symbols, needed, soname) = (bind.FileSymbols(), [], None)
                return Library(path, os.path.basename(path), key, reader.kind(), symbols,
                               needed, soname, refusals), None
            # bionic loads any ET_DYN file with a dynamic section, DF_1_PIE or not.
            if not program and not reader.dynamic:
                return None, "%s is not a shared library" % path
            runpath = reader.runpath
            return Library(path, os.path.basename(path), key, reader.kind(),
                           bind.FileSymbols(reader), reader.needed, reader.soname,
                           refusals, reader.flags_1, runpath[-1] if runpath else None,
                           program), None
    except OSError as error:
        return None, "cannot read %s: %s" % (path, error.strerror)
    except elf.ElfError as error:
        return None, "cannot read %s as a shared library: %s" % (path, error)


@dataclasses.dataclass
class CallerResult:
    entry: typing.Any
    satisfied: typing.Optional[bool]  # None: its load could not be judged
    baseline: typing.Any  # the copy its loader finds today, or None


def callers_of(image, name, kind):
    """(callers, direct callers of another kind): the files of LIBRARY's kind whose NEEDED
    tree reaches `name`, in walk order, and those of another kind that need it directly. A
    file of that name is no caller (it is a copy), and brings no other file in."""
    (direct, other_kind, parents) = needers(image, kind)
    named = {e.key for e in image.named(name) if os.path.basename(e.path) == name}
    reached = {key for key in direct.get(name, ()) if key not in named}
    queue = list(reached)
    while queue:
        for parent in parents.get(queue.pop(), ()):
            if parent not in reached and parent not in named:
                reached.add(parent)
                queue.append(parent)
    return ([image.by_key[key] for key in sorted(reached, key=image.order.get)],
            [e for e in other_kind.get(name, ()) if e.key not in named])


def needers(image, kind):
    """({name: keys of the files of kind that NEED it}, {name: files of another kind that
    NEED it}, {file key: keys of the files of kind whose NEEDED name finds it}): made once
    per image and kind, however many libraries an update judges."""
    made = image.needers.get(kind)
    if made is None:
        (direct, other_kind, parents) = ({}, {}, {})
        for entry in image.entries:
            needed = [os.path.basename(n) for n in entry.needed]
            if entry.kind != kind:
                for library in dict.fromkeys(needed):
                    other_kind.setdefault(library, []).append(entry)
                continue
            for library in needed:
                direct.setdefault(library, set()).add(entry.key)
                child = image.find(library, kind)
                if child is not None:
                    parents.setdefault(child.key, []).append(entry.key)
        made = image.needers[kind] = (direct, other_kind, parents)
    return made


class Checker:
    """LIBRARY against the image, in place of the image's own copies. Under an update,
    `placed` is the image with all of the update in place, LIBRARY among it: callers are
    found and bound there, and each against the copy its search finds in `image`, the image
    as it is."""

    def __init__(self, library, image, page_size, placed=None, cache=None):
        self.library = library
        self.image = image
        self.placed = placed = placed or image
        # Under an update LIBRARY is in place already: it stands only for its own file.
        self.only_at = library.key if placed is not image else None
        self.page_size = page_size
        self.cache = cache or bind.SymbolCache(placed)
        self.findings = []
        self.unseen = set()
        self.results = []  # [CallerResult]
        self.pending = []  # LIBRARY's imports its own tree does not define: (symbol, version)
        self.own_failed = False
        others = [e for e in image.named(library.name) if e.key != library.key]
        self.copies = [e for e in others if e.kind == library.kind]
        self.copies_of_other_kind = [e for e in others if e.kind != library.kind]
        self.callers, self.other_kind = callers_of(placed, library.name, library.kind)
        # Each caller's tree without the replacement: the copy its own search finds.
        self.copy_trees = {}
        for caller in self.callers:
            self.copy_trees[caller.key] = bind.Tree(
                    image, self.cache, caller.needed, library.name, image.namespace(caller),
                    owner=caller)
        reached = []
        for tree in self.copy_trees.values():
            copy = tree.copy
            if copy is not None and copy.key != library.key and copy not in reached:
                reached.append(copy)
        self.reached = reached
        # The copy LIBRARY's own load is judged against: the first a caller reaches, else the
        # first under the PATHs.
        self.baseline = reached[0] if reached else (self.copies[0] if self.copies else None)

    def add(self, kind, severity=None, **fields):
        """A finding of kind, at its rule's severity unless the rule allows the one given."""
        self.findings.append(rules.finding(kind, severity, **fields))

    def baseline_symbols(self):
        return self.cache.get(self.baseline) if self.baseline is not None else None

    def run(self):
        library = self.library
        # The loader's reading names its kinds itself: each must be a rule of the registry.
        for f in library.load_findings:
            rules.rule_of(f)
        self.findings.extend(library.load_findings)
        refused = any(f.severity == FAILURE for f in library.load_findings)
        if library.soname != library.name and not refused and not library.executable:
            self.add("soname", file=library.path,
                     details={"soname": library.soname, "file_name": library.name})
        if not refused:  # a refused file's header may not even say its kind
            self.check_kind()
        if self.baseline is None:
            self.add("no-baseline", file=library.path)
        for copy in self.copies:
            if copy is not self.baseline and copy not in self.reached:
                self.add("copy-unreached", file=copy.path)
        self.check_page_size()
        self.check_own_load()
        # LIBRARY that does not load fails every caller.
        self.own_failed = any(f.severity == FAILURE for f in self.findings)
        for caller in self.callers:
            result = self.check_caller(caller)
            if result is not None:
                self.results.append(result)
        for entry in self.other_kind:
            self.add("other-kind", file=entry.path, details={
                    "kind": kind_of(entry.kind), "library_kind": kind_of(library.kind)})
        if self.unseen:
            self.add("not-under-paths", details={"libraries": sorted(self.unseen)})
        for root in self.placed.roots.values():
            if root.llndk is None:
                self.add("no-llndk-list", file=root.given)
        for path in self.placed.broken_links:
            self.add("dangling-link", file=path)
        for problem in self.placed.unreadable:
            self.add("unreadable", file=problem.path,
                     details={"reason": problem.reason})
        return self.findings

    # LIBRARY's own load

    def check_kind(self):
        """LIBRARY must be of the kind of the copy it replaces, or with none, of its callers."""
        if self.copies or self.callers or not (self.copies_of_other_kind or self.other_kind):
            return
        if self.copies_of_other_kind:
            other, against = self.copies_of_other_kind[0], "copy"
        else:
            other, against = self.other_kind[0], "callers"
        self.add("wrong-kind", file=self.library.path, library=other.path, details={
                "kind": kind_of(self.library.kind), "other_kind": kind_of(other.kind),
                "against": against})

    def device_page(self):
        """(the page size a library loaded with LIBRARY must be aligned to, the copy it comes
        from or None for --page-size); (None, None) when nothing says."""
        if self.page_size:
            return (self.page_size, None)
        copy = self.baseline_symbols()
        if copy is None or not copy.load_align:
            return (None, None)
        return (min(copy.load_align, LARGEST_PAGE), self.baseline.path)

    def check_dependency(self, entry):
        """A library LIBRARY's tree loads and the copy's did not: bionic reads it as it reads
        LIBRARY (ElfReader::Read, then the page rule), and a refusal fails LIBRARY's load."""
        try:
            refused = load.check_header(entry.source, os.stat(entry.source))
            with elf.ElfFile(entry.source) as reader:
                findings = [refused] if refused else load.check(reader, entry.source,
                                                                self.page_size)
                align = load.load_align(reader.segments)
        except (OSError, elf.ElfError):
            return  # the image's reading of it has said so already
        (wanted, _) = self.device_page()
        if not refused and wanted and align and align < wanted:
            findings.append(Finding("page-size", FAILURE, message=load.page_message(
                    align, wanted), details={"fault": "its segments are aligned to less than "
                                             "the device's pages"}))
        for found in findings:
            if found.severity == FAILURE:
                self.add("dependency-refused", file=self.library.path, library=entry.path,
                         message=found.message, details={
                                 "fault": found.details.get("fault", found.kind),
                                 "rule": found.kind})
                return

    def check_page_size(self):
        """With --page-size, the device's pages; else where the copy loads, LIBRARY must: at
        least the copy's alignment, and never more than the largest page a device has."""
        align = self.library.symbols.load_align
        (wanted, source) = self.device_page()
        if align is None or wanted is None:
            return
        if align < wanted:
            self.add("page-size", file=self.library.path, library=source,
                     message=load.page_message(align, wanted),
                     details={"align": align, "page_size": wanted})

    def check_own_load(self):
        library, image = self.library, self.image
        copy = self.baseline_symbols()
        copy_needed = {os.path.basename(n) for n in self.baseline.needed} if copy else set()
        copy_imports = {s.name for s in copy.imports} if copy else set()
        # LIBRARY in the copy's place: its namespace, and the $ORIGIN of its DT_RUNPATH.
        place = self.baseline if self.baseline else self.placed.by_key.get(library.key)
        if self.only_at is not None:  # an update's file is where it is
            place = self.placed.by_key.get(library.key) or place
        namespace = self.placed.namespace(place, library.kind)
        tree = bind.Tree(self.placed, self.cache, library.needed, library.name, namespace,
                         library, owner=dataclasses.replace(place, runpath=library.runpath)
                         if place else None, only_at=self.only_at)
        self.unseen.update(tree.unseen)
        copy_refused, copy_tree = set(), None
        if copy:
            copy_tree = bind.Tree(image, self.cache, self.baseline.needed, library.name,
                                  image.namespace(self.baseline, library.kind),
                                  owner=self.baseline)
            copy_refused = {r.name for r in copy_tree.refused}
            # What LIBRARY brings in that the copy did not is read as LIBRARY is.
            copy_files = {loaded.entry.key for loaded in copy_tree.libraries if loaded.entry}
            for loaded in tree.libraries:
                if loaded.entry is not None and loaded.entry.key not in copy_files:
                    self.check_dependency(loaded.entry)
        for refused in tree.refused:
            if refused.folder is None:
                kind = "needed-path"
            else:
                kind = "namespace-refused"
            if refused.name in copy_refused:
                self.add(kind, NOTE, file=library.path, library=refused.name,
                         details={"folder": refused.folder, "why": refused.why,
                                  "copy_needs_it": True})
            else:
                self.add(kind, file=library.path, library=refused.name,
                         message=refused.message or 'library "%s" not found' % refused.name,
                         details={"folder": refused.folder, "why": refused.why})
        own_needed = {os.path.basename(n) for n in library.needed}
        for needed in tree.unseen:
            if needed in own_needed and copy and needed not in copy_needed:
                self.add("needed-missing", file=library.path, library=needed,
                         message='library "%s" not found' % needed)
        left = []
        for symbol in library.symbols.imports:
            if symbol.binding != elf.STB_GLOBAL:
                continue
            version = library.symbols.version_of(symbol)
            found = tree.bind(symbol, version)
            if found.status == bind.BOUND:
                continue
            if found.status != bind.MISSING:
                self.binding_failure(library.path, symbol, version, found, None)
                continue
            other = tree.same_function(symbol.name)
            if other:
                linkage = ("other linkage" if symbol.name.startswith("_Z")
                           != other[1].startswith("_Z") else "other parameter types")
                self.add("sink-mismatch", file=library.path, symbol=symbol.name,
                         version=version, library=other[0], message=CANNOT_LOCATE,
                         details={"defined": other[1], "difference": linkage})
            elif tree.refused:
                continue  # the load already fails on the library its namespace cannot load
            elif symbol.name in copy_imports and not (
                    copy_tree and copy_tree.bind(symbol, version).status == bind.BOUND):
                left.append(symbol.name)  # the copy leaves it to others just the same
            elif self.callers:
                # bionic binds a library's imports in the whole tree of the program that loads
                # it: each caller's tree decides.
                self.pending.append((symbol, version))
            elif not tree.unseen:
                self.add("import-undefined", file=library.path, symbol=symbol.name,
                         version=version, message=CANNOT_LOCATE)
            else:
                self.add("cannot-confirm", file=library.path, symbol=symbol.name,
                         version=version, details={"unseen": list(tree.unseen)})
        if left:
            self.add("imports-left", file=library.path, details={"count": len(left)})

    # Callers

    def binding_failure(self, who, symbol, version, found, through, moved_from=None):
        fields = dict(file=who, symbol=symbol.name, version=version, through=through)
        if found.status == bind.UNIQUE:
            self.add("unique-global", library=found.library, bound_with_copy=moved_from,
                     message=CANNOT_LOCATE, **fields)
        elif found.status == bind.TLS:
            self.add("tls-mismatch", library=found.library, bound_with_copy=moved_from,
                     message="TLS relocation against non-TLS symbol", **fields)
        else:
            self.add("undefined-symbol", bound_with_copy=moved_from,
                     message=CANNOT_LOCATE, details={
                             "library_versions": self.library.symbols.versions_of(symbol.name)},
                     **fields)

    def is_this_librarys(self, symbol, version_file):
        """With no copy to compare: whether the caller's version need for the symbol names
        LIBRARY's file, or the symbol is an entity of the library's namespace."""
        if version_file is not None and os.path.basename(version_file) == self.library.name:
            return True
        return in_namespace(symbol.name)

    def check_caller(self, entry):
        """Whether the caller still loads and binds with LIBRARY in place."""
        (image, library) = (self.placed, self.library)
        symbols = self.cache.get(entry, keep=False)
        with_copy = self.copy_trees[entry.key]
        baseline = with_copy.copy if with_copy.copy is not None and \
            with_copy.copy.key != library.key else None
        result = CallerResult(entry, not self.own_failed, baseline)
        if symbols is None:  # unreadable, and said so: not judged
            result.satisfied = None
            return result
        namespace = image.namespace(entry)
        with_library = bind.Tree(image, self.cache, entry.needed, library.name, namespace,
                                 library, owner=entry, only_at=self.only_at)
        self.unseen.update(with_library.unseen)
        if not any(loaded.entry is None for loaded in with_library.libraries):
            refused = next((x for x in with_library.refused
                            if os.path.basename(x.name) == library.name), None)
            if refused is None and self.only_at is not None:
                return None  # its search finds another file of the name: no caller of this one
            if refused is not None and refused.unplaced:
                # It NEEDs the name by a device path the PATHs do not place: which file the
                # device loads there is not known, so neither is the caller's load.
                self.add("caller-unplaced", file=entry.path, library=refused.name,
                         details={"why": refused.why})
                result.satisfied = None
                return result
            # Its loader cannot open the name at all (a relative path, or a namespace that
            # refuses it): the replacement changes nothing for it.
            self.add("library-not-loaded", file=entry.path,
                     library=refused.name if refused else library.name,
                     details={"why": refused.why if refused else "not found"})
            return result
        if baseline is None and self.baseline is not None:
            self.add("no-baseline", file=entry.path)
        files = {need.file for need in symbols.needs.values()}
        for need in symbols.needs.values():
            if os.path.basename(need.file) == library.name and not library.symbols.version_index:
                self.add("no-versions", file=entry.path, version=need.name,
                         library=library.name)
        for file_name in sorted(files):
            # bionic finds a version need's library among the NEEDED ones by SONAME.
            if os.path.basename(file_name) == library.name and library.soname != file_name \
                    and (baseline is None or baseline.soname == file_name):
                self.add("verneed-soname", file=entry.path, library=file_name,
                         message='cannot find "%s" from verneed in DT_NEEDED list for "%s"' % (
                                 file_name, entry.path),
                         details={"soname": library.soname})
                result.satisfied = False
        for (symbol, version) in self.pending:
            if symbols.find(symbol.name, version) is not None or \
                    with_library.bind(symbol, version).status == bind.BOUND:
                continue
            if with_library.unseen:
                self.add("cannot-confirm", file=library.path, symbol=symbol.name,
                         version=version, details={"unseen": list(with_library.unseen),
                                                   "caller": entry.path})
            else:
                self.add("import-undefined", file=library.path, symbol=symbol.name,
                         version=version, message=CANNOT_LOCATE,
                         details={"caller": entry.path})
                result.satisfied = False
        copy_symbols = self.cache.get(baseline) if baseline is not None else None
        not_ours = 0
        for symbol in symbols.imports:
            version = symbols.version_of(symbol)
            found = with_library.bind(symbol, version)
            if baseline is not None:
                if found.status == bind.BOUND:
                    if symbol.name in library.symbols.definitions or (
                            copy_symbols and symbol.name in copy_symbols.definitions):
                        moved = self.moved(entry, symbol, version, found, with_copy)
                        if moved:
                            result.satisfied = False
                        elif moved is None and result.satisfied:
                            result.satisfied = None
                    continue
                ours = with_copy.bind(symbol, version).status == bind.BOUND
            else:
                if found.status == bind.BOUND:
                    continue
                ours = self.is_this_librarys(symbol, symbols.version_file(symbol))
            if not ours:
                not_ours += symbol.binding == elf.STB_GLOBAL
                continue
            if symbol.binding == elf.STB_WEAK:
                self.add("weak-undefined", file=entry.path, symbol=symbol.name,
                         version=version)
                continue
            self.binding_failure(entry.path, symbol, version, found, with_library.through)
            result.satisfied = False
        if not_ours:
            self.add("unresolved-elsewhere", file=entry.path,
                     details={"count": not_ours, "with_copy": baseline is not None})
        return result

    def moved(self, entry, symbol, version, found, with_copy):
        """A symbol the caller bound from one library today and from another with LIBRARY,
        where one of the two is LIBRARY's name: its code or data now comes from elsewhere.
        True when it moved, None when that depends on libraries not under the PATHs."""
        before = with_copy.bind(symbol, version)
        name = self.library.name
        if before.status == bind.MISSING and with_copy.unseen and found.library == name \
                and not in_namespace(symbol.name):
            # A library the copy's tree holds and the PATHs do not may define it, and LIBRARY
            # may come before it now: not known either way. (The library's own entities are
            # its to define.)
            self.add("binding-unconfirmed", file=entry.path, symbol=symbol.name,
                     version=version, bound_with_library=found.library,
                     details={"unseen": list(with_copy.unseen)})
            return None
        if before.status == bind.BOUND and (before.library == name) != (found.library == name):
            self.add("binding-moved", file=entry.path, symbol=symbol.name,
                     version=version, bound_with_copy=before.library,
                     bound_with_library=found.library)
            return True
        return False
