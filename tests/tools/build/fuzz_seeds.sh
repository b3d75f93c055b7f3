#!/usr/bin/env bash
# Seed writer for the fuzzers here: copies the files that FUZZ_SEED_FILES
# lists (separated by ':') into the directory given.
set -euo pipefail
IFS=: read -ra files <<<"$FUZZ_SEED_FILES"
cp -- "${files[@]}" "$1"/
