"""Installs the two Debian packages on this machine with apt-get, runs what
they installed, removes and purges them again.

This really changes the machine (it must run as root), so it holds a
machine-wide lock, refuses to touch a copy that was installed before, and
purges its own copy and drops the system user it caused even when a step
fails.

There is no running systemd here: the service is started the way its unit
starts it (the unit's user, configuration file and command line) and the
unit itself is checked with `systemd-analyze verify`.
"""

import fcntl
import json
import os
import pwd
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.request

from packages import NAMES, PACKAGE_DIR, deb_path

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "desktop"))
from harness import Display, free_port, wait_for  # noqa: E402

LOCK_PATH = "/run/lock/tamber-package-test.lock"
STATE_DIR = "/var/lib/tamber-service"
CONFFILE = "/etc/default/tamber-service"
USER = "tamber-service"
APT = ["apt-get", "-o", "DPkg::Lock::Timeout=900", "-y", "-q"]
# Where a package's leftovers could hide; dpkg's and apt's own records are
# checked through dpkg itself.
SEARCH_ROOTS = ("/etc", "/usr", "/lib", "/var/lib", "/opt", "/srv")
SEARCH_SKIP = ("/var/lib/dpkg", "/var/lib/apt")


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


def package_state(name):
    """dpkg's status of a package: 'installed', 'config-files', or None."""
    out = run(["dpkg-query", "-W", "-f", "${Status}", name]).stdout.split()
    return out[-1] if out and out[-1] != "not-installed" else None


def new_packages(apt_output):
    """The packages apt-get's report lists as newly installed."""
    match = re.search(r"^The following NEW packages will be installed:\n((?:  .*\n)+)",
                      apt_output, re.M)
    return set(match.group(1).split()) if match else set()


def paths_named_tamber():
    found = set()
    for root in SEARCH_ROOTS:
        for folder, dirs, names in os.walk(root):
            dirs[:] = [d for d in dirs if os.path.join(folder, d) not in SEARCH_SKIP]
            for name in dirs + names:
                if "tamber" in name:
                    found.add(os.path.join(folder, name))
    return found


def apt(*args):
    env = {**os.environ, "DEBIAN_FRONTEND": "noninteractive", "LC_ALL": "C"}
    return run(APT + list(args), env=env, cwd=PACKAGE_DIR, timeout=1200)


def unit_settings(path):
    """The [Service] settings of a unit file: name -> list of values."""
    settings, section = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith(("#", ";")):
                continue
            if line.startswith("["):
                section = line
            elif section == "[Service]":
                key, value = line.split("=", 1)
                settings.setdefault(key, []).append(value)
    return settings


def environment_file(path):
    """The variables an EnvironmentFile sets. Read by the shell, whose
    quoting and line continuation the packaged file keeps to."""
    out = run(["env", "-i", "bash", "-c", 'set -a; . "$0"; exec env -0', path], check=True).stdout
    env = dict(item.split("=", 1) for item in out.split("\0") if "=" in item)
    for key in ("PWD", "SHLVL", "_"):
        env.pop(key, None)
    return env


def expand_command(line, env):
    """systemd's expansion: a word "$NAME" becomes the variable split at
    white space; "${NAME}" inside a word becomes its value."""
    words = []
    for word in shlex.split(line):
        bare = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
        if bare:
            words.extend(env.get(bare.group(1), "").split())
        else:
            words.append(re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}",
                                lambda m: env.get(m.group(1), ""), word))
    return words


def http_get(url):
    with urllib.request.urlopen(url, timeout=10) as reply:
        return reply.status, reply.headers.get("Content-Type", ""), reply.read()


class InstalledPackages(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("installs packages: run as root (CI does)")
        self.debs = [os.path.basename(deb_path(name)) for name in NAMES]
        self.lock = open(LOCK_PATH, "w")
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        self.addCleanup(self.lock.close)
        for name in NAMES:
            if package_state(name):
                self.fail(f"{name} is already on this machine ({package_state(name)}); this test "
                          f"installs and purges its own copy, so remove it first: "
                          f"apt-get purge {' '.join(NAMES)}")
        self.user_existed = self._user_exists()
        self.tamber_paths_before = paths_named_tamber()
        self.addCleanup(self._leave_machine_as_found)

    def _user_exists(self):
        try:
            pwd.getpwnam(USER)
            return True
        except KeyError:
            return False

    def _leave_machine_as_found(self):
        present = [name for name in NAMES if package_state(name)]
        if present:
            apt("purge", *present)
        if not self.user_existed and self._user_exists():
            run(["userdel", USER])
            run(["groupdel", USER])

    def test_install_run_remove_purge(self):
        result = apt("install", *[f"./{deb}" for deb in self.debs])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        for name in NAMES:
            self.assertEqual(package_state(name), "installed", name)
        # Everything else they need is already here (scripts/deps.sh lists
        # it), so the install pulls nothing in that would stay behind.
        self.assertEqual(new_packages(result.stdout), set(NAMES))

        owned = {name: set(run(["dpkg", "-L", name], check=True).stdout.split())
                 for name in NAMES}
        unit = next(p for p in owned["tamber-service"] if p.endswith("/tamber-service.service"))

        self._check_user_and_state_folder()
        self._check_unit(unit)
        port = free_port()
        service = self._start_service_as_the_unit_does(unit, port)
        try:
            self._check_service_answers(port)
            self._check_desktop_program(port, service)
        finally:
            self._stop(service)
        self.assertTrue(os.path.isfile(os.path.join(STATE_DIR, "rooms.db")))
        self.assertEqual(pwd.getpwuid(os.stat(os.path.join(STATE_DIR, "rooms.db")).st_uid).pw_name,
                         USER)

        self._check_remove(owned)
        self._check_purge(owned)

    # --- steps --------------------------------------------------------------

    def _check_user_and_state_folder(self):
        user = pwd.getpwnam(USER)
        self.assertLess(user.pw_uid, 1000, "a system user")
        self.assertIn(user.pw_shell, ("/usr/sbin/nologin", "/sbin/nologin", "/bin/false"))
        self.assertEqual(user.pw_dir, STATE_DIR)
        st = os.stat(STATE_DIR)
        self.assertEqual((st.st_uid, st.st_mode & 0o777), (user.pw_uid, 0o750))

    def _check_unit(self, unit):
        result = run(["systemd-analyze", "verify", unit], timeout=120)
        print("systemd-analyze verify:", result.returncode, result.stdout, result.stderr)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        complaints = [line for line in (result.stdout + result.stderr).splitlines()
                      if "tamber-service" in line]
        self.assertEqual(complaints, [])

    def _start_service_as_the_unit_does(self, unit, port):
        settings = unit_settings(unit)
        env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8"}
        for path in settings.get("EnvironmentFile", []):
            env.update(environment_file(path.lstrip("-")))
        command = expand_command(settings["ExecStart"][0], env)
        self.assertEqual(command[0], "/usr/bin/tamber-service")
        # 8080, the packaged address, may be taken on a shared machine; the
        # last --listen wins, everything else is the packaged configuration.
        command += ["--listen", f"127.0.0.1:{port}"]
        user, group = settings["User"][0], settings["Group"][0]
        self.log_dir = tempfile.mkdtemp(prefix="tamber-package-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.log_dir])
        self.service_out = os.path.join(self.log_dir, "service.out")
        self.service_err = os.path.join(self.log_dir, "service.err")
        with open(self.service_out, "w") as out, open(self.service_err, "w") as err:
            process = subprocess.Popen(
                ["setpriv", f"--reuid={user}", f"--regid={group}", "--init-groups",
                 "--no-new-privs", "--"] + command,
                env=env, cwd="/", stdout=out, stderr=err)
        try:
            wait_for(lambda: self._read(self.service_out).startswith(
                         f"listening on http://127.0.0.1:{port}") or process.poll() is not None,
                     timeout=30, what="the service to listen")
        except AssertionError:
            self._stop(process)
            raise
        self.assertIsNone(process.poll(), self._read(self.service_err))
        return process

    def _check_service_answers(self, port):
        base = f"http://127.0.0.1:{port}"
        status, kind, body = http_get(base + "/healthz")
        self.assertEqual((status, kind.split(";")[0]), (200, "application/json"))
        self.assertIsInstance(json.loads(body), dict)
        cases = [("/", "text/html", "<title>Tamber · Перемигалка</title>"),
                 ("/app.js", "text/javascript", "function start()"),
                 ("/style.css", "text/css", "#191c17")]
        for path, kind_expected, text in cases:
            with self.subTest(path=path):
                status, kind, body = http_get(base + path)
                self.assertEqual((status, kind.split(";")[0]), (200, kind_expected))
                self.assertIn(text, body.decode())

    def _check_desktop_program(self, port, service):
        root = tempfile.mkdtemp(prefix="tamber-package-home-")
        self.addCleanup(subprocess.run, ["rm", "-rf", root])
        display = Display(root)
        self.addCleanup(display.close)
        runtime = os.path.join(root, "runtime")
        os.makedirs(runtime, mode=0o700)
        env = {"PATH": "/usr/bin:/bin", "HOME": root, "DISPLAY": display.name,
               "LC_ALL": "C.UTF-8", "XDG_RUNTIME_DIR": runtime, "NO_AT_BRIDGE": "1"}
        with open(os.path.join(root, "program.log"), "w") as log:
            program = subprocess.Popen(["/usr/bin/tamber", "--local-test", str(port)], env=env,
                                       stdout=subprocess.DEVNULL, stderr=log)
        try:
            window = wait_for(lambda: self._window_titled(display, "Перемигалка"), timeout=60,
                              what="the main window")
            geometry = display.run("xdotool", "getwindowgeometry", str(int(window, 16)))
            self.assertIn("Geometry: 392x560", geometry)
            # The page is drawn: its top bar, in the page's own colour.
            x, y = map(int, re.search(r"Position: (-?\d+),(-?\d+)", geometry).groups())
            wait_for(lambda: self._pixel(display, x + 196, y + 6) == "#191C17", timeout=30,
                     what="the page's top bar")
            # The page talks to the service it was pointed at: a room made in
            # the window arrives there. Focus order: pin, minimise, close, the
            # two mode buttons, then the name field; the title has a default.
            display.run("xdotool", "windowactivate", "--sync", str(int(window, 16)))
            display.run("xdotool", "key", "--delay", "80", *(["Tab"] * 6))
            display.run("xdotool", "type", "--delay", "80", "Packaged")
            display.run("xdotool", "key", "Return")
            wait_for(lambda: "POST /api/rooms 201" in self._read(self.service_err), timeout=30,
                     what="the window's room to reach the service")
        finally:
            self._stop(program)
        self.assertIsNone(service.poll())

    def _check_remove(self, owned):
        result = apt("remove", *NAMES)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        for name in NAMES:
            self.assertIn(package_state(name), ("config-files", None), name)
        # Debian keeps a removed package's configuration until it is purged,
        # and the rooms stay for a later install.
        kept = {CONFFILE}
        left = {p for files in owned.values() for p in files
                if os.path.lexists(p) and not os.path.isdir(p)}
        self.assertEqual(left, kept)
        self.assertTrue(os.path.isfile(os.path.join(STATE_DIR, "rooms.db")))
        new = paths_named_tamber() - self.tamber_paths_before
        # systemd's enable links and the helper's record of them also wait
        # for the purge, which removes them.
        unexpected = {p for p in new
                      if not p.startswith(STATE_DIR) and p != CONFFILE
                      and not p.startswith("/var/lib/systemd/deb-systemd-helper-")
                      and not p.startswith("/etc/systemd/system/")}
        self.assertEqual(unexpected, set())

    def _check_purge(self, owned):
        # apt knows a removed package only while its configuration is left.
        result = apt("purge", *[name for name in NAMES if package_state(name)])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        for name in NAMES:
            self.assertIsNone(package_state(name), name)
        self.assertFalse(os.path.exists(STATE_DIR))
        self.assertEqual(paths_named_tamber() - self.tamber_paths_before, set())

    # --- helpers ------------------------------------------------------------

    @staticmethod
    def _read(path):
        try:
            with open(path) as f:
                return f.read()
        except OSError:
            return ""

    @staticmethod
    def _window_titled(display, title):
        out = display.run("xprop", "-root", "_NET_CLIENT_LIST")
        for wid in re.findall(r"0x[0-9a-f]+", out):
            name = display.run("xprop", "-id", wid, "-notype", "_NET_WM_NAME")
            if f'= "{title}"' in name:
                return wid
        return None

    @staticmethod
    def _pixel(display, x, y):
        out = display.run("import", "-window", "root", "-crop", f"1x1+{x}+{y}", "-depth", "8",
                          "txt:-")
        match = re.search(r"#[0-9A-F]{6}", out)
        return match.group(0) if match else None

    @staticmethod
    def _stop(process):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(15)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


if __name__ == "__main__":
    unittest.main(verbosity=2)
