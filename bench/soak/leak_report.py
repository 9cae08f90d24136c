#!/usr/bin/python3
"""Sorts LeakSanitizer reports: a leak whose allocation stack passes through
tovi's own code (the module, the DDS interface, the generated types: a frame
in this source tree or in the tovi module) is tovi's; the others belong to
CPython, numpy, cv2, Fast DDS or the C++ runtime, which keep objects for the
life of the process by design. Prints a summary per owner and every leak of
tovi's with its stack; exit status 1 when tovi leaks.

    bench/soak/leak_report.py LOG [LOG...]
"""
import collections
import os
import re
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
RECORD = re.compile(r"^(Direct|Indirect) leak of (\d+) byte\(s\) in (\d+) object\(s\)")
FRAME = re.compile(r"^\s+#(\d+) 0x[0-9a-f]+ in (.*)$")
# Frames of the allocator itself say nothing about who allocated.
ALLOCATOR = ("lsan_", "operator new", "malloc", "calloc", "realloc", "__interceptor")
OWNERS = [("Fast DDS", ("libfastrtps", "libfastcdr", "eprosima::")),
          ("CPython", ("libpython", "python3", "_Py", "Py")),
          ("numpy", ("numpy", "_multiarray")),
          ("cv2", ("cv2", "libopencv")),
          ("C++ runtime", ("libstdc++", "ld-linux", "libc.so", "__cxa"))]


def records(path):
    current = None
    with open(path, errors="replace") as log:
        for line in log:
            m = RECORD.match(line)
            if m:
                if current:
                    yield current
                current = {"kind": m.group(1), "bytes": int(m.group(2)),
                           "objects": int(m.group(3)), "frames": []}
                continue
            f = FRAME.match(line)
            if f and current is not None:
                current["frames"].append(f.group(2).strip())
            elif current is not None and not line.strip():
                yield current
                current = None
    if current:
        yield current


def is_tovi(frame):
    return ROOT in frame or "tovi.cpython" in frame or "/src/tovi" in frame


def owner(record):
    if any(is_tovi(f) for f in record["frames"]):
        return "tovi"
    for frame in record["frames"]:
        if frame.startswith(ALLOCATOR):
            continue
        for name, marks in OWNERS:
            if any(mark in frame for mark in marks):
                return name
        return "other"
    return "other"


def main(paths):
    totals = collections.defaultdict(lambda: [0, 0])
    tovi = []
    for path in paths:
        for record in records(path):
            who = owner(record)
            totals[(who, record["kind"])][0] += 1
            totals[(who, record["kind"])][1] += record["bytes"]
            if who == "tovi":
                tovi.append(record)
    if not totals:
        print("leaks: none reported (%d log%s)" % (len(paths), "" if len(paths) == 1 else "s"))
        return 0
    print("leaks by owner (records, bytes):")
    for (who, kind), (count, size) in sorted(totals.items()):
        print("  %-12s %-8s %6d %10d" % (who, kind, count, size))
    for record in tovi:
        print("\n%s leak of %d byte(s) in %d object(s):" % (
            record["kind"], record["bytes"], record["objects"]))
        for frame in [f for f in record["frames"] if not f.startswith(ALLOCATOR)][:12]:
            print("    " + frame)
    print("\nleaks of tovi: %d" % len(tovi))
    return 1 if tovi else 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    sys.exit(main([p for p in sys.argv[1:] if os.path.exists(p)]))
