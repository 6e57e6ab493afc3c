#!/usr/bin/env python3
"""flood: a stranger for the gateway benchmark (a native program, so that it can send from a
loopback address of its own: Wine binds a UDP socket on a loopback address to the whole interface).

From <address> it sends small datagrams to <host>:<port> at <rate> a second for <seconds>, paced
against the clock. It writes "started" to <result>.started when the first one has gone, and at the
end "<sent> <seconds>" to <result> (each whole, by a rename).
"""
import argparse
import os
import socket
import time


def write_whole(path, text):
    with open(path + ".part", "w") as f:
        f.write(text)
    os.rename(path + ".part", path)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("address")
    p.add_argument("host")
    p.add_argument("port", type=int)
    p.add_argument("--rate", type=int, default=5000)
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--size", type=int, default=4)
    p.add_argument("--result", required=True)
    a = p.parse_args()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((a.address, 0))
    to = (a.host, a.port)
    datagram = b"\x00" * a.size  # serial data of gateway port 0, were it from the box
    start = time.monotonic()
    sent = 0
    while True:
        elapsed = time.monotonic() - start
        if elapsed >= a.seconds:
            break
        due = int(elapsed * a.rate) + 1
        while sent < due:
            try:
                s.sendto(datagram, to)
            except OSError:
                pass  # nobody listening for a moment: a stranger does not care
            sent += 1
            if sent == 1:
                write_whole(a.result + ".started", "started")
        time.sleep(0.0005)
    write_whole(a.result, "%d %.3f" % (sent, time.monotonic() - start))


if __name__ == "__main__":
    main()
