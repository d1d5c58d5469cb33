#!/usr/bin/env python3
"""A link with latency between a private network namespace and this one:
two TUN devices, every IP packet held RTT/2 on its way from one to the other.
Unlike bench/relay.py, which accepts a connection at once and only holds its
bytes, the TCP handshake itself crosses the link, so that a client's
connection is made one round trip after it asked, as on a real link; TCP's
own slow start runs over that round trip too. Every client pays the same.
Bandwidth is not limited but by this process.

    link.py NAMESPACE INDEX RTT_MS

NAMESPACE (made beforehand with `ip netns add`) gets 10.77.INDEX.1 on its
side; this namespace gets 10.77.INDEX.2, where a server listening there is
reached from NAMESPACE. Needs root. Prints "ready" once both ends are up and
runs until killed; the devices go with it.
"""
import collections
import ctypes
import fcntl
import os
import select
import struct
import subprocess
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
CLONE_NEWNET = 0x40000000
MTU = 9000


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return fd


def set_up(name, local, peer):
    for args in (["addr", "add", local, "peer", peer, "dev", name],
                 ["link", "set", name, "mtu", str(MTU), "up"], ["link", "set", "lo", "up"]):
        subprocess.run(["ip"] + args, check=True)


def enter(ns_path):
    libc = ctypes.CDLL(None, use_errno=True)
    with open(ns_path) as f:
        if libc.setns(f.fileno(), CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns {ns_path}")


def main():
    namespace, index, rtt_ms = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    half = rtt_ms / 2000.0
    client_ip, server_ip = f"10.77.{index}.1", f"10.77.{index}.2"
    home = "/proc/self/ns/net"
    with open(home) as f:
        home_fd = os.dup(f.fileno())
    enter(f"/run/netns/{namespace}")
    near = open_tun(f"lc{index}")
    set_up(f"lc{index}", client_ip, server_ip)
    enter(f"/proc/self/fd/{home_fd}")
    far = open_tun(f"ls{index}")
    set_up(f"ls{index}", server_ip, client_ip)
    print("ready", flush=True)

    # One constant delay per direction: each queue stays in arrival order.
    queues = {near: collections.deque(), far: collections.deque()}
    other = {near: far, far: near}
    while True:
        now = time.monotonic()
        heads = [q[0][0] for q in queues.values() if q]
        timeout = max(0.0, min(heads) - now) if heads else None
        readable, _, _ = select.select([near, far], [], [], timeout)
        now = time.monotonic()
        for fd in readable:
            for _ in range(256):
                try:
                    packet = os.read(fd, MTU + 64)
                except BlockingIOError:
                    break
                queues[other[fd]].append((now + half, packet))
        for fd, queue in queues.items():
            while queue and queue[0][0] <= now:
                try:
                    os.write(fd, queue.popleft()[1])
                except OSError:
                    pass  # a full device drops the packet, as a link would


if __name__ == "__main__":
    main()
