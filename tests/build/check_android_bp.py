#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Android.bp builds the library as the CMake build does: reads its Blueprint text and checks
the libzorcam_custom.logmanager module, then shows the check fails on copies of the text with
one property loosened (CASES).

    check_android_bp.py ANDROID_BP EXPORT_MAP STACK_BOUND

EXPORT_MAP is the version script the CMake build links with; STACK_BOUND its frame bound in
bytes. Exit status 0 when the module holds and every loosened copy is refused, 1 otherwise.
"""

import os
import re
import sys

MODULE = "libzorcam_custom.logmanager"
# Blueprint's tokens: comments, strings (quoted with Go's escapes, or raw in backquotes),
# numbers, names and punctuation.
TOKEN = re.compile(r'\s+|//[^\n]*|/\*.*?\*/|(?P<string>"(?:[^"\\\n]|\\.)*"|`[^`]*`)'
                   r'|(?P<number>-?\d+)|(?P<name>[A-Za-z_][A-Za-z0-9_]*)|(?P<punct>[{}\[\](),:=+])',
                   re.S)


def tokens(text):
    """(kind, value) of each token of Blueprint text; ValueError on a character outside them."""
    (found, at) = ([], 0)
    while at < len(text):
        match = TOKEN.match(text, at)
        if match is None:
            raise ValueError("Android.bp: cannot read at offset %d: %r" % (at, text[at:at + 20]))
        kind = match.lastgroup
        if kind == "string":
            raw = match.group(kind)
            value = raw[1:-1] if raw[0] == "`" else raw[1:-1].encode().decode("unicode_escape")
            found.append(("string", value))
        elif kind:
            found.append((kind, match.group(kind)))
        at = match.end()
    return found


class Parser:
    """Modules and assignments of one Blueprint file; values as Python values, a variable's
    name as the value assigned to it."""

    def __init__(self, text):
        (self.tokens, self.at, self.variables) = (tokens(text), 0, {})

    def take(self, want=None):
        if self.at >= len(self.tokens):
            raise ValueError("Android.bp: ends early")
        token = self.tokens[self.at]
        if want is not None and token[1] != want:
            raise ValueError("Android.bp: %r where %r belongs" % (token[1], want))
        self.at += 1
        return token

    def peek(self):
        return self.tokens[self.at][1] if self.at < len(self.tokens) else None

    def value(self):
        (kind, text) = self.take()
        if kind == "string":
            result = text
        elif kind == "number":
            result = int(text)
        elif text in ("true", "false"):
            result = text == "true"
        elif kind == "name":
            result = self.variables[text]
        elif text == "[":
            result = []
            while self.peek() != "]":
                result.append(self.value())
                if self.peek() == ",":
                    self.take()
            self.take("]")
        elif text == "{":
            result = self.properties()
        else:
            raise ValueError("Android.bp: %r is no value" % text)
        if self.peek() == "+":
            self.take()
            result = result + self.value()
        return result

    def properties(self):
        """A map's or a module's properties, after its opening brace."""
        result = {}
        while self.peek() != "}":
            (_, name) = self.take()
            self.take(":")
            result[name] = self.value()
            if self.peek() == ",":
                self.take()
        self.take("}")
        return result

    def modules(self):
        """[(type, properties)] in file order."""
        found = []
        while self.peek() is not None:
            (_, name) = self.take()
            if self.peek() in ("=", "+"):
                plus = self.take()[1] == "+"
                if plus:
                    self.take("=")
                value = self.value()
                self.variables[name] = self.variables[name] + value if plus else value
            else:
                self.take("{")
                found.append((name, self.properties()))
        return found


def findings(text, folder, export_map, stack_bound):
    """What the library's module lacks of the CMake build's recipe, as lines: export_map is
    the version script's path from folder, Android.bp's own."""
    try:
        modules = Parser(text).modules()
    except (ValueError, KeyError) as error:
        return ["cannot read Android.bp: %s" % error]
    libraries = [p for (kind, p) in modules if kind == "cc_library_shared" and
                 p.get("name") == MODULE]
    if len(libraries) != 1:
        return ["%d cc_library_shared modules named %s, want 1" % (len(libraries), MODULE)]
    library = libraries[0]
    defaults = {p.get("name"): p for (kind, p) in modules if kind == "cc_defaults"}
    cflags = [f for name in library.get("defaults", []) for f in
              defaults.get(name, {}).get("cflags", [])] + library.get("cflags", [])
    wanted = [
        # No start files: no constructors, no writable data, no weak imports of theirs.
        ("nocrt", True, library.get("nocrt")),
        # No C++ library, no RTTI: it loads beside any runtime.
        ("stl", "none", library.get("stl")),
        ("rtti", False, library.get("rtti")),
        # The same export list as the CMake build, every name defined.
        ("version_script", export_map, library.get("version_script")),
        ("first of shared_libs", "libzorcam.debugwrapper", (library.get("shared_libs") or
                                                            [None])[0]),
    ]
    found = ["%s is %r, want %r" % (name, have, want) for (name, want, have) in wanted
             if have != want]
    if not os.path.isfile(os.path.join(folder, library.get("version_script") or "")):
        found.append("version_script names no file beside Android.bp")
    flags = [("ldflags", "-Wl,--no-undefined-version", library.get("ldflags", []))] + [
            ("cflags", flag, cflags) for flag in (
                "-Wframe-larger-than=%d" % stack_bound, "-Werror=frame-larger-than",
                "-fvisibility=hidden", "-fno-builtin-memset", "-Wall", "-Wextra", "-Werror")]
    found += ["%s lacks %s" % (name, flag) for (name, flag, have) in flags if flag not in have]
    # Only the one bound: a later, larger one would win.
    found += ["cflags also bound the frame at %s" % f[len("-Wframe-larger-than="):]
              for f in cflags if f.startswith("-Wframe-larger-than=")
              and f != "-Wframe-larger-than=%d" % stack_bound]
    return found


# (what is loosened, text replaced, its replacement, the finding it must give): each a copy of
# Android.bp with one property of the library's module loosened.
CASES = [
    ("start files linked", "nocrt: true,", "nocrt: false,", "nocrt is False, want True"),
    ("start files by default", "    nocrt: true,\n", "", "nocrt is None, want True"),
    ("a C++ library", 'stl: "none",', 'stl: "libc++_static",', "stl is 'libc++_static'"),
    ("RTTI", "rtti: false,", "rtti: true,", "rtti is True, want False"),
    ("another export list", 'version_script: "logmanager/', 'version_script: "tests/abi/',
     "version_script is 'tests/abi/"),
    ("no export list", '    version_script: "logmanager/libzorcam_custom.logmanager.map.txt",\n',
     "", "version_script is None"),
    ("a map name unchecked", '"-Wl,--no-undefined-version"', '"-Wl,--undefined-version"',
     "ldflags lacks -Wl,--no-undefined-version"),
    ("a larger frame", '"-Wframe-larger-than=1152"', '"-Wframe-larger-than=4096"',
     "cflags lacks -Wframe-larger-than=1152"),
    ("the frame a warning", '        "-Werror=frame-larger-than",\n', "",
     "cflags lacks -Werror=frame-larger-than"),
    ("a second, larger bound", '"-Werror=frame-larger-than",',
     '"-Werror=frame-larger-than", "-Wframe-larger-than=65536",',
     "cflags also bound the frame at 65536"),
    ("warnings not errors", '        "-Werror",\n', "", "cflags lacks -Werror"),
    ("visible by default", '        "-fvisibility=hidden",\n', "", "cflags lacks -fvisibility"),
    ("the sink's library not first", 'shared_libs: ["libzorcam.debugwrapper"],',
     'shared_libs: ["liblog", "libzorcam.debugwrapper"],', "first of shared_libs is 'liblog'"),
    ("the module renamed", 'name: "libzorcam_custom.logmanager",', 'name: "libzorcam_other",',
     "0 cc_library_shared modules named"),
]


def main(argv):
    (android_bp, export_map, stack_bound) = (argv[1], argv[2], int(argv[3]))
    with open(android_bp, encoding="utf-8") as f:
        text = f.read()
    folder = os.path.dirname(os.path.abspath(android_bp))
    map_path = os.path.relpath(export_map, folder)
    failures = ["FAIL: Android.bp: %s" % line
                for line in findings(text, folder, map_path, stack_bound)]
    for (loosened, old, new, finding) in CASES:
        if text.count(old) != 1:
            failures.append("FAIL: %s: Android.bp holds %r %d times, want once" % (
                    loosened, old, text.count(old)))
            continue
        lines = findings(text.replace(old, new), folder, map_path, stack_bound)
        if not any(line.startswith(finding) for line in lines):
            failures.append("FAIL: %s: no finding '%s' (found: %s)" % (
                    loosened, finding, "; ".join(lines) or "none"))
    for line in failures:
        print(line)
    if failures:
        return 1
    print("Android.bp builds %s as the CMake build does; %d loosened copies refused" % (
            MODULE, len(CASES)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
