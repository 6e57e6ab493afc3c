#!/usr/bin/env python3
"""rtpbox: the KVT-Box's voice side, for the main job.

The voice library binds its audio port on every local address and sends to the box on that same
port, so the box needs an address of its own in another network namespace: the test bed's relay
(tests/voice/box_relay.py, run inside the private namespace with KVT_TEST_NETNS=1) makes it,
198.51.100.2 on a veth pair, and carries the datagrams between it and this program on 127.0.0.1.

While it runs, the box sends the audio of <say> (16-bit mono samples at 8 kHz) as G.711 A-law RTP,
payload type 8, 160 bytes every 20 ms, each payload behind the 4-byte sub-header, to the library at
198.51.100.1:<port>; it keeps the A-law audio of every RTP datagram it gets in <heard> and prints
what it saw of them. It ends after --seconds.

Usage: rtpbox.py <relay> <say.raw> <heard.alaw> [--port P] [--seconds S]
"""
import argparse
import os
import select
import socket
import struct
import subprocess
import sys
import time


SEGMENT_ENDS = (0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF)


def alaw(sample):
    """G.711 A-law code of one 16-bit sample."""
    value = sample >> 3
    mask = 0xD5
    if value < 0:
        mask, value = 0x55, -value - 1
    for segment, end in enumerate(SEGMENT_ENDS):
        if value <= end:
            break
    else:
        return 0x7F ^ mask
    return ((segment << 4) | ((value >> (1 if segment < 2 else segment)) & 0x0F)) ^ mask


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("relay")
    p.add_argument("say")
    p.add_argument("heard")
    p.add_argument("--port", type=int, default=5004)
    p.add_argument("--seconds", type=float, default=6)
    a = p.parse_args()
    with open(a.say, "rb") as f:
        raw = f.read()
    samples = struct.unpack("<%dh" % (len(raw) // 2), raw[: len(raw) // 2 * 2])
    say = bytes(alaw(s) for s in samples)

    link = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    link.bind(("127.0.0.1", 0))
    relay = subprocess.Popen([sys.executable, a.relay, str(a.port), str(link.getsockname()[1])])
    ready, _, _ = select.select([link], [], [], 15)
    data, relay_address = link.recvfrom(2048) if ready else (b"", None)
    if data != b"ready":
        sys.exit("rtpbox: the relay did not start")
    print("rtpbox: box at 198.51.100.2:%d, sending %d ms of A-law to 198.51.100.1:%d"
          % (a.port, len(say) // 8, a.port), flush=True)

    heard = bytearray()
    received = 0
    first = None
    sequence, timestamp, offset = 1, 0, 0
    start = time.monotonic()
    due = start
    while time.monotonic() < start + a.seconds:
        now = time.monotonic()
        if now >= due:
            frame = say[offset:offset + 160]
            if len(frame) == 160:
                header = struct.pack("!BBHII", 0x80, 8, sequence, timestamp, 0x4B565442)
                sub = bytes([0x00, 0x80, 160, 0])
                link.sendto(header + sub + frame, relay_address)
                sequence, timestamp, offset = sequence + 1, timestamp + 164, offset + 160
            due += 0.020
        ready, _, _ = select.select([link], [], [], max(0.0, due - time.monotonic()))
        if not ready:
            continue
        data, _ = link.recvfrom(2048)
        if len(data) < 16:
            continue
        received += 1
        if first is None:
            first = data
        heard += data[16:]
    link.sendto(b"quit", relay_address)
    relay.wait(timeout=15)
    with open(a.heard, "wb") as f:
        f.write(heard)
    print("rtpbox: sent %d RTP datagrams (payload type 8, 160 bytes of A-law each)" % (sequence - 1), flush=True)
    if first is None:
        print("rtpbox: got no RTP datagram", flush=True)
        return 1
    version, payload_type = first[0] >> 6, first[1] & 0x7F
    print("rtpbox: got %d RTP datagrams: version %d, payload type %d, first sequence %d, sub-header %s, "
          "%d bytes of A-law audio" % (received, version, payload_type, struct.unpack("!H", first[2:4])[0],
                                        first[12:16].hex(" "), len(heard)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
