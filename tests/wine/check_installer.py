#!/usr/bin/env python3
"""Runs tamber-setup.exe under Wine silently (/S): Tamber.exe, the WebView2
loader and the uninstaller land in the user's programs folder, with a
Start-menu shortcut to the program carrying its icon, and the installed
program starts as the built one does (here: 101, no runtime). Then the
uninstaller, also silent, takes all of it away again.

Usage: check_installer.py WINE_RUN_SH PREFIX_DIR WORK_DIR tamber-setup.exe
"""

import glob
import os
import sys

from wine_check import run_in_wine, verdict

SHORTCUT = "Перемигалка.lnk"
FILES = ("Tamber.exe", "WebView2Loader.dll", "uninstall.exe")


def user_dir(prefix):
    # Wine names the Windows user after the Unix one.
    homes = [d for d in glob.glob(os.path.join(prefix, "drive_c", "users", "*"))
             if os.path.basename(d) != "Public"]
    return homes[0] if len(homes) == 1 else None


def to_windows(prefix, path):
    relative = os.path.relpath(path, os.path.join(prefix, "drive_c"))
    return "C:\\" + relative.replace("/", "\\")


def uninstall_entry(prefix):
    """Whether the user's registry lists the program among installed apps."""
    with open(os.path.join(prefix, "user.reg"), encoding="utf-8", errors="replace") as handle:
        return "CurrentVersion\\\\Uninstall\\\\app.tamber.widget]" in handle.read()


def main(argv):
    wine_run, prefix, work, setup = (os.path.abspath(arg) for arg in argv)
    os.makedirs(work, exist_ok=True)
    failures = []
    home = user_dir(prefix)
    if home is None:
        print("cannot tell the Wine user's folder", file=sys.stderr)
        return 1
    install = os.path.join(home, "AppData", "Local", "Programs", "Tamber")
    shortcut = os.path.join(home, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu",
                            "Programs", SHORTCUT)

    result = run_in_wine(wine_run, prefix, work, setup, "/S")
    if result.returncode != 0:
        failures.append(f"silent install: exit status {result.returncode}: {result.stderr!r}")
    for name in FILES:
        if not os.path.isfile(os.path.join(install, name)):
            failures.append(f"not installed: {name}")
    try:
        with open(shortcut, "rb") as handle:
            link = handle.read()
        target = to_windows(prefix, os.path.join(install, "Tamber.exe"))
        if target.encode("utf-16-le") not in link and target.encode("ascii") not in link:
            failures.append(f"the shortcut does not point at {target}")
    except OSError as error:
        failures.append(f"no Start-menu shortcut: {error}")

    if not uninstall_entry(prefix):
        failures.append("no entry among the installed apps")

    if os.path.isfile(os.path.join(install, "Tamber.exe")):
        started = run_in_wine(wine_run, prefix, work, os.path.join(install, "Tamber.exe"))
        if started.returncode != 101 or "WebView2 Runtime is not installed" not in started.stderr:
            failures.append(f"installed Tamber.exe: status {started.returncode}, {started.stderr!r}")

    uninstaller = os.path.join(install, "uninstall.exe")
    if os.path.isfile(uninstaller):
        # The uninstaller runs on from a copy of itself; wine_run.sh waits for
        # every process of the prefix, so it is done when this returns.
        result = run_in_wine(wine_run, prefix, work, uninstaller, "/S")
        if result.returncode != 0:
            failures.append(f"silent uninstall: exit status {result.returncode}")
        for name in FILES:
            if os.path.exists(os.path.join(install, name)):
                failures.append(f"left after uninstall: {name}")
        if os.path.exists(install):
            failures.append("the install folder is left after uninstall")
        if os.path.exists(shortcut):
            failures.append("the shortcut is left after uninstall")
        if uninstall_entry(prefix):
            failures.append("the installed-apps entry is left after uninstall")

    return verdict(failures,
                   f"installed into {to_windows(prefix, install)}, shortcut {SHORTCUT}, uninstalled again")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
