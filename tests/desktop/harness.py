"""Runs the real desktop program under Xvfb and openbox and drives it
through WebKitWebDriver, with X11 tools to look at the windows it makes.

Each Desktop owns a private display, window manager, home folder and
driver; nothing is shared with the machine's own session.
"""

import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

TAMBER_BIN = os.environ.get("TAMBER_BIN", "")
DRIVER_BIN = shutil.which("WebKitWebDriver") or "/usr/bin/WebKitWebDriver"

MAIN_TITLE = "Перемигалка"
PEER_TITLE = "Tamber · Друг"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_text(path):
    with open(path) as f:
        return f.read().strip()


def wait_for(check, timeout=15.0, interval=0.1, what="condition"):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        last = check()
        if last:
            return last
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


# Every process a Desktop starts, and whatever those start in turn, carries
# this variable with the Desktop's own folder as its value, so that what is
# still running when the Desktop closes can be found even after it has left
# the process tree (daemons re-parent to init).
RUN_MARKER = "TAMBER_TEST_RUN"


def processes_marked(value):
    """(pid, name) of the live processes whose environment has
    RUN_MARKER=value; zombies and this process excluded."""
    wanted = f"{RUN_MARKER}={value}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if wanted not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        if stat[stat.rindex(")") + 2] != "Z":
            found.append((int(entry), name))
    return sorted(found)


def end_marked(value, grace=5.0):
    """Ends what is still running under the marker: SIGTERM, then SIGKILL
    after `grace` seconds. Returns what was found running."""
    left = processes_marked(value)
    for pid, _name in left:
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass
    deadline = time.monotonic() + grace
    while processes_marked(value) and time.monotonic() < deadline:
        time.sleep(0.05)
    for pid, _name in processes_marked(value):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    return left


def stop_process(process, grace=5.0):
    """Ends a child we started: asked first, killed if it has not gone within
    grace seconds, and always reaped."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class SessionBus:
    """A D-Bus session bus of the Desktop's own. Without one, GLib starts a
    bus for the display by itself (dbus-launch), the web view then asks it
    for the accessibility bus, and those daemons outlive the test. Closing
    this bus ends what it started."""

    def __init__(self, env):
        self.process = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            start_new_session=True)
        line = self.process.stdout.readline().decode().strip()
        if not line:
            self.process.kill()
            self.process.wait()
            raise RuntimeError("dbus-daemon did not report its address")
        self.address = line

    def close(self):
        stop_process(self.process)
        self.process.stdout.close()


def _icon_sizes(display_name, window):
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XGetWindowProperty.argtypes = [
        ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
        ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
        ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
        ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
    x11.XFree.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(display_name.encode())
    if not display:
        raise RuntimeError(f"cannot open {display_name}")
    try:
        atom = x11.XInternAtom(display, b"_NET_WM_ICON", 0)
        kind, fmt = ctypes.c_ulong(), ctypes.c_int()
        count, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        x11.XGetWindowProperty(display, window, atom, 0, 1 << 22, 0, 0, ctypes.byref(kind),
                               ctypes.byref(fmt), ctypes.byref(count), ctypes.byref(after),
                               ctypes.byref(data))
        if not data:
            return []
        # Xlib hands 32-bit items back as C longs.
        items = ctypes.cast(data, ctypes.POINTER(ctypes.c_long))
        sizes, i = [], 0
        while i + 2 <= count.value:
            width, height = items[i], items[i + 1]
            sizes.append((width, height))
            i += 2 + width * height
        x11.XFree(data)
        return sorted(sizes)
    finally:
        x11.XCloseDisplay(display)


class WebDriverError(Exception):
    pass


class Display:
    """Xvfb on a display number it picks itself, with openbox on top."""

    def __init__(self, root):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x900x24",
             "-nolisten", "tcp", "-noreset"],
            env={**os.environ, RUN_MARKER: root},
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    raise RuntimeError("Xvfb did not report its display")
                number += chunk
        self.name = ":" + number.decode().strip()
        self.env = {"DISPLAY": self.name, "LC_ALL": "C.UTF-8"}
        self.openbox = subprocess.Popen(
            ["openbox", "--sm-disable"],
            env={**os.environ, **self.env, "HOME": root, RUN_MARKER: root},
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in self.run("xprop", "-root"),
                 what="openbox")

    def run(self, *args):
        result = subprocess.run(args, env={**os.environ, **self.env}, capture_output=True,
                                text=True, timeout=20)
        return result.stdout

    def close(self):
        for process in (self.openbox, self.xvfb):
            stop_process(process)


class Desktop:
    """One display and one driver; sessions start the program on it.
    `accessible` lets the program publish its accessibility tree on the
    Desktop's own session bus, for the tests that read it."""

    def __init__(self, home=None, accessible=False):
        self.accessible = accessible
        if not TAMBER_BIN or not os.access(TAMBER_BIN, os.X_OK):
            raise RuntimeError(f"TAMBER_BIN does not name the program: {TAMBER_BIN!r}")
        self.root = tempfile.mkdtemp(prefix="tamber-desktop-")
        self.home = home or os.path.join(self.root, "home")
        os.makedirs(self.home, exist_ok=True)
        runtime = os.path.join(self.root, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        self.display = self.bus = self.driver = self.driver_log = None
        try:
            self._start(runtime)
        except BaseException:
            self.close()
            raise

    def _start(self, runtime):
        self.display = Display(self.root)
        self.env = {
            **os.environ,
            **self.display.env,
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_RUNTIME_DIR": runtime,
            "NO_AT_BRIDGE": "1",
            "TAMBER_AUTOMATION": "1",
            RUN_MARKER: self.root,
        }
        self.env.pop("WAYLAND_DISPLAY", None)
        if self.accessible:
            del self.env["NO_AT_BRIDGE"]
        self.bus = SessionBus(self.env)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
        self.driver_port = free_port()
        self.driver_log = open(os.path.join(self.root, "driver.log"), "wb")
        self.driver = subprocess.Popen(
            [DRIVER_BIN, f"--port={self.driver_port}"], env=self.env,
            stdout=self.driver_log, stderr=subprocess.STDOUT)
        wait_for(self._driver_ready, what="WebKitWebDriver")
        self.wrapper = self._write_wrapper()

    def _driver_ready(self):
        try:
            with urllib.request.urlopen(
                    f"http://127.0.0.1:{self.driver_port}/status", timeout=1) as reply:
                return json.load(reply)["value"]["ready"]
        except (OSError, ValueError, KeyError):
            return False

    def _write_wrapper(self):
        # The driver starts the program itself, so a small launcher records
        # its process id and exit status for the tests.
        path = os.path.join(self.root, "tamber-under-test")
        with open(path, "w") as out:
            out.write(
                "#!/bin/sh\n"
                f'dir="{self.root}"\n'
                'rm -f "$dir/status"\n'
                'date +%s%N > "$dir/started"\n'
                f'"{TAMBER_BIN}" "$@" 2>>"$dir/program.log" &\n'
                'child=$!\n'
                'echo $child > "$dir/pid"\n'
                "trap 'kill $child 2>/dev/null' TERM INT\n"
                'wait $child\n'
                'status=$?\n'
                "if kill -0 $child 2>/dev/null; then wait $child; status=$?; fi\n"
                'echo $status > "$dir/status"\n'
                'exit $status\n')
        os.chmod(path, 0o755)
        return path

    def session(self, args, browser_options=None):
        return Session(self, args, browser_options)

    def exit_status(self, timeout=15.0):
        path = os.path.join(self.root, "status")
        wait_for(lambda: os.path.exists(path) and read_text(path), timeout,
                 what="the program to exit")
        return int(read_text(path))

    def started_epoch_ms(self):
        return int(read_text(os.path.join(self.root, "started"))) / 1e6

    def program_pid(self):
        return int(read_text(os.path.join(self.root, "pid")))

    def program_running(self):
        try:
            pid = self.program_pid()
        except (OSError, ValueError):
            return False
        try:
            with open(f"/proc/{pid}/stat") as stat:
                return stat.read().split(")")[-1].split()[0] != "Z"
        except OSError:
            return False

    def close(self):
        if self.program_running():
            try:
                os.kill(self.program_pid(), signal.SIGTERM)
            except OSError:
                pass
        if self.driver:
            stop_process(self.driver)
        if self.driver_log:
            self.driver_log.close()
        if self.bus:
            self.bus.close()
        if self.display:
            self.display.close()
        # What the bus and the display started ends with them, once it has
        # noticed; whatever is still running after that was left behind.
        try:
            wait_for(lambda: not processes_marked(self.root), timeout=5,
                     what="the processes of the test to end")
        except AssertionError:
            pass
        left = end_marked(self.root)
        shutil.rmtree(self.root, ignore_errors=True)
        if left:
            raise AssertionError("left running after the desktop closed: " +
                                 ", ".join(f"{name} ({pid})" for pid, name in left))

    # X11 views of the windows -------------------------------------------

    def x(self, *args):
        return self.display.run(*args)

    def client_windows(self):
        """Managed windows as (id, title), in the order they were mapped."""
        out = self.x("xprop", "-root", "_NET_CLIENT_LIST")
        ids = re.findall(r"0x[0-9a-f]+", out)
        return [(wid, self.title(wid)) for wid in ids]

    def windows_titled(self, title):
        return [wid for wid, name in self.client_windows() if name == title]

    def title(self, wid):
        out = self.x("xprop", "-id", wid, "-notype", "_NET_WM_NAME")
        match = re.search(r'= "(.*)"', out)
        return match.group(1) if match else None

    def states(self, wid):
        out = self.x("xprop", "-id", wid, "_NET_WM_STATE")
        return set(re.findall(r"_NET_WM_STATE_[A-Z_]+", out))

    def geometry(self, wid):
        """Position (frame, on screen) and inner size."""
        out = self.x("xdotool", "getwindowgeometry", str(int(wid, 16)))
        x, y = map(int, re.search(r"Position: (-?\d+),(-?\d+)", out).groups())
        w, h = map(int, re.search(r"Geometry: (\d+)x(\d+)", out).groups())
        return x, y, w, h

    def drag(self, x, y, dx, dy):
        """Presses the left button at (x, y), moves by (dx, dy) in steps
        and lets go, as a hand does."""
        self.x("xdotool", "mousemove", str(x), str(y), "sleep", "0.2", "mousedown", "1", "sleep", "0.3")
        try:
            for step in range(1, 5):
                self.x("xdotool", "mousemove", str(x + dx * step // 4), str(y + dy * step // 4),
                       "sleep", "0.15")
        finally:
            self.x("xdotool", "sleep", "0.3", "mouseup", "1", "sleep", "0.3")

    def check_edge_resizing(self, test, wid, size, minimum):
        """A window resized from its edges as a user does it: the bottom-right
        corner dragged out grows it; the top-left corner dragged far in
        shrinks it to its minimum and no further, its bottom-right corner
        staying put. Leaves the window at `size` again."""
        x, y, w, h = self.geometry(wid)
        test.assertEqual((w, h), size)
        self.drag(x + w - 2, y + h - 2, 60, 40)
        wait_for(lambda: self.geometry(wid)[2:] == (w + 60, h + 40),
                 what=f"the window grown from its corner ({self.geometry(wid)})")
        x, y, w, h = self.geometry(wid)
        self.drag(x + 1, y + 1, w, h)
        wait_for(lambda: self.geometry(wid)[2:] == minimum,
                 what=f"the window at its minimum ({self.geometry(wid)})")
        x1, y1, w1, h1 = self.geometry(wid)
        test.assertEqual((x1 + w1, y1 + h1), (x + w, y + h))
        self.x("xdotool", "windowsize", str(int(wid, 16)), str(size[0]), str(size[1]))
        wait_for(lambda: self.geometry(wid)[2:] == size, what="the size back")

    def min_size(self, wid):
        out = self.x("xprop", "-id", wid, "WM_NORMAL_HINTS")
        match = re.search(r"program specified minimum size: (\d+) by (\d+)", out)
        return tuple(map(int, match.groups())) if match else None

    def icon_sizes(self, wid):
        """Sizes of the images in _NET_WM_ICON (xprop prints none of them)."""
        return _icon_sizes(self.display.name, int(wid, 16))

    def motif_decorations(self, wid):
        out = self.x("xprop", "-id", wid, "_MOTIF_WM_HINTS")
        values = re.findall(r"0x[0-9a-f]+|\b\d+\b", out.split("=", 1)[-1])
        if len(values) < 3:
            return None
        flags, _functions, decorations = (int(v, 0) for v in values[:3])
        return decorations if flags & 2 else None

    def frame_extents(self, wid):
        out = self.x("xprop", "-id", wid, "_NET_FRAME_EXTENTS")
        numbers = re.findall(r"\d+", out.split("=", 1)[-1]) if "=" in out else []
        return tuple(map(int, numbers)) if numbers else None

    def clipboard(self):
        result = subprocess.run(["xclip", "-o", "-selection", "clipboard"],
                                env={**os.environ, **self.display.env},
                                capture_output=True, timeout=10)
        return result.stdout.decode("utf-8") if result.returncode == 0 else None

    def set_clipboard(self, text):
        # xclip forks and owns the selection until replaced or the display ends.
        subprocess.run(["xclip", "-i", "-selection", "clipboard"],
                       input=text.encode(), env={**os.environ, **self.display.env},
                       timeout=10, start_new_session=True)

    def screenshot(self, path):
        subprocess.run(["import", "-window", "root", path],
                       env={**os.environ, **self.display.env}, check=True, timeout=30)


class Session:
    """A WebDriver session: the driver starts the program with `args`;
    `browser_options` adds to the driver's browser options (e.g. the
    certificates the session alone accepts)."""

    def __init__(self, desktop, args, browser_options=None):
        self.desktop = desktop
        self.base = f"http://127.0.0.1:{desktop.driver_port}"
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            **(browser_options or {}), "binary": desktop.wrapper, "args": list(args)}}}}
        value = self._call("POST", "/session", caps)
        self.id = value["sessionId"]
        self.wait_loaded()

    def _call(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as reply:
                return json.load(reply)["value"]
        except urllib.error.HTTPError as error:
            detail = error.read().decode(errors="replace")
            raise WebDriverError(f"{method} {path}: {error.code} {detail}") from None

    def cmd(self, method, path, body=None):
        return self._call(method, f"/session/{self.id}{path}", body)

    def script(self, source, *args):
        return self.cmd("POST", "/execute/sync", {"script": source, "args": list(args)})

    def invoke(self, command, args=None):
        """Calls the shell from the page; ("ok", value) or ("err", text)."""
        source = (
            "const done = arguments[arguments.length - 1];"
            "const call = arguments[1] === null"
            "  ? __SHELL__.core.invoke(arguments[0])"
            "  : __SHELL__.core.invoke(arguments[0], arguments[1]);"
            "call.then(v => done(['ok', v]), e => done(['err', e]));")
        result = self.cmd("POST", "/execute/async",
                          {"script": source, "args": [command, args]})
        return tuple(result)

    def start_invoke(self, command, args=None):
        """Calls the shell without waiting: for calls after which the
        calling page may be gone before its answer can travel back."""
        self.script("__SHELL__.core.invoke(arguments[0], arguments[1] || {});", command, args)

    def handles(self):
        return self.cmd("GET", "/window/handles")

    def current(self):
        return self.cmd("GET", "/window")

    def switch(self, handle):
        self.cmd("POST", "/window", {"handle": handle})
        self.wait_loaded()

    def url(self):
        return self.cmd("GET", "/url")

    def wait_loaded(self):
        wait_for(lambda: self.script("return document.readyState") == "complete",
                 what="the page to load")

    def close(self):
        try:
            self._call("DELETE", f"/session/{self.id}", timeout=20)
        except (WebDriverError, OSError):
            pass


class ProgramTestCase(unittest.TestCase):
    """One program on a display of its own, shared by the tests of a class.
    A program that fails to start still takes its display down with it."""

    program_args = ("--local-test", "8080")
    desktop_options = {}

    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop(**cls.desktop_options)
        try:
            cls.session = cls.desktop.session(list(cls.program_args))
        except BaseException:
            cls.desktop.close()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.session.close()
        finally:
            cls.desktop.close()
