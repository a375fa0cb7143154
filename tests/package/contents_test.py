"""What the two Debian packages hold, checked without installing them:
their files, control fields, the Debian and freedesktop checkers, and that
the service's manual page and configuration agree with its --help."""

import gzip
import os
import re
import shlex
import shutil
import struct
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

from packages import Unpacked, control_file, deb_path, field, files

WEB_DIR = os.environ.get("TAMBER_WEB_DIR", "")
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256)
GENERATORS = ("/usr/lib/systemd/user-environment-generators/30-systemd-environment-d-generator",
              "/lib/systemd/user-environment-generators/30-systemd-environment-d-generator")
XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"


def unit_dir():
    out = subprocess.run(["pkg-config", "--variable=systemdsystemunitdir", "systemd"],
                         capture_output=True, text=True).stdout.strip()
    return out or "/lib/systemd/system"


def option_names(text):
    """Long options named in a text (--help output, a manual page, a config)."""
    return set(re.findall(r"(?<![\w-])--([a-z][a-z-]*[a-z])", text.replace("\\-", "-")))


class Contents(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.desktop_deb = deb_path("tamber")
        cls.service_deb = deb_path("tamber-service")
        cls.desktop = Unpacked(cls.desktop_deb)
        cls.service = Unpacked(cls.service_deb)

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()
        cls.service.close()

    def test_each_package_holds_exactly_its_files(self):
        icons = {f"/usr/share/icons/hicolor/{n}x{n}/apps/app.tamber.widget.png" for n in ICON_SIZES}
        cases = [
            (self.desktop_deb, icons | {
                "/usr/bin/tamber",
                "/usr/share/applications/app.tamber.widget.desktop",
                "/usr/share/metainfo/app.tamber.widget.metainfo.xml",
                "/usr/share/man/man1/tamber.1.gz",
                "/usr/share/doc/tamber/copyright",
                "/usr/share/doc/tamber/changelog.gz",
            }),
            (self.service_deb, {
                "/usr/bin/tamber-service",
                unit_dir() + "/tamber-service.service",
                "/etc/default/tamber-service",
                "/usr/share/man/man1/tamber-service.1.gz",
                "/usr/share/doc/tamber-service/copyright",
                "/usr/share/doc/tamber-service/changelog.gz",
            }),
        ]
        for deb, expected in cases:
            with self.subTest(deb=os.path.basename(deb)):
                self.assertEqual(files(deb), expected)

    def test_control_fields(self):
        cases = [
            (self.desktop_deb, "Package", lambda v: v == "tamber"),
            (self.desktop_deb, "Version", lambda v: v == "0.1.0"),
            (self.desktop_deb, "Recommends", lambda v: "fonts-noto-color-emoji" in v),
            # Computed from the binary, not written by hand.
            (self.desktop_deb, "Depends", lambda v: "libwebkit2gtk-4.1-0 (>=" in v),
            (self.desktop_deb, "Depends", lambda v: "libgtk-3-0 (>=" in v),
            (self.service_deb, "Package", lambda v: v == "tamber-service"),
            (self.service_deb, "Source", lambda v: v == "tamber"),
            (self.service_deb, "Depends", lambda v: "adduser" in v),
            (self.service_deb, "Depends", lambda v: "libsqlite3-0 (>=" in v),
            (self.service_deb, "Depends", lambda v: "libgtk" not in v and "webkit" not in v),
        ]
        for deb, name, check in cases:
            value = field(deb, name)
            with self.subTest(deb=os.path.basename(deb), field=name, value=value):
                self.assertTrue(check(value))

    def test_changelog_and_appstream_name_the_packaged_version(self):
        version = field(self.desktop_deb, "Version")
        for unpacked, name in ((self.desktop, "tamber"), (self.service, "tamber-service")):
            changelog = gzip.decompress(
                unpacked.read(f"/usr/share/doc/{name}/changelog.gz", "rb")).decode()
            with self.subTest(package=name):
                self.assertTrue(changelog.startswith(f"tamber ({version}) "), changelog[:40])
        root = ET.parse(
            self.desktop.path("/usr/share/metainfo/app.tamber.widget.metainfo.xml")).getroot()
        self.assertEqual(root.find("releases/release").get("version"), version)

    def test_configuration_is_a_conffile_and_kept_by_dpkg(self):
        self.assertEqual(control_file(self.service_deb, "conffiles"),
                         "/etc/default/tamber-service\n")
        self.assertIsNone(control_file(self.desktop_deb, "conffiles"))

    def test_lintian_finds_no_error(self):
        result = subprocess.run(
            ["lintian", "--fail-on", "error", "--display-info", "--tag-display-limit", "0",
             self.desktop_deb, self.service_deb],
            capture_output=True, text=True, timeout=600)
        print(result.stdout, result.stderr)
        errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [])
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_desktop_entry_is_valid_and_named_after_the_application(self):
        path = self.desktop.path("/usr/share/applications/app.tamber.widget.desktop")
        result = subprocess.run(["desktop-file-validate", path], capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stdout), (0, ""))
        with open(path) as f:
            entry = dict(line.split("=", 1) for line in f if "=" in line)
        self.assertEqual(entry["Exec"].strip(), "tamber")
        self.assertEqual(entry["Icon"].strip(), "app.tamber.widget")
        self.assertEqual(entry["StartupWMClass"].strip(), "app.tamber.widget")

    def test_metainfo_is_valid_with_russian_and_english_summary(self):
        path = self.desktop.path("/usr/share/metainfo/app.tamber.widget.metainfo.xml")
        result = subprocess.run(["appstreamcli", "validate", "--no-net", "--pedantic", path],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        root = ET.parse(path).getroot()
        self.assertEqual(root.findtext("id"), "app.tamber.widget")
        self.assertEqual(root.findtext("launchable"), "app.tamber.widget.desktop")
        summaries = {s.get(XML_LANG, "en"): s.text for s in root.findall("summary")}
        self.assertEqual(set(summaries), {"en", "ru"})
        self.assertRegex(summaries["ru"], "[а-яё]")
        images = [i.text for i in root.findall("screenshots/screenshot/image")]
        self.assertTrue(images and all(i.startswith("https://") for i in images), images)

    def test_icons_are_the_icon_files_images(self):
        for size in ICON_SIZES:
            data = self.desktop.read(
                f"/usr/share/icons/hicolor/{size}x{size}/apps/app.tamber.widget.png", "rb")
            with self.subTest(size=size):
                self.assertEqual(data[:8], b"\x89PNG\r\n\x1a\n")
                self.assertEqual(struct.unpack(">II", data[16:24]), (size, size))
        with open(os.path.join(WEB_DIR, "icon.png"), "rb") as f:
            self.assertEqual(
                self.desktop.read("/usr/share/icons/hicolor/256x256/apps/app.tamber.widget.png",
                                  "rb"), f.read())

    def test_service_manual_and_configuration_match_its_help(self):
        helped = subprocess.run([self.service.path("/usr/bin/tamber-service"), "--help"],
                                check=True, capture_output=True, text=True).stdout
        manual = gzip.decompress(
            self.service.read("/usr/share/man/man1/tamber-service.1.gz", "rb")).decode()
        config = self.service.read("/etc/default/tamber-service")
        self.assertEqual(option_names(manual), option_names(helped))
        configured = option_names(re.search(r'^TAMBER_SERVICE_OPTIONS="(.*?)"', config,
                                            re.S | re.M).group(1))
        self.assertLessEqual(configured, option_names(helped))
        self.assertIn("db", configured)
        self.assertRegex(config, r"--db /var/lib/tamber-service/rooms\.db")

    def test_configuration_reads_the_same_to_systemd_and_to_the_shell(self):
        # systemd's parser, through the one tool that runs it offline: the
        # environment.d generator reads files in the same format as a unit's
        # EnvironmentFile. It differs from the shell's, e.g. a comment line
        # ending in a backslash swallows the next line.
        generator = next((g for g in GENERATORS if os.path.exists(g)), None)
        self.assertIsNotNone(generator, GENERATORS)
        config = self.service.path("/etc/default/tamber-service")
        with tempfile.TemporaryDirectory() as home:
            os.makedirs(os.path.join(home, ".config", "environment.d"))
            shutil.copy(config, os.path.join(home, ".config", "environment.d", "50-tamber.conf"))
            out = subprocess.run(["env", "-i", f"HOME={home}", generator], check=True,
                                 capture_output=True, text=True).stdout
        by_systemd = dict(line.split("=", 1) for line in out.splitlines())
        by_shell = subprocess.run(
            ["env", "-i", "bash", "-c", '. "$0"; printf %s "$TAMBER_SERVICE_OPTIONS"', config],
            check=True, capture_output=True, text=True).stdout
        words = shlex.split(by_systemd.get("TAMBER_SERVICE_OPTIONS", ""))
        self.assertEqual(words, [by_shell])
        self.assertEqual(by_shell.split()[:4],
                         ["--listen", "127.0.0.1:8080", "--db", "/var/lib/tamber-service/rooms.db"])

    def test_unit_reads_the_configuration_and_runs_confined(self):
        unit = self.service.read(unit_dir() + "/tamber-service.service")
        for line in ("EnvironmentFile=/etc/default/tamber-service",
                     "ExecStart=/usr/bin/tamber-service $TAMBER_SERVICE_OPTIONS",
                     "User=tamber-service", "StateDirectory=tamber-service"):
            with self.subTest(line=line):
                self.assertIn(line + "\n", unit)
        result = subprocess.run(
            ["systemd-analyze", "security", "--offline=yes", "--no-pager",
             self.service.path(unit_dir() + "/tamber-service.service")],
            capture_output=True, text=True)
        print(result.stdout[-400:], result.stderr)
        match = re.search(r"Overall exposure level for \S+: (\d+\.\d+)", result.stdout)
        self.assertIsNotNone(match, result.stdout + result.stderr)
        # systemd's scale runs from 0 (confined) to 10 (exposed); "OK" ends at 2.0.
        self.assertLessEqual(float(match.group(1)), 2.0)


if __name__ == "__main__":
    unittest.main()
