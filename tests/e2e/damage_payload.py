#!/usr/bin/python3
"""Copies an installer with one byte of its payload (resource "B", id 102)
flipped, as a damaged download would have it: the check record no longer
matches.

usage: damage_payload.py IN OUT"""
import sys

import pefile


def main(source, target):
    pe = pefile.PE(source)
    data = bytearray(pe.__data__)
    for type_entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if str(type_entry.name) != "B":
            continue
        for name_entry in type_entry.directory.entries:
            if name_entry.id != 102:
                continue
            entry = name_entry.directory.entries[0].data.struct
            offset = pe.get_offset_from_rva(entry.OffsetToData) + entry.Size // 2
            data[offset] ^= 0x40
            with open(target, "wb") as f:
                f.write(data)
            return
    sys.exit(f"damage_payload.py: {source} has no payload")


if __name__ == "__main__":
    main(*sys.argv[1:])
