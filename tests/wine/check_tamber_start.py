#!/usr/bin/env python3
"""Starts Tamber.exe under Wine, where no WebView2 runtime exists: the start
is fatal, with status 101 and a message on standard error naming the missing
runtime, whatever the command line says (the command line is read first and
takes nothing but --local-test). A copy without the loader beside it fails
the same way, naming the loader.

Usage: check_tamber_start.py WINE_RUN_SH PREFIX_DIR WORK_DIR Tamber.exe
"""

import os
import shutil
import sys

from wine_check import run_in_wine, verdict

RUNTIME = "Tamber desktop runtime: the Microsoft Edge WebView2 Runtime is not installed ("
LOADER = "Tamber desktop runtime: the Microsoft Edge WebView2 Runtime cannot be reached: its loader "


def start(wine_run, prefix, work, exe, *args):
    result = run_in_wine(wine_run, prefix, work, exe, *args)
    return result.returncode, result.stderr


def main(argv):
    wine_run, prefix, work, exe = (os.path.abspath(arg) for arg in argv)
    os.makedirs(work, exist_ok=True)
    failures = []

    for args in ([], ["--local-test", "3000"], ["--report", "report.txt", "--copy", "anything"]):
        status, errors = start(wine_run, prefix, work, exe, *args)
        lines = [line for line in errors.splitlines() if line.startswith("Tamber desktop runtime")]
        if status != 101:
            failures.append(f"{args}: exit status {status}, expected 101")
        if len(lines) != 1 or not lines[0].startswith(RUNTIME) \
                or "https://go.microsoft.com/fwlink/p/?LinkId=2124703" not in lines[0]:
            failures.append(f"{args}: message {errors!r}")
    if os.path.exists(os.path.join(work, "report.txt")):
        failures.append("Tamber.exe still writes a diagnostic report")

    alone = os.path.join(work, "alone")
    shutil.rmtree(alone, ignore_errors=True)
    os.makedirs(alone)
    shutil.copy(exe, alone)
    status, errors = start(wine_run, prefix, work, os.path.join(alone, os.path.basename(exe)))
    if status != 101 or LOADER not in errors or "WebView2Loader.dll" not in errors:
        failures.append(f"without the loader: status {status}, message {errors!r}")

    return verdict(failures, "Tamber.exe stops with 101 and names the missing runtime and loader")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
