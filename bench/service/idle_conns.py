#!/usr/bin/env python3
"""Opens COUNT keep-alive connections that each make one poll and then sit
idle, prints "ready", and holds them until stdin closes.

usage: idle_conns.py PORT COUNT TOKEN [CA_FILE [h2]]   (with CA_FILE: over TLS;
with h2: HTTP/2, one poll as stream 1 of each connection)
"""
import socket
import ssl
import sys


def literal(name, value):
    # HPACK: a literal field without indexing, no Huffman; both under 127 bytes.
    return bytes([0, len(name)]) + name + bytes([len(value)]) + value


def h2_request(token):
    block = (literal(b":method", b"GET") + literal(b":scheme", b"https") +
             literal(b":path", b"/api/room?since=1000000000") + literal(b":authority", b"127.0.0.1") +
             literal(b"authorization", f"Bearer {token}".encode()))
    settings = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
    # HEADERS on stream 1 with END_STREAM and END_HEADERS.
    headers = len(block).to_bytes(3, "big") + b"\x01\x05\x00\x00\x00\x01" + block
    return b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + settings + headers


def h2_answered(s):
    # Frames until one of type HEADERS for stream 1; its status is not decoded.
    data = b""
    while True:
        while len(data) >= 9:
            length, kind, stream = int.from_bytes(data[:3], "big"), data[3], int.from_bytes(data[5:9], "big")
            if len(data) < 9 + length:
                break
            if kind == 1 and stream == 1:
                return
            data = data[9 + length:]
        chunk = s.recv(4096)
        if not chunk:
            sys.exit("a connection closed before its answer")
        data += chunk


def main():
    port, count, token = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    h2 = len(sys.argv) > 5 and sys.argv[5] == "h2"
    request = (f"GET /api/room?since=1000000000 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               f"Authorization: Bearer {token}\r\n\r\n").encode()
    tls = ssl.create_default_context(cafile=sys.argv[4]) if len(sys.argv) > 4 else None
    if h2:
        tls.set_alpn_protocols(["h2"])
        request = h2_request(token)
    conns = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        if tls:
            s = tls.wrap_socket(s, server_hostname="127.0.0.1")
        s.sendall(request)
        conns.append(s)
    for s in conns:
        if h2:
            h2_answered(s)
            continue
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
