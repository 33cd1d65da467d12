#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Mutation testing of the project's Python tools: which small faults do their tests miss?

    tools/mutate.py [--jobs N] [--timeout SECONDS] [--build DIR]... [--lines FIRST-LAST]
                    [--list] FILE... -- COMMAND...

Each mutant is one small change to one FILE: a boundary (< and <=, > and >=), a comparison
(== and !=, in and not in, is and is not), a boolean operator (and and or, a not removed), a
constant (a number one up or one down, True and False swapped, a string emptied) or a simple
statement replaced by pass. Each runs in a scratch copy of the checkout (its tracked and
untracked files, never what .gitignore leaves out), never in the checkout itself: COMMAND
runs in the copy's top folder, and a mutant is killed when it exits non-zero or outruns the
time limit. A mutant that does not compile is not counted.

A mutant may undo what keeps a tool off the host's files (a link followed, a name that climbs
out of its folder), and the tests feed it exactly such input: so COMMAND runs in a mount
namespace of its own (unshare, util-linux) where every file system but the scratch folder,
/proc and /dev is read-only. A write anywhere else fails, and so kills the mutant.

--build DIR (a build folder, relative to the checkout): the copy gets a shadow of it, its
folders made anew, its CTestTestfile.cmake files rewritten to name the copy in place of the
checkout, every other file a link to the built one; so `ctest --test-dir DIR` runs the
copy's scripts against the build's fixtures, which stay as they are. Its Testing/ folder is
left out, so that ctest's logs go to the copy. --lines FIRST-LAST runs the mutants of those
lines alone, as when a row has been added for a survivor.

Prints each survivor as FILE:LINE: mutation, then the kill rate of each FILE. Exit status 0
when the runs finished (survivors or not), 2 when the unmutated copy fails COMMAND or on a
usage error. Run on demand, not in CI: it runs COMMAND once per mutant.
"""

import argparse
import ast
import concurrent.futures
import copy
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import time

CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The operator each one becomes, and how it is written.
SWAPPED_COMPARISONS = {ast.Lt: ast.LtE, ast.LtE: ast.Lt, ast.Gt: ast.GtE, ast.GtE: ast.Gt,
                       ast.Eq: ast.NotEq, ast.NotEq: ast.Eq, ast.In: ast.NotIn,
                       ast.NotIn: ast.In, ast.Is: ast.IsNot, ast.IsNot: ast.Is}
OPERATOR_TEXT = {ast.Lt: "<", ast.LtE: "<=", ast.Gt: ">", ast.GtE: ">=", ast.Eq: "==",
                 ast.NotEq: "!=", ast.In: "in", ast.NotIn: "not in", ast.Is: "is",
                 ast.IsNot: "is not", ast.And: "and", ast.Or: "or"}
# Simple statements that a mutant replaces by pass. Imports, pass, global and nonlocal are
# left alone: their loss only shows as a NameError or changes nothing.
REMOVABLE = (ast.Expr, ast.Assign, ast.AugAssign, ast.AnnAssign, ast.Return, ast.Raise,
             ast.Delete, ast.Assert, ast.Break, ast.Continue)


class Mutant:
    """One change: the source span it replaces (1-based lines, 0-based columns, as ast gives
    them), the text that replaces it, and how a reader names it."""

    def __init__(self, node, text, description):
        self.start = (node.lineno, node.col_offset)
        self.end = (node.end_lineno, node.end_col_offset)
        self.text = text
        self.description = description

    @property
    def line(self):
        return self.start[0]

    def apply(self, source):
        """source with the span replaced; lines keep their numbers but in the span."""
        lines = source.splitlines(keepends=True)
        offsets = [0]
        for line in lines:
            offsets.append(offsets[-1] + len(line.encode("utf-8")))
        encoded = source.encode("utf-8")
        start = offsets[self.start[0] - 1] + self.start[1]
        end = offsets[self.end[0] - 1] + self.end[1]
        return (encoded[:start] + self.text.encode("utf-8") + encoded[end:]).decode("utf-8")


def short(node, width=50):
    """The node's code on one line, cut to width."""
    text = " ".join(ast.unparse(node).split())
    return text if len(text) <= width else text[:width - 3] + "..."


def docstrings(tree):
    """The string constants that are docstrings: never emptied."""
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, (ast.Module, ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
            body = node.body
            if (body and isinstance(body[0], ast.Expr) and isinstance(body[0].value, ast.Constant)
                    and isinstance(body[0].value.value, str)):
                found.add(id(body[0].value))
    return found


def inside_fstrings(tree):
    """Every node within an f-string: its parts are no source spans of their own to replace."""
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.JoinedStr):
            found.update(id(inner) for inner in ast.walk(node) if inner is not node)
    return found


def replaced(node, change):
    """A copy of node changed by change(copy), written as code in parentheses."""
    changed = copy.deepcopy(node)
    change(changed)
    return "(%s)" % ast.unparse(changed)


def expression_mutants(node):
    """The mutants of one expression node."""
    if isinstance(node, ast.Compare):
        for (index, operator) in enumerate(node.ops):
            swapped = SWAPPED_COMPARISONS.get(type(operator))
            if swapped is None:
                continue

            def swap(changed, index=index, swapped=swapped):
                changed.ops[index] = swapped()
            yield Mutant(node, replaced(node, swap), "'%s' -> '%s' in %s" % (
                    OPERATOR_TEXT[type(operator)], OPERATOR_TEXT[swapped], short(node)))
    elif isinstance(node, ast.BoolOp):
        other = ast.Or if isinstance(node.op, ast.And) else ast.And

        def swap_bool(changed):
            changed.op = other()
        yield Mutant(node, replaced(node, swap_bool), "'%s' -> '%s' in %s" % (
                OPERATOR_TEXT[type(node.op)], OPERATOR_TEXT[other], short(node)))
    elif isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.Not):
        yield Mutant(node, "(%s)" % ast.unparse(node.operand), "'not' removed in %s" % short(node))
    elif isinstance(node, ast.Constant):
        value = node.value
        if isinstance(value, bool):
            yield Mutant(node, repr(not value), "%r -> %r" % (value, not value))
        elif isinstance(value, (int, float)):
            for step in (1, -1):
                yield Mutant(node, repr(value + step), "%r -> %r" % (value, value + step))
        elif isinstance(value, (str, bytes)) and value:
            yield Mutant(node, repr(value[:0]), "%s emptied" % short(node, 40))


def mutants_of(source):
    """Every mutant of one module's source, in source order."""
    tree = ast.parse(source)
    skipped = docstrings(tree) | inside_fstrings(tree)
    found = []
    for node in ast.walk(tree):
        if id(node) in skipped or not hasattr(node, "lineno"):
            continue
        if isinstance(node, REMOVABLE) and id(getattr(node, "value", None)) not in skipped:
            found.append(Mutant(node, "pass", "statement removed: %s" % short(node)))
        elif isinstance(node, ast.expr):
            found.extend(expression_mutants(node))
    return sorted((m for m in found if compiles(m.apply(source))), key=lambda m: m.start)


def compiles(source):
    try:
        compile(source, "<mutant>", "exec")
    except (SyntaxError, ValueError):
        return False
    return True


def copy_checkout(destination):
    """The checkout's tracked and untracked files (not the ignored ones) under destination."""
    listing = subprocess.run(["git", "-C", CHECKOUT, "ls-files", "-z", "--cached", "--others",
                              "--exclude-standard"], check=True, stdout=subprocess.PIPE)
    for name in sorted(set(listing.stdout.decode("utf-8").split("\0")) - {""}):
        source = os.path.join(CHECKOUT, name)
        target = os.path.join(destination, name)
        if not os.path.lexists(source):  # deleted but not yet committed
            continue
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if os.path.islink(source):
            os.symlink(os.readlink(source), target)
        else:
            shutil.copy2(source, target)


def shadow_build(build, destination, copy_root):
    """A shadow of the build folder at destination: folders made, CTestTestfile.cmake
    rewritten from the checkout to copy_root, every other file linked."""
    for (folder, subfolders, files) in os.walk(build):
        relative = os.path.relpath(folder, build)
        if relative == ".":
            subfolders[:] = [s for s in subfolders if s != "Testing"]
        os.makedirs(os.path.join(destination, relative), exist_ok=True)
        for name in files:
            source = os.path.join(folder, name)
            target = os.path.join(destination, relative, name)
            if name == "CTestTestfile.cmake":
                with open(source, encoding="utf-8") as f:
                    text = f.read()
                with open(target, "w", encoding="utf-8") as f:
                    f.write(text.replace(build, destination).replace(CHECKOUT, copy_root))
            else:
                os.symlink(source, target)


class Slot:
    """One scratch copy of the checkout, where one mutant at a time runs."""

    # The process group of each command under way, ended when the run is interrupted.
    running = set()

    def __init__(self, scratch, index, builds):
        self.scratch = scratch
        self.root = os.path.join(scratch, "copy%d" % index)
        self.tmp = os.path.join(scratch, "tmp%d" % index)
        copy_checkout(self.root)
        for build in builds:
            relative = os.path.relpath(build, CHECKOUT)
            inside = not relative.startswith(os.pardir)
            destination = os.path.join(self.root, relative if inside else
                                       os.path.join("_build", os.path.basename(build)))
            shadow_build(build, destination, self.root)

    def run(self, command, timeout, path=None, text=None, output=subprocess.DEVNULL):
        """COMMAND's outcome in this copy, with path's text replaced by text for the run:
        "passed", "failed" or "timeout", and the seconds it took. output takes what it
        prints."""
        target = original = None
        if path is not None:
            target = os.path.join(self.root, path)
            with open(target, encoding="utf-8") as f:
                original = f.read()
            with open(target, "w", encoding="utf-8") as f:
                f.write(text)
        # Open to every user, as /tmp is: a test may run a step as another user there.
        os.makedirs(self.tmp, exist_ok=True)
        os.chmod(self.tmp, 0o1777)
        environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", TMPDIR=self.tmp)
        started = time.monotonic()
        process = subprocess.Popen(confined(self.scratch, command), cwd=self.root, env=environment,
                                   stdout=output, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL, start_new_session=True)
        Slot.running.add(process.pid)
        try:
            outcome = "passed" if process.wait(timeout=timeout) == 0 else "failed"
        except subprocess.TimeoutExpired:
            outcome = "timeout"
        finally:
            # The command's whole process group, which it leads: nothing of a mutant lingers.
            end_group(process.pid)
            process.wait()
            Slot.running.discard(process.pid)
            shutil.rmtree(self.tmp, ignore_errors=True)
            if target is not None:
                with open(target, "w", encoding="utf-8") as f:
                    f.write(original)
        return (outcome, time.monotonic() - started)


# The file systems a command may still write to: its scratch folder's, and these.
WRITABLE_MOUNTS = ("/proc", "/dev")


def confine(scratch, command):
    """Runs command with every mount but scratch and WRITABLE_MOUNTS read-only, in the mount
    namespace unshare made for this process (see confined())."""
    subprocess.run(["mount", "--bind", scratch, scratch], check=True)
    with open("/proc/self/mounts", encoding="utf-8") as f:
        # Targets are written with octal escapes for blanks and backslashes.
        targets = [line.split()[1].encode().decode("unicode_escape") for line in f]
    for target in targets:
        if any(target == top or target.startswith(top.rstrip("/") + "/")
               for top in (scratch,) + WRITABLE_MOUNTS):
            continue
        result = subprocess.run(["mount", "-o", "remount,bind,ro", target],
                                stderr=subprocess.PIPE)
        if result.returncode != 0 and os.access(target, os.W_OK):
            sys.exit("mutate.py: cannot make %s read-only: %s" % (
                    target, result.stderr.decode("utf-8", "replace").strip()))
    # The working folder was entered before scratch was mounted over itself: enter it again,
    # through the writable mount, or a relative path would meet the read-only one beneath.
    os.chdir(os.getcwd())
    os.execvp(command[0], command)


def confined(scratch, command):
    """command as run in a mount namespace of its own, through confine()."""
    namespace = ["unshare", "--mount", "--propagation", "private"]
    if os.geteuid() != 0:
        namespace[1:1] = ["--user", "--map-root-user"]
    return namespace + [sys.executable, os.path.abspath(__file__), "--confined", scratch,
                        "--"] + command


def interrupted(number, frame):
    """SIGTERM and SIGHUP end the run as Ctrl-C does (a background job ignores SIGINT)."""
    raise KeyboardInterrupt


def end_group(pid):
    try:
        os.killpg(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def main(argv):
    if argv[1:2] == ["--confined"]:
        return confine(argv[2], argv[4:])
    parser = argparse.ArgumentParser(prog="mutate.py", description=__doc__.split("\n")[0])
    parser.add_argument("--jobs", type=int, default=1, help="mutants run at once (default 1)")
    parser.add_argument("--timeout", type=float,
                        help="seconds a mutant may run (default: 3 times the unmutated run "
                             "and 10 s more)")
    parser.add_argument("--build", action="append", default=[], metavar="DIR",
                        help="a build folder the command reads, shadowed into each copy")
    parser.add_argument("--lines", metavar="FIRST-LAST",
                        help="only the mutants that begin on these lines")
    parser.add_argument("--list", action="store_true", help="list the mutants, run nothing")
    parser.add_argument("files", nargs="+", metavar="FILE")
    if "--" not in argv:
        parser.error("no COMMAND: give it after --")
    split = argv.index("--")
    options = parser.parse_args(argv[1:split])
    command = argv[split + 1:]
    if not command or options.jobs < 1:
        parser.error("COMMAND is empty" if not command else "--jobs must be 1 or more")

    (first_line, last_line) = (1, float("inf"))
    if options.lines:
        try:
            (first_line, last_line) = (int(n) for n in options.lines.split("-"))
        except ValueError:
            parser.error("--lines takes FIRST-LAST, not %s" % options.lines)
    modules = []
    for name in options.files:
        path = os.path.relpath(os.path.abspath(name), CHECKOUT)
        if path.startswith(os.pardir) or not path.endswith(".py"):
            parser.error("%s: not a Python file of the checkout" % name)
        with open(os.path.join(CHECKOUT, path), encoding="utf-8") as f:
            source = f.read()
        modules.append((path, source, [m for m in mutants_of(source)
                                       if first_line <= m.line <= last_line]))
    if options.list:
        for (path, _, mutants) in modules:
            for mutant in mutants:
                print("%s:%d: %s" % (path, mutant.line, mutant.description))
        return 0
    builds = [os.path.abspath(os.path.join(CHECKOUT, b)) for b in options.build]
    for build in builds:
        if not os.path.isdir(build):
            parser.error("%s: no such build folder" % build)

    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, interrupted)
    scratch = tempfile.mkdtemp(prefix="mutate-")
    os.chmod(scratch, 0o755)
    try:
        slots = queue.Queue()
        for index in range(options.jobs):
            slots.put(Slot(scratch, index, builds))
        first = slots.get()
        with tempfile.TemporaryFile() as output:
            (outcome, seconds) = first.run(command, None, output=output)
            output.seek(0)
            printed = output.read().decode("utf-8", "replace")
        slots.put(first)
        if outcome != "passed":
            print("%s\nmutate.py: the command fails on the unmutated copy: %s" % (
                    printed[-4000:], " ".join(command)), file=sys.stderr)
            return 2
        timeout = options.timeout or 3 * seconds + 10
        total = sum(len(m) for (_, _, m) in modules)
        print("mutate.py: %d mutants, the unmutated run %.1f s, limit %.0f s each" % (
                total, seconds, timeout), file=sys.stderr)

        def run(path, source, mutant):
            slot = slots.get()
            try:
                return slot.run(command, timeout, path, mutant.apply(source))[0]
            finally:
                slots.put(slot)

        results = {}
        pool = concurrent.futures.ThreadPoolExecutor(options.jobs)
        futures = {pool.submit(run, path, source, mutant): (path, mutant)
                   for (path, source, mutants) in modules for mutant in mutants}
        try:
            for (done, future) in enumerate(concurrent.futures.as_completed(futures), 1):
                results[futures[future]] = future.result()
                if done % 25 == 0 or done == total:
                    print("mutate.py: %d of %d run" % (done, total), file=sys.stderr)
        except KeyboardInterrupt:
            # Interrupted: no further mutant starts, and the commands under way end now.
            pool.shutdown(wait=False, cancel_futures=True)
            for pid in list(Slot.running):
                end_group(pid)
            pool.shutdown(wait=True)
            print("mutate.py: interrupted", file=sys.stderr)
            return 130
        pool.shutdown()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    for (path, _, mutants) in modules:
        for mutant in mutants:
            if results[(path, mutant)] == "passed":
                print("%s:%d: survived: %s" % (path, mutant.line, mutant.description))
    for (path, _, mutants) in modules:
        outcomes = [results[(path, m)] for m in mutants]
        killed = len(outcomes) - outcomes.count("passed")
        print("%s: %d of %d mutants killed (%.0f %%), %d by the time limit" % (
                path, killed, len(outcomes), 100.0 * killed / len(outcomes) if outcomes else 100,
                outcomes.count("timeout")))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
