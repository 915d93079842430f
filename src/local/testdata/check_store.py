#!/usr/bin/env python3
"""Reads block maps and rollback files of a local store on its own and prints
what it found, one line per file:

  map <size> <generation> <records>
  rb <generation> <size before> <size after> <store id> <records> <finished>

Every record's CRC-32C is checked with a table built here, each frame is
decompressed by the zstd command and its length checked against the block's
old length; a finish record must count the records and hash them. Records
are read up to the first incomplete or damaged one, as the store reads them.
"""
import hashlib
import struct
import subprocess
import sys

BLOCK = 4 * 1024 * 1024


def crc_table():
    table = []
    for n in range(256):
        c = n
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return table


TABLE = crc_table()


def crc32c(data):
    c = 0xFFFFFFFF
    for b in data:
        c = TABLE[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF


def block_len(size, i):
    blocks = (size + BLOCK - 1) // BLOCK
    return 0 if i >= blocks else min(BLOCK, size - i * BLOCK)


def check_map(data):
    assert data[:8] == b"VLBRMAP1", "map magic"
    block_size, size, gen = struct.unpack_from("<IQQ", data, 8)
    assert block_size == BLOCK, "map block size"
    records = (size + BLOCK - 1) // BLOCK
    assert len(data) == 28 + 40 * records, "map length"
    for i in range(records):
        flags = struct.unpack_from("<I", data, 28 + 40 * i + 36)[0]
        assert flags in (0, 1), "map flags"
    return "map %d %d %d" % (size, gen, records)


def unzstd(frame):
    return subprocess.run(["zstd", "-d", "-c", "-q"], input=frame, capture_output=True,
                          check=True).stdout


def check_rb(data):
    assert data[:8] == b"VLBRRB01", "rollback magic"
    gen, before, after, id_len = struct.unpack_from("<QQQH", data, 8)
    store_id = data[34:34 + id_len].decode()
    off = 34 + id_len
    count = 0
    sha = hashlib.sha256()
    finished = "unfinished"
    while True:
        if data[off:off + 8] == b"VLBRRBF1" and off + 48 == len(data):
            n = struct.unpack_from("<Q", data, off + 8)[0]
            assert n == count, "finish record count"
            assert data[off + 16:off + 48] == sha.digest(), "finish record digest"
            finished = "finished"
            break
        if off + 52 > len(data):
            break
        index, c = struct.unpack_from("<Q", data, off)[0], struct.unpack_from("<I", data, off + 48)[0]
        end = off + 52 + c
        if end + 4 > len(data):
            break
        if crc32c(data[off:end]) != struct.unpack_from("<I", data, end)[0]:
            break
        want = block_len(before, index)
        got = len(unzstd(data[off + 52:end])) if c else 0
        assert got == want, "block %d holds %d bytes, not %d" % (index, got, want)
        sha.update(data[off:end + 4])
        count += 1
        off = end + 4
    return "rb %d %d %d %s %d %s" % (gen, before, after, store_id, count, finished)


def main():
    for path in sys.argv[1:]:
        with open(path, "rb") as f:
            data = f.read()
        print(check_map(data) if data[:8] == b"VLBRMAP1" else check_rb(data))


if __name__ == "__main__":
    main()
