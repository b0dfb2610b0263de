#!/usr/bin/env python3
"""Fails when a folder includes from a folder its layer must not depend on.

The dependency direction is fixed: platform <- libs <- abi <- driver / device
<- plugins, api <- apps, and nothing depends on sim, tests, bench or fuzz. The
stand-ins under platform replace the operating system, so they include
nothing of the suite; the user-space folders reach the kernel driver only
through abi. This reads every include line of every source file under the
checked folders (a file walk, so a new file is checked before it is
committed). Usage:

    layering.py [--self-test] ROOT

An include is taken as the file it names: a quoted name that exists beside
the including file is resolved from there (so "../../sim/x.h" is seen for
what it is), any other name from the source root, where the build's include
path starts.
"""
import os
import re
import sys
import tempfile

SOURCE_SUFFIXES = (".cpp", ".h", ".c", ".inc", ".S")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')

PRODUCT = ("libs", "abi", "driver", "device", "plugins", "api", "apps")
HARNESSES = ("sim", "tests", "bench", "fuzz")
SUITE = PRODUCT + HARNESSES

# Folder: (folders it must not include from, why).
RULES = {
    "platform": (SUITE, "the platform stands in for the operating system: it includes nothing of the suite"),
    "libs": (SUITE[1:], "the libraries sit below abi and everything above it"),
    "abi": (("driver", "device", "plugins", "api", "apps") + HARNESSES,
            "abi holds the records both sides share"),
    "driver": (("device", "plugins", "api", "apps") + HARNESSES,
               "the kernel driver depends on platform, libs and abi only"),
    "device": (("driver", "plugins", "api", "apps") + HARNESSES,
               "user space reaches the kernel driver through abi only"),
    "plugins": (("driver", "apps") + HARNESSES,
                "user space reaches the kernel driver through abi only"),
    "api": (("driver", "apps") + HARNESSES, "user space reaches the kernel driver through abi only"),
    "apps": (("driver",) + HARNESSES, "user space reaches the kernel driver through abi only"),
}


# Platform folders held to a narrower rule: the platform folders they may
# include from, and the outside libraries (header name prefixes) they may use
# beside the C++ and C/POSIX system headers.
PLATFORM_NARROW = {
    "platform/appkit": (("base", "cf", "appkit"), ("cairo", "fontconfig/", "X11/Xlib.h", "X11/Xutil.h"),
                        "the application framework stand-in uses base, cf, Cairo, fontconfig and Xlib only"),
}

# System headers every folder may use: the C and POSIX ones (C++ standard
# headers have no extension and are always allowed).
SYSTEM_HEADERS = ("sys/", "sanitizer/", "assert.h", "dirent.h", "errno.h", "fcntl.h", "limits.h",
                  "math.h", "poll.h", "pthread.h", "signal.h", "stdarg.h", "stddef.h", "stdint.h",
                  "stdio.h", "stdlib.h", "string.h", "time.h", "unistd.h")


def narrow_violation(root, path, kind, name):
    """The reason an include breaks its platform folder's narrower rule, or
    None."""
    rel = os.path.relpath(path, root).split(os.sep)
    folder = "/".join(rel[:2])
    if folder not in PLATFORM_NARROW:
        return None
    platforms, libraries, why = PLATFORM_NARROW[folder]
    if kind == '"':
        beside = os.path.normpath(os.path.join(os.path.dirname(path), name))
        if name.startswith(("./", "../")) or os.path.isfile(beside):
            target = os.path.relpath(beside, root).split(os.sep)
        else:
            target = os.path.normpath(name).split(os.sep)
        if target[0] == "platform" and len(target) > 2 and target[1] not in platforms:
            return f"{folder}/ includes from platform/{target[1]}/: {why}"
        if target[0] != "platform" and "." in target[-1] and len(target) > 1:
            return f"{folder}/ includes {name}: {why}"
        return None
    if name.startswith("platform/"):
        part = name.split("/")[1]
        return None if part in platforms else f"{folder}/ includes from platform/{part}/: {why}"
    if "." not in name or name.startswith(SYSTEM_HEADERS) or name.startswith(libraries):
        return None
    return f"{folder}/ includes <{name}>: {why}"


def included_folder(root, path, kind, name):
    """The top folder of the source tree the include names, or None."""
    if kind == '"':
        beside = os.path.normpath(os.path.join(os.path.dirname(path), name))
        if name.startswith(("./", "../")) or os.path.isfile(beside):
            rel = os.path.relpath(beside, root)
            return None if rel.startswith("..") else rel.split(os.sep)[0]
    rel = os.path.normpath(name)
    if rel.startswith(".."):
        return None
    return rel.split(os.sep)[0]


def violations(root):
    """(file, line number, line, reason) for every include against the rules,
    and the number of files read."""
    found = []
    files = 0
    for folder, (forbidden, why) in RULES.items():
        top = os.path.join(root, folder)
        for dirpath, _, names in os.walk(top):
            for name in sorted(names):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, name)
                files += 1
                with open(path, encoding="utf-8", errors="replace") as f:
                    for n, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = included_folder(root, path, m.group(1), m.group(2))
                        if target in forbidden:
                            found.append((os.path.relpath(path, root), n, line.strip(),
                                          f"{folder}/ includes from {target}/: {why}"))
                            continue
                        narrow = narrow_violation(root, path, m.group(1), m.group(2))
                        if narrow:
                            found.append((os.path.relpath(path, root), n, line.strip(), narrow))
    return found, files


# The layout tables: the file, and the folders whose every subfolder it must
# name (beside every top folder of the tree).
LAYOUT_TABLES = {
    "README.md": (),
    "docs/ARCHITECTURE.md": ("platform", "libs", "driver", "plugins", "apps", "sim/harness"),
}
LAYOUT_ROW = re.compile(r"^\|\s*`([^`]+)`\s*\|")


def layout_mismatches(root):
    """(table file, message) for every folder a layout table misses and every
    row naming a folder that does not exist."""
    found = []
    tops = sorted(d for d in os.listdir(root) if os.path.isdir(os.path.join(root, d))
                  and (not d.startswith(".") or d == ".ci") and d != "build")
    for table, deep in LAYOUT_TABLES.items():
        path = os.path.join(root, table)
        if not os.path.isfile(path):
            found.append((table, "missing"))
            continue
        named = set()
        in_layout = False
        with open(path, encoding="utf-8") as f:
            for line in f:
                if line.startswith("## "):
                    in_layout = line.strip() == "## Layout"
                    continue
                m = LAYOUT_ROW.match(line) if in_layout else None
                if m:
                    named.add(m.group(1).rstrip("/"))
        for name in sorted(named):
            if "<" not in name and not os.path.isdir(os.path.join(root, name)):
                found.append((table, f"`{name}` is in the table but not in the tree"))
        wanted = list(tops)
        for parent in deep:
            top = os.path.join(root, parent)
            if os.path.isdir(top):
                wanted += [f"{parent}/{d}" for d in sorted(os.listdir(top))
                           if os.path.isdir(os.path.join(top, d))]
        for folder in wanted:
            covered = folder in named or any(n.startswith(folder + "/") or
                                             n.split("/<")[0] == folder for n in named)
            if not covered:
                found.append((table, f"the folder `{folder}` has no row"))
    return found


LAYOUT_CASES = [
    # (folders of the scratch tree, rows of each table, mismatches expected)
    (["platform/base", "platform/appkit"], ["platform/base", "platform/appkit"], 0),
    (["platform/base", "platform/appkit"], ["platform/base"], 1),
    (["platform/base"], ["platform/base", "platform/appkit"], 2),
    (["platform/base", "tests/platform"], ["platform/base", "tests/<same tree>"], 0),
]


def layout_self_test():
    failures = 0
    for folders, rows, expected in LAYOUT_CASES:
        with tempfile.TemporaryDirectory() as root:
            for folder in folders:
                os.makedirs(os.path.join(root, folder))
            os.makedirs(os.path.join(root, "docs"))
            for table in LAYOUT_TABLES:
                with open(os.path.join(root, table), "w") as f:
                    f.write("# x\n\n## Layout\n\n| folder | what |\n|---|---|\n")
                    f.writelines(f"| `{r}` | a row |\n" for r in rows + ["docs"])
                    f.write("\n## Next\n\n| `elsewhere` | not the layout |\n")
            found = layout_mismatches(root)
            if len(found) != expected:
                failures += 1
                print(f"self-test: layout {folders} with rows {rows}: expected {expected} "
                      f"mismatches, found {found}")
    return failures


# The self-test's cases: (file, its include line, whether the rule allows it).
CASES = [
    ("driver/clients/Scratch.cpp", '#include "sim/harness/kernel/ClientHarness.h"', False),
    ("device/Scratch.cpp", '#include "sim/harness/device/DeviceRoad.h"', False),
    ("libs/core/Scratch.h", '#include "tests/support/Sanitizers.h"', False),
    ("abi/Scratch.h", '#include "driver/engine/ZrDevice.h"', False),
    ("apps/helper/Scratch.cpp", "#include <tests/support/Sanitizers.h>", False),
    ("plugins/hal/Scratch.cpp", '#include "fuzz/common/Fuzz.h"', False),
    ("api/Scratch.cpp", '#include "bench/BenchSummary.h"', False),
    ("device/Scratch.cpp", '#include "driver/engine/ZrProductTable.h"', False),
    ("plugins/server/Scratch.cpp", '  #  include "driver/clients/ZrUserClient.h"', False),
    ("api/Scratch.cpp", '#include "driver/engine/ZrDevice.h"', False),
    ("apps/helper/Scratch.cpp", '#include "driver/engine/ZrDevice.h"', False),
    ("platform/coreaudio/Scratch.cpp", '#include "device/UserTranscoders.h"', False),
    ("platform/usb/devices/Scratch.h", '#include "abi/ProductIdentities.h"', False),
    ("platform/base/Scratch.cpp", '#include "libs/core/Core.h"', False),
    ("platform/base/Scratch.cpp", '#include "sim/SimOptions.h"', False),
    ("driver/engine/Scratch.cpp", '#include "device/ZrOSXDevice.h"', False),
    ("device/Scratch.cpp", '#include "plugins/hal/HalPlugIn.h"', False),
    ("libs/core/Scratch.cpp", '#include "abi/QN_Dispatch.h"', False),
    # The application framework stand-in: base, cf, Cairo, fontconfig and Xlib only
    # (the X11 window; the test extension is for tests alone).
    ("platform/appkit/Scratch.cpp", '#include "platform/dispatch/Dispatch.h"', False),
    ("platform/appkit/Scratch.cpp", '#include "platform/kern/OSObject.h"', False),
    ("platform/appkit/Scratch.cpp", '#include "platform/coreaudio/CoreAudioTypes.h"', False),
    ("platform/appkit/Scratch.cpp", '#include "../usb/USBBus.h"', False),
    ("platform/appkit/Scratch.cpp", "#include <X11/Xlib.h>", True),
    ("platform/appkit/Scratch.cpp", "#include <X11/extensions/XTest.h>", False),
    ("platform/appkit/Scratch.cpp", "#include <gtest/gtest.h>", False),
    ("platform/appkit/Scratch.cpp", "#include <pango/pangocairo.h>", False),
    ("platform/appkit/Scratch.cpp", '#include "apps/control-panel/resources/Pictures.h"', False),
    ("platform/appkit/Scratch.cpp", '#include "platform/base/HXLog.h"', True),
    ("platform/appkit/Scratch.cpp", '#include "platform/cf/CFRunLoop.h"', True),
    ("platform/appkit/Scratch.cpp", '#include "platform/appkit/NSObject.h"', True),
    ("platform/appkit/Scratch.cpp", "#include <cairo.h>", True),
    ("platform/appkit/Scratch.cpp", "#include <cairo-ft.h>", True),
    ("platform/appkit/Scratch.cpp", "#include <fontconfig/fontconfig.h>", True),
    ("platform/appkit/Scratch.cpp", "#include <sys/stat.h>", True),
    ("platform/appkit/Scratch.cpp", "#include <map>", True),
    # Other platform folders may use one another.
    ("platform/usb/Scratch.cpp", '#include "platform/dispatch/Dispatch.h"', True),
    # A relative path is what it resolves to.
    ("driver/clients/Scratch.cpp", '#include "../../sim/harness/kernel/ClientHarness.h"', False),
    ("platform/coreaudio/Scratch.cpp", '#include "../../device/UserTranscoders.h"', False),
    # The direction the layers allow.
    ("driver/engine/Scratch.cpp", '#include "abi/QN_Dispatch.h"', True),
    ("driver/engine/Scratch.cpp", '#include "platform/kern/OSObject.h"', True),
    ("device/Scratch.cpp", '#include "abi/QN_Dispatch.h"', True),
    ("plugins/hal/Scratch.cpp", '#include "device/ZrOSXDevice.h"', True),
    ("apps/helper/Scratch.cpp", '#include "api/qnapi.h"', True),
    ("platform/usb/Scratch.cpp", '#include "platform/base/Types.h"', True),
    ("platform/usb/Scratch.cpp", "#include <vector>", True),
    ("sim/Scratch.cpp", '#include "driver/engine/ZrDevice.h"', True),
    ("sim/harness/device/Scratch.cpp", '#include "sim/harness/kernel/ClientHarness.h"', True),
    ("tests/device/Scratch.cpp", '#include "driver/engine/ZrDevice.h"', True),
    ("tests/platform/Scratch.cpp", '#include "device/UserTranscoders.h"', True),
    # A name beside the including file is that file, not a folder of the tree.
    ("device/sub/Scratch.cpp", '#include "sim/Local.h"', True),
    # Not an include line.
    ("driver/engine/Scratch.cpp", '// #include "sim/SimOptions.h"', True),
]


def self_test():
    failures = 0
    for path, line, allowed in CASES:
        with tempfile.TemporaryDirectory() as root:
            for folder in RULES:
                os.makedirs(os.path.join(root, folder), exist_ok=True)
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write("// scratch\n" + line + "\n")
            if path == "device/sub/Scratch.cpp":
                os.makedirs(os.path.join(root, "device/sub/sim"))
                open(os.path.join(root, "device/sub/sim/Local.h"), "w").close()
            found, files = violations(root)
            # A checked folder's file is read, and a refusal names its line.
            ok = (not found) == allowed
            ok = ok and (files >= 1 or path.split("/")[0] not in RULES)
            ok = ok and all(f[0] == path and f[1] == 2 for f in found)
            if not ok:
                failures += 1
                print(f"self-test: {path}: {line!r} should be "
                      f"{'allowed' if allowed else 'refused'}; found {found}")
    failures += layout_self_test()
    if failures:
        print(f"self-test: {failures} of {len(CASES) + len(LAYOUT_CASES)} cases wrong")
    return failures == 0


def main(argv):
    args = argv[1:]
    if args and args[0] == "--self-test":
        if not self_test():
            return 1
        args = args[1:]
    if len(args) != 1:
        print(__doc__)
        return 2
    root = os.path.abspath(args[0])
    found, files = violations(root)
    for path, n, line, why in found:
        print(f"{path}:{n}: {line}  ({why})")
    if files < 100:
        print(f"layering: read only {files} files under {root}; wrong root?")
        return 1
    print(f"layering: {files} files, {len(found)} includes against the dependency direction")
    layout = layout_mismatches(root)
    for table, message in layout:
        print(f"{table}: layout table: {message}")
    return 1 if found or layout else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
