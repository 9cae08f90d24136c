#!/usr/bin/python3
"""Resident memory and threads of an application with every controller enabled,
beside a plain Fast DDS participant process with the same endpoints.

The SDK's process imports tovi, registers and enables every controller the
simulator grants (those the module does not know yet are left out, and the
baseline leaves their endpoints out too); raw_footprint opens the same topics,
readers, writers and service endpoints with the same QoS in one plain
participant. Both are read from /proc once they have run for a while (VmRSS,
VmHWM, Threads), in alternating rounds; medians. Two interpreters that only
import show what comes before any DDS entity exists: tovi alone, and tovi with
numpy and cv2, which the cameras controller imports.

    scripts/isolated-net.sh /usr/bin/python3 bench/app/bench_footprint.py --build-dir build
"""
import json
import os
import statistics
import subprocess
import sys
import time

from bench_support import argument_parser, build_tree, print_result

CONTROLLERS = ["motion", "lidar", "sensors", "arms", "cameras", "communication", "navigation",
               "interactions"]
APP_ID = "footprint_app"

# The application side: enables what it can, says which, then idles.
SDK_SCRIPT = r"""
import importlib, json, sys
import tovi
names, domain = sys.argv[1].split(","), int(sys.argv[2])
for module in sys.argv[3:]:
    importlib.import_module(module)
held = {}
if names != [""]:
    app = tovi._register_app(%r, domain_id=domain)
    for name in names:
        try:
            held[name] = app._enable_controller(name)
        except tovi.ToviControllerException as error:
            if "not recognized" not in str(error):
                raise
print("ready " + json.dumps(sorted(held, key=names.index)), flush=True)
sys.stdin.read()
""" % APP_ID

FIELDS = [("VmRSS", "MiB"), ("VmHWM", "MiB"), ("Threads", "threads")]


def parse_args():
    parser = argument_parser(__doc__, domain=14)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--settle", type=float, default=2.0,
                        help="seconds between ready and the reading (discovery settles)")
    return parser.parse_args()


def status_of(pid):
    values = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            key, _, rest = line.partition(":")
            if key in dict(FIELDS):
                number = int(rest.split()[0])
                values[key] = number / 1024.0 if key != "Threads" else number
    return values


def measure(command, env, settle):
    """(the process's /proc status after `settle` s, its ready line)"""
    proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, env=env)
    try:
        for line in proc.stdout:
            if line.startswith("ready"):
                break
        else:
            sys.exit("benchmark: %s ended before it was ready (status %s)"
                     % (command[0], proc.wait(10)))
        time.sleep(settle)
        return status_of(proc.pid), line[len("ready"):].strip()
    finally:
        proc.stdin.close()
        proc.wait(20)


def main():
    args = parse_args()
    build = build_tree(args)
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                    "tests", "python"))
    from simulator import RobotBridgeSim

    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    python = [sys.executable, "-c", SDK_SCRIPT]
    sim = RobotBridgeSim(os.path.join(build, "robot_bridge_sim", "robot_bridge_sim"),
                         args.domain).start()
    try:
        # The controllers the module knows, found once; the baseline opens theirs.
        _, enabled = measure(python + [",".join(CONTROLLERS), str(args.domain)], env, 0)
        enabled = json.loads(enabled)
        sides = {
            "sdk": python + [",".join(enabled), str(args.domain)],
            "raw": [os.path.join(build, "bench", "app", "raw_footprint"), str(args.domain),
                    APP_ID] + enabled,
            "import": python + ["", str(args.domain)],
            "import_cv": python + ["", str(args.domain), "numpy", "cv2"],
        }
        readings = {side: [] for side in sides}
        for round_ in range(args.rounds):
            order = list(sides) if round_ % 2 == 0 else list(reversed(list(sides)))
            for side in order:
                readings[side].append(measure(sides[side], env, args.settle)[0])
    finally:
        sim.stop()

    def median(side, key):
        return statistics.median(r[key] for r in readings[side])

    missing = [c for c in CONTROLLERS if c not in enabled]
    print("controllers enabled: %s%s" % (" ".join(enabled),
                                         "; not in the module: " + " ".join(missing)
                                         if missing else ""))
    print("%-8s %20s %16s %12s %24s" % ("", "tovi + controllers", "plain Fast DDS",
                                         "import tovi", "import tovi, numpy, cv2"))
    for key, unit in FIELDS:
        print("%-8s %16.1f %-3s %12.1f %-3s %8.1f %-3s %20.1f %-3s" % (
            key, median("sdk", key), unit[:3], median("raw", key), unit[:3],
            median("import", key), unit[:3], median("import_cv", key), unit[:3]))
    label = "%d controllers" % len(enabled)
    rows = [{"name": "%s, %s" % (key, label), "unit": unit, "better": "lower",
             "sdk": median("sdk", key), "raw": median("raw", key),
             "note": "importing only tovi: %.1f, tovi, numpy and cv2: %.1f"
             % (median("import", key), median("import_cv", key))} for key, unit in FIELDS]
    print_result(rows, "enabled: " + " ".join(enabled)
                 + ("; not in the module yet: " + " ".join(missing) if missing else ""))


if __name__ == "__main__":
    main()
