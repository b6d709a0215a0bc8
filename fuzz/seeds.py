#!/usr/bin/env python3
"""Writes the seed corpora of fuzz/corpus/ (checked in; run again after a
change of a target's input layout). The datagrams are the tests' fixtures:
a good ArtPoll, ArtDmx, ArtAddress and ArtInput; the settings files those of
the settings tests."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ID = b"Art-Net\x00"


def config(flags=0x00, subnet=0, network=0, unis=(0, 0, 0, 0), ltp=0,
           mac=(0x9D, 0x68, 0x16), custom=(2, 1, 2, 3), prefix=8):
    """The dispatch target's 16 leading bytes (see dispatch_fuzz.cpp)."""
    return bytes([flags, (network << 4) | subnet, *unis, ltp, *mac, *custom, prefix, 0])


def event(kind, sender, payload):
    return bytes([kind | (sender << 3)]) + struct.pack(">H", len(payload)) + payload


def poll(sender, talk_to_me):
    return event(1, sender, bytes([0, 14, talk_to_me, 0]))


def dmx(sender, sub_uni, data, net=0):
    return event(2, sender, bytes([0, 14, 0, 0, sub_uni, net]) + struct.pack(">H", len(data)) + data)


def address(sender, short=b"", long=b"", sw_in=(0x7F,) * 4, sw_out=(0x7F,) * 4, sub=0x7F,
            command=0):
    body = bytes([0, 14, 0, 0]) + short.ljust(18, b"\0") + long.ljust(64, b"\0")
    return event(3, sender, body + bytes([*sw_in, *sw_out, sub, 0, command]))


def art_input(sender, num_ports, inputs):
    return event(4, sender, bytes([0, 14, 0, 0, 0, num_ports, *inputs]))


def raw(sender, datagram):
    return event(0, sender, datagram)


def ticks(n):
    return bytes([5, n - 1])


def input_change(ports, channel, value):
    return bytes([6, ports]) + struct.pack(">H", channel) + bytes([value])


def modes(flags):
    return bytes([7, flags])


SEEDS = {
    "dispatch": {
        # Two sources merge HTP on port 1, a third is ignored, one times out.
        "merge": config(flags=0xFF) + poll(1, 0x02) + dmx(1, 0x00, bytes([10, 200] * 12))
        + dmx(2, 0x00, bytes([50, 100] * 256)) + dmx(3, 0x00, bytes([255] * 512))
        + ticks(11) + dmx(2, 0x00, bytes([7, 8, 9])),
        # Names, addressing, LTP and clear commands, inputs switched off and on.
        "program": config(flags=0x33, unis=(0x10, 0x21, 0, 0))
        + address(1, b"short", b"long name", sw_in=(0x7F, 0x83, 0x7F, 0x7F), command=0x11)
        + dmx(1, 0x00, bytes([1, 2])) + dmx(2, 0x00, bytes([3]))
        + address(2, command=0x92) + address(2, command=0x01)
        + art_input(1, 4, (1, 0, 1, 0)) + input_change(0x0F, 0, 99) + ticks(4)
        + art_input(1, 4, (0, 0, 0, 0)) + modes(0x00) + ticks(1),
        # What the dispatcher drops: short, bad ID, an ArtPollReply, outsiders.
        "drops": config(flags=0x11) + raw(1, ID[:9]) + raw(1, b"Art-Nex\x00\x00\x20\x00\x0e\x00\x00")
        + raw(0, ID + bytes([0x00, 0x21]) + bytes(229)) + poll(5, 0) + poll(6, 0) + poll(7, 0)
        + raw(1, ID + bytes([0x00, 0x20, 0, 14, 0])),
        # Net 1 beside Net 0 on the same sub-net and universe, from two senders.
        "net": config(flags=0xFF, subnet=1, unis=(0x02, 0x02, 0x03, 0)) + poll(1, 0x02)
        + dmx(1, 0x12, bytes([10, 20, 30])) + dmx(2, 0x12, bytes([200] * 512), net=1)
        + dmx(1, 0x13, bytes([5]), net=0x80) + dmx(1, 0x12, bytes([11, 21])) + ticks(11),
        # A custom network, a unicast poller and an LTP port.
        "custom": config(flags=0x0F, network=2, ltp=0x01, custom=(192, 168, 1, 20), prefix=24)
        + poll(1, 0x03) + dmx(1, 0x00, bytes(range(100))) + dmx(2, 0x00, bytes([255] * 512))
        + dmx(1, 0x00, bytes([1] * 100)) + art_input(2, 1, (1, 1, 1, 1)),
    },
    "whole_number": {
        "decimal": b"512",
        "negative": b"  -2147483648",
        "dollar": b"$FFFFFFFF",
        "zero_x": b"\t0x1f",
        "bad": b"12a",
    },
    "settings": {
        # The file a first close writes.
        "startup": "[ArtNet Control]\nNICIndex=0\nSubnetIndex=0\nNetworkIndex=0\n"
        "CustomIP=127.0.0.1\nCustomSubnet=255.0.0.0\n\n[Port Control]\n"
        + "".join(f"Uni{p}OutIndex=0\nUni{p}InIndex=0\n" for p in range(1, 5))
        + "".join(f"If{p}SelIndex=0\n" for p in range(1, 5))
        + "".join(f"If{p}ModeIndex=0\n" for p in range(1, 5)),
        # Written by hand: a comment, other case, hexadecimal, blanks.
        "ports": "; two devices, modes 6 and 2\n[port control]\nIf1SelIndex=1\nIf1ModeIndex=6\n"
        "If2SelIndex=$2\nif2modeindex= 2\nUni1OutIndex=0xF\n",
        # From Windows: CR LF, a quoted text, no line feed at the end.
        "custom_crlf": "[ArtNet Control]\r\nNICIndex=1\r\nNetworkIndex=2\r\n"
        "CustomIP=\"192.168.1.20\"\r\nCustomSubnet=255.255.255.0\r\nSubnetIndex=-1\r\n"
        "[Port Control]\r\nIf3SelIndex=4\r\nIf3ModeIndex=7",
        # Texts that are refused, a position no list has, a section twice.
        "refused": "[ArtNet Control]\nCustomIP=300.1.1.1\nCustomSubnet=255.0.0\nNICIndex=7\n"
        "[ArtNet Control]\nNICIndex=1\n",
    },
    "tarvex_control": {
        "set_input": b"set-input VTX0000000000001 510 1 0x02 255",
        "get_output": b"get-output VTX0000000000001 5 3",
        "step": b"step 100000\r",
        "loopback": b"loopback\tVTX0000000000001 on",
        "set_version": b"set-version VTX0000000000001 0x0105",
    },
}

for target, seeds in SEEDS.items():
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
