#!/usr/bin/env python3
"""rename_members.py IN OUT OLD=NEW...: copies the payload IN to OUT with
member names changed, for names the publisher's builder refuses (the stub's
own copy's name, 8-bit names). Each NEW has the length of its OLD and may
hold \\xNN escapes for single bytes.

The payload is LZMA-alone around a 20-byte stream header and the BCJ2
streams; tar headers lie unchanged in the main stream, so a name is swapped
there in place. Names hold no branch opcode byte (E8, E9, 0F) and are followed
by NUL, so the BCJ2 streams stay valid. The tar checksum is left as it was:
the stub does not read it."""
import lzma
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from make_test_data import compress_filtered  # noqa: E402


def main():
    source, target, renames = sys.argv[1], sys.argv[2], sys.argv[3:]
    data = open(source, "rb").read()
    filtered = bytearray(lzma.LZMADecompressor(format=lzma.FORMAT_ALONE).decompress(data))
    main_size = struct.unpack_from("<I", filtered, 4)[0]  # N, M, C, J, R: M is the main stream
    main_start, main_end = 20, 20 + main_size
    for rename in renames:
        old, new = rename.split("=", 1)
        old = old.encode("latin-1")
        new = new.encode("latin-1").decode("unicode_escape").encode("latin-1")
        if len(old) != len(new) or any(b in (0xE8, 0xE9, 0x0F) for b in new):
            raise SystemExit("rename_members: %r -> %r: lengths differ or a branch opcode byte" % (old, new))
        field = old + b"\0"
        at = filtered.find(field, main_start, main_end)
        if at < 0 or filtered.find(field, at + 1, main_end) >= 0:
            raise SystemExit("rename_members: %r is not exactly one member name" % old)
        filtered[at:at + len(new)] = new
    with open(target, "wb") as out:
        out.write(compress_filtered(bytes(filtered)))


if __name__ == "__main__":
    main()
