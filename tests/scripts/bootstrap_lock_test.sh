#!/usr/bin/env bash
# scripts/bootstrap against third_party.lock, with apt, dpkg and the archive
# played by small stand-ins on the PATH: a source package is fetched at the
# locked version and checked against the locked .dsc digest, a mismatch stops
# with both values and the command that moves the lock, and --update-lock
# rewrites the lock to what the archive serves.
#   bootstrap_lock_test.sh SOURCE_DIR
set -euo pipefail
src=$1
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
failures=0
fail() { printf 'FAIL: %s\n' "$*"; failures=$((failures + 1)); }

# A checkout with only the script, and a Wine prefix that counts as made.
root=$t/root
mkdir -p "$root/scripts" "$root/build/wineprefix"
cp "$src/scripts/bootstrap" "$root/scripts/"
touch "$root/build/wineprefix/.initialised"

# The archive: per package, the served version and one .dsc per version.
archive=$t/archive bin=$t/bin
mkdir -p "$archive" "$bin"
publish() {  # publish PACKAGE VERSION [served]
  printf 'Format: 3.0 (quilt)\nSource: %s\nVersion: %s\n' "$1" "$2" >"$archive/$1_$2.dsc"
  [ "${3:-}" = served ] && printf '%s\n' "$2" >"$archive/$1.served"
  true
}
digest() { sha256sum "$archive/$1_$2.dsc" | cut -d' ' -f1; }

cat >"$bin/apt-get" <<'SH'
#!/usr/bin/env bash
echo "apt-get $*" >>"$ARCHIVE/calls"
[ "$1" = source ] || exit 0
spec=${@: -1}; pkg=${spec%%=*}; ver=${spec#*=}
[ -f "$ARCHIVE/${pkg}_$ver.dsc" ] || { echo "E: no $spec" >&2; exit 100; }
cp "$ARCHIVE/${pkg}_$ver.dsc" .
mkdir "$pkg-$ver" && echo "$ver" >"$pkg-$ver/VERSION"
SH
cat >"$bin/apt-cache" <<'SH'
#!/usr/bin/env bash
[ -f "$ARCHIVE/$2.served" ] && printf 'Package: %s\nVersion: %s\n' "$2" "$(cat "$ARCHIVE/$2.served")"
true
SH
printf '#!/bin/sh\necho "install ok installed"\n' >"$bin/dpkg-query"
printf '#!/bin/sh\necho i386\n' >"$bin/dpkg"
chmod +x "$bin"/*
export ARCHIVE=$archive PATH=$bin:$PATH

lock() {  # lock LZMA_VERSION LZMA_SHA SEVENZIP_VERSION SEVENZIP_SHA
  printf '# the lock\nlzma %s %s\n7zip %s %s\n' "$1" "$2" "$3" "$4" >"$root/third_party.lock"
}
run() { out=$("$root/scripts/bootstrap" "$@" 2>&1) && rc=0 || rc=$?; }

publish lzma 9.22-2.2 served
publish 7zip 26.01-1
publish 7zip 26.02-1 served

# Locked and served: both fetched, unpacked, remembered.
lock 9.22-2.2 "$(digest lzma 9.22-2.2)" 26.02-1 "$(digest 7zip 26.02-1)"
run
[ "$rc" = 0 ] || fail "matching lock: exit $rc: $out"
[ "$(cat "$root/third_party/7zip/VERSION" 2>/dev/null)" = 26.02-1 ] || fail "matching lock: 7zip not unpacked"
[ "$(cat "$root/third_party/lzma/VERSION" 2>/dev/null)" = 9.22-2.2 ] || fail "matching lock: lzma not unpacked"

# A second run fetches nothing.
rm -f "$archive/calls"
run
[ "$rc" = 0 ] && [ ! -s "$archive/calls" ] || fail "second run fetched again: $(cat "$archive/calls" 2>/dev/null)"

# Rows: what the lock says against what the archive has, and what must be said.
check_refusal() {  # NAME EXPECTED-TEXT...
  local name=$1; shift
  [ "$rc" = 1 ] || fail "$name: exit $rc, want 1: $out"
  for want in "$@"; do
    grep -qF -- "$want" <<<"$out" || fail "$name: message lacks '$want': $out"
  done
  [ "$(cat "$root/third_party/7zip/VERSION")" = 26.02-1 ] || fail "$name: the unpacked SDK was touched"
}

# The .dsc's digest differs from the lock's.
bad=0000000000000000000000000000000000000000000000000000000000000000
lock 9.22-2.2 "$(digest lzma 9.22-2.2)" 26.02-1 "$bad"
run
check_refusal "digest mismatch" "SHA-256 $(digest 7zip 26.02-1)" "says $bad" "scripts/bootstrap --update-lock"

# The locked version is gone from the archive.
lock 9.22-2.2 "$(digest lzma 9.22-2.2)" 26.00-1 "$bad"
run
check_refusal "version gone" "pins 26.00-1" "serves 26.02-1" "scripts/bootstrap --update-lock"

# --update-lock moves the lock to the served versions, with their digests.
lock 9.22-2.2 "$(digest lzma 9.22-2.2)" 26.01-1 "$(digest 7zip 26.01-1)"
run --update-lock
[ "$rc" = 0 ] || fail "--update-lock: exit $rc: $out"
grep -qx "7zip 26.02-1 $(digest 7zip 26.02-1)" "$root/third_party.lock" || fail "--update-lock: lock not moved: $(cat "$root/third_party.lock")"
grep -qx "lzma 9.22-2.2 $(digest lzma 9.22-2.2)" "$root/third_party.lock" || fail "--update-lock: lzma line lost"
grep -qx "# the lock" "$root/third_party.lock" || fail "--update-lock: comments lost"

[ "$failures" = 0 ] && echo "all bootstrap lock cases passed"
exit $((failures > 0))
