#!/usr/bin/python3
"""stubkit build as a publisher runs it, checked with independent tools:
python3-pefile reads the installers, osslsigncode signs and verifies them.

Environment: STUBKIT (the tool), RELEASE_STUB (the stub it carries),
TEST_ICON (an .ico file), PAYLOAD_TEST_DATA (the directory of
make_test_data.py), SCRATCH (a directory this test may fill)."""
import io
import os
import shutil
import struct
import subprocess
import sys
import tarfile
import unittest
import zlib

import pefile

STUBKIT = os.environ["STUBKIT"]
RELEASE_STUB = os.environ["RELEASE_STUB"]
TEST_ICON = os.environ["TEST_ICON"]
SCRATCH = os.environ["SCRATCH"]
sys.path.insert(0, os.environ["PAYLOAD_TEST_DATA"])
from make_test_data import payload_of  # noqa: E402

RT_ICON, RT_GROUP_ICON = 3, 14


def path(name):
    return os.path.join(SCRATCH, name)


def write(name, data):
    with open(path(name), "wb") as f:
        f.write(data)
    return path(name)


def read(file):
    with open(file, "rb") as f:
        return f.read()


def stubkit(*args):
    return subprocess.run([STUBKIT, *args], capture_output=True, text=True)


def resources(file):
    """{(type, name, language): bytes} as pefile reads them."""
    pe = pefile.PE(file)
    found = {}
    key = lambda entry: str(entry.name) if entry.name is not None else entry.id
    for type_entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for name_entry in type_entry.directory.entries:
            for language_entry in name_entry.directory.entries:
                data = language_entry.data.struct
                found[(key(type_entry), key(name_entry), language_entry.id)] = pe.get_data(data.OffsetToData,
                                                                                          data.Size)
    return found


def imports(pe):
    return [(entry.dll, [(i.name, i.ordinal) for i in entry.imports]) for entry in pe.DIRECTORY_ENTRY_IMPORT]


def ico_images(data):
    count = struct.unpack_from("<H", data, 4)[0]
    images = []
    for i in range(count):
        width, height, _, _, _, _, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        images.append((width, height, data[offset:offset + size]))
    return images


def setUpModule():
    shutil.rmtree(SCRATCH, ignore_errors=True)
    os.makedirs(SCRATCH)
    # Members: a setup program with x86 branch opcodes for BCJ2 to convert, and a library.
    write("setup.exe", b"MZ" + bytes(range(256)) * 40 + b"\xe8\x10\x00\x00\x00" * 300)
    write("core.dll", b"MZ" + b"core library " * 500)


class BuiltInstaller(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.members = ["Setup.exe=" + path("setup.exe"), path("core.dll")]
        done = stubkit("build", "-o", path("installer.exe"), *cls.members)
        assert done.returncode == 0, done.stderr
        done = stubkit("payload", "-o", path("same.payload"), *cls.members)
        assert done.returncode == 0, done.stderr

    def test_every_stub_resource_is_kept_and_the_payload_added(self):
        stub = resources(RELEASE_STUB)
        built = resources(path("installer.exe"))
        self.assertNotIn(("B", 102, 0), stub)
        expected = dict(stub)
        payload = read(path("same.payload"))
        expected[("B", 102, 0)] = payload
        # The check record: magic, version, the payload's length and CRC-32.
        expected[("B", 103, 0)] = b"BCRC" + struct.pack("<III", 1, len(payload), zlib.crc32(payload))
        self.assertEqual(built.keys(), expected.keys())
        for key, data in expected.items():
            self.assertEqual(built[key], data, key)

    def test_headers_follow_and_nothing_else_moves(self):
        stub = pefile.PE(RELEASE_STUB)
        built = pefile.PE(path("installer.exe"))
        self.assertEqual(built.get_warnings(), [])
        self.assertEqual(built.OPTIONAL_HEADER.CheckSum, built.generate_checksum())
        self.assertEqual(built.OPTIONAL_HEADER.AddressOfEntryPoint, stub.OPTIONAL_HEADER.AddressOfEntryPoint)
        self.assertEqual(imports(built), imports(stub))
        names = [s.Name.rstrip(b"\0") for s in built.sections]
        self.assertEqual(names, [s.Name.rstrip(b"\0") for s in stub.sections])
        self.assertEqual(names[-2:], [b".rsrc", b".reloc"])
        for old, new in zip(stub.sections[:-2], built.sections[:-2]):
            self.assertEqual((new.VirtualAddress, new.PointerToRawData), (old.VirtualAddress, old.PointerToRawData))
            self.assertEqual(new.get_data(), old.get_data(), old.Name)
        rsrc, reloc = built.sections[-2:]
        resource_directory = built.OPTIONAL_HEADER.DATA_DIRECTORY[2]
        self.assertEqual((resource_directory.VirtualAddress, resource_directory.Size),
                         (rsrc.VirtualAddress, rsrc.Misc_VirtualSize))
        relocation_directory = built.OPTIONAL_HEADER.DATA_DIRECTORY[5]
        self.assertEqual(relocation_directory.VirtualAddress, reloc.VirtualAddress)
        self.assertEqual(reloc.get_data(), stub.sections[-1].get_data())
        self.assertEqual([block.struct.VirtualAddress for block in built.DIRECTORY_ENTRY_BASERELOC],
                         [block.struct.VirtualAddress for block in stub.DIRECTORY_ENTRY_BASERELOC])
        alignment = built.OPTIONAL_HEADER.SectionAlignment
        self.assertEqual(reloc.VirtualAddress % alignment, 0)
        self.assertGreaterEqual(reloc.VirtualAddress, rsrc.VirtualAddress + rsrc.Misc_VirtualSize)
        self.assertEqual(built.OPTIONAL_HEADER.SizeOfImage,
                         reloc.VirtualAddress + -(-reloc.Misc_VirtualSize // alignment) * alignment)
        grown = rsrc.SizeOfRawData - stub.sections[-2].SizeOfRawData
        self.assertEqual(built.OPTIONAL_HEADER.SizeOfInitializedData,
                         stub.OPTIONAL_HEADER.SizeOfInitializedData + grown)
        self.assertEqual(len(read(path("installer.exe"))), reloc.PointerToRawData + reloc.SizeOfRawData)

    def test_same_input_same_bytes_whichever_way(self):
        cases = {
            "from a payload file": ["--payload", path("same.payload")],
            "on the release stub named": ["--stub", RELEASE_STUB, *self.members],
            "replacing the payload of the built installer": ["--stub", path("installer.exe"), "--replace",
                                                            *self.members],
            # The encoder's thread count never shows in the bytes.
            "on one thread": ["--threads", "1", *self.members],
            "on two threads": ["--threads=2", *self.members],
        }
        for what, args in cases.items():
            done = stubkit("build", "-o", path("again.exe"), *args)
            self.assertEqual(done.returncode, 0, what + ": " + done.stderr)
            self.assertEqual(read(path("again.exe")), read(path("installer.exe")), what)

    def test_icon_replaces_the_group_and_its_images(self):
        done = stubkit("build", "-o", path("icon.exe"), "--icon", TEST_ICON, *self.members)
        self.assertEqual(done.returncode, 0, done.stderr)
        built = resources(path("icon.exe"))
        images = ico_images(read(TEST_ICON))
        icons = {key[1]: data for key, data in built.items() if key[0] == RT_ICON}
        self.assertEqual(icons, {i + 1: data for i, (_, _, data) in enumerate(images)})
        group = built[(RT_GROUP_ICON, 101, 0x0409)]
        self.assertEqual(struct.unpack_from("<HHH", group), (0, 1, len(images)))
        for i, (width, height, data) in enumerate(images):
            w, h, _, _, _, _, size, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
            self.assertEqual((w, h, size, icon_id), (width, height, len(data), i + 1))
        plain = resources(path("installer.exe"))
        self.assertEqual({k: v for k, v in built.items() if k[0] not in (RT_ICON, RT_GROUP_ICON)},
                         {k: v for k, v in plain.items() if k[0] not in (RT_ICON, RT_GROUP_ICON)})

    def test_signed_and_tagged_it_verifies(self):
        cert, key, reserve = path("cert.pem"), path("key.pem"), path("reserve.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=Build Test Publisher", "-addext",
                        "extendedKeyUsage=codeSigning"], check=True, capture_output=True)
        self.assertEqual(stubkit("tag", "reserve", "-o", reserve).returncode, 0)
        subprocess.run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-h", "sha256", "-ac", reserve,
                        "-in", path("installer.exe"), "-out", path("signed.exe")], check=True, capture_output=True)
        tag = "appguid={5C2B1A62-3C43-4C25-9C53-0D6D2B8C1E17}&lang=en"
        done = stubkit("tag", "set", path("signed.exe"), tag, "-o", path("tagged.exe"))
        self.assertEqual(done.returncode, 0, done.stderr)
        for signed in ("signed.exe", "tagged.exe"):
            verified = subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in", path(signed)],
                                      capture_output=True, text=True)
            self.assertIn("Signature verification: ok", verified.stdout, signed + verified.stdout + verified.stderr)
        self.assertEqual(stubkit("tag", "get", path("tagged.exe")).stdout.strip(), tag)
        # Signing comes after building: the signed installer is refused as a stub.
        done = stubkit("build", "-o", path("refused.exe"), "--stub", path("signed.exe"), "--replace", *self.members)
        self.assertEqual(done.returncode, 1)
        self.assertIn("is signed. Signing comes after building", done.stderr)
        self.assertFalse(os.path.exists(path("refused.exe")))


def patched(name, data, offset, new):
    return write(name, data[:offset] + new + data[offset + len(new):])


def ico(count, entries, images=b""):
    return struct.pack("<HHH", 0, 1, count) + b"".join(struct.pack("<BBBBHHII", *e) for e in entries) + images


class Refusals(unittest.TestCase):
    def test_each_refusal_says_why_and_writes_nothing(self):
        stub = read(RELEASE_STUB)
        nt = struct.unpack_from("<I", stub, 60)[0]
        members = ["Setup.exe=" + path("setup.exe")]
        bmp_with_file_header = b"BM" + bytes(60)
        png = b"\x89PNG\r\n\x1a\n" + bytes(40)
        unsafe = io.BytesIO()
        with tarfile.open(fileobj=unsafe, mode="w", format=tarfile.USTAR_FORMAT) as tar:
            info = tarfile.TarInfo("../Setup.exe")
            info.size = 2
            tar.addfile(info, io.BytesIO(b"MZ"))
        no_setup = io.BytesIO()
        with tarfile.open(fileobj=no_setup, mode="w", format=tarfile.USTAR_FORMAT) as tar:
            info = tarfile.TarInfo("readme.txt")
            info.size = 2
            tar.addfile(info, io.BytesIO(b"hi"))
        def archive(*members):
            """A ustar archive of (name, data) members."""
            out = io.BytesIO()
            with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as tar:
                for name, data in members:
                    info = tarfile.TarInfo(name)
                    info.size = len(data)
                    tar.addfile(info, io.BytesIO(data))
            return out.getvalue()

        self_named = io.BytesIO()
        with tarfile.open(fileobj=self_named, mode="w", format=tarfile.USTAR_FORMAT) as tar:
            for name in ("Setup.exe", "zinupdatesetup.EXE"):
                info = tarfile.TarInfo(name)
                info.size = 2
                tar.addfile(info, io.BytesIO(b"MZ"))
        installer = path("with-payload.exe")
        self.assertEqual(stubkit("build", "-o", installer, *members).returncode, 0)

        cases = [  # what, arguments after -o OUT, what the message says
            ("64-bit image", ["--stub", patched("amd64.exe", stub, nt + 4, struct.pack("<H", 0x8664)), *members],
             "is not a 32-bit x86 image (it is a 64-bit AMD64 image)"),
            ("not a PE", ["--stub", write("text.exe", b"just text\n" * 20), *members],
             "it is not a Windows executable"),
            ("truncated PE", ["--stub", write("cut.exe", stub[:len(stub) * 2 // 3]), *members], "truncated"),
            ("no stub file", ["--stub", path("missing.exe"), *members], "cannot read stub"),
            ("existing payload", ["--stub", installer, *members], "already carries a payload; give --replace"),
            ("icon: not an icon", ["--icon", write("a.ico", b"not an icon at all"), *members],
             "is not an icon file"),
            ("icon: a cursor", ["--icon", write("b.ico", struct.pack("<HHH", 0, 2, 1) + bytes(16)), *members],
             "is a cursor file"),
            ("icon: no images", ["--icon", write("c.ico", ico(0, [])), *members], "holds no images"),
            ("icon: directory cut short", ["--icon", write("d.ico", ico(3, [(16, 16, 0, 0, 1, 32, 40, 54)])),
                                          *members], "ends before the list does"),
            ("icon: image past the end", ["--icon", write("e.ico", ico(1, [(16, 16, 0, 0, 1, 32, 4000, 22)], png)),
                                         *members], "runs past the end of the file"),
            ("icon: bitmap with a file header",
             ["--icon", write("f.ico", ico(1, [(16, 16, 0, 0, 1, 32, len(bmp_with_file_header), 22)],
                                           bmp_with_file_header)), *members],
             "neither a PNG image nor a bitmap"),
            ("icon: missing", ["--icon", path("missing.ico"), *members], "cannot read icon file"),
            ("payload: not a payload", ["--payload", write("junk.payload", b"\x5d" + bytes(40))],
             "does not decode"),
            ("payload: member outside the work directory", ["--payload", write("unsafe.payload",
                                                                              payload_of(unsafe.getvalue()))],
             "member 1 '../Setup.exe': the stub refuses this name (it leads to a parent directory)"),
            ("payload: member in a subdirectory",
             ["--payload", write("subdir.payload", payload_of(archive(("bin/Setup.exe", b"MZ"))))],
             "member 1 'bin/Setup.exe': the stub writes every member into one directory"),
            ("payload: member with a backslash",
             ["--payload", write("backslash.payload", payload_of(archive(("Setup.exe", b"MZ"),
                                                                         ("data\\a.txt", b"hi"))))],
             "member 2 'data\\a.txt': the stub writes every member into one directory"),
            ("payload: no end marker",
             ["--payload", write("noend.payload", payload_of(archive(("Setup.exe", b"MZ"))[:1024]))],
             "the archive ends without an end marker (after member 1 'Setup.exe')"),
            ("payload: member past the archive's end",
             ["--payload", write("pastend.payload", payload_of(archive(("Setup.exe", b"MZ" * 400))[:1024]))],
             "member 1 'Setup.exe': its 800 bytes run past the end of the archive"),
            ("payload: nothing to run", ["--payload", write("nosetup.payload", payload_of(no_setup.getvalue()))],
             "no member the stub can run"),
            ("payload: a member named like the self-copy",
             ["--payload", write("selfnamed.payload", payload_of(self_named.getvalue()))],
             "member 2: the name 'zinupdatesetup.EXE' is the name of the stub's copy of itself"),
            ("payload: the setup program replaced under another case",
             ["--payload", write("clash.payload", payload_of(archive(("Setup.exe", b"MZ1"), ("SETUP.EXE", b"MZ2"))))],
             "member 2 'SETUP.EXE' is written to the file of member 1 'Setup.exe'"),
            ("one file on Windows, other content", ["Setup.exe=" + path("setup.exe"), "SETUP.EXE=" + path("core.dll")],
             "are one file on Windows"),
            ("member name", ["bad:name.exe=" + path("setup.exe")], "member name 'bad:name.exe'"),
            ("no setup program", [path("core.dll")], "no member can be the setup program"),
        ]
        for what, args, message in cases:
            with self.subTest(what):
                for out, before in ((path("new.exe"), None), (write("old.exe", b"old"), b"old")):
                    done = stubkit("build", "-o", out, *args)
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertIn(message, done.stderr)
                    self.assertTrue(done.stderr.startswith("stubkit build: "), done.stderr)
                    if before is None:
                        self.assertFalse(os.path.exists(out))
                    else:
                        self.assertEqual(read(out), before)
                self.assertEqual([n for n in os.listdir(SCRATCH) if ".tmp" in n or n.startswith(".")], [])

    def test_usage_errors(self):
        members = ["Setup.exe=" + path("setup.exe")]
        cases = [
            ([*members], "no output file given"),
            (["-o", path("u.exe")], "no payload given"),
            (["-o", path("u.exe"), "--payload", path("x.payload"), *members], "either --payload or files"),
            (["-o", path("u.exe"), "--frobnicate", *members], "unknown option '--frobnicate'"),
            (["-o", path("u.exe"), *members, "--icon"], "option --icon needs a file name"),
            (["-o", path("u.exe"), *members, "--threads"], "option --threads needs a number"),
            (["-o", path("u.exe"), "--threads", "0", *members], "--threads takes a number from 1 to 9999, not '0'"),
            (["-o", path("u.exe"), "--threads=two", *members], "not 'two'"),
        ]
        for args, message in cases:
            with self.subTest(message):
                done = stubkit("build", *args)
                self.assertEqual(done.returncode, 2)
                self.assertIn(message, done.stderr)
        self.assertFalse(os.path.exists(path("u.exe")))
        done = stubkit("build", "--help")
        self.assertEqual(done.returncode, 0)
        self.assertIn("usage: stubkit build -o OUT", done.stdout)


if __name__ == "__main__":
    unittest.main()
