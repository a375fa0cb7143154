#!/usr/bin/env python3
"""Reads every room in full once (one token of eight per room), so that a
service started on a seeded database loads them all through its cache.

usage: read_rooms.py PORT TOKENS_FILE   (prints bytes read)
"""
import http.client
import sys


def main():
    port = int(sys.argv[1])
    tokens = [line.strip() for line in open(sys.argv[2]) if line.strip()][::8]
    conn = http.client.HTTPConnection("127.0.0.1", port)
    total = 0
    for token in tokens:
        conn.request("GET", "/api/room", headers={"Authorization": "Bearer " + token})
        reply = conn.getresponse()
        body = reply.read()
        if reply.status != 200:
            sys.exit(f"GET /api/room: {reply.status} {body[:200]!r}")
        total += len(body)
    print(total)


if __name__ == "__main__":
    main()
