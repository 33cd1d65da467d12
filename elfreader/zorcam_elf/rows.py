# SPDX-License-Identifier: Apache-2.0
"""Runs a table of test rows, the one runner of the project's tables: a row is a function and,
for a row that is a table of cases itself, its cases, each run and reported on its own under
the name ROW[CASE]. Each row (each case) gets a folder of its own, removed after it; it passes,
fails (AssertionError, or any other exception, with its traceback) or is skipped (Skip).

    table = []
    @rows.row(table, "loader_reads_library", cases=LOADER_READS)   # case names: LOADER_READS[i][0]
    def _(context, case): ...

On a table's command line (options(), command_line()): --only NAME (repeatable) runs the row
NAME, all its cases, or with NAME ROW[CASE] that case alone; a name that is neither is a usage
error that lists the names closest to it. --list prints every row and every case, one name a
line.
"""

import difflib
import subprocess
import traceback


class Skip(Exception):
    """The row cannot run here; the message names what it needs."""


class Usage(Exception):
    """A name --only gives is no row or case of the table."""


class Row:
    """A row: function(context), or with cases function(context, case) for each case, named
    title(case) (by default its first item). cases may be a function giving them."""

    def __init__(self, name, function, cases=None, title=lambda case: case[0]):
        (self.name, self.function, self._cases, self.title) = (name, function, cases, title)

    def cases(self):
        """[(case name, case)], or None for a row without cases."""
        if self._cases is None:
            return None
        cases = self._cases() if callable(self._cases) else self._cases
        named = [(str(self.title(case)), case) for case in cases]
        names = [name for (name, _) in named]
        twice = sorted({name for name in names if names.count(name) > 1})
        if twice:
            raise ValueError("%s: cases named alike: %s" % (self.name, ", ".join(twice)))
        return named


def row(table, name, cases=None, title=lambda case: case[0]):
    """A decorator that adds its function to table as the Row name."""
    def register(function):
        table.append(Row(name, function, cases, title))
        return function
    return register


def _rows(table):
    """The table's Rows: a (name, function) pair is a row without cases."""
    return [r if isinstance(r, Row) else Row(*r) for r in table]


def case_name(row_name, case):
    return "%s[%s]" % (row_name, case)


def names(table):
    """Every name --only takes: each row, then each of its cases."""
    found = []
    for r in _rows(table):
        found.append(r.name)
        found += [case_name(r.name, case) for (case, _) in r.cases() or []]
    return found


def split_name(name):
    """(row, case) of ROW[CASE]; (name, None) for a row's name."""
    if name.endswith("]") and "[" in name:
        (row_name, _, case) = name[:-1].partition("[")
        return (row_name, case)
    return (name, None)


def chosen(table, only):
    """[(Row, its chosen [(case name, case)] or None)] in the table's order: every row and
    case without only, else those only names. Raises Usage for a name that is neither."""
    table = _rows(table)
    by_name = {r.name: r for r in table}
    (wanted, unknown) = ({}, [])
    for name in only:
        (row_name, case) = split_name(name)
        r = by_name.get(row_name)
        if r is None or case is not None and case not in dict(r.cases() or []):
            unknown.append(name)
        elif case is None:
            wanted[row_name] = None
        elif wanted.get(row_name, ()) is not None:
            wanted.setdefault(row_name, set()).add(case)
    if unknown:
        everything = names(table)
        lines = []
        for name in unknown:
            (row_name, _) = split_name(name)
            close = difflib.get_close_matches(name, everything, n=6, cutoff=0.5)
            if row_name in by_name:
                close += [n for n in everything if n.startswith(row_name + "[")
                          and n not in close][:6 - len(close)]
            lines.append("no row or case %r%s" % (name, "; the closest: " + ", ".join(close)
                                                   if close else " (--list names them all)"))
        raise Usage("; ".join(lines))
    picked = []
    for r in table:
        if only and r.name not in wanted:
            continue
        cases = r.cases()
        if cases is not None and wanted.get(r.name) is not None:
            cases = [(n, c) for (n, c) in cases if n in wanted[r.name]]
        picked.append((r, cases))
    return picked


def run(table, start, finish, only=()):
    """(passed, failed, skipped), counted in cases, over the rows and cases of table that only
    names (chosen()): start(key) makes the folder of one (key: the row's name, with its case's
    number for a case) and returns the argument its function takes; finish(key) runs after
    it, whatever it did. Each is reported on a line of its own, by its name."""
    (passed, failed, skipped) = (0, 0, 0)
    for (r, cases) in chosen(table, only):
        runs = [(r.name, r.name, ())] if cases is None else [
                ("%s.%d" % (r.name, index), case_name(r.name, case), (value,))
                for (index, (case, value)) in enumerate(cases)]
        for (key, name, case) in runs:
            try:
                r.function(start(key), *case)
            except Skip as reason:
                skipped += 1
                print("skipped: %s: %s" % (name, reason))
            except AssertionError as error:
                failed += 1
                print("FAIL: %s: %s" % (name, error))
            except Exception:  # a row that breaks is a failure, with its traceback
                failed += 1
                print("FAIL: %s: the row broke:\n%s" % (name, traceback.format_exc()))
            else:
                passed += 1
                print("ok: %s" % name)
            finally:
                finish(key)
    return (passed, failed, skipped)


def remove(folder):
    """rm -rf: shutil.rmtree recurses, which a deep tree exhausts."""
    subprocess.run(["rm", "-rf", folder], check=True)


def options(argv):
    """(the names --only gives, whether --list is given, the other arguments) of a table's
    command line argv (the program's name included); --only NAME or --only=NAME."""
    (only, listed, rest) = ([], False, [])
    arguments = iter(argv)
    for argument in arguments:
        if argument == "--only":
            only.append(next(arguments, ""))
        elif argument.startswith("--only="):
            only.append(argument[len("--only="):])
        elif argument == "--list":
            listed = True
        else:
            rest.append(argument)
    return (only, listed, rest)


def command_line(title, table, argv):
    """(the names --only gives, the other arguments, None) of a table's command line, or
    (None, None, exit status) when it is answered already: --list prints every name (0); a
    name that is no row or case is a usage error naming the closest (2), before any work."""
    (only, listed, rest) = options(argv)
    if listed:
        print("\n".join(names(table)))
        return (None, None, 0)
    try:
        chosen(table, only)
    except Usage as error:
        print("%s: %s" % (title, error))
        return (None, None, 2)
    return (only, rest, None)


def run_table(title, table, only, start, finish, work):
    """Runs the rows and cases of table that only names (all without it), removes work and
    prints the closing count: the exit status, 1 when one failed or none ran, 2 for a name
    that is no row or case."""
    try:
        (passed, failed, skipped) = run(table, start, finish, only)
    except Usage as error:
        print("%s: %s" % (title, error))
        return 2
    finally:
        remove(work)
    print("%s: %d passed, %d failed" % (title, passed, failed))
    return 1 if failed or not passed + failed + skipped else 0
