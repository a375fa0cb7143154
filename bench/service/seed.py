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


# A real JPEG of 8 by 8 pixels: the service reads a photo's headers.
TINY_JPEG = base64.b64decode(
    "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDABALDA4MChAODQ4SERATGCgaGBYWGDEjJR0oOjM9PDkzODdASFxOQERXRTc4UG1RV19iZ2hnPk1xeXBk"
    "eFxlZ2P/wAALCAAIAAgBAREA/8QAHwAAAQUBAQEBAQEAAAAAAAAAAAECAwQFBgcICQoL/8QAtRAAAgEDAwIEAwUFBAQAAAF9AQIDAAQRBRIhMUEG"
    "E1FhByJxFDKBkaEII0KxwRVS0fAkM2JyggkKFhcYGRolJicoKSo0NTY3ODk6Q0RFRkdISUpTVFVWV1hZWmNkZWZnaGlqc3R1dnd4eXqDhIWGh4iJ"
    "ipKTlJWWl5iZmqKjpKWmp6ipqrKztLW2t7i5usLDxMXGx8jJytLT1NXW19jZ2uHi4+Tl5ufo6erx8vP09fb3+Pn6/9oACAEBAAA/ACv/2Q==")


def photos(kb, count=16):
    # That JPEG with incompressible bytes in comment segments after its start
    # marker: its headers still parse, and random bytes keep anything from
    # shrinking the figure.
    raw = (kb * 1024 * 3) // 4
    out = []
    for _ in range(count):
        fill, comments = max(raw - len(TINY_JPEG), 0), b""
        while fill > 4:
            take = min(fill, 65537)
            comments += b"\xff\xfe" + (take - 2).to_bytes(2, "big") + os.urandom(take - 4)
            fill -= take
        out.append(base64.b64encode(TINY_JPEG[:2] + comments + TINY_JPEG[2:]).decode())
    return out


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
