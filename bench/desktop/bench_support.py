"""What the desktop benchmarks share: the process tree of a program and its
CPU time and memory, the page staged for the floor program, and the floor
program itself on a display of its own."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "desktop"))

import harness  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def use_build(build):
    """Points the desktop test harness at a build; returns the paths of the
    floor program and of the page staged for it."""
    import room_flows_support  # the room service, for the benchmarks that need one
    build = os.path.abspath(build)
    harness.TAMBER_BIN = os.path.join(build, "shell", "platform", "gtk", "tamber")
    room_flows_support.SERVICE_BIN = os.path.join(build, "service", "tamber-service")
    floor_bin = os.path.join(build, "bench", "desktop", "tamber_desktop_floor")
    return floor_bin, page_copy(os.path.join(build, "common", "tamber_page_page"))


def children_of():
    tree = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as stat:
                ppid = int(stat.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        tree.setdefault(ppid, []).append(int(name))
    return tree


def process_tree(root_pid):
    """root_pid and every process below it."""
    tree = children_of()
    todo, pids = [root_pid], []
    while todo:
        pid = todo.pop()
        pids.append(pid)
        todo.extend(tree.get(pid, []))
    return pids


def pss_mb(root_pid):
    """Proportional memory of the whole tree, in MB."""
    total = 0
    for pid in process_tree(root_pid):
        try:
            with open(f"/proc/{pid}/smaps_rollup") as rollup:
                for line in rollup:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


def cpu_ticks(root_pid):
    """utime + stime of root_pid and everything below it, by pid."""
    ticks = {}
    for pid in process_tree(root_pid):
        try:
            with open(f"/proc/{pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            ticks[pid] = int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return ticks


def cpu_ns(root_pid):
    """Time on a CPU of root_pid and everything below it, by (pid, thread),
    in ns: the scheduler's own clock. utime and stime come in whole ticks
    per process, a few percent of what a client uses over a minute of
    polling. Compare two snapshots thread by thread (ns_between): a thread
    that ended in between is missing from the second, and only its time
    since the first is lost."""
    ns = {}
    for pid in process_tree(root_pid):
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{pid}/task/{task}/schedstat") as stat:
                    ns[(pid, int(task))] = int(stat.read().split()[0])
            except OSError:
                pass
    return ns


def ns_between(before, after):
    """CPU ns of the threads alive at `after` since `before`."""
    return sum(value - before.get(key, 0) for key, value in after.items())


def process_name(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmd:
            return os.path.basename(cmd.read().split(b"\0")[0].decode()) or "?"
    except OSError:
        return "?"


def page_copy(page_dir):
    """The staged page in a folder of its own, with its root-relative
    references made relative so that it loads from a file."""
    target = tempfile.mkdtemp(prefix="tamber-floor-page-")
    for name in os.listdir(page_dir):
        shutil.copy(os.path.join(page_dir, name), target)
    index = os.path.join(target, "index.html")
    with open(index, encoding="utf-8") as f:
        text = f.read()
    with open(index, "w", encoding="utf-8") as f:
        f.write(text.replace('="/', '="./'))
    return index


class Floor:
    """The floor program on a fresh Xvfb and openbox with a home of its
    own, started with `args` after the page; `loads` holds the epoch ms of
    each window's `load`, `started` the launch time."""

    def __init__(self, floor_bin, index, windows, args=()):
        self.root = tempfile.mkdtemp(prefix="tamber-floor-")
        self.display = harness.Display(self.root)
        # A bus of its own as the program under test has, so that neither
        # start pays for GLib launching one for the display.
        self.bus = None
        env = {**os.environ, **self.display.env, "HOME": self.root, "NO_AT_BRIDGE": "1",
               "XDG_DATA_HOME": os.path.join(self.root, "data"),
               "XDG_CACHE_HOME": os.path.join(self.root, "cache")}
        command = [floor_bin, index, "--windows", str(windows), *args]
        self.process = None
        try:
            self.bus = harness.SessionBus(env)
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
            self.started = time.time() * 1000
            self.process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE,
                                            stderr=subprocess.DEVNULL, text=True)
            self.loads = []
            while len(self.loads) < windows:
                line = self.process.stdout.readline()
                if not line:
                    raise RuntimeError("the floor program ended early")
                if line.startswith("load "):
                    self.loads.append(float(line.split()[1]))
        except BaseException:
            self.close()
            raise

    @property
    def pid(self):
        return self.process.pid

    def close(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            self.process.wait()
        if self.bus is not None:
            self.bus.close()
        self.display.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
