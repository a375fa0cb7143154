#!/usr/bin/env python3
"""Changes members' status one after another, as fast as one connection goes.

usage: writes.py PORT TOKENS_FILE COUNT   (prints the writes done)

Each write is a PATCH of a status, the change a user makes about once an hour.
"""
import http.client
import json
import sys


def main():
    port, tokens_file, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    tokens = [line.strip() for line in open(tokens_file) if line.strip()]
    conn = http.client.HTTPConnection("127.0.0.1", port)
    statuses = ["here", "busy", "away", "rest"]
    for n in range(count):
        conn.request("PATCH", "/api/profile", body=json.dumps({"status": statuses[n % 4]}),
                     headers={"Content-Type": "application/json",
                              "Authorization": "Bearer " + tokens[n % len(tokens)]})
        reply = conn.getresponse()
        reply.read()
        if reply.status != 200:
            sys.exit(f"PATCH: {reply.status}")
    print(count)


if __name__ == "__main__":
    main()
