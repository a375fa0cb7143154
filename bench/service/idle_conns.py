#!/usr/bin/env python3
"""Opens COUNT keep-alive connections that each make one poll and then sit
idle, prints "ready", and holds them until stdin closes.

usage: idle_conns.py PORT COUNT TOKEN [CA_FILE]   (with CA_FILE: over TLS)
"""
import socket
import ssl
import sys


def main():
    port, count, token = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    request = (f"GET /api/room?since=1000000000 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               f"Authorization: Bearer {token}\r\n\r\n").encode()
    tls = ssl.create_default_context(cafile=sys.argv[4]) if len(sys.argv) > 4 else None
    conns = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        if tls:
            s = tls.wrap_socket(s, server_hostname="127.0.0.1")
        s.sendall(request)
        conns.append(s)
    for s in conns:
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                sys.exit("a connection closed before its answer")
            head += chunk
        if not head.startswith(b"HTTP/1.1 204"):
            sys.exit(f"unexpected answer {head[:40]!r}")
    print("ready", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
