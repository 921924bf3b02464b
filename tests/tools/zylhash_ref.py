#!/usr/bin/env python3
"""An independent, slow reimplementation of zylhash, kept as a second opinion on the C++ code.

Python floats are IEEE binary64 with every operation rounded on its own, and math.sin/cos/exp
call the same C library as the miner, so the result must match the C++ bit for bit.
BLAKE3 comes from the b3sum program.

Usage:
  zylhash_ref.py HEADER_HEX TIMESTAMP NONCE     print the hash as 64 hex digits
  zylhash_ref.py --check GOLDEN.inc [--limit N]  recompute the golden table (first N rows)
"""
import math
import re
import struct
import subprocess
import sys

MASK64 = (1 << 64) - 1


def blake3(data):
    out = subprocess.run(["b3sum", "--no-names"], input=data, stdout=subprocess.PIPE, check=True).stdout
    return bytes.fromhex(out.decode().split()[0])


def rotl64(x, k):
    k %= 64
    return ((x << k) | (x >> (64 - k))) & MASK64


def job_matrix(header):
    s0, s1, s2, s3 = struct.unpack("<4Q", header)
    mat = []
    for _ in range(64):
        row = []
        for _ in range(64):
            r = (rotl64((s0 + s3) & MASK64, 23) + s0) & MASK64
            t = (s1 << 17) & MASK64
            s2 ^= s0
            s3 ^= s1
            s1 ^= s2
            s0 ^= s3
            s2 ^= t
            s3 = rotl64(s3, 45)
            row.append((float(r & 0xFFFFFFFF) / 4294967295.0) * 1000000.0)
        mat.append(row)
    return mat


def frac(y):
    return y - float(math.floor(y))


def nonlinear(x):
    a = x * 1e-06
    t1 = frac(a * 0.125)
    t2 = frac(a * 0.25)
    f = 1.0 + t2
    if t2 < 0.25:
        arg = x + f
    elif t2 < 0.5:
        arg = x - f
    elif t2 < 0.75:
        arg = x * f
    else:
        arg = x / f
    if t1 < 0.33:
        return math.exp(math.sin(arg) + math.cos(arg))
    if t1 < 0.66:
        if arg == 1.5707963267948966 or arg == 4.71238898038469:
            return 0.0
        s = math.sin(arg)
        return s * s
    return 1.0 / math.sqrt(abs(arg) + 1.0)


def matrix_step(mat, first, nonce):
    words = struct.unpack(">8I", first)
    x = 0
    for w in words:
        x ^= w
    hash_mod = float(x)
    nonce_mod = float(nonce & 0xFF)
    vec = []
    for b in first:
        vec += [b >> 4, b & 0x0F]
    product = [0.0] * 64
    sw = 0.0
    for i in range(64):
        for j in range(64):
            v = float(vec[j])
            if sw <= 0.02:
                term = (nonlinear(((hash_mod * mat[i][j]) * v) + nonce_mod) * v) * 1234.0
            else:
                term = (0.0001 * mat[i][j]) * v
            product[i] = product[i] + term
            sw = frac(product[i] / 1024.0)
    mixed = bytes(first[k] ^ ((int(product[2 * k]) + int(product[2 * k + 1])) & 0xFF) for k in range(32))
    return blake3(mixed)


def zylhash(header, timestamp, nonce, mat=None):
    if mat is None:
        mat = job_matrix(header)
    message = header + struct.pack("<q", timestamp) + bytes(32) + struct.pack("<Q", nonce)
    assert len(message) == 80
    return matrix_step(mat, blake3(message), nonce)


ROW = re.compile(r'\{\s*"([0-9a-f]{64})"\s*,\s*INT64_C\((-?\d+)\)\s*,\s*UINT64_C\((\d+)\)\s*,\s*"([0-9a-f]{64})"\s*\}')


def check(path, limit):
    rows = []
    with open(path) as f:
        for line in f:
            # INT64_MIN has no plain C++ literal, so the table spells it by name.
            line = line.replace("INT64_MIN", "INT64_C(-9223372036854775808)")
            m = ROW.search(line)
            if m:
                rows.append((m.group(1), int(m.group(2)), int(m.group(3)), m.group(4)))
    if not rows:
        print("no rows in %s" % path)
        return 1
    if limit is not None:
        rows = rows[:limit]
    bad = 0
    matrices = {}
    for header_hex, ts, nonce, want in rows:
        header = bytes.fromhex(header_hex)
        if header not in matrices:
            matrices[header] = job_matrix(header)
        got = zylhash(header, ts, nonce, matrices[header]).hex()
        if got != want:
            bad += 1
            print("MISMATCH %s %d %d: table %s, reference %s" % (header_hex, ts, nonce, want, got))
    print("%d of %d rows agree" % (len(rows) - bad, len(rows)))
    return 1 if bad else 0


def main(argv):
    if len(argv) >= 3 and argv[1] == "--check":
        limit = None
        if len(argv) == 5 and argv[3] == "--limit":
            limit = int(argv[4])
        return check(argv[2], limit)
    if len(argv) == 4:
        print(zylhash(bytes.fromhex(argv[1]), int(argv[2]), int(argv[3])).hex())
        return 0
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
