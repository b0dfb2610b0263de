#!/usr/bin/env python3
"""Writes the whole-stack seeds of the server property fuzz target: for
every selector of the target's table and every object it names (the
plug-in, the device, its eight streams and controls), one input that asks
has, settable and size, gets into 64 bytes between guards and sets with
null data. The selector table is read from the target's source, so the
seeds follow it. Run from anywhere; writes into corpus/ beside this file."""
import os
import re

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "..", "server_properties", "ServerPropertiesFuzz.cpp")
CORPUS = os.path.join(HERE, "corpus")

OBJECTS = ["plugin", "device", "instream", "outstream", "involume", "outvolume",
           "insource", "outsource", "inmute", "outmute"]
NAMED = ("lnam", "lmak", "uid ", "muid", "icon", "lchn", "scin")


def selectors():
    text = open(SOURCE).read()
    table = text[text.index("kSelectors[] = {"):]
    table = table[:table.index("};")]
    table = re.sub(r"//[^\n]*", "", table)
    return re.findall(r'"(.{4})"', table)


def carries_object(sel):
    return sel.startswith("Qn") or sel.startswith("Db") or sel in NAMED


def call(op, target, index, size, data):
    # kind 0 (property), slot, target, selector index, scope 'glob',
    # element 0, no pid, size (u16 LE), the data, no qualifier.
    return bytes([0, op, target, index, 0, 0, 0, size & 0xFF, size >> 8]) + data + bytes([0])


def seed(sel, index, target):
    null = bytes([0])
    if sel == "cscn":
        got = bytes([2, 0, 4, 64, 0, 0, 0, 0])  # a translation: 4 bytes in, 64 out
    elif carries_object(sel):
        got = bytes([3])  # the object comes back by reference
    else:
        got = bytes([1]) + bytes(64)
    return b"".join([
        call(0, target, index, 8, null),
        call(1, target, index, 8, null),
        call(2, target, index, 8, null),
        call(3, target, index, 64, got),
        call(4, target, index, 8, null),
    ])


def main():
    os.makedirs(CORPUS, exist_ok=True)
    for index, sel in enumerate(selectors()):
        name = sel.replace("#", "N").replace(" ", "")
        for target, obj in enumerate(OBJECTS):
            path = os.path.join(CORPUS, "each_%s_%s" % (name, obj))
            with open(path, "wb") as f:
                f.write(seed(sel, index, target))


if __name__ == "__main__":
    main()
