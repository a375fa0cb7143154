#!/usr/bin/env python3
"""Fault soak of two room-service nodes on one PostgreSQL (not part of the tests).

    python3 bench/soak/pg_soak.py --service build/service/tamber-service [--pollers 400]

Starts a private PostgreSQL (initdb in a temporary folder, as `nobody` when
run as root) and two nodes on it, then runs pollers (one keep-alive
connection each, a poll every 2.4 s, split over both nodes), writers (each
changes its own card through either node) and a health prober per node,
while the database is hung (SIGSTOP to the postmaster and every backend),
resumed, killed with SIGKILL and started again, and one node is killed and
started again. Between faults everything runs undisturbed.

A write counts as acknowledged when its success answer arrived. At the end
every writer's card is read back on both nodes: it must show the last
acknowledged text (or a later one whose answer was lost).

Prints, per phase: answers by kind and status with their latency, and after
each fault the time until each node answers writes and /healthz again.
Exits non-zero when a check failed.
"""
import argparse
import asyncio
import collections
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from soak import Client, ConnectionLost, Service, free_port, seed  # noqa: E402

POLL_PERIOD = 2.4


def as_postgres_user(args):
    if os.geteuid() == 0:
        return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"] + args
    return args


def postgres_bin():
    base = "/usr/lib/postgresql"
    versions = sorted(v for v in os.listdir(base) if os.path.exists(f"{base}/{v}/bin/initdb"))
    return f"{base}/{versions[-1]}/bin"


class Postgres:
    def __init__(self, work):
        self.dir = os.path.join(work, "pg")
        os.mkdir(self.dir)
        if os.geteuid() == 0:
            os.chown(self.dir, 65534, 65534)
        self.bin = postgres_bin()
        self.port = free_port()
        self.proc = None
        subprocess.run(as_postgres_user([f"{self.bin}/initdb", "-D", f"{self.dir}/data", "-U", "postgres",
                                         "-A", "trust", "--no-sync", "-E", "UTF8", "--locale=C"]),
                       check=True, stdout=subprocess.DEVNULL)

    @property
    def url(self):
        return f"postgresql://postgres@127.0.0.1:{self.port}/postgres"

    def start(self):
        log = open(f"{self.dir}/postgres.log", "a")
        self.proc = subprocess.Popen(as_postgres_user(
            [f"{self.bin}/postgres", "-D", f"{self.dir}/data", "-p", str(self.port), "-k", self.dir,
             "-c", "listen_addresses=127.0.0.1", "-c", "max_connections=100"]), stdout=log, stderr=log)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            r = subprocess.run([f"{self.bin}/pg_isready", "-h", "127.0.0.1", "-p", str(self.port)],
                               stdout=subprocess.DEVNULL)
            if r.returncode == 0:
                return
            time.sleep(0.05)
        raise SystemExit("PostgreSQL did not start")

    def processes(self):
        """The postmaster and every process it started."""
        pids = [self.proc.pid]
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == self.proc.pid:
                pids.append(int(entry))
        return pids

    def signal_all(self, sig):
        for pid in self.processes():
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass

    def kill(self):
        children = self.processes()
        for pid in children:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait()
        # The backends must be gone before a new postmaster takes the data folder.
        while any(os.path.exists(f"/proc/{p}") and open(f"/proc/{p}/stat").read().split()[2] != "Z"
                  for p in children[1:]):
            time.sleep(0.02)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.signal_all(signal.SIGCONT)
            self.proc.send_signal(signal.SIGINT)
            self.proc.wait()


class Node(Service):
    """A node of the pair: the SQLite soak's service, started on PostgreSQL."""

    def __init__(self, name, binary, db, timeout, work):
        super().__init__(binary, db, free_port(), "full")
        self.name, self.timeout = name, timeout
        self.log = os.path.join(work, f"node-{name}.log")

    async def start(self):
        self.proc = subprocess.Popen(
            [self.binary, "--listen", f"127.0.0.1:{self.port}", "--db", self.db, "--quiet",
             "--rate-per-minute", "0", "--enroll-per-hour", "0", "--service-enroll-per-hour", "0", "--idle-timeout", "600",
             "--db-timeout", str(self.timeout)],
            stdout=subprocess.PIPE, stderr=open(self.log, "a"), text=True)
        line = await asyncio.get_running_loop().run_in_executor(None, self.proc.stdout.readline)
        if "listening" not in line:
            raise SystemExit(f"node {self.name} did not start: {line!r} (log: {self.log})")


class Record:
    """Every answer with its phase, kind, node, status and latency."""

    def __init__(self):
        self.phase = "start"
        self.answers = collections.defaultdict(list)  # (phase, kind, outcome) -> latencies
        self.phase_order = []
        self.events = []  # (time, text)
        self.failures = []

    def set_phase(self, phase):
        self.phase = phase
        self.phase_order.append(phase)
        self.events.append((time.monotonic(), phase))

    def add(self, kind, outcome, latency):
        self.answers[(self.phase, kind, outcome)].append(latency)

    def fail(self, text):
        self.failures.append(text)
        if len(self.failures) <= 20:
            print("FAILED:", text, file=sys.stderr)


async def timed_call(record, kind, client, method, path, token=None, body=None):
    sent = time.monotonic()
    try:
        status, data = await client.call(method, path, token, body)
    except (ConnectionLost, OSError) as e:
        record.add(kind, f"connection {getattr(e, 'kind', type(e).__name__)}", time.monotonic() - sent)
        client.close()
        return None
    code = data.get("error") if isinstance(data, dict) and status >= 400 else None
    record.add(kind, f"{status}" + (f" {code}" if code else ""), time.monotonic() - sent)
    return status, data


async def poller(record, node, token, stop):
    client = Client(node.port)
    since = 0
    await asyncio.sleep(POLL_PERIOD * (hash(token) % 1000) / 1000)
    while not stop.is_set():
        result = await timed_call(record, "poll", client, "GET", f"/api/room?since={since}", token)
        if result and result[0] == 200:
            since = result[1]["revision"]
        if result is None:
            await asyncio.sleep(0.2)  # refused: the node is down
        await asyncio.sleep(POLL_PERIOD)
    client.close()


class Writer:
    def __init__(self, index, token):
        self.index, self.token = index, token
        self.acked = None
        self.maybe = []  # sent after the last ack, answer lost or refused late
        self.n = 0
        self.last_ok = {}  # node name -> time of the last acknowledged write

    async def run(self, record, nodes, stop):
        clients = {n.name: Client(n.port) for n in nodes}
        while not stop.is_set():
            self.n += 1
            node = nodes[self.n % len(nodes)]
            text = f"w{self.index}-{self.n}"
            self.maybe.append(text)
            result = await timed_call(record, "write", clients[node.name], "PATCH", "/api/profile",
                                      self.token, {"text": text})
            if result and result[0] == 200:
                me = result[1]["me"]
                card = next(m for m in result[1]["members"] if m["id"] == me)
                if card["text"] != text:
                    record.fail(f"writer {self.index}: the answer shows {card['text']!r}, sent {text!r}")
                self.acked, self.maybe = text, []
                self.last_ok[node.name] = time.monotonic()
            elif result and result[0] != 503:
                record.fail(f"writer {self.index}: answered {result}")
            await asyncio.sleep(0.1)
        for c in clients.values():
            c.close()

    async def check(self, record, node):
        client = Client(node.port)
        result = await timed_call(record, "read back", client, "GET", "/api/room?since=0", self.token)
        client.close()
        if not result or result[0] != 200:
            record.fail(f"writer {self.index}: read back on {node.name} answered {result}")
            return False
        me = result[1]["me"]
        text = next(m for m in result[1]["members"] if m["id"] == me)["text"]
        if text != self.acked and text not in self.maybe:
            record.fail(f"writer {self.index} on {node.name}: card shows {text!r}, acknowledged {self.acked!r}")
            return False
        return True


async def prober(record, node, stop, healthy):
    """/healthz every 100 ms; notes when the node last answered 200."""
    while not stop.is_set():
        client = Client(node.port)
        result = await timed_call(record, "healthz", client, "GET", "/healthz")
        client.close()
        if result and result[0] == 200:
            healthy[node.name] = time.monotonic()
        await asyncio.sleep(0.1)


async def recovery(record, label, since, nodes, writers, healthy, limit=30):
    """Seconds from `since` until each node answered /healthz 200 and took a write."""
    deadline = since + limit
    out = {}
    for node in nodes:
        while time.monotonic() < deadline:
            write_ok = any(w.last_ok.get(node.name, 0) > since for w in writers)
            if healthy.get(node.name, 0) > since and write_ok:
                break
            await asyncio.sleep(0.05)
        h = healthy.get(node.name, 0)
        w = max((wr.last_ok.get(node.name, 0) for wr in writers), default=0)
        out[node.name] = (h - since if h > since else None, w - since if w > since else None)
    record.events.append((time.monotonic(), f"recovered from {label}: " + ", ".join(
        f"{n}: healthz {fmt(h)}, write {fmt(w)}" for n, (h, w) in out.items())))
    for n, (h, w) in out.items():
        if h is None or w is None:
            record.fail(f"{label}: node {n} did not recover within {limit} s")


def fmt(seconds):
    return "never" if seconds is None else f"{seconds:.2f} s"


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] if values else 0


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--service", required=True)
    ap.add_argument("--pollers", type=int, default=400)
    ap.add_argument("--writers", type=int, default=16)
    ap.add_argument("--db-timeout", type=float, default=1.0)
    ap.add_argument("--steady", type=float, default=15, help="seconds of calm between faults")
    ap.add_argument("--hang", type=float, default=10, help="seconds the database is stopped")
    ap.add_argument("--down", type=float, default=5, help="seconds the database is dead")
    ap.add_argument("--keep", action="store_true", help="keep the logs of PostgreSQL and the nodes")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="tamber-pg-soak-")
    if os.geteuid() == 0:
        os.chmod(work, 0o755)
    pg = Postgres(work)
    nodes = []
    record = Record()
    try:
        pg.start()
        nodes = [Node(n, args.service, pg.url, args.db_timeout, work) for n in ("a", "b")]
        for n in nodes:
            await n.start()
        tokens = await seed(nodes[0].port, (args.pollers + 7) // 8)
        client = Client(nodes[0].port)
        writers = []
        for i in range(args.writers):
            _, data = await client.call("POST", "/api/rooms", body={"name": f"w{i}", "title": f"writer {i}"})
            writers.append(Writer(i, data["token"]))
        client.close()
        print(f"seeded {len(tokens)} members; {args.writers} writers; nodes on ports "
              f"{nodes[0].port}, {nodes[1].port}; PostgreSQL on {pg.port}")

        stop = asyncio.Event()
        healthy = {}
        record.set_phase("calm")
        tasks = [asyncio.create_task(poller(record, nodes[i % 2], t, stop))
                 for i, t in enumerate(tokens[:args.pollers])]
        tasks += [asyncio.create_task(w.run(record, nodes, stop)) for w in writers]
        tasks += [asyncio.create_task(prober(record, n, stop, healthy)) for n in nodes]
        await asyncio.sleep(args.steady)

        record.set_phase("database hung (SIGSTOP)")
        pg.signal_all(signal.SIGSTOP)
        await asyncio.sleep(args.hang)
        pg.signal_all(signal.SIGCONT)
        resumed = time.monotonic()
        record.set_phase("after SIGCONT")
        await recovery(record, "SIGSTOP", resumed, nodes, writers, healthy)
        await asyncio.sleep(args.steady)

        record.set_phase("database killed (SIGKILL)")
        pg.kill()
        await asyncio.sleep(args.down)
        await asyncio.get_running_loop().run_in_executor(None, pg.start)
        restarted = time.monotonic()
        record.set_phase("after the database restart")
        await recovery(record, "SIGKILL of the database", restarted, nodes, writers, healthy)
        await asyncio.sleep(args.steady)

        record.set_phase("node b killed (SIGKILL)")
        nodes[1].kill()
        await asyncio.sleep(3)
        await nodes[1].start()
        back = time.monotonic()
        record.set_phase("after node b restart")
        await recovery(record, "SIGKILL of node b", back, nodes, writers, healthy)
        await asyncio.sleep(args.steady)

        stop.set()
        await asyncio.gather(*tasks)
        record.set_phase("read back")
        # Changes reach the other node within a second; allow that before reading.
        await asyncio.sleep(1.5)
        checked = 0
        for w in writers:
            for n in nodes:
                checked += await w.check(record, n)
        print(f"read back: {checked} of {2 * len(writers)} cards as acknowledged")
    finally:
        for n in nodes:
            n.stop()
        pg.stop()

    print("\nanswers by phase (count, latency p50 / p99 / max in ms):")
    for phase in dict.fromkeys(record.phase_order):
        rows = sorted((k, v) for k, v in record.answers.items() if k[0] == phase)
        if not rows:
            continue
        print(f"  {phase}:")
        for (_, kind, outcome), lat in rows:
            print(f"    {kind:10s} {outcome:28s} {len(lat):7d}   {percentile(lat, .5) * 1000:7.1f} / "
                  f"{percentile(lat, .99) * 1000:7.1f} / {max(lat) * 1000:7.1f}")
    print("\nevents:")
    t0 = record.events[0][0]
    for t, text in record.events:
        print(f"  {t - t0:7.2f} s  {text}")
    print(f"\nfailures: {len(record.failures)}")
    if not record.failures and not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print(f"logs kept in {work}")
    return 1 if record.failures else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
