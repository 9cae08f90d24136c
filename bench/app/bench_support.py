"""What the Python benchmarks share: their common arguments, the SDK module of
the build tree, and a robot bridge simulator beside them."""
import argparse
import contextlib
import json
import os
import signal
import subprocess
import sys


def argument_parser(doc, domain, domain_help=None):
    """A parser described by the first paragraph of `doc`, with --build-dir and
    --domain (default `domain`)."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--domain", type=int, default=domain, help=domain_help)
    return parser


def build_tree(args, who="benchmark"):
    """The absolute build folder, once the run is known to be isolated; the
    module `tovi` of that folder is importable from then on."""
    if os.environ.get("TOVI_ISOLATED_NET") != "1":
        sys.exit("%s: run it through scripts/isolated-net.sh" % who)
    build = os.path.abspath(args.build_dir)
    sys.path.insert(0, os.path.join(build, "python"))
    return build


@contextlib.contextmanager
def simulator(build, domain, who="benchmark"):
    """A ready simulator on `domain` (a Popen: commands go to its stdin),
    stopped with SIGINT when the block ends. It prints every command and
    sample it handles: its output keeps flowing, unread, so that no pipe fills
    and no thread of the benchmark spends time on it."""
    sim = subprocess.Popen([os.path.join(build, "robot_bridge_sim", "robot_bridge_sim"),
                            "--domain", str(domain)], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
    drain = None
    try:
        for line in sim.stdout:
            if line.startswith("[ready]"):
                break
        else:
            sys.exit("%s: the simulator did not start" % who)
        drain = subprocess.Popen(["cat"], stdin=sim.stdout, stdout=subprocess.DEVNULL)
        yield sim
    finally:
        sim.send_signal(signal.SIGINT)
        sim.wait(10)
        if drain:
            drain.wait(10)


def print_result(rows, note=None):
    """The line that scripts/bench.sh reads (bench/run_all.py): for each row a
    name, a unit, the medians of the SDK's path ("sdk") and of its raw baseline
    ("raw"), which of them is "better" ("lower" or "higher"), and an optional note."""
    result = {"rows": rows}
    if note:
        result["note"] = note
    print("BENCH_RESULT " + json.dumps(result), flush=True)
