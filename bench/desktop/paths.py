"""The desktop program beside the polling floor on the production path,
both running at the same time.

    python3 bench/desktop/paths.py --build build [--seconds 60] [--runs 3]
                                   [--paths plain,tls1,tls2] [--floor-beside ARGS]
                                   [--third ARGS]

Needs a build with -DTAMBER_DESKTOP_AUTOMATION=ON -DTAMBER_BUILD_BENCH=ON
and, for the TLS paths, -DTAMBER_DEFAULT_API_BASE=https://127.0.0.1:PORT
(the program reaches an https service only as its default base; PORT must
be free while the bench runs). nginx and openssl from Debian.

Each client gets a room service of its own behind nginx (bench/tls's site:
its throw-away CA, its config, its access log), so the proxy's log and CPU
split by client: the program, main window and seven friend widgets in a
full room (driven through WebDriver, the session idle meanwhile), and the
polling floor (floor.cpp --poll: eight windows making the page's poll).
Paths: plain HTTP, TLS with HTTP/1.1, TLS with HTTP/2 (nginx's defaults).
The server certificate is accepted by the program's WebDriver session and
by the floor's own web context, nothing else.

After both have settled, both are measured over the same `seconds`: per
poll the client's CPU time (the program or floor, its web process, its
network process), the new TCP connections and full or resumed TLS
handshakes nginx logged, and the CPU time of nginx's worker and of the node.
Printed per run and as medians over the runs, with the program's client CPU
per poll over the floor's.

--floor-beside ARGS puts a second polling floor, given the extra floor.cpp
ARGS (e.g. "--data-manager"), in the program's place: what one set-up of the
web engine costs per poll beside the plain floor, measured the same way.
"--page" makes that second floor show the page itself in a full room (main
window and seven widgets, the page's own poll, the program's page policy):
what the page costs per poll beyond the bare fetch, without the shell.
--third ARGS adds such a floor as a third client beside the program and the
polling floor, all three measured over the same seconds; "--third undriven"
adds the program itself instead, started without WebDriver and its widgets
opened from the keyboard (plain HTTP only).
"""

import argparse
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import tempfile
import time

import bench_support
from bench_support import TICKS, cpu_ns, cpu_ticks, harness
import idle
import room_flows_support  # noqa: E402  (found through bench_support's path)

TLS_DIR = os.path.join(bench_support.HERE, "..", "tls")
PATHS = ("plain", "tls1", "tls2")
KINDS = ("program", "WebKitWebProcess", "WebKitNetworkProcess")


def default_base(build):
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            if line.startswith("TAMBER_DEFAULT_API_BASE:"):
                return line.split("=", 1)[1].strip()
    raise RuntimeError(f"{build} is not a configured build tree")


def port_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


class Site:
    """A room service behind the bench's nginx in `mode` on `port`."""

    def __init__(self, mode, port):
        self.mode = mode
        self.port = port
        self.dir = tempfile.mkdtemp(prefix=f"tamber-site-{mode}-")
        os.chmod(self.dir, 0o755)
        self.nginx = None
        self.service = room_flows_support.RoomService()
        try:
            self.nginx = subprocess.Popen(
                ["bash", os.path.join(TLS_DIR, "site.sh"), self.dir, mode,
                 str(self.service.port), str(port)],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            harness.wait_for(self._listening, what=f"nginx ({mode})")
            self.log = os.path.join(self.dir, f"{mode}-access.log")
            scheme = "http" if mode == "plain" else "https"
            self.base = f"{scheme}://127.0.0.1:{port}"
        except BaseException:
            self.close()
            raise

    def _listening(self):
        if self.nginx.poll() is not None:
            raise RuntimeError(f"nginx ended: {self._error_log()}")
        if not os.path.exists(os.path.join(self.dir, f"{self.mode}.pid")):
            return False
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def _error_log(self):
        try:
            return harness.read_text(os.path.join(self.dir, f"{self.mode}-error.log"))
        except OSError:
            return "(no error log)"

    @property
    def certificate(self):
        return os.path.join(self.dir, "server.crt")

    def worker_pid(self):
        workers = [pid for pid in bench_support.process_tree(self.nginx.pid) if pid != self.nginx.pid]
        return workers[0]

    def snapshot(self):
        """CPU ticks of the nginx worker and the node, and the log's length."""
        ticks = lambda pid: sum(cpu_ticks(pid).values())  # noqa: E731
        return {"nginx": ticks(self.worker_pid()), "node": ticks(self.service.process.pid),
                "log": os.path.getsize(self.log) if os.path.exists(self.log) else 0}

    def summary(self, since):
        out = subprocess.run(["node", os.path.join(TLS_DIR, "access_log.js"), self.log,
                              str(since["log"])], check=True, capture_output=True, text=True)
        return json.loads(out.stdout)

    def close(self):
        if self.nginx is not None:
            harness.stop_process(self.nginx)
        self.service.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def per_poll(ticks, polls):
    return ticks * 1000 / TICKS / polls if polls else float("nan")


def measure(clients, seconds):
    """clients: name -> (root pid, site). Both measured over the same period."""
    before = {name: (cpu_ticks(pid), cpu_ns(pid), site.snapshot())
              for name, (pid, site) in clients.items()}
    time.sleep(seconds)
    result = {}
    for name, (pid, site) in clients.items():
        ticks_before, ns_before, site_before = before[name]
        ns_after = cpu_ns(pid)
        ns = bench_support.ns_between(ns_before, ns_after)
        after = site.snapshot()
        log = site.summary(site_before)
        polls = log["polls"]
        # Percent of a core by kind, back to ticks for the per-poll figure.
        split = idle.cpu_by_kind(pid, ticks_before, cpu_ticks(pid), seconds)
        client = {kind: per_poll(share / 100 * seconds * TICKS, polls)
                  for kind, share in split.items()}
        result[name] = {
            "polls": polls,
            "polls / burst": polls / log["poll_bursts"] if log["poll_bursts"] else float("nan"),
            "other requests": log["other_requests"],
            "protocols": log["protocols"],
            "connections used": log["connections_used"],
            "new connections / poll": log["new_connections"] / polls if polls else float("nan"),
            "full handshakes / poll": log["full_handshakes"] / polls if polls else float("nan"),
            "resumed handshakes / poll":
                log["resumed_handshakes"] / polls if polls else float("nan"),
            "client ms / poll": sum(client.values()),
            "client ms / poll, ns clock": ns / 1e6 / polls if polls else float("nan"),
            **{f"{kind} ms / poll": value for kind, value in client.items()},
            "nginx ms / poll": per_poll(after["nginx"] - site_before["nginx"], polls),
            "node ms / poll": per_poll(after["node"] - site_before["node"], polls),
        }
    return result


def start_floor(floor_bin, index, site, extra=()):
    """The polling floor; with "--page" among `extra`, the floor showing the
    page itself in the room, which then polls by its own loop."""
    session = idle.full_room(site.service)
    if "--page" in extra:
        rest = [arg for arg in extra if arg != "--page"]
        args = ["--page", site.base, json.dumps(session), *rest]
    else:
        args = ["--poll", f"{site.base}/api/room?since={session['room']['revision']}",
                "--token", session["token"], *extra]
    if site.mode != "plain":
        args += ["--certificate", site.certificate]
    return bench_support.Floor(floor_bin, index, 8, args)


def run_path(path, program_port, floor_bin, index, seconds, beside=None, third=None):
    sites, desktop, floor, extra, other_desktop = [], None, None, None, None
    try:
        program_site = Site(path, program_port if path != "plain" else harness.free_port())
        sites.append(program_site)
        floor_site = Site(path, harness.free_port())
        sites.append(floor_site)
        if beside is not None:
            # Both floors alike but for `beside`; no program at all.
            desktop = start_floor(floor_bin, index, program_site, beside)
            floor = start_floor(floor_bin, index, floor_site)
            time.sleep(idle.SETTLE_SECONDS)
            return measure({"program": (desktop.pid, program_site),
                            "floor": (floor.pid, floor_site)}, seconds)
        desktop = harness.Desktop()
        options = None
        program_args = ["--local-test", str(program_site.port)]
        if path != "plain":
            options = {"certificates": [{"host": "127.0.0.1",
                                         "certificateFile": program_site.certificate}]}
            program_args = []
        s = idle.show_full_room(desktop, program_site.service, program_args, program_site.base,
                                options)
        # The floor after the program: a start-up that stalls the other
        # client's web process makes its windows' due polls fire together,
        # and they stay together; the program's start is the heavier one.
        floor = start_floor(floor_bin, index, floor_site)
        clients = {"program": (desktop.program_pid(), program_site),
                   "floor": (floor.pid, floor_site)}
        if third is not None:
            third_site = Site(path, harness.free_port())
            sites.append(third_site)
            if third == ["undriven"]:
                if path != "plain":
                    raise SystemExit("the undriven program reaches only a plain HTTP service")
                other_desktop = harness.Desktop()
                extra = idle.start_undriven(other_desktop, third_site.service,
                                            port=third_site.port, base=third_site.base)
            else:
                extra = start_floor(floor_bin, index, third_site, third)
            clients["third"] = (extra.pid, third_site)
        time.sleep(idle.SETTLE_SECONDS)
        result = measure(clients, seconds)
        s.close()
        return result
    finally:
        if desktop is not None:
            desktop.close()
        if floor is not None:
            floor.close()
        if isinstance(extra, subprocess.Popen):
            if extra.poll() is None:
                extra.terminate()
                extra.wait()
        elif extra is not None:
            extra.close()
        if other_desktop is not None:
            other_desktop.close()
        for site in sites:
            site.close()


ROWS = ("polls", "polls / burst", "other requests", "connections used", "new connections / poll", "full handshakes / poll",
        "resumed handshakes / poll", "client ms / poll", "client ms / poll, ns clock",
        "program ms / poll",
        "WebKitWebProcess ms / poll", "WebKitNetworkProcess ms / poll", "other ms / poll",
        "nginx ms / poll", "node ms / poll")


def show(path, results, load):
    print(f"{path} ({len(results)} run(s), load {load}):", flush=True)
    clients = [who for who in ("program", "floor", "third") if who in results[0]]
    for row in ROWS:
        cells = "   ".join(f"{who} {statistics.median(r[who][row] for r in results):8.3f}"
                           for who in clients)
        print(f"    {row:32} {cells}", flush=True)
    pairs = [("program", "floor")]
    if "third" in clients:
        pairs += [("third", "floor"), ("program", "third")]
    for a, b in pairs:
        for row, clock in (("client ms / poll", "ticks"), ("client ms / poll, ns clock", "ns")):
            ratios = [r[a][row] / r[b][row] for r in results]
            print(f"    client CPU per poll, {a} / {b} ({clock}): x{statistics.median(ratios):.3f} "
                  f"(runs: {', '.join(f'{x:.3f}' for x in ratios)})", flush=True)
    protocols = {r[who]["protocols"] for r in results for who in clients}
    print(f"    protocols seen: {', '.join(sorted(protocols))}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--paths", default=",".join(PATHS))
    parser.add_argument("--floor-beside", default=None,
                        help="floor.cpp arguments of a second polling floor in the program's place")
    parser.add_argument("--third", default=None,
                        help="floor.cpp arguments of a third client beside the program and the "
                             "floor (e.g. --page)")
    options = parser.parse_args()
    paths = options.paths.split(",")
    floor_bin, index = bench_support.use_build(options.build)
    base = default_base(options.build)
    match = re.fullmatch(r"https://127\.0\.0\.1:(\d+)", base)
    beside = options.floor_beside.split() if options.floor_beside is not None else None
    third = options.third.split() if options.third is not None else None
    if third is not None:
        print("'third' below is the program without WebDriver" if third == ["undriven"] else
              f"'third' below is the polling floor with {' '.join(third) or 'nothing'} added")
    if beside is not None:
        print(f"'program' below is the polling floor with {' '.join(beside) or 'nothing'} added")
    if any(p != "plain" for p in paths) and not match:
        raise SystemExit(f"the TLS paths need a build whose default base is "
                         f"https://127.0.0.1:PORT (this one: {base})")
    program_port = int(match.group(1)) if match else 0
    if program_port and not port_free(program_port):
        raise SystemExit(f"port {program_port} (the build's default base) is in use")

    results = {path: [] for path in paths}
    loads = {path: [] for path in paths}
    # Paths interleaved within each run, so the machine's drift spreads
    # over all of them.
    for run in range(options.runs):
        for path in paths:
            load = os.getloadavg()[0]
            result = run_path(path, program_port, floor_bin, index, options.seconds, beside,
                              third)
            loads[path].append(f"{load:.1f}-{os.getloadavg()[0]:.1f}")
            results[path].append(result)
            p, f = result["program"], result["floor"]
            print(f"run {run + 1} {path} (load {loads[path][-1]}): program {p['polls']} polls "
                  f"({p['polls / burst']:.1f} a burst) {p['client ms / poll']:.2f} ms/poll, "
                  f"floor {f['polls']} polls ({f['polls / burst']:.1f} a burst) "
                  f"{f['client ms / poll']:.2f} ms/poll, x{p['client ms / poll'] / f['client ms / poll']:.3f}"
                  f" (ns clock x{p['client ms / poll, ns clock'] / f['client ms / poll, ns clock']:.3f})"
                  + (f"; third {result['third']['polls']} polls "
                     f"({result['third']['polls / burst']:.1f} a burst) "
                     f"{result['third']['client ms / poll']:.2f} ms/poll, x"
                     f"{result['third']['client ms / poll'] / f['client ms / poll']:.3f}"
                     f" (ns clock x{result['third']['client ms / poll, ns clock'] / f['client ms / poll, ns clock']:.3f})"
                     if "third" in result else ""),
                  flush=True)
    print(f"machine: {subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}")
    for path in paths:
        show(path, results[path], ", ".join(loads[path]))


if __name__ == "__main__":
    main()
