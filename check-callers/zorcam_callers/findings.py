# SPDX-License-Identifier: Apache-2.0
"""Findings: what the checks found, as records, and the exit status they make together.

A finding's kind names the rule (see the manual's table); its severity says what it does to
the answer: a failure (the library or a caller would not load or bind: exit 1), incomplete
(the answer depends on something not seen: exit 2 without a failure), a warning (loads, but
something breaks later), or a note.
"""

import dataclasses
import typing

FAILURE, INCOMPLETE, WARNING, NOTE = "failure", "incomplete", "warning", "note"
SEVERITIES = (FAILURE, INCOMPLETE, WARNING, NOTE)


@dataclasses.dataclass
class Finding:
    kind: str
    severity: str
    file: typing.Optional[str] = None  # the file it is about, as found under the PATHs
    symbol: typing.Optional[str] = None  # mangled, as the dynamic symbol table has it
    version: typing.Optional[str] = None
    library: typing.Optional[str] = None  # the other library it names
    bound_with_copy: typing.Optional[str] = None  # the library the symbol binds from, today
    bound_with_library: typing.Optional[str] = None  # and with the replacement in place
    through: typing.Optional[str] = None  # the library that brings the replacement in
    message: typing.Optional[str] = None  # the loader's own message for it
    replacement: typing.Optional[str] = None  # under an update, the changed file it is about
    details: dict = dataclasses.field(default_factory=dict)


def exit_status(findings):
    """1 on a failure, else 2 when the answer is incomplete, else 0."""
    severities = {f.severity for f in findings}
    if FAILURE in severities:
        return 1
    return 2 if INCOMPLETE in severities else 0


def counts(findings):
    return {severity: sum(f.severity == severity for f in findings) for severity in SEVERITIES}
