"""Start-up time and memory of the desktop program beside the floor.

    python3 bench/desktop/measure.py --build build [--runs 5]

Needs a build with -DTAMBER_DESKTOP_AUTOMATION=ON -DTAMBER_BUILD_BENCH=ON:
the program is driven through WebKitWebDriver (which costs it a little),
the floor (floor.cpp) is not driven at all. Each run gets a fresh Xvfb,
openbox and home folder. Reported per set-up, as medians over the runs:

- start to `load`: from the moment the program is launched to the first
  window's `load` event (Date.now() in its listener), both on the wall clock;
- PSS: the sum of Pss over the program and every process below it (web and
  network processes), a few seconds after the last window has loaded.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "desktop"))

import harness  # noqa: E402

SETTLE_SECONDS = 3.0
PEERS = [f"{n:08x}-0000-4000-8000-0000000000{n:02x}" for n in range(1, 8)]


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


def pss_mb(root_pid):
    tree = children_of()
    todo, total = [root_pid], 0
    while todo:
        pid = todo.pop()
        todo.extend(tree.get(pid, []))
        try:
            with open(f"/proc/{pid}/smaps_rollup") as rollup:
                for line in rollup:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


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


def run_program(windows):
    desktop = harness.Desktop()
    try:
        session = desktop.session(["--local-test", "8080"])
        pid = desktop.program_pid()
        main = session.current()
        loads = [session.script("return performance.timing.loadEventEnd")]
        started = desktop.started_epoch_ms()
        for peer in PEERS[: windows - 1]:
            session.switch(main)
            assert session.invoke("open_peer", {"peer": peer}) == ("ok", None)
        if windows > 1:
            harness.wait_for(lambda: len(session.handles()) == windows, what="all windows")
            for handle in session.handles():
                session.switch(handle)
        time.sleep(SETTLE_SECONDS)
        result = (loads[0] - started, pss_mb(pid))
        session.close()
        return result
    finally:
        desktop.close()


def run_floor(floor_bin, index, windows, lean):
    root = tempfile.mkdtemp(prefix="tamber-floor-")
    display = harness.Display(root)
    env = {**os.environ, **display.env, "HOME": root, "NO_AT_BRIDGE": "1",
           "XDG_DATA_HOME": os.path.join(root, "data"), "XDG_CACHE_HOME": os.path.join(root, "cache")}
    args = [floor_bin, index, "--windows", str(windows)] + (["--lean"] if lean else [])
    started = time.time() * 1000
    process = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True)
    try:
        loads = []
        while len(loads) < windows:
            line = process.stdout.readline()
            if not line:
                raise RuntimeError("the floor program ended early")
            if line.startswith("load "):
                loads.append(float(line.split()[1]))
        time.sleep(SETTLE_SECONDS)
        return loads[0] - started, pss_mb(process.pid)
    finally:
        process.terminate()
        process.wait()
        display.close()
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--runs", type=int, default=5)
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    harness.TAMBER_BIN = os.path.join(build, "shell", "platform", "gtk", "tamber")
    floor_bin = os.path.join(build, "bench", "desktop", "tamber_desktop_floor")
    index = page_copy(os.path.join(build, "shell", "core", "tamber_assets_page"))

    setups = [
        ("program, 1 window", lambda: run_program(1)),
        ("floor, 1 window", lambda: run_floor(floor_bin, index, 1, False)),
        ("floor lean, 1 window", lambda: run_floor(floor_bin, index, 1, True)),
        ("program, main + 7 widgets", lambda: run_program(8)),
        ("floor, 8 windows", lambda: run_floor(floor_bin, index, 8, False)),
        ("floor lean, 8 windows", lambda: run_floor(floor_bin, index, 8, True)),
    ]
    results = {}
    for name, run in setups:
        samples = [run() for _ in range(options.runs)]
        results[name] = (statistics.median(s[0] for s in samples),
                         statistics.median(s[1] for s in samples))
        print(f"{name:28} start->load {results[name][0]:7.0f} ms   PSS {results[name][1]:7.1f} MB",
              flush=True)
    for windows, program in ((1, "program, 1 window"), (8, "program, main + 7 widgets")):
        for floor in (f"floor, {windows} window" + ("s" if windows > 1 else ""),
                      f"floor lean, {windows} window" + ("s" if windows > 1 else "")):
            p, f = results[program], results[floor]
            print(f"{program} / {floor}: time x{p[0] / f[0]:.2f}, PSS x{p[1] / f[1]:.2f}")


if __name__ == "__main__":
    main()
