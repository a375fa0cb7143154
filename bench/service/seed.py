#!/usr/bin/env python3
"""Fills a running service with full rooms and prints one bearer token a line.

usage: seed.py PORT ROOMS [PHOTO_KB] > tokens.txt   (ROOMS rooms of eight members each)

With PHOTO_KB every member also sets a photo of about that many kilobytes of
base64, as a window's camera snapshot would be.
"""
import base64
import http.client
import json
import os
import sys


def call(conn, method, path, body=None, token=None):
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    conn.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
    reply = conn.getresponse()
    data = reply.read()
    if reply.status >= 300:
        sys.exit(f"{method} {path}: {reply.status} {data[:200]!r}")
    return json.loads(data) if data else None


def photos(kb, count=16):
    # A JPEG's start marker and incompressible bytes: the service checks the
    # marker, and random bytes keep anything from shrinking the figure.
    raw = (kb * 1024 * 3) // 4
    return [base64.b64encode(b"\xff\xd8\xff" + os.urandom(raw - 3)).decode() for _ in range(count)]


def main():
    port, rooms = int(sys.argv[1]), int(sys.argv[2])
    photo_kb = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    pool = photos(photo_kb) if photo_kb else []
    conn = http.client.HTTPConnection("127.0.0.1", port)
    n = 0
    for r in range(rooms):
        tokens = [call(conn, "POST", "/api/rooms", {"name": "m0", "title": f"room {r}"})["token"]]
        for m in range(1, 8):
            code = call(conn, "POST", "/api/invite", token=tokens[0])["invite"]
            tokens.append(call(conn, "POST", "/api/join", {"name": f"m{m}", "invite": code})["token"])
        for token in tokens:
            if pool:
                call(conn, "PATCH", "/api/profile", {"photo": pool[n % len(pool)]}, token=token)
                n += 1
            print(token)


if __name__ == "__main__":
    main()
