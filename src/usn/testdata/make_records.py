#!/usr/bin/env python3
"""Writes the journal record fixtures of the usn tests (version-2 records,
little-endian) into this folder. Run it again after changing a fixture."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
UNIX_EPOCH_TICKS = 116444736000000000


def record(usn, name_utf16, *, file_id=0x1000000000001234, parent=0x5, reason=0x102,
           ticks=UNIX_EPOCH_TICKS + 10_000_000, attrs=0x20, version=2,
           length=None, name_offset=60, name_length=None, pad_to=8):
    if name_length is None:
        name_length = len(name_utf16)
    body = struct.pack('<IHHQQqqIIIIHH', 0, version, 0, file_id, parent, usn, ticks,
                       reason, 0, 0, attrs, name_length, name_offset) + name_utf16
    if length is None:
        length = (len(body) + pad_to - 1) // pad_to * pad_to
    body = body.ljust(length, b'\0')
    return struct.pack('<I', length) + body[4:]


def write(name, data):
    with open(os.path.join(HERE, name), 'wb') as f:
        f.write(data)


# a.txt: 60 + 10 = 70 bytes, 72 with alignment; readme.md: 78, 80 aligned.
first = record(4096, 'a.txt'.encode('utf-16-le'))
second = record(4096 + len(first), 'readme.md'.encode('utf-16-le'), reason=0x80000200,
                file_id=0x1234, parent=0x99, attrs=0x10)
write('two_records.bin', first + second)
write('short59.bin', first[:59])
write('length40.bin', record(0, b'x\0', length=40).ljust(72, b'\0'))
write('version3.bin', record(0, 'v3'.encode('utf-16-le'), version=3))
write('name_outside.bin', record(0, b'', length=64, name_offset=60, name_length=8))
write('surrogate.bin', record(0, b'a\0' + b'\x00\xd8' + b'b\0'))
write('times.bin', record(0, 'z'.encode('utf-16-le'), ticks=0) +
      record(64, 'e'.encode('utf-16-le'), ticks=UNIX_EPOCH_TICKS))
