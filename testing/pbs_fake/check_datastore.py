#!/usr/bin/python3
"""Checks what a directory job's push left in a datastore folder, reading the
folder alone: every blob (magic, CRC, zstd payload), every fixed index
(header, checksum, each chunk's SHA-256), the manifest rows, the pack image
against the pack's own files, and the catalogue against the working one.

  check_datastore.py <datastore dir> <type>/<id> <pack folder> <working catalogue>

Checks every finished snapshot of the group; the newest must carry the
catalogue. Prints one line per snapshot and exits 1 at the first fault.
"""
import glob
import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile
import zlib

import zstandard

PLAIN = bytes([66, 171, 56, 7, 190, 131, 112, 161])
ZSTD = bytes([49, 185, 88, 66, 111, 182, 163, 127])
FIDX = bytes([47, 127, 65, 237, 145, 253, 15, 205])
CHUNK = 4 << 20
HEADER = 4096


class Fault(Exception):
    pass


def decode_blob(data, what):
    if len(data) < 12:
        raise Fault(f"{what}: blob too short")
    magic, crc = data[:8], struct.unpack("<I", data[8:12])[0]
    if zlib.crc32(data[12:]) != crc:
        raise Fault(f"{what}: blob CRC mismatch")
    if magic == PLAIN:
        return data[12:]
    if magic == ZSTD:
        return zstandard.ZstdDecompressor().decompress(data[12:], max_output_size=128 << 20)
    raise Fault(f"{what}: unknown blob magic")


def read_fidx(store, data, what):
    """The image the index describes, rebuilt from the chunk store."""
    if len(data) < HEADER or data[:8] != FIDX:
        raise Fault(f"{what}: not a fixed index")
    csum = data[32:64]
    size, chunk = struct.unpack("<QQ", data[64:80])
    if chunk != CHUNK:
        raise Fault(f"{what}: chunk size {chunk}")
    count = (size + CHUNK - 1) // CHUNK
    digests = data[HEADER:]
    if len(digests) != 32 * count:
        raise Fault(f"{what}: {len(digests)} digest bytes for {count} chunks")
    if hashlib.sha256(digests).digest() != csum:
        raise Fault(f"{what}: index checksum mismatch")
    out = bytearray()
    for i in range(count):
        hexd = digests[32 * i:32 * i + 32].hex()
        with open(os.path.join(store, ".chunks", hexd[:4], hexd), "rb") as f:
            plain = decode_blob(f.read(), f"{what} chunk {i}")
        want = min(CHUNK, size - i * CHUNK)
        if len(plain) != want:
            raise Fault(f"{what}: chunk {i} is {len(plain)} bytes, want {want}")
        if hashlib.sha256(plain).hexdigest() != hexd:
            raise Fault(f"{what}: chunk {i} does not match its digest")
        out += plain
    return bytes(out), size, csum.hex()


def pack_bytes(folder, n):
    data = bytearray()
    for path in sorted(glob.glob(os.path.join(folder, "tree-0*.pack"))) + [
            os.path.join(folder, "tree.pack")]:
        if os.path.exists(path):
            with open(path, "rb") as f:
                data += f.read()
        if len(data) >= n:
            break
    return bytes(data[:n])


def sqlite(db, sql):
    return subprocess.run(["sqlite3", "-readonly", db, sql], check=True, capture_output=True,
                          text=True).stdout


def check_snapshot(store, snap, pack_folder):
    files = {}
    for name in sorted(os.listdir(snap)):
        path = os.path.join(snap, name)
        with open(path, "rb") as f:
            files[name] = f.read()
    if "index.json.blob" not in files:
        return None
    manifest = json.loads(decode_blob(files["index.json.blob"], "index.json.blob"))
    images, blobs = {}, {}
    for row in manifest["files"]:
        name, raw = row["filename"], files.get(row["filename"])
        if raw is None:
            raise Fault(f"{snap}: manifest names {name}, which is not there")
        if name.endswith(".blob"):
            if row["size"] != len(raw) or row["csum"] != hashlib.sha256(raw).hexdigest():
                raise Fault(f"{snap}: manifest row of {name} does not match the file")
            blobs[name] = decode_blob(raw, name)
        else:
            image, size, csum = read_fidx(store, raw, name)
            if row["size"] != size or row["csum"] != csum:
                raise Fault(f"{snap}: manifest row of {name} does not match the index")
            images[name] = image
    pack = images.get("pack.img.fidx")
    if pack is None or pack != pack_bytes(pack_folder, len(pack)):
        raise Fault(f"{snap}: the pack image differs from the pack's first bytes")
    record = json.loads(blobs["packgen.blob"])
    if record.get("bytes") != len(pack):
        raise Fault(f"{snap}: packgen.blob says {record.get('bytes')} bytes, image is {len(pack)}")
    catalogue = blobs.get("catalog.db.blob", images.get("catalog.db.img.fidx"))
    return len(pack), catalogue


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    store, group, pack_folder, working = sys.argv[1:]
    group_dir = os.path.join(store, group)
    last = None
    try:
        for name in sorted(os.listdir(group_dir)):
            snap = os.path.join(group_dir, name)
            if not os.path.isdir(snap):
                continue
            got = check_snapshot(store, snap, pack_folder)
            if got is None:
                continue
            print(f"{name}: image {got[0]} bytes, catalogue {'yes' if got[1] else 'no'}")
            last = got
        if last is None or last[1] is None:
            raise Fault("the newest snapshot carries no catalogue")
        with tempfile.TemporaryDirectory() as tmp:
            copy = os.path.join(tmp, "catalog.db")
            with open(copy, "wb") as f:
                f.write(last[1])
            if sqlite(copy, "PRAGMA integrity_check").strip() != "ok":
                raise Fault("the pushed catalogue fails its integrity check")
            rows = "SELECT path, size, sha256 FROM files ORDER BY path"
            if sqlite(copy, rows) != sqlite(working, rows):
                raise Fault("the pushed catalogue's rows differ from the working catalogue's")
    except (Fault, OSError, KeyError, ValueError, subprocess.CalledProcessError) as e:
        print(f"fault: {e}", file=sys.stderr)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
