"""One room-service process on a fixed loopback port, killed and started again
by the model."""
import os
import signal
import subprocess
import urllib.error
import urllib.request

from ports import free_port, wait_until

# Past this a database call is answered 503; the model's pauses outlast it.
DB_TIMEOUT = 1.0


class ServiceNode:
    def __init__(self, name, binary, db, folder, proxied):
        self.name, self.binary, self.db = name, binary, db
        self.port = free_port()
        self.log = os.path.join(folder, f"node-{name}.log")
        self.out = os.path.join(folder, f"node-{name}.out")
        self.proxied = proxied
        self.proc = None

    def args(self):
        args = [self.binary, "--listen", f"127.0.0.1:{self.port}", "--db", self.db,
                "--db-timeout", str(DB_TIMEOUT),
                # Each model client sends its own address in X-Forwarded-For,
                # as clients behind the front do, so every per-client limit
                # holds as shipped. The service-wide enrolment budget is sized
                # for a real population's rooms an hour; the model makes more
                # rooms a minute than that, so it is off here.
                "--trust-proxy", "127.0.0.1", "--service-enroll-per-hour", "0"]
        return args

    @property
    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def start(self):
        with open(self.out, "w") as out, open(self.log, "a") as log:
            self.proc = subprocess.Popen(self.args(), stdout=out, stderr=log, stdin=subprocess.DEVNULL)

        def listening():
            if self.proc.poll() is not None:
                raise RuntimeError(f"node {self.name} exited with {self.proc.returncode}; see {self.log}")
            with open(self.out) as f:
                return "listening on" in f.read()
        if not wait_until(listening, 30):
            raise RuntimeError(f"node {self.name} did not start; see {self.log}")
        if not wait_until(self.healthy, 30, step=0.05):
            raise RuntimeError(f"node {self.name} never answered /healthz 200; see {self.log}")

    def healthy(self):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/healthz", timeout=5) as r:
                return r.status == 200
        except (urllib.error.URLError, OSError):
            return False

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self):
        if self.running:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.kill()
