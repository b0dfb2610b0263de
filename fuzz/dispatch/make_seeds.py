#!/usr/bin/env python3
"""Writes crafted inputs for the dispatch target into a folder.

Each input: a flags byte (bit 0: no requester; 0xE0 to 0xEB name another
kind of device by bits 1 to 3), then up to four records,
each a request code (u32), a length (u16) and that many bytes of the
record's data, as DispatchFuzz.cpp decodes them. The inputs send each
request with the arguments that take its branches (in and out of range,
every selector the device answers), alone and after a request that changes
the device's state (suspended, reconfigured, firmware-update mode), and
every field the dispatcher checks against a bound one below, at and one
past each end of its range (the target's kBounds lists the same fields and
counts those classes as coverage, so a merge keeps these inputs). Each
other kind of device (the Farlanes of both generations, the bulk, bulk
interrupt, feedback and interrupt devices) gets a few records of each
request family.

    fuzz/dispatch/make_seeds.py DIR
Merge the folder into the corpus with the target's -merge=1.
"""
import hashlib
import os
import struct
import sys

# Request codes.
(NONE0, NONE1, GET_DOS, SET_DOS, GET_CPLD, SET_CPLD, COUNT_CONFIGS, GET_CONFIG,
 GET_CUR_CONFIG, SET_CUR_CONFIG, COUNT_BUF, GET_BUF, GET_CUR_BUF, TWELVE,
 CAN_CLOCK, GET_CLOCK, SET_CLOCK, GET_DIGITAL_STATUS, DRIVER_STRING,
 PRODUCT_STRING, IS_USB2, DEVICE_DESC, DRIVER_VERSION, FW_VERSION,
 FW_VERSION_STRING, GET_USB1, SET_USB1, GET_DOM, SET_DOM, GET_IN_EXCL,
 SET_IN_EXCL, GET_OUT_EXCL, SET_OUT_EXCL, FW_UPDATE, DEVICE_REQUEST, GET_LEVELS,
 SEND_CPORT, RESUME, SUSPEND, GET_ROUTING, SET_ROUTING, GET_CODEC, SET_CODEC,
 GET_HOG, SET_HOG, GET_STATUS) = range(46)
(GET_PORT_CONFIG, TAKE_OUT_LEVELS, GET_PORT_CONFIG2, GET_FS_MODE, SET_FS_MODE,
 GET_FS_PROTO, SET_FS_PROTO, SET_MIXER_FRACTION, SET_ROUTING_MATRIX,
 GET_ROUTING_MATRIX, SEND_REVERB, GET_REVERB, GET_OUT_LEVELS, SEND_MIXER_BUF,
 GET_MIXER_BUF, DRIVER_VERSION_STRING) = range(48, 64)
(GET_SORVIK_MAP, SET_SORVIK_MAP, GET_SORVIK_UID, SET_SORVIK_CONFIG,
 GET_SORVIK_CONFIG, GET_SORVIK_NAME, SET_SORVIK_NAME, TAKE_IN_LEVELS) = range(65, 73)
GET_MIXER_FRACTIONS, SET_MIXER_FRACTIONS, REENUMERATE, GET_PRIVATE, SET_PRIVATE = range(74, 79)
LAST = 78

out = {}


def rec(code, data=b""):
    return struct.pack("<IH", code, len(data)) + data


def u32(*values):
    return b"".join(struct.pack("<I", v & 0xFFFFFFFF) for v in values)


# The kinds of device besides the HX-5100, in the order the target numbers
# them (its first byte's bits 1 to 3).
FARLANE2, FARLANE1, BULK, BULK_INTERRUPT, FEEDBACK, INTERRUPT = range(6)
KINDS = range(6)


def seed(*records, no_requester=False, kind=None):
    flags = (0 if kind is None else 0xE0 | kind << 1) | (1 if no_requester else 0)
    body = bytes([flags]) + b"".join(records[:4])
    out[hashlib.sha1(body).hexdigest()] = body


def both(*records):
    seed(*records)
    seed(*records, no_requester=True)


def device_request(b_request, w_value=0, w_index=0, length=0, direction_in=True,
                   level=0x40, recipient=0, payload=b""):
    data = payload.ljust(256, b"\0")[:256]
    return rec(DEVICE_REQUEST,
               data + struct.pack("<IHHiiiB", length, w_value, w_index,
                                  0x80 if direction_in else 0, level, recipient, b_request))


def config(rate, ins, in_bits, outs, out_bits):
    return rec(SET_CUR_CONFIG, u32(rate, ins, in_bits, outs, out_bits))


# Every code, empty and with a value, with and without a requester, and
# the unserved and out-of-range codes.
for code in list(range(LAST + 1)) + [LAST + 1, 0x100, 0x7FFFFFFF, 0xFFFFFFFF]:
    both(rec(code))
    both(rec(code, u32(1)))
    both(rec(code, u32(0xFFFFFFFF)))

# A state change, then each request (suspended, resumed, reconfigured).
states = [rec(SUSPEND), config(44100, 2, 24, 2, 24), config(96000, 2, 24, 2, 24),
          config(48000, 2, 16, 2, 16), rec(SET_CLOCK, u32(1)), rec(SET_DOM, u32(1))]
for first in states:
    for code in range(LAST + 1):
        if code in (FW_UPDATE, REENUMERATE):
            continue
        seed(first, rec(code, u32(1)), rec(RESUME))

# Configurations: rates in and out of range, channel counts and widths.
for rate in (0, 8000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000, 384000,
             0xFFFFFFFF):
    for ins, outs in ((2, 2), (0, 0), (0, 2), (2, 0), (1, 1), (4, 4), (32, 32), (33, 2)):
        for bits in (16, 24, 32):
            seed(config(rate, ins, bits, outs, bits))
seed(config(48000, 2, 24, 2, 16))
seed(config(48000, 2, 16, 2, 24))
seed(config(48000, 2, 0, 2, 0))
seed(config(48000, 2, 8, 2, 8))
seed(rec(SUSPEND), config(44100, 2, 24, 2, 24), rec(RESUME))
seed(config(44100, 2, 24, 2, 24), rec(SET_CUR_CONFIG, u32(48000, 2, 24, 2, 24)),
     rec(GET_CUR_CONFIG))

# Selectors and modes: every value around each range's edges.
for code in (SET_CLOCK, SET_USB1, SET_DOM, SET_DOS, SET_CPLD, CAN_CLOCK, GET_BUF,
             SET_FS_MODE, SET_FS_PROTO, SET_HOG, SET_IN_EXCL, SET_OUT_EXCL, SET_PRIVATE):
    for v in (0, 1, 2, 3, 4, 0x80, 0xFF, 0x100, 0x7FFFFFFF, 0x80000000):
        both(rec(code, u32(v)))
for a, b in ((1, 0), (2, 0), (1, 2), (0, 1)):
    seed(rec(SET_CLOCK, u32(a)), rec(SET_CLOCK, u32(b)), rec(GET_CLOCK))
    seed(rec(SET_USB1, u32(a)), rec(SET_USB1, u32(b)), rec(GET_USB1))
    seed(rec(SET_DOM, u32(a)), rec(SET_DOM, u32(b)), rec(GET_DOM))
    seed(rec(SET_DOS, u32(a)), rec(SET_DOS, u32(b)), rec(GET_DOS))
# Ownership: take, ask, give up, in either order.
for code in (SET_IN_EXCL, SET_OUT_EXCL, SET_PRIVATE):
    get = {SET_IN_EXCL: GET_IN_EXCL, SET_OUT_EXCL: GET_OUT_EXCL, SET_PRIVATE: GET_PRIVATE}[code]
    both(rec(code, u32(1)), rec(get), rec(code, u32(0)), rec(get))
    seed(rec(code, u32(1)), rec(code, u32(1)), rec(code, u32(0)), rec(code, u32(1)))

# Raw device requests: every request the device answers, in and out, with
# right and wrong values, indexes and lengths, and the bad argument cases.
vendor = [
    (0x56, 0, 0, (3, 8, 15, 4, 0), True),
    (0x49, 0, 0, (1, 0, 2), True), (0x49, 0, 1, (1, 0), True),
    (0x49, 0x05, 0, (0,), False), (0x49, 0xFF05, 0, (0,), False), (0x49, 0x1205, 0, (0,), False),
    (0x49, 0x10, 1, (0,), False), (0x49, 0x08, 1, (0,), False), (0x49, 0x00, 1, (0,), False),
    (0x4D, 0, 0, (64, 63, 0), True), (0x4D, 0, 0, (64, 32), False),
    (0x54, 0x1234, 0x0003, (0, 4), False), (0x54, 0, 0, (4, 3), True),
    (0x41, 0x0000, 0x101, (1, 8, 18, 64), True), (0x41, 0x0A00, 0x101, (1, 8), True),
    (0x41, 0x0B12, 0x101, (0,), False), (0x41, 0xFF12, 0x101, (0,), False),
    (0x41, 0x0000, 0x102, (2, 1), True), (0x41, 0x0400, 0x102, (2,), True),
    (0x41, 0x0601, 0x102, (0, 2), False), (0x41, 0x0601, 0x106, (0,), False),
    (0x42, 0, 0, (256, 255), True), (0x42, 0, 0, (256, 0), False),
    (0x55, 0, 0, (1, 64, 128, 129, 256), True), (0x55, 0, 3, (128,), True),
    (0x55, 0, 0x7FF, (128,), True), (0x55, 0, 0xFFFF, (128,), True),
    (0x55, 0, 1, (16, 128), False), (0x55, 1, 1, (16,), False),
    (0x52, 0, 0, (0, 1), False),
    (0x44, 0, 0, (0,), False), (0x44, 1, 0, (0,), False),
    (0x00, 0, 0, (0,), True), (0x99, 0, 0, (1,), True),
]
for b_request, w_value, w_index, lengths, direction_in in vendor:
    for length in lengths:
        payload = bytes((i * 7 + b_request) & 0xFF for i in range(256))
        for recipient in (0, 1):
            both(device_request(b_request, w_value, w_index, length, direction_in, 0x40, recipient,
                                payload))
# Class requests to the endpoints: the rate, read and set.
for w_index in (0x00, 0x01, 0x82, 0x81, 0x02):
    for b_request, direction_in in ((0x81, True), (0x01, False), (0x82, True), (0x83, True),
                                    (0x84, True)):
        for rate in (44100, 48000, 96000, 192000, 12345):
            both(device_request(b_request, 0x0100, w_index, 3, direction_in, 0x20, 2,
                                struct.pack("<I", rate)[:3]))
        both(device_request(b_request, 0x0200, w_index, 3, direction_in, 0x20, 2))
        both(device_request(b_request, 0x0100, w_index, 4, direction_in, 0x20, 2))
for b_request in (0x01, 0x81, 0x82, 0x83, 0x84):
    both(device_request(b_request, 0x0100, 0x0100, 2, True, 0x20, 1))
    both(device_request(b_request, 0x0200, 0x0200, 1, False, 0x20, 1))
# Standard requests: status, features, descriptors, configuration and
# interfaces, on each recipient.
for recipient in (0, 1, 2, 3):
    for w_index in (0, 1, 2, 0x01, 0x82, 0x81):
        both(device_request(0x00, 0, w_index, 2, True, 0, recipient))
        both(device_request(0x01, 0, w_index, 0, False, 0, recipient))
        both(device_request(0x03, 0, w_index, 0, False, 0, recipient))
        both(device_request(0x0A, 0, w_index, 1, True, 0, recipient))
        both(device_request(0x0B, 1, w_index, 0, False, 0, recipient))
        both(device_request(0x0B, 0, w_index, 0, False, 0, recipient))
for w_value, length in ((0x0100, 18), (0x0100, 8), (0x0200, 9), (0x0200, 255), (0x0200, 256),
                        (0x0300, 4), (0x0301, 64), (0x0302, 64), (0x0303, 64), (0x0600, 10),
                        (0x0700, 9), (0x0F00, 5), (0x2100, 9), (0x0201, 9)):
    both(device_request(0x06, w_value, 0, length, True, 0, 0))
both(device_request(0x08, 0, 0, 1, True, 0, 0))
for v in (0, 1, 2):
    seed(device_request(0x09, v, 0, 0, False, 0, 0), rec(GET_STATUS))
for iface in (0, 1, 2, 3):
    for alt in (0, 1, 2, 3):
        seed(device_request(0x0B, alt, iface, 0, False, 0, 1), rec(GET_LEVELS))
both(device_request(0x05, 5, 0, 0, False, 0, 0))
both(device_request(0x07, 0x0100, 0, 18, False, 0, 0))
# Bad arguments: length, direction, type and recipient out of range.
for length, eIn, level, recipient in ((257, 0x80, 0x40, 0), (0xFFFFFFFF, 0, 0x40, 0),
                                      (1, 1, 0x40, 0), (1, 0x80, 0x60, 0), (1, 0x80, 0x10, 0),
                                      (1, 0x80, 0x40, 4), (1, 0x80, 0x40, -1)):
    data = b"\0" * 256 + struct.pack("<IHHiiiB", length & 0xFFFFFFFF, 0, 0, eIn, level,
                                     recipient, 0x56)
    both(rec(DEVICE_REQUEST, data))
# Device requests while suspended and after a configuration.
for first in (rec(SUSPEND), config(96000, 2, 24, 2, 24)):
    for b_request, w_value, w_index, lengths, direction_in in vendor[:14]:
        seed(first, device_request(b_request, w_value, w_index, lengths[0], direction_in),
             rec(RESUME))

# The codecs: every codec and register edge, values in and out of range,
# streaming and suspended.
for codec in (0, 1, 2, 3, 4, 0xFFFF):
    for reg in (0, 1, 7, 21, 22, 0xFFFF):
        for value in (0, 0x1FF, 0x200):
            data = struct.pack("<HHH", codec, reg, value)
            both(rec(SET_CODEC, data))
            seed(rec(SUSPEND), rec(SET_CODEC, data), rec(GET_CODEC, data), rec(RESUME))
        both(rec(GET_CODEC, struct.pack("<HHH", codec, reg, 0)))

# Routing: inputs and outputs, every pair and one past.
for n_input in (0, 1, 0xFFFFFFFF):
    for host in (0, 1, 2, 3, 0xFFFFFFFF):
        for device in (0, 1, 2, 5):
            data = u32(n_input, host, device)
            seed(rec(SET_ROUTING, data), rec(GET_ROUTING, data))
        seed(rec(GET_ROUTING, u32(n_input, host, 0)), no_requester=True)

# The control port: counts from none to past the buffer.
for count in (0, 1, 2, 3, 4, 8, 16, 64, 254, 255):
    payload = bytes([count]) + bytes((0x90 + i) & 0xFF for i in range(255))
    both(rec(SEND_CPORT, payload))
    seed(rec(SUSPEND), rec(SEND_CPORT, payload), rec(RESUME))

# The mixer: fractions by channel, the matrix, the buffers.
for channel in (-1, 0, 1, 31, 32):
    for num, den in ((1, 1), (0, 1), (1, 0), (-1, 2), (0x7FFFFFFF, 1)):
        data = struct.pack("<iiiii", channel, num, den, den, num)
        seed(rec(SET_MIXER_FRACTION, data), rec(GET_MIXER_FRACTIONS), rec(GET_OUT_LEVELS))
fractions = b"".join(struct.pack("<ii", i, 32 - i) for i in range(64))
both(rec(SET_MIXER_FRACTIONS, fractions), rec(GET_MIXER_FRACTIONS))
for matrix in (bytes(range(32)), bytes([0xFF] * 32), bytes([31 - i for i in range(32)]),
               bytes([0x80 | i for i in range(32)])):
    both(rec(SET_ROUTING_MATRIX, matrix), rec(GET_ROUTING_MATRIX))
both(rec(GET_REVERB), rec(SEND_REVERB, bytes(range(256)) * 6), rec(GET_REVERB))
for buffer in (bytes(64), bytes(range(64)), bytes([0xFF] * 64)):
    both(rec(SEND_MIXER_BUF, buffer), rec(GET_MIXER_BUF))
    seed(rec(SUSPEND), rec(SEND_MIXER_BUF, buffer), rec(RESUME))
seed(rec(TAKE_OUT_LEVELS), rec(GET_OUT_LEVELS), rec(TAKE_IN_LEVELS), rec(GET_LEVELS))

# The Sorvik requests: maps, configurations by bandwidth, names.
for entry in (0, 1, 2, 7, 8, 15, 16, 0xFF, -1):
    seed(rec(SET_SORVIK_MAP, struct.pack("<16i", *([entry] * 16))), rec(GET_SORVIK_MAP))
for ins, outs in ((0, 0), (2, 2), (4, 4), (6, 6), (8, 8), (8, 0), (0, 8), (9, 1), (6, 2)):
    for bits in (16, 24, 32):
        for rate in (44100, 48000, 96000, 1):
            data = u32(rate, ins, bits, outs, bits) + struct.pack("<16i", *range(16))
            seed(rec(SET_SORVIK_CONFIG, data), rec(GET_SORVIK_CONFIG))
for name in (b"", b"A", b"Studio", b"N" * 32, b"L" * 255, b"\xff" * 256):
    both(rec(SET_SORVIK_NAME, name), rec(GET_SORVIK_NAME))

# Texts: the version string with requester texts of each length.
for n in (0, 1, 14, 15, 16, 255):
    both(rec(DRIVER_VERSION_STRING, b"x" * n))

# Firmware-update mode and re-enumeration, then requests.
for after in (GET_STATUS, SET_CUR_CONFIG, SET_CLOCK, SET_DOM, SET_DOS, SET_CPLD, DEVICE_REQUEST,
              SET_CODEC, RESUME, SUSPEND):
    seed(rec(FW_UPDATE), rec(after, u32(1)), rec(GET_STATUS))
seed(rec(FW_UPDATE), config(48000, 2, 24, 2, 24))
seed(rec(FW_UPDATE), device_request(0x56, 0, 0, 15, True))
both(rec(REENUMERATE), rec(GET_STATUS))
seed(rec(SUSPEND), rec(REENUMERATE))
seed(rec(SUSPEND), rec(SUSPEND), rec(RESUME), rec(RESUME))
seed(rec(RESUME), rec(SUSPEND), rec(GET_DIGITAL_STATUS), rec(RESUME))

# Every field the dispatcher checks against a bound (the target's kBounds)
# one below its first value, at its first, at its last and one past it, in
# a record of its request whose other fields are in range; alone, with and
# without a requester.
MIN_RATE, MAX_RATE = 8000, 384000
dev_request = device_request(0x56, 0, 0, 15, True)[6:]
bounds = [
    # code, record data with its other fields in range, offset, width, signed, first, last
    (CAN_CLOCK, u32(0), 0, 4, False, 0, 2),
    (SET_CLOCK, u32(0), 0, 4, False, 0, 2),
    (SET_DOM, u32(0), 0, 4, False, 0, 1),
    (SET_DOS, u32(0), 0, 4, False, 0, 3),
    (SET_CUR_CONFIG, u32(48000, 2, 24, 2, 24), 0, 4, False, MIN_RATE, MAX_RATE),
    (SET_CUR_CONFIG, u32(48000, 2, 24, 2, 24), 4, 4, False, 0, 32),
    (SET_CUR_CONFIG, u32(48000, 2, 24, 2, 24), 12, 4, False, 0, 32),
    (DEVICE_REQUEST, dev_request, 256, 4, False, 0, 256),
    (DEVICE_REQUEST, dev_request, 272, 4, True, 0, 3),
    (GET_CODEC, struct.pack("<HHH", 0, 0, 0), 0, 2, False, 0, 3),
    (GET_CODEC, struct.pack("<HHH", 0, 0, 0), 2, 2, False, 0, 21),
    (SET_CODEC, struct.pack("<HHH", 0, 0, 0), 0, 2, False, 0, 3),
    (SET_CODEC, struct.pack("<HHH", 0, 0, 0), 2, 2, False, 0, 21),
    (SET_CODEC, struct.pack("<HHH", 0, 0, 0), 4, 2, False, 0, 0x1FF),
    (GET_ROUTING, u32(1, 0, 0), 4, 4, False, 0, 2),
    (SET_ROUTING, u32(1, 0, 0), 4, 4, False, 0, 2),
    (GET_ROUTING, u32(0, 0, 0), 4, 4, False, 0, 1),
    (SET_ROUTING, u32(0, 0, 0), 4, 4, False, 0, 1),
    (SET_MIXER_FRACTION, struct.pack("<iiiii", 0, 1, 1, 1, 1), 0, 4, True, 0, 31),
    (SET_SORVIK_CONFIG, u32(48000, 2, 24, 2, 24) + struct.pack("<16i", *range(16)), 0, 4, False,
     MIN_RATE, MAX_RATE),
    (SET_SORVIK_CONFIG, u32(48000, 2, 24, 2, 24) + struct.pack("<16i", *range(16)), 4, 4, False,
     0, 8),
    (SET_SORVIK_CONFIG, u32(48000, 2, 24, 2, 24) + struct.pack("<16i", *range(16)), 12, 4, False,
     0, 8),
]
for code, base, offset, width, signed, first, last in bounds:
    for value in (first - 1, first, last, last + 1):
        if value < 0 and not signed:
            continue
        raw = struct.pack({1: "<B", 2: "<H", 4: "<I"}[width], value & ((1 << (8 * width)) - 1))
        data = base[:offset] + raw + base[offset + width:]
        both(rec(code, data))
# The request code at the last one served and one past it.
for code in (LAST, LAST + 1):
    both(rec(code, u32(0)))
# Each codec at the last register and one past it, with the lowest and
# highest value.
for codec in range(4):
    for reg in (21, 22):
        for value in (0, 0x1FF):
            both(rec(SET_CODEC, struct.pack("<HHH", codec, reg, value)))
            both(rec(GET_CODEC, struct.pack("<HHH", codec, reg, value)))

# Every other kind of device: each request in groups of four, with and
# without a requester, and a few records of each family with arguments
# that take its branches.
for kind in KINDS:
    codes = list(range(LAST + 1)) + [LAST + 1]
    for at in range(0, len(codes), 4):
        group = [c for c in codes[at:at + 4] if c not in (FW_UPDATE, REENUMERATE)]
        seed(*[rec(c, u32(1)) for c in group], kind=kind)
        seed(*[rec(c) for c in group], no_requester=True, kind=kind)
    # Configurations: the rates and channel counts each device may take.
    for rate in (44100, 48000, 88200, 96000, 192000, 12345):
        for ins, outs in ((2, 2), (4, 4), (8, 8), (0, 2), (33, 2)):
            seed(config(rate, ins, 24, outs, 24), rec(GET_CUR_CONFIG), kind=kind)
    seed(config(48000, 2, 16, 2, 16), rec(GET_CONFIG, u32(0)), rec(COUNT_CONFIGS), kind=kind)
    # Clocks, digital output and the USB 1 mode.
    for v in (0, 1, 2, 3):
        seed(rec(CAN_CLOCK, u32(v)), rec(SET_CLOCK, u32(v)), rec(GET_CLOCK),
             rec(GET_DIGITAL_STATUS), kind=kind)
        seed(rec(SET_DOM, u32(v)), rec(SET_DOS, u32(v)), rec(SET_USB1, u32(v)), rec(GET_DOS),
             kind=kind)
    # Raw device requests: vendor, class and standard.
    for b_request, w_value, w_index, lengths, direction_in in vendor[:14]:
        seed(device_request(b_request, w_value, w_index, lengths[0], direction_in), kind=kind)
    for w_index in (0x01, 0x81, 0x82):
        seed(device_request(0x81, 0x0100, w_index, 3, True, 0x20, 2),
             device_request(0x01, 0x0100, w_index, 3, False, 0x20, 2,
                            struct.pack("<I", 44100)[:3]), kind=kind)
    for w_value, length in ((0x0100, 18), (0x0200, 255), (0x0300, 4), (0x0302, 64)):
        seed(device_request(0x06, w_value, 0, length, True, 0, 0), kind=kind)
    for iface in (0, 1, 2):
        seed(device_request(0x0B, 1, iface, 0, False, 0, 1), rec(GET_LEVELS), kind=kind)
    # Codecs, routing, the control port, the mixer.
    for codec, reg in ((0, 0), (3, 21), (4, 22)):
        data = struct.pack("<HHH", codec, reg, 0x1FF)
        seed(rec(SET_CODEC, data), rec(GET_CODEC, data), kind=kind)
    for n_input, host in ((0, 0), (1, 2), (0, 3)):
        data = u32(n_input, host, 1)
        seed(rec(SET_ROUTING, data), rec(GET_ROUTING, data), kind=kind)
    for count in (0, 3, 255):
        seed(rec(SEND_CPORT, bytes([count]) + bytes(range(0x90, 0x90 + 64))), kind=kind)
    seed(rec(SET_MIXER_FRACTION, struct.pack("<iiiii", 1, 1, 2, 2, 1)),
         rec(SET_MIXER_FRACTIONS, fractions), rec(GET_MIXER_FRACTIONS), rec(GET_OUT_LEVELS),
         kind=kind)
    seed(rec(SET_ROUTING_MATRIX, bytes(range(32))), rec(GET_ROUTING_MATRIX),
         rec(SEND_MIXER_BUF, bytes(range(64))), rec(GET_MIXER_BUF), kind=kind)
    seed(rec(TAKE_OUT_LEVELS), rec(GET_OUT_LEVELS), rec(TAKE_IN_LEVELS), rec(GET_LEVELS),
         kind=kind)
    # The Sorvik requests: maps, configurations, names.
    for ins, outs in ((2, 2), (4, 4), (8, 8), (9, 1)):
        seed(rec(SET_SORVIK_CONFIG, u32(48000, ins, 24, outs, 24) + struct.pack("<16i",
                                                                                *range(16))),
             rec(GET_SORVIK_CONFIG), rec(GET_SORVIK_MAP), kind=kind)
    seed(rec(SET_SORVIK_MAP, struct.pack("<16i", *range(16))), rec(GET_SORVIK_UID),
         rec(SET_SORVIK_NAME, b"Studio"), rec(GET_SORVIK_NAME), kind=kind)
    # Ownership, suspension, firmware-update mode and re-enumeration.
    seed(rec(SET_IN_EXCL, u32(1)), rec(SET_OUT_EXCL, u32(1)), rec(SET_PRIVATE, u32(1)),
         rec(GET_PRIVATE), kind=kind)
    seed(rec(SUSPEND), rec(GET_STATUS), config(44100, 2, 24, 2, 24), rec(RESUME), kind=kind)
    seed(rec(FW_UPDATE), rec(GET_STATUS), kind=kind)
    seed(rec(REENUMERATE), rec(GET_STATUS), kind=kind)
    seed(rec(DRIVER_VERSION_STRING, b"x" * 15), rec(FW_VERSION_STRING), rec(PRODUCT_STRING),
         rec(DEVICE_DESC), kind=kind)

# The families a soak reached least (the mixer, the levels and routing,
# ownership, identity), on every kind of device: each after a configuration
# of each channel count the device may stream, so the transcoders, output
# mixers and input post-processors the routing and counts choose run in the
# check's stream afterwards.
for kind in [None] + list(KINDS):
    for ins, outs, bits in ((2, 2, 24), (4, 4, 24), (6, 6, 24), (8, 8, 24), (2, 2, 16),
                            (4, 2, 24), (2, 6, 32)):
        first = config(48000, ins, bits, outs, bits)
        for pair, device in ((0, 0), (0, 1), (1, 0), (1, 1), (0, 2), (2, 1), (1, 2), (2, 2)):
            seed(first, rec(SET_ROUTING, u32(1, 0, pair)), rec(SET_ROUTING, u32(1, 1, device)),
                 rec(GET_LEVELS), kind=kind)
            seed(first, rec(SET_ROUTING, u32(0, 0, pair)), rec(SET_ROUTING, u32(0, 1, device)),
                 rec(TAKE_OUT_LEVELS), kind=kind)
        seed(first, rec(SET_ROUTING, u32(1, 2, 1)), rec(TAKE_IN_LEVELS), rec(GET_OUT_LEVELS),
             kind=kind)
        for channel, num, den in ((0, 1, 2), (outs - 1, 1, 1), (31, 0, 1), (1, 3, 0)):
            seed(first, rec(SET_MIXER_FRACTION, struct.pack("<iiiii", channel, num, den, den, num)),
                 rec(TAKE_OUT_LEVELS), rec(GET_MIXER_FRACTIONS), kind=kind)
        seed(first, rec(SET_MIXER_FRACTIONS, fractions), rec(SET_ROUTING_MATRIX,
                                                             bytes([31 - i for i in range(32)])),
             rec(GET_OUT_LEVELS), kind=kind)
        seed(first, rec(SEND_MIXER_BUF, bytes(range(64))), rec(SEND_REVERB, bytes(range(256)) * 6),
             rec(GET_REVERB), kind=kind)
    # Ownership: each kind taken, asked, given up, and asked again, with
    # the device suspended and after its configuration changed.
    for before in (None, rec(SUSPEND), config(96000, 2, 24, 2, 24), rec(FW_UPDATE)):
        for code, get in ((SET_IN_EXCL, GET_IN_EXCL), (SET_OUT_EXCL, GET_OUT_EXCL),
                          (SET_PRIVATE, GET_PRIVATE)):
            records = ([before] if before else []) + [rec(code, u32(1)), rec(get),
                                                      rec(code, u32(0))]
            seed(*records, rec(get), kind=kind)
            seed(*records, rec(code, u32(2)), kind=kind)
            seed(*records, rec(get), no_requester=True, kind=kind)
    # Identity: every text and number, before and after a suspension and a
    # reconfiguration, and the requester's version text at each length.
    for before in (None, rec(SUSPEND), config(44100, 4, 24, 4, 24), rec(FW_UPDATE)):
        head = [before] if before else []
        seed(*head, rec(DRIVER_STRING), rec(PRODUCT_STRING), rec(IS_USB2), kind=kind)
        seed(*head, rec(DEVICE_DESC), rec(FW_VERSION), rec(FW_VERSION_STRING), kind=kind)
        seed(*head, rec(GET_PORT_CONFIG), rec(GET_PORT_CONFIG2), rec(DRIVER_VERSION), kind=kind)
        seed(*head, rec(SET_HOG, u32(7)), rec(GET_HOG), rec(GET_STATUS), kind=kind)
    for n in (0, 1, 15, 16):
        seed(rec(DRIVER_VERSION_STRING, b"y" * n), rec(GET_HOG), kind=kind)

folder = sys.argv[1]
os.makedirs(folder, exist_ok=True)
for name, body in out.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(body)
print(f"{len(out)} inputs in {folder}")
