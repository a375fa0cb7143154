"""A private PostgreSQL for the room service's tests: initdb into a folder of
the test's own, a free loopback port, and the faults the model plays on it
(every process stopped and continued; commits held at a lock)."""
import os
import signal
import subprocess
import time

import psycopg2

from ports import free_port, wait_until

# Writes of the service's tables wait at commit for this advisory lock while a
# side connection holds it (see hold_commits).
COMMIT_LOCK = 735_184


def postgres_bin():
    base = "/usr/lib/postgresql"
    versions = sorted((v for v in os.listdir(base) if os.path.exists(f"{base}/{v}/bin/initdb")),
                      key=lambda v: int(v.split(".")[0]))
    if not versions:
        raise RuntimeError("PostgreSQL is not installed")
    return f"{base}/{versions[-1]}/bin"


def as_postgres_user(args):
    # PostgreSQL refuses to run as root.
    if os.geteuid() == 0:
        return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"] + args
    return args


class PostgresServer:
    def __init__(self, folder):
        self.dir = folder
        if os.geteuid() == 0:
            os.chown(self.dir, 65534, 65534)
        self.bin = postgres_bin()
        self.port = free_port()
        self.proc = None
        self.paused = False
        subprocess.run(as_postgres_user([f"{self.bin}/initdb", "-D", f"{self.dir}/data", "-U", "postgres",
                                         "-A", "trust", "--no-sync", "-E", "UTF8", "--locale=C"]),
                       check=True, stdout=subprocess.DEVNULL)

    @property
    def url(self):
        return f"postgresql://postgres@127.0.0.1:{self.port}/postgres"

    def connect(self):
        return psycopg2.connect(host="127.0.0.1", port=self.port, user="postgres", dbname="postgres",
                                connect_timeout=10)

    def start(self):
        log = open(f"{self.dir}/postgres.log", "a")
        # The model never crashes the database, so it need not reach the disk;
        # its pauses and held commits are what it tests.
        self.proc = subprocess.Popen(as_postgres_user(
            [f"{self.bin}/postgres", "-D", f"{self.dir}/data", "-p", str(self.port), "-k", self.dir,
             "-c", "listen_addresses=127.0.0.1", "-c", "max_connections=200", "-c", "fsync=off",
             "-c", "full_page_writes=off"]), stdout=log, stderr=log)
        log.close()

        def ready():
            return subprocess.run([f"{self.bin}/pg_isready", "-q", "-h", "127.0.0.1", "-p", str(self.port)]).returncode == 0
        if not wait_until(ready, 30):
            raise RuntimeError(f"PostgreSQL did not start; see {self.dir}/postgres.log")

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

    def _signal_all(self, sig):
        for pid in self.processes():
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass

    def pause(self):
        """The whole server hangs: it neither answers nor refuses."""
        self._signal_all(signal.SIGSTOP)
        self.paused = True

    def resume(self):
        self._signal_all(signal.SIGCONT)
        self.paused = False

    def install_commit_hold(self):
        """Every write to the service's tables takes COMMIT_LOCK, shared, when
        it commits. Nobody holds it exclusively but hold_commits, so until then
        a commit passes at once. Installed again before each use: a schema
        upgrade may have made tables since."""
        with self.connect() as db, db.cursor() as cur:
            cur.execute(f"""
                CREATE OR REPLACE FUNCTION model_commit_hold() RETURNS trigger LANGUAGE plpgsql AS $$
                BEGIN
                  PERFORM pg_advisory_lock_shared({COMMIT_LOCK});
                  PERFORM pg_advisory_unlock_shared({COMMIT_LOCK});
                  RETURN NULL;
                END $$""")
            cur.execute("SELECT tablename FROM pg_tables WHERE schemaname = 'public'")
            for (table,) in cur.fetchall():
                cur.execute(f'DROP TRIGGER IF EXISTS model_commit_hold ON "{table}"')
                cur.execute(f"""
                    CREATE CONSTRAINT TRIGGER model_commit_hold
                    AFTER INSERT OR UPDATE OR DELETE ON "{table}"
                    DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION model_commit_hold()""")
        db.close()

    def hold_commits(self):
        """A side connection holding the lock every write's commit waits for;
        closing it lets them all commit."""
        self.install_commit_hold()
        side = self.connect()
        side.autocommit = True
        with side.cursor() as cur:
            cur.execute("SELECT pg_advisory_lock(%s)", (COMMIT_LOCK,))
        return side

    def commit_waiting(self):
        """Whether a commit waits for the lock hold_commits holds."""
        db = self.connect()
        try:
            with db.cursor() as cur:
                cur.execute("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted "
                            "AND objid = %s", (COMMIT_LOCK,))
                return cur.fetchone()[0] > 0
        finally:
            db.close()

    def revisions(self, room_ids):
        """Each room's revision as the database holds it: the model's word on
        what unanswered writes did, once the database answers again."""
        if not room_ids:
            return {}
        db = self.connect()
        try:
            with db.cursor() as cur:
                cur.execute("SELECT id, revision FROM rooms WHERE id = ANY(%s)", (list(room_ids),))
                return dict(cur.fetchall())
        finally:
            db.close()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.resume()
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
