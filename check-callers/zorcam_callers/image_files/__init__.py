# SPDX-License-Identifier: Apache-2.0
"""Partition image files (Android sparse, ext4, EROFS) read into an image root, one
module a format.

    with UnpackedImages(["vendor.img", "system.img"]) as read:
        ...  # read.root holds vendor/, system/, apex/<name>/ as the device mounts them
        read.device_path(os.path.join(read.root, "vendor/lib64/libfoo.so"))
        # -> "/vendor/lib64/libfoo.so"

unpacked (the files read into one root), sparse (the raw device a sparse image stands for),
ext4, erofs, apex, super_image (a dynamic partitions' super.img), and common (the budget,
the temporary folder, child processes, the progress line, the layout being filled).

Only what the caller check reads is copied: ELF files, the LLNDK lists, and links (as links,
their target text as stored). Each APEX in a partition's apex/ folder is mounted at
apex/<name>/, as apexd mounts it.

Nothing is written before it is planned: each stage adds up, from the image's own metadata
(the sparse header's chunks, inode sizes, the EROFS listing, a zip entry's stated size), what
it will write, and the run stops with one line when that is more than the budget left
(--image-budget, DEFAULT_BUDGET) or than the free space of TMPDIR less RESERVE.

An image is untrusted input, so no extractor is let to build a path from its names:
- ext4: debugfs lists each folder by inode number (`ls -l <N>`, whose names are escaped) and
  dumps each file by inode number to a path made here. (Its rdump joins the image's names
  into host paths and opens them following links.)
- EROFS: fsck.erofs --extract does join names into paths, so every folder of the image is
  read here first, and the image is refused unless each name is one plain path component, no
  folder is reached twice and no path is too long; only then is it extracted, into a fresh
  folder that is walked without following links.
Every name is checked before anything is written, folders are made here one component at a
time and checked to be folders, and links are created last, after every file is written: so
nothing is written, read or followed through a link, and nothing outside the temporary folder.
"""


from .common import DEFAULT_BUDGET, ImageError, remove  # noqa: F401
from .unpacked import UNKNOWN, Partition, UnpackedImages, file_format, image_format  # noqa: F401
