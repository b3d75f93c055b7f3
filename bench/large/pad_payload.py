#!/usr/bin/env python3
"""pad_payload.py PAYLOAD MIB OUT: PAYLOAD followed by random bytes up to MIB
MiB in all. The stub ignores input after the end of the LZMA stream, so the
result is a valid payload of that size that does not compress: a probe of how
large a payload resource the system still maps with the image and the stub
still decodes from (its check record covers every byte)."""
import os
import sys

source, mib, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
with open(source, "rb") as f:
    payload = f.read()
left = mib * (1 << 20) - len(payload)
with open(out, "wb") as f:
    f.write(payload)
    while left > 0:
        chunk = os.urandom(min(left, 1 << 24))
        f.write(chunk)
        left -= len(chunk)
