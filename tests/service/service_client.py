"""What a page does on the wire: one kept connection per address, JSON bodies,
the bearer token, and the page's 8000 ms limit. Every call ends in an
Answer, failures included."""
import http.client
import json
import socket
from dataclasses import dataclass
from typing import Any, Optional

PAGE_LIMIT = 8.0  # seconds; the page aborts a call after this


@dataclass
class Answer:
    status: Optional[int]  # None: no answer (refused, reset, timed out)
    body: Any = None  # parsed JSON, or None
    raw: bytes = b""
    failure: str = ""  # why there was no answer
    # The service's own JSON, or another's (the front's error pages).
    from_service: bool = False

    @property
    def error(self):
        return self.body.get("error") if isinstance(self.body, dict) else None

    @property
    def acknowledged(self):
        return self.status is not None and 200 <= self.status < 300

    @property
    def timed_out(self):
        return self.failure == "timeout"

    def __str__(self):
        if self.status is None:
            return f"no answer ({self.failure})"
        return f"{self.status} {self.raw[:200]!r}"


class Wire:
    """One client's connections, one per port, kept between calls."""

    def __init__(self, address):
        self.address = address  # the client's own address, as a front reports it
        self.conns = {}

    def close(self):
        for c in self.conns.values():
            c.close()
        self.conns.clear()

    def call(self, port, method, path, token=None, body=None):
        headers = {"X-Forwarded-For": self.address}
        if token:
            headers["Authorization"] = "Bearer " + token
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        for attempt in (0, 1):
            conn = self.conns.get(port)
            reused = conn is not None
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=PAGE_LIMIT)
                self.conns[port] = conn
            try:
                conn.request(method, path, body=data, headers=headers)
                response = conn.getresponse()
                raw = response.read()
            except (socket.timeout, TimeoutError):
                self._drop(port)
                return Answer(None, failure="timeout")
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError) as e:
                self._drop(port)
                # A kept connection the server closed while idle: the request
                # was never read, and a browser sends it again on a new one.
                if reused and attempt == 0:
                    continue
                return Answer(None, failure=type(e).__name__)
            except (OSError, http.client.HTTPException) as e:
                self._drop(port)
                return Answer(None, failure=type(e).__name__)
            if response.getheader("Connection", "").lower() == "close":
                self._drop(port)
            parsed = None
            if raw:
                try:
                    parsed = json.loads(raw)
                except ValueError:
                    parsed = None
            ctype = response.getheader("Content-Type", "")
            return Answer(response.status, parsed, raw,
                          from_service=response.status == 204 or ctype.startswith("application/json"))
        raise AssertionError("unreachable")

    def _drop(self, port):
        conn = self.conns.pop(port, None)
        if conn:
            conn.close()
