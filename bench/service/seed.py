#!/usr/bin/env python3
"""Fills a running service with full rooms and prints one bearer token a line.

usage: seed.py PORT ROOMS > tokens.txt   (ROOMS rooms of eight members each)
"""
import http.client
import json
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


def main():
    port, rooms = int(sys.argv[1]), int(sys.argv[2])
    conn = http.client.HTTPConnection("127.0.0.1", port)
    for r in range(rooms):
        owner = call(conn, "POST", "/api/rooms", {"name": "m0", "title": f"room {r}"})["token"]
        print(owner)
        for m in range(1, 8):
            code = call(conn, "POST", "/api/invite", token=owner)["invite"]
            print(call(conn, "POST", "/api/join", {"name": f"m{m}", "invite": code})["token"])


if __name__ == "__main__":
    main()
