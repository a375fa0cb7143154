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
file (no session, so its pages do not poll), plain and lean; and the polling
floor, the lean floor whose eight windows poll the same kind of full room on
a real tamber-service exactly as the page does (every 2400 ms from the end
of one poll to the start of the next, answered 204). The program's distance
from the polling floor is what it adds to the web engine's own price of a
poll.

Printed per set-up: CPU as a percentage of one core (median over the runs),
the number of room polls the service answered meanwhile, CPU time per poll,
PSS, the split by process (the program or floor itself, its web process, its
network process, anything else below it), and ratios.
"""

import argparse
import json
import os
import statistics
import subprocess
import time

import bench_support
from bench_support import TICKS, cpu_ticks, harness, process_name, pss_mb
import room_flows_support  # noqa: E402  (found through bench_support's path)

SETTLE_SECONDS = 10.0
PROCESSES = ("program", "WebKitWebProcess", "WebKitNetworkProcess")


def measure_cpu(root_pid, seconds):
    """Percent of one core used by the process tree over `seconds`, by
    process kind: the program itself (or the floor), its web and network
    processes, and anything else below it."""
    before = cpu_ticks(root_pid)
    time.sleep(seconds)
    return cpu_by_kind(root_pid, before, cpu_ticks(root_pid), seconds)


def cpu_by_kind(root_pid, before, after, seconds):
    """Two cpu_ticks snapshots of one tree as percent of one core by kind."""
    by_kind = dict.fromkeys(PROCESSES + ("other",), 0.0)
    for pid, t in after.items():
        name = "program" if pid == root_pid else process_name(pid)
        kind = name if name in by_kind else "other"
        by_kind[kind] += 100.0 * (t - before.get(pid, 0)) / TICKS / seconds
    return by_kind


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


def show_full_room(desktop, service, args, base, browser_options=None):
    """A driven program showing a full room of `service`, reached at `base`,
    in its main window and seven friend widgets; returns the session, its
    current window the main one."""
    session = full_room(service)
    s = desktop.session(args, browser_options)
    s.script("localStorage.setItem(arguments[0], arguments[1]); location.reload();",
             f"tamber-session:{base}", json.dumps(session))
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
    return s


def run_program(seconds):
    service = room_flows_support.RoomService()
    desktop = harness.Desktop()
    try:
        s = show_full_room(desktop, service, ["--local-test", str(service.port)], service.base)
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


def start_undriven(desktop, service, widgets=7, port=None, base=None):
    """The program showing a full room of `service` with no WebDriver
    session in it: the session is stored by a first, driven start; the
    program is then started by itself and `widgets` friend widgets are
    opened from the keyboard, as a user would. Returns its process. `port`
    and `base` reach the service through a proxy instead."""
    port = service.port if port is None else port
    base = service.base if base is None else base
    session = full_room(service)
    s = desktop.session(["--local-test", str(port)])
    s.script("localStorage.setItem(arguments[0], arguments[1])",
             f"tamber-session:{base}", json.dumps(session))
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
    program = subprocess.Popen([harness.TAMBER_BIN, "--local-test", str(port)],
                               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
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
    except BaseException:
        program.terminate()
        program.wait()
        raise
    return program


def run_program_undriven(seconds, widgets=7):
    """The same room with no WebDriver session in the program."""
    service = room_flows_support.RoomService()
    desktop = harness.Desktop()
    program = None
    try:
        program = start_undriven(desktop, service, widgets)
        return measure_polling(service, program.pid, seconds)
    finally:
        if program is not None and program.poll() is None:
            program.terminate()
            program.wait()
        desktop.close()
        service.close()


def measure_polling(service, pid, seconds):
    """CPU, polls the service answered and PSS of a settled process tree."""
    time.sleep(SETTLE_SECONDS)
    polls = room_polls(service)
    cpu = measure_cpu(pid, seconds)
    return cpu, room_polls(service) - polls, pss_mb(pid)


def run_floor(floor_bin, index, lean, seconds):
    args = ["--lean"] if lean else []
    with bench_support.Floor(floor_bin, index, 8, args) as floor:
        time.sleep(SETTLE_SECONDS)
        return measure_cpu(floor.pid, seconds), 0, pss_mb(floor.pid)


def run_polling_floor(floor_bin, index, seconds):
    """The lean floor whose eight windows poll the same full room on a real
    service exactly as the page does, answered 204."""
    service = room_flows_support.RoomService()
    try:
        session = full_room(service)
        url = f"{service.base}/api/room?since={session['room']['revision']}"
        args = ["--poll", url, "--token", session["token"]]
        with bench_support.Floor(floor_bin, index, 8, args) as floor:
            harness.wait_for(lambda: room_polls(service) >= 8, timeout=30, what="first polls")
            return measure_polling(service, floor.pid, seconds)
    finally:
        service.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--only", default="", help="run only set-ups whose name holds this text")
    options = parser.parse_args()
    floor_bin, index = bench_support.use_build(options.build)

    setups = [
        ("program, main + 7 widgets", lambda: run_program(options.seconds)),
        ("program undriven, main + 7 widgets", lambda: run_program_undriven(options.seconds)),
        ("program undriven, main window alone", lambda: run_program_undriven(options.seconds, 0)),
        ("floor, 8 windows", lambda: run_floor(floor_bin, index, False, options.seconds)),
        ("floor lean, 8 windows", lambda: run_floor(floor_bin, index, True, options.seconds)),
        ("floor polling, 8 windows", lambda: run_polling_floor(floor_bin, index, options.seconds)),
    ]
    setups = [(name, run) for name, run in setups if options.only in name]
    results = {}
    for name, run in setups:
        samples = [run() for _ in range(options.runs)]
        split = {kind: statistics.median(s[0][kind] for s in samples) for kind in samples[0][0]}
        cpu = statistics.median(sum(s[0].values()) for s in samples)
        polls = statistics.median(s[1] for s in samples)
        pss = statistics.median(s[2] for s in samples)
        results[name] = (cpu, polls, pss)
        # CPU time per poll: the share of one core over the period, over the
        # polls answered in it.
        per_poll = f"{cpu / 100 * options.seconds * 1000 / polls:5.2f} ms" if polls else "    -   "
        print(f"{name:36} idle CPU {cpu:5.2f} % of one core   polls {polls:4.0f}   "
              f"CPU per poll {per_poll}   PSS {pss:6.1f} MB", flush=True)
        print("    " + ", ".join(f"{kind} {share:.2f} %" for kind, share in split.items()),
              flush=True)
    for program_name in ("program, main + 7 widgets", "program undriven, main + 7 widgets"):
        program = results.get(program_name)
        for floor in ("floor, 8 windows", "floor lean, 8 windows", "floor polling, 8 windows"):
            f = results.get(floor)
            if program is None or f is None:
                continue
            ratio = program[0] / f[0] if f[0] else float("inf")
            print(f"{program_name} / {floor}: CPU x{ratio:.2f}, PSS x{program[2] / f[2]:.2f}")


if __name__ == "__main__":
    main()
