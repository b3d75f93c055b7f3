#!/usr/bin/env bash
# The Debian package as a publisher's machine gets it: exactly the files a
# publisher uses (no test program, nothing of MinGW, Wine or the LZMA SDK
# sources), dependencies on run-time libraries only, and lintian without an
# error or a warning; and the build that made it (make package) built
# nothing else.
#
# usage: package_contents.sh PACKAGE.deb VERSION
set -euo pipefail

deb=$1 version=$2
fail() { echo "package_contents: $*" >&2; exit 1; }
[ -f "$deb" ] || fail "no package at $deb (make it with 'make package')"

expected='./usr/
./usr/bin/
./usr/bin/stubkit
./usr/lib/
./usr/lib/cmake/
./usr/lib/cmake/stubkit/
./usr/lib/cmake/stubkit/StubkitSigning.cmake
./usr/lib/cmake/stubkit/stubkitConfig.cmake
./usr/lib/cmake/stubkit/stubkitConfigVersion.cmake
./usr/lib/cmake/stubkit/stubkitTargets-relwithdebinfo.cmake
./usr/lib/cmake/stubkit/stubkitTargets.cmake
./usr/lib/systemd/
./usr/lib/systemd/system/
./usr/lib/systemd/system/stubkit-serve@.service
./usr/share/
./usr/share/doc/
./usr/share/doc/stubkit/
./usr/share/doc/stubkit/changelog.gz
./usr/share/doc/stubkit/copyright
./usr/share/doc/stubkit/examples/
./usr/share/doc/stubkit/examples/serve.conf
./usr/share/doc/stubkit/publishing.md
./usr/share/man/
./usr/share/man/man1/
./usr/share/man/man1/stubkit.1.gz'
actual=$(dpkg-deb -c "$deb" | awk '{print $6}' | LC_ALL=C sort)
if [ "$actual" != "$(LC_ALL=C sort <<<"$expected")" ]; then
  diff <(LC_ALL=C sort <<<"$expected") <(echo "$actual") >&2 || true
  fail "the package's files differ from the list above (< expected, > in the package)"
fi

# Depends: from dpkg-shlibdeps, so only libraries stubkit links; the ones it
# must name, and none outside the run-time libraries it may use.
depends=$(dpkg-deb -f "$deb" Depends)
names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | LC_ALL=C sort)
for needed in libarchive13 libc6 libssl3 libstdc++6 libexpat1 libmicrohttpd12 libre2-9; do
  grep -qx "$needed" <<<"$names" || fail "Depends lacks $needed: $depends"
done
for name in $names; do
  case $name in
    libarchive13 | libc6 | libgcc-s1 | libssl3 | libstdc++6 | libmicrohttpd12 | libexpat1 | libre2-9) ;;
    *) fail "Depends names $name, which stubkit does not need at run time: $depends" ;;
  esac
done
[ "$(dpkg-deb -f "$deb" Recommends)" = osslsigncode ] || fail "Recommends is not osslsigncode"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version is not the project's $version"
if dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E 'preinst|postinst|prerm|postrm'; then
  fail "the package has maintainer scripts"
fi

# The package's build tree (make package) built stubkit and the release stub,
# nothing of the tests or the benchmarks.
build_dir=$(dirname "$deb")
if [ -f "$build_dir/build.ninja" ]; then
  ctest --test-dir "$build_dir" -N | grep -qx 'Total Tests: 0' || fail "the package build in $build_dir has tests"
  extra=$(ninja -C "$build_dir" -t targets all | grep -E '(gtest|_test|bench)[^/: ]*: ' || true)
  [ -z "$extra" ] || fail "the package build in $build_dir builds test or benchmark targets: $extra"
fi

# lintian prints every tag it finds; errors and warnings fail the test.
status=0
report=$(lintian --fail-on error,warning "$deb" 2>&1) || status=$?
grep -v '^running with root privileges' <<<"$report" || true
[ "$status" = 0 ] || fail "lintian reports errors or warnings (above)"
echo "package contents: ok"
