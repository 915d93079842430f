#!/usr/bin/env python3
"""Builds a real NTFS image with ntfs-3g's tools and writes what the mount
shows of it.

  make_image.py IMAGE [--size MiB] [-s SECTOR] [-c CLUSTER]
                [--content populated|ntfscp|many N] [--listing FILE]

populated: mounted with ntfs-3g and filled with nested folders, files of
0 bytes, resident, non-resident and sparse, a hard link in another folder,
names with DOS names, a symbolic link (a reparse point), a named stream and
a file with 300 long names; the listing is written while mounted.
ntfscp: a few files copied into the root without mounting.
many N: N small files in nested folders, through the mount.

The listing is a JSON list of {path, size, mtime_ns, ino, seq}, symbolic
links left out; seq is the record's sequence number as ntfsinfo prints it.
Exit code 3 means the image cannot be mounted here (no /dev/fuse or no
root); the reason is on standard error.
"""
import argparse
import json
import os
import re
import struct
import subprocess
import sys
import tempfile


def run(*args, **kw):
    return subprocess.run(list(args), check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, **kw)


def symlink_reparse(target):
    # A relative symbolic link's reparse buffer.
    name = target.encode('utf-16-le')
    body = struct.pack('<HHHHI', 0, len(name), len(name), len(name), 1) + name + name
    return struct.pack('<IHH', 0xA000000C, len(body), 0) + body


def populate(root):
    os.makedirs(f'{root}/Users/Public/Documents/deep')
    os.makedirs(f'{root}/other')
    os.makedirs(f'{root}/many')
    open(f'{root}/empty.txt', 'wb').close()
    with open(f'{root}/Users/Public/small.txt', 'wb') as f:
        f.write(b'resident data\n' * 5)
    with open(f'{root}/Users/Public/Documents/big.bin', 'wb') as f:
        f.write(bytes(range(256)) * 1000)
    with open(f'{root}/Users/Public/Documents/deep/sparse.bin', 'wb') as f:
        f.seek(3 << 20)
        f.write(b'end of a sparse file')
    os.link(f'{root}/Users/Public/small.txt', f'{root}/other/hardlink.txt')
    with open(f'{root}/LongFileName.txt', 'wb') as f:
        f.write(b'long name with a short one')
    os.setxattr(f'{root}/LongFileName.txt', 'system.ntfs_dos_name', b'LONGFI~1.TXT')
    with open(f'{root}/SHORT.TXT', 'wb') as f:
        f.write(b'eight dot three')
    os.setxattr(f'{root}/SHORT.TXT', 'system.ntfs_dos_name', b'SHORT.TXT')
    with open(f'{root}/link.lnk', 'wb') as f:
        pass
    os.setxattr(f'{root}/link.lnk', 'system.ntfs_reparse_data', symlink_reparse('empty.txt'))
    with open(f'{root}/streams.txt', 'wb') as f:
        f.write(b'main stream')
    os.setxattr(f'{root}/streams.txt', 'user.extra', b'named stream data')
    with open(f'{root}/many/base.txt', 'wb') as f:
        f.write(b'a file with many names')
    for i in range(300):
        os.link(f'{root}/many/base.txt', f'{root}/many/{"n" * 90}_{i:03}.txt')


def populate_many(root, n):
    for i in range(n):
        d = f'{root}/d{i // 1000:03}'
        if i % 1000 == 0:
            os.makedirs(d)
        with open(f'{d}/f{i:06}.txt', 'wb') as f:
            f.write(b'x' * (i % 700))


def listing(root):
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            if not os.path.isfile(p) or os.path.islink(p):
                continue
            out.append({'path': os.path.relpath(p, root), 'size': st.st_size,
                        'mtime_ns': st.st_mtime_ns, 'ino': st.st_ino})
    out.sort(key=lambda e: e['path'].encode())
    return out


def sequence(image, ino):
    text = run('ntfsinfo', '-i', str(ino), image).stdout.decode()
    m = re.search(r'MFT Record Seq\. Numb\.:\s*(\d+)', text)
    return int(m.group(1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('image')
    ap.add_argument('--size', type=int, default=64)
    ap.add_argument('-s', dest='sector')
    ap.add_argument('-c', dest='cluster')
    ap.add_argument('--content', default='populated')
    ap.add_argument('--count', type=int, default=0)
    ap.add_argument('--listing')
    a = ap.parse_args()

    if os.path.exists(a.image):
        os.unlink(a.image)
    run('truncate', '-s', f'{a.size}M', a.image)
    mk = ['mkntfs', '-F', '-Q']
    if a.sector:
        mk += ['-s', a.sector]
    if a.cluster:
        mk += ['-c', a.cluster]
    run(*mk, a.image)

    entries = None
    if a.content == 'ntfscp':
        with tempfile.TemporaryDirectory() as tmp:
            for name, data in [('alpha.txt', b'a' * 10), ('beta.bin', b'b' * 70000),
                               ('gamma.txt', b'')]:
                with open(f'{tmp}/{name}', 'wb') as f:
                    f.write(data)
                run('ntfscp', '-f', a.image, f'{tmp}/{name}', name)
    else:
        if os.geteuid() != 0 or not os.path.exists('/dev/fuse'):
            print('cannot mount: needs root and /dev/fuse', file=sys.stderr)
            return 3
        mnt = tempfile.mkdtemp()
        try:
            run('ntfs-3g', a.image, mnt)
        except subprocess.CalledProcessError as e:
            os.rmdir(mnt)
            print(f'cannot mount: {e.stderr.decode().strip()}', file=sys.stderr)
            return 3
        try:
            if a.content == 'many':
                populate_many(mnt, a.count)
            else:
                populate(mnt)
            entries = listing(mnt)
        finally:
            subprocess.run(['fusermount', '-u', mnt], check=False)
            os.rmdir(mnt)
    if a.listing and entries is not None:
        seqs = {}
        for e in entries:
            if e['ino'] not in seqs:
                seqs[e['ino']] = sequence(a.image, e['ino']) if a.content != 'many' else 0
            e['seq'] = seqs[e['ino']]
        with open(a.listing, 'w') as f:
            json.dump(entries, f, indent=1)
    return 0


if __name__ == '__main__':
    sys.exit(main())
