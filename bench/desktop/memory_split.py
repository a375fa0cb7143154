"""Where the desktop program's memory goes beside the floor's, by process and
by mapping, with every client alive at the same time.

    python3 bench/desktop/memory_split.py --build build [--top 6]

Needs a build with -DTAMBER_DESKTOP_AUTOMATION=ON -DTAMBER_BUILD_BENCH=ON.

PSS splits a shared page among every process that maps it, so two programs
measured one after the other see different shares of the same libraries.
Here they run side by side on displays of their own and each mapping's PSS
is summed per process kind (the program or floor itself, its web process,
its network process):

- the program started by itself in a full room, the seven friend widgets
  opened from the keyboard (as idle.py's "undriven" set-up);
- the same program driven through WebDriver in a full room of its own (as
  idle.py's and paths.py's set-up): the difference is what the driver costs,
  which measure.py's figures carry;
- the polling floor, eight lean windows polling a full room.

Printed: each client's PSS by process kind, then for "undriven minus floor"
and "driven minus undriven" the difference by process kind and the
mappings that differ most (libraries by file, [heap], [anon], shared
memory).
"""

import argparse
import collections
import os
import time

import bench_support
from bench_support import harness, process_name
import idle
import room_flows_support  # noqa: E402  (found through bench_support's path)


def mappings(pid):
    """kB of PSS by mapping name for one process."""
    out = collections.Counter()
    name = None
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            parts = line.split()
            if not parts:
                continue
            if "-" in parts[0] and len(parts) >= 5 and ":" in parts[3]:
                name = parts[5] if len(parts) > 5 else "[anon]"
            elif parts[0] == "Pss:":
                out[name] += int(parts[1])
    return out


def split(root_pid):
    """Mapping PSS summed by process kind over a process tree."""
    kinds = {}
    for pid in bench_support.process_tree(root_pid):
        kind = "program" if pid == root_pid else process_name(pid)
        try:
            kinds[kind] = kinds.get(kind, collections.Counter()) + mappings(pid)
        except OSError:
            pass
    return kinds


def total_mb(kinds):
    return sum(sum(c.values()) for c in kinds.values()) / 1024


def show_difference(title, a, b, top):
    print(f"{title}: {total_mb(a) - total_mb(b):+.1f} MB")
    for kind in sorted(set(a) | set(b)):
        x, y = a.get(kind, collections.Counter()), b.get(kind, collections.Counter())
        print(f"    {kind:24} {(sum(x.values()) - sum(y.values())) / 1024:+6.2f} MB")
        names = sorted(set(x) | set(y), key=lambda n: -abs(x[n] - y[n]))
        for name in names[:top]:
            if abs(x[name] - y[name]) >= 100:
                print(f"        {(x[name] - y[name]) / 1024:+6.2f}  {name}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--top", type=int, default=6)
    options = parser.parse_args()
    floor_bin, index = bench_support.use_build(options.build)

    services = [room_flows_support.RoomService() for _ in range(3)]
    desktops, undriven, floor, session = [], None, None, None
    try:
        desktops = [harness.Desktop(), harness.Desktop()]
        undriven = idle.start_undriven(desktops[0], services[0])
        session = idle.show_full_room(desktops[1], services[1],
                                      ["--local-test", str(services[1].port)], services[1].base)
        room = idle.full_room(services[2])
        floor = bench_support.Floor(
            floor_bin, index, 8,
            ["--poll", f"{services[2].base}/api/room?since={room['room']['revision']}",
             "--token", room["token"]])
        time.sleep(idle.SETTLE_SECONDS)
        clients = {"undriven": split(undriven.pid), "driven": split(desktops[1].program_pid()),
                   "floor": split(floor.pid)}
        print(f"load {os.getloadavg()[0]:.1f}")
        for name, kinds in clients.items():
            parts = ", ".join(f"{kind} {sum(c.values()) / 1024:.1f}" for kind, c in sorted(kinds.items()))
            print(f"{name:9} PSS {total_mb(kinds):6.1f} MB ({parts})")
        show_difference("undriven minus floor", clients["undriven"], clients["floor"], options.top)
        show_difference("driven minus undriven", clients["driven"], clients["undriven"], options.top)
        session.close()
    finally:
        if undriven is not None and undriven.poll() is None:
            undriven.terminate()
            undriven.wait()
        for desktop in desktops:
            desktop.close()
        if floor is not None:
            floor.close()
        for service in services:
            service.close()


if __name__ == "__main__":
    main()
