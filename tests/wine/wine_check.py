"""What the Wine checks share: running a program in the test prefix through
wine_run.sh, and ending with the verdict ctest reads."""

import os
import subprocess
import sys


def run_in_wine(wine_run, prefix, work, exe, *args, capture=True):
    """Runs exe in prefix with work as its folder. Its output is captured as
    text, or left to go to the test's log when capture is False."""
    return subprocess.run(["bash", wine_run, prefix, work, exe, *args],
                          capture_output=capture, text=True, timeout=240)


def verdict(failures, passed):
    """Prints each failure, or what passed; returns the exit status."""
    for failure in failures:
        print(failure, file=sys.stderr)
    if not failures:
        print(passed)
    return 1 if failures else 0


def start_display():
    """Starts Xvfb on a free display; returns the process and the DISPLAY value."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                             "-nolisten", "tcp"], pass_fds=(write_end,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read_end, 1)
        if not chunk:
            break
        number += chunk
    os.close(read_end)
    return xvfb, ":" + number.decode().strip()
