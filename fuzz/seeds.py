#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the seed corpora of fuzz/corpus/ (checked in; run again after a
change of a target's input layout). The datagrams are the tests' fixtures:
a good ArtPoll, ArtDmx, ArtAddress and ArtInput; the settings files those of
the settings tests; the widget streams the decoder tests' nasty stream and
the replies a widget gives; the merger's the scenarios of the merger tests."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ID = b"Art-Net\x00"


def config(flags=0x00, subnet=0, network=0, unis=(0, 0, 0, 0), ltp=0,
           mac=(0x9D, 0x68, 0x16), custom=(2, 1, 2, 3), prefix=8, reply=0):
    """The dispatch target's 16 leading bytes (see dispatch_fuzz.cpp)."""
    return bytes([flags, (network << 4) | subnet, *unis, ltp, *mac, *custom, prefix, reply])


def event(kind, sender, payload):
    return bytes([kind | (sender << 3)]) + struct.pack(">H", len(payload)) + payload


def poll(sender, talk_to_me):
    return event(1, sender, bytes([0, 14, talk_to_me, 0]))


def poll4(sender, flags, diag_priority=0, top=0x7FFF, bottom=0):
    """An Art-Net 4 ArtPoll: Flags, DiagPriority, the targeted range, EstaMan, Oem."""
    return event(1, sender, bytes([0, 14, flags, diag_priority])
                 + struct.pack(">HH", top, bottom) + bytes(4))


def dmx(sender, sub_uni, data, net=0):
    return event(2, sender, bytes([0, 14, 0, 0, sub_uni, net]) + struct.pack(">H", len(data)) + data)


def address(sender, short=b"", long=b"", sw_in=(0x7F,) * 4, sw_out=(0x7F,) * 4, sub=0x7F,
            command=0, acn_priority=0):
    body = bytes([0, 14, 0, 0]) + short.ljust(18, b"\0") + long.ljust(64, b"\0")
    return event(3, sender, body + bytes([*sw_in, *sw_out, sub, acn_priority, command]))


def art_input(sender, num_ports, inputs):
    return event(4, sender, bytes([0, 14, 0, 0, 0, num_ports, *inputs]))


def raw(sender, datagram):
    return event(0, sender, datagram)


def ticks(n, diag=0):
    """n ticks, then a log line at priority diag (0 DpLow .. 3 DpCritical)."""
    return bytes([5, (diag << 4) | (n - 1)])


def input_change(ports, channel, value):
    return bytes([6, ports]) + struct.pack(">H", channel) + bytes([value])


def modes(flags):
    return bytes([7, flags])


def merger_settings(limit=2, keep_last=False, timeout=10):
    """The merger target's leading byte (see merger_fuzz.cpp)."""
    return bytes([(limit - 1) | (8 if keep_last else 0) | ((timeout - 1) << 4)])


# Senders of the merger target: 0..3 CIDs, 4..6 addresses with ports, 7 no key.
def m_frame(sender, data, priority=1, fill=0, length=None):
    """A frame; priority is the byte P (1: 100, 3: 200, 0: 0, 0xF1: 201)."""
    n = len(data) if length is None else length
    return bytes([sender << 5, priority]) + struct.pack(">H", n) + bytes([fill]) + data


def m_priorities(sender, values, raw=False):
    """Per-channel priorities, each value's low two bits: 0, 100, 150, 200."""
    return bytes([3 | (16 if raw else 0) | (sender << 5), len(values)]) + bytes(values)


def m_step(n):
    return bytes([4, n])


def m_mode(ltp):
    return bytes([5 | (8 if ltp else 0)])


def m_gate(open_):
    return bytes([6 | (0 if open_ else 8)])


def m_forget(reset=False):
    return bytes([7 | (8 if reset else 0)])


def usb_message(label, payload):
    """One framed widget message."""
    return bytes([0x7E, label]) + struct.pack("<H", len(payload)) + payload + bytes([0xE7])


def usb_read(data):
    """The usbpro target's event: `data` as the worker's reads of at most 256 bytes."""
    out = b""
    for at in range(0, len(data), 256):
        chunk = data[at:at + 256]
        out += bytes([0, len(chunk) - 1]) + chunk
    return out


USB_SILENCE = bytes([1])
USB_RESTART = bytes([2])


def usb_good(label, payload, split=0x80, filler=None):
    """A well-formed message after a silence, or (filler given) after filler bytes."""
    head = bytes([3 if filler is not None else 7, label]) + struct.pack("<H", len(payload))
    return head + bytes([split]) + (bytes([filler]) if filler is not None else b"") + payload


# The decoder tests' nasty stream: good messages among garbage, an over-long
# length, delimiters inside a payload, a lost end byte.
USB_NASTY = (usb_message(6, bytes([0x00, 0x11, 0x22])) + bytes([0x01, 0xE7, 0x42, 0xFF])
             + bytes([0x7E, 0x05, 0x59, 0x02]) + usb_message(10, bytes([0x78, 0x56, 0x34, 0x12]))
             + usb_message(5, bytes([0x00, 0x00, 0xE7, 0xE7, 0x7E]))
             + bytes([0x7E, 0x03, 0x02, 0x00, 0xAA, 0xBB])
             + usb_message(3, bytes([0x04, 0x01, 0x09, 0x01, 0x28])))

def s_packet(source, priority=1, sequence=0, options=0, start=0, universe=0,
             data=b"\x10\x20\x30\x40", fill=0, corrupt=None):
    """The sacn target's data packet event (see sacn_fuzz.cpp); `corrupt` is
    (offset, byte) replaced after building."""
    kind = source << 5 | (0 if corrupt is None else 0x18)
    b = bytes([kind, priority, sequence, options, start, universe]) + struct.pack(">H", len(data))
    b += bytes([fill]) + data
    if corrupt is not None:
        b += struct.pack(">HB", *corrupt)
    return b


def s_step(n):
    return bytes([4, n])


def r_header(flags=0x11, subnet=0, unis=(0, 0, 0, 0)):
    """The art_rdm target's 6 leading bytes (see art_rdm_fuzz.cpp)."""
    return bytes([flags, subnet]) + bytes(unis)


R_GET = bytes([0x01, 0x18, 0x76, 0x54, 0, 0, 0, 1, 0x7A, 0x70, 0, 0, 0, 2, 0, 1, 0, 0, 0, 0x20,
               0x00, 0x60, 0x00, 0x03, 0x1D])
R_RESPONSE = bytes([0xCC, 0x01, 0x1A, 0x7A, 0x70, 0, 0, 0, 2, 0x76, 0x54, 0, 0, 0, 1, 0, 0, 0, 0,
                    0, 0x21, 0x00, 0xF0, 0x02, 0x00, 0x2A, 0x03, 0xDB])


def r_tod_request(net, addresses, command=0):
    rest = bytes(9) + bytes([net, command, len(addresses)]) + bytes(addresses)
    return bytes([0, len(rest)]) + rest


def r_tod_control(net, command, address):
    rest = bytes(9) + bytes([net, command, address])
    return bytes([1, len(rest)]) + rest


def r_rdm(net, address, message, kind=2):
    return bytes([kind, net, address, len(message)]) + message


def r_response(port, frame, kind=4):
    return bytes([kind, port, len(frame) >> 8, len(frame) & 0xFF]) + frame


def r_discovered(port, devices):
    return bytes([6, port, len(devices)]) + b"".join(bytes([0x7A, 0x70, 0, 0, 0, d]) for d in devices)


def r_step(n):
    return bytes([7, n])


def rdm_dub(uid):
    """The answer of `uid` (six bytes) to a discovery branch."""
    enc = b"".join(bytes([b | 0xAA, b | 0x55]) for b in uid)
    s = sum(enc)
    return bytes([0xFE] * 7 + [0xAA]) + enc + bytes(
        [(s >> 8) | 0xAA, (s >> 8) | 0x55, (s & 0xFF) | 0xAA, (s & 0xFF) | 0x55])


def rdm_frame(dst, src, cc, pid, data=b"", tn=0, port=1):
    body = bytes([0xCC, 0x01, 24 + len(data)]) + dst + src + bytes(
        [tn, port, 0, 0, 0, cc, pid >> 8, pid & 0xFF, len(data)]) + data
    s = sum(body) & 0xFFFF
    return body + bytes([s >> 8, s & 0xFF])


RDM_ONE = bytes([0x7F, 0xF1, 0, 0, 0, 1])
RDM_CONTROLLER = bytes([0x7A, 0x70, 0, 0, 0, 1])
RDM_DUB_ONE = rdm_dub(RDM_ONE)
RDM_DUB_TWO = rdm_dub(bytes([0x7F, 0xF1, 0, 0, 0, 2]))
RDM_MUTE_ACK = rdm_frame(RDM_CONTROLLER, RDM_ONE, 0x11, 0x0002, bytes([0, 0]), tn=2, port=0)
RDM_GET_DEVICE_INFO = rdm_frame(bytes([0x7F, 0xF1, 0, 0, 0, 2]), RDM_CONTROLLER, 0x20, 0x0060)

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
        # The service's reply; targeted polls in and out of range, diagnostics
        # on (to the poller, then broadcast at DpMed) and off; the sACN
        # priority from a console, a rename that leaves it, a port on sACN.
        "artnet4": config(flags=0xFF, subnet=2, unis=(0x53, 0, 0, 0), reply=3)
        + poll4(1, 0x20, top=0x0023, bottom=0x0023) + poll4(1, 0x20, top=0x0024, bottom=0x0024)
        + poll4(1, 0x2C, 0x10, top=0x7FFF, bottom=0x0025) + ticks(1, 0)
        + address(1, acn_priority=150, command=0x71) + address(2, b"rename", acn_priority=0)
        + poll4(2, 0x06, 0x40) + ticks(2, 0) + ticks(1, 2) + address(1, acn_priority=201)
        + poll4(1, 0x00) + ticks(1, 3),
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
    "usbpro": {
        # The nasty stream in reads of 3, 1 and the rest, then quiet.
        "nasty": usb_read(USB_NASTY[:3]) + usb_read(USB_NASTY[3:4]) + usb_read(USB_NASTY[4:])
        + USB_SILENCE,
        # Probe replies: serial, parameters with user bytes, an unprogrammed serial.
        "probe": usb_read(usb_message(10, bytes([0x78, 0x56, 0x34, 0x12]))
                          + usb_message(3, bytes([0x44, 0x01, 0x09, 0x01, 0x28, 0xAA, 0xBB])))
        + usb_good(10, bytes([0xFF] * 4), split=0x10, filler=0x00),
        # Label 5: a full packet, a short one, overrun, RDM, one slot too many.
        "packets": usb_read(usb_message(5, bytes([0, 0]) + bytes(range(256)) * 2)
                            + usb_message(5, bytes([0, 0, 11, 12]))
                            + usb_message(5, bytes([0x02, 0, 99]))
                            + usb_message(5, bytes([0, 0xCC, 1, 2]))
                            + usb_message(5, bytes([0, 0]) + bytes([1] * 513))),
        # Label 9: changes in block 0 and in the last block, broken masks,
        # a text start code, the image restarted.
        "changes": usb_read(usb_message(9, bytes([0, 0x06, 0, 0, 0, 0, 10, 20]))
                            + usb_message(9, bytes([64, 0x01, 0, 0, 0, 0, 0x5A]))
                            + usb_message(9, bytes([64, 0x03, 0, 0, 0, 0, 99, 98]))
                            + usb_message(9, bytes([0, 0x06, 0, 0, 0, 0, 99]))
                            + usb_message(9, bytes([0, 0x03, 0, 0, 0, 0, 0x17, 0x78])))
        + USB_RESTART + usb_read(usb_message(9, bytes([0, 0x02, 0, 0, 0, 0, 10]))),
        # A lying header swallows a good reply; the largest payload after a
        # silence; a message after filler that ends a candidate.
        "lying": usb_read(bytes([0x7E, 0x06, 0x10, 0x00, 0x01, 0x02])
                          + usb_message(10, bytes([1, 0, 0, 0])))
        + usb_good(5, bytes([0, 0]) + bytes([0xE7] * 598), split=0x02)
        + usb_read(bytes([0x7E, 0x05, 0x58, 0x02, 0x7E])) + usb_good(3, bytes([4, 1, 9, 1, 40]),
                                                                    filler=0xE7),
    },
    "merger": {
        # A higher priority wins; a lower one's longer frame carries on; a
        # sender without a key and a priority of 201 are refused.
        "priority": merger_settings(limit=4)
        + m_frame(0, bytes([10, 200])) + m_frame(1, bytes([50, 100]), priority=3)
        + m_frame(2, bytes([1, 2, 3, 4]), priority=0) + m_frame(7, bytes([9]))
        + m_frame(3, bytes([9]), priority=0xF1),
        # Three of one priority, HTP then LTP, frames of unequal lengths.
        "htp_ltp": merger_settings(limit=3)
        + m_frame(0, bytes([1, 1, 1, 1])) + m_frame(4, bytes([2, 2])) + m_frame(5, bytes([3]))
        + m_mode(True) + m_frame(4, bytes([7, 7])) + m_mode(False) + m_frame(0, bytes([0] * 5)),
        # A limit of two: the third is refused until a silent one times out.
        "limit": merger_settings(limit=2, keep_last=True, timeout=3)
        + m_frame(0, bytes([10])) + m_frame(1, bytes([20])) + m_frame(2, bytes([99]))
        + m_step(2) + m_frame(1, bytes([20])) + m_step(2) + m_frame(2, bytes([99])),
        # Time-outs without keep_last: one by one, then the last.
        "timeout": merger_settings(limit=4, timeout=5)
        + m_frame(0, bytes([10, 200])) + m_step(3) + m_frame(6, bytes([50, 100, 7]))
        + m_step(3) + m_step(5) + m_step(31),
        # Per-channel priorities, refused ones, withdrawn.
        "channel_priorities": merger_settings(limit=3)
        + m_frame(0, bytes([10] * 4)) + m_frame(1, bytes([90] * 3))
        + m_priorities(1, [0, 2, 1, 3]) + m_mode(True) + m_frame(0, bytes([20] * 4))
        + m_priorities(1, [100, 201], raw=True) + m_priorities(2, [1]) + m_priorities(1, []),
        # A whole universe, one longer than that, the gate shut and opened,
        # the sources forgotten, everything reset.
        "long_frames": merger_settings(limit=2)
        + m_frame(0, b"", fill=0x11, length=512) + m_gate(False)
        + m_frame(1, b"", fill=0x22, length=600) + m_gate(True) + m_frame(1, bytes([5]))
        + m_forget() + m_frame(2, bytes([6])) + m_forget(reset=True) + m_frame(3, b""),
    },
    "sacn": {
        # A 100 and a 150; the 150 ends its stream (options byte 0xE8).
        "two_priorities": bytes([7]) + s_packet(0, data=bytes([10, 20, 30, 40]))
        + s_packet(1, 2, data=bytes([1, 2])) + s_packet(0, data=bytes([99] * 4))
        + s_packet(1, 2, options=0xE8),
        # Clock steps to the 2.5 s time-out and past it.
        "timeout": bytes([7]) + s_packet(0) + s_step(100) + s_packet(1, 3) + s_step(150)
        + s_step(1) + s_step(250),
        # 0xDD before the levels, another source, the fall-back after 2.5 s.
        "channel_priorities": bytes([7]) + s_packet(0, start=0xC0, data=bytes([200, 0, 50]))
        + s_packet(0, data=bytes([11] * 4)) + s_packet(1, 2, data=bytes([22] * 4)) + s_step(200)
        + s_packet(0) + s_step(60),
        # A limit of two: the third refused, then taken when one ends.
        "limit": bytes([1]) + s_packet(0) + s_packet(1) + s_packet(2, 3) + s_packet(2, 3)
        + s_packet(0, options=0xE8) + s_packet(2, 3),
        # Sequence numbers 1, 20 and 21 behind.
        "sequence": bytes([7]) + s_packet(0) + s_packet(0, sequence=0xC1)
        + s_packet(0, sequence=0xD4) + s_packet(0, sequence=0xD5) + s_packet(0),
        # Preview, start codes other than 0 and 0xDD.
        "preview_and_start_codes": bytes([7]) + s_packet(0, options=0xF0)
        + s_packet(0, start=0xFF) + s_packet(0) + s_packet(0, start=0xFA),
        "whole_universe": bytes([7]) + s_packet(3, data=bytes(range(256)) * 2)
        + s_packet(4, 2, data=bytes(512), fill=7) + bytes([7]),
        # The root length, the start code and the value count broken.
        "corrupted": bytes([7]) + s_packet(0, corrupt=(16, 0x71))
        + s_packet(0, corrupt=(125, 0x17)) + s_packet(0, corrupt=(123, 0)),
        # Port 4's gate shut; ports change universe and stop listening.
        "listen": bytes([15]) + s_packet(0, universe=2) + bytes([6 | 3 << 3, 2])
        + s_packet(0, universe=1) + bytes([6 | 1 << 3, 0]) + bytes([6, 3]),
        "raw": bytes([7, 5, 8]) + b"\x00\x10\x00\x00ASC-E1.17\x00\x00\x00" + bytes(32),
    },
    "art_rdm": {
        # A table found, asked for, a GET answered, another timed out.
        "transaction": r_header() + r_discovered(0, [1, 2, 3]) + r_tod_request(0, [0x00])
        + r_rdm(0, 0x00, R_GET) + r_response(0, R_RESPONSE) + r_rdm(0, 0x00, R_GET)
        + r_rdm(0, 0x00, R_GET) + r_step(60) + r_step(60) + bytes([5, 0]),
        # Flush, discovery done, a changed table, the line gone.
        "flush": r_header(flags=0x33, unis=(0, 1, 0, 0)) + r_tod_control(0, 1, 0x01)
        + r_discovered(1, [9, 4, 4]) + r_tod_request(0, [0x01, 0x00, 0x01]) + r_step(255)
        + r_step(255) + r_discovered(1, [4]),
        # Broken: other Net, RdmVer, a cut message, discovery and a response class mended.
        "broken": r_header(flags=0xFF) + r_rdm(1, 0x00, R_GET) + r_rdm(0, 0x05, R_GET)
        + r_rdm(0, 0x00, R_GET[:20]) + r_rdm(0, 0x00, R_GET, kind=2 | 0x08 | 0x10)
        + r_rdm(0, 0x00, R_GET, kind=2 | 0x08 | 0x10 | 0x60) + r_tod_request(0, [0] * 40)
        + r_response(0, R_RESPONSE[:-1]) + r_response(2, bytes(30), kind=4 | 0x08),
    },
    "rdm": {
        # A branch answered by one responder, its mute acknowledged, then
        # silence: one fixture found.
        "one_fixture": bytes([2, 24]) + RDM_DUB_ONE + bytes([1, len(RDM_MUTE_ACK)]) + RDM_MUTE_ACK,
        # Two answers ORed on the line: a collision, then silence.
        "collision": bytes([2, 24]) + bytes(a | b for a, b in zip(RDM_DUB_ONE, RDM_DUB_TWO)),
        # A GET DEVICE_INFO request as the whole input (the responder's side).
        "get_device_info": RDM_GET_DEVICE_INFO,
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
