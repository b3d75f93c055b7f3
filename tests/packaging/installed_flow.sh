#!/usr/bin/env bash
# The publisher's flow with the installed package only. Unpacks the .deb into
# a throwaway root and, from a directory outside the source tree with a PATH
# that holds the root's stubkit and the system's tools and nothing of the
# build, builds an installer from a few files, signs it, tags it, verifies and
# inspects it, serves it for download the way the packaged service would
# start the server, then runs it under Wine through the Windows test program
# RUN_TEST. Also builds a small CMake project against the installed CMake
# package that builds, signs and tags an installer from a description file
# with stubkit_add_installer and signs one with stubkit_sign_file. Everything lives in
# one temporary directory, removed at the end: the machine is left as it was.
#
# usage: installed_flow.sh PACKAGE.deb VERSION STUB.exe FAKE_SETUP.exe RUN_TEST.exe WINE_RUN
# STUB.exe is the stub that the source tree cross-builds: the release stub
# inside stubkit must be that file, byte for byte.
set -euo pipefail

deb=$1 version=$2 stub=$3 fake_setup=$4 run_test=$5 wine_run=$6

fail() { echo "installed_flow: $*" >&2; exit 1; }
step() { echo "== $*"; }

[ -f "$deb" ] || fail "no package at $deb (make it with 'make package')"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/stubkit-installed.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
work=$tmp/work
mkdir -p "$work/dist"

step "unpack $(basename "$deb") into a throwaway root"
dpkg-deb -x "$deb" "$root"

step "only the installed stubkit is reachable"
export PATH="$root/usr/bin:/usr/bin:/bin"
cd "$work"
[ "$(command -v stubkit)" = "$root/usr/bin/stubkit" ] || fail "stubkit is $(command -v stubkit), not the installed one"
if readelf -d "$root/usr/bin/stubkit" | grep -E 'RPATH|RUNPATH'; then
  fail "the installed stubkit has a run path"
fi
if ldd "$root/usr/bin/stubkit" | grep -E 'not found|/build/'; then
  fail "the installed stubkit loads a library from outside the system"
fi

step "stubkit --version"
stubkit --version | tee version.txt
grep -qx "stubkit $version" version.txt || fail "--version does not print 'stubkit $version'"
grep -qx "release stub SHA-256: $(sha256sum <"$stub" | cut -d' ' -f1)" version.txt ||
  fail "--version does not print the SHA-256 of $stub"
grep -q "^LZMA SDK: lzma .*, 7zip " version.txt || fail "--version does not name the LZMA SDK source packages"

step "the manual page shows every command's usage"
# Each command's usage lines, as its --help prints them, appear in the
# rendered page: the commands listed by 'stubkit --help', and theirs in turn.
MANWIDTH=200 man --warnings -l "$root/usr/share/man/man1/stubkit.1.gz" 2>man-warnings.txt >man.txt
[ ! -s man-warnings.txt ] || { cat man-warnings.txt >&2; fail "the manual page has formatting warnings"; }
commands_of() { sed -n '/^commands:/,/^$/s/^  \([a-z]\+\) .*/\1/p'; }
check_usage() {
  local help
  help=$(stubkit "$@" --help)
  sed -n '1s/^usage: //p; 2,/^$/s/^ \{7\}//p' <<<"$help" | while IFS= read -r usage; do
    [ -z "$usage" ] || grep -qF -- "$usage" man.txt || fail "the manual page lacks '$usage'"
  done
  for command in $(commands_of <<<"$help"); do check_usage "$@" "$command"; done
}
commands=$(stubkit --help | commands_of)
[ -n "$commands" ] || fail "no commands in 'stubkit --help'"
for command in $commands; do check_usage "$command"; done

step "stubkit build from a few files (no --stub: the release stub inside stubkit)"
cp "$fake_setup" dist/installer.exe
printf 'A library that the setup program installs.\n' >dist/core.dll
printf 'Read me first.\n' >dist/readme.txt
stubkit build -o Setup.exe Setup.exe=dist/installer.exe dist/core.dll README.txt=dist/readme.txt

step "osslsigncode sign with a throwaway certificate, room reserved for the tag"
openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 \
  -subj "/CN=Installed Flow Publisher" -addext extendedKeyUsage=codeSigning 2>/dev/null
stubkit tag reserve -o reserve.pem
osslsigncode sign -certs cert.pem -key key.pem -h sha256 -ac reserve.pem -in Setup.exe -out signed.exe >/dev/null

step "stubkit tag set"
tag='appguid={0C7E1E53-7E1B-4D3A-9A5C-3B9E1C6F2A10}&appname=Installed App&needsadmin=prefers&lang=en'
stubkit tag set signed.exe "$tag" -o MyAppSetup.exe 2>tag-warnings.txt
# Written into the reserved room, so without the warning about appending.
[ ! -s tag-warnings.txt ] || { cat tag-warnings.txt >&2; fail "tag set warned"; }
[ "$(stubkit tag get MyAppSetup.exe)" = "$tag" ] || fail "tag get does not give the tag back"

step "the packaged service's command line serves the stub with the example configuration"
unit=$root/usr/lib/systemd/system/stubkit-serve@.service
[ -f "$unit" ] || fail "no stubkit-serve@.service in the package"
for setting in DynamicUser=yes NoNewPrivileges=yes ProtectSystem=strict; do
  grep -qx "$setting" "$unit" || fail "the service lacks $setting"
done
# The unit's own command line, its instance "downloads", with the package's
# files under the throwaway root and /etc/stubkit under the work directory.
command=$(sed -n 's/^ExecStart=//p' "$unit" | sed "s|%i|downloads|g; s|/usr/bin/|$root/usr/bin/|; s|/etc/stubkit/|$work/etc/stubkit/|")
[ -n "$command" ] || fail "the service has no ExecStart"
mkdir -p etc/stubkit stubs
cp signed.exe stubs/MyAppSetup.exe
sed "s|^directory .*|directory $work/stubs|; s|^listen .*|listen 127.0.0.1:0|" \
  "$root/usr/share/doc/stubkit/examples/serve.conf" >etc/stubkit/downloads.conf
read -ra argv <<<"$command"
"${argv[@]}" 2>serve.log &
serve_pid=$!
for _ in $(seq 100); do grep -q ' port ' serve.log && break; sleep 0.05; done
port=$(sed -n 's/.* port \([0-9]*\)$/\1/p' serve.log)
[ -n "$port" ] || { kill "$serve_pid"; cat serve.log >&2; fail "the server did not start"; }
curl -s -o served.exe -w '%{http_code}' "http://127.0.0.1:$port/MyAppSetup.exe?lang=de" >status.txt || true
kill -TERM "$serve_pid"
wait "$serve_pid" || fail "the server did not stop cleanly on SIGTERM"
[ "$(cat status.txt)" = 200 ] || { cat serve.log >&2; fail "the download got $(cat status.txt)"; }
[ "$(stubkit tag get served.exe)" = 'appguid={8A69D345-D564-463C-AFF1-A69D9E530F96}&lang=de' ] ||
  fail "the download's tag is $(stubkit tag get served.exe)"
grep -q ' GET /MyAppSetup.exe 200 ' serve.log || { cat serve.log >&2; fail "no log line for the download"; }

step "osslsigncode verify"
osslsigncode verify -CAfile cert.pem -in MyAppSetup.exe >verify.txt 2>&1 || { cat verify.txt >&2; fail "verify failed"; }
grep -q '^Signature verification: ok' verify.txt || { cat verify.txt >&2; fail "verify did not say ok"; }

step "stubkit inspect --json"
stubkit inspect MyAppSetup.exe --json >inspect.json
python3 - "$tag" <<'PY'
import json, sys
tag = sys.argv[1]
report = json.load(open("inspect.json"))
members = [(m["name"], m["size"]) for m in report["payload"]["members"]]
expected = [("Setup.exe", len(open("dist/installer.exe", "rb").read())),
            ("core.dll", len(open("dist/core.dll", "rb").read())),
            ("README.txt", len(open("dist/readme.txt", "rb").read()))]
checks = [
    ("our stub", report["our_stub"], True),
    ("members", members, expected),
    ("setup program", report["payload"]["setup_program"], "Setup.exe"),
    ("payload damaged", report["payload"]["damaged"], False),
    ("signature present", report["signature"]["present"], True),
    ("digest matches", report["signature"]["digest_matches"], True),
    ("tag record", report["tag"]["record"], "reserved"),
    ("tag text", report["tag"]["text"], tag),
]
wrong = [f"{what}: {got!r}, expected {want!r}" for what, got, want in checks if got != want]
if wrong:
    sys.exit("installed_flow: inspect --json:\n  " + "\n  ".join(wrong))
PY

step "the installer under Wine"
# Each member beside the setup program, with the stub's copy of itself.
members=$(for f in Setup.exe=dist/installer.exe core.dll=dist/core.dll README.txt=dist/readme.txt \
                   ZinUpdateSetup.exe=MyAppSetup.exe; do
            echo "${f%%=*}:$(stat -c %s "${f#*=}")"; done | LC_ALL=C sort | paste -sd';')
INSTALLED_SETUP_EXE=$work/MyAppSetup.exe INSTALLED_TAG=$tag INSTALLED_MEMBERS=$members \
  STUB_TEST_SCRATCH=$tmp/scratch STUB_TEST_WINE_LOG=$tmp/wine.log \
  "$wine_run" "$run_test"

step "find_package(stubkit): stubkit_add_installer and stubkit_sign_file"
mkdir -p cmake-user
cat >cmake-user/installer.toml <<'TOML'
members = ["Setup.exe=../dist/installer.exe", "../dist/core.dll"]

[version]
file-version = "3.1.0.7"
[version.strings]
CompanyName = "CMake Publisher Ltd"
ProductName = "CMake App"

[messages]
product = "CMake App"
download-damaged = "The %1 download is damaged."
TOML
cat >cmake-user/CMakeLists.txt <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(publisher NONE)
find_package(stubkit 1 REQUIRED)
get_target_property(imported stubkit::stubkit IMPORTED)
get_target_property(type stubkit::stubkit TYPE)
if(NOT imported OR NOT type STREQUAL "EXECUTABLE")
  message(FATAL_ERROR "stubkit::stubkit is not an imported executable")
endif()
file(GENERATE OUTPUT stubkit-location.txt CONTENT "$<TARGET_FILE:stubkit::stubkit>")
stubkit_throwaway_certificate(CERT ${CMAKE_BINARY_DIR}/cert.pem KEY ${CMAKE_BINARY_DIR}/key.pem
                              SUBJECT "/CN=CMake Publisher")
stubkit_add_installer(TARGET installer CONFIG installer.toml OUTPUT dist/CMakeAppSetup.exe
                      SIGN CERT ${CMAKE_BINARY_DIR}/cert.pem KEY ${CMAKE_BINARY_DIR}/key.pem RESERVE
                      TAG "${INSTALLER_TAG}")
stubkit_sign_file(OUTPUT ${CMAKE_BINARY_DIR}/signed.exe INPUT ${INSTALLER}
                  CERT ${CMAKE_BINARY_DIR}/cert.pem KEY ${CMAKE_BINARY_DIR}/key.pem RESERVE TARGET signed)
CMAKE
cmake -S cmake-user -B cmake-user/build -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" -DINSTALLER="$work/Setup.exe" \
  -DINSTALLER_TAG="$tag" >cmake-user/configure.log 2>&1 ||
  { cat cmake-user/configure.log >&2; fail "configuring against the package failed"; }
cmake --build cmake-user/build >cmake-user/build.log 2>&1 || { cat cmake-user/build.log >&2; fail "the CMake build failed"; }
[ "$(cat cmake-user/build/stubkit-location.txt)" = "$root/usr/bin/stubkit" ] ||
  fail "stubkit::stubkit is $(cat cmake-user/build/stubkit-location.txt), not the installed one"
# openssl's key generation progress ("...+++") stays out of the log.
if grep -E '\+\+\+|^-----$' cmake-user/build.log; then fail "openssl's noise is in the build log"; fi
osslsigncode verify -CAfile cmake-user/build/cert.pem -in cmake-user/build/signed.exe 2>&1 |
  grep -q '^Signature verification: ok' || fail "the file that stubkit_sign_file signed does not verify"
stubkit tag set cmake-user/build/signed.exe "$tag" 2>tag-warnings.txt
[ ! -s tag-warnings.txt ] || { cat tag-warnings.txt >&2; fail "stubkit_sign_file RESERVE left no room for the tag"; }

built=cmake-user/build/dist/CMakeAppSetup.exe
osslsigncode verify -CAfile cmake-user/build/cert.pem -in "$built" 2>&1 |
  grep -q '^Signature verification: ok' || fail "the installer of stubkit_add_installer does not verify"
[ "$(stubkit tag get "$built")" = "$tag" ] || fail "stubkit_add_installer did not tag the installer"
stubkit inspect --json "$built" >cmake-inspect.json
python3 - <<'PY'
import json, sys
report = json.load(open("cmake-inspect.json"))
checks = [
    ("file version", report["version_block"]["file_version"], "3.1.0.7"),
    ("company", report["version_block"]["strings"]["040904b0"]["CompanyName"], "CMake Publisher Ltd"),
    ("message", report["messages"]["en-US"]["download-damaged"], "The %1 download is damaged."),
    ("members", [m["name"] for m in report["payload"]["members"]], ["Setup.exe", "core.dll"]),
    ("tag record", report["tag"]["record"], "reserved"),
]
wrong = [f"{what}: {got!r}, expected {want!r}" for what, got, want in checks if got != want]
if wrong:
    sys.exit("installed_flow: stubkit_add_installer:\n  " + "\n  ".join(wrong))
PY
# The members are dependencies: nothing to do until one changes.
cmake --build cmake-user/build >cmake-user/again.log 2>&1 || { cat cmake-user/again.log >&2; fail "rebuild failed"; }
grep -q 'no work to do' cmake-user/again.log || { cat cmake-user/again.log >&2; fail "an unchanged installer was rebuilt"; }
touch dist/core.dll
cmake --build cmake-user/build >cmake-user/again.log 2>&1 || { cat cmake-user/again.log >&2; fail "rebuild failed"; }
grep -q 'Building the installer' cmake-user/again.log ||
  { cat cmake-user/again.log >&2; fail "a changed member did not rebuild the installer"; }

echo "installed flow: ok"
