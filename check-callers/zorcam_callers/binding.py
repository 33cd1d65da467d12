# SPDX-License-Identifier: Apache-2.0
"""What a file defines and imports, and a binary's lookup tree, as bionic binds symbols.

bionic binds a reference to the first definition, breadth first through the binary's NEEDED
tree, that is global or weak and defined (`is_symbol_global_and_defined`): visibility is not
looked at, and an STB_GNU_UNIQUE definition is not taken (glibc takes it). A versioned
reference binds the definition at that version, or in a library without that version the base
one; an unversioned reference binds any definition whose version is not hidden.
"""

import collections
import dataclasses
import os
import typing

import zorcam_elf as elf

from . import image as image_module
from .load import load_align
from .names import function_name

BOUND_BINDINGS = (elf.STB_GLOBAL, elf.STB_WEAK)
NOT_ACCESSIBLE = ('library "%s" needed or dlopened by "%s" is not accessible for the '
                  'namespace "%s"')

# What a lookup found.
BOUND = "bound"
MISSING = "missing"
UNIQUE = "unique"  # only an STB_GNU_UNIQUE definition, which bionic does not bind
TLS = "tls"  # a TLS reference, and the first definition is not TLS: bionic refuses it


class FileSymbols:
    """What one file defines for others and imports, as the loader binds them: a definition
    is one its hash table reaches (`soinfo_do_lookup_impl`, `gnu_lookup`, `elf_lookup`)."""

    def __init__(self, reader=None):
        """reader None: a file whose tables cannot be read, which defines and imports
        nothing."""
        self.definitions = {}  # name -> [Symbol] that bionic binds, in its lookup's order
        self.unique = set()  # names defined only as STB_GNU_UNIQUE
        self.imports = []
        self.version_index, self.needs, self.load_align = {}, {}, None
        if reader is None:
            return
        symbols = reader.symbols()
        self.imports = [s for s in symbols if s.name and s.section == elf.SHN_UNDEF
                        and s.binding in BOUND_BINDINGS]
        # A definition is found only through the file's own hash table, in the order its
        # lookup walks it: one that .dynsym holds and the table does not reach is not found.
        table = reader.hash_table()
        defined = dict.fromkeys(s.name for s in symbols if s.name and s.section != elf.SHN_UNDEF)
        for name in defined if table is not None else ():
            for index in table.visits(name):
                symbol = symbols[index]
                if symbol.name != name or symbol.section == elf.SHN_UNDEF:
                    continue
                if symbol.binding in BOUND_BINDINGS:
                    self.definitions.setdefault(name, []).append(symbol)
                elif symbol.binding == elf.STB_GNU_UNIQUE:
                    self.unique.add(name)
        self.unique -= set(self.definitions)
        self.version_index = {d.name: d.index for d in reader.version_definitions()
                              if not d.flags & elf.VER_FLG_BASE}
        self.needs = {n.index: n for n in reader.version_needs()}
        self.load_align = load_align(reader.segments)

    def find(self, name, version):
        """The definition a reference to name at version (None: unversioned) binds here."""
        candidates = self.definitions.get(name, ())
        if version is None:
            return next((s for s in candidates if not s.hidden), None)
        wanted = self.version_index.get(version, elf.VER_NDX_GLOBAL)
        return next((s for s in candidates if s.version_index == wanted), None)

    def versions_of(self, name):
        return sorted({s.version_name or "no version" for s in self.definitions.get(name, ())})

    def version_of(self, symbol):
        need = self.needs.get(symbol.version_index)
        return need.name if need else None

    def version_file(self, symbol):
        need = self.needs.get(symbol.version_index)
        return need.file if need else None


class SymbolCache:
    """FileSymbols of the image's files, each read once; a library is kept for every tree it
    is in, a caller's dropped after use."""

    def __init__(self, image):
        self.image = image
        self._symbols = {}

    def get(self, entry, keep=True):
        if entry.key in self._symbols:
            return self._symbols[entry.key]
        try:
            with elf.ElfFile(entry.source) as reader:
                symbols = FileSymbols(reader)
        except (OSError, elf.ElfError) as error:
            reason = getattr(error, "strerror", None) or str(error)
            self.image.unreadable.append(image_module.Problem(
                    entry.path, "symbols cannot be read: %s" % reason))
            symbols = None
        if keep or symbols is None:
            self._symbols[entry.key] = symbols
        return symbols


@dataclasses.dataclass
class Binding:
    status: str
    library: typing.Optional[str] = None  # the library that defines what was found
    definition: typing.Any = None


@dataclasses.dataclass
class Loaded:
    name: str  # the NEEDED name that loaded it
    symbols: FileSymbols
    entry: typing.Optional[image_module.ElfEntry]  # None for the replacement
    namespace: str = ""  # the name of the namespace it is loaded into
    is_global: bool = False  # DF_1_GLOBAL: in the global group, searched first
    children: list = dataclasses.field(default_factory=list)  # [Loaded] its NEEDED loaded
    parent_namespaces: set = dataclasses.field(default_factory=set)


@dataclasses.dataclass
class Refused:
    name: str
    folder: typing.Optional[str]
    why: str
    unplaced: bool = False  # the tool cannot tell where the device finds it
    message: typing.Optional[str] = None  # the loader's, where it is not "not found"


class Tree:
    """The libraries a binary's loader loads, breadth first from its NEEDED list, and the
    order it searches them in for a symbol (`lookup`), as bionic's find_libraries builds it:
    the global group first (the libraries marked DF_1_GLOBAL, in load order), then the
    binary's local group breadth first, which holds a library only when it is loaded into the
    binary's namespace or NEEDed by a library that is (is_accessible: an LLNDK library is
    searched from vendor code, the libraries it NEEDs in turn are not).

    With a replacement, it stands for the library of its name wherever that is found (with
    only_at, only where the file found is that one: an update's file, in place already), with
    the copy's place as its $ORIGIN; without, the tree finds the image's own copy (`copy`). The
    replacement is anything with `symbols` (FileSymbols), `needed`, `flags_1` and `runpath`.
    `owner` is the binary itself (an ElfEntry, or None), whose DT_RUNPATH is searched for its
    NEEDED list. Names not found under the PATHs are `unseen`; those its linker namespace
    cannot load, `refused`."""

    def __init__(self, image, cache, needed, name, namespace, replacement=None, owner=None,
                 only_at=None):
        self.libraries = []  # [Loaded], in load order
        self.unseen = []
        self.refused = []  # [Refused]
        self.through = None  # the library whose NEEDED list brings in `name`, if not the root
        self.copy = None  # the ElfEntry found for `name`, without a replacement
        self._functions = None  # function name -> [(library, definition)], in lookup order
        top = Loaded("", None, owner, namespace.name)
        queue = collections.deque((n, top, namespace, self._folders(image, owner),
                                   owner.path if owner else None) for n in needed)
        searched, by_file = {}, {}  # (namespace, name) -> Loaded; file key -> Loaded
        while queue:
            (needed_name, parent, searching, runpath, needing) = queue.popleft()
            library = os.path.basename(needed_name)
            if (searching.name, library) in searched:  # loaded (or not found) already
                self._link(parent, searched[(searching.name, library)])
                continue
            searched[(searching.name, library)] = None
            found = self._find(image, needed_name, searching, runpath, needing)
            if found.refusal:
                self.refused.append(Refused(needed_name, found.folder, found.refusal,
                                            found.unplaced, found.message))
                continue
            replaced = replacement is not None and (
                    only_at is None or (found.entry is not None and found.entry.key == only_at))
            if library == name and (replaced or found.entry is not None):
                self.through = parent.name or None
            if library == name and replaced:
                (symbols, library_needed, entry, children) = (
                        replacement.symbols, replacement.needed, None, searching)
                (flags_1, place) = (replacement.flags_1, found.entry)
                folders = self._folders(image, place, replacement.runpath)
                key = "replacement"
            else:
                symbols = cache.get(found.entry) if found.entry is not None else None
                if symbols is None:
                    if library not in self.unseen:
                        self.unseen.append(library)
                    continue
                if library == name:
                    self.copy = found.entry
                (library_needed, entry, children) = (found.entry.needed, found.entry,
                                                     found.namespace)
                flags_1 = found.entry.flags_1
                folders = self._folders(image, found.entry)
                key = found.entry.key
            if key in by_file:  # the same file, loaded once (a linked namespace shares it)
                searched[(searching.name, library)] = by_file[key]
                self._link(parent, by_file[key])
                continue
            loaded = Loaded(library, symbols, entry, children.name,
                            bool(flags_1 & image_module.DF_1_GLOBAL))
            by_file[key] = searched[(searching.name, library)] = loaded
            self._link(parent, loaded)
            self.libraries.append(loaded)
            path = found.entry.path if found.entry is not None else None
            queue.extend((n, loaded, children, folders, path) for n in library_needed)
        self.lookup = self._lookup(top)

    @staticmethod
    def _link(parent, child):
        if child is not None:
            parent.children.append(child)
            child.parent_namespaces.add(parent.namespace)

    @staticmethod
    def _folders(image, entry, runpath=None):
        """The DT_RUNPATH folders of the file at entry's place (runpath: the replacement's,
        in the copy's place)."""
        if entry is None:
            return []
        return image.runpath_folders(entry, entry.runpath if runpath is None else runpath)

    def _lookup(self, top):
        """The global group, then the local group: breadth first from the binary, skipping
        (with what they NEED) the libraries its namespace cannot search."""
        local, visited = [], set()
        queue = collections.deque(top.children)
        while queue:
            loaded = queue.popleft()
            if id(loaded) in visited:
                continue
            visited.add(id(loaded))
            if loaded.namespace != top.namespace and \
                    top.namespace not in loaded.parent_namespaces:
                continue
            local.append(loaded)
            queue.extend(loaded.children)
        # The global group: a program's initial load adds each DF_1_GLOBAL library to every
        # namespace, so it is searched whatever namespace it was loaded into.
        return [lib for lib in self.libraries if lib.is_global] + [
                lib for lib in local if not lib.is_global]

    @staticmethod
    def _find(image, needed_name, searching, runpath, needing=None):
        """A NEEDED name with a slash is opened as the path it is: in an image root, that file
        of the root, if the namespace may load it (load_library's is_accessible, by its real
        path; else, through the namespace's link to the system, by its base name as an LLNDK
        library); elsewhere the device's path, which is not here. Any other is searched for
        by the namespace, the needing file's DT_RUNPATH first. needing: the needing file."""
        if "/" not in needed_name:
            return searching.find(needed_name, runpath)
        root_path = searching.root.path if searching.root is not None else None
        if not needed_name.startswith("/"):
            return image_module.Found(None, None, "a relative path, opened from the process's "
                                      "working directory")
        if root_path is None:
            return image_module.Found(None, None, "a path on the device, and no image root "
                                      "here to find it in", unplaced=True)
        target = image.resolve(root_path, os.path.join(root_path, needed_name.lstrip("/")))
        key = image.key_of(target) if target is not None else None
        entry = image.by_key.get(key) if key is not None else None
        if entry is None:
            return image_module.Found(None, None, "no such file in the image")
        device = os.path.relpath(target, root_path)
        if hasattr(searching, "permits") and not searching.permits(device):
            if os.path.basename(needed_name) in searching.llndk:
                return image_module.Found(entry, entry.folder, None,
                                          image_module.SystemNamespace(image, searching.root,
                                                                       searching.kind))
            by = "/" + os.path.relpath(needing, root_path) if needing else "(unknown)"
            return image_module.Found(
                    None, os.path.dirname(device), "a path outside the folders the namespace may "
                    "load from, and not an LLNDK library", message=NOT_ACCESSIBLE % (
                            needed_name, by, searching.loader_name))
        return image_module.Found(entry, entry.folder, None, searching)

    def bind(self, symbol, version):
        tls = symbol.type == elf.STT_TLS
        for loaded in self.lookup:
            found = loaded.symbols.find(symbol.name, version)
            if found is not None:
                refused = tls and found.type != elf.STT_TLS
                return Binding(TLS if refused else BOUND, loaded.name, found)
        unique = next((lib.name for lib in self.lookup if symbol.name in lib.symbols.unique),
                      None)
        return Binding(UNIQUE, unique) if unique else Binding(MISSING)

    def same_function(self, symbol):
        """(library, name) of a function of the symbol's name with other parameter types or
        other linkage, or None."""
        wanted = function_name(symbol)
        if wanted is None:
            return None
        if self._functions is None:  # made once a tree, however many imports ask
            self._functions = {}
            for loaded in self.lookup:
                for name in loaded.symbols.definitions:
                    self._functions.setdefault(function_name(name), []).append(
                            (loaded.name, name))
        return next((found for found in self._functions.get(wanted, ()) if found[1] != symbol),
                    None)
