"""Idle CPU of the desktop program in a full room, beside the floor.

    python3 bench/desktop/idle.py --build build [--seconds 60] [--runs 1]

Needs a build with -DTAMBER_DESKTOP_AUTOMATION=ON -DTAMBER_BUILD_BENCH=ON
(the program, tamber-service and tamber_desktop_floor).

The program: a real tamber-service on a free loopback port holds a room of
eight members; the program shows it in the main window and opens the seven
friend widgets, every page polling as it always does (each window every
2400 ms while visible). After a settling pause the CPU time (utime + stime
from /proc, in clock ticks) of the program and every process below it (web
and network processes) is summed over the measured period. The WebDriver
session that set the room up stays open and idle meanwhile.

The floor: tamber_desktop_floor with 8 windows showing the same page from a
file (no session, so its pages do not poll), plain and lean.

Printed per set-up: CPU as a percentage of one core (median over the runs),
the number of room polls the service answered meanwhile, and ratios.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "desktop"))
sys.path.insert(0, HERE)

import harness  # noqa: E402
import room_flows_support  # noqa: E402
from measure import children_of, page_copy, pss_mb  # noqa: E402

SETTLE_SECONDS = 10.0
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_ticks(root_pid):
    """utime + stime of root_pid and everything below it, by pid."""
    tree = children_of()
    todo, ticks = [root_pid], {}
    while todo:
        pid = todo.pop()
        todo.extend(tree.get(pid, []))
        try:
            with open(f"/proc/{pid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            ticks[pid] = int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return ticks


def process_name(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmd:
            return os.path.basename(cmd.read().split(b"\0")[0].decode()) or "?"
    except OSError:
        return "?"


def measure_cpu(root_pid, seconds):
    """Percent of one core used by the process tree over `seconds`, in all
    and by process name."""
    before = cpu_ticks(root_pid)
    time.sleep(seconds)
    after = cpu_ticks(root_pid)
    by_name = {}
    for pid, t in after.items():
        name = "program" if pid == root_pid else process_name(pid)
        by_name[name] = by_name.get(name, 0) + 100.0 * (t - before.get(pid, 0)) / TICKS / seconds
    print("   " + ", ".join(f"{n} {v:.2f} %" for n, v in sorted(by_name.items())), flush=True)
    return sum(by_name.values())


def full_room(service):
    host = service.call("POST", "rooms", {"name": "Хозяйка", "title": "Полная"})
    for n in range(7):
        invite = service.call("POST", "invite", token=host["token"])["invite"]
        service.call("POST", "join", {"invite": invite, "name": f"Друг {n + 1}"})
    room = service.call("GET", "room?since=0", token=host["token"])
    assert len(room["members"]) == 8, room
    return {"token": host["token"], "room": room}


def room_polls(service):
    with open(os.path.join(service.root, "service.log"), "rb") as log:
        return log.read().count(b"GET /api/room ")


def run_program(seconds):
    service = room_flows_support.RoomService()
    desktop = harness.Desktop()
    try:
        session = full_room(service)
        s = desktop.session(["--local-test", str(service.port)])
        s.script("localStorage.setItem(arguments[0], arguments[1]); location.reload();",
                 f"tamber-session:{service.base}", json.dumps(session))
        harness.wait_for(lambda: s.script(
            "return document.querySelectorAll('#members article.member').length") == 8,
            timeout=30, what="eight cards")
        main = s.current()
        for member in session["room"]["members"]:
            if member["id"] != session["room"]["me"]:
                s.switch(main)
                assert s.invoke("open_peer", {"peer": member["id"]}) == ("ok", None)
        harness.wait_for(lambda: len(s.handles()) == 8, what="all windows")
        s.switch(main)
        time.sleep(SETTLE_SECONDS)
        pid = desktop.program_pid()
        polls = room_polls(service)
        cpu = measure_cpu(pid, seconds)
        polls = room_polls(service) - polls
        pss = pss_mb(pid)
        s.close()
        return cpu, polls, pss
    finally:
        desktop.close()
        service.close()


def run_program_undriven(seconds, widgets=7):
    """The same room with no WebDriver session in the program: the session
    is stored by a first, driven start; the program is then started by
    itself and the widgets are opened from the keyboard, as a user would."""
    service = room_flows_support.RoomService()
    desktop = harness.Desktop()
    program = None
    try:
        session = full_room(service)
        s = desktop.session(["--local-test", str(service.port)])
        s.script("localStorage.setItem(arguments[0], arguments[1])",
                 f"tamber-session:{service.base}", json.dumps(session))
        time.sleep(1.5)  # storage reaches the disk a moment after the write
        try:
            s.start_invoke("close_window")
        except harness.WebDriverError:
            pass  # the program may be gone before the answer
        desktop.exit_status()
        try:
            s.close()
        except (harness.WebDriverError, OSError):
            pass
        env = {k: v for k, v in desktop.env.items() if k != "TAMBER_AUTOMATION"}
        program = subprocess.Popen([harness.TAMBER_BIN, "--local-test", str(service.port)],
                                   env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        main = harness.wait_for(lambda: desktop.windows_titled(harness.MAIN_TITLE),
                                what="the main window")[0]
        harness.wait_for(lambda: room_polls(service) >= 1, timeout=30, what="a first poll")
        time.sleep(2)
        # Title strip (pin, minimise, close), the own card's button, then
        # the seven friends' buttons in card order.
        tabs = 5
        for opened in range(widgets):
            desktop.x("xdotool", "windowactivate", "--sync", str(int(main, 16)))
            time.sleep(0.3)
            desktop.x("xdotool", "key", "--delay", "60", *(["Tab"] * tabs), "Return")
            harness.wait_for(lambda: len(desktop.client_windows()) == opened + 2,
                             what=f"widget {opened + 1}")
            tabs = 1
        desktop.x("xdotool", "windowactivate", "--sync", str(int(main, 16)))
        time.sleep(SETTLE_SECONDS)
        polls = room_polls(service)
        cpu = measure_cpu(program.pid, seconds)
        polls = room_polls(service) - polls
        return cpu, polls, pss_mb(program.pid)
    finally:
        if program is not None and program.poll() is None:
            program.terminate()
            program.wait()
        desktop.close()
        service.close()


def run_floor(floor_bin, index, lean, seconds):
    root = tempfile.mkdtemp(prefix="tamber-floor-")
    display = harness.Display(root)
    env = {**os.environ, **display.env, "HOME": root, "NO_AT_BRIDGE": "1",
           "XDG_DATA_HOME": os.path.join(root, "data"), "XDG_CACHE_HOME": os.path.join(root, "cache")}
    args = [floor_bin, index, "--windows", "8"] + (["--lean"] if lean else [])
    process = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True)
    try:
        loads = 0
        while loads < 8:
            line = process.stdout.readline()
            if not line:
                raise RuntimeError("the floor program ended early")
            loads += line.startswith("load ")
        time.sleep(SETTLE_SECONDS)
        cpu = measure_cpu(process.pid, seconds)
        return cpu, 0, pss_mb(process.pid)
    finally:
        process.terminate()
        process.wait()
        display.close()
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--only", default="", help="run only set-ups whose name holds this text")
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    harness.TAMBER_BIN = os.path.join(build, "shell", "platform", "gtk", "tamber")
    room_flows_support.SERVICE_BIN = os.path.join(build, "service", "tamber-service")
    floor_bin = os.path.join(build, "bench", "desktop", "tamber_desktop_floor")
    index = page_copy(os.path.join(build, "shell", "core", "tamber_assets_page"))

    setups = [
        ("program, main + 7 widgets", lambda: run_program(options.seconds)),
        ("program undriven, main + 7 widgets", lambda: run_program_undriven(options.seconds)),
        ("program undriven, main window alone", lambda: run_program_undriven(options.seconds, 0)),
        ("floor, 8 windows", lambda: run_floor(floor_bin, index, False, options.seconds)),
        ("floor lean, 8 windows", lambda: run_floor(floor_bin, index, True, options.seconds)),
    ]
    setups = [(name, run) for name, run in setups if options.only in name]
    results = {}
    for name, run in setups:
        samples = [run() for _ in range(options.runs)]
        results[name] = tuple(statistics.median(s[i] for s in samples) for i in range(3))
        cpu, polls, pss = results[name]
        print(f"{name:28} idle CPU {cpu:6.2f} % of one core   polls {polls:4.0f}   "
              f"PSS {pss:6.1f} MB", flush=True)
    for program_name in ("program, main + 7 widgets", "program undriven, main + 7 widgets"):
        program = results.get(program_name)
        for floor in ("floor, 8 windows", "floor lean, 8 windows"):
            f = results.get(floor)
            if program is None or f is None:
                continue
            ratio = program[0] / f[0] if f[0] else float("inf")
            print(f"{program_name} / {floor}: CPU x{ratio:.2f}, PSS x{program[2] / f[2]:.2f}")


if __name__ == "__main__":
    main()
