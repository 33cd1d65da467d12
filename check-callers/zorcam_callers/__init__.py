# SPDX-License-Identifier: Apache-2.0
"""check-callers as a package: whether a replacement library loads on a device image, and
whether every binary that reaches it still loads and binds, judged as bionic's loader judges.

    image      the files under the PATHs, image roots and the vendor linker namespace
    binding    what a file defines and imports, and a binary's lookup tree
    load       the replacement read as the loader reads a file before it maps it
    checks     the checks, each giving findings
    findings   the finding records and the exit status they make
    report     findings rendered as text or JSON
    cli        the command line (the `check-callers` command)
    image_files  partition image files (sparse, ext4, EROFS, APEX, super) read into an
               image root, a module a format
"""
