# SPDX-License-Identifier: Apache-2.0
"""Symbol names: which are this library's namespace's, the function a name gives, readable forms."""

import os
import re
import shutil
import subprocess
import sys

# A mangled name of an entity of namespace ZIZuz: after the special-name prefixes (vtables,
# VTTs, typeinfo and its name, construction vtables, thunks, guard variables, reference
# temporaries, TLS wrappers, transaction clones, local entities), a nested name whose first
# component is the namespace.
_CALL_OFFSET = r"(?:hn?\d+_|vn?\d+_n?\d+_)"
NAMESPACE = re.compile(r"_Z(?:T[VTISWHC]|T%s|Tc%s{2}|GV|GR|GTt|Z)*N[rVKRO]*5ZIZuz" % (
        _CALL_OFFSET, _CALL_OFFSET))


def in_namespace(name):
    return NAMESPACE.match(name) is not None


def function_name(symbol):
    """The qualified name a symbol gives a function, without its parameter types: a C name as
    it stands, `a::b` for a mangled plain or nested name; None for other mangled names."""
    if not symbol.startswith("_Z"):
        return symbol
    at = 2 + (symbol[2:3] == "L")  # internal linkage
    nested = symbol[at:at + 1] == "N"
    if nested:
        at += 1
        while symbol[at:at + 1] in ("r", "V", "K", "R", "O"):
            at += 1
    parts = []
    while at < len(symbol) and symbol[at].isdigit():
        digits = re.match(r"\d+", symbol[at:]).group()
        at += len(digits)
        parts.append(symbol[at:at + int(digits)])
        at += int(digits)
        if not nested:
            break
    if not parts or (nested and symbol[at:at + 1] != "E"):
        return None
    return "::".join(parts)


def on_device(path, roots):
    """The path on the device (`/vendor/lib64/libfoo.so`) of a file under one of the folders
    roots, each laid out as an image root; any other path (or None) as it is."""
    if path is None:
        return None
    absolute = os.path.abspath(path)
    for root in roots:
        prefix = os.path.abspath(root) + os.sep
        if absolute.startswith(prefix):
            return "/" + absolute[len(prefix):]
    return path


def shown(text):
    """text as the terminal can print it on one line: bytes invalid in the locale and control
    characters (a line end in a file name) escaped."""
    encoding = sys.stdout.encoding or "utf-8"
    text = os.fsencode(text).decode(encoding, "backslashreplace")
    return "".join(c if c.isprintable() or c == " " else "\\x%02x" % ord(c) if ord(c) < 0x100
                   else c.encode("unicode_escape").decode("ascii") for c in text)


def json_safe(value):
    """value with every string valid Unicode: the bytes of a name that is not UTF-8 (held as
    lone surrogates) escaped, as shown() escapes them."""
    if isinstance(value, str):
        return value.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    if isinstance(value, dict):
        return {json_safe(k): json_safe(v) for (k, v) in value.items()}
    if isinstance(value, (list, tuple)):
        return [json_safe(v) for v in value]
    return value


def demangle(names):
    """{mangled name: readable name} from one c++filt run; {} where c++filt is not installed."""
    wanted = sorted({n for n in names if n and n.startswith("_Z") and n.isprintable()
                     and " " not in n})
    program = shutil.which("c++filt")
    if not program or not wanted:
        return {}
    try:
        result = subprocess.run([program], input="\n".join(wanted).encode("utf-8",
                                                                          "surrogateescape"),
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
    except (OSError, subprocess.CalledProcessError):
        return {}
    lines = result.stdout.decode("utf-8", "surrogateescape").split("\n")
    return {name: readable for (name, readable) in zip(wanted, lines)
            if readable and readable != name}
