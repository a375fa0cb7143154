#!/usr/bin/env python3
"""Starts the resource probe (a test program linked with Tamber.exe's
resources and Windows pieces) under Wine and checks its report: it finds its
own icon at the system size, resolves the data folder under the user's local
application data, and copies from a window of its own.

Usage: check_tamber_exe.py WINE_RUN_SH PREFIX_DIR WORK_DIR tamber_resource_probe.exe
"""

import os
import sys

from wine_check import run_in_wine, verdict

LINK = "http://127.0.0.1:8080/#join=Ab9_-cDEfghijKLMNopqrsTUVwxyz012"


def main(argv):
    wine_run, prefix, work, exe = argv
    os.makedirs(work, exist_ok=True)
    report = os.path.join(work, "report.txt")
    if os.path.exists(report):
        os.remove(report)
    result = run_in_wine(wine_run, prefix, work, exe, "--report", "report.txt", "--copy", LINK,
                         capture=False)
    failures = []
    if result.returncode != 0:
        failures.append(f"the probe exited with {result.returncode}")
    try:
        with open(report, encoding="utf-8") as handle:
            lines = handle.read().splitlines()
    except OSError as error:
        print(f"no report: {error}", file=sys.stderr)
        return 1
    fields = dict(line.split(" ", 1) for line in lines)
    # Wine reports the standard 32-pixel icon size.
    if fields.get("icon") != "32x32":
        failures.append(f"icon: {fields.get('icon')!r}, expected '32x32'")
    folder = fields.get("data_folder", "")
    if not (folder.startswith("C:\\users\\")
            and folder.endswith("\\AppData\\Local\\app.tamber.widget")):
        failures.append(f"data_folder: {folder!r}")
    if fields.get("copy") != "ok":
        failures.append(f"copy: {fields.get('copy')!r}")
    return verdict(failures, "probe: " + "; ".join(lines))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
