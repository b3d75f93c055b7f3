#!/usr/bin/env python3
"""Members for the large-payload tests, written sparse so they cost almost no
disk and compress to almost nothing:

  big.bin      600 MiB: zeros with a 16-byte stamp (its own offset and a
               marker) at the start of every MiB, so a misplaced or lost piece
               changes the CRC
  second.bin   450 MiB of zeros; with big.bin the archive passes 1 GiB
  medium.bin   150 MiB like big.bin: a payload just above the in-memory limit
  expected.txt "NAME:BYTES:CRC" lines (CRC-32 in hex), as the test setup
               program records them
"""
import os
import struct
import sys
import zlib

MIB = 1 << 20


def write_member(path, size, stamped):
    with open(path, "wb") as f:
        f.truncate(size)
        if stamped:
            for offset in range(0, size, MIB):
                f.seek(offset)
                f.write(struct.pack("<Q8s", offset, b"STUBKIT!"))
    crc = 0
    with open(path, "rb") as f:
        while True:
            chunk = f.read(16 * MIB)
            if not chunk:
                break
            crc = zlib.crc32(chunk, crc)
    return "%s:%d:%08x" % (os.path.basename(path), size, crc)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    lines = [
        write_member(os.path.join(out, "big.bin"), 600 * MIB, True),
        write_member(os.path.join(out, "second.bin"), 450 * MIB, False),
        write_member(os.path.join(out, "medium.bin"), 150 * MIB, True),
    ]
    with open(os.path.join(out, "expected.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
