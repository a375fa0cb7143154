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
import statistics
import time

import bench_support
from bench_support import harness, pss_mb

SETTLE_SECONDS = 3.0
PEERS = [f"{n:08x}-0000-4000-8000-0000000000{n:02x}" for n in range(1, 8)]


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
    with bench_support.Floor(floor_bin, index, windows, ["--lean"] if lean else []) as floor:
        time.sleep(SETTLE_SECONDS)
        return floor.loads[0] - floor.started, pss_mb(floor.pid)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--only", default="", help="run only set-ups whose name holds this text")
    options = parser.parse_args()
    floor_bin, index = bench_support.use_build(options.build)

    setups = [
        ("program, 1 window", lambda: run_program(1)),
        ("floor, 1 window", lambda: run_floor(floor_bin, index, 1, False)),
        ("floor lean, 1 window", lambda: run_floor(floor_bin, index, 1, True)),
        ("program, main + 7 widgets", lambda: run_program(8)),
        ("floor, 8 windows", lambda: run_floor(floor_bin, index, 8, False)),
        ("floor lean, 8 windows", lambda: run_floor(floor_bin, index, 8, True)),
    ]
    setups = [(name, run) for name, run in setups if options.only in name]
    results = {}
    for name, run in setups:
        samples = [run() for _ in range(options.runs)]
        results[name] = (statistics.median(s[0] for s in samples),
                         statistics.median(s[1] for s in samples))
        print(f"{name:28} start->load {results[name][0]:7.0f} ms   PSS {results[name][1]:7.1f} MB",
              flush=True)
    for windows, program in ((1, "program, 1 window"), (8, "program, main + 7 widgets")):
        plural = "s" if windows > 1 else ""
        for floor in (f"floor, {windows} window{plural}", f"floor lean, {windows} window{plural}"):
            p, f = results.get(program), results.get(floor)
            if p is None or f is None:
                continue
            print(f"{program} / {floor}: time x{p[0] / f[0]:.2f}, PSS x{p[1] / f[1]:.2f}")


if __name__ == "__main__":
    main()
