#!/usr/bin/env python3
"""Reads a game seed file from its published layout, independently of the
library, and checks it against the game directory it describes.

usage: seed_reader.py SEED_FILE [GAME_DIR]

Prints a JSON summary on success (exit 0); prints the first problem found
and exits 1 otherwise.
"""
import hashlib
import json
import os
import struct
import sys


class Bad(Exception):
    pass


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise Bad("field passes the end at offset %d" % self.pos)
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk

    def uint(self, width):
        return int.from_bytes(self.take(width), "little")


def block_count(length, size):
    if length == 0 or size == 0:
        return 0
    q, r = divmod(length, size)
    if r >= size // 3:
        return q + 1
    return q if q > 0 else 1


def block_len(length, size, i):
    n = block_count(length, size)
    if i + 1 < n:
        return size
    r = length % size
    if length < size:
        return length
    if r == 0:
        return size
    if r < size // 3:
        return size + r
    return r


def parse(data):
    if len(data) < 24:
        raise Bad("shorter than 24 bytes")
    if hashlib.sha1(data[:-24]).digest() != data[-20:]:
        raise Bad("seed hash does not match")
    rd = Reader(data)
    seed = {"header": rd.uint(4), "blocks": rd.uint(4), "game": rd.uint(4),
            "block_size": rd.uint(4)}
    entries = rd.uint(4)
    shorts = [rd.take(rd.uint(1)).decode("utf-8") for _ in range(5)]
    longs = [rd.take(rd.uint(4)).decode("utf-8") for _ in range(5)]
    seed["name"], seed["exe"], seed["module"], seed["params"] = (
        shorts[0], shorts[2], shorts[3], shorts[4])
    seed["dirs"], seed["files"] = [], []
    prev, shift = b"", 0
    for k in range(entries):
        flags, prefix, suffix, mid_len = rd.take(4)
        mid = rd.take(mid_len)
        if k == 0 and not mid.startswith((b"\\", b"/")):
            prev, shift = b"\\", 1
        prefix += shift
        if prefix > len(prev) or suffix > len(prev):
            raise Bad("entry %d takes more of the previous name than it has" % k)
        name = prev[:prefix] + mid + (prev[len(prev) - suffix:] if suffix else b"")
        prev = name
        time = rd.uint(8)
        length = rd.uint(1 << ((flags >> 3) & 3))
        begin = rd.uint(1 << ((flags >> 5) & 3))
        if flags & 0x80:
            seed["files"].append({"name": name.decode("utf-8"), "length": length,
                                  "begin": begin, "time": time})
        else:
            if flags != 0 or time != 0 or length != 0 or begin != 0:
                raise Bad("directory entry %r carries file fields" % name)
            seed["dirs"].append(name.decode("utf-8"))
    if rd.uint(4) != seed["blocks"]:
        raise Bad("the repeated block count differs")
    if len(data) - rd.pos != 20 * seed["blocks"] + 24:
        raise Bad("the hash list has the wrong length")
    seed["hashes"] = [rd.take(20) for _ in range(seed["blocks"])]
    seed["tail"] = rd.uint(4)
    seed["seed_hash"] = data[-20:].hex().upper()
    # Blocks are numbered without gaps in entry order.
    expect = 0
    for f in seed["files"]:
        if f["begin"] != expect:
            raise Bad("%s begins at block %d, expected %d" % (f["name"], f["begin"], expect))
        expect += block_count(f["length"], seed["block_size"])
    if expect != seed["blocks"]:
        raise Bad("files cover %d blocks, the seed has %d" % (expect, seed["blocks"]))
    return seed


def check_dir(seed, root):
    size = seed["block_size"]
    for d in seed["dirs"]:
        if not os.path.isdir(root + d.replace("\\", "/")):
            raise Bad("directory %s missing" % d)
    for f in seed["files"]:
        path = root + f["name"].replace("\\", "/")
        with open(path, "rb") as fh:
            body = fh.read()
        if len(body) != f["length"]:
            raise Bad("%s has %d bytes, the seed says %d" % (f["name"], len(body), f["length"]))
        for i in range(block_count(f["length"], size)):
            chunk = body[i * size:i * size + block_len(f["length"], size, i)]
            if hashlib.sha1(chunk).digest() != seed["hashes"][f["begin"] + i]:
                raise Bad("block %d of %s does not match" % (i, f["name"]))


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    try:
        with open(sys.argv[1], "rb") as fh:
            seed = parse(fh.read())
        if len(sys.argv) == 3:
            check_dir(seed, sys.argv[2].rstrip("/"))
    except (Bad, OSError, UnicodeDecodeError) as e:
        print("seed_reader: %s" % e, file=sys.stderr)
        return 1
    summary = {k: seed[k] for k in ("game", "name", "exe", "params", "block_size", "blocks",
                                    "dirs", "seed_hash")}
    summary["files"] = [{"name": f["name"], "length": f["length"]} for f in seed["files"]]
    summary["total"] = sum(f["length"] for f in seed["files"])
    print(json.dumps(summary))
    return 0


if __name__ == "__main__":
    sys.exit(main())
