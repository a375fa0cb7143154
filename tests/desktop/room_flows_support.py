"""Pieces the room flow tests need besides the desktop harness: a real room
service on a free loopback port, a small client for its API (to play the
friend's side), and element-level WebDriver helpers so the page is driven by
clicks and typing rather than by calling its functions."""

import json
import os
import re
import select
import shutil
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

import harness


SERVICE_BIN = os.environ.get("TAMBER_SERVICE_BIN", "")
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class ServiceError(Exception):
    def __init__(self, status, body):
        super().__init__(f"{status}: {body}")
        self.status = status
        self.body = body


class RoomService:
    """tamber-service with a database of its own, stopped by close()."""

    def __init__(self):
        if not SERVICE_BIN or not os.access(SERVICE_BIN, os.X_OK):
            raise RuntimeError(f"TAMBER_SERVICE_BIN does not name the service: {SERVICE_BIN!r}")
        self.root = tempfile.mkdtemp(prefix="tamber-flows-service-")
        self.log = open(os.path.join(self.root, "service.log"), "wb")
        # The tests poll and post far more often than a person; the default
        # per-address limits would answer rate_limited to nobody's benefit.
        # Every poll is logged, since some tests read the log as their witness.
        self.process = subprocess.Popen(
            [SERVICE_BIN, "--listen", "127.0.0.1:0", "--db", os.path.join(self.root, "rooms.db"),
             "--rate-per-minute", "100000", "--rate-burst", "100000",
             "--enroll-per-hour", "0", "--service-enroll-per-hour", "0", "--log-polls"],
            stdout=subprocess.PIPE, stderr=self.log)
        self.base = self._read_listening_line(timeout=15.0)
        self.port = int(self.base.rsplit(":", 1)[1])

    def _read_listening_line(self, timeout):
        deadline = time.monotonic() + timeout
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or self.process.poll() is not None:
                self.close()
                raise RuntimeError(f"the room service did not start (read {line!r})")
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 1)
                if not chunk:
                    continue
                line += chunk
        match = re.fullmatch(r"listening on (http://127\.0\.0\.1:\d+)", line.decode().strip())
        if not match:
            self.close()
            raise RuntimeError(f"unexpected first line from the service: {line!r}")
        return match.group(1)

    def call(self, method, path, body=None, token=None):
        """One API call; the decoded JSON answer, None for 204, or ServiceError."""
        headers = {}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        if token:
            headers["Authorization"] = f"Bearer {token}"
        request = urllib.request.Request(f"{self.base}/api/{path}", data=data, method=method,
                                         headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=10) as reply:
                if reply.status == 204:
                    return None
                return json.load(reply)
        except urllib.error.HTTPError as error:
            raise ServiceError(error.code, error.read().decode(errors="replace")) from None

    def close(self):
        harness.stop_process(self.process)
        self.process.stdout.close()
        self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)


class Page:
    """Element-level driving of the page shown in the session's current window."""

    def __init__(self, session):
        self.session = session

    def find(self, css):
        found = self.session.cmd("POST", "/element", {"using": "css selector", "value": css})
        return found[ELEMENT_KEY]

    def click(self, css):
        self.session.cmd("POST", f"/element/{self.find(css)}/click", {})

    def type(self, css, text):
        element = self.find(css)
        self.session.cmd("POST", f"/element/{element}/clear", {})
        self.session.cmd("POST", f"/element/{element}/value", {"text": text})

    def script(self, source, *args):
        return self.session.script(source, *args)

    def text(self, css):
        return self.script(
            "const n = document.querySelector(arguments[0]); return n ? n.textContent : null;", css)

    def attribute(self, css, name):
        return self.script(
            "const n = document.querySelector(arguments[0]);"
            "return n ? n.getAttribute(arguments[1]) : null;", css, name)

    def shown(self, css):
        """Whether the element exists and is laid out (not hidden, not display:none)."""
        return self.script(
            "const n = document.querySelector(arguments[0]);"
            "return Boolean(n) && n.getClientRects().length > 0;", css)

    def record_notices(self):
        """Starts (or restarts) a log of every text the notice line shows.
        A notice lasts 4 s, which a slow machine can spend between two
        driver calls; the log keeps it for the test to read afterwards."""
        self.script(
            "const line = document.getElementById('notice');"
            "if (!window.__noticeLog) {"
            "  window.__noticeLog = [];"
            "  new MutationObserver(() => {"
            "    if (!line.hidden && line.textContent) window.__noticeLog.push(line.textContent);"
            "  }).observe(line, {childList: true, characterData: true, subtree: true,"
            "                    attributes: true});"
            "}"
            "window.__noticeLog.length = 0;")

    def notices(self):
        return self.script("return window.__noticeLog || []")

    def storage(self, key):
        return self.script("return localStorage.getItem(arguments[0])", key)

    def cards(self, root="#members"):
        """Each card under root as [member id, name, status name, status code,
        message, button text or None]."""
        return self.script(
            "return [...document.querySelectorAll(arguments[0] + ' > article.member')].map(a => {"
            "  const b = a.querySelector('button');"
            "  const s = a.querySelector('.status');"
            "  return [a.dataset.member, a.querySelector('.member-name').textContent,"
            "          s.textContent, s.dataset.status, a.querySelector('.message').textContent,"
            "          b ? b.textContent : null];"
            "});", root)
