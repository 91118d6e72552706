#!/usr/bin/env python3
"""Independent computation of the cluster ring's placement, for the table in
ring_test.cpp. XXH64 is written here from the public algorithm description
and checked against published digests; nothing is shared with the C++ code.

Usage: placement_table.py MEMBER...   (e.g. a:1 b:2 c:3)
"""
import math
import sys

M64 = (1 << 64) - 1
P1 = 0x9E3779B185EBCA87
P2 = 0xC2B2AE3D27D4EB4F
P3 = 0x165667B19E3779F9
P4 = 0x85EBCA77C2B2AE63
P5 = 0x27D4EB2F165667C5


def rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & M64


def round_(acc, lane):
    acc = (acc + lane * P2) & M64
    return (rotl(acc, 31) * P1) & M64


def merge(acc, v):
    acc ^= round_(0, v)
    return (acc * P1 + P4) & M64


def xxh64(data: bytes, seed: int = 0) -> int:
    n = len(data)
    i = 0
    if n >= 32:
        v = [(seed + P1 + P2) & M64, (seed + P2) & M64, seed, (seed - P1) & M64]
        while i + 32 <= n:
            for k in range(4):
                v[k] = round_(v[k], int.from_bytes(data[i:i + 8], "little"))
                i += 8
        h = (rotl(v[0], 1) + rotl(v[1], 7) + rotl(v[2], 12) + rotl(v[3], 18)) & M64
        for k in range(4):
            h = merge(h, v[k])
    else:
        h = (seed + P5) & M64
    h = (h + n) & M64
    while i + 8 <= n:
        h ^= round_(0, int.from_bytes(data[i:i + 8], "little"))
        h = (rotl(h, 27) * P1 + P4) & M64
        i += 8
    if i + 4 <= n:
        h ^= (int.from_bytes(data[i:i + 4], "little") * P1) & M64
        h = (rotl(h, 23) * P2 + P3) & M64
        i += 4
    while i < n:
        h ^= (data[i] * P5) & M64
        h = (rotl(h, 11) * P1) & M64
        i += 1
    h ^= h >> 33
    h = (h * P2) & M64
    h ^= h >> 29
    h = (h * P3) & M64
    h ^= h >> 32
    return h


# Published digests (seed 0).
assert xxh64(b"") == 0xEF46DB3751D8E999
assert xxh64(b"a") == 0xD24EC4F1A98C6E5B
assert xxh64(b"abc") == 0x44BC2CF5AD770999
assert xxh64(b"Nobody inspects the spammish repetition") == 0xFBCEA83C8A378BF1

PARTITIONS, REPLICAS, LOAD = 71, 20, 1.25


def placement(members):
    points = sorted((xxh64(f"{m}{i}".encode()), m) for m in members for i in range(REPLICAS))
    avg = math.ceil((PARTITIONS // len(members)) * LOAD)
    loads = {m: 0 for m in members}
    owners = []
    for p in range(PARTITIONS):
        h = xxh64(p.to_bytes(8, "little"))
        idx = next((k for k, (pt, _) in enumerate(points) if pt >= h), 0)
        visits = 0
        while True:
            visits += 1
            if visits >= len(points):
                raise RuntimeError("not enough room to distribute partitions")
            m = points[idx][1]
            if loads[m] + 1 <= avg:
                loads[m] += 1
                owners.append(m)
                break
            idx = (idx + 1) % len(points)
    return avg, owners


if __name__ == "__main__":
    members = sys.argv[1:] or ["a:1", "b:2", "c:3"]
    avg, owners = placement(members)
    print(f"average load {avg}")
    for m in members:
        print(f"{m}: {owners.count(m)} partitions")
    print("owners by partition:", ", ".join(f'"{o}"' for o in owners))
    for key in ["alice/users", "namespace/users", "b"]:
        p = xxh64(key.encode()) % PARTITIONS
        print(f"{key}: partition {p}, owner {owners[p]}")
