#!/usr/bin/env python3
"""Runs tamber-setup.exe under Wine silently (/S) as a user meets it:

- a fresh install: Tamber.exe, the WebView2 loader and the uninstaller (its
  texts in Russian) land in the user's programs folder, with a Start-menu shortcut to the program,
  an entry among the installed apps and, by default, the program in the
  user's Run key; the installed program starts as the built one does (here:
  101, no runtime);
- an upgrade while Tamber runs (a look-alike with two windows of the
  program's class, run from the installed Tamber.exe so that the file is in
  use): it is asked to close, every window gets WM_CLOSE, and the files are
  replaced; /AUTOSTART=0 takes the Run value away, /AUTOSTART=1 brings it
  back, and an /AUTOSTART of neither is refused before anything changes;
- a Tamber that will not close: the silent upgrade gives up with an error
  and leaves the installed files as they were;
- the uninstaller while Tamber runs: it is closed too, and everything,
  the Run value included, goes;
- an update in place: installed into a folder of the user's choosing with
  the start at sign-in declined, then run again silently with no options:
  still one copy, in that folder, no Run value, one entry pointing there;
- the shortcut is given the application id through its property store (Wine
  keeps no such property, so what is checked is that the installer reaches
  the store's SetValue and Commit, as Wine's own log shows).

Usage: check_installer.py PREFIX_DIR WORK_DIR tamber-setup.exe tamber_lookalike.exe
(The staged, unpacked Tamber.exe is read from installer-stage beside the setup.)
"""

import filecmp
import glob
import os
import shutil
import sys
import time

from check_installer_language import UNINSTALLER, language_failures
from nsis_header import header
from wine_check import WineSession, verdict

SHORTCUT = "Перемигалка.lnk"
FILES = ("Tamber.exe", "WebView2Loader.dll", "uninstall.exe")
RUN_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"
UNINSTALL_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\app.tamber.widget"


def user_dir(prefix):
    # Wine names the Windows user after the Unix one.
    homes = [d for d in glob.glob(os.path.join(prefix, "drive_c", "users", "*"))
             if os.path.basename(d) != "Public"]
    return homes[0] if len(homes) == 1 else None


def to_windows(prefix, path):
    relative = os.path.relpath(path, os.path.join(prefix, "drive_c"))
    return "C:\\" + relative.replace("/", "\\")


class Check:
    def __init__(self, session, install, staged):
        self.session = session
        self.install = install
        self.staged = staged
        self.failures = []

    def fail(self, text):
        self.failures.append(text)

    def run_value(self):
        return self.session.registry_value(RUN_KEY, "Tamber")

    def setup(self, setup, *args, expect=0, debug=None):
        saved = self.session.env
        if debug:
            self.session.env = dict(saved, WINEDEBUG=debug)
        try:
            result = self.session.run(setup, "/S", *args)
        finally:
            self.session.env = saved
        if result.returncode != expect:
            self.fail(f"setup /S {' '.join(args)}: exit status {result.returncode}, "
                      f"expected {expect}: {result.stderr!r}")
        return result

    def start_running_tamber(self, lookalike, *args):
        """The look-alike as the installed Tamber.exe, running from there."""
        program = os.path.join(self.install, "Tamber.exe")
        shutil.copyfile(lookalike, program)
        return self.session.start(program, *args, ready_line="ready")

    def closed(self, running, what):
        """Whether the running look-alike was sent WM_CLOSE on both windows
        and ended."""
        try:
            _, errors = running.communicate(timeout=30)
        except Exception:  # pylint: disable=broad-except
            running.kill()
            self.fail(f"{what}: the running Tamber did not end")
            return
        if errors.count("WM_CLOSE") != 2 or "closed" not in errors:
            self.fail(f"{what}: the running Tamber was not closed by WM_CLOSE on both windows: "
                      f"{errors!r}")

    def holds_the_built_program(self, what):
        installed = os.path.join(self.install, "Tamber.exe")
        if not os.path.isfile(installed) or not filecmp.cmp(installed, self.staged, shallow=False):
            self.fail(f"{what}: the installed Tamber.exe is not the built one")


def main(argv):
    prefix, work, setup, lookalike = (os.path.abspath(arg) for arg in argv)
    staged = os.path.join(os.path.dirname(setup), "installer-stage", "Tamber.exe")
    home = user_dir(prefix)
    if home is None:
        print("cannot tell the Wine user's folder", file=sys.stderr)
        return 1
    install = os.path.join(home, "AppData", "Local", "Programs", "Tamber")
    shortcut = os.path.join(home, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu",
                            "Programs", SHORTCUT)
    program = to_windows(prefix, os.path.join(install, "Tamber.exe"))

    with WineSession(prefix, work) as session:
        check = Check(session, install, staged)

        # A fresh install, with the start at sign-in as the default.
        first = check.setup(setup, debug="fixme+shell")
        stored = [line for line in first.stderr.splitlines() if "propertystore_" in line]
        if not any("propertystore_SetValue" in line for line in stored) or \
                not any("propertystore_Commit" in line for line in stored):
            check.fail(f"the shortcut's application id never reached its property store: {stored}")
        for name in FILES:
            if not os.path.isfile(os.path.join(install, name)):
                check.fail(f"not installed: {name}")
        try:
            with open(shortcut, "rb") as handle:
                link = handle.read()
            if program.encode("utf-16-le") not in link and program.encode("ascii") not in link:
                check.fail(f"the shortcut does not point at {program}")
        except OSError as error:
            check.fail(f"no Start-menu shortcut: {error}")
        if session.registry_value(UNINSTALL_KEY, "DisplayName") is None:
            check.fail("no entry among the installed apps")
        # The uninstaller it wrote speaks Russian as the installer does.
        if os.path.isfile(os.path.join(install, "uninstall.exe")):
            for failure in language_failures(header(os.path.join(install, "uninstall.exe")), UNINSTALLER,
                                             "uninstaller"):
                check.fail(failure)
        if check.run_value() != f'"{program}"':
            check.fail(f"Run value after a default install: {check.run_value()!r}")
        if os.path.isfile(os.path.join(install, "Tamber.exe")):
            started = session.run(os.path.join(install, "Tamber.exe"))
            if started.returncode != 101 or "WebView2 Runtime is not installed" not in started.stderr:
                check.fail(f"installed Tamber.exe: status {started.returncode}, {started.stderr!r}")

        # Upgrades while it runs, declining and then taking the start at sign-in.
        for choice, expected in (("0", None), ("1", f'"{program}"')):
            running = check.start_running_tamber(lookalike)
            check.setup(setup, f"/AUTOSTART={choice}")
            check.closed(running, f"upgrade with /AUTOSTART={choice}")
            check.holds_the_built_program(f"upgrade with /AUTOSTART={choice}")
            if check.run_value() != expected:
                check.fail(f"Run value after /AUTOSTART={choice}: {check.run_value()!r}")

        # A value that is neither: refused, nothing changes.
        check.setup(setup, "/AUTOSTART=yes", expect=2)
        if check.run_value() != f'"{program}"':
            check.fail(f"Run value after a refused /AUTOSTART: {check.run_value()!r}")

        # A Tamber that will not close: the upgrade gives up, files untouched.
        stubborn = check.start_running_tamber(lookalike, "--stay")
        check.setup(setup, expect=2)
        if not filecmp.cmp(os.path.join(install, "Tamber.exe"), lookalike, shallow=False):
            check.fail("a refused upgrade replaced the running Tamber.exe")
        if stubborn.poll() is not None:
            check.fail("the stubborn Tamber ended by itself")
        stubborn.kill()
        stubborn.wait()

        # The uninstaller while it runs: closed, then everything goes. It runs
        # on from a copy of itself, so wait for the prefix to settle.
        uninstaller = os.path.join(install, "uninstall.exe")
        running = check.start_running_tamber(lookalike)
        result = session.run(uninstaller, "/S")
        if result.returncode != 0:
            check.fail(f"silent uninstall: exit status {result.returncode}")
        check.closed(running, "uninstall")
        deadline = time.monotonic() + 60
        while os.path.exists(install) and time.monotonic() < deadline:
            time.sleep(0.5)
        for name in FILES:
            if os.path.exists(os.path.join(install, name)):
                check.fail(f"left after uninstall: {name}")
        if os.path.exists(install):
            check.fail("the install folder is left after uninstall")
        if os.path.exists(shortcut):
            check.fail("the shortcut is left after uninstall")
        if session.registry_value(UNINSTALL_KEY, "DisplayName") is not None:
            check.fail("the installed-apps entry is left after uninstall")
        if check.run_value() is not None:
            check.fail(f"the Run value is left after uninstall: {check.run_value()!r}")

        # An update in place: the folder chosen at first, the start at
        # sign-in declined then, both kept by a plain silent update.
        chosen = os.path.join(prefix, "drive_c", "Tools", "Tamber")
        check.setup(setup, "/AUTOSTART=0", "/D=C:\\Tools\\Tamber")
        check.setup(setup)
        for name in FILES:
            if not os.path.isfile(os.path.join(chosen, name)):
                check.fail(f"update in place: {name} is not in the chosen folder")
        if os.path.exists(install):
            check.fail(f"update in place: a second copy under {to_windows(prefix, install)}")
        if check.run_value() is not None:
            check.fail(f"update in place: the declined start at sign-in came back: {check.run_value()!r}")
        location = session.registry_value(UNINSTALL_KEY, "InstallLocation")
        uninstall = session.registry_value(UNINSTALL_KEY, "UninstallString")
        if location != "C:\\Tools\\Tamber" or uninstall != '"C:\\Tools\\Tamber\\uninstall.exe"':
            check.fail(f"update in place: the entry points at {location!r}, {uninstall!r}")
        # And a start at sign-in once taken stays taken.
        check.setup(setup, "/AUTOSTART=1")
        check.setup(setup)
        if check.run_value() != '"C:\\Tools\\Tamber\\Tamber.exe"':
            check.fail(f"update in place: the start at sign-in was not kept: {check.run_value()!r}")
        session.run(os.path.join(chosen, "uninstall.exe"), "/S")

    return verdict(check.failures,
                   f"installed into {to_windows(prefix, install)}, upgraded and uninstalled while "
                   "Tamber ran, Run value as chosen")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
