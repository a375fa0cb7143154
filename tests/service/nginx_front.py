"""nginx in front of the PostgreSQL nodes, configured from the example site
(service/deploy/nginx-tamber.conf) without its TLS: its routing map, its
upstream's balancing and server parameters, its connection settings and its
proxy location. A routing change is a new set of nodes and a reload."""
import os
import re
import signal
import subprocess

from ports import accepts, free_port, wait_until

NGINX = "/usr/sbin/nginx"


def _block(text, opening):
    """The block that starts with `opening` (through its closing brace)."""
    start = text.index(opening)
    depth, i = 0, text.index("{", start)
    while True:
        if text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
            if depth == 0:
                return text[start:i + 1]
        i += 1


class ExampleSite:
    """The pieces of the example site the test front is made of."""

    def __init__(self, path):
        with open(path) as f:
            site = f.read()
        self.map = _block(site, "map $http_authorization $routing_key")
        upstream = _block(site, "upstream tamber_nodes")
        self.balance = re.search(r"^\s*(hash \$routing_key[^;]*;)", upstream, re.M).group(1)
        self.server_params = re.search(r"^\s*server \S+ ([^;]*);", upstream, re.M).group(1)
        self.keepalive = re.search(r"^\s*(keepalive \d+;)", upstream, re.M).group(1)
        tls_server = site[site.index("listen 443"):]
        self.settings = re.findall(
            r"^\s*((?:client_max_body_size|large_client_header_buffers|keepalive_timeout|keepalive_requests) [^;]*;)",
            tls_server, re.M)
        self.location = _block(tls_server, "location / {")


class NginxFront:
    def __init__(self, folder, site_path):
        self.dir = folder
        # As root, nginx's workers run as nobody and keep bodies in files here.
        os.chmod(self.dir, 0o755)
        self.site = ExampleSite(site_path)
        self.port = free_port()
        self.proc = None
        self.nodes = []

    def _write_config(self, nodes):
        d, s = self.dir, self.site
        servers = "\n".join(f"    server 127.0.0.1:{n.port} {s.server_params};" for n in nodes)
        conf = f"""daemon off; worker_processes 1;
pid {d}/nginx.pid; error_log {d}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {d}/body; proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/f; uwsgi_temp_path {d}/u; scgi_temp_path {d}/s;
  {s.map}
  upstream tamber_nodes {{
    {s.balance}
{servers}
    {s.keepalive}
  }}
  server {{
    listen 127.0.0.1:{self.port};
    {' '.join(s.settings)}
    {s.location}
  }}
}}
"""
        with open(f"{d}/nginx.conf", "w") as f:
            f.write(conf)
        self.nodes = list(nodes)

    def start(self, nodes):
        self._write_config(nodes)
        self.proc = subprocess.Popen([NGINX, "-c", f"{self.dir}/nginx.conf", "-p", self.dir, "-e",
                                      f"{self.dir}/error.log"], stdin=subprocess.DEVNULL)
        if not wait_until(lambda: accepts(self.port), 10):
            raise RuntimeError(f"nginx did not start; see {self.dir}/error.log")

    def _workers(self):
        out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(self.proc.pid)], capture_output=True, text=True)
        return {int(p) for p in out.stdout.split()}

    def route(self, nodes):
        """Sends the rooms to these nodes from now on. The master starts new
        workers on the new configuration and lets the old ones finish; once
        they are gone every new connection meets the new set."""
        if [n.port for n in nodes] == [n.port for n in self.nodes]:
            return
        old = self._workers()
        self._write_config(nodes)
        self.proc.send_signal(signal.SIGHUP)
        if not wait_until(lambda: not (self._workers() & old) and self._workers(), 10):
            raise RuntimeError("nginx did not take up its new configuration")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
