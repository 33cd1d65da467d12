# SPDX-License-Identifier: Apache-2.0
"""What the readers of every format share: the error, the temporary disk budget and folder,
child processes, the progress line, the layout of the root being filled, the Reader base,
and the removal of what a run made."""

import contextlib
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

from ..names import shown

PARTITION_NAMES = ("system", "vendor", "odm", "product", "system_ext")
# The partitions whose apex/ folder apexd activates APEXes from.
APEX_PARTITIONS = ("system", "system_ext", "product", "vendor", "odm")
# Where Debian puts debugfs, for a user whose PATH lacks sbin.
TOOL_FOLDERS = ("/usr/sbin", "/sbin")
TOOLS = {  # tool: (the images it reads, its Debian package)
    "debugfs": ("ext4", "e2fsprogs"),
    "fsck.erofs": ("EROFS", "erofs-utils"),
    "dump.erofs": ("EROFS", "erofs-utils"),
}
MAX_DEPTH = 64  # folders nested deeper are refused: each level is a debugfs run
MAX_PATH = 4095  # the longest path the host takes, without its NUL
MAX_NAME = 255
MAX_LINK = 4095  # the longest link text a path can be
DEFAULT_BUDGET = 4 << 30  # bytes of temporary disk a run may write, unless told
RESERVE = 16 << 20  # free space left in TMPDIR for the tools' listings and command files
BLOCK = 4096  # what a file of a few bytes takes on the host's disk
# Processes a long debugfs run is split among, and the commands worth a process of their own.
PROCESSES = max(1, min(4, os.cpu_count() or 1))
LIST_SHARE, DUMP_SHARE = 8, 400

ELF_MAGIC = b"\x7fELF"

# Device paths of the regular files copied whatever they hold; and of the APEX files.
LLNDK_LISTS = re.compile(r"system/etc/llndk\.libraries\.txt|"
                         r"apex/com\.android\.vndk\.v[^/]*/etc/llndk\.libraries\.[^/]*\.txt")
APEX_FILES = re.compile(r"(?:%s)/apex/[^/]+\.c?apex" % "|".join(APEX_PARTITIONS))


class ImageError(Exception):
    """An image that cannot be read: one line naming the file and the cause (`cause`, the
    words after the file's name)."""

    def __init__(self, message, cause=None):
        super().__init__(message)
        self.cause = cause


def fault(label, cause):
    """The ImageError of the image label: `label: cause`."""
    return ImageError("%s: %s" % (label, cause), cause)


def find_tool(name, label):
    found = shutil.which(name) or shutil.which(name, path=os.pathsep.join(TOOL_FOLDERS))
    if not found:
        (reads, package) = TOOLS[name]
        raise ImageError("%s: needs %s to read %s images (Debian package %s)"
                         % (label, name, reads, package))
    return found


def size_text(count):
    """A byte count as a person reads it: "512 bytes", "12.0 MiB", "100.0 GiB"."""
    for (unit, shift) in (("GiB", 30), ("MiB", 20), ("KiB", 10)):
        if count >= 1 << shift:
            return "%.1f %s" % (count / (1 << shift), unit)
    return "%d bytes" % count


def allocated(size):
    """The disk a file of size bytes takes: whole blocks, one at least."""
    return max(1, -(-size // BLOCK)) * BLOCK


def free_space(folder):
    """Bytes an unprivileged writer may still write in folder's file system."""
    info = os.statvfs(folder)
    return info.f_bavail * info.f_frsize


class Budget:
    """The temporary disk a run may write: each stage's plan [(what, bytes)] is charged before
    any of it is written, against what is left of the limit and against the free space of
    TMPDIR, less RESERVE. Nothing is given back when files are removed."""

    def __init__(self, limit):
        (self.limit, self.spent, self.tmpdir) = (limit, 0, None)

    def charge(self, label, plan):
        total = sum(size for (_, size) in plan)
        if not total:
            return
        (what, largest) = max(plan, key=lambda item: item[1])
        if self.spent + total > self.limit:
            raise ImageError("%s: reading it writes %s to temporary disk (the largest, %s: %s), "
                             "more than the %s left of the budget of %s; --image-budget BYTES "
                             "sets it" % (label, size_text(total), shown(what),
                                          size_text(largest),
                                          size_text(self.limit - self.spent),
                                          size_text(self.limit)))
        free = free_space(self.tmpdir)
        if total + RESERVE > free:
            raise ImageError("%s: reading it writes %s to temporary disk, and TMPDIR (%s) has "
                             "%s free" % (label, size_text(total), shown(self.tmpdir),
                                          size_text(free)))
        self.spent += total

    def full(self, label):
        """An ImageError saying TMPDIR is full, if it is: what a tool says then misleads."""
        if free_space(self.tmpdir) < BLOCK * 16:
            return ImageError("%s: TMPDIR (%s) is full" % (label, shown(self.tmpdir)))
        return None


def temporary_folder():
    """(TMPDIR, a new folder in it): TMPDIR else TEMP or TMP, as tempfile looks. One that
    cannot be written is an ImageError, not a silent move to /tmp; so is one too full to
    read an image in."""
    where = tempfile.tempdir or next((os.environ[name] for name in ("TMPDIR", "TEMP", "TMP")
                                      if os.environ.get(name)), None) or tempfile.gettempdir()
    try:
        folder = tempfile.mkdtemp(prefix="check-callers-images-", dir=where)
        free = free_space(folder)
    except OSError as error:
        raise ImageError("TMPDIR (%s): %s" % (shown(where),
                                              shown(error.strerror or str(error))))
    if free < RESERVE:
        os.rmdir(folder)
        raise ImageError("TMPDIR (%s) has %s free, less than the %s reading an image needs"
                         % (shown(where), size_text(free), size_text(RESERVE)))
    return (where, folder)


# An Android sparse image (libsparse's sparse_format.h): a header, then chunks, each a header
# and its data: raw blocks, a 4-byte fill value, nothing (blocks left as they are), or a CRC.
class Children:
    """Child processes, each writing its output (stdout and stderr, in order) to a file of the
    work folder, not a pipe: a pipe would wake this process at each of its many short lines.
    Any still running when the reader stops (an error, or KeyboardInterrupt) are killed, and
    all are waited for, so that none outlives the read."""

    def __init__(self, work):
        self.work, self.processes, self.outputs = work, [], []

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        try:
            for process in self.processes:
                if process.poll() is None:
                    process.kill()
            for process in self.processes:
                process.wait()
        finally:
            for output in self.outputs:
                output.close()

    def start(self, args, cwd=None, env=None):
        self.outputs.append(open(os.path.join(self.work, "output%d" % len(self.outputs)),
                                 "w+b"))
        self.processes.append(subprocess.Popen(
                args, cwd=cwd or self.work,
                env=dict(os.environ, LC_ALL="C", TZ="UTC", **(env or {})),
                stdin=subprocess.DEVNULL, stdout=self.outputs[-1], stderr=subprocess.STDOUT))

    def run(self, on_lines=None):
        """Waits for every child: [(exit status, output lines)]. on_lines, if given, sees each
        child's (index, complete lines) as they come, every tenth of a second."""
        if on_lines is not None:
            readers = [open(output.name, "rb") for output in self.outputs]
            pending = [b""] * len(readers)
            try:
                while True:
                    running = any(process.poll() is None for process in self.processes)
                    for (index, reader) in enumerate(readers):
                        lines = (pending[index] + reader.read()).split(b"\n")
                        pending[index] = lines.pop()
                        on_lines(index, lines)
                    if not running:
                        break
                    time.sleep(0.1)
            finally:
                for reader in readers:
                    reader.close()
        results = []
        for (process, output) in zip(self.processes, self.outputs):
            status = process.wait()
            output.seek(0)
            lines = output.read().split(b"\n")
            if lines[-1] == b"":
                lines.pop()
            results.append((status, lines))
        return results


class Progress:
    """`reading FILE: N of M files` on stderr, updated in place, when enabled."""

    def __init__(self, enabled, label):
        self.enabled, self.label = enabled, label
        self.done = self.found = 0
        self.shown_at = 0.0

    def update(self, done=None, found=None):
        (self.done, self.found) = (self.done if done is None else done,
                                   self.found if found is None else found)
        if self.enabled and time.monotonic() - self.shown_at >= 0.1:
            self.show()

    def show(self):
        self.shown_at = time.monotonic()
        sys.stderr.write("\rreading %s: %d of %d files" % (shown(self.label), self.done,
                                                           self.found))
        sys.stderr.flush()

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        """Ends the line, however the read ended."""
        if self.enabled:
            self.show()
            sys.stderr.write("\n")
            sys.stderr.flush()


class Layout:
    """The root being filled: where a partition's path goes, and its folders, made here one
    component at a time, each checked to be a folder and no link. A partition covers what
    another holds at or below its mount point, as a mount does."""

    def __init__(self, root):
        self.root, self.mounts, self.made = root, set(), {""}

    @staticmethod
    def device(mount, path):
        return mount + "/" + path if mount and path else mount or path

    def covered(self, mount, path):
        """Whether the device path, of the partition at mount, is another partition's."""
        return any(len(other) > len(mount) and (path == other or path.startswith(other + "/"))
                   for other in self.mounts)

    def folder(self, relative):
        if relative in self.made:
            return
        self.folder(os.path.dirname(relative))
        path = os.path.join(self.root, relative)
        try:
            os.mkdir(path)
        except FileExistsError:
            if not stat.S_ISDIR(os.lstat(path).st_mode):
                raise ImageError("/%s is a folder in one image and a file in another"
                                 % shown(relative))
        self.made.add(relative)

    def file(self, mount, path):
        """The device path a partition's file goes to, its folder made; None if covered."""
        where = self.device(mount, path)
        if self.covered(mount, where):
            return None
        self.folder(os.path.dirname(where))
        return where

    def clear(self, relative):
        """Empties the folder at relative, as a mount there hides what was below it."""
        path = os.path.join(self.root, relative)
        if os.path.lexists(path):
            if stat.S_ISDIR(os.lstat(path).st_mode):
                remove(path)
            else:
                os.unlink(path)
        self.made = {m for m in self.made if m != relative and not m.startswith(relative + "/")}
        self.folder(relative)


class Reader:
    """Reads one image file: list() walks its folders, then extract() writes the files the
    check reads into the layout, and gives its links {path: target bytes} and its APEX files
    {path: file in the work folder}. Paths are relative to the image's root,
    '/'-separated, each component checked."""

    def __init__(self, label, path, work, progress, budget):
        self.label, self.path, self.work, self.progress = label, path, work, progress
        self.budget = budget
        self.size = os.path.getsize(path)
        self.mount = None
        self.links, self.apexes = {}, {}

    def kind(self, path):
        """What a regular file at path is to the check: "list" or "apex" (copied, whatever it
        holds), or "elf" (copied if an ELF file)."""
        device = Layout.device(self.mount, path)
        if LLNDK_LISTS.fullmatch(device):
            return "list"
        if APEX_FILES.fullmatch(device):
            return "apex"
        return "elf"

    def damaged(self, what):
        return ImageError("%s: damaged: %s" % (self.label, what))

    def new_name(self, folder, name, names):
        """name, checked, and not among the folder's names read so far."""
        name = self.checked(folder, name)
        if name in names:
            raise self.damaged("the folder /%s holds %s twice" % (shown(folder), shown(name)))
        return name

    def superblock_bytes(self, size, needed):
        """size bytes of the superblock, at 1024 in both formats; ImageError with fewer than
        needed."""
        with open(self.path, "rb") as f:
            f.seek(1024)
            block = f.read(size)
        if len(block) < needed:
            raise ImageError("%s: truncated in its superblock" % self.label)
        return block

    def checked(self, folder, name):
        """name (bytes) as one path component, or ImageError: an image may hold any bytes."""
        if name in (b".", b"..") or not name or b"/" in name or b"\0" in name \
                or len(name) > MAX_NAME:
            raise self.damaged("the folder /%s holds an entry named %s, which is no file name"
                               % (shown(folder), shown(name)))
        return os.fsdecode(name)

    def check_size(self, needed):
        if self.size < needed:
            raise ImageError("%s: truncated: %d bytes of the %d its superblock gives"
                             % (self.label, self.size, needed))


def remove(folder):
    """Removes folder and everything below it, whatever modes an image gave the folders in
    it, however deep (no recursion). Each entry's type is the one its folder records, so no
    link is followed, stat-ed or opened: a link is unlinked, a folder entered once its mode
    lets it, and the folders removed last, each after what it held."""
    (pending, folders) = ([folder], [])
    while pending:
        here = pending.pop()
        os.chmod(here, 0o700)
        folders.append(here)
        with os.scandir(here) as entries:
            for entry in entries:
                if entry.is_dir(follow_symlinks=False):
                    pending.append(entry.path)
                else:
                    os.unlink(entry.path)
    for here in reversed(folders):
        os.rmdir(here)


def ending_signals_interrupt():
    """Makes SIGHUP and SIGTERM end the run as Ctrl-C does, by KeyboardInterrupt, so that the
    reader's children are ended and its folder removed first; only where they would end the
    process at once, and from the main thread. Gives the handlers to put back."""
    replaced = {}
    if threading.current_thread() is threading.main_thread():
        for number in (signal.SIGHUP, signal.SIGTERM):
            if signal.getsignal(number) == signal.SIG_DFL:
                replaced[number] = signal.signal(number, signal.default_int_handler)
    return replaced


@contextlib.contextmanager
def errors_named(label):
    """Turns an OSError met while reading an image into an ImageError naming the image."""
    try:
        yield
    except OSError as error:
        raise ImageError("%s: %s" % (shown(label), shown(error.strerror or str(error)))) \
            from error
