#!/usr/bin/env python3
"""The installer's WebView2 runtime check under Wine, against the registry
values the runtime leaves: per machine (64-bit view, WOW6432Node) or per
user, missing, empty, "0.0.0.0" (what a removed runtime leaves) or a real
version. The check itself is built into a small probe from the installer's
own include file.

Usage: check_runtime_version.py PREFIX_DIR WORK_DIR INSTALLER_DIR
"""

import os
import shutil
import subprocess
import sys

from wine_check import WineSession, verdict

CLIENT = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
MACHINE = "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\" + CLIENT
USER = "HKCU\\Software\\Microsoft\\EdgeUpdate\\Clients\\" + CLIENT

CASES = [  # (per-machine pv, per-user pv, the version found); None: no value
    (None, None, ""),
    ("", None, ""),
    ("0.0.0.0", None, ""),
    (None, "0.0.0.0", ""),
    ("0.0.0.0", "0.0.0.0", ""),
    ("131.0.2903.40", None, "131.0.2903.40"),
    (None, "131.0.2903.40", "131.0.2903.40"),
    ("0.0.0.0", "131.0.2903.40", "131.0.2903.40"),
    ("", "131.0.2903.40", "131.0.2903.40"),
    ("131.0.2903.40", "0.0.0.0", "131.0.2903.40"),
]


def registry_state(machine, user):
    """REGEDIT4 text that leaves exactly the given pv values."""
    text = ""
    for key, value in ((MACHINE, machine), (USER, user)):
        full = key.replace("HKLM", "HKEY_LOCAL_MACHINE").replace("HKCU", "HKEY_CURRENT_USER")
        text += f"[-{full}]\n\n"
        if value is not None:
            text += f'[{full}]\n"pv"="{value}"\n\n'
    return text


def main(argv):
    prefix, work, installer_dir = (os.path.abspath(arg) for arg in argv)
    os.makedirs(work, exist_ok=True)
    probe = os.path.join(work, "runtime_probe.exe")
    makensis = shutil.which("makensis")
    if makensis is None:
        print("makensis not found", file=sys.stderr)
        return 1
    built = subprocess.run([makensis, "-V2", "-INPUTCHARSET", "UTF8", f"-DOUTFILE={probe}",
                            f"-DINSTALLER_DIR={installer_dir}",
                            os.path.join(os.path.dirname(__file__), "runtime_probe.nsi")],
                           capture_output=True, text=True)
    if built.returncode != 0:
        print(built.stdout + built.stderr, file=sys.stderr)
        return 1

    failures = []
    answer = os.path.join(work, "runtime.txt")
    with WineSession(prefix, work) as session:
        for machine, user, expected in CASES:
            session.import_registry(registry_state(machine, user))
            if os.path.exists(answer):
                os.remove(answer)
            session.run(probe)
            try:
                with open(answer, encoding="utf-8", errors="replace") as handle:
                    found = handle.read()
            except OSError:
                found = None
            if found != f"[{expected}]":
                failures.append(f"machine {machine!r}, user {user!r}: found {found!r}, "
                                f"expected [{expected}]")
        session.import_registry(registry_state(None, None))
    return verdict(failures, f"{len(CASES)} registry states judged as the runtime leaves them")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
