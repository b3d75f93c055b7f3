#!/usr/bin/env python3
"""put_quote_in_tag.py IN OUT: copies a stub tagged "quote=here" with the tag's
sixth byte turned into a double quote, a tag the stub must refuse. stubkit
refuses to write one; the certificate table lies outside the signature's
digest, so the patched copy still verifies."""
import sys


def main():
    data = open(sys.argv[1], "rb").read()
    at = data.index(b"quote=here")
    with open(sys.argv[2], "wb") as out:
        out.write(data[:at + 5] + b'"' + data[at + 6:])


if __name__ == "__main__":
    main()
