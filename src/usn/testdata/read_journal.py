#!/usr/bin/env python3
"""Prints the records of a journal stream file, one line each:
usn file-id parent-id reason(hex) attributes(hex) name.
Bytes below the first record (a punched range reads as zeros) are skipped."""
import struct
import sys

data = open(sys.argv[1], 'rb').read()
off = 0
while off + 60 <= len(data):
    (length,) = struct.unpack_from('<I', data, off)
    if length == 0:
        off += 8
        continue
    (version, _minor, file_id, parent, usn, _ticks, reason, _src, _sec, attrs,
     name_len, name_off) = struct.unpack_from('<HHQQqqIIIIHH', data, off + 4)
    assert version == 2 and usn == off, (version, usn, off)
    name = data[off + name_off:off + name_off + name_len].decode('utf-16-le')
    print(f'{usn} {file_id} {parent} {reason:#x} {attrs:#x} {name}')
    off += length
