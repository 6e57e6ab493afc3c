#!/usr/bin/env python3
"""A flood of RTP datagrams for the voice library's tests.

Sends A-law RTP datagrams, numbered on, as fast as it can to the box relay (box_relay.py) on
127.0.0.1, which passes them on to the library from the box's address. Tells the test
"flooding" once it has begun, and stops at a datagram "stop" from the test, answering "stopped";
300 seconds end it in any case.

Usage: rtp_flood.py <relay-port> <test-port>
"""
import socket
import struct
import sys
import time


def main():
    relay = ("127.0.0.1", int(sys.argv[1]))
    test = ("127.0.0.1", int(sys.argv[2]))
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.setblocking(False)
    audio = bytes(((k * 11) & 0xFF) or 1 for k in range(160))
    sub_header = bytes([0x00, 0x80, 160, 0])
    s.sendto(b"flooding", test)
    seq = 0
    end = time.time() + 300
    while time.time() < end:
        for _ in range(256):
            seq = (seq + 1) & 0xFFFF
            datagram = struct.pack(">BBHII", 0x80, 100, seq, 0, 0x01020304) + sub_header + audio
            try:
                s.sendto(datagram, relay)
            except BlockingIOError:
                pass
        try:
            if s.recv(64) == b"stop":
                break
        except BlockingIOError:
            pass
    s.sendto(b"stopped", test)


if __name__ == "__main__":
    main()
