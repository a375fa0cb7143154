#!/usr/bin/env python3
"""Reads Tamber.exe from outside and checks what Windows will see of it:
subsystem, icon group, manifest and version information.

Usage: check_pe_resources.py Tamber.exe web/icon.png
"""

import struct
import sys
import unittest
import xml.etree.ElementTree as ET

import pefile

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
LANG_EN_US = 1033
EXE_PATH = PNG_PATH = None


def resources(pe, kind):
    """{resource id: (language, bytes)} of one resource type."""
    out = {}
    for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if entry.id != kind:
            continue
        for item in entry.directory.entries:
            for lang in item.directory.entries:
                rva, size = lang.data.struct.OffsetToData, lang.data.struct.Size
                out[item.id] = (lang.id, pe.get_data(rva, size))
    return out


class ExecutableTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(EXE_PATH)
        with open(PNG_PATH, "rb") as handle:
            cls.page_icon = handle.read()

    def test_sets_its_application_id(self):
        # The id itself is compiled in from config.h; the taskbar groups the
        # windows under it only if the program sets it for itself.
        imported = {(entry.dll.decode().lower(), imp.name.decode())
                    for entry in self.pe.DIRECTORY_ENTRY_IMPORT for imp in entry.imports if imp.name}
        self.assertIn(("shell32.dll", "SetCurrentProcessExplicitAppUserModelID"), imported)
        self.assertIn(b"app.tamber.widget", self.pe.__data__[:])

    def test_graphical_subsystem_without_console(self):
        self.assertEqual(self.pe.OPTIONAL_HEADER.Subsystem,
                         pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_GUI"])

    def test_icon_group_32512_holds_seven_png_images(self):
        groups = resources(self.pe, RT_GROUP_ICON)
        self.assertIn(32512, groups)
        lang, group = groups[32512]
        self.assertEqual(lang, LANG_EN_US)
        reserved, kind, count = struct.unpack_from("<HHH", group, 0)
        self.assertEqual((reserved, kind, count), (0, 1, 7))
        icons = resources(self.pe, RT_ICON)
        sizes = []
        for i in range(count):
            w, h, _, _, planes, bits, length, icon_id = struct.unpack_from(
                "<BBBBHHIH", group, 6 + 14 * i)
            side = w or 256
            sizes.append(side)
            with self.subTest(size=side):
                self.assertEqual((w or 256, h or 256, bits), (side, side, 32))
                icon_lang, data = icons[icon_id]
                self.assertEqual(icon_lang, LANG_EN_US)
                self.assertEqual(len(data), length)
                self.assertEqual(data[:8], b"\x89PNG\r\n\x1a\n")
                width, height = struct.unpack_from(">II", data, 16)
                self.assertEqual((width, height), (side, side))
                # Colour type 6: RGBA, i.e. 32 bits per pixel with alpha.
                self.assertEqual((data[24], data[25]), (8, 6))
                if side == 256:
                    self.assertEqual(data, self.page_icon)
        self.assertEqual(sorted(sizes), [16, 24, 32, 48, 64, 128, 256])

    def test_manifest_declares_only_the_common_controls_dependency(self):
        manifests = resources(self.pe, RT_MANIFEST)
        self.assertEqual(list(manifests), [1])
        lang, data = manifests[1]
        self.assertEqual(lang, LANG_EN_US)
        root = ET.fromstring(data)
        ns = "{urn:schemas-microsoft-com:asm.v1}"
        identities = root.findall(f"{ns}dependency/{ns}dependentAssembly/{ns}assemblyIdentity")
        self.assertEqual(len(identities), 1)
        self.assertEqual(identities[0].attrib, {
            "type": "win32",
            "name": "Microsoft.Windows.Common-Controls",
            "version": "6.0.0.0",
            "processorArchitecture": "*",
            "publicKeyToken": "6595b64144ccf1df",
            "language": "*",
        })
        # No display-scaling awareness, no requested execution level.
        text = data.decode("utf-8")
        for absent in ("dpiAware", "dpiAwareness", "requestedExecutionLevel", "trustInfo"):
            self.assertNotIn(absent, text)

    def test_version_information(self):
        versions = resources(self.pe, RT_VERSION)
        self.assertEqual(list(versions), [1])
        self.assertEqual(versions[1][0], LANG_EN_US)
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        self.assertEqual((fixed.FileVersionMS, fixed.FileVersionLS), (0x00000001, 0x00000000))
        self.assertEqual((fixed.ProductVersionMS, fixed.ProductVersionLS), (0x00000001, 0x00000000))
        self.assertEqual((fixed.FileFlagsMask, fixed.FileFlags), (0x3F, 0))
        self.assertEqual(fixed.FileOS, 0x00040004)  # VOS_NT_WINDOWS32
        self.assertEqual(fixed.FileType, 1)  # VFT_APP
        tables = {}
        translations = []
        for info in self.pe.FileInfo[0]:
            for table in getattr(info, "StringTable", []):
                tables[table.LangID.decode()] = {
                    k.decode(): v.decode() for k, v in table.entries.items()}
            for var in getattr(info, "Var", []):
                translations.append(var.entry)
        self.assertEqual(tables, {"000004b0": {
            "CompanyName": "Tamber",
            "FileDescription": "Перемигалка",
            "FileVersion": "0.1.0",
            "ProductName": "Перемигалка",
            "ProductVersion": "0.1.0",
        }})
        self.assertEqual(translations, [{b"Translation": "0x0000 0x04b0"}])


if __name__ == "__main__":
    EXE_PATH, PNG_PATH = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
