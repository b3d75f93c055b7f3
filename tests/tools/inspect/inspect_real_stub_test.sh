#!/usr/bin/env bash
# `stubkit inspect` on real files: the release stub, an installer built from
# it by `stubkit build`, that installer signed by osslsigncode (with room
# reserved for a tag), tagged by `stubkit tag set`, with one signed byte
# changed, and with its payload damaged; a truncated image and a file that is
# no PE image at all. The resource list is compared with python3-pefile's, the
# digest with osslsigncode's, and every --json output is parsed by python3.
#
# usage: inspect_real_stub_test.sh STUBKIT RELEASE_STUB.EXE WORK_DIR
set -euo pipefail
stubkit=$1 release=$2 work=$3
python=/usr/bin/python3  # Debian's, with python3-pefile

rm -rf "$work"
mkdir -p "$work"
cd "$work"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A throwaway code-signing certificate.
cert=$work/cert.pem key=$work/key.pem
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$key" -out "$cert" -days 30 \
  -subj "/CN=Inspect Test Publisher" -addext "extendedKeyUsage=codeSigning" 2>/dev/null

# Runs `stubkit inspect FILE --json` (exit status must be 0) into FILE.json
# and the text form into FILE.txt.
inspect() {
  local file=$1
  "$stubkit" inspect "$file" --json >"$file.json" 2>"$file.err" || fail "$file: inspect --json exited with $?: $(cat "$file.err")"
  "$stubkit" inspect "$file" >"$file.txt" 2>"$file.err" || fail "$file: inspect exited with $?: $(cat "$file.err")"
}

# Evaluates the Python expression EXPR over the parsed JSON `j` of FILE; it
# must be true.
expect() {
  local file=$1 expr=$2
  "$python" - "$file.json" "$expr" <<'PY' || fail "$file: $2"
import json, sys
j = json.load(open(sys.argv[1], encoding="utf-8"))
ok = eval(sys.argv[2])
if not ok:
    print(json.dumps(j, indent=1)[:3000], file=sys.stderr)
sys.exit(0 if ok else 1)
PY
}

# The resources that python3-pefile reads, as [type, name, language, size]
# (numbers, or strings for named entries), against inspect's list.
same_resources() {
  local file=$1
  "$python" - "$file" "$file.json" <<'PY' || fail "$file: inspect and pefile disagree on the resources"
import json, sys, pefile
pe = pefile.PE(sys.argv[1])
def ident(entry):
    return str(entry.name) if entry.name is not None else entry.id
key = lambda r: [str(x) for x in r]
theirs = sorted(([ident(t), ident(n), l.id, l.data.struct.Size]
                 for t in pe.DIRECTORY_ENTRY_RESOURCE.entries
                 for n in t.directory.entries
                 for l in n.directory.entries), key=key)
resources = json.load(open(sys.argv[2]))["resources"]
ours = sorted(([r["type"], r["name"], r["language"], r["size"]] for r in resources), key=key)
if theirs != ours:
    print("pefile:", theirs, "\ninspect:", ours, file=sys.stderr)
    sys.exit(1)
PY
}

# The file offset of resource "B" 102's data, from python3-pefile.
payload_offset() {
  "$python" - "$1" <<'PY'
import sys, pefile
pe = pefile.PE(sys.argv[1])
for t in pe.DIRECTORY_ENTRY_RESOURCE.entries:
    if t.name is not None and str(t.name) == "B":
        for n in t.directory.entries:
            if n.id == 102:
                print(pe.get_offset_from_rva(n.directory.entries[0].data.struct.OffsetToData))
PY
}

flip_byte() {  # FILE OFFSET
  "$python" -c "import sys; f=open(sys.argv[1],'r+b'); f.seek(int(sys.argv[2])); b=f.read(1); f.seek(int(sys.argv[2])); f.write(bytes([b[0]^0xFF]))" "$1" "$2"
}

# The release stub: one of ours, no payload, not signed.
cp "$release" release.exe
inspect release.exe
expect release.exe 'j["machine"] == "i386" and j["format"] == "pe32" and j["subsystem"] == "windows-gui"'
expect release.exe 'j["our_stub"] and j["version"]["OriginalFilename"] == "ZinUpdateSetup.exe"'
expect release.exe 'j["payload"] is None and not j["signature"]["present"] and j["tag"]["text"] is None'
expect release.exe '{"type": "ZINUPDATE", "name": 1, "language": 0, "size": 4} in j["resources"]'
same_resources release.exe
grep -q '^payload: *none' release.exe.txt || fail "release.exe: the text does not say there is no payload"

# An installer from known files: the members in order with their sizes, and
# the setup program by the launcher's rule.
head -c 3000 /dev/urandom >notes.txt
head -c 70000 /dev/urandom >setup.bin
printf 'x' >tiny.dat
"$stubkit" build --stub release.exe -o built.exe notes.txt Setup.exe=setup.bin tiny.dat 2>/dev/null
inspect built.exe
expect built.exe 'j["our_stub"] and not j["payload"]["damaged"] and j["payload"]["damage"] is None'
expect built.exe '[(m["name"], m["size"]) for m in j["payload"]["members"]] == [("notes.txt", 3000), ("Setup.exe", 70000), ("tiny.dat", 1)]'
expect built.exe 'j["payload"]["setup_program"] == "Setup.exe"'
expect built.exe 'j["payload"]["compressed_size"] == [r["size"] for r in j["resources"] if r["type"] == "B" and r["name"] == 102][0]'
expect built.exe 'j["payload"]["memory"]["peak"] == max(j["payload"]["memory"]["lzma_stage"], j["payload"]["memory"]["bcj2_stage"]) > j["payload"]["archive_size"]'
expect built.exe 'j["payload"]["decode_path"] == "in_memory"'
same_resources built.exe
# The check record that `stubkit build` adds names the payload's CRC-32, which
# python's zlib computes over the resource's bytes from pefile.
crc=$("$python" - built.exe <<'PY'
import sys, zlib, pefile
pe = pefile.PE(sys.argv[1])
for t in pe.DIRECTORY_ENTRY_RESOURCE.entries:
    if t.name is not None and str(t.name) == "B":
        for n in t.directory.entries:
            if n.id == 102:
                d = n.directory.entries[0].data.struct
                print("0x%08x" % zlib.crc32(pe.get_data(d.OffsetToData, d.Size)))
PY
)
expect built.exe "j['payload_check'] == {'well_formed': True, 'length': j['payload']['compressed_size'], 'crc': '$crc', 'payload_crc': '$crc', 'matches': True}"
grep -q 'status: *ok, the stub runs Setup.exe' built.exe.txt || fail "built.exe: the text does not name the setup program"

# Signed with a reserved record: the signer, the algorithm, and the digest,
# which must be the one osslsigncode calculates.
"$stubkit" tag reserve -o reserve.pem
osslsigncode sign -certs "$cert" -key "$key" -h sha256 -ac reserve.pem -in built.exe -out signed.exe >/dev/null
inspect signed.exe
expect signed.exe 'j["signature"]["present"] and "CN=Inspect Test Publisher" in j["signature"]["subject"]'
expect signed.exe 'j["signature"]["digest_algorithm"] == "sha256" and j["signature"]["digest_matches"] is True'
expect signed.exe 'j["signature"]["error"] is None and j["signature"]["signed_digest"] == j["signature"]["file_digest"]'
expect signed.exe 'j["tag"] == {"record": "reserved", "room": 8192, "text": None, "reason": j["tag"]["reason"]} and j["tag"]["reason"]'
calculated=$(osslsigncode verify -CAfile "$cert" -in signed.exe 2>&1 | sed -n 's/^Calculated message digest *: *\([0-9A-Fa-f]*\).*/\1/p' | tr A-F a-f)
expect signed.exe "j['signature']['file_digest'] == '$calculated'"

# Tagged: the stub's reader returns the text; the signature still holds.
text='appguid={8A69D345-D564-463C-AFF1-A69D9E530F96}&appname=Caf'$'\xe9''&lang=en'
"$stubkit" tag set signed.exe "$text" -o tagged.exe --non-ascii
inspect tagged.exe
expect tagged.exe 'j["tag"]["text"] == "appguid={8A69D345-D564-463C-AFF1-A69D9E530F96}&appname=Caf\u00e9&lang=en"'
expect tagged.exe 'j["tag"]["record"] == "reserved" and j["tag"]["reason"] is None and j["signature"]["digest_matches"] is True'
grep -q 'Caf\\xe9' tagged.exe.txt || fail "tagged.exe: the text form does not show the tag's byte above ASCII"

# One signed byte changed (inside the code): the digest no longer matches,
# and inspect still reads the file (exit 0).
cp tagged.exe changed.exe
code=$("$python" -c "import pefile,sys; pe=pefile.PE(sys.argv[1]); print(pe.sections[0].PointerToRawData + 100)" changed.exe)
flip_byte changed.exe "$code"
inspect changed.exe
expect changed.exe 'j["signature"]["digest_matches"] is False and j["signature"]["signed_digest"] != j["signature"]["file_digest"]'
grep -q 'DOES NOT MATCH' changed.exe.txt || fail "changed.exe: the text does not say the digest does not match"
if osslsigncode verify -CAfile "$cert" -in changed.exe >/dev/null 2>&1; then fail "osslsigncode accepts changed.exe"; fi

# A damaged payload: said so, no crash, exit 0.
cp built.exe damaged.exe
offset=$(payload_offset damaged.exe)
[ -n "$offset" ] || fail "damaged.exe: pefile finds no payload"
for i in $(seq 40 80); do flip_byte damaged.exe $((offset + i)); done
inspect damaged.exe
expect damaged.exe 'j["payload"]["damaged"] is True and "check record" in j["payload"]["damage"]'
expect damaged.exe 'j["payload_check"]["matches"] is False and j["payload_check"]["payload_crc"] != j["payload_check"]["crc"]'
grep -q 'DAMAGED: ' damaged.exe.txt || fail "damaged.exe: the text does not say the payload is damaged"

# Files that cannot be inspected: exit 1 with the file's name and the reason.
head -c 2000 built.exe >truncated.exe
printf 'plain text, no image\n' >notes.exe
for file in truncated.exe notes.exe missing.exe; do
  status=0
  "$stubkit" inspect "$file" --json >out.json 2>err.txt || status=$?
  [ "$status" = 1 ] || fail "$file: exit status $status, want 1"
  grep -q "^stubkit inspect: .*$file" err.txt || fail "$file: the message does not name the file: $(cat err.txt)"
  [ ! -s out.json ] || fail "$file: output on stdout besides the error"
done

# Usage errors: exit 2.
for args in "" "--bogus built.exe" "built.exe signed.exe"; do
  status=0
  # shellcheck disable=SC2086
  "$stubkit" inspect $args >/dev/null 2>&1 || status=$?
  [ "$status" = 2 ] || fail "inspect $args: exit status $status, want 2"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all inspect checks passed"
