#!/usr/bin/env python3
"""make_members.py DIR NAME:MIB...: sparse members for the large-payload
benchmark, zeros with a 16-byte stamp at the start of every MiB (so the
archive compresses to almost nothing and building it is quick)."""
import os
import struct
import sys

MIB = 1 << 20

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for spec in sys.argv[2:]:
    name, mib = spec.split(":")
    size = int(mib) * MIB
    with open(os.path.join(out, name), "wb") as f:
        f.truncate(size)
        for offset in range(0, size, MIB):
            f.seek(offset)
            f.write(struct.pack("<Q8s", offset, b"STUBKIT!"))
