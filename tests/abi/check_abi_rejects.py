#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Shows that check_abi.py can fail: it must reject FIXTURE, a library that breaks its rules
(exports, SONAME, NEEDED and imports outside the contract, writable data, a constructor, a
text relocation, an executable stack, an empty RUNPATH entry; 4 KB segments, lazy binding and
functions without landing instructions where the options ask for more), with exit status 1
and a finding for each.

    check_abi_rejects.py [--min-load-align BYTES] [--bind-now] [--branch-protection]
                         FIXTURE CONTRACT BASELINE
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
EXPECTED = ["FAIL: missing export: ", "FAIL: unexpected export: ", "FAIL: SONAME is ",
            "FAIL: first NEEDED is ", "FAIL: imports none of: ",
            "FAIL: unexpected strong import: getenv", "FAIL: unexpected weak import: fixtureHook",
            "FAIL: .data holds", "FAIL: .init_array holds", "has an empty entry",
            "has text relocations", "the stack is executable"]
# What each option adds to the check, and the finding the fixture must then give.
OPTION_FINDINGS = {"--min-load-align": "LOAD segment is aligned to",
                   "--bind-now": "not bound now",
                   "--branch-protection": "not a landing instruction"}


def main(argv):
    arguments, expected = argv[1:], list(EXPECTED)
    options = arguments[:-3]
    expected += [finding for (option, finding) in OPTION_FINDINGS.items() if option in options]
    result = subprocess.run([sys.executable, os.path.join(HERE, "check_abi.py")] + arguments,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = result.stdout.decode("utf-8", "replace")
    problems = [] if result.returncode == 1 else ["exit status %d, want 1" % result.returncode]
    problems += ["no '%s'" % finding for finding in expected if finding not in output]
    if problems:
        print("FAIL: the check did not reject the fixture as it must: %s" % "; ".join(problems))
        print(output)
        return 1
    print("rejected, with each of: %s" % "; ".join(expected))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
