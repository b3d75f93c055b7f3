"""Fills a directory with every name GetTempFileNameW can make for one prefix:
PREFIX1.tmp to PREFIXffff.tmp, each a file of one byte that is somebody
else's. Usage: fill_unique_names.py DIR PREFIX"""
import os
import shutil
import sys

directory, prefix = sys.argv[1], sys.argv[2]
names = ["%s%x.tmp" % (prefix, number) for number in range(1, 0x10000)]
try:
    # Left as it was by the last run (the test changes nothing when it passes).
    if sorted(os.listdir(directory)) == sorted(names) and all(
            os.path.getsize(os.path.join(directory, name)) == 1 for name in names):
        sys.exit(0)
except OSError:
    pass
shutil.rmtree(directory, ignore_errors=True)
os.makedirs(directory)
for name in names:
    with open(os.path.join(directory, name), "wb") as f:
        f.write(b"x")
