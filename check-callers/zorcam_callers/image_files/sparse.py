# SPDX-License-Identifier: Apache-2.0
"""The device an image file stands for: the file itself, or, for an Android sparse image
(libsparse's sparse_format.h), the raw device its chunks describe, read through the chunk
map in place, or written out as a file with holes for a tool that reads only files.

A sparse image is a header, then chunks, each a header and its data: raw blocks, a 4-byte
fill value, nothing (blocks left as they are, read as zeros), or a CRC. The header: magic,
major and minor version, the sizes of this header and of a chunk's, block size, blocks,
chunks, checksum. A chunk's: type, reserved, blocks, bytes with it.
"""

import bisect
import os
import struct

from .common import ImageError, fault

SPARSE_MAGIC = 0xED26FF3A
SPARSE_HEADER = struct.Struct("<IHHHHIIII")
CHUNK_HEADER = struct.Struct("<HHII")
CHUNK_RAW, CHUNK_FILL, CHUNK_DONT_CARE, CHUNK_CRC32 = 0xCAC1, 0xCAC2, 0xCAC3, 0xCAC4
ZERO_FILL = bytes(4)  # what a don't-care chunk reads as

COPY_SIZE = 1 << 20


class RawDevice:
    """The bytes of a raw image file: read(offset, length) gives exactly length bytes, or
    ImageError when they are not all in the file."""

    def __init__(self, path, label):
        (self.path, self.label) = (path, label)
        self.size = os.path.getsize(path)
        self.file_size = self.size

    def read(self, offset, length):
        return self.read_file(offset, length)

    def read_file(self, offset, length):
        """length bytes of the file at offset, or ImageError if they are not all there."""
        if offset < 0 or length < 0 or offset + length > self.file_size:
            raise fault(self.label, "truncated: %d bytes at %d are past the end of its %d"
                        % (length, offset, self.file_size))
        with open(self.path, "rb") as f:
            f.seek(offset)
            data = f.read(length)
        if len(data) != length:  # the file shrank meanwhile
            raise fault(self.label, "truncated while read")
        return data


class SparseDevice(RawDevice):
    """The raw device an Android sparse image stands for (libsparse's sparse_format.h), read
    through its chunk map without expanding it: `size` is the raw device's."""

    def __init__(self, path, label):
        super().__init__(path, label)
        # Sorted by output offset: (start, length, file offset of raw data or None, fill).
        self.chunks = []
        self._map()
        self.starts = [chunk[0] for chunk in self.chunks]

    def bad(self, what):
        return fault(self.label, "damaged sparse image: " + what)

    def _map(self):
        """Reads the chunk headers, checked as sparse_read.cpp's sparse_file_import_source,
        sparse_file_read_sparse and process_*_chunk check them."""
        if self.file_size < SPARSE_HEADER.size:
            raise self.bad("shorter than its %d-byte header" % SPARSE_HEADER.size)
        (magic, major, _, file_header, chunk_header, block_size, total_blocks, total_chunks,
         _) = SPARSE_HEADER.unpack(self.read_file(0, SPARSE_HEADER.size))
        if magic != SPARSE_MAGIC:
            raise self.bad("no sparse magic")
        if major != 1:
            raise self.bad("major version %d, not 1" % major)
        if file_header < SPARSE_HEADER.size:
            raise self.bad("a file header of %d bytes, fewer than %d"
                           % (file_header, SPARSE_HEADER.size))
        if chunk_header < CHUNK_HEADER.size:
            raise self.bad("a chunk header of %d bytes, fewer than %d"
                           % (chunk_header, CHUNK_HEADER.size))
        if block_size == 0 or block_size % 4:
            raise self.bad("a block size of %d, not a multiple of 4" % block_size)
        if total_blocks == 0:
            raise self.bad("no blocks")
        (at, block) = (file_header, 0)
        for index in range(total_chunks):
            if at + chunk_header > self.file_size:
                raise self.bad("chunk %d of %d is past the end of the file"
                               % (index, total_chunks))
            (kind, _, blocks, total) = CHUNK_HEADER.unpack(
                    self.read_file(at, CHUNK_HEADER.size))
            data_size = total - chunk_header
            (data_at, at) = (at + chunk_header, at + total)
            if total < chunk_header:
                raise self.bad("chunk %d is %d bytes, less than its header" % (index, total))
            if at > self.file_size:
                raise self.bad("chunk %d's %d bytes are past the end of the file"
                               % (index, total))
            length = blocks * block_size
            if kind == CHUNK_RAW:
                if data_size != length:
                    raise self.bad("raw chunk %d holds %d bytes for %d blocks"
                                   % (index, data_size, blocks))
                self.chunks.append((block * block_size, length, data_at, None))
            elif kind == CHUNK_FILL:
                if data_size != 4:
                    raise self.bad("fill chunk %d holds %d bytes, not 4" % (index, data_size))
                fill = self.read_file(data_at, 4)
                self.chunks.append((block * block_size, length, None, fill))
            elif kind == CHUNK_DONT_CARE:
                if data_size != 0:
                    raise self.bad("don't-care chunk %d holds %d bytes" % (index, data_size))
                self.chunks.append((block * block_size, length, None, ZERO_FILL))
            elif kind == CHUNK_CRC32:
                if data_size != 4:
                    raise self.bad("CRC32 chunk %d holds %d bytes, not 4" % (index, data_size))
                continue
            else:
                raise self.bad("chunk %d has the unknown type 0x%04x" % (index, kind))
            block += blocks
        if block != total_blocks:
            raise self.bad("its chunks cover %d blocks, its header says %d"
                           % (block, total_blocks))
        (self.size, self.block_size) = (total_blocks * block_size, block_size)

    def read(self, offset, length):
        if offset < 0 or length < 0 or offset + length > self.size:
            raise fault(self.label, "truncated: %d bytes at %d are past the end of the %d it "
                        "stands for" % (length, offset, self.size))
        parts = []
        index = bisect.bisect_right(self.starts, offset) - 1
        while length > 0:
            (start, size, data_at, fill) = self.chunks[index]
            (skip, index) = (offset - start, index + 1)
            take = min(length, size - skip)
            if take <= 0:
                continue  # an empty chunk
            if fill == ZERO_FILL:
                parts.append(bytes(take))
            elif data_at is None:  # the fill pattern starts at the chunk, block-aligned
                phase = skip % 4
                parts.append((fill * ((phase + take) // 4 + 1))[phase:phase + take])
            else:
                parts.append(self.read_file(data_at + skip, take))
            (offset, length) = (offset + take, length - take)
        return b"".join(parts)


def open_device(path, label):
    """The device an image file holds: a SparseDevice if it starts with the sparse magic,
    else a RawDevice. label names the file in errors."""
    try:
        with open(path, "rb") as f:
            head = f.read(4)
        if len(head) == 4 and struct.unpack("<I", head)[0] == SPARSE_MAGIC:
            return SparseDevice(path, label)
        return RawDevice(path, label)
    except OSError as error:
        raise fault(label, error.strerror or str(error)) from error


def expand(device, target, budget):
    """Writes the raw device of a SparseDevice to target as a file with holes: raw chunks and
    fills of other values than zero are written (and planned first); zero fills and skipped
    blocks are holes, which take no disk."""
    written = [(start, length, data_at, fill) for (start, length, data_at, fill)
               in device.chunks if length and fill != ZERO_FILL]
    budget.charge(device.label, [("chunk at block %d" % (start // device.block_size), length)
                                 for (start, length, _, _) in written])
    with open(device.path, "rb") as source, open(target, "wb") as out:
        out.truncate(device.size)
        for (start, length, data_at, fill) in written:
            out.seek(start)
            if data_at is not None:
                source.seek(data_at)
            while length:
                piece = source.read(min(length, COPY_SIZE)) if data_at is not None \
                    else fill * (min(length, COPY_SIZE) // 4)
                if not piece:
                    raise ImageError("%s: shrank while it was read" % device.label)
                out.write(piece)
                length -= len(piece)
