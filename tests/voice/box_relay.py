#!/usr/bin/env python3
"""The box for the voice library's end-to-end tests, in a network namespace of its own.

The library binds its audio port on every local address and sends to the box on that same
port, so the box cannot share the library's namespace. This relay makes a namespace joined to
the test's by a veth pair (198.51.100.1 test side, 198.51.100.2 box side), binds the box's
socket there and carries datagrams between it and the test program's socket on 127.0.0.1.
The test side's address sits on the loopback interface and the route to the box in a routing
table of its own: Wine takes the local host name's addresses from the interfaces that routes of
the main table name, and other tests running at the same time rely on that name meaning
127.0.0.1. The relay carries datagrams like this:
what the library sends arrives at the test unchanged, what the test sends leaves the box for
198.51.100.1 on the audio port. A datagram "relay mark" from the test comes back to it, behind all that
it sent before to the box's way. "relay flood on" makes the box send, as fast as it can until
"relay flood off", A-law frames in sequence between 12-byte datagrams that are not of RTP version 2.
A datagram "quit" from the test, its end, or 200 seconds (or the seconds given) end it; "bye" tells
the test that the addresses are gone again.

Usage: box_relay.py <audio-port> <test-port> [seconds]   (root, inside the tests' private namespace)
"""
import ctypes
import os
import select
import signal
import socket
import subprocess
import sys
import time

LOCAL, BOX = "198.51.100.1", "198.51.100.2"
CLONE_NEWNET = 0x40000000
TABLE = "7401"  # the box's route lives in a table of its own, out of the main table


def ip(*args, pid=None):
    cmd = (["nsenter", "-t", str(pid), "-n"] if pid else []) + ["ip", *args]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    if os.environ.get("KVT_TEST_NETNS") != "1":
        sys.exit("box_relay: only inside the tests' private network namespace")
    audio_port, test_port = int(sys.argv[1]), int(sys.argv[2])
    lifetime = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    # A test program that is killed takes its box along, and the addresses come free.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("box_relay: test program gone"))
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    test = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    test.bind(("127.0.0.1", 0))
    libc = ctypes.CDLL(None, use_errno=True)
    test_ns = open("/proc/self/ns/net")
    holder = subprocess.Popen(["unshare", "-n", "sleep", "600"])
    try:
        # The holder has its namespace once its link differs from ours.
        ours = os.readlink("/proc/self/ns/net")
        deadline = time.time() + 60  # only a hang takes this long
        while os.readlink(f"/proc/{holder.pid}/ns/net") == ours or \
                os.readlink(f"/proc/{holder.pid}/exe").endswith("unshare"):
            if time.time() > deadline:
                sys.exit("box_relay: no namespace for the box")
            time.sleep(0.01)
        a, b = f"kvtv{os.getpid() % 100000}a", f"kvtv{os.getpid() % 100000}b"
        ip("link", "add", a, "type", "veth", "peer", "name", b, "netns", str(holder.pid))
        ip("addr", "replace", f"{LOCAL}/32", "dev", "lo")
        ip("link", "set", a, "up")
        ip("route", "add", f"{BOX}/32", "dev", a, "src", LOCAL, "table", TABLE)
        subprocess.run(["ip", "rule", "del", "priority", TABLE], stderr=subprocess.DEVNULL)
        ip("rule", "add", "to", f"{BOX}/32", "table", TABLE, "priority", TABLE)
        ip("link", "set", "lo", "up", pid=holder.pid)
        ip("addr", "add", f"{BOX}/32", "dev", b, pid=holder.pid)
        ip("link", "set", b, "up", pid=holder.pid)
        ip("route", "add", f"{LOCAL}/32", "dev", b, pid=holder.pid)
        # A probe on the test side's address, to see the link carry datagrams both ways.
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind((LOCAL, 0))
        with open(f"/proc/{holder.pid}/ns/net") as ns:
            if libc.setns(ns.fileno(), CLONE_NEWNET) != 0:
                sys.exit("box_relay: setns failed")
        box = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        box.bind((BOX, audio_port))
        # Until the link is up both ways, datagrams may be lost: probe until one has crossed each
        # way (a probe that arrives later is dropped below).
        there = back = False
        deadline = time.time() + 60  # only a hang takes this long
        while not (there and back):
            if time.time() > deadline:
                sys.exit("box_relay: the link to the box never carried a datagram")
            probe.sendto(b"probe", (BOX, audio_port))
            box.sendto(b"probe", probe.getsockname())
            ready, _, _ = select.select([probe, box], [], [], 0.05)
            if probe in ready:
                probe.recvfrom(64)
                back = True
            if box in ready:
                _, source = box.recvfrom(64)
                there = there or source == probe.getsockname()
        test.sendto(b"ready", ("127.0.0.1", test_port))
        end = time.time() + lifetime
        flooding, sequence = False, 0
        while time.time() < end:
            ready, _, _ = select.select([test, box], [], [], 0 if flooding else 1.0)
            if flooding:
                for _ in range(32):
                    sequence = (sequence + 1) & 0xFFFF
                    frame = bytes([0x80, 100, sequence >> 8, sequence & 0xFF, 0, 0, 0, 0, 0, 0, 0, 0,
                                   0, 0x80, 160, 0]) + bytes((sequence * 7 + i) & 0xFF for i in range(160))
                    try:
                        box.sendto(frame, (LOCAL, audio_port))
                        box.sendto(bytes([0x40]) + bytes(11), (LOCAL, audio_port))
                    except OSError:
                        pass  # the library's port is closed (an unload): the flood goes on
            if box in ready:
                data, source = box.recvfrom(65536)
                if source != probe.getsockname():
                    test.sendto(data, ("127.0.0.1", test_port))
            if test in ready:
                data, _ = test.recvfrom(65536)
                if data == b"quit":
                    break
                if data == b"relay mark":  # back to the test behind all it sent before
                    test.sendto(data, ("127.0.0.1", test_port))
                    continue
                if data in (b"relay flood on", b"relay flood off"):
                    flooding = data == b"relay flood on"
                    continue
                try:
                    box.sendto(data, (LOCAL, audio_port))
                except OSError:
                    pass  # an error for an earlier datagram to a closed port
    finally:
        holder.kill()  # the namespace and the veth pair go with it
        holder.wait()
        libc.setns(test_ns.fileno(), CLONE_NEWNET)  # back to remove the test side's address
        for undo in (["rule", "del", "to", f"{BOX}/32", "table", TABLE, "priority", TABLE],
                     ["addr", "del", f"{LOCAL}/32", "dev", "lo"]):
            subprocess.run(["ip", *undo], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        test.sendto(b"bye", ("127.0.0.1", test_port))


if __name__ == "__main__":
    main()
