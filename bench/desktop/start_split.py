"""Where start-up time goes, from the web engine's own log: the program
started by itself, the program driven through WebDriver, the plain floor and
the lean floor, one window each, runs interleaved.

    python3 bench/desktop/start_split.py --build build [--runs 9]

Needs a build with -DTAMBER_DESKTOP_AUTOMATION=ON -DTAMBER_BUILD_BENCH=ON,
and no journald on the machine: engine_log.py is started for the run and
every set-up runs with WEBKIT_DEBUG=Loading,Process,Storage. Each run gets a
fresh Xvfb, openbox and home. Printed, as medians in ms from the exec of the
program (for the driven program from its launcher's exec, as measure.py
counts it), the moment the UI process logged:

- its website data store being made (everything before is the program's own
  start: command line, GTK, the application context, the window icon);
- the web process launch asked for, and the web process up;
- the main frame's first commit (the page's bytes are arriving).

The page's `load` is not taken from the log: the UI process logs the load's
end before the document's DOMContentLoaded, so that order says nothing;
measure.py times `load` itself.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import bench_support
from bench_support import harness

MILESTONES = (
    ("data store made", "WebsiteDataStore::WebsiteDataStore"),
    ("web process asked for", "WebPageProxy::launchProcess:"),
    ("web process up", "WebProcessProxy::didFinishLaunching:"),
    ("main frame committed", "WebPageProxy::didCommitLoadForFrame:"),
)
CHANNELS = "Loading,Process,Storage"


def milestones(log, offset, pids, started):
    found = {}
    with open(log, encoding="utf-8") as lines:
        lines.seek(offset)
        for line in lines:
            arrived, pid, rest = line.split(" ", 2)
            if int(pid) not in pids:
                continue
            for name, marker in MILESTONES:
                if name not in found and marker in rest:
                    found[name] = float(arrived) - started
    return found


def wait_for_commit(log, offset, pids_of, started, timeout=30):
    deadline = time.time() + timeout
    pids = set()
    while time.time() < deadline:
        pids |= set(pids_of())
        found = milestones(log, offset, pids, started)
        if "main frame committed" in found:
            return found
        time.sleep(0.1)
    raise RuntimeError("no commit logged")


def run_alone(log, command):
    root = tempfile.mkdtemp(prefix="tamber-start-")
    display = harness.Display(root)
    env = {**os.environ, **display.env, "HOME": root, "NO_AT_BRIDGE": "1",
           "XDG_DATA_HOME": os.path.join(root, "data"),
           "XDG_CACHE_HOME": os.path.join(root, "cache"),
           "XDG_CONFIG_HOME": os.path.join(root, "config"), "WEBKIT_DEBUG": CHANNELS}
    env.pop("TAMBER_AUTOMATION", None)
    process = None
    try:
        offset = os.path.getsize(log)
        started = time.time() * 1000
        process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        return wait_for_commit(log, offset, lambda: bench_support.process_tree(process.pid),
                               started)
    finally:
        if process is not None:
            process.terminate()
            process.wait()
        display.close()
        shutil.rmtree(root, ignore_errors=True)


def run_driven(log):
    os.environ["WEBKIT_DEBUG"] = CHANNELS
    desktop = harness.Desktop()
    try:
        offset = os.path.getsize(log)
        session = desktop.session(["--local-test", "8080"])
        found = wait_for_commit(log, offset,
                                lambda: bench_support.process_tree(desktop.program_pid()),
                                desktop.started_epoch_ms())
        session.close()
        return found
    finally:
        desktop.close()
        del os.environ["WEBKIT_DEBUG"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--runs", type=int, default=9)
    options = parser.parse_args()
    floor_bin, index = bench_support.use_build(options.build)
    log_dir = tempfile.mkdtemp(prefix="tamber-engine-log-")
    log = os.path.join(log_dir, "engine.log")
    open(log, "w").close()
    sink = subprocess.Popen([sys.executable, os.path.join(bench_support.HERE, "engine_log.py"), log])
    try:
        time.sleep(1)
        if sink.poll() is not None:
            raise SystemExit("engine_log.py did not start")
        setups = {
            "program": lambda: run_alone(log, [harness.TAMBER_BIN, "--local-test", "8080"]),
            "driven": lambda: run_driven(log),
            "floor": lambda: run_alone(log, [floor_bin, index]),
            "floor lean": lambda: run_alone(log, [floor_bin, index, "--lean"]),
        }
        results = {name: [] for name in setups}
        loads = []
        for _ in range(options.runs):
            for name, run in setups.items():
                loads.append(os.getloadavg()[0])
                results[name].append(run())
        print(f"{options.runs} runs each, interleaved, load {min(loads):.1f}-{max(loads):.1f}")
        print(f"{'ms from exec (median)':24}" + "".join(f"{name:>12}" for name in setups))
        for name, _ in MILESTONES:
            cells = []
            for setup in setups:
                values = [r[name] for r in results[setup] if name in r]
                cells.append(f"{statistics.median(values):12.0f}" if values else f"{'-':>12}")
            print(f"{name:24}" + "".join(cells))
    finally:
        sink.terminate()
        sink.wait()
        shutil.rmtree(log_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
