#!/usr/bin/python3
"""stubkit build --config: the description file, good and bad, and the
version block, manifest and message texts it writes, read back with
python3-pefile; every resource it does not set stays byte-identical.

Environment: STUBKIT, RELEASE_STUB, SCRATCH (as build_command_test.py)."""
import json
import os
import shutil
import struct
import subprocess
import textwrap
import unittest
import xml.dom.minidom

import pefile

STUBKIT = os.environ["STUBKIT"]
RELEASE_STUB = os.environ["RELEASE_STUB"]
SCRATCH = os.environ["SCRATCH"]

RT_STRING, RT_VERSION, RT_MANIFEST = 6, 16, 24
MESSAGE_BLOCK = 21128 // 16 + 1


def path(name):
    return os.path.join(SCRATCH, name)


def write(name, data):
    full = path(name)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    return full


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


def string_block(data):
    entries, at = [], 0
    while at + 2 <= len(data) and len(entries) < 16:
        length = struct.unpack_from("<H", data, at)[0]
        entries.append(data[at + 2:at + 2 + 2 * length].decode("utf-16-le"))
        at += 2 + 2 * length
    return entries


def version_info(file):
    """(fixed file version, product version, {lang-codepage: {key: value}}, [translations]) via pefile."""
    pe = pefile.PE(file)
    fixed = pe.VS_FIXEDFILEINFO[0]
    tables, translations = {}, []
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                tables[table.LangID.decode()] = {k.decode(): v.decode() for k, v in table.entries.items()}
    # pefile keeps only one Translation pair; the raw Var value holds them all.
    block = resources(file)[next(k for k in resources(file) if k[0] == RT_VERSION)]
    key = "Translation\0".encode("utf-16-le")
    at = block.index(key)
    value_length = struct.unpack_from("<H", block, at - 4)[0]
    value = (at + len(key) + 3) // 4 * 4
    translations = list(struct.iter_unpack("<HH", block[value:value + value_length]))
    return ((fixed.FileVersionMS, fixed.FileVersionLS), (fixed.ProductVersionMS, fixed.ProductVersionLS), tables,
            translations)


GOOD = """\
output = "out/ExampleNotesSetup.exe"
members = ["ExampleNotesSetup.exe=dist/setup.exe", "dist/notes.dll"]

[version]
file-version = "2.4.1.0"
product-version = "2.4.0.0"
languages = ["en-US", "de-DE"]

[version.strings]
CompanyName = "Example Labs"
ProductName = "Example Notes"
LegalCopyright = "Copyright 2026 Example Labs"
Support = "https://example.invalid/support"

[version.strings.de-DE]
FileDescription = "Example Notes Installationsprogramm"

[manifest]
execution-level = "highestAvailable"
dpi-aware = "system"
supported-os = ["10"]

[messages]
product = "Example Notes"
caption = "%1!s! Setup"
download-damaged = "The %1 download is damaged. Please download it again."

[messages.de-DE]
caption = "%1!s! Installation"
error = "Unbekannter Fehler (100%)"
setup-not-started = "Das Installationsprogramm konnte nicht starten: Fehler %2 (%3)."
"""


def setUpModule():
    shutil.rmtree(SCRATCH, ignore_errors=True)
    os.makedirs(SCRATCH)
    write("project/dist/setup.exe", b"MZ" + bytes(range(256)) * 20)
    write("project/dist/notes.dll", b"MZ" + b"notes " * 300)
    os.makedirs(path("project/out"))
    os.makedirs(path("bad"))


class GoodDescription(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.config = write("project/installer.toml", GOOD)
        done = stubkit("build", "--config", cls.config)
        assert done.returncode == 0, done.stderr
        cls.built = path("project/out/ExampleNotesSetup.exe")
        # The same members without settings: what every other resource must equal.
        done = stubkit("build", "-o", path("plain.exe"), "ExampleNotesSetup.exe=" + path("project/dist/setup.exe"),
                       path("project/dist/notes.dll"))
        assert done.returncode == 0, done.stderr

    def test_version_block(self):
        file_version, product_version, tables, translations = version_info(self.built)
        self.assertEqual(file_version, (2 << 16 | 4, 1 << 16 | 0))
        self.assertEqual(product_version, (2 << 16 | 4, 0))
        self.assertEqual(translations, [(0x0409, 1200), (0x0407, 1200)])
        english = tables["040904b0"]
        self.assertEqual(english, {
            "CompanyName": "Example Labs", "FileDescription": "Example Notes", "FileVersion": "2.4.1.0",
            "InternalName": "ExampleNotesSetup", "LegalCopyright": "Copyright 2026 Example Labs",
            "OriginalFilename": "ExampleNotesSetup.exe", "ProductName": "Example Notes",
            "ProductVersion": "2.4.0.0", "Support": "https://example.invalid/support"})
        self.assertEqual(tables["040704b0"], dict(english, FileDescription="Example Notes Installationsprogramm"))

    def test_manifest(self):
        manifest = resources(self.built)[(RT_MANIFEST, 1, 0)]
        dom = xml.dom.minidom.parseString(manifest)
        levels = dom.getElementsByTagName("requestedExecutionLevel")
        self.assertEqual([l.getAttribute("level") for l in levels], ["highestAvailable"])
        self.assertEqual([e.firstChild.data for e in dom.getElementsByTagName("dpiAware")], ["true"])
        self.assertEqual([e.getAttribute("Id") for e in dom.getElementsByTagName("supportedOS")],
                         ["{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"])

    def test_message_blocks_per_language_with_english_filling_in(self):
        found = resources(self.built)
        english = string_block(found[(RT_STRING, MESSAGE_BLOCK, 0x0409)])
        german = string_block(found[(RT_STRING, MESSAGE_BLOCK, 0x0407)])
        stub_english = string_block(resources(RELEASE_STUB)[(RT_STRING, MESSAGE_BLOCK, 0x0409)])
        self.assertEqual(english[8:14], ["Example Notes", "%1!s! Setup", stub_english[10], stub_english[11],
                                         "The %1 download is damaged. Please download it again.", ""])
        self.assertEqual(german[8:14], ["Example Notes", "%1!s! Installation", "Unbekannter Fehler (100%)",
                                        stub_english[11], "The %1 download is damaged. Please download it again.",
                                        "Das Installationsprogramm konnte nicht starten: Fehler %2 (%3)."])
        self.assertEqual(english[:8] + english[14:], [""] * 10)

    def test_every_other_resource_is_unchanged(self):
        built, plain = resources(self.built), resources(path("plain.exe"))
        set_here = lambda key: key[0] in (RT_VERSION, RT_MANIFEST) or key[:2] == (RT_STRING, MESSAGE_BLOCK)
        self.assertEqual({k: v for k, v in built.items() if not set_here(k)},
                         {k: v for k, v in plain.items() if not set_here(k)})

    def test_inspect_shows_it_back(self):
        done = stubkit("inspect", "--json", self.built)
        self.assertEqual(done.returncode, 0, done.stderr)
        report = json.loads(done.stdout)
        self.assertTrue(report["our_stub"])
        block = report["version_block"]
        self.assertEqual((block["file_version"], block["product_version"]), ("2.4.1.0", "2.4.0.0"))
        self.assertEqual(block["translations"], [{"language": "en-US", "code_page": 1200},
                                                 {"language": "de-DE", "code_page": 1200}])
        self.assertEqual(block["strings"]["040704b0"]["FileDescription"], "Example Notes Installationsprogramm")
        self.assertEqual(report["manifest"], {"execution_level": "highestAvailable", "ui_access": None,
                                              "dpi_aware": "system", "supported_os": ["10"]})
        self.assertEqual(report["messages"]["de-DE"]["setup-not-started"],
                         "Das Installationsprogramm konnte nicht starten: Fehler %2 (%3).")
        self.assertNotIn("setup-not-started", report["messages"]["en-US"])
        text = stubkit("inspect", self.built).stdout
        for line in ("version:     file 2.4.1.0, product 2.4.0.0; languages en-US, de-DE",
                     "manifest:    execution level highestAvailable, dpi-aware system, supported OS 10",
                     "messages:    de-DE, en-US", "  en-US caption: %1!s! Setup"):
            self.assertIn(line + "\n", text)

    def test_options_win_over_the_file(self):
        done = stubkit("build", "--config", self.config, "-o", path("options.exe"), "--file-version", "3.0.0.1",
                       "--version-string", "CompanyName=Other Labs", "--execution-level", "asInvoker",
                       "--message", "de:caption=%1 Einrichtung")
        self.assertEqual(done.returncode, 0, done.stderr)
        file_version, product_version, tables, _ = version_info(path("options.exe"))
        self.assertEqual(file_version, (3 << 16, 1))
        self.assertEqual(product_version, (2 << 16 | 4, 0), "the file's product version stays")
        self.assertEqual(tables["040904b0"]["CompanyName"], "Other Labs")
        self.assertEqual(tables["040904b0"]["OriginalFilename"], "options.exe")
        manifest = xml.dom.minidom.parseString(resources(path("options.exe"))[(RT_MANIFEST, 1, 0)])
        self.assertEqual(manifest.getElementsByTagName("requestedExecutionLevel")[0].getAttribute("level"),
                         "asInvoker")
        self.assertEqual(manifest.getElementsByTagName("dpiAware")[0].firstChild.data, "true")
        german = string_block(resources(path("options.exe"))[(RT_STRING, MESSAGE_BLOCK, 0x0407)])
        self.assertEqual(german[9], "%1 Einrichtung")


class ResourceRoundTrips(unittest.TestCase):
    """One kind of resource set at a time: pefile reads back what was set, and every other resource of the
    release stub is byte-identical."""

    def build(self, name, *settings):
        out = path(name)
        done = stubkit("build", "-o", out, *settings, "Setup.exe=" + path("project/dist/setup.exe"))
        self.assertEqual(done.returncode, 0, done.stderr)
        done = stubkit("build", "-o", path("bare.exe"), "Setup.exe=" + path("project/dist/setup.exe"))
        self.assertEqual(done.returncode, 0, done.stderr)
        return resources(out), resources(path("bare.exe"))

    def assertOnlyChanged(self, built, bare, changed):
        self.assertEqual({k: v for k, v in built.items() if not changed(k)},
                         {k: v for k, v in bare.items() if not changed(k)})

    def test_version_alone(self):
        built, bare = self.build("version.exe", "--file-version", "1.2.3.4", "--version-string", "Comments=hi")
        self.assertOnlyChanged(built, bare, lambda k: k[0] == RT_VERSION)
        self.assertEqual([k for k in built if k[0] == RT_VERSION], [(RT_VERSION, 1, 0x0409)])
        file_version, product_version, tables, _ = version_info(path("version.exe"))
        self.assertEqual(file_version, (1 << 16 | 2, 3 << 16 | 4))
        self.assertEqual(product_version, file_version)
        self.assertEqual(tables["040904b0"], {"Comments": "hi", "FileVersion": "1.2.3.4", "ProductVersion": "1.2.3.4",
                                             "OriginalFilename": "version.exe", "InternalName": "version"})

    def test_manifest_alone_and_as_a_file(self):
        built, bare = self.build("manifest.exe", "--supported-os", "7,10")
        self.assertOnlyChanged(built, bare, lambda k: k[0] == RT_MANIFEST)
        dom = xml.dom.minidom.parseString(built[(RT_MANIFEST, 1, 0)])
        self.assertEqual(dom.getElementsByTagName("requestedExecutionLevel")[0].getAttribute("level"), "asInvoker")
        self.assertEqual(dom.getElementsByTagName("dpiAware")[0].firstChild.data, "True/PM", "the stub's setting stays")
        self.assertEqual(len(dom.getElementsByTagName("supportedOS")), 2)
        whole = ('<?xml version="1.0"?>\n<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">'
                 '<trustInfo xmlns="urn:schemas-microsoft-com:asm.v3"><security><requestedPrivileges>'
                 '<requestedExecutionLevel level="requireAdministrator"/></requestedPrivileges></security>'
                 '</trustInfo></assembly>\n')
        built, bare = self.build("whole.exe", "--manifest", write("whole.manifest", whole))
        self.assertOnlyChanged(built, bare, lambda k: k[0] == RT_MANIFEST)
        self.assertEqual(built[(RT_MANIFEST, 1, 0)], whole.encode())

    def test_messages_alone(self):
        built, bare = self.build("messages.exe", "--message", "fr-FR:caption=Installation de %1!s!")
        self.assertOnlyChanged(built, bare, lambda k: k == (RT_STRING, MESSAGE_BLOCK, 0x040C))
        french = string_block(built[(RT_STRING, MESSAGE_BLOCK, 0x040C)])
        english = string_block(bare[(RT_STRING, MESSAGE_BLOCK, 0x0409)])
        self.assertEqual(french, english[:9] + ["Installation de %1!s!"] + english[10:] + [""] * (16 - len(english)))

    def test_nothing_set_changes_nothing(self):
        built, bare = self.build("nothing.exe")
        self.assertEqual(built, bare)


# Each bad description: its text (after a valid first line), and the refusal, with the line it names.
BAD = [
    ("not TOML", "members = [\n", "installer.toml:2: "),
    ("unknown top-level key", "colour = \"red\"\n", "installer.toml:2: unknown key 'colour'"),
    ("unknown key in a table", "[version]\nfile_version = \"1.0.0.0\"\n",
     "installer.toml:3: unknown key 'version.file_version'"),
    ("members of the wrong type", "members = \"setup.exe\"\n",
     "installer.toml:2: members must be an array of strings, not a string"),
    ("a member that is not a string", "members = [\"a.exe\", 3]\n",
     "installer.toml:2: members must hold strings only, not an integer"),
    ("version with three parts", "[version]\nfile-version = \"2.4.1\"\n",
     "installer.toml:3: file-version '2.4.1' is not four numbers 0-65535 separated by dots"),
    ("version part too large", "[version]\nproduct-version = \"1.65536.0.0\"\n",
     "installer.toml:3: product-version '1.65536.0.0' is not four numbers"),
    ("version as a number", "[version]\nfile-version = 2.4\n",
     "installer.toml:3: file-version must be a string, not a number"),
    ("unknown language", "[version]\nlanguages = [\"xx-YY\"]\n", "installer.toml:3: unknown language 'xx-YY'"),
    ("language twice", "[version]\nlanguages = [\"de\", \"de-DE\"]\n",
     "installer.toml:3: language 'de-DE' is listed twice"),
    ("strings of an unlisted language", "[version]\nfile-version = \"1.0.0.0\"\n[version.strings.fr]\nComments = \"x\"\n",
     "installer.toml:4: language 'fr' of version.strings is not among version.languages"),
    ("version string not a string", "[version.strings]\nCompanyName = 7\n",
     "installer.toml:3: version string CompanyName must be a string"),
    ("execution level misspelt", "[manifest]\nexecution-level = \"requireAdmin\"\n",
     "installer.toml:3: execution-level 'requireAdmin' is none of asInvoker, highestAvailable, requireAdministrator"),
    ("dpi setting unknown", "[manifest]\ndpi-aware = true\n",
     "installer.toml:3: dpi-aware must be a string, not a boolean"),
    ("unknown Windows", "[manifest]\nsupported-os = [\"10\", \"xp\"]\n",
     "installer.toml:3: supported-os 'xp' is none of vista, 7, 8, 8.1, 10"),
    ("manifest file with settings", "[manifest]\nfile = \"app.manifest\"\ndpi-aware = \"system\"\n",
     "installer.toml: manifest.file replaces the whole manifest"),
    ("unknown message", "[messages]\ntitle = \"x\"\n", "installer.toml:3: unknown key 'messages.title'"),
    ("insert the stub does not pass", "[messages]\ncaption = \"%1 %2 Setup\"\n",
     "installer.toml:3: message caption: insert %2 is not passed by the stub for this text (it passes %1 to %1)"),
    ("insert in a translated text", "[messages.de]\ndownload-damaged = \"%4!s!\"\n",
     "installer.toml:3: message download-damaged: insert %4 is not passed by the stub"),
    ("insert of another type", "[messages]\nsetup-not-started = \"error %2!d!\"\n",
     "installer.toml:3: message setup-not-started: insert %2 has a format other than !s!"),
    ("insert in the unformatted text", "[messages]\nerror = \"Failed: %1\"\n",
     "installer.toml:3: message error: this text is shown as written and takes no inserts"),
    ("lone percent", "[messages]\ncaption = \"100%\"\n", "installer.toml:3: message caption: the text ends in a lone '%'"),
    ("unknown escape", "[messages]\ncaption = \"%x\"\n", "installer.toml:3: message caption: '%x' is not a formatter escape"),
    ("empty text", "[messages]\nproduct = \"\"\n", "installer.toml:3: message product: the text is empty"),
    ("English as a language table", "[messages.en-US]\ncaption = \"x\"\n",
     "installer.toml:2: write the English (United States) texts in [messages] itself"),
    ("messages of an unknown language", "[messages.klingon]\ncaption = \"x\"\n",
     "installer.toml:2: unknown language 'klingon'"),
]


class BadDescriptions(unittest.TestCase):
    def test_each_is_refused_with_its_line_and_reason(self):
        for what, text, refusal in BAD:
            with self.subTest(what):
                config = write("bad/installer.toml", "output = \"out.exe\"\n" + text)
                done = stubkit("build", "--config", config, "Setup.exe=" + path("project/dist/setup.exe"))
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn("stubkit build: " + path("bad/") + refusal, done.stderr)
                self.assertFalse(os.path.exists(path("bad/out.exe")))

    def test_bad_manifest_files(self):
        cases = {
            "not well-formed": ("<assembly xmlns='urn:schemas-microsoft-com:asm.v1'><a></assembly>",
                                "it is not well-formed XML (line 1: mismatched tag)"),
            "another root": ("<application/>", "its root element is not an assembly of urn:schemas-microsoft-com:asm.v1"),
            "two execution levels": (
                "<assembly xmlns='urn:schemas-microsoft-com:asm.v1'><trustInfo xmlns='urn:schemas-microsoft-com:asm.v3'>"
                "<security><requestedPrivileges><requestedExecutionLevel level='asInvoker'/>"
                "<requestedExecutionLevel level='requireAdministrator'/></requestedPrivileges></security></trustInfo>"
                "</assembly>", "it names more than one requestedExecutionLevel"),
            "a document type": ("<!DOCTYPE assembly [<!ENTITY a 'aaaa'>]><assembly "
                                "xmlns='urn:schemas-microsoft-com:asm.v1'>&a;</assembly>",
                                "it holds a document type declaration"),
        }
        for what, (manifest, refusal) in cases.items():
            with self.subTest(what):
                file = write("bad.manifest", manifest)
                done = stubkit("build", "-o", path("bad/out.exe"), "--manifest", file,
                               "Setup.exe=" + path("project/dist/setup.exe"))
                self.assertEqual(done.returncode, 1)
                self.assertIn("manifest file '" + file + "' cannot be used: " + refusal, done.stderr)
                self.assertFalse(os.path.exists(path("bad/out.exe")))

    def test_bad_options_are_usage_errors(self):
        cases = {
            ("--file-version", "1.2"): "option --file-version: '1.2' is not four numbers",
            ("--message", "caption=%2"): "option --message caption: insert %2 is not passed by the stub",
            ("--message", "de:nothing=x"): "option --message: unknown message 'nothing'",
            ("--version-string", "novalue"): "option --version-string needs KEY=VALUE",
            ("--dpi-aware", "yes"): "option --dpi-aware: 'yes' is none of unaware, system, per-monitor, per-monitor-v2",
        }
        for args, refusal in cases.items():
            with self.subTest(args):
                done = stubkit("build", "-o", path("bad/out.exe"), *args, "Setup.exe=" + path("project/dist/setup.exe"))
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn("stubkit build: " + refusal, done.stderr)

    def test_strings_for_a_language_the_block_lacks(self):
        done = stubkit("build", "-o", path("bad/out.exe"), "--file-version", "1.0.0.0", "--version-string",
                       "de:Comments=x", "Setup.exe=" + path("project/dist/setup.exe"))
        self.assertEqual(done.returncode, 1)
        self.assertIn("version strings are given for de-DE, which is not among the version block's languages",
                      done.stderr)


class HelpNamesEveryKey(unittest.TestCase):
    def test_help(self):
        text = stubkit("build", "--help").stdout
        for key in ("output", "members", "icon", "file-version", "product-version", "languages", "CompanyName",
                    "FileDescription", "FileVersion", "ProductName", "ProductVersion", "LegalCopyright",
                    "LegalTrademarks", "OriginalFilename", "InternalName", "Comments", "execution-level",
                    "dpi-aware", "supported-os", "[messages]", "product", "caption", "error", "windows-too-old",
                    "download-damaged", "setup-not-started", "Program Files only when it runs elevated"):
            self.assertIn(key, text)


if __name__ == "__main__":
    unittest.main()
