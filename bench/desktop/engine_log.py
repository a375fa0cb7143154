"""Reads the web engine's own logs on a machine without journald.

    python3 bench/desktop/engine_log.py OUT.log

WebKitGTK from Debian sends the messages that WEBKIT_DEBUG switches on
(e.g. WEBKIT_DEBUG=Network,Loading,Process) to the systemd journal and
nowhere else; where no journald runs they are dropped. This stands in for
it: it binds the journal's socket, /run/systemd/journal/socket, and writes
every message as one line

    <epoch ms on arrival> <sender pid> <channel> <message>

until it is stopped. It refuses to start where the socket answers (a real
journald is running) and removes the socket when it ends. The sender's pid
comes from the kernel (SO_PASSCRED), so lines can be split by process tree:
the program and the floor started with the same WEBKIT_DEBUG can be set
side by side, e.g. per poll or from exec to the first commit.
"""

import array
import os
import signal
import socket
import struct
import sys
import time

SOCKET = "/run/systemd/journal/socket"


def fields(datagram):
    """The journal's native format: NAME=value lines, or NAME, a 64-bit
    little-endian length and that many bytes for values with newlines."""
    out, at = {}, 0
    while at < len(datagram):
        end = datagram.find(b"\n", at)
        if end < 0:
            break
        line = datagram[at:end]
        if b"=" in line:
            name, value = line.split(b"=", 1)
            at = end + 1
        else:
            name = line
            size = struct.unpack("<Q", datagram[end + 1:end + 9])[0]
            value = datagram[end + 9:end + 9 + size]
            at = end + 9 + size + 1
        out[name.decode(errors="replace")] = value.decode(errors="replace")
    return out


def in_use():
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        probe.connect(SOCKET)
        return True
    except OSError:
        return False
    finally:
        probe.close()


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: engine_log.py OUT.log")
    if in_use():
        raise SystemExit(f"{SOCKET} answers: a journal is running, read it with journalctl")
    os.makedirs(os.path.dirname(SOCKET), exist_ok=True)
    if os.path.exists(SOCKET):
        os.unlink(SOCKET)  # left by a journal that is gone
    sink = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sink.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
    sink.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    sink.bind(SOCKET)
    os.chmod(SOCKET, 0o666)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        with open(sys.argv[1], "w", buffering=1, encoding="utf-8") as out:
            while True:
                datagram, ancillary, _, _ = sink.recvmsg(1 << 20, socket.CMSG_SPACE(64))
                arrived = time.time() * 1000
                pid = 0
                for level, kind, data in ancillary:
                    if level != socket.SOL_SOCKET:
                        continue
                    if kind == socket.SCM_CREDENTIALS:
                        pid = struct.unpack("iII", data[:12])[0]
                    elif kind == socket.SCM_RIGHTS:
                        # A message too large for a datagram comes as a memfd.
                        fds = array.array("i")
                        fds.frombytes(data[:4])
                        datagram = os.pread(fds[0], 1 << 22, 0)
                        os.close(fds[0])
                message = fields(datagram)
                channel = message.get("WEBKIT_SUBSYSTEM", "") + message.get("WEBKIT_CHANNEL", "")
                text = message.get("MESSAGE", "").replace("\n", " | ")
                out.write(f"{arrived:.1f} {pid} {channel or '-'} {text}\n")
    finally:
        sink.close()
        os.unlink(SOCKET)


if __name__ == "__main__":
    main()
