# SPDX-License-Identifier: Apache-2.0
"""Runs a table of test rows, each in a folder of its own that it leaves removed: a row passes,
fails (AssertionError, or any other exception, with its traceback) or is skipped (Skip)."""

import subprocess
import traceback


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


def remove(folder):
    """rm -rf: shutil.rmtree recurses, which a deep tree exhausts."""
    subprocess.run(["rm", "-rf", folder], check=True)
