"""What the Wine checks share: running a program in the test prefix through
wine_run.sh or in a session of several programs at once, and ending with the
verdict ctest reads."""

import os
import subprocess
import sys
import time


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
    """Starts an Xvfb on a free display; returns (process, ":N")."""
    read_end, write_end = os.pipe()
    # -noreset: the server would otherwise reset whenever its last client
    # leaves, dropping a program that connects meanwhile, and Wine's
    # programs come and go one after another.
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                             "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,),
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


class WineSession:
    """One display and one Wine server for several programs that must meet
    each other (one still running while another starts). Use with `with`:
    leaving ends the server, every program of the prefix with it, and the
    display."""

    def __init__(self, prefix, work):
        self.prefix = prefix
        self.work = work
        self.wine = os.environ.get("TAMBER_WINE", "/usr/lib/wine/wine64")
        self.wineserver = os.environ.get("TAMBER_WINESERVER", "/usr/lib/wine/wineserver")
        self.xvfb = None
        self.env = None

    def __enter__(self):
        os.makedirs(self.work, exist_ok=True)
        self.xvfb, display = start_display()
        self.env = dict(os.environ, DISPLAY=display, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        # One server for the whole session, and Wine's own background
        # programs started once, without our pipes: each later program then
        # starts in a moment, and its output ends when it does.
        subprocess.run([self.wineserver, "-p"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        subprocess.run([self.wine, "cmd", "/c", "exit"], cwd=self.work, env=self.env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=300, check=False)
        return self

    def __exit__(self, *exc):
        subprocess.run([self.wineserver, "-k"], env=self.env, capture_output=True, check=False)
        subprocess.run([self.wineserver, "-w"], env=self.env, capture_output=True, check=False)
        self.xvfb.terminate()
        self.xvfb.wait()
        return False

    def run(self, exe, *args, timeout=120):
        """Runs exe to its end; returns the CompletedProcess (text output)."""
        return subprocess.run([self.wine, exe, *args], cwd=self.work, env=self.env,
                              capture_output=True, text=True, timeout=timeout)

    def start(self, exe, *args, ready_line=None, timeout=60):
        """Starts exe and leaves it running, its standard error a pipe; with
        ready_line, waits until it prints that line. Returns the Popen."""
        process = subprocess.Popen([self.wine, exe, *args], cwd=self.work, env=self.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if ready_line is not None:
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                line = process.stderr.readline()
                if not line or line.strip() == ready_line:
                    break
        return process

    def registry_value(self, key, name):
        """The data of a registry value as reg.exe shows it, or None."""
        result = self.run("reg", "query", key, "/v", name)
        if result.returncode != 0:
            return None
        for line in result.stdout.splitlines():
            parts = line.strip().split(None, 2)
            if len(parts) == 3 and parts[0] == name:
                return parts[2]
        return None

    def import_registry(self, text):
        """Imports registry text (REGEDIT4 lines, which can delete keys too)
        in one go."""
        path = os.path.join(self.work, "import.reg")
        with open(path, "w", encoding="ascii", newline="\r\n") as handle:
            handle.write("REGEDIT4\n\n" + text)
        return self.run("regedit", "/S", path)
