#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A minimal Art-Net controller for the install test, run inside its own
network namespace (never in the machine's own): polls the node until it
replies, then sends it one ArtDmx.

  artnet-controller.py poll NODE_IP UNIVERSE SECONDS
      exit 0 when an ArtPollReply arrives whose port 1 outputs UNIVERSE
      (low nibble of SwOut[0]); prints the reply's short name
  artnet-controller.py dmx NODE_IP UNIVERSE LEVEL...
      sends ArtDmx with these levels from channel 1 (512 channels)
"""
import select
import socket
import sys
import time

PORT = 6454
HEADER = b"Art-Net\x00"


def art_poll():
    # OpCode 0x2000 little-endian, protocol 14, TalkToMe 0, priority 0.
    return HEADER + bytes([0x00, 0x20, 0, 14, 0, 0])


def art_dmx(universe, levels):
    data = bytes(levels) + bytes(512 - len(levels))
    return (HEADER + bytes([0x00, 0x50, 0, 14, 1, 0, universe & 0xFF, universe >> 8,
                            len(data) >> 8, len(data) & 0xFF]) + data)


def controller_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.bind(("0.0.0.0", PORT))  # replies to TalkToMe 0 are broadcast to 6454
    return s


def poll(node, universe, seconds):
    s = controller_socket()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        s.sendto(art_poll(), (node, PORT))
        ready, _, _ = select.select([s], [], [], 0.5)
        while ready:
            data, _ = s.recvfrom(2048)
            if (len(data) >= 239 and data[:8] == HEADER and data[8:10] == b"\x00\x21"
                    and data[190] & 0x0F == universe):
                name = data[26:44].split(b"\x00")[0].decode("latin-1")
                print(f"ArtPollReply from {socket.inet_ntoa(data[10:14])}, short name '{name}'")
                return 0
            ready, _, _ = select.select([s], [], [], 0)
    print(f"no ArtPollReply with port 1 on universe {universe} within {seconds} s",
          file=sys.stderr)
    return 1


def dmx(node, universe, levels):
    s = controller_socket()
    s.sendto(art_dmx(universe, levels), (node, PORT))
    return 0


def main(argv):
    if len(argv) >= 5 and argv[1] == "poll":
        return poll(argv[2], int(argv[3]), float(argv[4]))
    if len(argv) >= 5 and argv[1] == "dmx":
        return dmx(argv[2], int(argv[3]), [int(v) for v in argv[4:]])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
