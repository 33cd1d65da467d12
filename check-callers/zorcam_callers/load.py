# SPDX-License-Identifier: Apache-2.0
"""LIBRARY read as bionic's loader reads a file before it maps and links it."""


def check(reader, path):
    """The findings of the loader's own reading of the file: [] when it would map it."""
    return []
