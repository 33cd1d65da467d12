# SPDX-License-Identifier: Apache-2.0
"""The files under the PATHs, image roots, and where a binary's loader finds a NEEDED library.

Every dynamic ELF file is read once (its kind and NEEDED list), however many links name it. A
folder holding a `vendor/` folder is an image root: absolute links in it are resolved against
it, as on the device, and vendor files find their NEEDED libraries as the vendor linker
namespace does.
"""

import dataclasses
import errno
import fnmatch
import glob
import os
import re
import stat
import typing

import zorcam_elf as elf

from . import load

PARTITIONS = ("vendor", "odm", "system", "system_ext", "product", "apex")
# Where the vendor namespace finds a NEEDED library, by the ELF class's library folder.
VENDOR_SEARCH = ("odm/%s", "vendor/%s", "vendor/%s/hw", "vendor/%s/egl")
VENDOR_PARTITIONS = ("vendor", "odm")
# Where a vendor process's default namespace may load a file from besides its search folders,
# at any depth (linkerconfig's vendor default namespace, its permitted paths).
VENDOR_PERMITTED = ("odm", "vendor", "system/vendor")
DF_1_GLOBAL = 0x2
# The tokens bionic replaces in a DT_RUNPATH entry, a name's prefix or in braces.
RUNPATH_TOKEN = re.compile(r"\$(ORIGIN|\{ORIGIN\}|LIB|\{LIB\})")
RUNPATH_ORIGIN = re.compile(r"\$(ORIGIN|\{ORIGIN\})")
LLNDK_LIST = "system/etc/llndk.libraries.txt"
LLNDK_LIST_WITH_VNDK = "apex/com.android.vndk.v*/etc/llndk.libraries.*.txt"
# Links followed in one path before it counts as a loop, as the kernel counts.
MAX_LINKS = 40


@dataclasses.dataclass
class ElfEntry:
    """A dynamic ELF file under the PATHs, by the first name it was found under."""
    path: str  # where the image has it; under an update, in the old image's root
    key: tuple  # (device, inode)
    kind: tuple  # (class, byte order, machine)
    needed: list
    soname: typing.Optional[str]
    root: typing.Optional[str]  # the image root it is under, or None
    folder: typing.Optional[str]  # its folder under that root
    flags_1: int = 0  # DT_FLAGS_1
    runpath: typing.Optional[str] = None  # the last DT_RUNPATH, which bionic keeps
    file: typing.Optional[str] = None  # the file read, where it is not at path (an update's)

    @property
    def source(self):
        return self.file or self.path


@dataclasses.dataclass
class Name:
    """One name of an ELF file: a file may have several (links), each in its own folder."""
    entry: ElfEntry
    root: typing.Optional[str]
    folder: typing.Optional[str]
    directory: typing.Optional[str] = None  # the absolute folder of this name


@dataclasses.dataclass
class ImageRoot:
    path: str  # absolute
    given: str  # as the PATH named it
    llndk: typing.Optional[frozenset]  # the LLNDK names it lists, or None
    partitions: list
    llndk_list: typing.Optional[str] = None  # the first LLNDK list read, or None


@dataclasses.dataclass
class Problem:
    path: str
    reason: str


class HostFiles:
    """The host's files as they are: the view of every path outside an update."""

    @staticmethod
    def host(path):
        return path

    @staticmethod
    def kind(path):
        """"link", "dir", "file" or "other" of the name itself, or None where there is none."""
        try:
            mode = os.lstat(path).st_mode
        except OSError:
            return None
        return ("link" if stat.S_ISLNK(mode) else "dir" if stat.S_ISDIR(mode) else
                "file" if stat.S_ISREG(mode) else "other")

    @staticmethod
    def readlink(path):
        return os.readlink(path)

    @staticmethod
    def stat(path):
        return os.stat(path)

    @staticmethod
    def is_folder(path):
        return os.path.isdir(path)

    @staticmethod
    def opened(path):
        """The host file that opening path reads."""
        return path

    @staticmethod
    def glob(root, pattern):
        return sorted(glob.glob(os.path.join(glob.escape(root), pattern)))

    @staticmethod
    def listing(folder):
        """[(name, kind, path)] of a folder, by name; OSError when it cannot be read."""
        with os.scandir(folder) as entries:
            return sorted(((e.name, _kind(e), e.path) for e in entries), key=lambda e: e[0])


def _kind(entry):
    if entry.is_symlink():
        return "link"
    if entry.is_dir(follow_symlinks=False):
        return "dir"
    return "file" if entry.is_file(follow_symlinks=False) else "other"


HOST = HostFiles()


class Layers(HostFiles):
    """An update laid over the old image root: a path of the root is NEW's file where NEW has
    one, else the old image's; under the partitions NEW holds whole, only NEW's. The folders
    of the two are merged, NEW's entry winning a name both have. Paths are those of the old
    root; what each names is read at `host(path)`. Outside the root, the host's files."""

    def __init__(self, root, new, whole=()):
        self.root, self.new = os.path.abspath(root), os.path.abspath(new)
        self.whole = tuple(folder.strip("/") for folder in whole)
        self._listings = {}
        self._entries = {}  # path -> (kind, host path) or None

    def _relative(self, path):
        path = os.path.abspath(path)
        if path == self.root:
            return ""
        if path.startswith(self.root + os.sep):
            return path[len(self.root) + 1:]
        return None

    def _new_folder(self, relative):
        """NEW's folder at relative, every folder on the way a folder (never a link), or
        None."""
        here = self.new
        for part in relative.split(os.sep) if relative else ():
            here = os.path.join(here, part)
            if HOST.kind(here) != "dir":
                return None
        return here

    def _under_whole(self, relative):
        return any(relative == w or relative.startswith(w + "/") for w in self.whole)

    def _merged(self, relative):
        """{name: (kind, host path)} of the merged folder at relative."""
        if relative in self._listings:
            return self._listings[relative]
        merged = {}
        if not self._under_whole(relative):
            # The old image's folder as the device finds it, its links inside the old root.
            old = resolve_in_root(self.root, os.path.join(self.root, relative))
            if old is not None and HOST.kind(old) == "dir":
                merged.update((name, (kind, path)) for (name, kind, path) in
                              HOST.listing(old))
        new = self._new_folder(relative)
        if new is not None:
            merged.update((name, (kind, path)) for (name, kind, path) in HOST.listing(new))
        self._listings[relative] = merged
        return merged

    def _entry(self, path):
        """(kind, host path) of the name at path, every folder on its way a folder of the
        merged view; None where there is none. A component at a time, without recursion."""
        if path in self._entries:
            return self._entries[path]
        relative = self._relative(path)
        if relative is None:
            return None
        (found, here) = (("dir", self.root), "")
        for part in relative.split(os.sep) if relative else ():
            key = os.path.join(self.root, here, part)
            if key not in self._entries:
                try:
                    self._entries[key] = self._merged(here).get(part) \
                        if found is not None and found[0] == "dir" else None
                except OSError:
                    self._entries[key] = None
            (found, here) = (self._entries[key], os.path.join(here, part))
        self._entries[path] = found
        return found

    def host(self, path):
        if self._relative(path) is None:
            return path
        entry = self._entry(path)
        if entry is None:
            raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
        return entry[1]

    def kind(self, path):
        if self._relative(path) is None:
            return HOST.kind(path)
        entry = self._entry(path)
        return entry[0] if entry else None

    def readlink(self, path):
        return os.readlink(self.host(path))

    def stat(self, path):
        if self._relative(path) is None:
            return os.stat(path)
        entry = self._entry(path)
        if entry is not None and entry[0] != "link":
            return os.stat(entry[1])
        real = resolve_in_root(self.root, path, self)
        if real is None or self._entry(real) is None:
            raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
        return os.stat(self.host(real))

    def opened(self, path):
        if self._relative(path) is None:
            return path
        real = resolve_in_root(self.root, path, self)
        return self.host(real) if real is not None else self.host(path)

    def glob(self, root, pattern):
        """The paths under root that match pattern, a component at a time."""
        found = [root]
        for part in pattern.split("/"):
            found = [os.path.join(folder, name) for folder in found if self.is_folder(folder)
                     for (name, _, _) in self.listing(folder)
                     if fnmatch.fnmatchcase(name, part)]
        return sorted(found)

    def is_folder(self, path):
        if self._relative(path) is None:
            return os.path.isdir(path)
        real = resolve_in_root(self.root, path, self)
        return real is not None and self.kind(real) == "dir"

    def listing(self, folder):
        relative = self._relative(folder)
        if relative is None:
            return HOST.listing(folder)
        return [(name, kind, os.path.join(folder, name))
                for (name, (kind, _)) in sorted(self._merged(relative).items())]


def is_image_root(path, files=HOST):
    """A folder of partition folders, the vendor partition among them."""
    return files.is_folder(os.path.join(path, "vendor"))


def resolve_in_root(root, path, files=HOST):
    """The file path names, its links followed as the device follows them: an absolute link
    from root, and never above it. None when it leads nowhere (or round in circles)."""
    pending = os.path.relpath(path, root).split(os.sep)[::-1]
    current, links = root, 0
    while pending:
        part = pending.pop()
        if part in ("", "."):
            continue
        if part == "..":
            current = os.path.dirname(current) if current != root else root
            continue
        candidate = os.path.join(current, part)
        kind = files.kind(candidate)
        if kind is None:
            return None
        if kind != "link":
            current = candidate
            continue
        links += 1
        if links > MAX_LINKS:
            return None
        target = files.readlink(candidate)
        if target.startswith("/"):
            current = root
        pending.extend(target.split("/")[::-1])
    return current


def read_llndk(root, files=HOST):
    """(the LLNDK names the image lists, the first list read), or (None, None) when it lists
    none."""
    lists = [os.path.join(root, LLNDK_LIST)] + files.glob(root, LLNDK_LIST_WITH_VNDK)
    (names, first) = (None, None)
    for path in lists:
        try:
            with open(files.opened(path), encoding="utf-8", errors="surrogateescape") as f:
                names = (names or set()) | {line.strip() for line in f
                                            if line.strip() and not line.startswith("#")}
            first = first or path
        except OSError:
            continue
    return (frozenset(names), first) if names is not None else (None, None)


def library_folder(kind):
    return "lib64" if kind[0] == 64 else "lib"


@dataclasses.dataclass
class Found:
    """Where a namespace's search for a NEEDED name ended: the file, or why it was refused."""
    entry: typing.Optional[ElfEntry] = None
    folder: typing.Optional[str] = None  # of the file found or refused
    refusal: typing.Optional[str] = None  # why the namespace cannot load the one it saw
    namespace: typing.Any = None  # the namespace that searches the file's own NEEDED list
    unplaced: bool = False  # the refusal is the tool's: where the device looks is not here
    message: typing.Optional[str] = None  # the loader's message, where not "not found"


def runpath_folders(runpath, path, root, kind, files=HOST):
    """The folders of a DT_RUNPATH, as paths here, as bionic's set_dt_runpath takes them:
    split at colons, $ORIGIN (or ${ORIGIN}) the real folder of the file at path, $LIB the
    class's library folder, in one pass as format_string does. In an image root an entry is a
    path on the device, resolved inside the root; elsewhere only $ORIGIN entries are here (the
    others name the device's folders). A relative entry, taken from the process's working
    directory, is never searched."""
    if not runpath:
        return []
    lib = library_folder(kind)
    if root is not None:
        real = resolve_in_root(root, os.path.abspath(path), files)
        origin = "/" + os.path.relpath(os.path.dirname(real), root) if real else None
    else:
        origin = os.path.dirname(os.path.realpath(path))
    folders = []
    for entry in runpath.split(":"):
        from_origin = RUNPATH_ORIGIN.search(entry) is not None
        if from_origin and origin is None:
            continue
        entry = RUNPATH_TOKEN.sub(lambda m: origin if "ORIGIN" in m.group() else lib, entry)
        if not entry.startswith("/"):
            continue
        if root is None:
            if from_origin:
                folders.append(os.path.normpath(entry))
            continue
        found = resolve_in_root(root, os.path.join(root, entry.lstrip("/")), files)
        if found is not None:
            folders.append(found)
    return folders


class WholeImage:
    """No namespace: a DT_RUNPATH folder's file, else the first file of the name and kind
    under the PATHs, in walk order."""
    name = "whole image"

    def __init__(self, image, kind, root=None):
        self.image, self.kind, self.root = image, kind, root

    def find(self, name, runpath=()):
        entry = self.image.in_folders(name, self.kind, runpath)
        if entry is None:
            entry = self.image.find(name, self.kind)
        return Found(entry, entry.folder if entry else None, None, self)


class SystemNamespace:
    """Where a vendor process loads the LLNDK libraries and what they NEED: linkerconfig's
    system namespace, not isolated, searching `system/`, `system_ext/` and `product/`'s
    library folders in that order; a library none of them holds but an APEX does is taken
    from the APEX (the namespaces it links to, which the image's apex/ folder stands for). A
    library only elsewhere (a vendor folder) is not found there."""

    name = "system"
    PARTITIONS = ("system", "system_ext", "product")

    def __init__(self, image, root, kind):
        self.image, self.root, self.kind = image, root, kind
        self.folders = [p + "/" + library_folder(kind) for p in self.PARTITIONS]

    def find(self, name, runpath=()):
        entry = self.image.in_folders(name, self.kind, runpath)
        if entry is not None:
            return Found(entry, entry.folder, None, self)
        found = self.image.by_folder(name, self.root.path, self.kind)
        for folder in self.folders:
            if folder in found:
                return Found(found[folder], folder, None, self)
        apex = sorted(f for f in found if f.startswith("apex/"))
        if apex:
            return Found(found[apex[0]], apex[0], None, self)
        if not found:
            return Found()
        return Found(None, sorted(found)[0], "not in a folder the system namespace searches")


class VendorNamespace:
    """What a vendor process's default linker namespace loads: the vendor search folders, and
    from the system partition only the LLNDK libraries, which are loaded into the system
    namespace (SystemNamespace)."""

    name = "vendor"
    loader_name = "default"  # a vendor process's default namespace, as bionic names it

    def __init__(self, image, root, kind):
        self.image, self.root, self.kind = image, root, kind
        folder = library_folder(kind)
        self.folders = [f % folder for f in VENDOR_SEARCH]
        self.system = "system/" + folder
        self.llndk = root.llndk

    def permits(self, device_path):
        """bionic's is_accessible for the namespace: a file directly in a search folder, or at
        any depth under a permitted one."""
        relative = device_path.lstrip("/")
        return os.path.dirname(relative) in self.folders or any(
                relative.startswith(p + "/") for p in VENDOR_PERMITTED)

    def find(self, name, runpath=()):
        """As open_library searches: the needing file's DT_RUNPATH first, keeping a file only
        where the namespace permits its real path; then the search folders; then the LLNDK
        libraries of the system partition."""
        for folder in runpath:
            real = self.opened_file(os.path.join(folder, name))
            if real is None:
                continue
            if not self.permits(os.path.relpath(real, self.root.path)):
                break  # open_library takes the first file DT_RUNPATH opens, or none of them
            here = os.path.relpath(folder, self.root.path)
            entry = self.image.in_folders(name, self.kind, [folder])
            return Found(entry, here, None, self) if entry else self.refused_file(real, here)
        found = self.image.by_folder(name, self.root.path, self.kind)
        searched = self.folders + ([self.system] if name in self.llndk else [])
        for folder in searched:
            if folder in found:
                namespace = self if folder != self.system else SystemNamespace(
                        self.image, self.root, self.kind)
                return Found(found[folder], folder, None, namespace)
            # The first file of the name open_library opens is the one it reads, whatever it
            # holds: a file of another kind there is refused, not passed over.
            real = self.opened_file(os.path.join(self.root.path, folder, name))
            if real is not None:
                return self.refused_file(real, folder)
        if not found:
            return Found()
        elsewhere = sorted(found)[0]
        why = "not an LLNDK library" if elsewhere == self.system else "not a folder it searches"
        return Found(None, elsewhere, why)

    def opened_file(self, path):
        """The regular file that opening path (here, in the root) opens, or None."""
        real = self.image.resolve(self.root.path, path)
        return real if real is not None and self.image.files.kind(real) == "file" else None

    def refused_file(self, real, folder):
        """The refusal of the file open_library opened at real (in folder), which is no library
        of the namespace's kind: bionic's message reading its header, where that says."""
        device = "/" + os.path.relpath(real, self.root.path)
        try:
            message = load.header_refusal(self.image.files.opened(real), device, self.kind)
        except OSError as error:
            message = '"%s": %s' % (device, error.strerror)
        return Found(None, folder, "the first file of the name it opens is no library of its "
                     "kind", message=message)


class Image:
    """The files under the PATHs: found by name, each taken once however many links name it."""

    def __init__(self, paths, files=HOST, known=None):
        self.files = files  # how a path is read: the host's files, or an update's layers
        # An image of the same files read already (the old image, under an update): a file
        # it read is taken from it, not read again.
        self.known = known
        self._plain = set()  # keys of the files that are no dynamic ELF file
        self.entries = []  # each dynamic ELF file, in walk order
        self.by_key = {}
        self.order = {}  # key -> its place in entries
        self.by_name = {}  # file name -> [Name], in walk order
        self.roots = {}  # absolute path -> ImageRoot
        self.unreadable = []  # [Problem]
        self.broken_links = []
        self._seen = set()  # keys of every regular file met, ELF or not
        self._runpaths = {}  # (key, DT_RUNPATH) -> its folders
        self.needers = {}  # kind -> who NEEDs what (checks.needers), made once
        for path in paths:
            self._walk(path)

    def _add(self, path, status, root, real=None):
        """A file found under the name path; real: the file a link in an image root leads to,
        which is read and named in its place (the host never resolves the image's links)."""
        key = (status.st_dev, status.st_ino)
        directory = os.path.dirname(os.path.abspath(path))
        folder = os.path.relpath(directory, root) if root else None
        if key in self._seen:
            entry = self.by_key.get(key)
            if entry is not None:
                self.by_name.setdefault(os.path.basename(path), []).append(
                        Name(entry, root, folder, directory))
            return
        self._seen.add(key)
        if real is None:
            entry = self._read_dynamic(path, key, root, folder)
        else:
            entry = self._read_dynamic(real, key, root, os.path.relpath(os.path.dirname(real),
                                                                        root))
        if entry is not None:
            self.order[key] = len(self.entries)
            self.entries.append(entry)
            self.by_key[key] = entry
            self.by_name.setdefault(os.path.basename(path), []).append(
                    Name(entry, root, folder, directory))

    def _walk(self, top):
        """Without recursion, so depth does not matter; symlinked directories not entered.
        Under an image root, a link is followed as the device follows it."""
        files = self.files
        try:
            status = files.stat(top)
        except OSError as error:
            self.unreadable.append(Problem(top, error.strerror))
            return
        if not stat.S_ISDIR(status.st_mode):
            if stat.S_ISREG(status.st_mode):
                self._add(top, status, None)
            return
        root = os.path.abspath(top) if is_image_root(top, files) else None
        if root:
            (llndk, llndk_list) = read_llndk(root, files)
            self.roots[root] = ImageRoot(root, top, llndk, [
                    p for p in PARTITIONS if files.is_folder(os.path.join(root, p))], llndk_list)
        pending = [top]
        while pending:
            directory = pending.pop()
            try:
                entries = files.listing(directory)
            except OSError as error:
                self.unreadable.append(Problem(directory, error.strerror))
                continue
            subdirectories = []
            for (_, kind, path) in entries:
                try:
                    if kind == "dir":
                        subdirectories.append(path)
                        continue
                    target = None
                    if root and kind == "link":
                        target = self.resolve(root, os.path.abspath(path))
                        if target is None:
                            raise FileNotFoundError
                    status = files.stat(target or path)
                except FileNotFoundError:
                    self.broken_links.append(path)
                    continue
                except OSError as error:
                    if error.errno != errno.ELOOP:
                        self.unreadable.append(Problem(path, error.strerror))
                    else:  # a link in a loop leads nowhere either
                        self.broken_links.append(path)
                    continue
                if stat.S_ISREG(status.st_mode):
                    self._add(path, status, root, target)
            pending.extend(reversed(subdirectories))

    def resolve(self, root, path):
        """resolve_in_root, through this image's view of the files."""
        return resolve_in_root(root, path, self.files)

    def key_of(self, path):
        """The (device, inode) of the file path names, or None."""
        try:
            status = self.files.stat(path)
        except OSError:
            return None
        return (status.st_dev, status.st_ino)

    def _read_dynamic(self, path, key, root, folder):
        """The ElfEntry of one file; None when it is no dynamic ELF file, or cannot be read."""
        host = self.files.host(path)
        file = host if host != path else None  # where the view has it from elsewhere
        if self.known is not None:
            if key in self.known.by_key:
                return dataclasses.replace(self.known.by_key[key], path=path, root=root,
                                           folder=folder, file=file)
            if key in self.known._plain:
                return None
        try:
            with elf.ElfFile(host) as reader:
                if not reader.dynamic:
                    self._plain.add(key)
                    return None
                runpath = reader.runpath
                return ElfEntry(path, key, reader.kind(), reader.needed, reader.soname, root,
                                folder, reader.flags_1, runpath[-1] if runpath else None,
                                file)
        except elf.NotElf:
            self._plain.add(key)
            return None
        except OSError as error:
            self.unreadable.append(Problem(path, error.strerror))
        except elf.ElfError as error:
            self.unreadable.append(Problem(path, "ELF file that cannot be parsed: %s" % error))
        return None

    def by_folder(self, name, root, kind):
        """{folder: the first file of that name and kind in it}, of the image root root."""
        found = {}
        for named in self.by_name.get(name, ()):
            if named.root == root and named.entry.kind == kind:
                found.setdefault(named.folder, named.entry)
        return found

    def find(self, name, kind):
        """The first file of that name and kind under the PATHs, or None."""
        return next((n.entry for n in self.by_name.get(name, ()) if n.entry.kind == kind), None)

    def runpath_folders(self, entry, runpath):
        """runpath_folders for the file of entry, once per file and DT_RUNPATH."""
        if not runpath:
            return []
        if (entry.key, runpath) not in self._runpaths:
            self._runpaths[(entry.key, runpath)] = runpath_folders(
                    runpath, entry.path, entry.root, entry.kind, self.files)
        return self._runpaths[(entry.key, runpath)]

    def in_folders(self, name, kind, folders):
        """The file of that name and kind in the first of folders (paths here) that holds one,
        or None. Outside an image root a name's folder is compared by its real path."""
        for folder in folders:
            for named in self.by_name.get(name, ()):
                if named.entry.kind != kind or named.directory is None:
                    continue
                here = named.directory if named.root is not None else \
                    os.path.realpath(named.directory)
                if here == folder:
                    return named.entry
        return None

    def named(self, name):
        """Every file of that name, once each, in walk order."""
        entries = []
        for named in self.by_name.get(name, ()):
            if named.entry not in entries:
                entries.append(named.entry)
        return entries

    def namespace(self, entry, kind=None):
        """The search that finds the NEEDED libraries of the file: the vendor namespace for a
        file of a vendor or odm partition of an image root with an LLNDK list, else the whole
        image."""
        kind = kind or entry.kind
        root = self.roots.get(entry.root) if entry and entry.root else None
        if root is None and entry is None and len(self.roots) == 1:
            root = next(iter(self.roots.values()))
        if root is None or root.llndk is None or entry is None or \
                entry.folder.split(os.sep)[0] not in VENDOR_PARTITIONS:
            return WholeImage(self, kind, root)
        return VendorNamespace(self, root, kind)
