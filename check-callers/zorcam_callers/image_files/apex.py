# SPDX-License-Identifier: Apache-2.0
"""APEX packages (.apex, .capex): zips whose apex_payload.img is an ext4 or EROFS image."""

import contextlib
import json
import os
import re
import shutil
import zipfile
import zlib

from .common import ImageError, allocated, size_text
from ..names import shown

MAX_MANIFEST = 1 << 20  # an APEX manifest is a few hundred bytes; it is read into memory


def protobuf_fields(data):
    """{field number: first value} of a protocol buffer message; ValueError if malformed."""
    def varint(at):
        (value, shift) = (0, 0)
        while True:
            if at >= len(data) or shift > 63:
                raise ValueError("a truncated varint")
            value |= (data[at] & 0x7F) << shift
            (at, shift) = (at + 1, shift + 7)
            if not data[at - 1] & 0x80:
                return (value, at)
    (fields, at) = ({}, 0)
    while at < len(data):
        (key, at) = varint(at)
        (number, wire) = (key >> 3, key & 7)
        if wire == 0:
            (value, at) = varint(at)
        elif wire in (1, 5):
            width = 8 if wire == 1 else 4
            (value, at) = (data[at:at + width], at + width)
        elif wire == 2:
            (length, at) = varint(at)
            (value, at) = (data[at:at + length], at + length)
        else:
            raise ValueError("wire type %d" % wire)
        if at > len(data):
            raise ValueError("a truncated field")
        fields.setdefault(number, value)
    return fields


# What a damaged zip raises: bad headers or CRC, bad deflate data, a member past the end.
ZIP_ERRORS = (zipfile.BadZipFile, zipfile.LargeZipFile, zlib.error, EOFError, OSError,
              NotImplementedError, RuntimeError, ValueError)


class Apex:
    """One .apex or .capex file found in an image: its package name and version from the
    manifest (or from its file name), and its payload, written out on demand. An .apex is
    read in place; a .capex's original_apex is written out first (and planned)."""

    def __init__(self, image, device_path, source, work, budget):
        (self.image, self.label) = (image, shown(image))
        (self.device_path, self.source, self.budget) = (device_path, source, budget)
        self.work = work
        self.compressed = device_path.endswith(".capex")
        self.version = -1
        base = os.path.basename(device_path)
        self.name = re.sub(r"@[^@]*$", "", base[:base.rindex(".")])
        with self.zip_errors():
            if self.compressed:
                with zipfile.ZipFile(source) as outer:
                    self.source = os.path.join(work, "original.apex")
                    self.write_member(outer, "original_apex", self.source)
            with zipfile.ZipFile(self.source) as apex:
                self.read_manifest(apex)
        if self.name in ("", ".", "..") or "/" in self.name or "\0" in self.name:
            raise ImageError("%s: names its package %s, which is no folder name"
                             % (self.label, shown(self.name)))

    @contextlib.contextmanager
    def zip_errors(self):
        try:
            yield
        except ZIP_ERRORS as error:
            raise self.budget.full(self.label) or ImageError(
                    "%s: not a readable zip file (%s)" % (self.label, shown(str(error))))

    def write_member(self, archive, name, target):
        """Writes the member name of the zip to target, planned by its stated size; zipfile
        reads no more than that, and checks the CRC at its end."""
        try:
            info = archive.getinfo(name)
        except KeyError:
            raise ImageError("%s: holds no %s" % (self.label, name))
        self.budget.charge(self.label, [(name, allocated(info.file_size))])
        with archive.open(info) as member, open(target, "wb") as out:
            shutil.copyfileobj(member, out, 1 << 20)

    def read_manifest(self, apex):
        names = {info.filename: info for info in apex.infolist()}
        for name in ("apex_manifest.pb", "apex_manifest.json"):
            if name in names and names[name].file_size > MAX_MANIFEST:
                raise ImageError("%s: its %s inflates to %s, more than a manifest holds (%s)"
                                 % (self.label, name, size_text(names[name].file_size),
                                    size_text(MAX_MANIFEST)))
        try:
            if "apex_manifest.pb" in names:  # field 1 the name, 2 the version
                fields = protobuf_fields(apex.read("apex_manifest.pb"))
                if isinstance(fields.get(1), bytes) and fields[1]:
                    self.name = fields[1].decode("utf-8")
                if isinstance(fields.get(2), int):
                    self.version = fields[2]
            elif "apex_manifest.json" in names:
                manifest = json.loads(apex.read("apex_manifest.json"))
                if isinstance(manifest.get("name"), str) and manifest["name"]:
                    self.name = manifest["name"]
                if isinstance(manifest.get("version"), int):
                    self.version = manifest["version"]
        except (ValueError, AttributeError):
            pass  # a manifest that cannot be read: the file's name stands

    def extract_payload(self, target):
        """Writes apex_payload.img to target."""
        with self.zip_errors(), zipfile.ZipFile(self.source) as apex:
            self.write_member(apex, "apex_payload.img", target)
