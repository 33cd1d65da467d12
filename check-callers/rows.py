# SPDX-License-Identifier: Apache-2.0
"""Runs a table of test rows, each in a folder of its own that it leaves removed: a row passes,
fails (AssertionError, or any other exception, with its traceback) or is skipped (Skip)."""

import traceback

from zorcam_callers.image_files import remove  # the one removal: of the rows' folders too


class Skip(Exception):
    """The row cannot run here; the message names what it needs."""


def run(rows, start, finish):
    """(passed, failed, skipped) over rows [(name, function)]: start(name) makes the row's
    folder and the argument its function takes; finish(name) runs after it, whatever it did."""
    (passed, failed, skipped) = (0, 0, 0)
    for (name, function) in rows:
        try:
            function(start(name))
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
            finish(name)
    return (passed, failed, skipped)


def arguments(argv):
    """(the rows --only=ROW names, the other arguments) of a table's command line."""
    only = [a[len("--only="):] for a in argv[1:] if a.startswith("--only=")]
    return (only, [a for a in argv if not a.startswith("--only=")])


def run_table(title, table, only, start, finish, work):
    """Runs the rows of table that only names (all without it), removes work and prints the
    closing count: the exit status, 1 when a row failed or none was chosen."""
    chosen = [(n, f) for (n, f) in table if not only or n in only]
    (passed, failed, _) = run(chosen, start, finish)
    remove(work)
    print("%s: %d passed, %d failed" % (title, passed, failed))
    return 1 if failed or not chosen else 0
