#!/usr/bin/env python3
"""Writes crafted inputs for the connection target into a folder.

Each input is a sequence of operation records as ConnectionFuzz.cpp
decodes them (open, call, map, unmap, close, death, write, time, device
input), optionally on the second-generation Farlane (first byte 0xFA). The
inputs open each kind of client and make each of its calls with the sizes
and scalar counts it takes: every request of the audio and audio-server
clients (unconfigured, and configured with a ring attached), every control
record through the control client and through the requests that carry
one, the MIDI client's requests with its queues written and device input,
the vendor port with its blocks written, power sleep and wake, and the
calls' error paths.

    fuzz/connection/make_seeds.py DIR
Merge the folder into the corpus with the target's -merge=1.
"""
import hashlib
import os
import struct
import sys

OSX = 1548   # the audio, audio-server and MIDI clients' record
QN = 1540    # the control client's record
AUDIO, MIDI, CTRL, SERVER, NO_UPDATER, UPDATER = 0, 1, 2, 3, 4, 5
DRIVER_SM, MIDI_SM, INPUT_RING, OWN_RING, VENDOR, OWN_VENDOR = 1, 3, 4, 5, 6, 7

out = {}


def u32(*values):
    return b"".join(struct.pack("<I", v & 0xFFFFFFFF) for v in values)


def osx(req, value=b"", frame_size=0):
    return (u32(req, frame_size) + value).ljust(OSX, b"\0")[:OSX]


def qn(code, data=b""):
    return (u32(code) + data).ljust(QN, b"\0")[:QN]


class Input:
    def __init__(self, device=None):
        self.b = bytearray([device] if device is not None else [])
        self.conns = []
        self.maps = 0
        # Tells the device no firmware updater runs: until then it lets no
        # audio or MIDI client open.
        self.open(NO_UPDATER)

    def open(self, kind):
        self.b += bytes([0, kind])
        if kind in (AUDIO, MIDI, CTRL, SERVER, UPDATER) and len(self.conns) < 8:
            self.conns.append(kind)
        return len(self.conns) - 1

    def call(self, conn, selector, struct_in=b"", out_size=None, scalars=(), scalar_byte=None):
        if out_size is None:
            out_size = len(struct_in)
        count = len(scalars) if scalar_byte is None else scalar_byte
        self.b += bytes([1, conn & 0xFF, selector, count])
        self.b += struct.pack("<HH", len(struct_in), out_size)
        for s in scalars:
            self.b += struct.pack("<Q", s & 0xFFFFFFFFFFFFFFFF)
        self.b += struct_in
        return self

    def request(self, conn, req, value=b"", frame_size=0):
        # The audio server's record call is its method 6; the other
        # clients' is 0.
        selector = 6 if conn < len(self.conns) and self.conns[conn] == SERVER else 0
        return self.call(conn, selector, osx(req, value, frame_size))

    def map(self, conn, kind):
        self.b += bytes([2, conn, kind])
        self.maps += 1
        return self.maps - 1

    def unmap(self, mapping):
        self.b += bytes([3, mapping])
        self.maps -= 1

    def close(self, conn):
        self.b += bytes([4, conn])
        self.conns.pop(conn)

    def death(self):
        self.b += bytes([5])
        self.conns = []
        self.maps = 0

    def write(self, mapping, field, data):
        self.b += bytes([6, mapping, field, len(data) - 1]) + data

    def write_at(self, mapping, offset, data):
        self.b += bytes([6, mapping, 0x80]) + struct.pack("<I", offset)
        self.b += bytes([len(data) - 1]) + data

    def idle(self, ms):
        self.b += bytes([7, ms])

    def device_words(self, words):
        self.b += bytes([8, 0, len(words) - 1]) + u32(*words)

    def device_bytes(self, data):
        self.b += bytes([8, 1, len(data) - 1]) + data

    def streaming(self, settings=(48000, 2, 24, 2, 24, 0), frame_size=512):
        """An audio client that configures the device and attaches its ring."""
        c = self.open(AUDIO)
        sm = self.map(c, DRIVER_SM)
        self.write(sm, 2, u32(*settings))
        self.request(c, 1)
        ring = self.map(c, INPUT_RING)
        own = self.map(c, OWN_RING)
        self.request(c, 2, u32(0), frame_size)
        self.idle(20)
        return c, sm, ring, own

    def keep(self):
        body = bytes(self.b)
        out[hashlib.sha1(body).hexdigest()] = body


# Control records with the arguments that take their branches.
records = []
for code in range(79):
    records.append(qn(code))
    records.append(qn(code, u32(1)))
for v in (0, 1, 2, 3, 0xFF):
    for code in (3, 5, 14, 16, 26, 28, 30, 32, 44, 52, 54, 78):
        records.append(qn(code, u32(v)))
for rate, ins, bits in ((44100, 2, 24), (96000, 2, 24), (48000, 2, 16), (192000, 2, 24),
                        (48000, 33, 24), (12345, 2, 24)):
    records.append(qn(9, u32(rate, ins, bits, ins, bits)))
for codec, reg, value in ((0, 1, 0x10), (1, 21, 0x1FF), (3, 0, 0), (4, 0, 0), (0, 22, 0),
                          (0, 1, 0x200)):
    records.append(qn(42, struct.pack("<HHH", codec, reg, value)))
    records.append(qn(41, struct.pack("<HHH", codec, reg, value)))
for n_input, pair in ((0, 0), (0, 1), (0, 2), (1, 0), (1, 2), (1, 3)):
    records.append(qn(40, u32(n_input, pair, 1)))
    records.append(qn(39, u32(n_input, pair, 0)))
for count in (0, 3, 16, 255):
    records.append(qn(36, bytes([count]) + bytes((0x90 + i) & 0xFF for i in range(255))))
for channel in (0, 31, 32, -1):
    records.append(qn(55, struct.pack("<iiiii", channel, 1, 2, 3, 4)))
records.append(qn(56, bytes(range(32))))
records.append(qn(58, bytes(range(256)) * 6))
records.append(qn(61, bytes(range(64))))
records.append(qn(75, b"".join(struct.pack("<ii", i, 7) for i in range(64))))
records.append(qn(66, struct.pack("<16i", *range(16))))
for ins, bits in ((2, 16), (4, 24), (8, 24), (9, 16)):
    records.append(qn(68, u32(48000, ins, bits, ins, bits) + struct.pack("<16i", *range(16))))
records.append(qn(71, b"Studio"))
records.append(qn(63, b"abc"))


def device_request(b_request, w_value, w_index, length, direction_in, level=0x40, recipient=0):
    return (bytes(range(256)) + struct.pack("<IHHiiiB", length, w_value, w_index,
                                           0x80 if direction_in else 0, level, recipient,
                                           b_request))


raw = [device_request(0x56, 0, 0, 15, True), device_request(0x49, 0, 0, 1, True),
       device_request(0x49, 0, 1, 1, True), device_request(0x49, 0x05, 0, 0, False),
       device_request(0x49, 0x10, 1, 0, False), device_request(0x4D, 0, 0, 64, True),
       device_request(0x4D, 0, 0, 64, False), device_request(0x54, 0x12, 3, 0, False),
       device_request(0x54, 0, 0, 4, True), device_request(0x41, 0, 0x101, 18, True),
       device_request(0x41, 0x0B12, 0x101, 0, False), device_request(0x41, 0, 0x102, 2, True),
       device_request(0x41, 0x0601, 0x106, 0, False), device_request(0x42, 0, 0, 256, True),
       device_request(0x42, 0, 0, 256, False), device_request(0x55, 0, 2, 128, True),
       device_request(0x55, 0, 2, 16, False), device_request(0x44, 0, 0, 0, False),
       device_request(0x81, 0x0100, 0x82, 3, True, 0x20, 2),
       device_request(0x01, 0x0100, 0x01, 3, False, 0x20, 2),
       device_request(0x06, 0x0200, 0, 255, True, 0, 0),
       device_request(0x0B, 1, 2, 0, False, 0, 1), device_request(0x99, 0, 0, 1, True),
       device_request(0x56, 0, 0, 257, True), device_request(0x56, 0, 0, 1, True, 0x60),
       device_request(0x56, 0, 0, 1, True, 0x40, 4)]

# The HX-5100 and the second-generation Farlane get every input; the other
# devices (first byte: 0xF1 the first-generation Farlane, 0xF2 the bulk
# device, 0xF3 its interrupt variant, 0xF4 the feedback device, 0xF5 the
# plain interrupt device) a sample of each group.
for device, full in ((None, True), (0xFA, True), (0xF1, True), (0xF2, True), (0xF3, True),
                      (0xF4, True), (0xF5, True)):
    # The control client: every control record, alone and while streaming.
    for i, record in enumerate(records if full else records[::5]):
        s = Input(device)
        c = s.open(CTRL)
        s.call(c, 0, record)
        s.keep()
        if i % 3 == 0:
            s = Input(device)
            s.streaming()
            c = s.open(CTRL)
            s.call(c, 0, record)
            s.call(c, 0, qn(17))
            s.keep()
    for record in raw:
        s = Input(device)
        c = s.open(CTRL)
        s.call(c, 0, qn(34, record))
        s.keep()
    # The control client's call with the wrong sizes, selectors and scalars.
    for selector, size_in, size_out, scalars in ((0, QN - 1, QN, ()), (0, QN, QN - 1, ()),
                                                  (1, QN, QN, ()), (0, 0, 0, ()),
                                                  (0, QN, QN, (1,)), (0xFF, QN, QN, ())):
        s = Input(device)
        c = s.open(CTRL)
        s.call(c, selector, qn(22)[:size_in], size_out, scalars)
        s.keep()

    # The audio client's requests, unconfigured and streaming.
    for req in range(0, 50):
        for value in (u32(0), u32(1), u32(386), u32(0xFFFFFFFF)) if full else (u32(1),):
            s = Input(device)
            c = s.open(AUDIO)
            s.request(c, req, value)
            s.keep()
            if value == u32(1) or req in (4, 11, 12, 24, 37):
                s = Input(device)
                c, sm, ring, own = s.streaming()
                s.request(c, req, value)
                s.idle(10)
                s.request(c, 3)
                s.keep()
    for n in (0, 1, 100, 385, 386, 387):
        s = Input(device)
        c = s.open(AUDIO)
        s.request(c, 4, u32(n))
        s.keep()
    # Req 35: a control record through the audio and MIDI clients.
    for i, record in enumerate(records[::2]):
        s = Input(device)
        c = s.open(AUDIO if i % 2 == 0 else MIDI)
        s.request(c, 35, record)
        s.keep()
    # Req 13: raw device requests.
    for record in raw:
        s = Input(device)
        c = s.open(AUDIO)
        s.request(c, 13, record)
        s.keep()
    # Settings by the shared area (prepare, 6 and 7) and by configuration.
    for settings in ((44100, 2, 24, 2, 24, 0), (96000, 2, 24, 2, 24, 0), (48000, 2, 16, 2, 16, 0),
                     (48000, 0, 24, 2, 24, 0), (48000, 4, 24, 4, 24, 0), (192000, 2, 24, 2, 24, 0),
                     (0, 2, 24, 2, 24, 0), (48000, 2, 24, 2, 24, 1), (48000, 64, 32, 64, 32, 7)):
        for req in (1, 6, 7):
            s = Input(device)
            c = s.open(AUDIO)
            s.request(c, req, u32(*settings))
            sm = s.map(c, DRIVER_SM)
            s.write(sm, 2, u32(*settings))
            s.write(sm, 1, u32(1))
            s.request(c, req, u32(*settings))
            s.idle(30)
            s.keep()
    # Mixer modes, values, routing, monitor, stream breaks.
    for req, value in ((38, bytes([1, 0])), (38, bytes([1, 1])), (38, bytes([0, 2])),
                       (38, bytes([1, 3])), (40, struct.pack("<hh", 3, 100)),
                       (40, struct.pack("<hh", -1, -1)), (37, u32(0)), (37, u32(1)),
                       (37, u32(2)), (37, u32(5)), (11, u32(0)), (11, u32(1)), (11, u32(2)),
                       (12, u32(1)), (12, u32(0)), (31, u32(0)), (32, u32(0)), (24, u32(2)),
                       (24, u32(0x200))):
        s = Input(device)
        c, sm, ring, own = s.streaming()
        s.request(c, req, value)
        s.request(c, 33)
        s.request(c, 39)
        s.request(c, 36)
        s.request(c, 18)
        s.keep()
    # The ring: attach twice, detach, attach with frame sizes at the edges.
    for frame_size in (0, 1, 14, 512, 4096, 0x10000, 0xFFFFFFFF):
        s = Input(device)
        c, sm, ring, own = s.streaming(frame_size=frame_size)
        s.request(c, 2, u32(1), frame_size)
        s.request(c, 3)
        s.request(c, 3)
        s.request(c, 2, u32(2), 256)
        s.idle(5)
        s.keep()
    # Ring header fields written by the user while it runs.
    for field in range(15):
        for value in ((u32(0), u32(1), u32(0xFFFFFFFF), u32(0x7FFFFFFF, 0x7FFFFFFF)) if full
                      else (u32(0xFFFFFFFF),)):
            s = Input(device)
            c, sm, ring, own = s.streaming()
            s.write(own, field, value)
            s.idle(5)
            s.write(ring, field, value)
            s.idle(5)
            s.keep()

    # The audio server: its methods and requests, power down and up.
    for selector, scalars, scalar_byte, struct_in, out_size in (
            (0, (), None, b"", 0), (1, (), None, b"", 0), (2, (512,), None, b"", 0),
            (3, (), None, b"", 0), (4, (0,), None, b"", 0), (4, (1,), None, b"", 0),
            (4, (2,), None, b"", 0), (5, (0, 1), 17 * 1 + 2, b"", 0),
            (5, (2, 1), 17 * 1 + 2, b"", 0), (5, (1, 1), None, b"", 0),
            (7, (0,), None, b"", 0), (7, (), 17 * 2, b"", 0), (8, (), None, b"", 0),
            (6, (), None, osx(29), OSX), (6, (), None, osx(29), OSX - 1)):
        s = Input(device)
        c = s.open(SERVER)
        s.call(c, 0)
        s.call(c, selector, struct_in, out_size, scalars, scalar_byte)
        s.call(c, 1)
        s.keep()
    for req in list(range(0, 50)):
        s = Input(device)
        c = s.open(SERVER)
        s.call(c, 0)
        s.request(c, req, u32(1))
        s.keep()
    for sequence in ((43,), (43, 44), (43, 43, 44), (44,), (43, 42, 44, 42), (43, 1, 44),
                     (41, 42), (1, 41, 43, 44, 41)):
        s = Input(device)
        a, sm, ring, own = s.streaming()
        c = s.open(SERVER)
        s.call(c, 0)
        s.call(c, 2, scalars=(512,))
        for req in sequence:
            s.request(c, req, u32(1))
            s.idle(50)
        s.call(c, 3)
        s.keep()

    # MIDI: attach, the queues written, output fired, device input.
    for words in ((0x00903C40,), (0x09903C40, 0x08803C00), (0x0F00F000, 0x0FF70000),
                  (0x19903C40, 0x29903C40), (0xFFFFFFFF,)):
        s = Input(device)
        m = s.open(MIDI)
        area = s.map(m, MIDI_SM)
        s.request(m, 23, u32(1))
        s.device_words(list(words))
        s.idle(10)
        s.device_bytes(bytes([0x90, 0x3C, 0x40, 0xF0, 0x7E, 0xF7, 0xFE]))
        s.idle(10)
        s.request(m, 21)
        s.request(m, 22)
        s.request(m, 27)
        s.request(m, 23, u32(0))
        s.keep()
    for field in range(12):
        for value in (u32(1), u32(0x100), u32(0xFFFF), u32(0xFFFFFFFF)) if full else (u32(0x100),):
            s = Input(device)
            m = s.open(MIDI)
            area = s.map(m, MIDI_SM)
            s.request(m, 23, u32(1))
            s.write(area, field, value)
            s.request(m, 21)
            s.idle(5)
            s.keep()
    for req in (0, 1, 20, 24, 28, 99):
        s = Input(device)
        m = s.open(MIDI)
        s.request(m, req, u32(1))
        s.call(m, 1, osx(21))
        s.call(m, 0, osx(21)[:100], OSX)
        s.keep()

    # MIDI output: bytes queued on each port, fired, on a streaming device.
    for port in (0, 1):
        for data in (bytes([0x90, 0x3C, 0x40, 0x80, 0x3C, 0x00]), bytes([0xF0, 1, 2, 3, 0xF7]),
                     bytes([0xC0, 5]), bytes(range(0x80, 0xC0))):
            s = Input(device)
            s.streaming()
            m = s.open(MIDI)
            area = s.map(m, MIDI_SM)
            s.request(m, 23, u32(1))
            queue = 780 + port * 65544
            s.write_at(area, queue + 4, data)
            s.write_at(area, queue + 65540, struct.pack("<H", len(data)))
            s.write_at(area, queue, u32(len(data)))
            s.request(m, 21)
            s.idle(10)
            s.request(m, 21)
            s.idle(10)
            s.keep()

    # The vendor port: open, areas, blocks written, abort and close.
    for field in range(14):
        for value in ((u32(1), u32(2), u32(64), u32(0x10000), u32(0xFFFFFFFF)) if full
                      else (u32(1), u32(64))):
            s = Input(device)
            c = s.open(AUDIO)
            s.request(c, 45)
            area = s.map(c, VENDOR)
            own = s.map(c, OWN_VENDOR)
            s.write(own, field, value)
            s.write(area, field, value)
            s.idle(20)
            s.keep()
    # A vendor transfer on a configured device (the vendor pipes exist only
    # then): a block of the client's own area made ready with a length, in
    # range, at its end and past it, then time for the port's timer.
    for length in (1, 64, 8192, 8193, 0xFFFF):
        s = Input(device)
        c, sm, ring, own_ring = s.streaming()
        own = s.map(c, OWN_VENDOR)
        s.write(own, 0, u32(length))
        s.write(own, 1, u32(1))
        s.request(c, 45)
        s.idle(20)
        s.keep()
    for sequence in ((45, 47, 46), (45, 46, 46), (46,), (47,), (45, 45)):
        s = Input(device)
        c = s.open(AUDIO)
        for req in sequence:
            s.request(c, req)
            s.idle(5)
        s.keep()
    for selector in (1, 2):
        for scalars in ((0, 0, 0), (1, 64, 0), (0xFFFFFFFF, 1, 1)):
            s = Input(device)
            c = s.open(AUDIO)
            s.call(c, selector, bytes(64), 64, scalars)
            s.keep()

    # Lifetimes: close and death in the middle of things, maps of every kind.
    for kind in range(9):
        for client in (AUDIO, SERVER, MIDI, CTRL):
            s = Input(device)
            c = s.open(client)
            s.map(c, kind)
            s.unmap(0)
            s.map(c, kind)
            s.keep()
    s = Input(device)
    c, sm, ring, own = s.streaming()
    m = s.open(MIDI)
    s.request(m, 23, u32(1))
    s.death()
    s.keep()
    s = Input(device)
    c, sm, ring, own = s.streaming()
    s.close(c)
    s.keep()
    s = Input(device)
    c = s.open(SERVER)
    s.call(c, 0)
    a = s.open(SERVER)
    s.call(a, 0)
    s.close(c)
    s.call(a, 0)
    s.keep()
    s = Input(device)
    s.open(UPDATER)
    s.keep()
    s = Input(device)
    s.open(NO_UPDATER)
    c = s.open(AUDIO)
    s.request(c, 34)
    s.keep()

folder = sys.argv[1]
os.makedirs(folder, exist_ok=True)
for name, body in out.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(body)
print(f"{len(out)} inputs in {folder}")
