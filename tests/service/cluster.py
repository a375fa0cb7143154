"""The service as the model meets it: two nodes on one PostgreSQL behind the
front, and one node on SQLite, with the faults the model plays and what each
fault excuses for a while."""
import collections
import os
import shutil
import tempfile
import time

from nginx_front import NginxFront
from postgres_server import PostgresServer
from service_node import DB_TIMEOUT, ServiceNode

PG, SQLITE = "pg", "sqlite"
# Where a PostgreSQL room's calls can go: through the front, which routes by
# the token's key, or straight to a node, which must answer any token too.
PG_PATHS = ("front", "a", "b")
# nginx keeps a node that failed out of the rotation this long (fail_timeout).
FRONT_FAIL_TIMEOUT = 5.0


class Cluster:
    def __init__(self, binary, site_path):
        self.folder = tempfile.mkdtemp(prefix="tamber-model-")
        # PostgreSQL and nginx's workers run as nobody when the test is root.
        os.chmod(self.folder, 0o755)
        self.pg = None
        self.front = None
        self.nodes = {}
        self.held = None  # the side connection that holds commits
        self.down = set()  # nodes the model killed and has not started again
        # The last time the front saw a node fail (killed, or refusing while
        # the database did not answer): nginx keeps such a node out for a while.
        self.front_trouble = -1e9
        self.counter = 0
        self.steps = 0
        self.stats = collections.Counter()  # answers by call and status, for the summary
        # The last moment a fault ended on each site: a change may take that
        # long to reach every node (a feed reconnecting, a node starting).
        self.settled = {PG: time.monotonic(), SQLITE: time.monotonic()}
        try:
            os.mkdir(f"{self.folder}/pg")
            os.mkdir(f"{self.folder}/front")
            self.pg = PostgresServer(f"{self.folder}/pg")
            self.pg.start()
            self.nodes["a"] = ServiceNode("a", binary, self.pg.url, self.folder, True)
            self.nodes["b"] = ServiceNode("b", binary, self.pg.url, self.folder, True)
            self.nodes["s"] = ServiceNode("s", binary, f"{self.folder}/rooms.db", self.folder, False)
            for node in self.nodes.values():
                node.start()
            self.front = NginxFront(f"{self.folder}/front", site_path)
            self.front.start([self.nodes["a"], self.nodes["b"]])
            self.pg.install_commit_hold()
        except BaseException:
            self.close()
            raise

    def port(self, path):
        return self.front.port if path == "front" else self.nodes[path].port

    @staticmethod
    def site_of(path):
        return SQLITE if path == "s" else PG

    def routed(self):
        return [name for name, node in self.nodes.items() if node in self.front.nodes]

    # What the model may expect now.

    def db_answering(self, site):
        return site == SQLITE or (not self.pg.paused and self.held is None)

    def front_may_fail(self):
        """Whether nginx may answer 502 itself: a routed node is down, the
        database does not answer, or one of those ended so lately that nginx
        still keeps a node out."""
        return (any(not n.running for n in self.front.nodes) or not self.db_answering(PG)
                or time.monotonic() - self.front_trouble < FRONT_FAIL_TIMEOUT + 1)

    def killed(self, name):
        return name in self.down

    def next_address(self):
        """A client address of its own, never used before in this run, so no
        client meets another's rate limit."""
        self.counter += 1
        n = self.counter
        return f"10.{n >> 16 & 255}.{n >> 8 & 255}.{n & 255}"

    def next_name(self, prefix):
        self.counter += 1
        return f"{prefix} {self.counter}"

    def settle(self, site):
        self.settled[site] = time.monotonic()

    # Faults and mends.

    def kill(self, name):
        self.stats[f"fault: kill {name}"] += 1
        self.nodes[name].kill()
        self.down.add(name)
        self.front_trouble = time.monotonic()
        self.settle(self.site_of(name))

    def start(self, name):
        self.nodes[name].start()
        self.down.discard(name)
        # nginx keeps it out for a while after the last call it refused.
        self.front_trouble = time.monotonic()
        self.settle(self.site_of(name))

    def pause_db(self):
        self.stats["fault: pause PostgreSQL"] += 1
        self.pg.pause()
        self.paused_at = time.monotonic()
        self.settle(PG)

    def resume_db(self):
        # Past the nodes' limit for a database call, so that they all give up
        # on it at least once.
        left = self.paused_at + DB_TIMEOUT * 1.5 - time.monotonic()
        if left > 0:
            time.sleep(left)
        self.pg.resume()
        self.front_trouble = time.monotonic()
        self.settle(PG)

    def hold_commits(self):
        self.stats["fault: hold commits"] += 1
        self.held = self.pg.hold_commits()
        self.settle(PG)

    def release_commits(self):
        self.held.close()
        self.held = None
        self.front_trouble = time.monotonic()
        self.settle(PG)

    def route(self, names):
        if [self.nodes[n] for n in names] != self.front.nodes:
            self.stats[f"fault: route to {'+'.join(names)}"] += 1
        self.front.route([self.nodes[n] for n in names])
        self.settle(PG)

    def restore(self):
        """Everything running and answering again, between examples."""
        if self.pg.paused:
            self.resume_db()
        if self.held is not None:
            self.release_commits()
        for name, node in self.nodes.items():
            if not node.running:
                self.start(name)
        self.route(["a", "b"])

    def close(self):
        if self.held is not None:
            self.held.close()
        for node in self.nodes.values():
            node.stop()
        if self.front:
            self.front.stop()
        if self.pg:
            self.pg.stop()
        if os.environ.get("TAMBER_MODEL_KEEP"):
            print(f"kept {self.folder}")
        else:
            shutil.rmtree(self.folder, ignore_errors=True)
