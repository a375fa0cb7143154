#!/usr/bin/env python3
"""Opens the program's main window and a friend widget under Wine (through
the Win32 window shell, by tamber_window_probe.exe) and looks at them from
the X side, where Wine maps them to X windows: the sizes (the inner size,
the band above it and the resize border left, right and below), no decorations,
keep-above and no taskbar entry for the widget only.

Usage: check_windows_x11.py PREFIX_DIR WORK_DIR tamber_window_probe.exe
(TAMBER_WINE and TAMBER_WINESERVER name Wine's programs.)
"""

import os
import re
import subprocess
import sys
import tempfile
import time

from wine_check import start_display, verdict

BAND = 5  # above the page, at the prefix's 100 %
WINDOWS = {  # X window name: (inner width, inner height, above, skip_taskbar)
    "Перемигалка": (392, 560, False, False),
    "Tamber · Друг": (312, 202, True, True),
}


def x_windows(env):
    """name -> (id, width, height) of the named windows on the display."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True,
                          text=True).stdout
    found = {}
    for line in tree.splitlines():
        match = re.match(r'\s*(0x[0-9a-f]+) "(.*)": \(.*\)\s+(\d+)x(\d+)\+', line)
        if match and match.group(2) in WINDOWS:
            found[match.group(2)] = (match.group(1), int(match.group(3)), int(match.group(4)))
    return found


def main(argv):
    prefix, work, probe = (os.path.abspath(arg) for arg in argv)
    wine = os.environ.get("TAMBER_WINE", "/usr/lib/wine/wine64")
    wineserver = os.environ.get("TAMBER_WINESERVER", "/usr/lib/wine/wineserver")
    os.makedirs(work, exist_ok=True)
    ready = os.path.join(work, "ready")
    done = os.path.join(work, "done")
    for path in (ready, done):
        if os.path.exists(path):
            os.remove(path)

    xvfb, display = start_display()
    env = dict(os.environ, DISPLAY=display, WINEPREFIX=prefix, WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    failures = []
    try:
        program = subprocess.Popen([wine, probe, "ready", "done"], cwd=work, env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 120
        while not os.path.exists(ready) and program.poll() is None and time.monotonic() < deadline:
            time.sleep(0.2)
        if not os.path.exists(ready):
            failures.append("the windows did not open")
        else:
            found = {}
            for _ in range(50):  # Wine maps them a moment after they are shown
                found = x_windows(env)
                if len(found) == len(WINDOWS):
                    break
                time.sleep(0.1)
            borders = set()
            for name, (width, height, above, skip_taskbar) in WINDOWS.items():
                if name not in found:
                    failures.append(f"no X window named {name!r}")
                    continue
                xid, w, h = found[name]
                # The inner size, the band above it, and Windows' resize border left, right and below.
                border = (w - width) // 2
                if border <= 0 or (w - width) % 2 or h - height != BAND + border:
                    failures.append(f"{name}: {w}x{h}, expected {width}x{height}, a band of {BAND} above "
                                    "and an even border left, right and below")
                borders.add(w - width)
                props = subprocess.run(["xprop", "-id", xid, "_NET_WM_STATE", "_MOTIF_WM_HINTS"],
                                       env=env, capture_output=True, text=True).stdout
                state = re.search(r"_NET_WM_STATE\(ATOM\) = (.*)", props)
                atoms = state.group(1).split(", ") if state else []
                if ("_NET_WM_STATE_ABOVE" in atoms) != above:
                    failures.append(f"{name}: keep-above is {not above}: {atoms}")
                if ("_NET_WM_STATE_SKIP_TASKBAR" in atoms) != skip_taskbar:
                    failures.append(f"{name}: taskbar entry is {skip_taskbar}: {atoms}")
                hints = re.search(r"_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = (.*)", props)
                fields = [int(v, 0) for v in hints.group(1).split(", ")] if hints else []
                # flags, functions, decorations: decorations asked for and none given.
                if len(fields) < 3 or not fields[0] & 2 or fields[2] != 0:
                    failures.append(f"{name}: decorations {hints.group(1) if hints else 'unset'}")
            if len(borders) > 1:
                failures.append(f"the windows' borders differ: {borders}")
        open(done, "w").close()
        try:
            status = program.wait(timeout=120)
            if status != 0:
                failures.append(f"the probe exited with {status}: {program.stderr.read()!r}")
        except subprocess.TimeoutExpired:
            program.kill()
            failures.append("the probe did not end after its windows were closed")
    finally:
        subprocess.run([wineserver, "-k"], env=env, capture_output=True)
        xvfb.terminate()
        xvfb.wait()

    return verdict(failures,
                   "main window and friend widget as X sees them: sizes, no decorations, keep-above, taskbar")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
