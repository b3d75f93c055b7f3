#!/usr/bin/env python3
"""tag_with_ansi_bytes.py STUBKIT IN OUT: tags IN with a text holding bytes
above 0x7F (which the stub widens with the ANSI code page; stubkit takes them
with --non-ascii) and writes OUT.
The bytes go to stubkit as they are, whatever the build machine's locale."""
import subprocess
import sys


def main():
    stubkit, signed, output = sys.argv[1:4]
    subprocess.check_call([stubkit, "tag", "set", signed, b"name=Caf\xe9 \xc0 la carte", "-o", output, "--non-ascii"])


if __name__ == "__main__":
    main()
