#!/usr/bin/env python3
"""Fault soak of the room service (not part of the tests).

    python3 bench/soak/soak.py --service build/service/tamber-service [--minutes 4]
    python3 bench/soak/soak.py --service ... --tmpfs      (as root: a disk that fills up)

Kill mode: 2000 pollers (one keep-alive connection each, a poll every 2.4 s)
and a few dozen writers run against tamber-service while it is killed with
SIGKILL and started again at random moments. Each writer owns a room and
changes its card, makes invites and now and then a new room. A write counts
as acknowledged when its success answer arrived. After every restart each
writer reads its card back before writing again, and at the end everything
acknowledged is read back: cards, rooms (their tokens still work) and
invites (a join with them still succeeds). Then the database must pass
PRAGMA integrity_check.

Tmpfs mode: the database lives on a small tmpfs that a filler file nearly
fills; writers send photos until the disk is full, which must give a plain
500, change nothing that was acknowledged and leave the database sound;
once the filler is removed, writes must succeed again.

Prints the figures at the end and exits non-zero when a check failed.
"""
import argparse
import asyncio
import base64
import collections
import json
import os
import random
import resource
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time

POLL_PERIOD = 2.4
GRACE = 2.0  # a connect refused this soon after the ready line still counts


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


class Service:
    def __init__(self, binary, db, port, sync):
        self.binary, self.db, self.port, self.sync = binary, db, port, sync
        self.proc = None
        self.lives = []  # per life: start time, ready time, RSS samples

    async def start(self):
        started = time.monotonic()
        self.proc = subprocess.Popen(
            [self.binary, "--listen", f"127.0.0.1:{self.port}", "--db", self.db, "--quiet",
             "--rate-per-minute", "0", "--enroll-per-hour", "0", "--service-enroll-per-hour", "0", "--max-rooms", "100000", "--idle-timeout", "60000",
             "--sync", self.sync],
            stdout=subprocess.PIPE, stderr=open(self.db + ".log", "a"), text=True)
        line = await asyncio.get_running_loop().run_in_executor(None, self.proc.stdout.readline)
        if "listening" not in line:
            raise SystemExit(f"service did not start: {line!r} (log: {self.db}.log)")
        self.lives.append({"start": started, "ready": time.monotonic(), "rss": []})

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()


class Stats:
    def __init__(self):
        self.outcomes = collections.Counter()
        self.failures = []
        self.restart_windows = []  # (kill time, ready time)
        self.acked = collections.Counter()
        self.verified = collections.Counter()

        self.expect_full_disk = False

    def explained_by_restart(self, sent, failed, opened):
        """A connection failure is the restart's doing when the call overlapped
        the time the service was down, or its connection predates a kill."""
        for killed, ready in self.restart_windows:
            if opened is not None and opened < killed <= failed:
                return True
            if sent <= (ready if ready is not None else failed) + GRACE and failed >= killed:
                return True
        return False

    def fail(self, text):
        self.failures.append(text)
        if len(self.failures) <= 20:
            print("FAILED:", text, file=sys.stderr)


class ConnectionLost(Exception):
    def __init__(self, kind):
        super().__init__(kind)
        self.kind = kind


class Client:
    """One keep-alive HTTP/1.1 connection; reconnects on the next call."""

    def __init__(self, port):
        self.port = port
        self.reader = self.writer = None
        self.opened = None  # when the current (or last) connection was made

    async def call(self, method, path, token=None, body=None):
        try:
            if self.writer is None:
                self.opened = None
                self.reader, self.writer = await asyncio.open_connection("127.0.0.1", self.port)
                self.opened = time.monotonic()
            data = json.dumps(body).encode() if body is not None else b""
            head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            if token:
                head += f"Authorization: Bearer {token}\r\n"
            if body is not None:
                head += "Content-Type: application/json\r\n"
            head += f"Content-Length: {len(data)}\r\n\r\n"
            self.writer.write(head.encode() + data)
            await self.writer.drain()
            status_line = await self.reader.readline()
            if not status_line:
                raise ConnectionLost("closed")
            status = int(status_line.split()[1])
            length = 0
            while True:
                line = await self.reader.readline()
                if not line:
                    raise ConnectionLost("closed")
                if line in (b"\r\n", b"\n"):
                    break
                name, _, value = line.decode("latin-1").partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
            payload = await self.reader.readexactly(length) if length else b""
            return status, (json.loads(payload) if payload else None)
        except ConnectionRefusedError:
            self.close()
            raise ConnectionLost("refused")
        except ConnectionResetError:
            self.close()
            raise ConnectionLost("reset")
        except (asyncio.IncompleteReadError, BrokenPipeError):
            self.close()
            raise ConnectionLost("closed")
        except ConnectionLost:
            self.close()
            raise

    def close(self):
        if self.writer:
            self.writer.close()
        self.reader = self.writer = None


async def record(stats, client, method, path, token=None, body=None, ok=(200, 201, 204), label=None):
    """One call with its outcome counted; None when the connection failed."""
    label = label or method + " " + path.split("?")[0]
    sent = time.monotonic()
    try:
        status, data = await client.call(method, path, token, body)
    except ConnectionLost as lost:
        explained = stats.explained_by_restart(sent, time.monotonic(), client.opened)
        stats.outcomes[f"connection {lost.kind} {'around a restart' if explained else 'UNEXPLAINED'}"] += 1
        if not explained:
            stats.fail(f"{label}: connection {lost.kind} away from any restart")
        return None
    if status in ok:
        stats.outcomes[f"{label} {status}"] += 1
    else:
        code = data.get("error") if isinstance(data, dict) else data
        stats.outcomes[f"{label} {status} {code}"] += 1
        full_disk = stats.expect_full_disk and status == 500 and code == "server_error" and method != "GET"
        if not full_disk:
            stats.fail(f"{label}: answered {status} {data}")
    return status, data


async def seed(port, rooms):
    client = Client(port)
    tokens = []
    for r in range(rooms):
        status, data = await client.call("POST", "/api/rooms", body={"name": "m0", "title": f"room {r}"})
        assert status == 201, (status, data)
        owner = data["token"]
        tokens.append(owner)
        for m in range(1, 8):
            _, invite = await client.call("POST", "/api/invite", owner)
            status, data = await client.call("POST", "/api/join", body={"name": f"m{m}", "invite": invite["invite"]})
            assert status == 201, (status, data)
            tokens.append(data["token"])
    client.close()
    return tokens


async def poller(stats, port, token, stop):
    client = Client(port)
    since = 0
    await asyncio.sleep(random.uniform(0, POLL_PERIOD))
    while not stop.is_set():
        result = await record(stats, client, "GET", f"/api/room?since={since}", token, ok=(200, 204))
        if result and result[0] == 200:
            since = result[1]["revision"]
        await asyncio.sleep(POLL_PERIOD)
    client.close()


def jpeg_base64(size, seed):
    rnd = random.Random(seed)
    raw = b"\xff\xd8\xff\xe0" + bytes(rnd.getrandbits(8) for _ in range(size))
    return base64.b64encode(raw).decode()


class Writer:
    def __init__(self, index, token):
        self.index, self.token = index, token
        self.acked_text = None
        self.maybe_texts = []  # sent after the last ack, answer lost
        self.invites = []
        self.rooms = []  # tokens of rooms this writer made
        self.n = 0

    def card(self, room):
        me = room["me"]
        return next(m for m in room["members"] if m["id"] == me)

    async def verify(self, stats, client, until_ok):
        """Reads the card back: it holds the last acknowledged text, or a
        later one whose answer was lost."""
        while True:
            result = await record(stats, client, "GET", "/api/room?since=0", self.token, label="GET /api/room (verify)")
            if result is None:
                if not until_ok:
                    return False
                await asyncio.sleep(0.2)
                continue
            status, room = result
            if status != 200:
                stats.fail(f"writer {self.index}: read back answered {status} {room}")
                return False
            text = self.card(room)["text"]
            if self.acked_text is not None and text != self.acked_text and text not in self.maybe_texts:
                stats.fail(f"writer {self.index}: card shows {text!r}, acknowledged {self.acked_text!r}")
            else:
                stats.verified["cards"] += 1
            if text in self.maybe_texts:
                self.acked_text = text
            self.maybe_texts = []
            return True

    async def run(self, stats, port, stop, photo_size, invite_share, room_share):
        client = Client(port)
        while not stop.is_set():
            self.n += 1
            pick = random.random()
            if pick < room_share:
                result = await record(stats, client, "POST", "/api/rooms",
                                      body={"name": f"w{self.index}", "title": f"extra {self.index}-{self.n}"})
                if result and result[0] == 201:
                    self.rooms.append(result[1]["token"])
                    stats.acked["rooms"] += 1
            elif pick < room_share + invite_share:
                result = await record(stats, client, "POST", "/api/invite", self.token)
                if result and result[0] == 201:
                    self.invites.append(result[1]["invite"])
                    stats.acked["invites"] += 1
            else:
                text = f"w{self.index}-{self.n}"
                body = {"text": text, "status": random.choice(["here", "busy", "away", "rest"])}
                if photo_size:
                    body["photo"] = jpeg_base64(photo_size, self.n)
                self.maybe_texts.append(text)
                result = await record(stats, client, "PATCH", "/api/profile", self.token, body, ok=(200,))
                if result and result[0] == 200:
                    if self.card(result[1])["text"] != text:
                        stats.fail(f"writer {self.index}: PATCH answer shows another text")
                    self.acked_text, self.maybe_texts = text, []
                    stats.acked["cards"] += 1
                elif result:
                    # Refused: the card must still show what was acknowledged.
                    self.maybe_texts.remove(text)
                    await self.verify(stats, client, until_ok=False)
            if result is None:
                await self.verify(stats, client, until_ok=True)
            await asyncio.sleep(random.uniform(0.05, 0.3))
        client.close()

    async def final_check(self, stats, port):
        client = Client(port)
        await self.verify(stats, client, until_ok=False)
        for token in self.rooms:
            result = await record(stats, client, "GET", "/api/room?since=0", token, label="GET /api/room (made room)")
            if not result or result[0] != 200:
                stats.fail(f"writer {self.index}: acknowledged room lost: {result}")
            else:
                stats.verified["rooms"] += 1
        # A join adds a member, so only as many as the room has places.
        for code in self.invites[-7:]:
            result = await record(stats, client, "POST", "/api/join", body={"name": "late", "invite": code},
                                  ok=(201,), label="POST /api/join (made invite)")
            if not result or result[0] != 201:
                stats.fail(f"writer {self.index}: acknowledged invite unusable: {result}")
            else:
                stats.verified["invites"] += 1
        client.close()


async def sampler(service, stop):
    while not stop.is_set():
        if service.proc and service.proc.poll() is None and service.lives:
            life = service.lives[-1]
            rss = rss_kb(service.proc.pid)
            if rss:
                life["rss"].append((time.monotonic() - life["ready"], rss))
        await asyncio.sleep(1)


async def killer(service, stats, stop, lo, hi):
    restarts = 0
    while True:
        try:
            await asyncio.wait_for(stop.wait(), random.uniform(lo, hi))
            return restarts
        except asyncio.TimeoutError:
            pass
        stats.restart_windows.append((time.monotonic(), None))
        service.kill()
        await asyncio.sleep(random.uniform(0, 1.0))
        await service.start()
        stats.restart_windows[-1] = (stats.restart_windows[-1][0], time.monotonic())
        restarts += 1


def integrity(db):
    con = sqlite3.connect(db)
    try:
        return con.execute("PRAGMA integrity_check").fetchone()[0]
    finally:
        con.close()


def report_memory(service):
    print("memory per life (RSS after 10 s -> at its end, kB):")
    for i, life in enumerate(service.lives):
        samples = life["rss"]
        if not samples:
            continue
        settled = next((r for t, r in samples if t >= 10), samples[-1][1])
        print(f"  life {i}: {settled} -> {samples[-1][1]}  ({samples[-1][0]:.0f} s, {len(samples)} samples)")


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--service", required=True)
    ap.add_argument("--minutes", type=float, default=4)
    ap.add_argument("--pollers", type=int, default=2000)
    ap.add_argument("--writers", type=int, default=32)
    ap.add_argument("--kill-every", type=float, nargs=2, default=(8, 30), metavar=("MIN", "MAX"))
    ap.add_argument("--steady", type=float, default=60, help="seconds without kills at the end")
    ap.add_argument("--tmpfs", action="store_true")
    ap.add_argument("--sync", choices=("full", "normal"), default="full",
                    help="the service's durability setting (both must survive SIGKILL)")
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = tempfile.mkdtemp(prefix="tamber-soak-")
    mount = None
    if args.tmpfs:
        mount = os.path.join(work, "disk")
        os.mkdir(mount)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=48m", "tmpfs", mount], check=True)
        db = os.path.join(mount, "rooms.db")
    else:
        db = os.path.join(work, "rooms.db")
    service = Service(args.service, db, free_port(), args.sync)
    stats = Stats()
    try:
        await service.start()
        rooms = (args.pollers + 7) // 8
        t0 = time.monotonic()
        tokens = await seed(service.port, rooms)
        print(f"seeded {rooms} rooms ({len(tokens)} members) in {time.monotonic() - t0:.1f} s")
        writers = []
        client = Client(service.port)
        for i in range(args.writers):
            _, data = await client.call("POST", "/api/rooms", body={"name": f"w{i}", "title": f"writer {i}"})
            writers.append(Writer(i, data["token"]))
        client.close()

        # Some pollers watch the writers' rooms, so they see changes come in.
        watched = [w.token for w in writers][:args.pollers // 2]
        poll_tokens = tokens[:args.pollers - len(watched)] + watched
        stop = asyncio.Event()
        tasks = [asyncio.create_task(poller(stats, service.port, t, stop)) for t in poll_tokens]
        tasks.append(asyncio.create_task(sampler(service, stop)))
        if args.tmpfs:
            await tmpfs_phases(args, service, stats, writers, stop, mount)
        else:
            kill_stop = asyncio.Event()
            kills = asyncio.create_task(killer(service, stats, kill_stop, *args.kill_every))
            wtasks = [asyncio.create_task(w.run(stats, service.port, stop, 0, 0.1, 0.03)) for w in writers]
            await asyncio.sleep(args.minutes * 60)
            kill_stop.set()
            restarts = await kills
            print(f"restarts: {restarts}; steady for {args.steady:.0f} s")
            await asyncio.sleep(args.steady)
            stop.set()
            await asyncio.gather(*wtasks)
        stop.set()
        await asyncio.gather(*tasks)

        # Everything acknowledged, read back from a service started afresh.
        service.kill()
        await service.start()
        for w in writers:
            await w.final_check(stats, service.port)
        service.stop()
        check = integrity(db)
        if check != "ok":
            stats.fail(f"integrity_check: {check}")
    finally:
        service.stop()
        if mount:
            subprocess.run(["umount", mount])

    print(f"acknowledged: {dict(stats.acked)}")
    print(f"read back and found: {dict(stats.verified)}")
    print(f"integrity_check: {check}")
    print("outcomes:")
    for key, n in sorted(stats.outcomes.items()):
        print(f"  {n:9d}  {key}")
    report_memory(service)
    print(f"failures: {len(stats.failures)}")
    return 1 if stats.failures else 0


async def tmpfs_phases(args, service, stats, writers, stop, mount):
    """Fill the disk, expect 500s for writes while reads go on, free it again."""
    stats.expect_full_disk = True
    filler = os.path.join(mount, "filler")
    free = lambda: os.statvfs(mount).f_bavail * os.statvfs(mount).f_frsize
    with open(filler, "wb") as f:
        f.write(b"\0" * max(0, free() - 2 * 1024 * 1024))
    print(f"disk: {free() // 1024} KiB free after the filler")
    wtasks = [asyncio.create_task(w.run(stats, service.port, stop, 90000, 0.05, 0.02)) for w in writers]
    deadline = time.monotonic() + args.minutes * 60 / 2
    while time.monotonic() < deadline:
        await asyncio.sleep(5)
        full = sum(n for k, n in stats.outcomes.items() if k.startswith("PATCH") and " 500 " in k)
        print(f"  {free() // 1024} KiB free, {full} writes refused as 500 so far")
    refused = sum(n for k, n in stats.outcomes.items() if " 500 " in k)
    if refused == 0:
        stats.fail("the disk never filled: no write was refused")
    check = await asyncio.get_running_loop().run_in_executor(None, integrity, service.db)
    print(f"integrity_check with the disk full: {check}")
    if check != "ok":
        stats.fail(f"integrity_check with the disk full: {check}")
    os.remove(filler)
    before = stats.acked["cards"]
    print(f"filler removed: {free() // 1024} KiB free")
    await asyncio.sleep(args.minutes * 60 / 2)
    if stats.acked["cards"] == before:
        stats.fail("writes did not succeed again after space returned")
    print(f"acknowledged after space returned: {stats.acked['cards'] - before}")
    stop.set()
    await asyncio.gather(*wtasks)


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
