#!/usr/bin/env python3
"""boxsim: a stand-in for the KVT-Box on this machine.

It binds <address>:<port> (the gateway's "ip" and "port"; the gateway's own box socket holds
0.0.0.0:<port>, so the box takes a loopback address of its own such as 127.0.0.2). It is a
native program because Wine binds a UDP socket on a loopback address to the whole interface,
which would make the box and the gateway share one port.

Two ways to run it:
  --echo          print every datagram and answer like a box whose serial ports echo: serial data
                  (kinds 0, 3, 6) and CW messages (kind 8, as the acknowledgement) go back to the
                  sender with the same bytes.
  --report H:P    hand every datagram to a test at H:P (6 bytes of sender address and port, then
                  the datagram) and take the test's orders on a control socket, whose address the
                  first datagram to H:P ("READY") shows. An order is one byte for the socket to send
                  from (0 the box socket, 1 <address>:<port>+1, 2 127.0.0.3:<port>, 255 quit), 6 bytes
                  of destination address and port, then the datagram.
The box ends after --seconds (default 120).
"""
import argparse
import select
import socket
import struct
import sys
import time


def bound(address, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    s.bind((address, port))
    return s


def describe(data):
    kind = data[0] if data else -1
    text = " ".join("%02X" % b for b in data[:32])
    return "kind %d, %d bytes: %s%s" % (kind, len(data), text, " ..." if len(data) > 32 else "")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("address")
    p.add_argument("port", type=int)
    p.add_argument("--echo", action="store_true")
    p.add_argument("--report")
    p.add_argument("--seconds", type=float, default=120)
    a = p.parse_args()
    box = bound(a.address, a.port)
    senders = {0: box}
    end = time.monotonic() + a.seconds
    control = report = None
    if a.report:
        host, port = a.report.rsplit(":", 1)
        report = (host, int(port))
        senders[1] = bound(a.address, (a.port + 1) & 0xFFFF)
        senders[2] = bound("127.0.0.3", a.port)
        control = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        control.bind(("127.0.0.1", 0))
        control.sendto(b"READY", report)
    else:
        print("boxsim: listening on %s:%d" % (a.address, a.port), flush=True)
    watched = [box] + ([control] if control else [])
    while time.monotonic() < end:
        ready, _, _ = select.select(watched, [], [], 0.1)
        for s in ready:
            data, sender = s.recvfrom(65536)
            if s is control:
                if not data or data[0] == 255:
                    return
                if len(data) >= 7 and data[0] in senders:
                    to = (socket.inet_ntoa(data[1:5]), struct.unpack("!H", data[5:7])[0])
                    senders[data[0]].sendto(data[7:], to)
                continue
            if report:
                control.sendto(socket.inet_aton(sender[0]) + struct.pack("!H", sender[1]) + data, report)
                continue
            print("boxsim: got %s from %s:%d" % (describe(data), sender[0], sender[1]), flush=True)
            if a.echo and data and data[0] in (0, 3, 6, 8):
                box.sendto(data, sender)
                print("boxsim: sent %s" % describe(data), flush=True)


if __name__ == "__main__":
    sys.exit(main())
