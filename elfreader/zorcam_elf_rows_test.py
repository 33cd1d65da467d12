#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Checks the table runner, zorcam_elf/rows.py, which runs every table of the project: what
--only picks (a row with all its cases, one case, a name that is neither), that each case runs
in a folder of its own and is reported by its name, and that each table's command line
(check-callers/check_callers_test.py, elfreader/zorcam_elf_test.py,
tests/abi/check_abi_rejects.py, and the check-callers image, super image and update tables)
lists its cases and refuses an unknown one. Plain checks, not a table: the runner under test
runs none of them.

    zorcam_elf_rows_test.py
"""

import contextlib
import io
import os
import subprocess
import sys

from zorcam_elf import rows

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
# Each table's script and one of its cases.
TABLES = [
    (os.path.join(TOP, "check-callers", "check_callers_test.py"),
     "loader_reads_library[e_shentsize 0]"),
    (os.path.join(HERE, "zorcam_elf_test.py"), "damaged_copies_refused[an ELF class of 3]"),
    (os.path.join(TOP, "tests", "abi", "check_abi_rejects.py"), "shipped[SONAME cut short]"),
    (os.path.join(TOP, "check-callers", "images_test.py"), "progress line[off]"),
    (os.path.join(TOP, "check-callers", "super_image_test.py"), "view_reads[at the end]"),
    (os.path.join(TOP, "check-callers", "update_test.py"), "whole_needs_its_folder[odm]"),
]


def sample_table(ran):
    """A row without cases that passes, one of three cases (the second fails, the third is
    skipped), each appending what it ran to ran."""
    def plain(folder):
        ran.append(("plain", folder))

    def cased(folder, case):
        ran.append((case[0], folder))
        if case[0] == "fails":
            raise AssertionError("as it must")
        if case[0] == "skipped":
            raise rows.Skip("needs nothing here")

    return [("plain", plain),
            rows.Row("cased", cased, [("passes",), ("fails",), ("skipped",)])]


def run(only):
    """(ran, finished, output, counts) of a run of the sample table with only."""
    (ran, finished) = ([], [])
    output = io.StringIO()
    with contextlib.redirect_stdout(output):
        counts = rows.run(sample_table(ran), lambda key: key, finished.append, only)
    return (ran, finished, output.getvalue().splitlines(), counts)


def problems():
    found = []

    def want(what, got, wanted):
        if got != wanted:
            found.append("%s: %r, want %r" % (what, got, wanted))

    (ran, finished, lines, counts) = run([])
    want("every row and case, in folders of their own", ran,
         [("plain", "plain"), ("passes", "cased.0"), ("fails", "cased.1"),
          ("skipped", "cased.2")])
    want("finish after each", finished, ["plain", "cased.0", "cased.1", "cased.2"])
    want("the report, a line each by its name", lines,
         ["ok: plain", "ok: cased[passes]", "FAIL: cased[fails]: as it must",
          "skipped: cased[skipped]: needs nothing here"])
    want("the counts", counts, (2, 1, 1))
    want("one case alone", [r for (r, _) in run(["cased[fails]"])[0]], ["fails"])
    want("a row whole", [r for (r, _) in run(["cased"])[0]], ["passes", "fails", "skipped"])
    want("a row whole and one of its cases", [r for (r, _) in run(["cased[fails]", "cased"])[0]],
         ["passes", "fails", "skipped"])
    want("a row without cases", [r for (r, _) in run(["plain"])[0]], ["plain"])
    for (name, close) in (("cased[fail]", "cased[fails]"), ("case", "cased"),
                          ("cased[nothing like it]", "cased[passes]")):
        try:
            run([name])
            found.append("%s: runs" % name)
        except rows.Usage as error:
            if repr(close) not in repr(str(error).split("closest: ")[-1].split(", ")):
                found.append("%s: %s, naming not %s" % (name, error, close))
    want("--only NAME and --only=NAME", rows.options(["t", "--only", "a[b c]", "--only=d", "x"]),
         (["a[b c]", "d"], False, ["t", "x"]))
    want("--list", rows.options(["t", "--list"])[1], True)
    want("the names", rows.names(sample_table([])),
         ["plain", "cased", "cased[passes]", "cased[fails]", "cased[skipped]"])
    for (script, case) in TABLES:
        listed = subprocess.run([sys.executable, script, "--list"], capture_output=True,
                                text=True)
        if listed.returncode != 0 or case not in listed.stdout.splitlines():
            found.append("%s --list: exit %d, no %s\n%s" % (
                    os.path.basename(script), listed.returncode, case, listed.stderr))
        wrong = case[:-2] + "]"
        refused = subprocess.run([sys.executable, script, "--only", wrong],
                                 capture_output=True, text=True)
        if refused.returncode != 2 or case not in refused.stdout + refused.stderr:
            found.append("%s --only %r: exit %d, not 2 naming %s\n%s%s" % (
                    os.path.basename(script), wrong, refused.returncode, case,
                    refused.stdout, refused.stderr))
    return found


def main():
    found = problems()
    for problem in found:
        print("FAIL: " + problem)
    print("zorcam_elf_rows: %d problems" % len(found))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
